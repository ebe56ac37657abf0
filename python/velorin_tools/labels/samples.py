"""Drawing, checking and labelling one sample of either problem.

A draw picks one end orbit state, the spacecraft and a duration from the
:class:`~.domain.Domain`, then costates, and integrates the extremal that they
define (:mod:`.extremals`). It is kept only if the other end also lies in the
domain, if the extremal passes the optimality screens (normality, and for
minimum time the absence of conjugate points) and if the independent replay of
:mod:`.verify` reaches the arrival state with the labelled mass or time.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from .domain import Domain, Units, log_uniform, random_direction, sample_orbit_state
from .dynamics import FloatArray
from .extremals import (
    Extremal,
    conjugate_free,
    mass_optimal_backward,
    revolutions,
    time_optimal_forward,
    time_optimal_jacobi_determinants,
)
from .verify import Tolerances, Verification, verify_extremal

#: Names of the 17 inputs of ``nn_input_1_rotate_lambert``, in their order.
FEATURES: tuple[str, ...] = (
    "r1_x", "r1_y", "r1_z", "v1_x", "v1_y", "v1_z",
    "r2_x", "r2_y", "r2_z", "v2_x", "v2_y", "v2_z",
    "tof", "m0", "tmax", "c", "mu",
)  # fmt: skip
FEATURE_UNITS: tuple[str, ...] = (
    ("m",) * 3 + ("m/s",) * 3 + ("m",) * 3 + ("m/s",) * 3 + ("s", "kg", "N", "m/s", "m^3/s^2")
)

#: Sample statuses: a verified optimal label, or a time of flight below tmin.
STATUS_OPTIMAL = 0
STATUS_INFEASIBLE = 1

#: Auxiliary per-sample diagnostics stored beside the inputs.
AUX_FIELDS: tuple[str, ...] = (
    "switches",
    "burn_fraction",
    "periods",
    "lambda0",
    "jacobi_det",
    "err_position",
    "err_velocity",
    "err_mass",
    "err_pmp",
    "unit_length",
)

#: Rejection reasons counted per chunk, in a fixed order.
REJECTIONS: tuple[str, ...] = (
    "fuel",
    "abnormal",
    "integration",
    "coast",
    "domain",
    "conjugate",
    "unverified",
)

#: Spread (uniform) of the arrival primer-vector size ``c |lambda_v| / m`` for minimum mass;
#: above 1 the arc ends thrusting, and the spread yields duty cycles from brief
#: burns near the primer's peaks to thrusting all the way.
PRIMER_RANGE = (0.05, 1.2)
#: Spread (log-uniform) of ``|lambda_r| / |lambda_v|`` in canonical units.
COSTATE_RATIO_RANGE = (0.03, 1.0)


@dataclass
class Sample:
    """One accepted sample in SI units.

    Attributes
    ----------
    inputs : ndarray
        The 17 feature-builder inputs (see :data:`FEATURES`).
    label : float
        Delta-v (m/s) or tmin (s); NaN for an infeasible record.
    status : int
        :data:`STATUS_OPTIMAL` or :data:`STATUS_INFEASIBLE`.
    aux : dict
        Diagnostics named in :data:`AUX_FIELDS`.
    costates : ndarray
        Departure costates ``lambda_r, lambda_v, lambda_m`` in the canonical
        units of ``aux["unit_length"]`` (departure radius for minimum time,
        arrival radius for minimum mass; unit initial mass): with the
        departure state they define the whole control history, so any
        integrator can replay a stored sample.
    """

    inputs: FloatArray
    label: float
    status: int
    aux: dict[str, float] = field(default_factory=dict)
    costates: FloatArray = field(default_factory=lambda: np.full(7, np.nan))


def _costates(rng: np.random.Generator, lambda_v_size: float) -> FloatArray:
    lam_v = random_direction(rng, 3) * lambda_v_size
    ratio = log_uniform(rng, COSTATE_RATIO_RANGE)
    lam_r = random_direction(rng, 3) * lambda_v_size * ratio
    return np.concatenate([lam_r, lam_v])


def _aux(ext: Extremal, check: Verification, jacobi_det: float, units: Units) -> dict[str, float]:
    return {
        "unit_length": units.length,
        "switches": float(ext.switch_times.size),
        "burn_fraction": ext.burn_time() / ext.duration,
        "periods": revolutions(ext),
        "lambda0": ext.lambda0,
        "jacobi_det": jacobi_det,
        "err_position": check.position,
        "err_velocity": check.velocity,
        "err_mass": check.mass,
        "err_pmp": check.pmp,
    }


def _costates_m0(ext: Extremal) -> FloatArray:
    """Departure costates rescaled to unit departure mass (``lambda_m`` scales by m0)."""
    lam = np.array(ext.start[7:], dtype=float)
    m0 = float(ext.start[6])
    # Dividing masses by m0 leaves lambda_v / m and lambda_m invariant, so
    # lambda_r and lambda_v scale by 1 / m0 while lambda_m keeps its value.
    lam[:6] /= m0
    return lam


def _inputs(
    ext: Extremal, units: Units, tof: float, m0: float, tmax: float, c: float, mu: float
) -> FloatArray:
    return np.concatenate(
        [
            ext.start[:3] * units.length,
            ext.start[3:6] * units.speed,
            ext.end[:3] * units.length,
            ext.end[3:6] * units.speed,
            [tof, m0, tmax, c, mu],
        ]
    )


def screened_time_extremal(
    r1: FloatArray,
    v1: FloatArray,
    lam6: FloatArray,
    tmin: float,
    accel: float,
    c: float,
    units: Units,
    domain: Domain,
    tol: Tolerances,
) -> tuple[Extremal, Verification, float] | str:
    """Integrate a minimum-time extremal (SI inputs) and put it through every screen.

    Returns
    -------
    tuple or str
        The extremal, its verification and the exponential map's determinant
        at tmin, or the reason it was rejected: ``"abnormal"``, ``"domain"``
        (arrival outside the box), ``"conjugate"`` or ``"unverified"``.
    """
    start7 = np.concatenate([r1 / units.length, v1 / units.speed, [1.0]])
    ext = time_optimal_forward(
        start7, lam6, tmin / units.time, accel / units.acceleration, c / units.speed
    )
    if ext is None:
        return "abnormal"
    if not domain.contains_orbit(ext.end[:3] * units.length, ext.end[3:6] * units.speed):
        return "domain"
    dets = time_optimal_jacobi_determinants(ext)
    if not conjugate_free(dets):
        return "conjugate"
    check = verify_extremal(ext, tol)
    if not check.ok:
        return "unverified"
    return ext, check, float(dets[-1])


def draw_time_optimal(
    rng: np.random.Generator, domain: Domain, tol: Tolerances, infeasible: bool = False
) -> Sample | str:
    """Draw one minimum-time sample, or return the reason it was rejected.

    Parameters
    ----------
    rng : numpy.random.Generator
        Source of randomness.
    domain : Domain
        Sampled ranges.
    tol : Tolerances
        Verification limits.
    infeasible : bool, optional
        Instead of a ``tmin`` sample, return an infeasible minimum-mass record
        of the same transfer: a time of flight between 0.25 and 0.98 times its
        ``tmin``, the label NaN and status :data:`STATUS_INFEASIBLE`.

    Returns
    -------
    Sample or str
        The sample, or one of :data:`REJECTIONS`.
    """
    r1, v1, period = sample_orbit_state(rng, domain)
    m0 = log_uniform(rng, domain.mass)
    accel = log_uniform(rng, domain.accel)
    c = log_uniform(rng, domain.exhaust)
    tmin = period * log_uniform(rng, domain.duration_periods)
    if 1.0 - accel * tmin / c < domain.min_mass_ratio:
        return "fuel"
    units = Units.at(float(np.linalg.norm(r1)), m0, domain.mu)
    screened = screened_time_extremal(
        r1, v1, _costates(rng, 1.0), tmin, accel, c, units, domain, tol
    )
    if isinstance(screened, str):
        return screened
    if infeasible:
        tof = tmin * log_uniform(rng, (0.25, 0.98))
        return time_sample(screened, units, tof, m0, accel, c, domain.mu, feasible=False)
    # The builder needs a time of flight for its Lambert arc; drawing it from the
    # minimum-mass range, independently of tmin, teaches that tmin ignores it.
    tof = period * log_uniform(rng, domain.duration_periods)
    return time_sample(screened, units, tof, m0, accel, c, domain.mu)


def time_sample(
    screened: tuple[Extremal, Verification, float],
    units: Units,
    tof: float,
    m0: float,
    accel: float,
    c: float,
    mu: float,
    *,
    feasible: bool = True,
) -> Sample:
    """The record of a screened minimum-time extremal asked at ``tof``.

    Feasible: labelled with the extremal's duration. Otherwise an infeasible
    minimum-mass record of the same transfer (label NaN).
    """
    ext, check, det = screened
    return Sample(
        _inputs(ext, units, tof, m0, accel * m0, c, mu),
        ext.duration * units.time if feasible else math.nan,
        STATUS_OPTIMAL if feasible else STATUS_INFEASIBLE,
        _aux(ext, check, det, units),
        _costates_m0(ext),
    )


def draw_mass_optimal(rng: np.random.Generator, domain: Domain, tol: Tolerances) -> Sample | str:
    """Draw one minimum-mass sample, or return the reason it was rejected.

    The extremal is integrated backward from the arrival state with unit final
    mass; the departure mass comes out of the integration and the masses are
    then rescaled to a drawn ``m0`` with ``Tmax`` scaled alike, which leaves
    the trajectory unchanged because only ``Tmax / m`` enters the motion.

    Parameters
    ----------
    rng : numpy.random.Generator
        Source of randomness.
    domain : Domain
        Sampled ranges.
    tol : Tolerances
        Verification limits.

    Returns
    -------
    Sample or str
        The sample, or one of :data:`REJECTIONS`.
    """
    r2, v2, period = sample_orbit_state(rng, domain)
    m0 = log_uniform(rng, domain.mass)
    c = log_uniform(rng, domain.exhaust)
    final_accel = log_uniform(rng, domain.accel)
    tof = period * log_uniform(rng, domain.duration_periods)
    units = Units.at(float(np.linalg.norm(r2)), 1.0, domain.mu)
    end7 = np.concatenate([r2 / units.length, v2 / units.speed, [1.0]])
    c_nd = c / units.speed
    primer = rng.uniform(*PRIMER_RANGE)
    ext = mass_optimal_backward(
        end7,
        _costates(rng, primer / c_nd),
        tof / units.time,
        final_accel / units.acceleration,
        c_nd,
    )
    return labelled_mass_extremal(ext, units, tof, final_accel, c, m0, domain, tol)


def labelled_mass_extremal(
    ext: Extremal | None,
    units: Units,
    tof: float,
    final_accel: float,
    c: float,
    m0: float,
    domain: Domain,
    tol: Tolerances,
) -> Sample | str:
    """Screen a backward minimum-mass extremal (unit final mass) and label it.

    ``units`` are the canonical units it was integrated in; ``tof`` (s),
    ``final_accel`` (Tmax over the final mass, m/s²) and ``c`` (m/s) are its
    SI settings and ``m0`` the departure mass the record is scaled to.
    """
    if ext is None:
        return "integration"
    if ext.switch_times.size == 0 and ext.throttle0 == 0.0:
        return "coast"
    mass_ratio = 1.0 / float(ext.start[6])
    accel = final_accel * mass_ratio
    if mass_ratio < domain.min_mass_ratio:
        return "fuel"
    if not domain.accel[0] <= accel <= domain.accel[1]:
        return "domain"
    if not domain.contains_orbit(ext.start[:3] * units.length, ext.start[3:6] * units.speed):
        return "domain"
    check = verify_extremal(ext, tol)
    if not check.ok:
        return "unverified"
    inputs = _inputs(ext, units, tof, m0, accel * m0, c, domain.mu)
    return Sample(
        inputs,
        c * math.log(float(ext.start[6])),
        STATUS_OPTIMAL,
        _aux(ext, check, math.nan, units),
        _costates_m0(ext),
    )
