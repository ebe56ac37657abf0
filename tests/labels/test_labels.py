"""Labels: replayed independently, faults caught, and the limits no setting can tune."""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest
from velorin_tools.labels.chunks import Chunk
from velorin_tools.labels.domain import DEFAULT_DOMAIN
from velorin_tools.labels.extremals import Extremal, mass_optimal_backward
from velorin_tools.labels.samples import (
    STATUS_INFEASIBLE,
    STATUS_OPTIMAL,
    draw_mass_optimal,
)
from velorin_tools.labels.sanity import CASES, sanity_cases
from velorin_tools.labels.verify import (
    DEFAULT_TOLERANCES,
    replay_record,
    verify_extremal,
)

REPLAY_TOL = 1e-8


@pytest.mark.parametrize("problem", ["mass", "time"])
def test_stored_records_replay_with_scipy(
    problem: str, mass_chunk: Chunk, time_chunk: Chunk
) -> None:
    # From the stored SI inputs and departure costates alone, solve_ivp's DOP853
    # with its own switch detection must reach the stored arrival state with the
    # stored label.
    chunk = mass_chunk if problem == "mass" else time_chunk
    optimal = chunk.status == STATUS_OPTIMAL
    assert optimal.sum() >= 10
    for k in np.flatnonzero(optimal):
        rep = replay_record(
            chunk.inputs[k],
            chunk.aux["costates"][k],
            chunk.aux["unit_length"][k],
            chunk.labels[k],
            problem == "time",
        )
        assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL and rep.label < REPLAY_TOL, (
            k,
            rep,
        )
        assert rep.switches == chunk.aux["switches"][k]
    # Delta-v never exceeds what the thrust could deliver in the time of flight.
    if problem == "mass":
        x = chunk.inputs[optimal]
        full_thrust = -x[:, 15] * np.log1p(-x[:, 14] / x[:, 13] * x[:, 12] / x[:, 15])
        assert np.all(chunk.labels[optimal] <= full_thrust * (1 + 1e-9))


def test_infeasible_records_are_marked(mass_chunk: Chunk) -> None:
    bad = mass_chunk.status == STATUS_INFEASIBLE
    assert bad.sum() == 2 and np.all(np.isnan(mass_chunk.labels[bad]))
    assert np.all(np.isfinite(mass_chunk.labels[~bad]))


@pytest.fixture(scope="module")
def multi_burn() -> Extremal:
    rng = np.random.default_rng(7)
    while True:
        s = draw_mass_optimal(rng, DEFAULT_DOMAIN, DEFAULT_TOLERANCES)
        if not isinstance(s, str) and s.aux["switches"] >= 2:
            break
    # Rebuild the extremal from its stored arrival to corrupt it below.
    from velorin_tools.labels.domain import Units

    units = Units.at(s.aux["unit_length"], 1.0, DEFAULT_DOMAIN.mu)
    x = s.inputs
    m0 = math.exp(s.label / x[15])
    end7 = np.concatenate([x[6:9] / units.length, x[9:12] / units.speed, [1.0]])
    ext = None
    tmax = x[14] / x[13] * m0 / units.acceleration
    c = x[15] / units.speed
    # Forward replay gives the arrival costates of the stored departure costates.
    from velorin_tools.labels.extremals import mass_optimal_forward

    start7 = np.concatenate([x[0:3] / units.length, x[3:6] / units.speed, [m0]])
    lam = s.costates.copy()
    lam[:6] *= m0
    fwd = mass_optimal_forward(start7, lam, x[12] / units.time, tmax, c)
    assert fwd is not None
    ext = mass_optimal_backward(end7, fwd.end[7:13], x[12] / units.time, tmax, c)
    assert ext is not None and verify_extremal(ext).ok
    return ext


@pytest.mark.parametrize(
    "corrupt",
    [
        lambda e: dataclasses.replace(e, switch_times=e.switch_times + 1e-4 * e.duration),
        lambda e: dataclasses.replace(e, throttle0=1.0 - e.throttle0),
        lambda e: dataclasses.replace(e, end=e.end * np.r_[np.ones(6), 1.0 + 1e-6, np.ones(7)]),
        lambda e: dataclasses.replace(e, end=e.end + np.r_[1e-6, np.zeros(13)]),
        lambda e: dataclasses.replace(e, c=e.c * 1.001),
        lambda e: dataclasses.replace(e, start=e.start + np.r_[np.zeros(13), 1e-3]),
    ],
    ids=["switch-time", "throttle", "final-mass", "arrival", "exhaust", "mass-costate"],
)
def test_verification_rejects_corrupted_labels(multi_burn: Extremal, corrupt) -> None:  # type: ignore[no-untyped-def]
    assert not verify_extremal(corrupt(multi_burn)).ok


@pytest.fixture(scope="module")
def sanity_rows() -> list:  # type: ignore[type-arg]
    name = "2.5 AU -> 2.2 AU, 0.20 period"
    return sanity_cases({name: CASES[name]}, levels=(8.0, 2.0, 2.0**-0.5, 0.5))


def test_high_thrust_delta_v_falls_to_lambert(sanity_rows: list) -> None:  # type: ignore[type-arg]
    # Two impulses are optimal here (Lawden: primer at most 1), so the finite-thrust
    # optimum stays above the two-impulse Lambert Delta-v of lamberthub and closes
    # on it as the thrust grows.
    ratios = [r.delta_v / r.lambert_delta_v for r in sanity_rows[:3]]
    assert all(r.primer_peak <= 1.0 + 1e-9 for r in sanity_rows)
    assert all(r.verified for r in sanity_rows)
    assert ratios[0] < ratios[1] < ratios[2]
    assert 1.0 - 1e-6 < ratios[0] < 1.02


def test_tmin_falls_as_thrust_grows(sanity_rows: list) -> None:  # type: ignore[type-arg]
    tmins = [r.tmin for r in sanity_rows if math.isfinite(r.tmin)]
    assert len(tmins) >= 2
    assert all(a < b for a, b in zip(tmins[:-1], tmins[1:], strict=True))
    # Wherever the fixed-time problem was solved, tmin does not exceed its time of flight.
    for r in sanity_rows:
        if math.isfinite(r.delta_v) and math.isfinite(r.tmin):
            assert r.tmin <= r.tof
