"""Backward extremals steered towards the transfers users pose.

Forward solving (:mod:`.forward`) is far too slow for millions of labels, and
the plain backward draws (:mod:`.samples`, costate directions uniform on the
sphere) land on transfers unlike those users ask about. Here the scale-free
description of the forward-posed minimum-time solutions of a set is the
sampling table: for each solution, its departure costate direction in the
local radial / transverse / normal frame of the departure state, its
minimum time in departure periods, its acceleration over the local gravity
and its exhaust speed over the local circular speed. A steered draw takes a
fresh departure state from the domain, one row of the table with a small
jitter, and integrates the minimum-time extremal that these define; the rest
(domain check of the arrival, conjugate points, independent replay) is the
plain generator's.

Minimum-mass draws are steered from the other end, because the backward
integration builds in the free-final-mass condition ``lambda_m(T) = 0``:
each forward-posed minimum-mass solution is flown once to its arrival, and a
steered draw takes that arrival state turned by a random angle about the
pole and scaled to a random size, the arrival costates with a jitter, the
time of flight, acceleration and exhaust speed (all in the solution's own
canonical units) with a jitter, and integrates backward to a new departure.
"""

from __future__ import annotations

import functools
import math
from pathlib import Path

import numpy as np

from .domain import Domain, Units, log_uniform, sample_orbit_state
from .dynamics import FloatArray
from .extremals import mass_optimal_backward, mass_optimal_forward
from .samples import (
    STATUS_OPTIMAL,
    Sample,
    labelled_mass_extremal,
    screened_time_extremal,
    time_sample,
)
from .verify import Tolerances

#: Jitter of a steered draw: of the unit costate direction (absolute, before
#: renormalising) and of the logarithms of the scale-free quantities.
DIRECTION_JITTER = 0.05
LOG_JITTER = 0.1
#: Spread (log-normal) of the size of a steered minimum-mass transfer.
SIZE_JITTER = 0.25


def local_frame(r: FloatArray, v: FloatArray) -> FloatArray:
    """Rows: radial, transverse and normal unit vectors of a state."""
    radial = r / np.linalg.norm(r)
    normal = np.cross(r, v)
    normal /= np.linalg.norm(normal)
    return np.array([radial, np.cross(normal, radial), normal])


def steering_table(path: str | Path) -> FloatArray:
    """The sampling table of a forward-posed minimum-time file.

    Returns
    -------
    ndarray, shape (n, 9)
        ``lambda_r`` and ``lambda_v`` in the local frame (unit norm together),
        ``tmin`` in departure periods, ``Tmax / m0`` over ``mu / r**2`` and
        ``c`` over ``sqrt(mu / r)``, at the departure state.
    """
    with np.load(path, allow_pickle=False) as data:
        inputs = np.asarray(data["inputs"])
        costates = np.asarray(data["aux_costates"])
        periods = np.asarray(data["aux_tmin_periods"])
    rows = []
    for x, lam, p in zip(inputs, costates, periods, strict=True):
        r, v, mu = x[0:3], x[3:6], x[16]
        frame = local_frame(r, v)
        local = np.concatenate([frame @ lam[0:3], frame @ lam[3:6]])
        local /= np.linalg.norm(local)
        rn = float(np.linalg.norm(r))
        accel = x[14] / x[13] / (mu / rn**2)
        speed = x[15] / math.sqrt(mu / rn)
        rows.append(np.concatenate([local, [p, accel, speed]]))
    return np.array(rows, dtype=float).reshape(-1, 9)


@functools.cache
def _cached_table(path: str) -> FloatArray:
    return steering_table(path)


def draw_time_optimal_steered(
    rng: np.random.Generator, domain: Domain, tol: Tolerances, table_path: str
) -> Sample | str:
    """One minimum-time sample steered by a table row, or the reason it was rejected.

    The stored time of flight is drawn from the domain's duration range, as
    for the plain draws; training redraws it relative to tmin.
    """
    table = _cached_table(table_path)
    row = table[int(rng.integers(table.shape[0]))]
    r1, v1, period = sample_orbit_state(rng, domain)
    rn = float(np.linalg.norm(r1))
    jitter = np.exp(rng.normal(0.0, LOG_JITTER, size=3))
    tmin = row[6] * jitter[0] * period
    accel = row[7] * jitter[1] * domain.mu / rn**2
    c = row[8] * jitter[2] * math.sqrt(domain.mu / rn)
    m0 = log_uniform(rng, domain.mass)
    if not (domain.accel[0] <= accel <= domain.accel[1]):
        return "domain"
    if not (domain.exhaust[0] <= c <= domain.exhaust[1]):
        return "domain"
    if 1.0 - accel * tmin / c < domain.min_mass_ratio:
        return "fuel"
    frame = local_frame(r1, v1)
    local = row[:6] + rng.normal(0.0, DIRECTION_JITTER, size=6)
    lam = np.concatenate([frame.T @ local[0:3], frame.T @ local[3:6]])
    units = Units.at(rn, m0, domain.mu)
    screened = screened_time_extremal(r1, v1, lam, tmin, accel, c, units, domain, tol)
    if isinstance(screened, str):
        return screened
    tof = period * log_uniform(rng, domain.duration_periods)
    return time_sample(screened, units, tof, m0, accel, c, domain.mu)


def mass_steering_table(path: str | Path) -> FloatArray:
    """The sampling table of a forward-posed minimum-mass file.

    Each verified solution is flown forward from its stored departure
    costates to its arrival. Units are the solution's canonical ones
    (departure radius, unit departure mass).

    Returns
    -------
    ndarray, shape (n, 17)
        Arrival ``r, v`` (6), final mass, arrival ``lambda_r, lambda_v`` (6),
        time of flight, ``Tmax / m0``, ``c`` and the length unit (m).
    """
    with np.load(path, allow_pickle=False) as data:
        inputs = np.asarray(data["inputs"])
        status = np.asarray(data["status"])
        costates = np.asarray(data["aux_costates"])
    rows = []
    for x, lam, st in zip(inputs, costates, status, strict=True):
        if st != STATUS_OPTIMAL or not np.all(np.isfinite(lam)):
            continue
        mu = float(x[16])
        units = Units.at(float(np.linalg.norm(x[0:3])), float(x[13]), mu)
        start7 = np.concatenate([x[0:3] / units.length, x[3:6] / units.speed, [1.0]])
        settings = [x[12] / units.time, x[14] / x[13] / units.acceleration, x[15] / units.speed]
        ext = mass_optimal_forward(start7, lam, *settings)
        if ext is None:
            continue
        rows.append(np.concatenate([ext.end[0:7], ext.end[7:13], settings, [units.length]]))
    return np.array(rows, dtype=float).reshape(-1, 17)


@functools.cache
def _cached_mass_table(path: str) -> FloatArray:
    return mass_steering_table(path)


def _turn_about_pole(angle: float) -> FloatArray:
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def draw_mass_optimal_steered(
    rng: np.random.Generator, domain: Domain, tol: Tolerances, table_path: str
) -> Sample | str:
    """One minimum-mass sample steered by a table row, or the reason it was rejected."""
    table = _cached_mass_table(table_path)
    row = table[int(rng.integers(table.shape[0]))]
    turn = _turn_about_pole(rng.uniform(0.0, 2.0 * math.pi))
    final_mass = row[6]
    # Unit final mass: masses scale by 1 / final_mass, and so do lambda_r and
    # lambda_v (only Tmax / m and lambda_v / m enter the flow).
    lam = row[7:13] / final_mass
    lam = lam + DIRECTION_JITTER * float(np.linalg.norm(lam)) * rng.normal(size=6) / math.sqrt(6)
    lam = np.concatenate([turn @ lam[0:3], turn @ lam[3:6]])
    end7 = np.concatenate([turn @ row[0:3], turn @ row[3:6], [1.0]])
    jitter = np.exp(rng.normal(0.0, LOG_JITTER, size=3))
    tof_nd = row[13] * jitter[0]
    final_accel_nd = row[14] / final_mass * jitter[1]
    c_nd = row[15] * jitter[2]
    units = Units.at(row[16] * math.exp(rng.normal(0.0, SIZE_JITTER)), 1.0, domain.mu)
    if not domain.contains_orbit(end7[0:3] * units.length, end7[3:6] * units.speed):
        return "domain"
    c = c_nd * units.speed
    if not (domain.exhaust[0] <= c <= domain.exhaust[1]):
        return "domain"
    ext = mass_optimal_backward(end7, lam, tof_nd, final_accel_nd, c_nd)
    m0 = log_uniform(rng, domain.mass)
    return labelled_mass_extremal(
        ext, units, tof_nd * units.time, final_accel_nd * units.acceleration, c, m0, domain, tol
    )


def steering_subset(source: str | Path, like: str | Path, out: str | Path) -> int:
    """Write the records of ``source`` whose queries are also in ``like``.

    Both are forward-posed files of one split (for example the minimum-mass
    file and the minimum-time steering table): a query is known by its
    departure state. Returns the number of records written.
    """
    from .chunks import Chunk, read_chunk, write_chunk

    src, ref = read_chunk(Path(source)), read_chunk(Path(like))
    known = {tuple(row) for row in ref.inputs[:, 0:6]}
    keep = np.array([tuple(row) in known for row in src.inputs[:, 0:6]], dtype=bool)
    meta = dict(src.meta)
    meta["records"] = int(keep.sum())
    meta["subset_of"] = {"source": Path(source).name, "queries_of": Path(like).name}
    aux = {k: v[keep] for k, v in src.aux.items()}
    write_chunk(Path(out), Chunk(src.inputs[keep], src.labels[keep], src.status[keep], aux, meta))
    return int(keep.sum())


def steering_union(sources: list[str | Path], out: str | Path) -> int:
    """Write the records of several forward-posed files of one problem as one table file.

    The aux columns common to all sources are kept; ``meta["sources"]``
    names the files and their record counts. Returns the number of records.
    """
    from .chunks import Chunk, read_chunk, write_chunk

    chunks = [read_chunk(Path(p)) for p in sources]
    common = [k for k in chunks[0].aux if all(k in c.aux for c in chunks)]
    meta = dict(chunks[0].meta)
    # What belongs to one source (its chunks, counts and cost, what a recheck
    # changed) moves to that source's entry.
    own = ("chunk_indices", "recheck", "mass_status_counts", "rejections", "draws",
           "worker_seconds")  # fmt: skip
    for key in own:
        meta.pop(key, None)
    meta["sources"] = []
    for p, c in zip(sources, chunks, strict=True):
        entry = {"file": Path(p).name, "records": len(c.labels)}
        entry.update({k: c.meta[k] for k in own if k in c.meta})
        meta["sources"].append(entry)
    meta["records"] = sum(len(c.labels) for c in chunks)
    union = Chunk(
        np.concatenate([c.inputs for c in chunks]),
        np.concatenate([c.labels for c in chunks]),
        np.concatenate([c.status for c in chunks]),
        {k: np.concatenate([c.aux[k] for c in chunks]) for k in common},
        meta,
    )
    write_chunk(Path(out), union)
    return int(meta["records"])
