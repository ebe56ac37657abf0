"""State and costate equations of the minimum-mass and minimum-time problems.

Everything here works in per-sample canonical units: the length unit is a
reference radius ``L``, the time unit ``sqrt(L**3 / mu)`` (so that ``mu = 1``)
and the mass unit a reference mass. The 14 components of the augmented state
are ``r (3), v (3), m, lambda_r (3), lambda_v (3), lambda_m``.

Pontryagin's principle with the Hamiltonian

``H = lambda_0 * L + lambda_r . v + lambda_v . (-r / |r|**3 + T u / m i) - lambda_m T u / c``

(``L = T u / c`` for minimum mass, ``L = 1`` for minimum time) gives the thrust
direction ``i = -lambda_v / |lambda_v|`` (the primer vector) and, for minimum
mass with ``lambda_0 = 1``, the throttle ``u = 1`` where the switching function
``S = 1 - lambda_m - c |lambda_v| / m`` is negative and ``u = 0`` where it is
positive. The throttle is a runtime parameter of the Taylor integrator and is
flipped at the zeros of ``S``, located as terminal events, so that bang-bang
extremals are integrated exactly instead of through a smoothed throttle.

Two independent codings of the same equations exist on purpose: heyoka
expressions (JIT-compiled Taylor integrator, used to generate extremals) and
plain Python floats (used by the Fortran DOP853 of :mod:`scipy` to verify
them), so that a slip in one of them shows up as a failed verification.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Sequence
from typing import Any

import heyoka as hy  # type: ignore[import-untyped]
import numpy as np
from numpy.typing import NDArray

STATE_DIM = 14
#: Parameter slots of the heyoka integrators: ``[mu, Tmax, c, throttle]``.
PAR_MU, PAR_TMAX, PAR_C, PAR_U = 0, 1, 2, 3

FloatArray = NDArray[np.float64]


def _expressions(smoothed: bool = False) -> tuple[list[tuple[Any, Any]], Any]:
    """Build the augmented dynamics and the switching function as heyoka expressions.

    With ``smoothed`` the throttle is no longer the runtime parameter ``u``
    but the maximiser of the Hamiltonian with a logarithmic barrier of weight
    ``eps`` (held in the same parameter slot) on the running cost,
    ``u = 2 eps / (S + 2 eps + sqrt(S**2 + 4 eps**2))``: a smooth function of
    the state that tends to the bang-bang throttle as ``eps`` goes to zero.
    Because that ``u`` makes ``dH/du`` vanish, the costate equations keep the
    form they have for a fixed throttle.
    """
    x, y, z, vx, vy, vz, m, lx, ly, lz, lvx, lvy, lvz, lm = hy.make_vars(
        "x",
        "y",
        "z",
        "vx",
        "vy",
        "vz",
        "m",
        "lx",
        "ly",
        "lz",
        "lvx",
        "lvy",
        "lvz",
        "lm",
    )
    mu, tmax, c, u = hy.par[PAR_MU], hy.par[PAR_TMAX], hy.par[PAR_C], hy.par[PAR_U]
    r2 = x * x + y * y + z * z
    r = hy.sqrt(r2)
    r3 = r2 * r
    r5 = r3 * r2
    lvn = hy.sqrt(lvx * lvx + lvy * lvy + lvz * lvz)
    switching = 1.0 - lm - c * lvn / m
    if smoothed:
        eps = u
        u = 2.0 * eps / (switching + 2.0 * eps + hy.sqrt(switching * switching + 4.0 * eps * eps))
    acc = tmax * u / (m * lvn)
    rdotlv = x * lvx + y * lvy + z * lvz
    sys = [
        (x, vx),
        (y, vy),
        (z, vz),
        (vx, -mu * x / r3 - acc * lvx),
        (vy, -mu * y / r3 - acc * lvy),
        (vz, -mu * z / r3 - acc * lvz),
        (m, -tmax * u / c),
        # lambda_r' = -(d g / d r)^T lambda_v with the symmetric gravity gradient.
        (lx, mu * lvx / r3 - 3.0 * mu * x * rdotlv / r5),
        (ly, mu * lvy / r3 - 3.0 * mu * y * rdotlv / r5),
        (lz, mu * lvz / r3 - 3.0 * mu * z * rdotlv / r5),
        (lvx, -lx),
        (lvy, -ly),
        (lvz, -lz),
        (lm, -tmax * u * lvn / (m * m)),
    ]
    return sys, switching


@functools.cache
def taylor_integrator(with_switch_event: bool) -> Any:
    """Return this process's cached heyoka integrator of the augmented dynamics.

    Parameters
    ----------
    with_switch_event : bool
        Whether the zeros of the switching function stop the integration
        (needed for minimum-mass extremals, whose throttle flips there).

    Returns
    -------
    heyoka.taylor_adaptive
        Integrator at machine-precision tolerance. It is mutable shared state:
        callers set ``state``, ``time`` and ``pars`` before every use.
    """
    sys, switching = _expressions()
    events = [hy.t_event(switching)] if with_switch_event else []
    return hy.taylor_adaptive(
        sys, [1.0] + [0.0] * (STATE_DIM - 1), pars=[1.0, 0.0, 1.0, 1.0], t_events=events
    )


@functools.cache
def smoothed_integrator() -> Any:
    """Return this process's cached heyoka integrator of the smoothed minimum-mass flow.

    The parameter slot :data:`PAR_U` holds the barrier weight ``eps`` (see
    :func:`_expressions`); the other slots are those of :func:`taylor_integrator`.
    """
    sys, _ = _expressions(smoothed=True)
    return hy.taylor_adaptive(sys, [1.0] + [0.0] * (STATE_DIM - 1), pars=[1.0, 0.0, 1.0, 1.0])


def smoothed_throttle(switching: float, eps: float) -> float:
    """Throttle of the smoothed flow for a switching-function value (see :func:`_expressions`)."""
    return 2.0 * eps / (switching + 2.0 * eps + math.sqrt(switching * switching + 4.0 * eps * eps))


def switching_function(state: Sequence[float] | FloatArray, c: float) -> float:
    """Evaluate ``S = 1 - lambda_m - c |lambda_v| / m`` (thrust on where negative)."""
    lvn = math.sqrt(state[10] ** 2 + state[11] ** 2 + state[12] ** 2)
    return float(1.0 - state[13] - c * lvn / state[6])


def reduced_hamiltonian(
    state: Sequence[float] | FloatArray, tmax: float, c: float, u: float
) -> float:
    """Evaluate the Hamiltonian without the cost term ``lambda_0 * L``.

    Parameters
    ----------
    state : array_like
        Augmented state (14 values, canonical units, ``mu = 1``).
    tmax, c : float
        Maximum thrust and exhaust speed in canonical units.
    u : float
        Throttle in ``[0, 1]``.

    Returns
    -------
    float
        ``lambda_r . v + lambda_v . (g + T u / m i) - lambda_m T u / c``.
    """
    x, y, z, vx, vy, vz, m = (float(s) for s in state[:7])
    lx, ly, lz, lvx, lvy, lvz, lm = (float(s) for s in state[7:])
    r = math.sqrt(x * x + y * y + z * z)
    r3 = r * r * r
    lvn = math.sqrt(lvx * lvx + lvy * lvy + lvz * lvz)
    grav = -(lvx * x + lvy * y + lvz * z) / r3
    return lx * vx + ly * vy + lz * vz + grav - tmax * u * lvn / m - lm * tmax * u / c


def python_rhs(tmax: float, c: float, u: float) -> Callable[[float, Sequence[float]], list[float]]:
    """Return the augmented dynamics as a plain-float function for scipy's integrators.

    Parameters
    ----------
    tmax, c : float
        Maximum thrust and exhaust speed in canonical units (``mu = 1``).
    u : float
        Throttle held constant over the segment being integrated.

    Returns
    -------
    callable
        ``f(t, y) -> dy/dt`` on the 14-component augmented state.
    """
    thrust = tmax * u
    mdot = -thrust / c

    def rhs(_t: float, s: Sequence[float]) -> list[float]:
        x, y, z, vx, vy, vz, m, lx, ly, lz, lvx, lvy, lvz, _lm = s
        r2 = x * x + y * y + z * z
        ir3 = 1.0 / (r2 * math.sqrt(r2))
        lvn = math.sqrt(lvx * lvx + lvy * lvy + lvz * lvz)
        k = thrust / (m * lvn)
        q = 3.0 * (x * lvx + y * lvy + z * lvz) / r2
        return [
            vx,
            vy,
            vz,
            -x * ir3 - k * lvx,
            -y * ir3 - k * lvy,
            -z * ir3 - k * lvz,
            mdot,
            (lvx - q * x) * ir3,
            (lvy - q * y) * ir3,
            (lvz - q * z) * ir3,
            -lx,
            -ly,
            -lz,
            -thrust * lvn / (m * m),
        ]

    return rhs
