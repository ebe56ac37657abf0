"""The network inputs, reference units and lower bounds, as the module forms them.

Training needs the 16 inputs the module feeds its network, and reports need
to know when the lower bound rather than the network decides a prediction.
Both are computed here from 18-value feature lists (the output of
``velorin.nn_input_1_rotate_lambert_batch``) with the module's operations in
the module's order, in float64, so that the numbers a network is trained on
are the numbers it sees at prediction time.
"""

from __future__ import annotations

from typing import Literal

import numpy as np
import numpy.typing as npt

Kind = Literal["delta_v", "tmin"]
KINDS: tuple[Kind, ...] = ("delta_v", "tmin")
FloatArray = npt.NDArray[np.float64]

#: The constants of the lower bounds, in the caller's units (m/s in SI).
FLOOR_MINIMUM_SPEED = 10.0
FLOOR_MINIMUM_RATIO = 0.02
FLOOR_SUM_FRACTION = 0.1
TIME_BOUND_SPEED_FRACTION = 0.1


def _feature_rows(x: npt.ArrayLike) -> FloatArray:
    rows = np.asarray(x, dtype=np.float64)
    if rows.ndim != 2 or rows.shape[1] < 18:
        raise ValueError(f"x must have shape (n, >=18), got {rows.shape}")
    return rows


def reference_units(x: npt.ArrayLike) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """Length L, time squared T², time T and speed V of each feature list.

    ``T² = ((L·L)·L)/μ`` is used as such, not as ``T·T``, as the module does.
    A hyperbolic Lambert arc (``L < 0``) gives NaN units, hence a NaN prediction.
    """
    rows = _feature_rows(x)
    length = rows[:, 0]
    with np.errstate(invalid="ignore", divide="ignore"):
        time_squared = ((length * length) * length) / rows[:, 17]
        time = np.sqrt(time_squared)
        speed = length / time
    return length, time_squared, time, speed


def network_inputs(x: npt.ArrayLike, kind: Kind) -> tuple[FloatArray, FloatArray]:
    """The network's 16 inputs and the reference unit of its output.

    Parameters
    ----------
    x : array_like, shape (n, >=18)
        Feature lists.
    kind : {"delta_v", "tmin"}
        ``"delta_v"``: mismatch sizes divided by V, unit V. ``"tmin"``: mismatch
        sizes multiplied by 1/V (a last-bit difference the module keeps), unit T.

    Returns
    -------
    inputs : ndarray of float64, shape (n, 16)
    unit : ndarray of float64, shape (n,)
    """
    rows = _feature_rows(x)
    length, time_squared, time, speed = reference_units(rows)
    f = np.empty((rows.shape[0], 16), dtype=np.float64)
    f[:, 0:3] = rows[:, 1:4]
    f[:, 5:13] = rows[:, 6:14]
    with np.errstate(invalid="ignore", divide="ignore"):
        f[:, 13] = rows[:, 14] / time
        f[:, 14] = (time_squared * rows[:, 15]) / length
        f[:, 15] = rows[:, 16] / speed
        if kind == "delta_v":
            f[:, 3] = rows[:, 4] / speed
            f[:, 4] = rows[:, 5] / speed
            unit = speed
        elif kind == "tmin":
            inverse_speed = 1.0 / speed
            f[:, 3] = rows[:, 4] * inverse_speed
            f[:, 4] = rows[:, 5] * inverse_speed
            unit = time
        else:
            raise ValueError(f"kind must be one of {KINDS}, got {kind!r}")
    return f, unit


def prediction_floor(x: npt.ArrayLike) -> FloatArray:
    """The Δv lower bound from the two velocity-mismatch sizes (caller's units)."""
    rows = _feature_rows(x)
    a, b = rows[:, 4], rows[:, 5]
    lo = np.maximum(np.minimum(a, b), FLOOR_MINIMUM_SPEED)
    hi = np.maximum(a, b)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = lo / hi
        k = np.where(r >= FLOOR_MINIMUM_RATIO, 1.0, FLOOR_MINIMUM_RATIO / r)
    floor: FloatArray = np.maximum(k * hi, (a + b) * FLOOR_SUM_FRACTION)
    return floor


def lower_bound(x: npt.ArrayLike, kind: Kind) -> FloatArray:
    """The bound a prediction of ``kind`` is raised to (caller's units).

    For the minimum time it is ``floor / (0.1 / acceleration)``, as the module
    computes it; in SI that is a few seconds at most, far below any real tmin.
    """
    rows = _feature_rows(x)
    floor = prediction_floor(rows)
    if kind == "delta_v":
        return floor
    if kind == "tmin":
        return floor / (TIME_BOUND_SPEED_FRACTION / rows[:, 15])
    raise ValueError(f"kind must be one of {KINDS}, got {kind!r}")


def departure_period(records: npt.ArrayLike) -> FloatArray:
    """Period ``2π·sqrt(a³/μ)`` of the departure orbit of each 17-value record.

    This is the time of flight the default minimum-time model expects: tmin
    does not depend on a time of flight, but the feature list is built on a
    Lambert arc that does, and over one departure period that arc is an
    ellipse of moderate size for every transfer of the training domain
    (shorter flights can give hyperbolic arcs, whose predictions are NaN).
    A departure state that is not on an ellipse gives NaN.
    """
    rows = np.asarray(records, dtype=np.float64)
    if rows.ndim != 2 or rows.shape[1] < 17:
        raise ValueError(f"records must have shape (n, >=17), got {rows.shape}")
    mu = rows[:, 16]
    r = np.linalg.norm(rows[:, 0:3], axis=1)
    v2 = np.einsum("ij,ij->i", rows[:, 3:6], rows[:, 3:6])
    with np.errstate(invalid="ignore", divide="ignore"):
        a = 1.0 / (2.0 / r - v2 / mu)
        return np.where(a > 0, 2.0 * np.pi * np.sqrt(np.abs(a) ** 3 / mu), np.nan)


def with_tmin_time_of_flight(records: npt.ArrayLike) -> FloatArray:
    """A copy of the records with the time of flight set to :func:`departure_period`."""
    rows = np.array(records, dtype=np.float64)
    rows[:, 12] = departure_period(rows)
    return rows
