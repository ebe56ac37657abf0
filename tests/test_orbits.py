"""Keplerian elements, states and propagation against a numerical integration of two-body motion."""

from __future__ import annotations

import numpy as np
import pytest
from velorin_tools import orbits
from velorin_tools.orbits import AU, DAY, MU_SUN, Orbits

integrate = pytest.importorskip("scipy.integrate")
rotation = pytest.importorskip("scipy.spatial.transform")


def random_orbits(n: int, seed: int = 0, e_max: float = 0.6) -> Orbits:
    rng = np.random.default_rng(seed)
    return Orbits(
        rng.uniform(0.5, 5.0, n) * AU,
        rng.uniform(0.0, e_max, n),
        rng.uniform(0.0, np.pi, n),
        rng.uniform(-np.pi, 3 * np.pi, n),
        rng.uniform(0.0, 2 * np.pi, n),
        rng.uniform(-10.0, 10.0, n),
        epoch=rng.uniform(50000.0, 70000.0, n),
    )


def two_body(_t: float, y: np.ndarray) -> np.ndarray:
    r = y[:3]
    return np.concatenate((y[3:], -MU_SUN * r / np.linalg.norm(r) ** 3))


def test_propagation_follows_the_integrated_two_body_motion():
    sample = random_orbits(6, seed=1)
    days = np.array([0.0, 37.25, 400.0, 2900.0])
    for k in range(len(sample)):
        epochs = sample.epoch[k] + days
        r, v = sample[k].state_at(epochs)
        solution = integrate.solve_ivp(
            two_body,
            (0.0, days[-1] * DAY),
            np.concatenate((r[0, 0], v[0, 0])),
            method="DOP853",
            rtol=1e-12,
            atol=1e-3,
            t_eval=days * DAY,
        )
        np.testing.assert_allclose(solution.y[:3].T, r[0], rtol=0, atol=2e-9 * AU)
        speed = np.linalg.norm(v[0, 0])
        np.testing.assert_allclose(solution.y[3:].T, v[0], rtol=0, atol=2e-9 * speed)


def test_states_have_the_geometry_the_elements_describe():
    # Position from the perifocal frame turned by intrinsic z-x-z rotations
    # (Ω, i, ω), and the orbit's invariants from vis-viva and the angular momentum.
    sample = random_orbits(50, seed=2)
    r, v = sample.state_at(sample.epoch[:, None])
    r, v = r[:, 0], v[:, 0]
    nu = orbits.mean_to_true_anomaly(sample.mean_anomaly, sample.e)
    p = sample.a * (1 - sample.e**2)
    radius = p / (1 + sample.e * np.cos(nu))
    perifocal = np.column_stack((radius * np.cos(nu), radius * np.sin(nu), np.zeros_like(nu)))
    turn = rotation.Rotation.from_euler(
        "ZXZ", np.column_stack((sample.raan, sample.inclination, sample.argument_of_periapsis))
    )
    np.testing.assert_allclose(r, turn.apply(perifocal), rtol=0, atol=1e-12 * AU)
    energy = (v**2).sum(1) / 2 - MU_SUN / np.linalg.norm(r, axis=1)
    np.testing.assert_allclose(energy, -MU_SUN / (2 * sample.a), rtol=1e-12)
    h = np.cross(r, v)
    np.testing.assert_allclose(np.linalg.norm(h, axis=1), np.sqrt(MU_SUN * p), rtol=1e-12)
    np.testing.assert_allclose(h[:, 2] / np.linalg.norm(h, axis=1), np.cos(sample.inclination),
                               atol=1e-12)  # fmt: skip


@pytest.mark.parametrize(
    "e, inclination",
    [(0.3, 0.4), (0.0, 0.4), (0.3, 0.0), (0.0, 0.0), (0.95, 2.5), (1e-9, 1e-9)],
    ids=["general", "circular", "equatorial", "circular-equatorial", "retrograde", "near-both"],
)
def test_state_to_elements_inverts_elements_to_state(e, inclination):
    rng = np.random.default_rng(3)
    raan, argp, nu = rng.uniform(0, 2 * np.pi, (3, 20))
    r, v = orbits.elements_to_state(2.0 * AU, e, inclination, raan, argp, nu)
    a2, e2, i2, raan2, argp2, nu2 = orbits.state_to_elements(r, v)
    np.testing.assert_allclose(a2, 2.0 * AU, rtol=1e-12)
    np.testing.assert_allclose(e2, e, atol=1e-12)
    np.testing.assert_allclose(i2, inclination, atol=1e-12)
    # The state itself is the invariant, whatever convention picks Ω, ω and ν.
    r2, v2 = orbits.elements_to_state(a2, e2, i2, raan2, argp2, nu2)
    np.testing.assert_allclose(r2, r, rtol=0, atol=1e-11 * AU)
    np.testing.assert_allclose(v2, v, rtol=0, atol=1e-11 * np.linalg.norm(v, axis=-1).max())


@pytest.mark.parametrize("e", [0.0, 0.1, 0.7, 0.99, 0.999999])
def test_anomalies_round_trip_and_solve_keplers_equation(e):
    mean = np.linspace(-20.0, 20.0, 1001)
    big_e = orbits.eccentric_anomaly(mean, e)
    np.testing.assert_allclose(big_e - e * np.sin(big_e), mean, rtol=0, atol=1e-12)
    nu = orbits.mean_to_true_anomaly(mean, e)
    np.testing.assert_allclose(orbits.true_to_mean_anomaly(nu, e), mean, rtol=0, atol=1e-9)


def test_from_states_and_selection_keep_the_orbits():
    sample = random_orbits(5, seed=4)
    r, v = sample.state_at(sample.epoch[:, None])
    again = Orbits.from_states(r[:, 0], v[:, 0], sample.epoch, names=list("abcde"))
    for k in (0, 3):
        later = sample.epoch[k] + 123.0
        np.testing.assert_allclose(
            again[k].state_at([later])[0], sample[k].state_at([later])[0], rtol=1e-11
        )
    assert again[1:3].names == ("b", "c") and len(again[[True, False, True, False, True]]) == 3
    np.testing.assert_allclose(sample.period, 2 * np.pi * np.sqrt(sample.a**3 / MU_SUN))


class FakeTime:
    """What astropy's Time offers the conversion: a TDB scale with an MJD."""

    def __init__(self, mjd: float) -> None:
        self.tdb = self
        self.mjd = mjd


def test_epochs_in_every_accepted_form():
    np.testing.assert_array_equal(
        orbits.as_mjd(np.array(["2000-01-01T12:00", "1858-11-17"], dtype="datetime64[s]")),
        [orbits.MJD_J2000, 0.0],
    )
    assert orbits.as_mjd(FakeTime(60000.25)) == 60000.25
    np.testing.assert_array_equal(orbits.as_seconds(np.timedelta64(2, "D")), 2 * DAY)
    with pytest.raises(TypeError, match="epochs must be MJD"):
        orbits.as_mjd(["2020-01-01"])


@pytest.mark.parametrize(
    "change, match",
    [
        ({"e": 1.0}, r"eccentricity must be in \[0, 1\)"),
        ({"e": -0.1}, "eccentricity"),
        ({"a": -AU}, "semi-major axis"),
        ({"mu": 0.0}, "mu must be positive"),
        ({"inclination": np.nan}, "inclination must be finite"),
        ({"a": np.ones((2, 2)) * AU}, "1-D"),
        ({"names": ("one", "two")}, "one name per orbit"),
    ],
    ids=["parabolic", "negative-e", "negative-a", "zero-mu", "nan", "2-d", "names"],
)
def test_bad_elements_are_refused(change, match):
    elements = {
        "a": AU, "e": 0.1, "inclination": 0.1, "raan": 0.0, "argument_of_periapsis": 0.0,
        "mean_anomaly": 0.0, "epoch": 60000.0,
    } | change  # fmt: skip
    with pytest.raises(ValueError, match=match):
        Orbits(**elements)
