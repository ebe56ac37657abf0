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
from scipy.integrate import ode  # type: ignore[import-untyped]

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
            t0 + (t1 - t0) * (k + 1) / (samples_per_segment + 1) for k in range(samples_per_segment)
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
    pmp = max(worst_sign / (1.0 + lam_scale), worst_h / scale, abs(float(y[13])) / lam_scale)
    ok = pos <= tol.position and vel <= tol.velocity and mass <= tol.mass and pmp <= tol.pmp
    return Verification(bool(ok), pos, vel, mass, pmp, y)


@dataclass(frozen=True)
class Replay:
    """Arrival errors of a stored record replayed from its inputs and costates.

    Attributes
    ----------
    position, velocity : float
        ``|r - r2| / |r2|`` and ``|v - v2| / |v2|`` at the labelled time.
    label : float
        Relative difference between the replayed and the stored label
        (Delta-v for minimum mass; 0 for minimum time, whose label is the
        replayed duration itself).
    switches : int
        Throttle switches found by the replay.
    """

    position: float
    velocity: float
    label: float
    switches: int


def replay_record(
    inputs: FloatArray,
    costates: FloatArray,
    unit_length: float,
    label: float,
    time_optimal: bool,
    rtol: float = 1e-12,
) -> Replay:
    """Replay a stored record with scipy's DOP853 (`solve_ivp`) and its own switch detection.

    Nothing of the generator's integration is reused: the throttle switches
    are found by ``solve_ivp``'s event location on the switching function,
    starting from the stored departure state and costates only.

    Parameters
    ----------
    inputs : ndarray
        The 17 stored inputs (SI).
    costates : ndarray
        Stored departure costates (canonical units of ``unit_length``, unit
        initial mass).
    unit_length : float
        Stored canonical length unit (m).
    label : float
        Stored label (Delta-v in m/s or tmin in s).
    time_optimal : bool
        Whether the record is a minimum-time one.
    rtol : float, optional
        Relative (and absolute, in canonical units) tolerance of DOP853.

    Returns
    -------
    Replay
        Arrival and label errors.
    """
    from scipy.integrate import solve_ivp

    from .domain import Units

    units = Units.at(unit_length, float(inputs[13]), float(inputs[16]))
    state = np.concatenate([inputs[0:3] / units.length, inputs[3:6] / units.speed, [1.0], costates])
    tmax = float(inputs[14]) / units.force
    c = float(inputs[15]) / units.speed
    duration = (label if time_optimal else float(inputs[12])) / units.time
    t = 0.0
    u = 1.0 if time_optimal or switching_function(state, c) < 0.0 else 0.0
    switches = 0
    while True:
        rhs = python_rhs(tmax, c, u)

        def event(_t: float, s: FloatArray) -> float:
            return switching_function(s, c)

        event.terminal = True  # type: ignore[attr-defined]
        # Thrusting ends where S rises through zero, coasting where it falls;
        # the direction also keeps the root just left from firing again.
        event.direction = 1.0 if u > 0.5 else -1.0  # type: ignore[attr-defined]
        sol = solve_ivp(
            rhs,
            (t, duration),
            state,
            method="DOP853",
            rtol=rtol,
            atol=rtol,
            events=None if time_optimal else event,
        )
        state = sol.y[:, -1]
        t = float(sol.t[-1])
        if time_optimal or sol.status == 0 or t >= duration:
            break
        switches += 1
        u = 1.0 - u
        if switches > 100:
            break
    r2, v2 = inputs[6:9] / units.length, inputs[9:12] / units.speed
    pos = float(np.linalg.norm(state[:3] - r2) / np.linalg.norm(r2))
    vel = float(np.linalg.norm(state[3:6] - v2) / np.linalg.norm(v2))
    if time_optimal:
        err = 0.0
    else:
        dv = float(inputs[15]) * math.log(1.0 / float(state[6]))
        err = abs(dv - label) / max(abs(label), 1e-300)
    return Replay(pos, vel, err, switches)
