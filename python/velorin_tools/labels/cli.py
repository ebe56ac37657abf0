"""Command line: ``python -m velorin_tools.labels {generate,merge,heldout,sanity}``."""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Sequence
from dataclasses import asdict
from pathlib import Path

from .chunks import PROBLEMS, Problem, write_chunk
from .runner import RunSummary, merge, run

#: Root seeds of the full training set and of the committed held-out sets;
#: distinct seeds give disjoint random streams.
TRAIN_SEED = 1
HELDOUT_SEED = 900_001


def _summary_dict(summary: RunSummary) -> dict[str, object]:
    out: dict[str, object] = asdict(summary)
    out["samples_per_core_second"] = summary.samples_per_core_second
    attempts = summary.verification_attempts
    out["verification_drop_rate"] = summary.verification_drops / attempts if attempts else 0.0
    return out


def _generate(
    args: argparse.Namespace, problem: Problem, directory: Path, n: int, seed: int
) -> RunSummary:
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

    args = parser.parse_args(argv)
    if args.command == "generate":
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
