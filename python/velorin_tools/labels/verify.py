"""Independent verification of extremals with a different integrator and coding.

The control history of an extremal is fully described by its departure
costates, its switching times and its first throttle value: between switches
the thrust points along ``-lambda_v``. Each label is replayed forward from the
departure state by the Fortran DOP853 of :mod:`scipy` (an explicit Runge-Kutta
method, unrelated to heyoka's Taylor series, and forward where minimum-mass
extremals were generated backward), on the plain-float equations of
:func:`.dynamics.python_rhs`. The replay must reach the arrival state with the
labelled mass at the labelled time, and on the way it must satisfy the
Pontryagin conditions that make the label a candidate optimum: the throttle
agrees with the sign of the switching function, the Hamiltonian keeps its
value, and the free-final-mass condition ``lambda_m(T) = 0`` holds.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np
from scipy.integrate import ode

from .dynamics import FloatArray, python_rhs, reduced_hamiltonian, switching_function
from .extremals import Extremal


@dataclass(frozen=True)
class Tolerances:
    """Acceptance limits of the verification (all relative, dimensionless).

    Attributes
    ----------
    position, velocity : float
        Limits on ``|r - r2| / |r2|`` and ``|v - v2| / |v2|`` at arrival.
    mass : float
        Limit on ``|m - mf| / m0`` at arrival, which bounds the relative error
        of ``m0 / mf`` and so of the label.
    pmp : float
        Limit on the Hamiltonian drift, on ``|lambda_m(T)|`` and on a wrong
        sign of the switching function, each relative to the size of the
        costates.
    integrator : float
        Relative and absolute tolerance of DOP853 in canonical units.
    """

    position: float = 1e-8
    velocity: float = 1e-8
    mass: float = 1e-10
    pmp: float = 1e-7
    integrator: float = 1e-13


DEFAULT_TOLERANCES = Tolerances()


@dataclass(frozen=True)
class Verification:
    """Outcome of replaying one extremal.

    Attributes
    ----------
    ok : bool
        Whether every check passed.
    position, velocity, mass : float
        Relative arrival errors as defined in :class:`Tolerances`.
    pmp : float
        Largest relative violation of the Pontryagin checks.
    final : ndarray
        Replayed augmented state at arrival.
    """

    ok: bool
    position: float
    velocity: float
    mass: float
    pmp: float
    final: FloatArray


def _integrate(
    y0: FloatArray,
    t0: float,
    times: list[float],
    tmax: float,
    c: float,
    u: float,
    tol: float,
) -> list[FloatArray] | None:
    solver = ode(python_rhs(tmax, c, u))
    solver.set_integrator("dop853", rtol=tol, atol=tol, nsteps=1_000_000)
    solver.set_initial_value(y0, t0)
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for t in times:
            y = solver.integrate(t)
            if not solver.successful():
                return None
            out.append(np.array(y, dtype=float))
    return out


def verify_extremal(
    ext: Extremal, tol: Tolerances = DEFAULT_TOLERANCES, samples_per_segment: int = 4
) -> Verification:
    """Replay an extremal with DOP853 and check its arrival and its optimality conditions.

    Parameters
    ----------
    ext : Extremal
        Extremal to check, in canonical units.
    tol : Tolerances, optional
        Acceptance limits.
    samples_per_segment : int, optional
        Interior points per constant-throttle segment at which the sign of the
        switching function is compared with the throttle.

    Returns
    -------
    Verification
        Errors and the overall verdict.
    """
    y = np.array(ext.start, dtype=float)
    lam_scale = float(np.linalg.norm(y[7:13])) + abs(float(y[13]))
    time_optimal = ext.time_optimal
    worst_sign = 0.0
    worst_h = 0.0
    h_ref: float | None = None
    for t0, t1, u in ext.throttle_segments():
        inner = [
            t0 + (t1 - t0) * (k + 1) / (samples_per_segment + 1)
            for k in range(samples_per_segment)
        ]
        states = _integrate(y, t0, [*inner, t1], ext.tmax, ext.c, u, tol.integrator)
        if states is None:
            return Verification(False, math.inf, math.inf, math.inf, math.inf, y)
        for s in states:
            sf = switching_function(s, ext.c)
            if not time_optimal:
                # Thrust must be on exactly where S < 0 (scaled by lambda_0 = 1).
                worst_sign = max(worst_sign, sf if u > 0.5 else -sf)
            cost = ext.lambda0 * (1.0 if time_optimal else ext.tmax * u / ext.c)
            h = cost + reduced_hamiltonian(s, ext.tmax, ext.c, u)
            if h_ref is None:
                h_ref = 0.0 if time_optimal else h
            worst_h = max(worst_h, abs(h - h_ref))
        y = states[-1]
    r2, v2 = ext.end[:3], ext.end[3:6]
    pos = float(np.linalg.norm(y[:3] - r2) / np.linalg.norm(r2))
    vel = float(np.linalg.norm(y[3:6] - v2) / np.linalg.norm(v2))
    mass = abs(float(y[6] - ext.end[6])) / float(ext.start[6])
    scale = lam_scale * (1.0 + ext.tmax / ext.c) + ext.lambda0
    pmp = max(
        worst_sign / (1.0 + lam_scale), worst_h / scale, abs(float(y[13])) / lam_scale
    )
    ok = (
        pos <= tol.position
        and vel <= tol.velocity
        and mass <= tol.mass
        and pmp <= tol.pmp
    )
    return Verification(bool(ok), pos, vel, mass, pmp, y)
