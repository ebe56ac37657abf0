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

from . import reference
from .reference import (
    FLOOR_MINIMUM_RATIO,
    FLOOR_MINIMUM_SPEED,
    FLOOR_SUM_FRACTION,
    TIME_BOUND_SPEED_FRACTION,
    prediction_floor,
    reference_units,
)

__all__ = [
    "FLOOR_MINIMUM_RATIO",
    "FLOOR_MINIMUM_SPEED",
    "FLOOR_SUM_FRACTION",
    "KINDS",
    "TIME_BOUND_SPEED_FRACTION",
    "Kind",
    "departure_period",
    "lower_bound",
    "network_inputs",
    "prediction_floor",
    "reference_units",
]

Kind = Literal["delta_v", "tmin"]
KINDS: tuple[Kind, ...] = ("delta_v", "tmin")
FloatArray = npt.NDArray[np.float64]

# The model kinds here are named after the default models' directories.
_REFERENCE_KIND: dict[str, reference.Kind] = {"delta_v": "delta_v", "tmin": "min_time"}


def _reference_kind(kind: Kind) -> reference.Kind:
    if kind not in _REFERENCE_KIND:
        raise ValueError(f"kind must be one of {KINDS}, got {kind!r}")
    return _REFERENCE_KIND[kind]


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
    return reference.network_inputs(x, _reference_kind(kind))


def lower_bound(x: npt.ArrayLike, kind: Kind) -> FloatArray:
    """The bound a prediction of ``kind`` is raised to (caller's units).

    For the minimum time it is ``floor / (0.1 / acceleration)``, as the module
    computes it; in SI that is a few seconds at most, far below any real tmin.
    """
    return reference.lower_bound(x, _reference_kind(kind))


def departure_period(records: npt.ArrayLike) -> FloatArray:
    """Period ``2π·sqrt(a³/μ)`` of the departure orbit of each 17-value record.

    Durations of the models' domain are measured in it. A departure state
    that is not on an ellipse gives NaN.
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
