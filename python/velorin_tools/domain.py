"""Where the default models hold: a domain mask with its reasons, and feasibility with a margin.

The default models were trained on heliocentric transfers of a bounded box
(``docs/dataset.md``). Outside it their predictions are extrapolations, and
some inputs give no prediction at all (NaN on a hyperbolic reference arc or a
failed Lambert solve). :func:`check` says, per 17-value SI record, whether it
lies inside the box and, if not, every reason why; :func:`feasible` turns a
predicted minimum time into a feasibility flag with the recommended margin.

Every range is a named constant of this module, so that a retrained model's
domain is changed in one place.

Examples
--------
>>> import velorin
>>> from velorin_tools import domain
>>> features, status = velorin.nn_input_1_rotate_lambert_batch(records, return_status=True)
>>> checked = domain.check(records, features, status)        # doctest: +SKIP
>>> checked.in_domain.sum(), checked.reasons[~checked.in_domain][:3]  # doctest: +SKIP
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from velorin_tools.orbits import orbit_shapes

__all__ = [
    "ACCELERATION_RANGE",
    "ARC_ACCELERATION_RATIO_MAX",
    "DURATION_RANGE",
    "EXHAUST_SPEED_RANGE",
    "FEASIBILITY_MARGIN",
    "MASS_RANGE",
    "MU_RELATIVE_TOLERANCE",
    "MU_SUN",
    "NEIGHBOUR_LIMITS",
    "REASONS",
    "SHORT_TRANSFER_ANGLE",
    "DomainCheck",
    "check",
    "delta_v_ceiling",
    "describe",
    "feasible",
    "short_hops",
]

# The trained box, in SI units (docs/dataset.md). Bounds are inclusive.
#: Time of flight in periods of the departure orbit. The labels span 0.05-3
#: periods, but beyond 1.25 the Delta-v model falls below half the optimal
#: Delta-v on 15-31 % of the transfers posed forward (3 % at 0.5-1 period,
#: 10 % at 1-1.25; docs/accuracy.md), and such optimistic predictions are
#: exactly the ones a screen ranks first.
DURATION_RANGE = (0.05, 1.25)
#: Thrust over initial mass, Tmax/m0, m/s².
ACCELERATION_RANGE = (1e-5, 1e-3)
#: Exhaust speed c, m/s.
EXHAUST_SPEED_RANGE = (15e3, 50e3)
#: Initial mass m0, kg.
MASS_RANGE = (100.0, 5000.0)
#: Gravitational parameter of the Sun the models were trained with, m³/s².
MU_SUN = 1.3271244e20
#: Relative difference from :data:`MU_SUN` still taken as the Sun: published
#: values differ by about 1e-10, another body's by orders of magnitude.
MU_RELATIVE_TOLERANCE = 1e-6

#: Largest Tmax/m0 over the gravity mu/a² at the reference arc's semi-major
#: axis a. Nearly parabolic arcs (short flights, a far beyond both orbits)
#: push this network input from its usual 0.01-1 to thousands, where no label
#: lies: the training sets leave such records out above about 10, and the
#: minimum-time model's predictions there are off by factors of 5 to 10^4.
ARC_ACCELERATION_RATIO_MAX = 10.0

#: Neighbouring orbits: largest |a2/a1 - 1|, |e2 - e1| and angle between the
#: planes (degrees) of the departure and arrival states' osculating orbits.
NEIGHBOUR_LIMITS = (0.3, 0.1, 6.0)
#: Transfer angle (degrees, prograde about the departure orbit's normal)
#: below which a transfer between neighbouring orbits counts as a short hop.
#: The zero-revolution Lambert arc of such a pair is short and cheap while
#: the fastest transfer may need most of a revolution: on the forward-posed
#: validation transfers 27 of the minimum-time model's 32 in-domain
#: predictions below a third of the label lay on these hops (6 % of the
#: records); without them its 95th-percentile error falls from 11.1 % to
#: 7.6 % and the feasibility errors from 1.6 % to 1.0 % (docs/accuracy.md).
#: The Delta-v model does about as well there as elsewhere.
SHORT_TRANSFER_ANGLE = 60.0

#: Relative margin of :func:`feasible`: a transfer counts as feasible when
#: ``tmin * (1 + FEASIBILITY_MARGIN) <= tof``. The minimum-time model is
#: unbiased on transfers posed forward (median signed error -0.1 % on the
#: validation set), so a margin only trades one error for the other: 2 %
#: lowers the infeasible transfers called feasible from 0.50 % to 0.47 % of
#: the validation records and rejects 0.53 % of the feasible ones instead of
#: 0.23 % (docs/accuracy.md, "feasibility"). None is applied by default.
FEASIBILITY_MARGIN = 0.0

#: Reasons a record is outside the domain, one bit each of :attr:`DomainCheck.code`.
REASONS: tuple[str, ...] = (
    "thrust, mass or exhaust speed not positive",
    "Lambert solve failed",
    "hyperbolic reference arc",
    "mu is not the Sun's",
    "duration outside {:g}-{:g} departure periods".format(*DURATION_RANGE),
    "Tmax/m0 outside {:g}-{:g} m/s^2".format(*ACCELERATION_RANGE),
    "exhaust speed outside {:g}-{:g} km/s".format(*(v / 1e3 for v in EXHAUST_SPEED_RANGE)),
    "mass outside {:g}-{:g} kg".format(*MASS_RANGE),
    "delta-v prediction above what full thrust delivers in the time of flight",
    "delta-v prediction not positive",
    "nearly parabolic reference arc",
    "short hop between neighbouring orbits (minimum time unreliable)",
)
(
    _NOT_POSITIVE,
    _FAILED_SOLVE,
    _HYPERBOLIC,
    _MU,
    _DURATION,
    _ACCELERATION,
    _EXHAUST_SPEED,
    _MASS,
    _ABOVE_CEILING,
    _DELTA_V_NOT_POSITIVE,
    _NEARLY_PARABOLIC,
    _SHORT_HOP,
) = (np.uint16(1 << bit) for bit in range(len(REASONS)))

_TRANSFER_VALUES = 17
_FEATURE_VALUES = 18


@dataclasses.dataclass(frozen=True)
class DomainCheck:
    """Per-row result of :func:`check`.

    Attributes
    ----------
    in_domain : ndarray of bool, shape (n,)
        True where every check passes: the models were trained on such records.
    code : ndarray of uint16, shape (n,)
        Bit ``k`` set when ``REASONS[k]`` applies; 0 inside the domain.
    """

    in_domain: npt.NDArray[np.bool_]
    code: npt.NDArray[np.uint16]

    @property
    def reasons(self) -> npt.NDArray[np.str_]:
        """Every reason of each row, joined by ``"; "`` (``""`` inside the domain)."""
        return describe(self.code)


def describe(code: npt.ArrayLike) -> npt.NDArray[np.str_]:
    """The reasons spelled out for an array of :attr:`DomainCheck.code` values."""
    codes = np.asarray(code, dtype=np.uint16)
    unique, inverse = np.unique(codes, return_inverse=True)
    texts = [
        "; ".join(text for bit, text in enumerate(REASONS) if int(value) >> bit & 1)
        for value in unique
    ]
    return np.asarray(texts, dtype=np.str_)[inverse].reshape(codes.shape)


def _outside(values: npt.NDArray[np.float64], bounds: Sequence[float]) -> npt.NDArray[np.bool_]:
    # NaN compares false both ways, so it counts as outside.
    inside: npt.NDArray[np.bool_] = (values >= bounds[0]) & (values <= bounds[1])
    return ~inside


def short_hops(records: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Transfers between neighbouring orbits whose arrival lies less than
    :data:`SHORT_TRANSFER_ANGLE` ahead of the departure (see :data:`NEIGHBOUR_LIMITS`)."""
    mu = records[:, 16]
    r1, r2 = records[:, 0:3], records[:, 6:9]
    with np.errstate(invalid="ignore", divide="ignore"):
        a1, e1, n1 = orbit_shapes(r1, records[:, 3:6], mu)
        a2, e2, n2 = orbit_shapes(r2, records[:, 9:12], mu)
        planes = np.degrees(np.arccos(np.clip(np.einsum("ij,ij->i", n1, n2), -1.0, 1.0)))
        swept = np.arctan2(np.einsum("ij,ij->i", np.cross(r1, r2), n1),
                           np.einsum("ij,ij->i", r1, r2))  # fmt: skip
        angle = np.degrees(swept) % 360.0
        da, de, di = NEIGHBOUR_LIMITS
        near = (np.abs(a2 / a1 - 1.0) <= da) & (np.abs(e2 - e1) <= de) & (planes <= di)
        result: npt.NDArray[np.bool_] = near & (angle < SHORT_TRANSFER_ANGLE)
    return result


def departure_periods(records: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Period of the departure orbit of each record, s; NaN when it is not an ellipse."""
    r = np.linalg.norm(records[:, 0:3], axis=1)
    v2 = np.einsum("ij,ij->i", records[:, 3:6], records[:, 3:6])
    mu = records[:, 16]
    with np.errstate(invalid="ignore", divide="ignore"):
        a = 1.0 / (2.0 / r - v2 / mu)
        period: npt.NDArray[np.float64] = 2.0 * np.pi * np.sqrt(a**3 / mu)
    return np.where(a > 0, period, np.nan)


def check(
    records: npt.ArrayLike,
    features: npt.ArrayLike | None = None,
    status: npt.ArrayLike | None = None,
    *,
    delta_v: npt.ArrayLike | None = None,
    threads: int = 0,
) -> DomainCheck:
    """Which records lie in the models' domain, and why the others do not.

    Parameters
    ----------
    records : array_like, shape (n, 17)
        Transfers in SI units, as ``velorin.nn_input_1_rotate_lambert`` takes
        them: r1, v1, r2, v2, tof, m0, Tmax, c, μ.
    features, status : array_like, optional
        The records' feature lists (n, 18) and Lambert solver status (n,), as
        ``nn_input_1_rotate_lambert_batch(records, return_status=True)`` gives
        them; computed here when not given.
    threads : int, default 0
        Threads of that computation (0: one per core).

    Returns
    -------
    DomainCheck

    Raises
    ------
    ValueError
        ``records`` is not (n, 17), or ``features`` / ``status`` do not match it.
    """
    rows = np.asarray(records, dtype=np.float64)
    if rows.ndim != 2 or rows.shape[1] != _TRANSFER_VALUES:
        raise ValueError(f"records must have shape (n, {_TRANSFER_VALUES}), got {rows.shape}")
    if features is None or status is None:
        import velorin

        features, status = velorin.nn_input_1_rotate_lambert_batch(
            rows, threads=threads, return_status=True
        )
    x = np.asarray(features, dtype=np.float64)
    solved = np.asarray(status)
    if x.shape != (rows.shape[0], _FEATURE_VALUES):
        raise ValueError(
            f"features must have shape ({rows.shape[0]}, {_FEATURE_VALUES}), got {x.shape}"
        )
    if solved.shape != (rows.shape[0],):
        raise ValueError(f"status must have shape ({rows.shape[0]},), got {solved.shape}")
    tof, mass, thrust, exhaust_speed, mu = rows[:, 12:17].T
    code = np.zeros(rows.shape[0], np.uint16)
    with np.errstate(invalid="ignore", divide="ignore"):
        not_positive = ~((thrust > 0) & (mass > 0) & (exhaust_speed > 0))
        code[not_positive] |= _NOT_POSITIVE
        code[solved < 1] |= _FAILED_SOLVE
        # x[0] is the arc's semi-major axis: negative on a hyperbola, where
        # the module's reference units are NaN.
        code[(solved >= 1) & ~(x[:, 0] >= 0)] |= _HYPERBOLIC
        arc_ratio = x[:, 15] * x[:, 0] ** 2 / x[:, 17]
        code[(x[:, 0] >= 0) & (arc_ratio > ARC_ACCELERATION_RATIO_MAX)] |= _NEARLY_PARABOLIC
        code[short_hops(rows)] |= _SHORT_HOP
        code[~(np.abs(mu / MU_SUN - 1.0) <= MU_RELATIVE_TOLERANCE)] |= _MU
        code[_outside(tof / departure_periods(rows), DURATION_RANGE)] |= _DURATION
        code[_outside(thrust / mass, ACCELERATION_RANGE)] |= _ACCELERATION
        code[_outside(exhaust_speed, EXHAUST_SPEED_RANGE)] |= _EXHAUST_SPEED
        code[_outside(mass, MASS_RANGE)] |= _MASS
        if delta_v is not None:
            # No transfer needs more Δv than full thrust gives over the
            # whole flight: a prediction above that is certainly wrong.
            predicted = np.asarray(delta_v, np.float64)
            code[predicted > delta_v_ceiling(rows)] |= _ABOVE_CEILING
            # Without the module's lower bound a network can fall to zero or
            # below on transfers unlike those it was trained on.
            code[predicted <= 0.0] |= _DELTA_V_NOT_POSITIVE
    return DomainCheck(in_domain=code == 0, code=code)


def delta_v_ceiling(records: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The most Δv full thrust delivers in the time of flight: ``c·ln(m0 / (m0 − T·tof/c))``.

    Infinite where the flight is longer than the time to burn all the mass.
    """
    rows = np.asarray(records, dtype=np.float64)
    burnt = rows[:, 14] * rows[:, 12] / (rows[:, 13] * rows[:, 15])
    with np.errstate(divide="ignore", invalid="ignore"):
        ceiling = -rows[:, 15] * np.log1p(-np.minimum(burnt, 1.0))
    return np.asarray(ceiling, dtype=np.float64)


def feasible(
    min_time: npt.ArrayLike, time_of_flight: npt.ArrayLike, margin: float = FEASIBILITY_MARGIN
) -> npt.NDArray[np.bool_]:
    """Whether each time of flight exceeds the predicted minimum time by the margin.

    ``min_time * (1 + margin) <= time_of_flight``; a NaN minimum time is not feasible.

    Parameters
    ----------
    min_time, time_of_flight : array_like
        Broadcast together; the same time unit.
    margin : float, default FEASIBILITY_MARGIN
        Relative margin, 0 or more.

    Raises
    ------
    ValueError
        A negative or non-finite margin.
    """
    if not (np.isfinite(margin) and margin >= 0):
        raise ValueError(f"margin must be finite and 0 or more, got {margin!r}")
    with np.errstate(invalid="ignore"):
        result: npt.NDArray[np.bool_] = np.asarray(min_time, np.float64) * (
            1.0 + margin
        ) <= np.asarray(time_of_flight, np.float64)
    return result
