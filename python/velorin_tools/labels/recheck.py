"""Second pass over a forward-posed set: the minimum time solved again, and what follows from it.

A forward-posed minimum time is the best of the solver's starts, so a
solver that misses the fastest extremal leaves a label that is too long.
This pass solves every minimum-time record again (with the current
solver) and keeps the faster of the two verified times. Where the time
falls, the query's minimum-mass side is solved again at its own time of
flight, continued from the new minimum-time solution:

- an optimal record keeps the cheaper of its old and new Δv;
- an infeasible record whose time of flight now exceeds the minimum time
  becomes an optimal one if the new solve succeeds, and leaves the set if
  it does not (it is no longer known to be infeasible);
- a query whose minimum-mass solve had failed joins the mass file if the
  new solve succeeds.

The states, the spacecraft and the time of flight of every query stay as
they are; ``ratio`` and ``tmin_periods`` follow the new minimum time.

A second mode (``mass_starts``) leaves the minimum times as they are and
solves the minimum-mass side of every optimal record again, continued from
its stored minimum-time solution and from ``mass_starts`` random starts,
keeping the cheaper of the two verified Δv. A minimum-mass label is the best
of the generator's few starts, so on long flights against the minimum time
(several burn patterns) it can be a costlier extremal than the optimum.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

from .audit import BETTER, _canonical
from .chunks import Chunk, read_chunk, write_chunk
from .dynamics import FloatArray
from .forward import Solve, solve_min_mass, solve_min_time
from .queries import FORWARD_VERSION, _summary, read_arrays, write_arrays
from .samples import STATUS_INFEASIBLE, STATUS_OPTIMAL

#: Seed-sequence codes of recheck chunks (minimum time, minimum mass only).
RECHECK_CODE = 5
MASS_RECHECK_CODE = 6
#: Per-record results of a chunk besides ``indices``.
MASS_KEYS = ("delta_v", "switches", "burn_fraction", "mass_starts", "mass_converged",
             "mass_distinct", "mass_spread")  # fmt: skip


def _mass_rows(time_inputs: FloatArray, mass_inputs: FloatArray) -> np.ndarray:
    """Row of each time record's query in the mass file, or -1 (its mass solve had failed)."""
    where = {row.tobytes(): j for j, row in enumerate(mass_inputs)}
    return np.array([where.get(row.tobytes(), -1) for row in time_inputs])


def _blank(time_solve: Solve) -> dict[str, Any]:
    """One record's results with nothing found yet (the time side's diagnostics given)."""
    out: dict[str, Any] = {"tmin": math.nan, "time_costates": np.full(7, np.nan),
                           "mass_costates": np.full(7, np.nan)}  # fmt: skip
    out.update({k: math.nan for k in MASS_KEYS})
    out.update(_summary(time_solve, "time"))
    return out


def _take_mass(out: dict[str, Any], sm: Solve, record: FloatArray, tof: float) -> None:
    """Store a minimum-mass solve (``tof`` canonical) in a record's results."""
    out.update(_summary(sm, "mass"))
    if sm.extremal is not None:
        out["delta_v"] = float(record[15]) * sm.value
        out["switches"] = float(sm.extremal.switch_times.size)
        out["burn_fraction"] = sm.extremal.burn_time() / tof
        out["mass_costates"] = np.array(sm.extremal.start[7:], dtype=float)


def recheck_record(record: FloatArray, label: float, rng: np.random.Generator) -> dict[str, Any]:
    """Solve one minimum-time record again; below its label, solve the mass side too (SI)."""
    start7, target6, tmax, c, period, units = _canonical(record)
    st = solve_min_time(start7, target6, tmax, c, period, rng)
    out = _blank(st)
    tmin = st.value * units.time if st.extremal is not None else math.nan
    if not tmin < label * (1.0 - BETTER):
        return out
    assert st.extremal is not None
    out["tmin"] = tmin
    out["time_costates"] = np.array(st.extremal.start[7:], dtype=float)
    tof = float(record[12]) / units.time
    if tof > st.value:
        sm = solve_min_mass(start7, target6, tof, tmax, c, rng, (st.value, st.extremal.start[7:13]))
        _take_mass(out, sm, record, tof)
    else:
        out.update(_summary(Solve(None, math.nan), "mass"))
    return out


def recheck_mass_record(record: FloatArray, tmin: float, time_costates: FloatArray,
                        rng: np.random.Generator, mass_starts: int) -> dict[str, Any]:  # fmt: skip
    """Solve one query's minimum-mass side again from its stored minimum time (SI)."""
    start7, target6, tmax, c, _, units = _canonical(record)
    out = _blank(Solve(None, math.nan))
    tof = float(record[12]) / units.time
    lam = np.asarray(time_costates, dtype=float)[:6]
    sm = solve_min_mass(start7, target6, tof, tmax, c, rng, (tmin / units.time, lam),
                        random_starts=mass_starts)  # fmt: skip
    _take_mass(out, sm, record, tof)
    return out


def recheck_task(time_file: str, indices: list[int], root_seed: int, index: int,
                 directory: str, mass_starts: int = 0) -> dict[str, Any]:  # fmt: skip
    """Recheck the time records ``indices`` of ``time_file`` into one chunk (skipped if present).

    With ``mass_starts`` only their minimum-mass side is solved again (see the module).
    """
    path = Path(directory) / f"recheck-{index:06d}.npz"
    if path.is_file():
        return {"skipped": True, "records": 0}
    chunk = read_chunk(Path(time_file))
    code = MASS_RECHECK_CODE if mass_starts > 0 else RECHECK_CODE
    rng = np.random.default_rng(np.random.SeedSequence(root_seed, spawn_key=(code, index)))
    if mass_starts > 0:
        rows = [recheck_mass_record(chunk.inputs[i], float(chunk.labels[i]),
                                    chunk.aux["costates"][i], rng, mass_starts)
                for i in indices]  # fmt: skip
    else:
        rows = [recheck_record(chunk.inputs[i], float(chunk.labels[i]), rng) for i in indices]
    arrays: dict[str, Any] = {k: np.array([row[k] for row in rows]) for k in rows[0]}
    arrays["indices"] = np.array(indices)
    arrays["meta"] = {"time_file": time_file, "root_seed": root_seed, "chunk": index,
                      "mass_starts": mass_starts}  # fmt: skip
    write_arrays(path, arrays)
    return {"skipped": False, "records": len(rows)}


def _optimal_indices(rows: np.ndarray, masses: Chunk, min_ratio: float = 0.0) -> list[int]:
    """Time records whose mass row (``rows``, -1 for none) holds an optimal record.

    With ``min_ratio``, only those whose time of flight is at least that many
    minimum times.
    """
    optimal = np.zeros(rows.size, dtype=bool)
    found = rows[rows >= 0]
    picked = masses.status[found] == STATUS_OPTIMAL
    if min_ratio > 0:
        picked &= masses.aux["ratio"][found] >= min_ratio
    optimal[rows >= 0] = picked
    return [int(i) for i in np.flatnonzero(optimal)]


def mass_recheck_indices(time_file: Path, mass_file: Path, min_ratio: float = 0.0) -> list[int]:
    """Time records whose query has an optimal mass record, at tof/tmin ≥ ``min_ratio``."""
    times, masses = read_chunk(Path(time_file)), read_chunk(Path(mass_file))
    return _optimal_indices(_mass_rows(times.inputs, masses.inputs), masses, min_ratio)


def _results(directory: Path, n: int, expected: list[int] | None = None) -> dict[str, Any]:
    """The chunks' results for all ``n`` time records (NaN for those not in ``expected``)."""
    chunks = [read_arrays(p) for p in sorted(Path(directory).glob("recheck-*.npz"))]
    if not chunks:
        raise FileNotFoundError(f"no recheck-*.npz chunks in {directory}")
    joined = {k: np.concatenate([ch[k] for ch in chunks]) for k in chunks[0] if k != "meta"}
    want = list(range(n)) if expected is None else sorted(expected)
    if sorted(joined["indices"].tolist()) != want:
        raise ValueError(f"the recheck chunks of {directory} do not cover its {len(want)} records")
    full: dict[str, Any] = {}
    for k, v in joined.items():
        if k == "indices":
            continue
        out = np.full((n, *v.shape[1:]), np.nan)
        out[joined["indices"]] = v
        full[k] = out
    return full


def _with_pass(meta: dict[str, Any], key: str, note: dict[str, Any]) -> dict[str, Any]:
    """``meta`` with this pass's counts under ``key``; earlier passes' counts are kept (a list)."""
    earlier = meta.get(key)
    if earlier is None:
        return {**meta, key: note}
    passes = earlier if isinstance(earlier, list) else [earlier]
    return {**meta, key: [*passes, note]}


def apply_recheck(time_file: Path, mass_file: Path, directory: Path, prefix: Path,
                  mass_only: bool = False, min_ratio: float = 0.0) -> dict[str, int]:  # fmt: skip
    """Write ``PREFIX_time.npz`` and ``PREFIX_mass.npz``: the two files with the recheck applied.

    Returns the counts of what changed, also stored in each file's
    ``meta["recheck"]`` (``meta["mass_recheck"]`` for a ``mass_only`` recheck;
    a list of every pass's counts once a set has been rechecked again).
    ``min_ratio`` is the one the ``mass_only`` chunks were picked with.
    """
    times, masses = read_chunk(Path(time_file)), read_chunk(Path(mass_file))
    rows = _mass_rows(times.inputs, masses.inputs)
    expected = _optimal_indices(rows, masses, min_ratio) if mass_only else None
    got = _results(directory, times.inputs.shape[0], expected)
    faster = np.isfinite(got["tmin"])
    scale = np.where(faster, got["tmin"] / times.labels, 1.0)

    def retimed(aux: dict[str, FloatArray], factor: FloatArray) -> dict[str, FloatArray]:
        aux = {k: v.copy() for k, v in aux.items()}
        aux["ratio"] = aux["ratio"] / factor
        aux["tmin_periods"] = aux["tmin_periods"] * factor
        return aux

    t_aux = retimed(times.aux, scale)
    t_labels = np.where(faster, got["tmin"], times.labels)
    t_aux["costates"] = np.where(faster[:, None], got["time_costates"], times.aux["costates"])
    for k in ("time_starts", "time_converged", "time_distinct", "time_spread"):
        t_aux[k] = np.where(faster, got[k], t_aux[k])

    m_scale = np.ones(masses.inputs.shape[0])
    m_scale[rows[rows >= 0]] = scale[rows >= 0]
    m_aux = retimed(masses.aux, m_scale)
    m_labels, m_status = masses.labels.copy(), masses.status.copy()
    keep = np.ones(masses.inputs.shape[0], dtype=bool)
    new_rows: list[int] = []
    counts = {"time_records": int(faster.size), "faster": int(faster.sum()), "cheaper": 0,
              "infeasible_to_optimal": 0, "infeasible_dropped": 0, "mass_added": 0}  # fmt: skip

    def take(j: int, i: int) -> None:
        m_labels[j], m_status[j] = got["delta_v"][i], STATUS_OPTIMAL
        m_aux["costates"][j] = got["mass_costates"][i]
        for k in MASS_KEYS[1:]:
            m_aux[k][j] = got[k][i]

    for i in np.flatnonzero(faster | np.isfinite(got["delta_v"])).tolist():
        j, dv = int(rows[i]), float(got["delta_v"][i])
        if j < 0:
            if math.isfinite(dv):
                new_rows.append(i)
        elif m_status[j] == STATUS_INFEASIBLE:
            tof = float(masses.inputs[j, 12])
            if math.isfinite(dv):
                take(j, i)
                counts["infeasible_to_optimal"] += 1
            elif tof > got["tmin"][i]:
                keep[j] = False
                counts["infeasible_dropped"] += 1
        elif math.isfinite(dv) and dv < m_labels[j] * (1.0 - BETTER):
            take(j, i)
            counts["cheaper"] += 1
    counts["mass_added"] = len(new_rows)
    note = {**counts, "forward_version": FORWARD_VERSION}
    key = "recheck"
    if mass_only:
        key = "mass_recheck"
        note["mass_records"] = len(expected or [])
        if min_ratio > 0:
            note["min_ratio"] = min_ratio

    extra = np.array(new_rows, dtype=int)
    a_aux = {k: t_aux[k][extra] for k in m_aux}
    a_aux["costates"] = got["mass_costates"][extra]
    for k in MASS_KEYS[1:]:
        a_aux[k] = got[k][extra]
    mass = Chunk(
        np.concatenate([masses.inputs[keep], times.inputs[extra]]),
        np.concatenate([m_labels[keep], got["delta_v"][extra]]),
        np.concatenate([m_status[keep], np.full(extra.size, STATUS_OPTIMAL, dtype=np.int8)]),
        {k: np.concatenate([m_aux[k][keep], a_aux[k]]) for k in m_aux},
        {**_with_pass(masses.meta, key, note), "records": int(keep.sum() + extra.size)},
    )
    time = Chunk(times.inputs, t_labels, times.status, t_aux, _with_pass(times.meta, key, note))
    prefix = Path(prefix)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    write_chunk(Path(f"{prefix}_time.npz"), time)
    write_chunk(Path(f"{prefix}_mass.npz"), mass)
    return counts
