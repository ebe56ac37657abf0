"""Forward solution of transfers posed the way users pose them: two states, a spacecraft, a tof.

The backward generator (:mod:`.samples`) draws costates and lets the flow say
where an extremal arrives. Here both end states are given and the costates
that join them are found by shooting on the same Pontryagin flow
(:mod:`.dynamics`, :mod:`.extremals`), from several starts, keeping the best
solution that the independent replay of :mod:`.verify` accepts:

* minimum time: Levenberg-Marquardt on the unit costate direction and the
  final time, started from the primer vector of a Lambert arc and from random
  directions, at a few final-time guesses bracketing the time in which full
  thrust delivers the Lambert Delta-v. Only normal extremals free of
  conjugate points count (beyond a conjugate point an extremal is not even
  locally time-optimal); the smallest such time is the answer.
* minimum mass: the bang-bang problem is approached through the logarithmic
  barrier smoothing of :func:`.dynamics.smoothed_integrator`, with the
  costates and the cost multiplier normalised on the unit sphere (so random
  starts are bounded), the barrier weight driven from 1 towards 0, and the
  exact bang-bang shooting (switches located as events) started from the
  last smoothed solution. Starts: the minimum-time costates (the limit of the
  minimum-mass solution as the time of flight falls to tmin) and random
  points of the sphere.

Distinct starts may end on distinct extremals (other burn patterns, other
revolutions); every solve records how many converged and how far apart their
costs lie. Everything is in canonical units (``mu = 1``, unit departure mass).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import least_squares  # type: ignore[import-untyped]

from .dynamics import (
    PAR_C,
    PAR_TMAX,
    PAR_U,
    FloatArray,
    smoothed_integrator,
    taylor_integrator,
)
from .extremals import (
    Extremal,
    conjugate_free,
    mass_optimal_forward,
    time_optimal_forward,
    time_optimal_jacobi_determinants,
)
from .verify import DEFAULT_TOLERANCES, Tolerances, verify_extremal

#: Largest residual (canonical units) of a converged exact shooting.
CONVERGED = 1e-10
#: Relative gap above which two converged costs count as distinct extremals.
DISTINCT = 1e-6
#: Barrier weights of the minimum-mass homotopy, from the smooth problem to near bang-bang.
BARRIER_WEIGHTS = (1.0, 0.3, 0.1, 0.03, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5)
#: Final-time guesses of the minimum-time climb, in departure periods.
TIME_SCAN = tuple(float(t) for t in np.geomspace(0.02, 1.0, 18))
#: Guesses tried above the first one that converged.
SCAN_BEYOND = 1
#: Evaluation budget of Levenberg-Marquardt from the Lambert primer start.
#: Short transfers between neighbouring orbits (transfer angles below about
#: 60 degrees) need a few hundred iterations from it; with the budget of
#: the other starts the climb passed their minimum time and stopped on a
#: later extremal, often several times longer.
PRIMER_NFEV = 3000
#: Budget of the tangential and random starts.
START_NFEV = 160


@dataclass
class Solve:
    """The outcome of a multi-start solve.

    Attributes
    ----------
    extremal : Extremal or None
        The best verified extremal (smallest time, or largest final mass).
    value : float
        Its cost: ``tmin`` (canonical time) or ``Delta-v / c = ln(m0 / mf)``.
    starts, converged : int
        Starts tried and starts that ended on a verified extremal.
    distinct : int
        Distinct costs among the converged starts (relative gap above :data:`DISTINCT`).
    spread : float
        Largest converged cost over the best one, minus 1 (0 if only one).
    values : list of float
        Every converged cost, in start order.
    """

    extremal: Extremal | None
    value: float
    starts: int = 0
    converged: int = 0
    distinct: int = 0
    spread: float = 0.0
    values: list[float] = field(default_factory=list)


def _summarise(candidates: list[tuple[float, Extremal]], starts: int, minimise: bool) -> Solve:
    if not candidates:
        return Solve(None, math.nan, starts)
    values = [v for v, _ in candidates]
    best_value, best = (min if minimise else max)(candidates, key=lambda vc: vc[0])
    ordered = sorted(values)
    distinct = 1 + sum(
        1 for a, b in zip(ordered[:-1], ordered[1:], strict=True) if b - a > DISTINCT * abs(a)
    )
    spread = (max(values) / best_value - 1.0) if minimise else (best_value / min(values) - 1.0)
    return Solve(best, best_value, starts, len(values), distinct, spread, values)


def lambert_delta_v(
    r1: FloatArray, v1: FloatArray, r2: FloatArray, v2: FloatArray, tof: float
) -> tuple[float, FloatArray, FloatArray]:
    """Two-impulse Delta-v of the zero-revolution prograde Lambert arc (``mu = 1``).

    Returns
    -------
    delta_v : float
        ``|w1 - v1| + |v2 - w2|``, or ``inf`` where :mod:`lamberthub` fails.
    dv1, dv2 : ndarray
        The two impulses.
    """
    from lamberthub import izzo2015  # type: ignore[import-untyped]

    try:
        w1, w2 = izzo2015(1.0, r1, r2, float(tof), M=0, prograde=True)
    except Exception:
        return math.inf, np.full(3, np.nan), np.full(3, np.nan)
    dv1, dv2 = np.asarray(w1) - v1, v2 - np.asarray(w2)
    if not (np.all(np.isfinite(dv1)) and np.all(np.isfinite(dv2))):
        return math.inf, dv1, dv2
    return float(np.linalg.norm(dv1) + np.linalg.norm(dv2)), dv1, dv2


def primer_costates(start7: FloatArray, target6: FloatArray, tof: float) -> FloatArray | None:
    """Departure ``lambda_r, lambda_v`` whose coasting primer points along both Lambert impulses.

    The primer ``-lambda_v`` of the coasting Lambert arc is linear in the
    departure costates, so asking it to point along the first impulse at
    departure and along the second at arrival fixes them (unit primer at
    departure). Thrust directions of a low-thrust transfer near its ends
    follow the impulses, which makes this the natural first guess.
    """
    r1, v1 = start7[:3], start7[3:6]
    dv, dv1, dv2 = lambert_delta_v(r1, v1, target6[:3], target6[3:6], tof)
    if not math.isfinite(dv) or np.linalg.norm(dv1) == 0.0 or np.linalg.norm(dv2) == 0.0:
        return None
    w1 = v1 + dv1
    ta = taylor_integrator(False)
    ta.pars[PAR_TMAX] = 0.0
    ta.pars[PAR_C] = 1.0
    ta.pars[PAR_U] = 0.0

    def lam_v_end(lam6: FloatArray) -> FloatArray:
        ta.time = 0.0
        ta.state[:] = np.concatenate([r1, w1, [1.0], lam6, [0.0]])
        ta.propagate_until(float(tof))
        return np.array(ta.state[10:13])

    lam_v0 = -dv1 / np.linalg.norm(dv1)
    base = np.concatenate([np.zeros(3), lam_v0])
    end0 = lam_v_end(base)
    # lambda_v(T) = A lambda_r(0) + B lambda_v(0): the columns of A from unit lambda_r.
    a_map = np.column_stack([lam_v_end(base + np.concatenate([e, np.zeros(3)])) - end0
                             for e in np.eye(3)])  # fmt: skip
    target = -dv2 / np.linalg.norm(dv2)
    try:
        lam_r0 = np.linalg.solve(a_map, target - end0)
    except np.linalg.LinAlgError:
        return None
    lam = np.concatenate([lam_r0, lam_v0])
    return lam / np.linalg.norm(lam) if np.all(np.isfinite(lam)) else None


def tangential_costates(start7: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Unit departure costates that thrust along, and against, the departure velocity."""
    v_hat = start7[3:6] / np.linalg.norm(start7[3:6])
    r_hat = start7[:3] / np.linalg.norm(start7[:3])
    along = np.concatenate([0.1 * r_hat, -v_hat])
    against = np.concatenate([-0.1 * r_hat, v_hat])
    return along / np.linalg.norm(along), against / np.linalg.norm(against)


def shoot_time_optimal(
    start7: FloatArray,
    target6: FloatArray,
    tmax: float,
    c: float,
    lam6: FloatArray,
    t_guess: float,
    max_nfev: int = START_NFEV,
) -> Extremal | None:
    """Levenberg-Marquardt on ``(costate direction, final time)`` of the minimum-time flow.

    Returns
    -------
    Extremal or None
        The normal extremal reached (residual below :data:`CONVERGED`), or ``None``.
    """
    ta = taylor_integrator(False)
    ta.pars[PAR_TMAX] = tmax
    ta.pars[PAR_C] = c
    ta.pars[PAR_U] = 1.0
    bad = np.full(7, 1e3)

    def residual(z: FloatArray) -> FloatArray:
        if not z[6] > 0.0:
            return bad
        ta.time = 0.0
        ta.state[:] = np.concatenate([start7, z[:6], [0.0]])
        ta.propagate_until(float(z[6]))
        end = np.array(ta.state)
        if not np.all(np.isfinite(end)) or end[6] <= 0.0:
            return bad
        return np.concatenate([end[:6] - target6, [float(np.dot(z[:6], z[:6])) - 1.0]])

    z0 = np.concatenate([lam6 / np.linalg.norm(lam6), [t_guess]])
    sol = least_squares(
        residual, z0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=max_nfev
    )
    if not np.max(np.abs(sol.fun)) < CONVERGED:
        return None
    return time_optimal_forward(start7, sol.x[:6], float(sol.x[6]), tmax, c)


def solve_min_time(
    start7: FloatArray,
    target6: FloatArray,
    tmax: float,
    c: float,
    period: float,
    rng: np.random.Generator,
    extra_starts: int = 2,
    tol: Tolerances = DEFAULT_TOLERANCES,
) -> Solve:
    """Minimum time between two states from several starts (canonical units).

    Final-time guesses climb geometrically through :data:`TIME_SCAN` (in
    departure periods), each with the Lambert primer costates of that time
    of flight and with thrust along and against the departure velocity
    (:func:`tangential_costates`, the steering of a slow spiral). Below a
    solution's own time every guess has been tried when it is found, so the
    climb stops after :data:`SCAN_BEYOND` further guesses,
    and ``extra_starts`` random directions at the best time found sample the
    other extremals.

    Parameters
    ----------
    start7 : ndarray
        Departure ``r, v, m`` (``m = 1``).
    target6 : ndarray
        Arrival ``r, v``.
    tmax, c : float
        Maximum thrust and exhaust speed.
    period : float
        Departure orbit period, the scale of the time guesses.
    rng : numpy.random.Generator
        Source of the random starts.
    extra_starts : int, optional
        Random costate directions tried at the best time found.
    tol : Tolerances, optional
        Limits of the independent replay.

    Returns
    -------
    Solve
        The smallest verified, conjugate-free time and the multimodality seen.
    """
    candidates: list[tuple[float, Extremal]] = []
    starts = 0

    def attempt(lam: FloatArray | None, t: float, nfev: int = START_NFEV) -> None:
        nonlocal starts
        if lam is None:
            return
        starts += 1
        ext = shoot_time_optimal(start7, target6, tmax, c, lam, t, nfev)
        if ext is None or ext.end[6] <= 0.0:
            return
        if not conjugate_free(time_optimal_jacobi_determinants(ext)):
            return
        if verify_extremal(ext, tol).ok:
            candidates.append((ext.duration, ext))

    beyond = -1
    for periods in TIME_SCAN:
        if beyond >= SCAN_BEYOND:
            break
        t = periods * period
        if tmax * t >= c:
            break
        attempt(primer_costates(start7, target6, t), t, PRIMER_NFEV)
        for lam in tangential_costates(start7):
            attempt(lam, t)
        if candidates:
            beyond += 1
    if candidates:
        best = min(v for v, _ in candidates)
        for _ in range(extra_starts):
            lam = rng.normal(size=6)
            attempt(lam / np.linalg.norm(lam), best * float(rng.uniform(1.0, 1.5)))
    return _summarise(candidates, starts, minimise=True)


def _smoothed_end(
    start7: FloatArray, lam7: FloatArray, duration: float, tmax: float, c: float, eps: float
) -> FloatArray | None:
    ta = smoothed_integrator()
    ta.time = 0.0
    ta.state[:] = np.concatenate([start7, lam7])
    ta.pars[PAR_TMAX] = tmax
    ta.pars[PAR_C] = c
    ta.pars[PAR_U] = eps
    ta.propagate_until(float(duration))
    end = np.array(ta.state, dtype=float)
    return end if np.all(np.isfinite(end)) and end[6] > 0.0 else None


def shoot_smoothed(
    start7: FloatArray,
    target6: FloatArray,
    duration: float,
    tmax: float,
    c: float,
    z0: FloatArray,
    weights: tuple[float, ...] = BARRIER_WEIGHTS,
) -> FloatArray | None:
    """Follow the barrier homotopy from ``z0``; return the last converged normalised costates.

    ``z = (lambda_r, lambda_v, lambda_m, lambda_0)`` on the unit sphere, with
    ``lambda_0 > 0``; the flow is integrated with ``lambda / lambda_0``.
    """
    bad = np.full(8, 1e3)

    def residual_at(eps: float):  # type: ignore[no-untyped-def]
        def residual(z: FloatArray) -> FloatArray:
            if not z[7] > 0.0:
                return bad
            end = _smoothed_end(start7, z[:7] / z[7], duration, tmax, c, eps)
            if end is None:
                return bad
            return np.concatenate([end[:6] - target6, [end[13] * z[7], float(np.dot(z, z)) - 1.0]])

        return residual

    z = np.asarray(z0, dtype=float) / np.linalg.norm(z0)
    converged: FloatArray | None = None
    for eps in weights:
        sol = least_squares(
            residual_at(eps), z, method="lm", xtol=1e-14, ftol=1e-14, gtol=1e-14, max_nfev=300
        )
        if not np.max(np.abs(sol.fun)) < 1e-8:
            break
        z = np.asarray(sol.x)
        converged = z
    return converged


def continue_from_min_time(
    start7: FloatArray,
    target6: FloatArray,
    duration: float,
    tmin: float,
    tmax: float,
    c: float,
    time_costates: FloatArray,
    eps: float = 0.1,
) -> FloatArray | None:
    """Normalised smoothed costates at ``duration``, continued upward from just above ``tmin``.

    Just above ``tmin`` the minimum-mass solution thrusts nearly all the way
    along the minimum-time primer, with a cost multiplier that is small
    against the costates: that is the start. The time of flight then grows
    to ``duration`` at a fixed barrier weight, each solve started from the
    previous one, with the step shortened after a failed solve; then the
    barrier weight falls the same way (:func:`descend_barrier`).
    """
    lam = np.asarray(time_costates, dtype=float) / np.linalg.norm(time_costates)
    t = min(duration, 1.03 * tmin)
    z: FloatArray | None = None
    for weight in (0.01, 0.05, 0.2):
        z = shoot_smoothed(start7, target6, t, tmax, c,
                           np.concatenate([lam, [0.0, weight]]), weights=(eps,))  # fmt: skip
        if z is not None:
            break
    if z is None:
        return None
    factor = 1.25
    while t < duration:
        t_next = min(duration, t * factor)
        z_next = shoot_smoothed(start7, target6, t_next, tmax, c, z, weights=(eps,))
        if z_next is None:
            factor = math.sqrt(factor)
            if factor < 1.005:
                return None
            continue
        t, z = t_next, z_next
        factor = min(1.25, factor * factor)
    return descend_barrier(start7, target6, duration, tmax, c, z, eps)


def descend_barrier(
    start7: FloatArray,
    target6: FloatArray,
    duration: float,
    tmax: float,
    c: float,
    z: FloatArray,
    eps: float,
    last: float = 1e-5,
) -> FloatArray:
    """Lower the barrier weight from ``eps`` to ``last``, shortening the step after a failure.

    Returns the normalised costates at the smallest weight reached.
    """
    ratio = 0.3
    while eps > last and ratio < 0.99:
        eps_next = max(last, eps * ratio)
        z_next = shoot_smoothed(start7, target6, duration, tmax, c, z, weights=(eps_next,))
        if z_next is None:
            ratio = math.sqrt(ratio)
            continue
        eps, z = eps_next, z_next
        ratio = max(0.3, ratio * ratio)
    return z


def shoot_mass_optimal(
    start7: FloatArray,
    target6: FloatArray,
    duration: float,
    tmax: float,
    c: float,
    lam7: FloatArray,
    max_nfev: int = 300,
) -> Extremal | None:
    """Exact bang-bang shooting on the departure costates (``lambda_0 = 1``).

    Returns
    -------
    Extremal or None
        The extremal reaching the target with ``lambda_m(T) = 0`` (residual
        below :data:`CONVERGED`), or ``None``.
    """
    bad = np.full(7, 1e3)

    def residual(z: FloatArray) -> FloatArray:
        ext = mass_optimal_forward(start7, z, duration, tmax, c)
        if ext is None:
            return bad
        return np.concatenate([ext.end[:6] - target6, [ext.end[13]]])

    sol = least_squares(
        residual, lam7, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=max_nfev
    )
    if not np.max(np.abs(sol.fun)) < CONVERGED:
        return None
    return mass_optimal_forward(start7, sol.x, duration, tmax, c)


def solve_min_mass(
    start7: FloatArray,
    target6: FloatArray,
    duration: float,
    tmax: float,
    c: float,
    rng: np.random.Generator,
    time_solution: tuple[float, FloatArray] | None = None,
    random_starts: int = 1,
    tol: Tolerances = DEFAULT_TOLERANCES,
) -> Solve:
    """Minimum-mass transfer between two states in a given time, from several starts.

    Parameters
    ----------
    start7, target6 : ndarray
        Departure ``r, v, m`` (``m = 1``) and arrival ``r, v``.
    duration : float
        Time of flight (above ``tmin``).
    tmax, c : float
        Maximum thrust and exhaust speed.
    rng : numpy.random.Generator
        Source of the random starts.
    time_solution : tuple, optional
        ``(tmin, lambda_r and lambda_v at departure)`` of the minimum-time
        solution: the time of flight is continued upward from it
        (:func:`continue_from_min_time`).
    random_starts : int, optional
        Random points of the unit sphere tried besides those.
    tol : Tolerances, optional
        Limits of the independent replay.

    Returns
    -------
    Solve
        The verified extremal of largest final mass; its value is
        ``ln(m0 / mf)`` (Delta-v over c) and the multimodality seen.
    """
    smoothed: list[FloatArray | None] = []
    starts: list[FloatArray] = []
    if time_solution is not None:
        tmin, lam_t = time_solution
        smoothed.append(continue_from_min_time(start7, target6, duration, tmin, tmax, c, lam_t))
    for _ in range(random_starts):
        z = rng.uniform(-1.0, 1.0, size=8)
        z[6] = rng.uniform(0.0, 1.0)
        z[7] = rng.uniform(0.05, 1.0)
        starts.append(z)
    for z0 in starts:
        smoothed.append(shoot_smoothed(start7, target6, duration, tmax, c, z0))
    candidates: list[tuple[float, Extremal]] = []
    for z in smoothed:
        if z is None:
            continue
        ext = shoot_mass_optimal(start7, target6, duration, tmax, c, z[:7] / z[7])
        if ext is None or not verify_extremal(ext, tol).ok:
            continue
        candidates.append((-math.log(float(ext.end[6]) / float(ext.start[6])), ext))
    return _summarise(candidates, len(smoothed), minimise=True)


__all__ = [
    "BARRIER_WEIGHTS",
    "Solve",
    "lambert_delta_v",
    "primer_costates",
    "shoot_mass_optimal",
    "shoot_smoothed",
    "shoot_time_optimal",
    "tangential_costates",
    "continue_from_min_time",
    "descend_barrier",
    "solve_min_mass",
    "solve_min_time",
]
