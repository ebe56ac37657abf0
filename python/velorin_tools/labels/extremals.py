"""Pontryagin extremals obtained by one integration each, without a boundary-value solve.

A boundary-value problem asks for the costates that join two given states.
Turned around, any costates integrated from a state give an extremal whose
other end is simply where the integration arrives, and that extremal is the
solution candidate for the pair of end states it joins. Both problems are
integrated from the end where their transversality conditions are known:

* minimum time, forward from the departure state: the throttle is 1 all the
  way and the mass costate does not feed back into the motion, so its initial
  value (fixing ``lambda_m(T) = 0``) follows from one quadrature, and the
  cost multiplier from ``H = 0``;
* minimum mass, backward from the arrival state, where the free final mass
  gives ``lambda_m(T) = 0`` directly; ``lambda_0 = 1`` fixes the scale.

All quantities are in canonical units (``mu = 1``, see :mod:`.dynamics`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import heyoka as hy  # type: ignore[import-untyped]
import numpy as np

from .dynamics import (
    PAR_C,
    PAR_TMAX,
    PAR_U,
    STATE_DIM,
    FloatArray,
    python_rhs,
    reduced_hamiltonian,
    switching_function,
    taylor_integrator,
)

#: More throttle switches than this marks a chattering or pathological costate draw.
MAX_SWITCHES = 40

#: Integration steps one extremal may take. Accepted draws take a few
#: thousand at most; a draw that falls into the central body (r -> 0) would
#: otherwise shrink its steps without end and stall its chunk for good.
MAX_STEPS = 200_000


class _StepLimit:
    """heyoka step callback that stops the integration after ``limit`` steps in all."""

    def __init__(self, limit: int = MAX_STEPS) -> None:
        self.limit = limit
        self.steps = 0

    def __call__(self, ta: Any) -> bool:
        self.steps += 1
        return self.steps < self.limit


@dataclass(frozen=True)
class Extremal:
    """One extremal in canonical units, with its control history.

    Attributes
    ----------
    start, end : ndarray
        Augmented state (14 values) at departure (``t = 0``) and arrival
        (``t = duration``).
    duration : float
        Time of flight; for minimum time it is the label ``tmin``.
    tmax, c : float
        Maximum thrust and exhaust speed.
    switch_times : ndarray
        Throttle switching times in increasing order, inside ``(0, duration)``.
    throttle0 : float
        Throttle (0 or 1) on the first segment; it alternates at each switch.
    lambda0 : float
        Cost multiplier after normalisation (1 for minimum mass, the positive
        ``-H_reduced`` for minimum time, which must be positive for a normal
        extremal).
    time_optimal : bool
        Which problem the extremal belongs to (the running cost is 1 for
        minimum time and the mass flow ``T u / c`` for minimum mass).
    """

    start: FloatArray
    end: FloatArray
    duration: float
    tmax: float
    c: float
    switch_times: FloatArray
    throttle0: float
    lambda0: float
    time_optimal: bool

    def throttle_segments(self) -> list[tuple[float, float, float]]:
        """Return ``(t_begin, t_end, throttle)`` for each constant-throttle segment."""
        edges = [0.0, *self.switch_times.tolist(), self.duration]
        u = self.throttle0
        segments = []
        for t0, t1 in zip(edges[:-1], edges[1:], strict=True):
            segments.append((t0, t1, u))
            u = 1.0 - u
        return segments

    def burn_time(self) -> float:
        """Total time spent thrusting."""
        return sum(t1 - t0 for t0, t1, u in self.throttle_segments() if u > 0.5)


def time_optimal_forward(
    start7: FloatArray, lam6: FloatArray, duration: float, tmax: float, c: float
) -> Extremal | None:
    """Integrate a minimum-time extremal forward from the departure state.

    Parameters
    ----------
    start7 : ndarray
        Departure ``r, v, m`` (7 values).
    lam6 : ndarray
        Initial ``lambda_r, lambda_v``; only their direction matters because the
        costate equations are linear and the thrust follows ``-lambda_v``.
    duration : float
        Time of the extremal, which becomes the minimum-time label.
    tmax, c : float
        Maximum thrust and exhaust speed.

    Returns
    -------
    Extremal or None
        ``None`` for an abnormal draw (``lambda_0 <= 0``: the costates would
        describe a time-maximising or degenerate extremal) or a failed
        integration. Costates are scaled so that ``lambda_0`` stays the
        positive multiplier of ``H = lambda_0 + H_reduced = 0`` with unit norm
        of ``(lambda_r, lambda_v)``.
    """
    lam = np.asarray(lam6, dtype=float)
    lam = lam / np.linalg.norm(lam)
    ta = taylor_integrator(False)
    ta.time = 0.0
    ta.state[:] = np.concatenate([start7, lam, [0.0]])
    ta.pars[PAR_TMAX] = tmax
    ta.pars[PAR_C] = c
    ta.pars[PAR_U] = 1.0
    outcome = ta.propagate_until(duration, callback=_StepLimit())[0]
    if outcome != hy.taylor_outcome.time_limit:
        return None
    end = np.array(ta.state, dtype=float)
    start = np.concatenate([start7, lam, [0.0]])
    # lambda_m' does not depend on lambda_m, so shifting the quadrature by its
    # final value enforces the free-final-mass condition lambda_m(T) = 0.
    start[13] = -end[13]
    end[13] = 0.0
    h_red = reduced_hamiltonian(start, tmax, c, 1.0)
    if not h_red < 0.0:
        return None
    return Extremal(start, end, float(duration), tmax, c, np.empty(0), 1.0, -h_red, True)


def _fly_bang_bang(ta: Any, until: float, u: float) -> tuple[list[float], float] | None:
    """Propagate ``ta`` to the time ``until`` with throttle ``u``, flipping it at each switch.

    Returns the switching times in the order met and the final throttle, or
    ``None`` if the integration stopped for another reason (among them more
    than :data:`MAX_STEPS` steps) or the throttle switched more than
    :data:`MAX_SWITCHES` times.
    """
    ta.pars[PAR_U] = u
    ta.reset_cooldowns()
    switches: list[float] = []
    limit = _StepLimit()
    while True:
        outcome = ta.propagate_until(until, callback=limit)[0]
        if outcome == hy.taylor_outcome.time_limit:
            return switches, u
        # heyoka reports terminal event number k as the outcome -(k + 1).
        if int(outcome) != -1 or len(switches) >= MAX_SWITCHES:
            return None
        switches.append(float(ta.time))
        u = 1.0 - u
        ta.pars[PAR_U] = u


def mass_optimal_backward(
    end7: FloatArray, lam6: FloatArray, duration: float, tmax: float, c: float
) -> Extremal | None:
    """Integrate a minimum-mass extremal backward from the arrival state.

    Parameters
    ----------
    end7 : ndarray
        Arrival ``r, v, m`` (7 values); the final mass is the free output.
    lam6 : ndarray
        Arrival ``lambda_r, lambda_v`` relative to ``lambda_0 = 1``; their size
        sets how much of the flight is spent thrusting.
    duration : float
        Time of flight.
    tmax, c : float
        Maximum thrust and exhaust speed.

    Returns
    -------
    Extremal or None
        ``None`` if the integration failed, the mass ran out, or the throttle
        switched more than :data:`MAX_SWITCHES` times.
    """
    ta = taylor_integrator(True)
    end = np.concatenate([end7, lam6, [0.0]]).astype(float)
    ta.time = duration
    ta.state[:] = end
    ta.pars[PAR_TMAX] = tmax
    ta.pars[PAR_C] = c
    u = 1.0 if switching_function(end, c) < 0.0 else 0.0
    flown = _fly_bang_bang(ta, 0.0, u)
    if flown is None:
        return None
    switches, u = flown
    start = np.array(ta.state, dtype=float)
    if not np.all(np.isfinite(start)):
        return None
    return Extremal(start, end, float(duration), tmax, c, np.array(switches[::-1]), u, 1.0, False)


def mass_optimal_forward(
    start7: FloatArray, lam7: FloatArray, duration: float, tmax: float, c: float
) -> Extremal | None:
    """Integrate a minimum-mass candidate forward from the departure state.

    Unlike :func:`mass_optimal_backward` the free-final-mass condition
    ``lambda_m(T) = 0`` is not built in: this flow is what a shooting method
    adjusts (:mod:`.sanity`), and its result is an extremal only once
    ``lambda_m(T)`` vanishes.

    Parameters
    ----------
    start7 : ndarray
        Departure ``r, v, m``.
    lam7 : ndarray
        Departure ``lambda_r, lambda_v, lambda_m`` relative to ``lambda_0 = 1``.
    duration : float
        Time of flight.
    tmax, c : float
        Maximum thrust and exhaust speed.

    Returns
    -------
    Extremal or None
        ``None`` if the integration failed or chattered.
    """
    ta = taylor_integrator(True)
    start = np.concatenate([start7, lam7]).astype(float)
    ta.time = 0.0
    ta.state[:] = start
    ta.pars[PAR_TMAX] = tmax
    ta.pars[PAR_C] = c
    u0 = 1.0 if switching_function(start, c) < 0.0 else 0.0
    flown = _fly_bang_bang(ta, duration, u0)
    if flown is None:
        return None
    switches, _ = flown
    end = np.array(ta.state, dtype=float)
    if not np.all(np.isfinite(end)) or end[6] <= 0.0:
        return None
    return Extremal(start, end, float(duration), tmax, c, np.array(switches), u0, 1.0, False)


def time_optimal_jacobi_determinants(
    ext: Extremal, n_grid: int = 48, step: float = 1e-6
) -> FloatArray:
    """Sample the Jacobian determinant of the minimum-time exponential map.

    The map sends a costate direction on the unit 5-sphere and a time ``t`` to
    the state ``(r, v)(t)``. An extremal stays locally time-optimal up to the
    first time where this 6x6 Jacobian is singular (a conjugate time); its
    columns are the five Jacobi fields tangent to the sphere and the velocity
    of the state, computed here by finite differences of the Taylor flow.

    Parameters
    ----------
    ext : Extremal
        Minimum-time extremal from :func:`time_optimal_forward`.
    n_grid : int, optional
        Number of equally spaced sampling times in ``(0, duration]``.
    step : float, optional
        Finite-difference step on the unit costate sphere.

    Returns
    -------
    ndarray
        Determinants with unit-normalised columns (between -1 and 1) at the
        sampling times; a sign change means a conjugate point was crossed.
    """
    lam = ext.start[7:13] / np.linalg.norm(ext.start[7:13])
    # Orthonormal basis of the tangent space of the sphere at lam.
    q, _ = np.linalg.qr(np.column_stack([lam, np.eye(6)]))
    basis = q[:, 1:6].T
    grid = np.linspace(0.0, ext.duration, n_grid + 1)
    ta = taylor_integrator(False)
    ta.pars[PAR_TMAX] = ext.tmax
    ta.pars[PAR_C] = ext.c
    ta.pars[PAR_U] = 1.0

    def flow(direction: FloatArray) -> FloatArray:
        ta.time = 0.0
        ta.state[:] = np.concatenate([ext.start[:7], direction, [0.0]])
        states: FloatArray = ta.propagate_grid(grid)[-1]
        return states

    base = flow(lam)
    columns = [(flow(lam + step * e)[:, :6] - base[:, :6]) / step for e in basis]
    rhs = python_rhs(ext.tmax, ext.c, 1.0)
    xdot = np.array([rhs(0.0, s.tolist())[:6] for s in base])
    dets = np.empty(n_grid)
    for k in range(1, n_grid + 1):
        mat = np.column_stack([col[k] for col in columns] + [xdot[k]])
        mat = mat / np.linalg.norm(mat, axis=0)
        dets[k - 1] = np.linalg.det(mat)
    return dets


def conjugate_free(dets: FloatArray, margin: float = 1e-6) -> bool:
    """Tell whether sampled exponential-map determinants show no conjugate point.

    Parameters
    ----------
    dets : ndarray
        Output of :func:`time_optimal_jacobi_determinants`.
    margin : float, optional
        Smallest accepted ``|det|`` at the final time, so that labels near the
        conjugate locus (where nearby optima fold over) are left out.

    Returns
    -------
    bool
        ``True`` if the determinant keeps one sign on the sampling grid and
        stays above ``margin`` in size at the final time.
    """
    if not np.all(np.isfinite(dets)):
        return False
    signs = np.sign(dets)
    return bool(np.all(signs == signs[-1]) and abs(dets[-1]) > margin)


def has_no_conjugate_point(ext: Extremal, margin: float = 1e-6) -> bool:
    """Tell whether a minimum-time extremal is free of conjugate points on ``(0, T]``."""
    return conjugate_free(time_optimal_jacobi_determinants(ext), margin)


def revolutions(ext: Extremal) -> float:
    """Time of flight in periods of the departure osculating orbit (``inf`` if unbound)."""
    r = float(np.linalg.norm(ext.start[:3]))
    energy = 0.5 * float(np.dot(ext.start[3:6], ext.start[3:6])) - 1.0 / r
    if energy >= 0.0:
        return math.inf
    return float(ext.duration / (2.0 * math.pi * (-0.5 / energy) ** 1.5))


__all__ = [
    "MAX_SWITCHES",
    "STATE_DIM",
    "Extremal",
    "conjugate_free",
    "has_no_conjugate_point",
    "mass_optimal_backward",
    "mass_optimal_forward",
    "revolutions",
    "time_optimal_forward",
    "time_optimal_jacobi_determinants",
]
