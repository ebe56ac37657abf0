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
"""

from __future__ import annotations

import functools
import math
from pathlib import Path

import numpy as np

from .domain import Domain, Units, log_uniform, sample_orbit_state
from .dynamics import FloatArray
from .samples import (
    STATUS_OPTIMAL,
    Sample,
    _aux,
    _costates_m0,
    _inputs,
    screened_time_extremal,
)
from .verify import Tolerances

#: Jitter of a steered draw: of the unit costate direction (absolute, before
#: renormalising) and of the logarithms of the scale-free quantities.
DIRECTION_JITTER = 0.05
LOG_JITTER = 0.1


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
        tmin = np.asarray(data["labels"])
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
    del tmin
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
    ext, check, det = screened
    tof = period * log_uniform(rng, domain.duration_periods)
    inputs = _inputs(ext, units, tof, m0, accel * m0, c, domain.mu)
    return Sample(
        inputs,
        ext.duration * units.time,
        STATUS_OPTIMAL,
        _aux(ext, check, det, units),
        _costates_m0(ext),
    )
