"""Command line of the label generator: ``python -m velorin_tools.labels COMMAND``.

Commands: ``generate``, ``merge``, ``heldout`` and ``sanity`` (backward labels),
``forward``, ``export`` and ``recheck`` (transfers posed forward), ``audit``.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Sequence
from dataclasses import asdict, replace
from pathlib import Path
from typing import Any

from .chunks import PROBLEMS, Problem, write_chunk
from .domain import DEFAULT_DOMAIN
from .runner import RunSummary, merge, run

#: Root seeds of the full training set and of the committed held-out sets;
#: distinct seeds give disjoint random streams.
TRAIN_SEED = 1
HELDOUT_SEED = 900_001
#: Root seeds of the forward-posed validation and test sets, and of the
#: forward-posed solutions that steer the training draws (never a validation
#: or test query).
FORWARD_SEEDS = {"validation": 910_001, "test": 920_001, "steering": 940_001}
AUDIT_SEED = 930_001
RECHECK_SEED = 950_001


def _summary_dict(summary: RunSummary) -> dict[str, object]:
    out: dict[str, object] = asdict(summary)
    out["samples_per_core_second"] = summary.samples_per_core_second
    attempts = summary.verification_attempts
    out["verification_drop_rate"] = summary.verification_drops / attempts if attempts else 0.0
    return out


def _generate(
    args: argparse.Namespace, problem: Problem, directory: Path, n: int, seed: int
) -> RunSummary:
    domain = DEFAULT_DOMAIN
    ratio = getattr(args, "min_mass_ratio", None)
    if ratio is not None:
        if not 0.0 < ratio < 1.0:
            raise SystemExit(f"--min-mass-ratio must lie between 0 and 1, not {ratio}")
        domain = replace(domain, min_mass_ratio=ratio)
    started = time.time()
    summary = run(
        problem,
        directory,
        n,
        chunk_size=args.chunk_size,
        root_seed=seed,
        scheduler=args.scheduler,
        workers=args.workers,
        progress=not args.no_progress,
        steer=str(args.steer) if getattr(args, "steer", None) is not None else None,
        domain=domain,
    )
    record = {
        "argv": sys.argv,
        "started": started,
        "wall_seconds": time.time() - started,
        **_summary_dict(summary),
    }
    with open(directory / "runs.jsonl", "a", encoding="utf-8") as log:
        log.write(json.dumps(record) + "\n")
    print(json.dumps(record, indent=2))
    return summary


def _domain(args: argparse.Namespace) -> None:
    import numpy as np

    from .bound import EDGES, choose_range, delta_v_bound, departure_periods, exceedance_table

    records, labels = [], []
    for path in args.mass:
        with np.load(path, allow_pickle=False) as data:
            keep = (np.asarray(data["status"]) == 0) & np.isfinite(data["labels"])
            records.append(np.asarray(data["inputs"])[keep])
            labels.append(np.asarray(data["labels"])[keep])
    x, y = np.concatenate(records), np.concatenate(labels)
    periods = departure_periods(x)
    exceeds = delta_v_bound(x) > y
    table = exceedance_table(periods, exceeds, EDGES[::6])
    chosen = choose_range(periods, exceeds)
    for row in table:
        print(f"{row['lo']:.3g}-{row['hi']:.3g} periods: {row['records']} records, "
              f"bound above the optimum on {row['share']:.2%}")  # fmt: skip
    print("chosen:", json.dumps(chosen))
    if args.json is not None:
        out = {"sets": [str(p) for p in args.mass], "table": table, "chosen": chosen}
        args.json.write_text(json.dumps(out, indent=1) + "\n", encoding="utf-8")


def _run_chunks(make: Any, n: int, args: argparse.Namespace) -> None:
    """Run chunk tasks ``0 .. n-1`` into ``args.out``: in this process with ``--workers 0``."""
    from .runner import run_tasks

    args.out.mkdir(parents=True, exist_ok=True)
    if args.workers == 0 and args.scheduler is None:
        for i in range(n):
            fn, *rest = make(i)[0]
            fn(*rest)
    else:
        run_tasks(make, list(range(n)), args.scheduler, args.workers, lambda report: None)


def _recheck(args: argparse.Namespace) -> None:
    import numpy as np

    from .recheck import apply_recheck, mass_recheck_indices, recheck_task

    mass_only = args.mass_starts > 0
    if mass_only:
        todo = mass_recheck_indices(args.time, args.mass, args.min_ratio)
    elif args.min_ratio > 0:
        raise SystemExit("--min-ratio picks minimum-mass records: it needs --mass-starts")
    else:
        with np.load(args.time, allow_pickle=False) as data:
            todo = list(range(int(np.asarray(data["labels"]).size)))
    if not todo:
        raise SystemExit(f"no records of {args.time} to recheck")
    size = args.chunk_size
    groups = [todo[k : k + size] for k in range(0, len(todo), size)]

    def make(i: int) -> tuple[tuple[object, ...], str]:
        task = (recheck_task, str(args.time), groups[i], args.seed, i, str(args.out),
                args.mass_starts)  # fmt: skip
        return task, f"recheck-{i}"

    _run_chunks(make, len(groups), args)
    if args.export is not None:
        counts = apply_recheck(args.time, args.mass, args.out, args.export, mass_only,
                               args.min_ratio)  # fmt: skip
        print(json.dumps(counts, indent=1))


def _audit(args: argparse.Namespace) -> None:
    import numpy as np

    from .audit import audit_task, export, summarise

    if not args.summary:
        with np.load(args.source, allow_pickle=False) as data:
            optimal = np.flatnonzero(np.asarray(data["status"]) == 0)[: args.n].tolist()
        size = args.chunk_size
        groups = [optimal[k : k + size] for k in range(0, len(optimal), size)]
        call = (args.problem, str(args.source))

        def make(i: int) -> tuple[tuple[object, ...], str]:
            task = (audit_task, *call, groups[i], args.seed, i, str(args.out))
            return task, f"audit-{args.problem}-{i}"

        _run_chunks(make, len(groups), args)
    print(json.dumps(summarise(args.out, args.problem), indent=2))
    if args.export is not None:
        export(args.out, args.problem, args.export)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = argparse.ArgumentParser(prog="python -m velorin_tools.labels", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    def add_run_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--problem", choices=PROBLEMS, required=True)
        p.add_argument(
            "--chunk-size",
            type=int,
            default=500,
            help="records per chunk (default 500)",
        )
        p.add_argument(
            "--scheduler",
            help="address of a running dask scheduler (default: start a LocalCluster)",
        )
        p.add_argument(
            "--workers",
            type=int,
            help="LocalCluster worker processes (default: one per core; 0: no dask)",
        )
        p.add_argument("--no-progress", action="store_true", help="hide the progress bar")

    gen = sub.add_parser("generate", help="generate or resume a dataset of chunk files")
    add_run_options(gen)
    gen.add_argument(
        "--n",
        type=int,
        required=True,
        help="records wanted (rounded up to whole chunks)",
    )
    gen.add_argument("--out", type=Path, required=True, help="dataset directory")
    gen.add_argument("--seed", type=int, default=TRAIN_SEED)
    gen.add_argument(
        "--steer",
        type=Path,
        help="a forward-posed file of the same problem whose solutions steer the draws",
    )
    gen.add_argument(
        "--min-mass-ratio",
        type=float,
        help="smallest final-to-initial mass ratio kept (default: the sampled domain's, 0.25)",
    )

    mrg = sub.add_parser("merge", help="concatenate the chunks of a dataset into one .npz file")
    mrg.add_argument("--problem", choices=PROBLEMS, required=True)
    mrg.add_argument("--dir", type=Path, required=True)
    mrg.add_argument("--out", type=Path, required=True)

    held = sub.add_parser(
        "heldout", help="generate a held-out set with its own seed into one .npz file"
    )
    add_run_options(held)
    held.add_argument("--n", type=int, default=5000)
    held.add_argument("--out", type=Path, required=True, help="output .npz file")
    held.add_argument("--work-dir", type=Path, required=True, help="directory for the chunk files")
    held.add_argument("--seed", type=int, default=HELDOUT_SEED)

    san = sub.add_parser(
        "sanity", help="print the high-thrust and tmin-versus-thrust table of cases"
    )
    san.add_argument("--out", type=Path, help="also write the table as Markdown to this file")

    fwd = sub.add_parser(
        "forward", help="pose transfers forward and solve them (a resumable set of chunks)"
    )
    fwd.add_argument("--split", choices=tuple(FORWARD_SEEDS), help="use that split's seed")
    fwd.add_argument("--seed", type=int, help="root seed (instead of --split)")
    fwd.add_argument("--n", type=int, required=True, help="queries wanted (whole chunks)")
    fwd.add_argument("--chunk-size", type=int, default=10, help="queries per chunk (default 10)")
    fwd.add_argument("--out", type=Path, required=True, help="directory of the chunk files")
    fwd.add_argument("--scheduler", help="address of a running dask scheduler")
    fwd.add_argument("--workers", type=int, help="LocalCluster workers (default: one per core)")
    fwd.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    fwd.add_argument(
        "--first-chunk",
        type=int,
        default=0,
        help="leave out the chunks below this one (already exported, their files gone); "
        "--n still counts from chunk 0",
    )

    exp = sub.add_parser(
        "export", help="write a forward-posed set as one minimum-time and one minimum-mass file"
    )
    exp.add_argument("--dir", type=Path, required=True, help="directory of the chunk files")
    exp.add_argument("--out", type=Path, required=True, help="prefix: PREFIX_time.npz, ...")

    aud = sub.add_parser("audit", help="solve stored backward labels forward from several starts")
    aud.add_argument("--problem", choices=PROBLEMS, required=True)
    aud.add_argument("--source", type=Path, required=True, help="a merged .npz set")
    aud.add_argument("--n", type=int, default=1000, help="optimal records audited (the first N)")
    aud.add_argument("--chunk-size", type=int, default=10)
    aud.add_argument("--seed", type=int, default=AUDIT_SEED)
    aud.add_argument("--out", type=Path, required=True, help="directory of the audit chunks")
    aud.add_argument("--scheduler", help="address of a running dask scheduler")
    aud.add_argument("--workers", type=int, help="LocalCluster workers (default: one per core)")
    aud.add_argument("--summary", action="store_true", help="only print the summary of --out")
    aud.add_argument("--export", type=Path, help="also join the chunks of --out into this file")

    rec = sub.add_parser(
        "recheck", help="solve a forward-posed set's minimum times again and apply what changes"
    )
    rec.add_argument("--time", type=Path, required=True, help="an exported PREFIX_time.npz")
    rec.add_argument("--mass", type=Path, required=True, help="the matching PREFIX_mass.npz")
    rec.add_argument("--chunk-size", type=int, default=10)
    rec.add_argument(
        "--mass-starts",
        type=int,
        default=0,
        help="keep the minimum times; solve each optimal minimum-mass record again from its "
        "minimum-time solution and this many random starts, keeping the cheaper",
    )
    rec.add_argument(
        "--min-ratio",
        type=float,
        default=0.0,
        help="with --mass-starts: only the records whose time of flight is at least this many "
        "minimum times",
    )
    rec.add_argument("--seed", type=int, default=RECHECK_SEED)
    rec.add_argument("--out", type=Path, required=True, help="directory of the recheck chunks")
    rec.add_argument("--scheduler", help="address of a running dask scheduler")
    rec.add_argument("--workers", type=int, help="LocalCluster workers (default: one per core)")
    rec.add_argument(
        "--export", type=Path, help="prefix of the rechecked files (PREFIX_time.npz, ...)"
    )

    dom = sub.add_parser(
        "domain", help="where the module's Delta-v bound stays below the optimum, by duration"
    )
    dom.add_argument("--mass", type=Path, nargs="+", required=True, help="minimum-mass sets")
    dom.add_argument("--json", type=Path, help="write the table and the chosen range here")

    mat = sub.add_parser(
        "match", help="how well label sets match forward-posed records (classifier AUC)"
    )
    mat.add_argument("--reference", type=Path, nargs="+", required=True,
                     help="forward-posed label files")  # fmt: skip
    mat.add_argument(
        "--sample",
        action="append",
        required=True,
        metavar="NAME=PATH[,PATH...]",
        help="a label set to compare (files or chunk directories; repeat)",
    )
    mat.add_argument("--limit", type=int, default=20000, help="records read per sample")
    mat.add_argument("--json", type=Path, help="write the figures here")

    uni = sub.add_parser(
        "union", help="concatenate label files of one problem (e.g. an exported set and its sequel)"
    )
    uni.add_argument("--files", type=Path, nargs="+", required=True)
    uni.add_argument("--out", type=Path, required=True)

    des = sub.add_parser("describe", help="counts, solve rates and multimodality of a forward set")
    des.add_argument("--dir", type=Path, required=True, help="directory of the chunk files")

    args = parser.parse_args(argv)
    if args.command == "union":
        from .steer import steering_union

        print(steering_union(list(args.files), args.out), "records written to", args.out)
    elif args.command == "match":
        from .match import match_report

        samples = {}
        for item in args.sample:
            name, sep, paths = item.partition("=")
            if not sep:
                parser.error(f"--sample takes NAME=PATH[,PATH...], got {item!r}")
            samples[name] = paths.split(",")
        report = match_report(args.reference, samples, args.limit)
        text = json.dumps(report, indent=1)
        print(text)
        if args.json is not None:
            args.json.write_text(text + "\n", encoding="utf-8")
    elif args.command == "describe":
        from .forward_run import describe

        print(json.dumps(describe(args.dir), indent=1))
    elif args.command == "domain":
        _domain(args)
    elif args.command == "audit":
        _audit(args)
    elif args.command == "recheck":
        _recheck(args)
    elif args.command == "forward":
        from .forward_run import run_forward
        from .runner import SettingsError

        seed = args.seed if args.seed is not None else FORWARD_SEEDS[args.split or "validation"]
        try:
            run_forward(args.out, args.n, args.chunk_size, seed, args.scheduler, args.workers,
                        progress=not args.no_progress, first_chunk=args.first_chunk)  # fmt: skip
        except SettingsError as exc:  # a solver error keeps its traceback
            raise SystemExit(f"labels forward: {exc}") from None
    elif args.command == "export":
        from .forward_run import export_forward

        for path in export_forward(args.dir, args.out):
            print(path)
    elif args.command == "generate":
        _generate(args, args.problem, args.out, args.n, args.seed)
    elif args.command == "merge":
        write_chunk(args.out, merge(args.dir, args.problem))
    elif args.command == "heldout":
        _generate(args, args.problem, args.work_dir, args.n, args.seed)
        write_chunk(args.out, merge(args.work_dir, args.problem))
    elif args.command == "sanity":
        from .sanity import markdown_table, sanity_cases

        table = markdown_table(sanity_cases())
        print(table)
        if args.out is not None:
            args.out.write_text(table + "\n", encoding="utf-8")
    return 0
