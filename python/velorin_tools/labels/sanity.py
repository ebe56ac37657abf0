"""Checks that no setting can tune: the impulsive limit and tmin against thrust.

For fixed end states, a shooting method on the same extremal flow as the
generator (:mod:`.extremals`) finds the minimum-mass transfer at a sequence of
thrust levels, continued downward from a nearly impulsive start built from the
two-impulse Lambert arc of :mod:`lamberthub` (an independent peer), and the
minimum-time transfer continued upward in thrust from the slowest level. Each
converged solution is then labelled by the generator's own backward
integration and replayed by :mod:`.verify`. Expected, whatever the settings:

* as ``Tmax / m0`` grows, the minimum-mass Delta-v falls towards the
  two-impulse Lambert Delta-v and, on short transfers where two impulses are
  optimal (primer vector of the Lambert arc at most 1 in size, Lawden's
  condition), stays above it;
* ``tmin`` decreases as the thrust grows, and stays below the time of flight
  at every thrust where the fixed-time minimum-mass problem was solved.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.optimize import least_squares  # type: ignore[import-untyped]

from .domain import AU, MU_SUN, Units, elements_to_state
from .dynamics import PAR_C, PAR_TMAX, PAR_U, FloatArray, taylor_integrator
from .extremals import (
    Extremal,
    conjugate_free,
    mass_optimal_backward,
    time_optimal_forward,
    time_optimal_jacobi_determinants,
)
from .verify import verify_extremal


def lambert_arc(
    r1: FloatArray, r2: FloatArray, tof: float, mu: float
) -> tuple[FloatArray, FloatArray]:
    """Zero-revolution prograde Lambert arc from :func:`lamberthub.izzo2015`."""
    from lamberthub import izzo2015  # type: ignore[import-untyped]

    v1, v2 = izzo2015(
        mu, np.asarray(r1, float), np.asarray(r2, float), float(tof), M=0, prograde=True
    )
    return np.asarray(v1, dtype=float), np.asarray(v2, dtype=float)


def lambert_delta_v(
    r1: FloatArray,
    v1: FloatArray,
    r2: FloatArray,
    v2: FloatArray,
    tof: float,
    mu: float,
) -> float:
    """Two-impulse Delta-v of the zero-revolution prograde Lambert arc."""
    w1, w2 = lambert_arc(r1, r2, tof, mu)
    return float(np.linalg.norm(w1 - v1) + np.linalg.norm(v2 - w2))


def _coast_costate_map(
    r1: FloatArray, w1: FloatArray, tof: float
) -> tuple[FloatArray, FloatArray, float]:
    """Linear map of coasting costates and the peak primer size of the Lambert arc."""
    ta = taylor_integrator(False)
    ta.pars[PAR_TMAX] = 0.0
    ta.pars[PAR_C] = 1.0
    ta.pars[PAR_U] = 0.0
    base = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0])

    def flow(lam: FloatArray, grid: FloatArray) -> FloatArray:
        ta.time = 0.0
        ta.state[:] = np.concatenate([r1, w1, [1.0], lam, [0.0]])
        out: FloatArray = ta.propagate_grid(grid)[-1]
        return out

    ends = [flow(base + e, np.array([0.0, tof]))[-1, 10:13] for e in np.eye(6)]
    ref = flow(base, np.array([0.0, tof]))[-1, 10:13]
    jac = np.column_stack([e - ref for e in ends])
    return jac[:, :3], jac[:, 3:], 0.0


def impulsive_guess(
    start7: FloatArray, target6: FloatArray, tof: float, c: float
) -> tuple[FloatArray, float, float]:
    """Costates of a nearly impulsive minimum-mass transfer along the Lambert arc.

    Parameters
    ----------
    start7 : ndarray
        Departure ``r, v, m`` in canonical units.
    target6 : ndarray
        Arrival ``r, v``.
    tof : float
        Time of flight.
    c : float
        Exhaust speed.

    Returns
    -------
    lam7 : ndarray
        Departure costates whose primer vector points along both impulses.
    delta_v : float
        Two-impulse Lambert Delta-v.
    primer_peak : float
        Largest primer size on the coasting Lambert arc, normalised to 1 at
        the impulses (at most 1: the two-impulse transfer is optimal).
    """
    r1, v1 = start7[:3], start7[3:6]
    r2, v2 = target6[:3], target6[3:6]
    w1, w2 = lambert_arc(r1, r2, tof, 1.0)
    dv1, dv2 = w1 - v1, v2 - w2
    delta_v = float(np.linalg.norm(dv1) + np.linalg.norm(dv2))
    a_map, b_map, _ = _coast_costate_map(r1, w1, tof)
    # Primer p = -lambda_v (c / m): unit along each impulse, and, near the
    # impulsive limit, |lambda_v| ~ mf / c at both ends.
    scale = start7[6] * math.exp(-delta_v / c) / c
    lam_v0 = -scale * dv1 / np.linalg.norm(dv1)
    lam_vt = -scale * dv2 / np.linalg.norm(dv2)
    lam_r0 = np.linalg.solve(a_map, lam_vt - b_map @ lam_v0)
    peak = _primer_peak(r1, w1, np.concatenate([lam_r0, lam_v0]), tof, scale)
    lam_m0 = 1.0 - math.exp(-delta_v / c)
    return np.concatenate([lam_r0, lam_v0 * 1.01, [lam_m0]]), delta_v, peak


def _primer_peak(
    r1: FloatArray, w1: FloatArray, lam6: FloatArray, tof: float, scale: float
) -> float:
    ta = taylor_integrator(False)
    ta.pars[PAR_TMAX] = 0.0
    ta.pars[PAR_U] = 0.0
    ta.time = 0.0
    ta.state[:] = np.concatenate([r1, w1, [1.0], lam6, [0.0]])
    states = ta.propagate_grid(np.linspace(0.0, tof, 201))[-1]
    return float(np.max(np.linalg.norm(states[:, 10:13], axis=1)) / scale)


def solve_mass_optimal(
    start7: FloatArray,
    target6: FloatArray,
    tof: float,
    tmax: float,
    c: float,
    guess7: FloatArray,
) -> Extremal | None:
    """Shoot on the departure costates for the minimum-mass transfer between fixed states.

    Returns
    -------
    Extremal or None
        The converged extremal (arrival within ``1e-10`` in canonical units and
        ``lambda_m(T) = 0``), or ``None``.
    """
    from .forward import shoot_mass_optimal

    return shoot_mass_optimal(start7, target6, tof, tmax, c, guess7, max_nfev=4000)


def solve_time_optimal(
    start7: FloatArray,
    target6: FloatArray,
    tmax: float,
    c: float,
    guess_lam6: FloatArray,
    guess_t: float,
) -> Extremal | None:
    """Shoot on the costate direction and the final time for the minimum-time transfer.

    Returns
    -------
    Extremal or None
        The converged normal extremal, or ``None``.
    """

    def residual(z: FloatArray) -> FloatArray:
        if z[6] <= 0.0:
            return np.full(7, 1e3)
        ta = taylor_integrator(False)
        ta.time = 0.0
        ta.state[:] = np.concatenate([start7, z[:6], [0.0]])
        ta.pars[PAR_TMAX] = tmax
        ta.pars[PAR_C] = c
        ta.pars[PAR_U] = 1.0
        ta.propagate_until(float(z[6]))
        end = np.array(ta.state)
        return np.concatenate([end[:6] - target6, [float(np.dot(z[:6], z[:6])) - 1.0]])

    z0 = np.concatenate([guess_lam6 / np.linalg.norm(guess_lam6), [guess_t]])
    sol = least_squares(
        residual, z0, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=4000
    )
    if not np.max(np.abs(sol.fun)) < 1e-10:
        return None
    return time_optimal_forward(start7, sol.x[:6], float(sol.x[6]), tmax, c)


@dataclass(frozen=True)
class CaseRow:
    """One thrust level of one sanity case (SI units).

    Attributes
    ----------
    case : str
        Case name.
    accel : float
        ``Tmax / m0`` (m/s^2).
    tof : float
        Time of flight of the minimum-mass problem (s).
    delta_v : float
        Generator's minimum-mass label (m/s); NaN where not solved.
    lambert_delta_v : float
        Two-impulse Lambert Delta-v (m/s).
    primer_peak : float
        Peak primer size on the Lambert arc (at most 1: two impulses optimal).
    tmin : float
        Generator's minimum-time label (s); NaN where not solved.
    verified : bool
        Whether every label of the row passed the independent replay.
    """

    case: str
    accel: float
    tof: float
    delta_v: float
    lambert_delta_v: float
    primer_peak: float
    tmin: float
    verified: bool


#: Sanity geometries: departure and arrival elements (a in AU, angles in degrees)
#: and the time of flight in departure periods.
CASES: dict[str, tuple[tuple[float, ...], tuple[float, ...], float]] = {
    "1.0 AU -> 1.25 AU, 0.30 period": (
        (1.0, 0.02, 0.0, 0.0, 0.0, 0.0),
        (1.25, 0.10, 3.0, 0.0, 10.0, 80.0),
        0.30,
    ),
    "2.5 AU -> 2.2 AU, 0.20 period": (
        (2.5, 0.10, 5.0, 40.0, 0.0, 10.0),
        (2.2, 0.05, 8.0, 40.0, 20.0, 80.0),
        0.20,
    ),
}
#: Thrust levels (canonical accelerations relative to local gravity), high to low.
LEVELS = (8.0, 4.0, 2.0, 1.0, 2.0**-0.5, 0.5, 2.0**-1.5, 0.25, 2.0**-2.5, 0.125)
EXHAUST = 30e3


def sanity_cases(
    cases: dict[str, tuple[tuple[float, ...], tuple[float, ...], float]] | None = None,
    levels: tuple[float, ...] = LEVELS,
) -> list[CaseRow]:
    """Solve every case at every thrust level (relative to local gravity, decreasing).

    Returns
    -------
    list of CaseRow
        Rows in case order, thrust decreasing.
    """
    rows: list[CaseRow] = []
    for name, (dep, arr, periods) in (cases or CASES).items():
        rows.extend(_one_case(name, dep, arr, periods, levels))
    return rows


def _state(el: tuple[float, ...]) -> tuple[FloatArray, FloatArray]:
    a, e, i, raan, argp, mean = el
    return elements_to_state(
        a * AU,
        e,
        math.radians(i),
        math.radians(raan),
        math.radians(argp),
        math.radians(mean),
        MU_SUN,
    )


def _one_case(
    name: str,
    dep: tuple[float, ...],
    arr: tuple[float, ...],
    periods: float,
    levels: tuple[float, ...],
) -> list[CaseRow]:
    r1, v1 = _state(dep)
    r2, v2 = _state(arr)
    units = Units.at(float(np.linalg.norm(r1)), 1.0, MU_SUN)
    start7 = np.concatenate([r1 / units.length, v1 / units.speed, [1.0]])
    target6 = np.concatenate([r2 / units.length, v2 / units.speed])
    tof = periods * 2.0 * math.pi * (dep[0] * AU / units.length) ** 1.5
    c = EXHAUST / units.speed
    guess, dv_lambert_nd, peak = impulsive_guess(start7, target6, tof, c)
    lam: FloatArray | None = guess
    dv_lambert = lambert_delta_v(r1, v1, r2, v2, tof * units.time, MU_SUN)
    solved: list[tuple[float, Extremal | None]] = []
    for level in levels:
        ext = solve_mass_optimal(start7, target6, tof, level, c, lam) if lam is not None else None
        solved.append((level, ext))
        lam = ext.start[7:] if ext is not None else None
    # Minimum time, continued upward from the slowest level solved with mass
    # optimality, where the thrust nearly never stops and tmin is close to tof.
    tmin: dict[float, float] = {}
    verified: dict[float, bool] = {}
    good = [(lv, e) for lv, e in solved if e is not None]
    if good:
        # Quarter-octave steps keep each shooting close to the previous solution,
        # first up, then down from the slowest level solved with mass optimality.
        for direction in (2.0**0.25, 2.0**-0.25):
            guess_lam, guess_t = good[-1][1].start[7:13], tof
            level = good[-1][0] if direction > 1.0 else good[-1][0] * direction
            while levels[-1] / 1.0001 <= level <= levels[0] * 1.0001:
                top = solve_time_optimal(start7, target6, level, c, guess_lam, guess_t)
                if top is None:
                    break
                key = min(levels, key=lambda lv: abs(math.log(lv / level)))
                if math.isclose(level, key, rel_tol=1e-9) and conjugate_free(
                    time_optimal_jacobi_determinants(top)
                ):
                    tmin[key] = top.duration * units.time
                    verified[key] = verify_extremal(top).ok
                guess_lam, guess_t = top.start[7:13], top.duration
                level *= direction
    rows = []
    for level, ext in solved:
        dv = math.nan
        ok = verified.get(level, True)
        if ext is not None:
            # Label the solved geometry the way the generator does: backward
            # from the arrival state and costates, then replayed.
            back = mass_optimal_backward(ext.end[:7], ext.end[7:13], tof, level, c)
            if back is not None:
                dv = EXHAUST * math.log(back.start[6] / back.end[6])
                ok = (
                    ok
                    and verify_extremal(back).ok
                    and bool(np.allclose(back.start[:7], start7, atol=1e-8))
                )
        rows.append(
            CaseRow(
                name,
                level * units.acceleration,
                tof * units.time,
                dv,
                dv_lambert,
                peak,
                tmin.get(level, math.nan),
                ok,
            )
        )
    del dv_lambert_nd
    return rows


def markdown_table(rows: list[CaseRow]) -> str:
    """Format sanity rows as a Markdown table."""
    lines = [
        "| case | Tmax/m0 (m/s²) | Δv (m/s) | Lambert Δv (m/s) | Δv / Lambert | Lambert primer peak"
        " | tmin (days) | tof (days) | fuel-out c/(Tmax/m0) (days) | verified |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r.case} | {r.accel:.3e} | {r.delta_v:.2f} | {r.lambert_delta_v:.2f} | "
            f"{r.delta_v / r.lambert_delta_v:.5f} | {r.primer_peak:.3f} | {r.tmin / 86400.0:.3f} | "
            f"{r.tof / 86400.0:.2f} | {EXHAUST / r.accel / 86400.0:.1f} | "
            f"{'yes' if r.verified else 'no'} |"
        )
    return "\n".join(lines)
