"""The models' domain: one reason per broken bound, and feasibility with its margin."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools import domain

HELDOUT = Path(__file__).resolve().parents[1] / "data" / "heldout" / "mass.npz"
AU, MU_SUN = 1.495978707e11, 1.3271244e20


def circular_transfer(tof_periods: float, angle: float = 2.0) -> np.ndarray:
    """1 AU to 1.2 AU, circular and coplanar, 600 kg, 0.06 N, 30 km/s: inside every bound."""
    r1, r2 = AU, 1.2 * AU
    v1, v2 = np.sqrt(MU_SUN / r1), np.sqrt(MU_SUN / r2)
    period = 2 * np.pi * np.sqrt(r1**3 / MU_SUN)
    return np.array([
        r1, 0, 0, 0, v1, 0,
        r2 * np.cos(angle), r2 * np.sin(angle), 0, -v2 * np.sin(angle), v2 * np.cos(angle), 0,
        tof_periods * period, 600.0, 0.06, 30e3, MU_SUN,
    ])  # fmt: skip


# column, value, the reason expected (alone unless noted)
CHANGES = {
    "inside": (None, None, ""),
    "zero-thrust": (14, 0.0, "thrust, mass or exhaust speed not positive; Tmax/m0 outside"),
    "negative-c": (15, -30e3, "thrust, mass or exhaust speed not positive; exhaust speed outside"),
    "low-mass": (13, 50.0, "Tmax/m0 outside 1e-05-0.001 m/s^2; mass outside 100-5000 kg"),
    "high-mass": (13, 6000.0, "mass outside 100-5000 kg"),
    "high-acceleration": (14, 0.9, "Tmax/m0 outside 1e-05-0.001 m/s^2"),
    "low-acceleration": (14, 0.005, "Tmax/m0 outside 1e-05-0.001 m/s^2"),
    "slow-exhaust": (15, 12e3, "exhaust speed outside 15-50 km/s"),
    "fast-exhaust": (15, 60e3, "exhaust speed outside 15-50 km/s"),
    "earth-mu": (16, 3.986004418e14, "mu is not the Sun's"),
    "sun-mu-published": (16, 1.32712440018e20, ""),
    "long": (12, 1.3, "duration outside 0.05-1.25 departure periods"),
    "short": (12, 0.04, "duration outside 0.05-1.25 departure periods"),
    "no-arc": (12, -1.0, "Lambert solve failed; duration outside 0.05-1.25 departure periods"),
    "nearly-parabolic": (12, 0.1365, "nearly parabolic reference arc"),
    "nan-mass": (13, np.nan, "not positive; Tmax/m0 outside 1e-05-0.001 m/s^2; mass outside"),
}  # fmt: skip


def test_every_bound_gives_its_reason():
    base = circular_transfer(0.2, angle=1.1)
    records = np.tile(base, (len(CHANGES), 1))
    for row, (column, value, _) in enumerate(CHANGES.values()):
        if column == 12:
            records[row, 12] = value * base[12] / 0.2
        elif column is not None:
            records[row, column] = value
    checked = domain.check(records)
    got = dict(zip(CHANGES, checked.reasons.tolist(), strict=True))
    for name, (_, _, expected) in CHANGES.items():
        assert expected in got[name] and bool(got[name]) == bool(expected), (name, got[name])
    assert checked.in_domain.tolist() == [not expected for _, _, expected in CHANGES.values()]
    assert (checked.code[checked.in_domain] == 0).all()


@pytest.mark.parametrize(
    ("ratio", "degrees", "inclination", "short_hop"),
    [
        (1.2, 30.0, 0.0, True),  # neighbouring orbits, arrival 30 degrees ahead
        (1.2, 59.0, 3.0, True),
        (1.2, 61.0, 0.0, False),  # far enough round
        (1.2, 330.0, 0.0, False),  # behind the departure: most of a revolution
        (1.4, 30.0, 0.0, False),  # semi-major axes too far apart
        (1.2, 30.0, 8.0, False),  # planes too far apart
    ],
)
def test_short_hops_between_neighbouring_orbits_are_flagged(ratio, degrees, inclination, short_hop):
    record = circular_transfer(0.3)
    angle, tilt = np.radians(degrees), np.radians(inclination)
    r2, v2 = ratio * AU, np.sqrt(MU_SUN / (ratio * AU))
    # The arrival orbit is turned by `tilt` about the departure position's line.
    turn = np.array([[1, 0, 0], [0, np.cos(tilt), -np.sin(tilt)], [0, np.sin(tilt), np.cos(tilt)]])
    record[6:9] = turn @ (r2 * np.array([np.cos(angle), np.sin(angle), 0.0]))
    record[9:12] = turn @ (v2 * np.array([-np.sin(angle), np.cos(angle), 0.0]))
    reason = domain.check(record[None]).reasons[0]
    assert ("short hop between neighbouring orbits" in reason) == short_hop, reason
    assert domain.short_hops(record[None]).tolist() == [short_hop]


def test_hyperbolic_arcs_are_outside_where_the_module_gives_nan():
    # Held-out records: every arc the module marks hyperbolic (x[0] < 0) has a
    # NaN prediction, and only those carry the reason among solved records.
    with np.load(HELDOUT) as data:
        rows = data["inputs"]
    features, status = velorin.nn_input_1_rotate_lambert_batch(rows, return_status=True)
    checked = domain.check(rows, features, status)
    hyperbolic = np.char.find(checked.reasons, "hyperbolic reference arc") >= 0
    assert hyperbolic.sum() > 0
    np.testing.assert_array_equal(hyperbolic, features[:, 0] < 0)
    from velorin_tools import default_predictors

    predicted = default_predictors().delta_v.fast_predict_batch(features, bounded=False)
    assert np.isnan(predicted[hyperbolic]).all() and np.isfinite(predicted[~hyperbolic]).all()
    # The duration is measured in departure periods, computed here by vis-viva.
    r = np.linalg.norm(rows[:, :3], axis=1)
    a = 1 / (2 / r - (rows[:, 3:6] ** 2).sum(1) / MU_SUN)
    periods = rows[:, 12] / (2 * np.pi * np.sqrt(a**3 / MU_SUN))
    outside = (periods < domain.DURATION_RANGE[0]) | (periods > domain.DURATION_RANGE[1])
    np.testing.assert_array_equal(np.char.find(checked.reasons, "duration") >= 0, outside)


def test_shapes_are_checked():
    with pytest.raises(ValueError, match=r"records must have shape \(n, 17\)"):
        domain.check(np.zeros((3, 18)))
    with pytest.raises(ValueError, match=r"features must have shape \(2, 18\)"):
        domain.check(np.zeros((2, 17)), np.zeros((2, 17)), np.ones(2))
    with pytest.raises(ValueError, match=r"status must have shape \(2,\)"):
        domain.check(np.zeros((2, 17)), np.zeros((2, 18)), np.ones(3))


@pytest.mark.parametrize(
    "min_time, tof, margin, expected",
    [
        (100.0, 102.0, 0.02, True),
        (100.0, 101.9, 0.02, False),
        (100.0, 100.0, 0.0, True),
        (np.nan, 1e9, 0.02, False),
        (100.0, np.nan, 0.02, False),
    ],
    ids=["at-margin", "inside-margin", "no-margin", "nan-tmin", "nan-tof"],
)
def test_feasible_needs_tmin_plus_the_margin(min_time, tof, margin, expected):
    assert bool(domain.feasible(min_time, tof, margin)) is expected


def test_the_default_margin_and_bad_margins():
    assert domain.feasible(100.0, 100.0 * (1 + domain.FEASIBILITY_MARGIN))
    assert not domain.feasible(100.0, 100.0 * (1 + domain.FEASIBILITY_MARGIN) * (1 - 1e-12))
    for margin in (-0.01, np.inf):
        with pytest.raises(ValueError, match="margin"):
            domain.feasible(1.0, 2.0, margin)


def test_a_delta_v_above_the_full_thrust_ceiling_or_not_positive_is_flagged():
    # 600 kg, 0.06 N, c = 30 km/s over 0.2 of a year: the mass flow gives the
    # most Δv the flight can deliver; one m/s above it is impossible, and so
    # is a Δv of zero or less.
    base = circular_transfer(0.2, angle=1.1)
    tof, m0, thrust, c = base[12:16]
    ceiling = c * np.log(m0 / (m0 - thrust / c * tof))
    records = np.tile(base, (5, 1))
    checked = domain.check(records, delta_v=[ceiling - 1.0, ceiling + 1.0, np.nan, 0.0, -5.0])
    assert checked.in_domain.tolist() == [True, False, True, False, False]
    assert (
        checked.reasons[1]
        == "delta-v prediction above what full thrust delivers in the time of flight"
    )
    assert checked.reasons[3] == checked.reasons[4] == "delta-v prediction not positive"
