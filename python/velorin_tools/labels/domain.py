"""The sampled domain: heliocentric rendezvous between NEO- and main-belt-like orbits.

The domain is stated in SI units for the Sun and, through the per-sample
canonical units of :class:`Units`, in scale-free terms that carry over to any
central body: semi-major axes as a ratio (3.3 / 0.8), accelerations relative to
the local gravity ``mu / r**2``, exhaust speeds relative to the local circular
speed ``sqrt(mu / r)`` and times relative to the orbital period.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np

from .dynamics import FloatArray

#: Astronomical unit (m), IAU 2012.
AU = 149_597_870_700.0
#: Heliocentric gravitational parameter (m^3/s^2), IAU 2015 nominal value.
MU_SUN = 1.3271244e20


def elements_to_state(
    a: float,
    e: float,
    i: float,
    raan: float,
    argp: float,
    mean_anomaly: float,
    mu: float,
) -> tuple[FloatArray, FloatArray]:
    """Convert elliptic Keplerian elements (angles in radians) to position and velocity.

    Parameters
    ----------
    a, e, i, raan, argp, mean_anomaly : float
        Semi-major axis, eccentricity (below 1), inclination, ascending node,
        argument of periapsis and mean anomaly.
    mu : float
        Gravitational parameter.

    Returns
    -------
    r, v : ndarray
        Cartesian position and velocity.
    """
    ecc_anomaly = mean_anomaly + e * math.sin(mean_anomaly)
    for _ in range(50):
        step = (ecc_anomaly - e * math.sin(ecc_anomaly) - mean_anomaly) / (
            1.0 - e * math.cos(ecc_anomaly)
        )
        ecc_anomaly -= step
        if abs(step) < 1e-15:
            break
    cos_e, sin_e = math.cos(ecc_anomaly), math.sin(ecc_anomaly)
    b = a * math.sqrt(1.0 - e * e)
    # Perifocal frame, then rotation by the node, inclination and periapsis.
    pos = np.array([a * (cos_e - e), b * sin_e, 0.0])
    rate = math.sqrt(mu / a**3) / (1.0 - e * cos_e)
    vel = np.array([-a * sin_e * rate, b * cos_e * rate, 0.0])
    co, so = math.cos(raan), math.sin(raan)
    cw, sw = math.cos(argp), math.sin(argp)
    ci, si = math.cos(i), math.sin(i)
    rot = np.array(
        [
            [co * cw - so * sw * ci, -co * sw - so * cw * ci, so * si],
            [so * cw + co * sw * ci, -so * sw + co * cw * ci, -co * si],
            [sw * si, cw * si, ci],
        ]
    )
    return rot @ pos, rot @ vel


def shape_elements(r: FloatArray, v: FloatArray, mu: float) -> tuple[float, float, float]:
    """Return semi-major axis, eccentricity and inclination (rad) of the osculating orbit."""
    rn = float(np.linalg.norm(r))
    h = np.cross(r, v)
    ecc = np.cross(v, h) / mu - r / rn
    a = 1.0 / (2.0 / rn - float(np.dot(v, v)) / mu)
    inc = math.acos(max(-1.0, min(1.0, float(h[2] / np.linalg.norm(h)))))
    return a, float(np.linalg.norm(ecc)), inc


@dataclass(frozen=True)
class Domain:
    """Ranges of the sampled transfers (SI units; angles in degrees).

    Attributes
    ----------
    mu : float
        Gravitational parameter of the centre (m^3/s^2).
    sma : tuple of float
        Semi-major axis range of both end orbits (m), sampled log-uniformly.
    ecc_max : float
        Largest eccentricity of both end orbits (uniform from 0).
    inc_max_deg : float
        Largest inclination of both end orbits to the reference plane
        (uniform from 0; prograde).
    accel : tuple of float
        Range of the initial acceleration ``Tmax / m0`` (m/s^2), log-uniform.
    exhaust : tuple of float
        Range of the exhaust speed ``c`` (m/s), log-uniform.
    mass : tuple of float
        Range of the initial mass ``m0`` (kg), log-uniform; only the ratio
        ``Tmax / m0`` changes the trajectory, so the mass itself only spreads
        the inputs the way users' spacecraft do.
    duration_periods : tuple of float
        Range of the time of flight in periods of the sampled end orbit,
        log-uniform; for minimum time it is the range of ``tmin``, and the
        time of flight stored with each ``tmin`` sample is drawn from it too.
    min_mass_ratio : float
        Smallest accepted final-to-initial mass ratio ``mf / m0``.
    """

    mu: float = MU_SUN
    sma: tuple[float, float] = (0.8 * AU, 3.3 * AU)
    ecc_max: float = 0.3
    inc_max_deg: float = 30.0
    accel: tuple[float, float] = (1e-5, 1e-3)
    exhaust: tuple[float, float] = (15e3, 50e3)
    mass: tuple[float, float] = (100.0, 5000.0)
    duration_periods: tuple[float, float] = (0.05, 3.0)
    min_mass_ratio: float = 0.25

    def to_dict(self) -> dict[str, Any]:
        """Return the ranges as a JSON-friendly dictionary."""
        return {k: list(v) if isinstance(v, tuple) else v for k, v in asdict(self).items()}

    def contains_orbit(self, r: FloatArray, v: FloatArray) -> bool:
        """Tell whether the osculating orbit of ``(r, v)`` lies in the domain."""
        energy = 0.5 * float(np.dot(v, v)) - self.mu / float(np.linalg.norm(r))
        if energy >= 0.0:
            return False
        a, e, i = shape_elements(r, v, self.mu)
        return bool(
            self.sma[0] <= a <= self.sma[1]
            and e <= self.ecc_max
            and math.degrees(i) <= self.inc_max_deg
        )


DEFAULT_DOMAIN = Domain()


@dataclass(frozen=True)
class Units:
    """Canonical units of one sample: ``mu = 1`` at reference radius and mass.

    Attributes
    ----------
    length, time, mass : float
        Units in m, s and kg; ``time = sqrt(length**3 / mu)``.
    """

    length: float
    time: float
    mass: float

    @classmethod
    def at(cls, radius: float, mass: float, mu: float) -> Units:
        """Units with length ``radius`` and mass ``mass`` for the centre ``mu``."""
        return cls(radius, math.sqrt(radius**3 / mu), mass)

    @property
    def speed(self) -> float:
        """Speed unit (m/s), the circular speed at the reference radius."""
        return self.length / self.time

    @property
    def acceleration(self) -> float:
        """Acceleration unit (m/s^2), the local gravity at the reference radius."""
        return self.length / self.time**2

    @property
    def force(self) -> float:
        """Force unit (N)."""
        return self.mass * self.acceleration


def log_uniform(rng: np.random.Generator, bounds: tuple[float, float]) -> float:
    """Draw from a log-uniform distribution on ``bounds``."""
    return float(math.exp(rng.uniform(math.log(bounds[0]), math.log(bounds[1]))))


def sample_orbit_state(
    rng: np.random.Generator, domain: Domain
) -> tuple[FloatArray, FloatArray, float]:
    """Draw a position, velocity and period on a domain orbit at a random mean anomaly.

    Parameters
    ----------
    rng : numpy.random.Generator
        Source of randomness.
    domain : Domain
        Orbit ranges.

    Returns
    -------
    r, v : ndarray
        Cartesian state (m, m/s).
    period : float
        Orbital period (s).
    """
    a = log_uniform(rng, domain.sma)
    e = rng.uniform(0.0, domain.ecc_max)
    i = math.radians(rng.uniform(0.0, domain.inc_max_deg))
    raan, argp, mean_anomaly = rng.uniform(0.0, 2.0 * math.pi, size=3)
    r, v = elements_to_state(a, e, i, raan, argp, mean_anomaly, domain.mu)
    period = 2.0 * math.pi * math.sqrt(a**3 / domain.mu)
    return r, v, period


def random_direction(rng: np.random.Generator, dim: int) -> FloatArray:
    """Draw a unit vector uniformly on the sphere of dimension ``dim - 1``."""
    x = rng.normal(size=dim)
    return np.asarray(x / np.linalg.norm(x), dtype=float)
