"""Accuracy of Δv and minimum-time models on labelled records, through the module.

Usage::

    python -m velorin_tools.accuracy --set forward-test=data/forward/test \
        --set backward=data/heldout/ --plots docs/accuracy

A set is a file prefix: ``PREFIX_mass.npz`` / ``PREFIX_time.npz``, or a
directory holding ``mass.npz`` and ``time.npz``. ``--exclude FILE ...``
leaves out of every set the transfers of those label files (on the
forward-posed validation set, the queries that steered training draws).
Both models are asked with
the feature list of each record's own time of flight. Predictions are made
by the installed extension (batch feature builder and batch predictors),
never by PyTorch, so the figures describe what a user gets. Records and
predictions are in SI units. Baselines on the same records: the two-impulse
Lambert Δv of the module's arc, the module's lower bound on its own, and
Edelbaum's circle-to-circle low-thrust Δv (with the rocket equation for the
time it takes at full thrust).
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import itertools
import json
import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from velorin_tools import default_model_dir
from velorin_tools.domain import FEASIBILITY_MARGIN, check, delta_v_ceiling
from velorin_tools.features import Kind, departure_period, lower_bound
from velorin_tools.orbits import orbit_shapes

PROBLEM_OF_KIND = {"delta_v": "mass", "tmin": "time"}
FloatArray = npt.NDArray[np.float64]


@dataclasses.dataclass
class Evaluation:
    """Predictions of one model on labelled records.

    Attributes
    ----------
    kind : str
    records, labels : ndarray
        The verified records (17 SI values) and their labels.
    features : ndarray, shape (n, 18)
        Feature lists the predictions were made from.
    predictions, bound : ndarray, shape (n,)
        The predictions as the screening helpers make them (the Δv model
        without the lower bound, :data:`~velorin_tools.screen.DELTA_V_BOUNDED`)
        and the module's lower bound.
    single_call : ndarray, shape (n,)
        The single-row methods' predictions: raised to the bound.
    baselines : dict of str to ndarray
    status : ndarray, shape (n,)
        The Lambert solver's status of each feature list.
    """

    kind: str
    records: FloatArray
    labels: FloatArray
    features: FloatArray
    predictions: FloatArray
    bound: FloatArray
    baselines: dict[str, FloatArray]
    single_call: FloatArray
    status: npt.NDArray[np.int32]

    @functools.cached_property
    def in_domain(self) -> npt.NDArray[np.bool_]:
        """The records :func:`velorin_tools.domain.check` passes (asked without a prediction)."""
        return check(self.records, self.features, self.status).in_domain

    @property
    def bound_decides(self) -> npt.NDArray[np.bool_]:
        """A single-row call returns the bound itself (the network's output was below it)."""
        decided: npt.NDArray[np.bool_] = np.isfinite(self.single_call) & (
            self.single_call == self.bound
        )
        return decided


def edelbaum_delta_v(records: npt.ArrayLike) -> FloatArray:
    """Edelbaum's Δv between circular orbits of the end orbits' sizes and planes.

    ``Δv = sqrt(v1² + v2² − 2·v1·v2·cos(π/2·Δi))`` with circular speeds at the
    semi-major axes and Δi the angle between the orbit planes; it ignores
    eccentricity, phasing and the time of flight.
    """
    rows = np.asarray(records, dtype=np.float64)
    mu = rows[:, 16]
    a1, _, h1 = orbit_shapes(rows[:, 0:3], rows[:, 3:6], mu)
    a2, _, h2 = orbit_shapes(rows[:, 6:9], rows[:, 9:12], mu)
    di = np.arccos(np.clip(np.einsum("ij,ij->i", h1, h2), -1.0, 1.0))
    v1, v2 = np.sqrt(mu / a1), np.sqrt(mu / a2)
    dv: FloatArray = np.sqrt(
        np.maximum(v1**2 + v2**2 - 2 * v1 * v2 * np.cos(0.5 * np.pi * di), 0.0)
    )
    return dv


def full_thrust_time(records: npt.ArrayLike, delta_v: npt.ArrayLike) -> FloatArray:
    """Time to deliver ``delta_v`` at full thrust: ``m0·c/T·(1 − exp(−Δv/c))``."""
    rows = np.asarray(records, dtype=np.float64)
    m0, thrust, c = rows[:, 13], rows[:, 14], rows[:, 15]
    return m0 * c / thrust * (-np.expm1(-np.asarray(delta_v, dtype=np.float64) / c))


def set_file(prefix: str | os.PathLike[str], problem: str) -> Path:
    """The file of ``problem`` ("mass" or "time") of a set given by directory or prefix."""
    base = Path(prefix)
    return base / f"{problem}.npz" if base.is_dir() else Path(f"{base}_{problem}.npz")


def load_heldout(
    path: str | os.PathLike[str], *, infeasible: bool = False
) -> tuple[FloatArray, FloatArray, dict[str, Any]]:
    """Verified records, labels and auxiliary columns of a generator file.

    With ``infeasible`` the records posed below tmin (label NaN) are kept too.
    """
    with np.load(path, allow_pickle=False) as data:
        keep = (data["status"] == 0) & np.isfinite(data["labels"])
        if infeasible:
            keep |= data["status"] == 1
        aux = {k[4:]: np.asarray(data[k])[keep] for k in data.files if k.startswith("aux_")}
        return (
            np.asarray(data["inputs"], np.float64)[keep],
            np.asarray(data["labels"], np.float64)[keep],
            aux,
        )


def evaluate(
    kind: Kind,
    records: npt.ArrayLike,
    labels: npt.ArrayLike,
    model_dir: str | os.PathLike[str] | None = None,
    *,
    threads: int = 1,
) -> Evaluation:
    """Predict every record with the installed module and compute the baselines.

    Both kinds are asked with the feature list built at the record's own time
    of flight, as users build one feature list per transfer, and as the
    screening helpers ask them (the Δv model without the lower bound).
    """
    import velorin

    from velorin_tools.screen import DELTA_V_BOUNDED

    rows = np.ascontiguousarray(records, dtype=np.float64)
    predictor = velorin.EigenFastPredictor(str(model_dir or default_model_dir(kind)))
    x, status = velorin.nn_input_1_rotate_lambert_batch(rows, threads=threads, return_status=True)
    if kind == "delta_v":
        pred = predictor.fast_predict_batch(x, threads=threads, bounded=DELTA_V_BOUNDED)
        single = predictor.fast_predict_batch(x, threads=threads)
    else:
        pred = single = predictor.fast_predict_batch_tmin(x, threads=threads)
    bound = lower_bound(x, kind)
    lambert = x[:, 4] + x[:, 5]
    edelbaum = edelbaum_delta_v(rows)
    if kind == "delta_v":
        baselines = {"lambert": lambert, "bound": bound, "edelbaum": edelbaum}
    else:
        baselines = {
            "bound": bound,
            "edelbaum": full_thrust_time(rows, edelbaum),
            "lambert": full_thrust_time(rows, lambert),
        }
    y = np.asarray(labels, np.float64)
    return Evaluation(kind, rows, y, x, pred, bound, baselines, single, status)


def error_stats(predictions: npt.ArrayLike, labels: npt.ArrayLike) -> dict[str, float]:
    """Median, mean, 90/95/99th percentiles of |prediction/label − 1| and the NaN share.

    Non-finite predictions are left out of the percentiles and counted in ``nan``.
    """
    p, y = np.asarray(predictions, np.float64), np.asarray(labels, np.float64)
    finite = np.isfinite(p)
    err = np.abs(p[finite] / y[finite] - 1.0)
    if err.size == 0:
        return {"n": 0, "nan": 1.0}
    q = np.percentile(err, [50, 90, 95, 99])
    return {
        "n": int(p.size),
        "nan": float(1.0 - finite.mean()),
        "median": float(q[0]),
        "mean": float(err.mean()),
        "p90": float(q[1]),
        "p95": float(q[2]),
        "p99": float(q[3]),
    }


def duration_periods(evaluation: Evaluation, aux: dict[str, Any]) -> FloatArray:
    """Duration of each transfer in departure periods (tof for Δv, tmin for tmin)."""
    duration = evaluation.records[:, 12] if evaluation.kind == "delta_v" else evaluation.labels
    return np.asarray(duration / departure_period(evaluation.records), np.float64)


def region_table(
    evaluation: Evaluation, values: FloatArray, edges: Sequence[float]
) -> list[dict[str, Any]]:
    """Error statistics, the bound's share and gross under-predictions in bins of ``values``.

    ``below_half`` is the share of a bin's records predicted below half their
    label (a NaN prediction is not counted as below).
    """
    out = []
    for lo, hi in itertools.pairwise(edges):
        m = (values >= lo) & (values < hi)
        if not m.any():
            continue
        p, y = evaluation.predictions[m], evaluation.labels[m]
        stats = error_stats(p, y)
        stats.update(
            lo=lo,
            hi=hi,
            below_half=float(np.mean(p < 0.5 * y)),
            bound_decides=float(evaluation.bound_decides[m].mean()),
            bound_above_label=float((evaluation.bound[m] > y).mean()),
        )
        out.append(stats)
    return out


#: Kinds of orbit pairs of the forward-posed sets (``aux["kind"]``).
PAIR_KINDS = ("hop", "wide")


def report(evaluation: Evaluation, aux: dict[str, Any]) -> dict[str, Any]:
    """All the figures of one model's accuracy section."""
    ev = evaluation
    periods = duration_periods(ev, aux)
    accel = ev.records[:, 14] / ev.records[:, 13]
    inside = ev.in_domain
    out: dict[str, Any] = {
        "kind": ev.kind,
        "model": error_stats(ev.predictions, ev.labels),
        "in_domain": error_stats(ev.predictions[inside], ev.labels[inside]),
        "single_call": error_stats(ev.single_call, ev.labels),
        "baselines": {k: error_stats(v, ev.labels) for k, v in ev.baselines.items()},
        "bound_decides": float(ev.bound_decides.mean()),
        "bound_above_label": float(np.mean(ev.bound > ev.labels)),
        "by_periods": region_table(ev, periods, [0.0, 0.1, 0.25, 0.5, 1.0, 1.25, 1.5, 2.0, 3.5]),
        "by_acceleration": region_table(ev, accel, [1e-5, 3e-5, 1e-4, 3e-4, 1.0001e-3]),
    }
    if ev.kind == "tmin":
        ratio = ev.records[:, 12] / ev.labels
        out["by_ratio"] = region_table(ev, ratio, [0.0, 0.5, 0.9, 1.1, 2.0, 3.0, 10.0, math.inf])
    elif "ratio" in aux:
        # tof / tmin of each minimum-mass record, as its generator solved it.
        ratio = np.asarray(aux["ratio"], np.float64)
        out["by_ratio"] = region_table(ev, ratio, [1.0, 1.5, 2.2, 3.0, math.inf])
    if "kind" in aux:
        out["by_pair"] = region_table(ev, np.asarray(aux["kind"], np.float64), [0.0, 1.0, 2.0])
        for row in out["by_pair"]:
            row["name"] = PAIR_KINDS[int(row["lo"])]
    if ev.kind == "delta_v":
        big = ev.labels >= 100.0
        out["labels_from_100"] = error_stats(ev.predictions[big], ev.labels[big])
        out["above_ceiling"] = above_ceiling_share(ev)
    return out


def feasibility_report(evaluation: Evaluation, margin: float) -> dict[str, Any]:
    """Feasibility by the tmin model's evaluation on minimum-time records at their own tof."""
    ev = evaluation
    tof = ev.records[:, 12]
    inside = ev.in_domain
    return {
        "margin": margin,
        "table": feasibility_table(tof, ev.labels, ev.predictions, margin),
        "margins": margin_costs(tof, ev.labels, ev.predictions),
        "margins_in_domain": (
            margin_costs(tof[inside], ev.labels[inside], ev.predictions[inside])
            if inside.any()
            else []
        ),
    }


def plot(evaluation: Evaluation, aux: dict[str, Any], path: str | os.PathLike[str]) -> None:
    """Four panels: predicted vs true, error distribution, error vs duration and acceleration."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ev = evaluation
    unit, scale = ("m/s", 1.0) if ev.kind == "delta_v" else ("days", 86400.0)
    finite = np.isfinite(ev.predictions)
    err = np.abs(ev.predictions / ev.labels - 1.0)
    periods = duration_periods(ev, aux)
    accel = ev.records[:, 14] / ev.records[:, 13]
    colour = np.where(ev.bound_decides, "tab:red", "tab:blue")
    fig, axes = plt.subplots(2, 2, figsize=(11, 9))
    ax = axes[0, 0]
    ax.scatter(ev.labels[finite] / scale, ev.predictions[finite] / scale, s=2, c=colour[finite])
    lims = [np.nanmin(ev.labels) / scale, np.nanmax(ev.labels) / scale]
    ax.plot(lims, lims, "k-", lw=0.8)
    ax.set(xscale="log", yscale="log", xlabel=f"label ({unit})", ylabel=f"prediction ({unit})")
    ax.set_title("predicted vs true (red: the lower bound decides)")
    ax = axes[0, 1]
    curves = {"model": ev.predictions} | ev.baselines
    for name, values in curves.items():
        e = np.sort(np.abs(values / ev.labels - 1.0)[np.isfinite(values)])
        ax.plot(e, np.arange(1, e.size + 1) / ev.labels.size, label=name)
    ax.set(xscale="log", xlabel="|relative error|", ylabel="fraction of records at or below")
    ax.set_xlim(1e-4, 1e2)
    ax.grid(alpha=0.3)
    ax.legend()
    ax.set_title("error distribution (cumulative)")
    for ax, values, label in (
        (axes[1, 0], periods, "duration / departure period"),
        (axes[1, 1], accel, "Tmax / m0 (m/s²)"),
    ):
        ax.scatter(values[finite], err[finite], s=2, c=colour[finite])
        ax.set(xscale="log", yscale="log", xlabel=label, ylabel="|relative error|")
        ax.set_ylim(1e-5, 1e2)
        ax.grid(alpha=0.3)
    axes[1, 0].set_title("error against duration")
    axes[1, 1].set_title("error against acceleration")
    fig.suptitle(f"{ev.kind} model ({ev.labels.size} records)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def above_ceiling_share(evaluation: Evaluation) -> float:
    """Share of finite Δv predictions above :func:`delta_v_ceiling` (feasible records)."""
    p = evaluation.predictions
    finite = np.isfinite(p)
    return float(np.mean(p[finite] > delta_v_ceiling(evaluation.records[finite])))


#: Bands of ``|tof / tmin - 1|`` of the feasibility table.
FEASIBILITY_BANDS = ((0.0, 0.01), (0.01, 0.03), (0.03, math.inf))
#: Margins of the feasibility test ``tmin_predicted * (1 + margin) <= tof`` compared.
MARGINS = (0.0, 0.01, 0.02, 0.03, 0.05)


def feasibility_table(
    tof: npt.ArrayLike, tmin_true: npt.ArrayLike, tmin_predicted: npt.ArrayLike, margin: float
) -> list[dict[str, Any]]:
    """Confusion of ``tmin_predicted·(1 + margin) ≤ tof`` against ``tmin_true ≤ tof``, by band.

    NaN predictions count as "infeasible" (a user cannot rely on them).
    """
    t, y, p = (np.asarray(a, dtype=np.float64) for a in (tof, tmin_true, tmin_predicted))
    truth = y <= t
    with np.errstate(invalid="ignore"):
        said = p * (1.0 + margin) <= t
    gap = np.abs(t / y - 1.0)
    rows = []
    for lo, hi in FEASIBILITY_BANDS:
        m = (gap >= lo) & (gap < hi)
        rows.append(
            {
                "lo": lo,
                "hi": hi,
                "records": int(m.sum()),
                "feasible_as_feasible": int((m & truth & said).sum()),
                "feasible_as_infeasible": int((m & truth & ~said).sum()),
                "infeasible_as_feasible": int((m & ~truth & said).sum()),
                "infeasible_as_infeasible": int((m & ~truth & ~said).sum()),
            }
        )
    return rows


def margin_costs(
    tof: npt.ArrayLike, tmin_true: npt.ArrayLike, tmin_predicted: npt.ArrayLike
) -> list[dict[str, float]]:
    """For each margin of :data:`MARGINS`: what it misclassifies, and what it costs.

    ``wrong_outside_2pct`` is the share of all records outside a ±2 % band
    around tmin that the test gets wrong; ``feasible_rejected`` the share of
    the truly feasible records it calls infeasible (the cost of the margin).
    """
    t, y, p = (np.asarray(a, dtype=np.float64) for a in (tof, tmin_true, tmin_predicted))
    truth = y <= t
    outside = np.abs(t / y - 1.0) > 0.02
    out = []
    for margin in MARGINS:
        with np.errstate(invalid="ignore"):
            said = p * (1.0 + margin) <= t
        wrong = said != truth
        out.append(
            {
                "margin": margin,
                "wrong_outside_2pct": float(wrong[outside].mean()) if outside.any() else math.nan,
                "infeasible_as_feasible": float((said & ~truth).mean()),
                "feasible_rejected": float((~said & truth).sum() / max(truth.sum(), 1)),
            }
        )
    return out


def _pct(value: float | None) -> str:
    return "n/a" if value is None or math.isnan(value) else f"{100 * value:.2f} %"


def _stats_row(name: str, s: dict[str, Any]) -> str:
    return (
        f"| {name} | {s.get('n', 0)} | {_pct(s.get('median'))} | {_pct(s.get('mean'))} | "
        f"{_pct(s.get('p90'))} | {_pct(s.get('p95'))} | {_pct(s.get('p99'))} | "
        f"{_pct(s['nan'])} |"
    )


def markdown_tables(results: dict[str, Any]) -> str:
    """The report's tables, set by set: overall with baselines, then by region."""
    lines = []
    head = "| {} | records | median | mean | 90th | 95th | 99th | NaN |"
    for set_name, per_kind in results.items():
        lines += [f"## {set_name}", ""]
        for kind, res in per_kind.items():
            if kind == "feasibility":
                continue
            lines += [f"### {kind}", "", head.format("predictor"), "|---" * 8 + "|"]
            lines.append(_stats_row("model", res["model"]))
            if "in_domain" in res:
                lines.append(_stats_row("model, inside the domain", res["in_domain"]))
            if "labels_from_100" in res:
                lines.append(_stats_row("model, labels ≥ 100 m/s", res["labels_from_100"]))
            if kind == "delta_v" and "single_call" in res:
                lines.append(_stats_row("single call (raised to the bound)", res["single_call"]))
            for k, v in res["baselines"].items():
                lines.append(_stats_row(f"baseline: {k}", v))
            lines += [
                "",
                f"In the single-row calls the bound decides {_pct(res['bound_decides'])} of the "
                f"predictions; it exceeds the label on {_pct(res['bound_above_label'])} of the "
                "records.",
            ]
            if "above_ceiling" in res:
                lines.append(
                    f"{_pct(res['above_ceiling'])} of the Δv predictions exceed what full "
                    "thrust can deliver in the time of flight."
                )
            lines.append("")
            for key, title in (
                ("by_pair", "orbit pair"),
                ("by_ratio", "tof / tmin"),
                ("by_periods", "duration / departure period"),
                ("by_acceleration", "Tmax/m0 (m/s²)"),
            ):
                if key not in res:
                    continue
                lines += [
                    f"| {title} | records | median | mean | 95th | 99th | NaN | below half "
                    "| bound decides | bound > label |",
                    "|---" * 10 + "|",
                ]
                for s in res[key]:
                    label = s.get("name") or f"{s['lo']:.3g}–{s['hi']:.3g}"
                    lines.append(
                        f"| {label} | {s['n']} | {_pct(s.get('median'))} | {_pct(s.get('mean'))} "
                        f"| {_pct(s.get('p95'))} | {_pct(s.get('p99'))} | {_pct(s['nan'])} | "
                        f"{_pct(s.get('below_half'))} | {_pct(s['bound_decides'])} | "
                        f"{_pct(s['bound_above_label'])} |"
                    )
                lines.append("")
        if "feasibility" in per_kind:
            f = per_kind["feasibility"]
            lines += [
                f"### feasibility: predicted tmin·(1 + {f['margin']:g}) ≤ tof against tmin ≤ tof",
                "",
                "| abs(tof/tmin − 1) | records | feasible, said feasible | feasible, said "
                "infeasible | infeasible, said feasible | infeasible, said infeasible |",
                "|---" * 6 + "|",
            ]
            for r in f["table"]:
                hi = "∞" if math.isinf(r["hi"]) else f"{100 * r['hi']:g} %"
                lines.append(
                    f"| {100 * r['lo']:g} %–{hi} | {r['records']} | {r['feasible_as_feasible']} | "
                    f"{r['feasible_as_infeasible']} | {r['infeasible_as_feasible']} | "
                    f"{r['infeasible_as_infeasible']} |"
                )
            lines += [
                "",
                "| margin | wrong outside ±2 % | inside the domain | infeasible said feasible "
                "| feasible rejected |",
                "|---" * 5 + "|",
            ]
            inside = f.get("margins_in_domain") or [{} for _ in f["margins"]]
            for r, r_in in zip(f["margins"], inside, strict=True):
                lines.append(
                    f"| {100 * r['margin']:g} % | {_pct(r['wrong_outside_2pct'])} | "
                    f"{_pct(r_in.get('wrong_outside_2pct'))} | "
                    f"{_pct(r['infeasible_as_feasible'])} | {_pct(r['feasible_rejected'])} |"
                )
            lines.append("")
    return "\n".join(lines)


def evaluate_set(
    name: str,
    prefix: str | os.PathLike[str],
    models: dict[str, str | None],
    threads: int,
    plots: str | os.PathLike[str] | None,
    seen: FloatArray | None = None,
) -> dict[str, Any]:
    """Every figure of one labelled set: both models, their regions and feasibility.

    With ``seen`` (records), the set's transfers among them are left out, as
    the validation queries that steered the training draws are.
    """
    from velorin_tools.train import unseen_mask

    results: dict[str, Any] = {}
    evaluations = {}
    kind: Kind
    for kind in ("delta_v", "tmin"):
        path = set_file(prefix, PROBLEM_OF_KIND[kind])
        records, labels, aux = load_heldout(path)
        if seen is not None:
            keep = unseen_mask(records, seen)
            records, labels = records[keep], labels[keep]
            aux = {key: column[keep] for key, column in aux.items()}
        ev = evaluate(kind, records, labels, models[kind], threads=threads)
        evaluations[kind] = ev
        results[kind] = report(ev, aux)
        if plots:
            Path(plots).mkdir(parents=True, exist_ok=True)
            plot(ev, aux, Path(plots) / f"{name}-{kind}.png")
        m = results[kind]["model"]
        print(
            f"{name} {kind}: median {m['median']:.3%}, mean {m['mean']:.3%}, 95th {m['p95']:.3%},"
            f" 99th {m['p99']:.3%}, NaN {m['nan']:.2%} of {m['n']}"
        )
    results["feasibility"] = feasibility_report(evaluations["tmin"], FEASIBILITY_MARGIN)
    return results


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m velorin_tools.accuracy",
        description="Accuracy of the Δv and tmin models on labelled sets (SI units).",
    )
    parser.add_argument(
        "--set",
        action="append",
        required=True,
        metavar="NAME=PREFIX",
        help="a labelled set: PREFIX_mass.npz and PREFIX_time.npz, or a directory of "
        "mass.npz and time.npz (repeat; reported in this order)",
    )
    parser.add_argument("--delta-v-model", help="default: the shipped model")
    parser.add_argument("--tmin-model", help="default: the shipped model")
    parser.add_argument("--plots", help="directory for the PNG plots")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--markdown", help="write the report's tables here")
    parser.add_argument(
        "--exclude",
        nargs="+",
        default=[],
        metavar="FILE",
        help="leave out the transfers of these label files (.npz) from every set",
    )
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args(argv)
    models = {"delta_v": args.delta_v_model, "tmin": args.tmin_model}
    seen = None
    if args.exclude:
        from velorin_tools.train import load_records

        seen = load_records(args.exclude)[0]
    results = {}
    for item in args.set:
        name, sep, prefix = item.partition("=")
        if not sep:
            parser.error(f"--set takes NAME=PREFIX, got {item!r}")
        results[name] = evaluate_set(name, prefix, models, args.threads, args.plots, seen)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
    if args.markdown:
        Path(args.markdown).write_text(markdown_tables(results), encoding="utf-8")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
