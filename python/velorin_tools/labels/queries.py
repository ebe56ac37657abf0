"""Transfers posed forward, as users pose them, and solved by :mod:`.forward`.

A query is two orbits, the two states on them at independent random
anomalies, a spacecraft and a time of flight. Two kinds of orbit pairs:

* hops between neighbouring orbits: the arrival orbit is the departure orbit
  with ``a`` changed by up to 25 %, ``e`` by up to 0.08, ``i`` by up to 4
  degrees, the node and the argument of periapsis by up to 20 degrees;
* wide transfers: both orbits drawn independently from the domain box.

The spacecraft comes from the domain ranges. The minimum time ``tmin`` of the
pair is solved first; the time of flight is then ``k tmin`` with ``k``
log-uniform in 1.02-3 (a minimum-mass label), or, for a share of the
queries, uniform in 0.5-0.98 (an infeasible record, label NaN). Every query
gives one minimum-time record (label ``tmin``, with the query's own time of
flight among its inputs) and one minimum-mass record.

Chunks are seeded per index (``SeedSequence(root_seed, spawn_key=(3, index))``)
and written atomically, so a run resumes where it stopped and any worker
count gives the same files.
"""

from __future__ import annotations

import json
import math
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .chunks import atomic_savez
from .domain import (
    AU,
    DEFAULT_DOMAIN,
    Domain,
    Units,
    elements_to_state,
    log_uniform,
)
from .dynamics import FloatArray
from .forward import Solve, solve_min_mass, solve_min_time
from .samples import FEATURE_UNITS, FEATURES

#: Version of the forward solver and of the way queries are drawn.
FORWARD_VERSION = "1.1.0"
#: Seed-sequence code of forward-posed chunks (the backward problems use 1 and 2).
QUERY_CODE = 3
#: Kinds of orbit pairs.
KINDS = ("hop", "wide")
#: Largest changes of a hop: relative a, e, inclination, node and periapsis (degrees).
HOP_LIMITS = {"a": 0.25, "e": 0.08, "i": 4.0, "raan": 20.0, "argp": 20.0}
#: Range of tof / tmin of minimum-mass records (log-uniform) and of infeasible ones (uniform).
FEASIBLE_RATIO = (1.02, 3.0)
INFEASIBLE_RATIO = (0.5, 0.98)
#: Share of queries posed below tmin.
INFEASIBLE_SHARE = 0.15
#: Pairs whose minimum time exceeds this many departure periods are not kept.
MAX_TMIN_PERIODS = 1.0
#: Mass-record statuses.
MASS_OPTIMAL, MASS_INFEASIBLE, MASS_UNSOLVED = 0, 1, 2
#: Rejection reasons of a query, in a fixed order.
REJECTIONS = ("arrival_box", "slow", "time_unsolved", "long", "fuel")
#: Per-record diagnostics stored with each chunk.
AUX_FIELDS = (
    "kind",
    "ratio",
    "periods",
    "tmin_periods",
    "unit_length",
    "time_starts",
    "time_converged",
    "time_distinct",
    "time_spread",
    "mass_starts",
    "mass_converged",
    "mass_distinct",
    "mass_spread",
    "switches",
    "burn_fraction",
    "seconds",
)


@dataclass(frozen=True)
class Query:
    """One transfer as posed by a user (SI units).

    Attributes
    ----------
    kind : str
        One of :data:`KINDS`.
    departure, arrival : tuple of float
        Elements ``(a, e, i, raan, argp, mean_anomaly)``, metres and radians.
    m0, accel, c : float
        Initial mass (kg), ``Tmax / m0`` (m/s^2) and exhaust speed (m/s).
    ratio : float
        Time of flight over ``tmin``.
    """

    kind: str
    departure: tuple[float, ...]
    arrival: tuple[float, ...]
    m0: float
    accel: float
    c: float
    ratio: float


def _in_box(elements: tuple[float, ...], domain: Domain) -> bool:
    a, e, i = elements[:3]
    return bool(
        domain.sma[0] <= a <= domain.sma[1]
        and 0.0 <= e <= domain.ecc_max
        and 0.0 <= math.degrees(i) <= domain.inc_max_deg
    )


def _orbit(rng: np.random.Generator, domain: Domain) -> tuple[float, ...]:
    return (
        log_uniform(rng, domain.sma),
        float(rng.uniform(0.0, domain.ecc_max)),
        math.radians(rng.uniform(0.0, domain.inc_max_deg)),
        *(float(x) for x in rng.uniform(0.0, 2.0 * math.pi, size=3)),
    )


def draw_query(rng: np.random.Generator, domain: Domain = DEFAULT_DOMAIN) -> Query | str:
    """Draw one query, or return why its orbit pair was not kept."""
    kind = KINDS[int(rng.integers(2))]
    dep = _orbit(rng, domain)
    if kind == "hop":
        a, e, i, raan, argp, _ = dep
        lim = HOP_LIMITS
        arr = (
            a * (1.0 + rng.uniform(-lim["a"], lim["a"])),
            e + rng.uniform(-lim["e"], lim["e"]),
            i + math.radians(rng.uniform(-lim["i"], lim["i"])),
            raan + math.radians(rng.uniform(-lim["raan"], lim["raan"])),
            argp + math.radians(rng.uniform(-lim["argp"], lim["argp"])),
            float(rng.uniform(0.0, 2.0 * math.pi)),
        )
    else:
        arr = _orbit(rng, domain)
    m0 = log_uniform(rng, domain.mass)
    accel = log_uniform(rng, domain.accel)
    c = log_uniform(rng, domain.exhaust)
    if rng.uniform() < INFEASIBLE_SHARE:
        ratio = float(rng.uniform(*INFEASIBLE_RATIO))
    else:
        ratio = log_uniform(rng, FEASIBLE_RATIO)
    if not _in_box(arr, domain):
        return "arrival_box"
    return Query(kind, dep, tuple(float(x) for x in arr), m0, accel, c, ratio)


def delta_v_lower_bound(r1: FloatArray, v1: FloatArray, r2: FloatArray, v2: FloatArray,
                        mu: float, apoapsis: float, periapsis: float) -> float:  # fmt: skip
    """A lower bound of the Delta-v of any transfer that stays between two radii.

    Thrust of acceleration ``a`` changes the specific angular momentum at a
    rate ``|r x a| <= r_max a`` and the specific energy at ``|v . a| <=
    v_max a``, where ``v_max`` is the speed at the smallest radius on an
    orbit of the larger energy; the larger of the two quotients bounds the
    Delta-v from below. Used only to skip pairs that the spacecraft cannot
    join within :data:`MAX_TMIN_PERIODS`, whatever the path.
    """
    dh = float(np.linalg.norm(np.cross(r2, v2) - np.cross(r1, v1)))
    e1 = 0.5 * float(v1 @ v1) - mu / float(np.linalg.norm(r1))
    e2 = 0.5 * float(v2 @ v2) - mu / float(np.linalg.norm(r2))
    v_max = math.sqrt(2.0 * (max(e1, e2) + mu / periapsis))
    return max(dh / apoapsis, abs(e2 - e1) / v_max)


def _summary(solve: Solve, prefix: str) -> dict[str, float]:
    return {
        f"{prefix}_starts": float(solve.starts),
        f"{prefix}_converged": float(solve.converged),
        f"{prefix}_distinct": float(solve.distinct),
        f"{prefix}_spread": float(solve.spread),
    }


@dataclass
class Solved:
    """One solved query: its inputs, both labels and diagnostics (SI)."""

    inputs: FloatArray
    tmin: float
    delta_v: float
    mass_status: int
    aux: dict[str, float]
    time_costates: FloatArray
    mass_costates: FloatArray


def solve_query(
    q: Query, rng: np.random.Generator, domain: Domain = DEFAULT_DOMAIN
) -> Solved | str:
    """Solve a query's minimum time, then its minimum-mass transfer at ``k tmin``."""
    started = time.perf_counter()
    r1, v1 = elements_to_state(*q.departure, domain.mu)
    r2, v2 = elements_to_state(*q.arrival, domain.mu)
    units = Units.at(float(np.linalg.norm(r1)), q.m0, domain.mu)
    start7 = np.concatenate([r1 / units.length, v1 / units.speed, [1.0]])
    target6 = np.concatenate([r2 / units.length, v2 / units.speed])
    tmax = q.accel / units.acceleration
    c = q.c / units.speed
    period_si = 2.0 * math.pi * math.sqrt(q.departure[0] ** 3 / domain.mu)
    period = period_si / units.time
    # Radii beyond the two orbits' apses by a quarter: no transfer of the
    # domain wanders further, and the bound only filters hopeless pairs.
    apo = 1.25 * max(q.departure[0] * (1 + q.departure[1]), q.arrival[0] * (1 + q.arrival[1]))
    peri = 0.8 * min(q.departure[0] * (1 - q.departure[1]), q.arrival[0] * (1 - q.arrival[1]))
    reach = -q.c * math.log1p(-min(0.999, q.accel * MAX_TMIN_PERIODS * period_si / q.c))
    if reach < delta_v_lower_bound(r1, v1, r2, v2, domain.mu, apo, peri):
        return "slow"
    st = solve_min_time(start7, target6, tmax, c, period, rng)
    if st.extremal is None:
        return "time_unsolved"
    tmin = st.value
    if tmin > MAX_TMIN_PERIODS * period:
        return "long"
    if float(st.extremal.end[6]) < domain.min_mass_ratio:
        return "fuel"
    tof = q.ratio * tmin
    aux = {
        "kind": float(KINDS.index(q.kind)),
        "ratio": q.ratio,
        "periods": tof / period,
        "tmin_periods": tmin / period,
        "unit_length": units.length,
        **_summary(st, "time"),
        **_summary(Solve(None, math.nan), "mass"),
        "switches": math.nan,
        "burn_fraction": math.nan,
    }
    delta_v = math.nan
    mass_status = MASS_INFEASIBLE
    mass_costates = np.full(7, np.nan)
    if q.ratio > 1.0:
        sm = solve_min_mass(start7, target6, tof, tmax, c, rng, (tmin, st.extremal.start[7:13]))
        aux.update(_summary(sm, "mass"))
        if sm.extremal is None:
            mass_status = MASS_UNSOLVED
        else:
            mass_status = MASS_OPTIMAL
            delta_v = q.c * sm.value
            aux["switches"] = float(sm.extremal.switch_times.size)
            aux["burn_fraction"] = sm.extremal.burn_time() / tof
            mass_costates = np.array(sm.extremal.start[7:], dtype=float)
    inputs = np.concatenate(
        [r1, v1, r2, v2, [tof * units.time, q.m0, q.accel * q.m0, q.c, domain.mu]]
    )
    aux["seconds"] = time.perf_counter() - started
    return Solved(
        inputs,
        tmin * units.time,
        delta_v,
        mass_status,
        aux,
        np.array(st.extremal.start[7:], dtype=float),
        mass_costates,
    )


def chunk_rng(root_seed: int, index: int) -> np.random.Generator:
    """Random generator of one chunk of queries."""
    return np.random.default_rng(np.random.SeedSequence(root_seed, spawn_key=(QUERY_CODE, index)))


def generate_query_chunk(
    index: int, size: int, root_seed: int, domain: Domain = DEFAULT_DOMAIN
) -> dict[str, Any]:
    """Draw and solve ``size`` kept queries of one chunk; return its arrays and meta."""
    rng = chunk_rng(root_seed, index)
    kept: list[Solved] = []
    rejected: Counter[str] = Counter()
    draws = 0
    mass_outcomes: Counter[int] = Counter()
    while len(kept) < size and draws < 50 * size:
        draws += 1
        q = draw_query(rng, domain)
        result = q if isinstance(q, str) else solve_query(q, rng, domain)
        if isinstance(result, str):
            rejected[result] += 1
            continue
        kept.append(result)
        mass_outcomes[result.mass_status] += 1
    n = len(kept)
    meta = {
        "forward_version": FORWARD_VERSION,
        "kind": "forward-posed queries",
        "root_seed": root_seed,
        "chunk_index": index,
        "seed_spawn_key": [QUERY_CODE, index],
        "features": list(FEATURES),
        "feature_units": list(FEATURE_UNITS),
        "domain": domain.to_dict(),
        "hop_limits": HOP_LIMITS,
        "feasible_ratio": list(FEASIBLE_RATIO),
        "infeasible_ratio": list(INFEASIBLE_RATIO),
        "infeasible_share": INFEASIBLE_SHARE,
        "max_tmin_periods": MAX_TMIN_PERIODS,
        "draws": draws,
        "records": n,
        "rejections": {k: rejected[k] for k in REJECTIONS},
        "mass_status_counts": {
            "optimal": mass_outcomes[MASS_OPTIMAL],
            "infeasible": mass_outcomes[MASS_INFEASIBLE],
            "unsolved": mass_outcomes[MASS_UNSOLVED],
        },
    }
    return {
        "inputs": np.array([s.inputs for s in kept], dtype=float).reshape(n, 17),
        "tmin": np.array([s.tmin for s in kept], dtype=float),
        "delta_v": np.array([s.delta_v for s in kept], dtype=float),
        "mass_status": np.array([s.mass_status for s in kept], dtype=np.int8),
        "time_costates": np.array([s.time_costates for s in kept], dtype=float).reshape(n, 7),
        "mass_costates": np.array([s.mass_costates for s in kept], dtype=float).reshape(n, 7),
        **{f"aux_{k}": np.array([s.aux[k] for s in kept], dtype=float) for k in AUX_FIELDS},
        "meta": meta,
    }


def query_chunk_path(directory: Path, index: int) -> Path:
    """File of one chunk of queries."""
    return directory / f"queries-{index:06d}.npz"


def write_arrays(path: Path, arrays: dict[str, Any]) -> None:
    """Write arrays (and a ``meta`` dict as JSON) atomically to an ``.npz`` file."""
    out = dict(arrays)
    out["meta"] = np.array(json.dumps(arrays["meta"], sort_keys=True))
    atomic_savez(path, out)


def read_arrays(path: Path) -> dict[str, Any]:
    """Read a file written by :func:`write_arrays`."""
    with np.load(path, allow_pickle=False) as data:
        out: dict[str, Any] = {k: np.asarray(data[k]) for k in data.files if k != "meta"}
        out["meta"] = json.loads(str(data["meta"]))
    return out


def query_task(index: int, size: int, root_seed: int, directory: str) -> dict[str, Any]:
    """Make one chunk unless its file is already complete; report counts and time."""
    path = query_chunk_path(Path(directory), index)
    if path.is_file():
        try:
            read_arrays(path)
            return {"skipped": True, "records": 0}
        except Exception:
            pass
    start = time.perf_counter()
    arrays = generate_query_chunk(index, size, root_seed)
    seconds = time.perf_counter() - start
    arrays["meta"]["worker_seconds"] = seconds
    write_arrays(path, arrays)
    return {
        "skipped": False,
        "records": arrays["meta"]["records"],
        "draws": arrays["meta"]["draws"],
        "seconds": seconds,
    }


def merge_queries(directory: Path, indices: range | list[int]) -> dict[str, Any]:
    """Concatenate chunks ``indices`` of a query directory (all must exist)."""
    chunks = [read_arrays(query_chunk_path(directory, i)) for i in indices]
    meta = dict(chunks[0]["meta"])
    for key in ("draws", "records", "worker_seconds"):
        meta[key] = sum(ch["meta"].get(key, 0) for ch in chunks)
    meta["rejections"] = {k: sum(ch["meta"]["rejections"][k] for ch in chunks) for k in REJECTIONS}
    meta["mass_status_counts"] = {
        k: sum(ch["meta"]["mass_status_counts"][k] for ch in chunks)
        for k in chunks[0]["meta"]["mass_status_counts"]
    }
    meta["chunk_indices"] = list(indices)
    meta.pop("chunk_index", None)
    meta.pop("seed_spawn_key", None)
    out: dict[str, Any] = {
        k: np.concatenate([ch[k] for ch in chunks]) for k in chunks[0] if k != "meta"
    }
    out["meta"] = meta
    return out


__all__ = [
    "AU",
    "KINDS",
    "Query",
    "Solved",
    "draw_query",
    "generate_query_chunk",
    "merge_queries",
    "query_task",
    "read_arrays",
    "solve_query",
    "write_arrays",
]
