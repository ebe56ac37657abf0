"""Optimality audit of backward labels: the same two states solved forward from several starts.

A backward label is an extremal, a candidate optimum: another burn pattern
between the same two states may be cheaper (or, for minimum time, faster).
The audit takes stored records, poses each one forward (departure state,
arrival state, spacecraft and, for minimum mass, the time of flight) and
solves it with :mod:`.forward`; a verified forward solution better than the
label by more than :data:`BETTER` (relative) shows that the label is not the
optimum between its states.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

from .domain import Units
from .dynamics import FloatArray
from .forward import solve_min_mass, solve_min_time
from .queries import read_arrays, write_arrays

#: Relative margin by which a forward solution must beat a label to count as better.
BETTER = 1e-6
#: Seed-sequence code of audit chunks.
AUDIT_CODE = 4


def _canonical(record: FloatArray) -> tuple[FloatArray, FloatArray, float, float, float, Units]:
    r1 = record[0:3]
    units = Units.at(float(np.linalg.norm(r1)), float(record[13]), float(record[16]))
    start7 = np.concatenate([r1 / units.length, record[3:6] / units.speed, [1.0]])
    target6 = np.concatenate([record[6:9] / units.length, record[9:12] / units.speed])
    rn = float(np.linalg.norm(start7[:3]))
    energy = 0.5 * float(np.dot(start7[3:6], start7[3:6])) - 1.0 / rn
    period = 2.0 * math.pi * (-0.5 / energy) ** 1.5 if energy < 0.0 else math.inf
    return (start7, target6, float(record[14]) / units.force, float(record[15]) / units.speed,
            period, units)  # fmt: skip


def audit_record(record: FloatArray, label: float, problem: str, rng: np.random.Generator
                 ) -> dict[str, float]:  # fmt: skip
    """Solve one stored record forward and compare with its label (SI).

    Returns
    -------
    dict
        ``forward`` (the best forward value, NaN if none), ``tmin`` (forward,
        s), ``converged``, ``distinct`` and ``relative`` (forward / label - 1).
    """
    start7, target6, tmax, c, period, units = _canonical(record)
    st = solve_min_time(start7, target6, tmax, c, period, rng)
    out = {
        "tmin": st.value * units.time if st.extremal is not None else math.nan,
        "time_converged": float(st.converged),
        "time_distinct": float(st.distinct),
        "forward": math.nan,
        "converged": 0.0,
        "distinct": 0.0,
    }
    if problem == "time":
        out.update(forward=out["tmin"], converged=out["time_converged"],
                   distinct=out["time_distinct"])  # fmt: skip
    else:
        tof = float(record[12]) / units.time
        time_solution = None
        if st.extremal is not None and st.value < tof:
            time_solution = (st.value, st.extremal.start[7:13])
        sm = solve_min_mass(start7, target6, tof, tmax, c, rng, time_solution)
        if sm.extremal is not None:
            out.update(forward=float(record[15]) * sm.value, converged=float(sm.converged),
                       distinct=float(sm.distinct))  # fmt: skip
    out["relative"] = out["forward"] / label - 1.0
    return out


def audit_task(problem: str, source: str, indices: list[int], root_seed: int, index: int,
               directory: str) -> dict[str, Any]:  # fmt: skip
    """Audit the records ``indices`` of ``source`` into one chunk file (skipped if present)."""
    path = Path(directory) / f"audit-{problem}-{index:06d}.npz"
    if path.is_file():
        return {"skipped": True, "records": 0}
    with np.load(source, allow_pickle=False) as data:
        records = np.asarray(data["inputs"])[indices]
        labels = np.asarray(data["labels"])[indices]
    rng = np.random.default_rng(np.random.SeedSequence(root_seed, spawn_key=(AUDIT_CODE, index)))
    rows = [
        audit_record(r, float(lab), problem, rng) for r, lab in zip(records, labels, strict=True)
    ]
    arrays: dict[str, Any] = {k: np.array([row[k] for row in rows]) for k in rows[0]}
    arrays.update(indices=np.array(indices), labels=labels)
    arrays["meta"] = {"problem": problem, "source": source, "root_seed": root_seed, "chunk": index}
    write_arrays(path, arrays)
    return {"skipped": False, "records": len(rows)}


def _chunks(directory: Path, problem: str) -> list[dict[str, Any]]:
    """The audit chunks of ``directory``, in chunk order."""
    return [read_arrays(p) for p in sorted(Path(directory).glob(f"audit-{problem}-*.npz"))]


def summarise(directory: Path, problem: str) -> dict[str, float]:
    """Share of labels beaten by a forward solution, and by how much."""
    return _summary(np.concatenate([ch["relative"] for ch in _chunks(directory, problem)]))


def _summary(rel: FloatArray) -> dict[str, float]:
    solved = np.isfinite(rel)
    better = solved & (rel < -BETTER)
    worse = solved & (rel > BETTER)
    gain = -rel[better]
    return {
        "records": float(rel.size),
        "solved": float(solved.sum()),
        "better_share": float(better.sum() / max(solved.sum(), 1)),
        "equal_share": float((solved & ~better & ~worse).sum() / max(solved.sum(), 1)),
        "worse_share": float(worse.sum() / max(solved.sum(), 1)),
        "better_median": float(np.median(gain)) if gain.size else 0.0,
        "better_p90": float(np.quantile(gain, 0.9)) if gain.size else 0.0,
        "better_max": float(gain.max()) if gain.size else 0.0,
    }


def export(directory: Path, problem: str, out: Path) -> int:
    """Join the audit chunks of ``directory`` in chunk order into one file; returns its rows.

    ``meta`` lists the chunks joined and carries the summary.
    """
    chunks = _chunks(directory, problem)
    if not chunks:
        raise FileNotFoundError(f"no audit-{problem}-*.npz chunks in {directory}")
    arrays: dict[str, Any] = {
        k: np.concatenate([ch[k] for ch in chunks]) for k in chunks[0] if k != "meta"
    }
    first = chunks[0]["meta"]
    arrays["meta"] = {
        "problem": problem,
        "source": first["source"],
        "root_seed": first["root_seed"],
        "chunks": [int(ch["meta"]["chunk"]) for ch in chunks],
        "summary": _summary(arrays["relative"]),
    }
    write_arrays(out, arrays)
    return int(arrays["indices"].size)
