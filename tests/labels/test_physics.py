"""The equations and conversions, each against a computation that shares no code with it."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from velorin_tools.labels.domain import AU, MU_SUN, elements_to_state
from velorin_tools.labels.dynamics import (
    PAR_C,
    PAR_TMAX,
    PAR_U,
    python_rhs,
    reduced_hamiltonian,
    taylor_integrator,
)


def _random_state(rng: np.random.Generator) -> np.ndarray:
    r = rng.normal(size=3)
    r *= rng.uniform(0.7, 1.5) / np.linalg.norm(r)
    return np.concatenate([r, rng.normal(size=3), [rng.uniform(0.5, 1.0)], rng.normal(size=7)])


@pytest.mark.parametrize("u", [0.0, 1.0])
def test_both_codings_are_hamiltons_equations(rng: np.random.Generator, u: float) -> None:
    # dx/dt = dH/dlambda and dlambda/dt = -dH/dx, with H differentiated numerically;
    # the heyoka expressions and the plain-float right-hand side must both match.
    tmax, c = 0.03, 0.9
    ta = taylor_integrator(False)
    for _ in range(5):
        s = _random_state(rng)
        h = 1e-6

        def ham(v: np.ndarray) -> float:
            return reduced_hamiltonian(v, tmax, c, u) + tmax * u / c

        grad = np.array([(ham(s + h * e) - ham(s - h * e)) / (2 * h) for e in np.eye(14)])
        expected = np.concatenate([grad[7:], -grad[:7]])
        ta.time = 0.0
        ta.state[:] = s
        ta.pars[PAR_TMAX], ta.pars[PAR_C], ta.pars[PAR_U] = tmax, c, u
        ta.step(1e-12, write_tc=True)  # Taylor coefficients at the starting point
        heyoka_rate = np.array(ta.tc)[:, 1]
        np.testing.assert_allclose(
            python_rhs(tmax, c, u)(0.0, list(s)), expected, rtol=1e-6, atol=1e-7
        )
        np.testing.assert_allclose(heyoka_rate, expected, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize(
    ("a_au", "e", "i_deg", "mean_deg"),
    [(1.0, 0.0, 0.0, 0.0), (2.7, 0.3, 30.0, 200.0), (0.8, 0.15, 12.0, 95.0)],
)
def test_elements_follow_the_two_body_flow(
    a_au: float, e: float, i_deg: float, mean_deg: float
) -> None:
    # Advancing the mean anomaly must equal integrating Newton's equations.
    a = a_au * AU
    args = (a, e, math.radians(i_deg), 0.7, 1.9)
    r0, v0 = elements_to_state(*args, math.radians(mean_deg), MU_SUN)
    dt = 0.37 * 2 * math.pi * math.sqrt(a**3 / MU_SUN)
    mean1 = math.radians(mean_deg) + dt * math.sqrt(MU_SUN / a**3)
    r1, v1 = elements_to_state(*args, mean1, MU_SUN)

    def newton(_t: float, y: np.ndarray) -> np.ndarray:
        return np.concatenate([y[3:], -MU_SUN * y[:3] / np.linalg.norm(y[:3]) ** 3])

    sol = solve_ivp(
        newton,
        (0, dt),
        np.concatenate([r0, v0]),
        method="DOP853",
        rtol=1e-12,
        atol=1e-3,
    )
    np.testing.assert_allclose(sol.y[:3, -1], r1, rtol=0, atol=1e-8 * a)
    np.testing.assert_allclose(sol.y[3:, -1], v1, rtol=0, atol=1e-8 * np.linalg.norm(v0))


def test_an_extremal_falling_into_the_central_body_is_given_up() -> None:
    """A draw met in a steered chunk: integrated backward it dives to r ~ 1e-19 (canonical
    units) and would shrink its steps without end, stalling the chunk for good."""
    from velorin_tools.labels.extremals import mass_optimal_backward

    end7 = [0.23625476921204147, 0.6410053779026821, -0.05121886011855835, -1.1120070739815826,
            0.11424767425122934, -0.045524191948625614, 1.0]  # fmt: skip
    lam6 = [-0.7864487125114352, -1.4211817377269929, 0.20210762422765516, 0.6263036184473081,
            0.08003397819260842, -0.047266721999631604]  # fmt: skip
    assert mass_optimal_backward(np.array(end7), np.array(lam6), 5.591497757461877,
                                 3.78548746769411, 1.8988440437921617) is None  # fmt: skip
