"""Compare models row by row against a baseline model on labelled records.

Usage::

    python -m velorin_tools.compare BASELINE CANDIDATE [CANDIDATE ...] \
        --set validation=data/forward/validation_mass.npz \
        --set fresh=data/forward/steering_3833_mass_rechecked.npz \
        --exclude data/forward/steering_union_3543_mass.npz --json out.json

For each set, and for all sets pooled when there are several, it prints the
median, mean and 95th percentile of each model's relative error, and the
geometric mean over the rows of the candidate's error divided by the
baseline's, with a 95 % interval from a paired bootstrap of the rows. Below 1
the candidate is better; an interval that contains 1 is a tie. Taken row by
row, the ratio does not let a few large errors of both models hide what
changed on the bulk of the rows, as a difference of means does. Beside it
stands the ratio of the two medians, with its interval from the same
resampled rows: a model can gain on the median while its row-by-row ratio
stays at 1, when it gains on some rows about as much as it loses on others.

Only verified records (status 0, a finite positive label) count. A set may
join several files with ``+``. ``--exclude`` leaves out every row whose
transfer is also in the given files (compared on every value but the time of
flight), such as validation queries that also steered the training draws.
The error statistics are those of the accuracy report (``error_stats``: a
non-finite prediction is left out of them and counted in the NaN share). In
the ratio, errors are floored at one part per million, so that an exact
prediction does not make the logarithm infinite, and capped at a million
times the label, the error a non-finite prediction counts as: it weighs
against the model that made it.

The models are asked as :mod:`velorin_tools.accuracy` asks them: through the
installed extension, with the feature list of each record's own time of
flight, the Δv model without the lower bound.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from velorin_tools.accuracy import error_stats, evaluate
from velorin_tools.features import Kind
from velorin_tools.train import load_records, unseen_mask

FloatArray = npt.NDArray[np.float64]

#: Smallest and largest relative error used in a ratio of errors; a
#: non-finite prediction counts as the largest.
ERROR_FLOOR = 1e-6
ERROR_CAP = 1e6


def load_rows(
    files: Sequence[str | os.PathLike[str]], exclude: Sequence[str | os.PathLike[str]] = ()
) -> tuple[FloatArray, FloatArray]:
    """Verified records and labels of ``files``, without the transfers of ``exclude``."""
    records, labels, status = load_records(files)
    keep = (status == 0) & np.isfinite(labels) & (labels > 0)
    if exclude:
        keep &= unseen_mask(records, load_records(exclude)[0])
    return records[keep], labels[keep]


def predictions(
    kind: Kind, records: FloatArray, labels: FloatArray, model: str, threads: int = 1
) -> FloatArray:
    """Predictions of the model at ``model`` on every row, as the accuracy report asks it."""
    return evaluate(kind, records, labels, model, threads=threads).predictions


def _bounded(errors: FloatArray) -> FloatArray:
    return np.clip(np.nan_to_num(errors, nan=ERROR_CAP, posinf=ERROR_CAP), ERROR_FLOOR, ERROR_CAP)


def ratio_summary(
    baseline: FloatArray,
    candidate: FloatArray,
    *,
    resamples: int = 2000,
    seed: int = 0,
) -> dict[str, float]:
    """Ratios of candidate to baseline errors, each with its paired bootstrap interval.

    Both are relative errors of the same rows; NaN where a prediction was not
    finite. They are floored and capped first (:data:`ERROR_FLOOR`,
    :data:`ERROR_CAP`). ``geometric_mean`` is the geometric mean over the rows
    of the row-by-row ratio; ``median_ratio`` is the candidate's median error
    divided by the baseline's. The same resampled rows give both intervals
    (``low``/``high`` and ``median_low``/``median_high``).
    """
    base, cand = _bounded(baseline), _bounded(candidate)
    logs = np.log(cand / base)
    rng = np.random.default_rng(seed)
    means = np.empty(resamples)
    medians = np.empty(resamples)
    for start in range(0, resamples, 256):
        stop = min(start + 256, resamples)
        rows = rng.integers(0, logs.size, (stop - start, logs.size))
        means[start:stop] = logs[rows].mean(axis=1)
        medians[start:stop] = np.median(cand[rows], axis=1) / np.median(base[rows], axis=1)
    low, high = np.percentile(means, [2.5, 97.5])
    median_low, median_high = np.percentile(medians, [2.5, 97.5])
    return {
        "geometric_mean": float(np.exp(logs.mean())),
        "low": float(np.exp(low)),
        "high": float(np.exp(high)),
        "median_ratio": float(np.median(cand) / np.median(base)),
        "median_low": float(median_low),
        "median_high": float(median_high),
    }


def compare(
    baseline: str,
    candidates: Sequence[str],
    sets: dict[str, tuple[FloatArray, FloatArray]],
    *,
    kind: Kind = "delta_v",
    threads: int = 1,
    resamples: int = 2000,
    seed: int = 0,
) -> dict[str, Any]:
    """Figures of every model on every set (and on all of them pooled)."""
    names = list(sets)
    labels = {name: sets[name][1] for name in names}
    predicted = {
        model: {name: predictions(kind, *sets[name], model, threads) for name in names}
        for model in dict.fromkeys([baseline, *candidates])
    }
    if len(names) > 1:
        labels["pooled"] = np.concatenate([labels[name] for name in names])
        for per_set in predicted.values():
            per_set["pooled"] = np.concatenate([per_set[name] for name in names])
        names.append("pooled")
    errors = {
        model: {name: np.abs(p - labels[name]) / labels[name] for name, p in per_set.items()}
        for model, per_set in predicted.items()
    }
    result: dict[str, Any] = {
        "baseline": baseline,
        "rows": {name: int(labels[name].size) for name in names},
        "models": {},
    }
    for model, per_set in predicted.items():
        result["models"][model] = {
            name: {
                **error_stats(per_set[name], labels[name]),
                **ratio_summary(
                    errors[baseline][name], errors[model][name], resamples=resamples, seed=seed
                ),
            }
            for name in names
        }
    return result


def _print(result: dict[str, Any]) -> None:
    rows = ", ".join(f"{name} {n}" for name, n in result["rows"].items())
    print(f"rows: {rows}; error ratios against {result['baseline']}")
    for model, per_set in result["models"].items():
        print(model)
        for name, s in per_set.items():
            errors = (
                f"median {s['median']:.2%}, mean {s['mean']:.2%}, 95th {s['p95']:.1%}"
                if "median" in s
                else "no finite prediction"
            )
            nan = f", NaN {s['nan']:.1%}" if s["nan"] else ""
            print(
                f"  {name:>12}: {errors}{nan}; ratio {s['geometric_mean']:.3f} "
                f"[{s['low']:.3f}, {s['high']:.3f}], medians {s['median_ratio']:.3f} "
                f"[{s['median_low']:.3f}, {s['median_high']:.3f}]"
            )


def _parse_set(text: str) -> tuple[str, list[str]]:
    name, sep, files = text.partition("=")
    if not sep or not name or not files:
        raise ValueError(f"--set takes NAME=FILE[+FILE...], got {text!r}")
    if name == "pooled":
        raise ValueError("'pooled' names the sets taken together; choose another set name")
    return name, files.split("+")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m velorin_tools.compare",
        description="Compare models row by row against a baseline model on labelled records.",
    )
    parser.add_argument("baseline", help="model directory the others are compared with")
    parser.add_argument("candidates", nargs="+", help="model directories to compare")
    parser.add_argument(
        "--set",
        action="append",
        required=True,
        metavar="NAME=FILE[+FILE...]",
        help="a named set of label files (.npz); repeat for several",
    )
    parser.add_argument(
        "--exclude", nargs="+", default=[], help="leave out the transfers of these label files"
    )
    parser.add_argument(
        "--kind", choices=("delta_v", "tmin"), default="delta_v", help="kind of the models"
    )
    parser.add_argument("--threads", type=int, default=1, help="threads of the module")
    parser.add_argument("--resamples", type=int, default=2000, help="bootstrap resamples")
    parser.add_argument("--seed", type=int, default=0, help="seed of the bootstrap")
    parser.add_argument("--json", help="also write the figures here (JSON)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.resamples < 1:
            raise ValueError("--resamples must be at least 1")
        sets = {}
        for text in args.set:
            name, files = _parse_set(text)
            if name in sets:
                raise ValueError(f"set {name!r} is given twice")
            sets[name] = load_rows(files, args.exclude)
            if sets[name][1].size == 0:
                raise ValueError(f"set {name!r} has no verified records left")
        for model in [args.baseline, *args.candidates]:
            if not Path(model).is_dir():
                raise ValueError(f"model directory {model} does not exist")
        result = compare(
            args.baseline,
            args.candidates,
            sets,
            kind=args.kind,
            threads=args.threads,
            resamples=args.resamples,
            seed=args.seed,
        )
    except (ValueError, OSError, RuntimeError) as error:
        # RuntimeError: the extension could not load a model directory.
        print(f"error: {error}", file=sys.stderr)
        return 2
    _print(result)
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
