"""Keplerian orbits: elements to Cartesian states and back, and propagation to any epoch.

Vectorised over numpy arrays, elliptic orbits only (``0 <= e < 1``), SI units
and radians: semi-major axis in metres, angles in radians, μ in m³/s², states
in m and m/s. Epochs are Modified Julian Dates (days, TDB) as floats; a
``numpy.datetime64`` or an ``astropy.time.Time`` is accepted wherever an epoch
is (:func:`as_mjd`).

Positions and velocities come from the perifocal frame rotated by
R3(−Ω)·R1(−i)·R3(−ω); the eccentric anomaly is found from Kepler's equation
by Newton iterations from Danby's start ``M + 0.85·e·sign(sin M)``, which
converges for every eccentricity below 1.

Examples
--------
>>> from velorin_tools.orbits import AU, Orbits
>>> earth = Orbits(1.00000261 * AU, 0.01671123, np.radians(-0.00001531), 0.0,
...                np.radians(102.93768193), np.radians(-2.47311027), epoch=51544.5)
>>> r, v = earth.state_at([60000.0, 60100.0])   # shapes (1, 2, 3)
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = [
    "AU",
    "DAY",
    "MJD_J2000",
    "MU_SUN",
    "Orbits",
    "as_mjd",
    "as_seconds",
    "eccentric_anomaly",
    "elements_to_state",
    "mean_to_true_anomaly",
    "orbit_shapes",
    "state_to_elements",
    "true_to_mean_anomaly",
]

#: Astronomical unit, m (IAU 2012).
AU = 1.495978707e11
#: One day, s.
DAY = 86400.0
#: Gravitational parameter of the Sun, m³/s², as the default models were trained with.
MU_SUN = 1.3271244e20
#: The epoch J2000.0 (2000-01-01 12:00 TDB) as a Modified Julian Date.
MJD_J2000 = 51544.5

FloatArray = npt.NDArray[np.float64]

# Newton on Kepler's equation: |ΔE| below this ends the iterations.
_KEPLER_TOLERANCE = 1e-14
_KEPLER_MAX_ITERATIONS = 50
_MJD_EPOCH = np.datetime64("1858-11-17T00:00:00", "ns")


def as_mjd(epochs: Any) -> FloatArray:
    """Epochs as Modified Julian Dates (float days, TDB).

    Parameters
    ----------
    epochs : array_like of float, numpy.datetime64 or astropy.time.Time
        Floats are taken as MJD already; ``datetime64`` values as TDB
        calendar dates (their scale is not recorded; UTC differs by about a
        minute, far below what a screen resolves); a ``Time`` is converted
        with its own scale (``Time.tdb.mjd``).
    """
    if hasattr(epochs, "tdb") and hasattr(epochs, "mjd"):  # astropy Time, without importing it
        return np.asarray(epochs.tdb.mjd, dtype=np.float64)
    array = np.asarray(epochs)
    if np.issubdtype(array.dtype, np.datetime64):
        days = (array.astype("datetime64[ns]") - _MJD_EPOCH) / np.timedelta64(1, "D")
        return np.asarray(days, dtype=np.float64)
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TypeError(
            f"epochs must be MJD numbers, numpy.datetime64 or astropy Time, got dtype {array.dtype}"
        )
    return array.astype(np.float64)


def as_seconds(durations: Any) -> FloatArray:
    """Durations in seconds.

    Parameters
    ----------
    durations : array_like of float, numpy.timedelta64, astropy TimeDelta or Quantity
        Floats are seconds already.
    """
    if hasattr(durations, "to_value"):  # astropy TimeDelta or Quantity
        return np.asarray(durations.to_value("s"), dtype=np.float64)
    array = np.asarray(durations)
    if np.issubdtype(array.dtype, np.timedelta64):
        return np.asarray(array / np.timedelta64(1, "s"), dtype=np.float64)
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TypeError(
            f"durations must be seconds, numpy.timedelta64 or astropy TimeDelta, "
            f"got dtype {array.dtype}"
        )
    return array.astype(np.float64)


def _check_eccentricity(e: FloatArray) -> None:
    if not np.all((e >= 0) & (e < 1)):
        bad = e[~((e >= 0) & (e < 1))].ravel()[0]
        raise ValueError(f"eccentricity must be in [0, 1) (elliptic orbits), got {bad!r}")


def eccentric_anomaly(mean_anomaly: npt.ArrayLike, e: npt.ArrayLike) -> FloatArray:
    """Solve Kepler's equation ``M = E − e·sin E`` for E (radians), elementwise."""
    m = np.asarray(mean_anomaly, dtype=np.float64)
    ecc = np.asarray(e, dtype=np.float64)
    _check_eccentricity(ecc)
    # Reduced to [-π, π) so that the start is close for every e.
    m_reduced = np.remainder(m + np.pi, 2 * np.pi) - np.pi
    anomaly = m_reduced + 0.85 * ecc * np.sign(np.sin(m_reduced))
    for _ in range(_KEPLER_MAX_ITERATIONS):
        step = (anomaly - ecc * np.sin(anomaly) - m_reduced) / (1.0 - ecc * np.cos(anomaly))
        anomaly = anomaly - step
        if np.all(np.abs(step) <= _KEPLER_TOLERANCE):
            break
    result: FloatArray = anomaly + (m - m_reduced)
    return result


def _turns(angle: FloatArray) -> FloatArray:
    """The whole turns of an angle beyond [-π, π): ``angle - turns`` lies in it."""
    return np.asarray(angle - (np.remainder(angle + np.pi, 2 * np.pi) - np.pi), np.float64)


def mean_to_true_anomaly(mean_anomaly: npt.ArrayLike, e: npt.ArrayLike) -> FloatArray:
    """True anomaly (radians) of a mean anomaly, elementwise, in the same turn as M."""
    ecc = np.asarray(e, dtype=np.float64)
    big_e = eccentric_anomaly(mean_anomaly, ecc)
    turns = _turns(big_e)
    half = (big_e - turns) / 2  # in [-π/2, π/2)
    nu = 2.0 * np.arctan2(np.sqrt(1 + ecc) * np.sin(half), np.sqrt(1 - ecc) * np.cos(half))
    return np.asarray(nu + turns, dtype=np.float64)


def true_to_mean_anomaly(true_anomaly: npt.ArrayLike, e: npt.ArrayLike) -> FloatArray:
    """Mean anomaly (radians) of a true anomaly, elementwise, in the same turn as ν."""
    nu = np.asarray(true_anomaly, dtype=np.float64)
    ecc = np.asarray(e, dtype=np.float64)
    _check_eccentricity(ecc)
    turns = _turns(nu)
    half = (nu - turns) / 2
    big_e = 2.0 * np.arctan2(np.sqrt(1 - ecc) * np.sin(half), np.sqrt(1 + ecc) * np.cos(half))
    return np.asarray(big_e - ecc * np.sin(big_e) + turns, dtype=np.float64)


def elements_to_state(
    a: npt.ArrayLike,
    e: npt.ArrayLike,
    inclination: npt.ArrayLike,
    raan: npt.ArrayLike,
    argument_of_periapsis: npt.ArrayLike,
    true_anomaly: npt.ArrayLike,
    mu: npt.ArrayLike = MU_SUN,
) -> tuple[FloatArray, FloatArray]:
    """Cartesian position and velocity from Keplerian elements (broadcast together).

    Returns
    -------
    r, v : ndarray of float64, shape (..., 3)
        In the frame the elements refer to (m, m/s).

    Raises
    ------
    ValueError
        ``e`` outside [0, 1), or ``a`` or ``mu`` not positive.
    """
    a, e, i, raan_, argp, nu, mu_ = np.broadcast_arrays(
        *(
            np.asarray(v, dtype=np.float64)
            for v in (a, e, inclination, raan, argument_of_periapsis, true_anomaly, mu)
        )
    )
    _check_eccentricity(e)
    if not np.all(a > 0):
        raise ValueError("a (semi-major axis) must be positive for an elliptic orbit")
    if not np.all(mu_ > 0):
        raise ValueError("mu must be positive")
    p = a * (1 - e * e)
    radius = p / (1 + e * np.cos(nu))
    speed = np.sqrt(mu_ / p)
    # Perifocal frame: P towards periapsis, Q 90° ahead in the orbit plane.
    r_p, r_q = radius * np.cos(nu), radius * np.sin(nu)
    v_p, v_q = -speed * np.sin(nu), speed * (e + np.cos(nu))
    cos_o, sin_o = np.cos(raan_), np.sin(raan_)
    cos_w, sin_w = np.cos(argp), np.sin(argp)
    cos_i, sin_i = np.cos(i), np.sin(i)
    p_axis = np.stack(
        (
            cos_o * cos_w - sin_o * sin_w * cos_i,
            sin_o * cos_w + cos_o * sin_w * cos_i,
            sin_w * sin_i,
        ),
        axis=-1,
    )
    q_axis = np.stack(
        (
            -cos_o * sin_w - sin_o * cos_w * cos_i,
            -sin_o * sin_w + cos_o * cos_w * cos_i,
            cos_w * sin_i,
        ),
        axis=-1,
    )
    r = r_p[..., None] * p_axis + r_q[..., None] * q_axis
    v = v_p[..., None] * p_axis + v_q[..., None] * q_axis
    return r, v


def orbit_shapes(
    r: FloatArray, v: FloatArray, mu: FloatArray
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Semi-major axis, eccentricity and unit orbit normal of each of n states.

    ``r``, ``v`` of shape (n, 3) and ``mu`` of shape (n,). Unlike
    :func:`state_to_elements` it takes any state: ``a`` is negative on a
    hyperbola and infinite on a parabola.
    """
    rn = np.linalg.norm(r, axis=1)
    a = 1.0 / (2.0 / rn - np.einsum("ij,ij->i", v, v) / mu)
    h = np.cross(r, v)
    e = np.linalg.norm(np.cross(v, h) / mu[:, None] - r / rn[:, None], axis=1)
    return a, e, h / np.linalg.norm(h, axis=1)[:, None]


def state_to_elements(
    r: npt.ArrayLike, v: npt.ArrayLike, mu: npt.ArrayLike = MU_SUN
) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]:
    """Keplerian elements ``(a, e, i, raan, argp, true_anomaly)`` of Cartesian states.

    Angles in radians: i in [0, π], the others in [0, 2π). For a circular
    orbit the periapsis is put at the ascending node (ω = 0); for an
    equatorial one the node is put on +x (Ω = 0), so that ν stays the angle
    from the reference direction.

    Raises
    ------
    ValueError
        A state that is not on an ellipse (energy not negative), or shapes
        that are not (..., 3).
    """
    r_ = np.asarray(r, dtype=np.float64)
    v_ = np.asarray(v, dtype=np.float64)
    if r_.shape[-1:] != (3,) or v_.shape[-1:] != (3,):
        raise ValueError(f"r and v must have shape (..., 3), got {r_.shape} and {v_.shape}")
    mu_ = np.asarray(mu, dtype=np.float64)
    radius = np.linalg.norm(r_, axis=-1)
    speed2 = np.einsum("...k,...k->...", v_, v_)
    energy = speed2 / 2 - mu_ / radius
    if not np.all(energy < 0):
        raise ValueError("the state is not on an ellipse (its orbital energy is not negative)")
    a = -mu_ / (2 * energy)
    h = np.cross(r_, v_)
    h_norm = np.linalg.norm(h, axis=-1)
    e_vec = np.cross(v_, h) / mu_[..., None] - r_ / radius[..., None]
    e = np.linalg.norm(e_vec, axis=-1)
    # arctan2 keeps small inclinations that arccos of h_z / |h| would round to 0.
    inclination = np.arctan2(np.hypot(h[..., 0], h[..., 1]), h[..., 2])
    node = np.stack((-h[..., 1], h[..., 0], np.zeros_like(h[..., 0])), axis=-1)
    node_norm = np.linalg.norm(node, axis=-1)
    tiny = 1e-11
    equatorial = node_norm <= tiny * h_norm
    circular = e <= tiny
    # Unit vectors of the node line (or +x) and of 90° ahead in the orbit plane.
    x_axis = np.where(
        equatorial[..., None], [1.0, 0.0, 0.0], node / np.where(equatorial, 1, node_norm)[..., None]
    )
    y_axis = np.cross(h / h_norm[..., None], x_axis)
    raan = np.where(equatorial, 0.0, np.arctan2(node[..., 1], node[..., 0]))
    argp = np.where(
        circular,
        0.0,
        np.arctan2(
            np.einsum("...k,...k->...", e_vec, y_axis), np.einsum("...k,...k->...", e_vec, x_axis)
        ),
    )
    argument_of_latitude = np.arctan2(
        np.einsum("...k,...k->...", r_, y_axis), np.einsum("...k,...k->...", r_, x_axis)
    )
    two_pi = 2 * np.pi
    return (
        a,
        e,
        inclination,
        np.remainder(raan, two_pi),
        np.remainder(argp, two_pi),
        np.remainder(argument_of_latitude - argp, two_pi),
    )


class Orbits:
    """A set of elliptic Keplerian orbits, each with the epoch of its mean anomaly.

    Every element is kept as a read-only float64 array of shape (n,) (scalars
    broadcast when the instance is made).

    Parameters
    ----------
    a : array_like
        Semi-major axis, m.
    e : array_like
        Eccentricity, in [0, 1).
    inclination, raan, argument_of_periapsis : array_like
        i, Ω (longitude of the ascending node) and ω, radians.
    mean_anomaly : array_like
        M at ``epoch``, radians (:meth:`with_true_anomaly` takes ν instead).
    epoch : array_like
        MJD (TDB) of the mean anomaly; see :func:`as_mjd` for other forms.
    mu : array_like, default MU_SUN
        Gravitational parameter of the central body, m³/s².
    names : sequence of str, optional
        One label per orbit, kept for printing results.

    Raises
    ------
    ValueError
        An eccentricity outside [0, 1), a non-positive ``a`` or ``mu``, or
        non-finite values.
    """

    a: FloatArray
    e: FloatArray
    inclination: FloatArray
    raan: FloatArray
    argument_of_periapsis: FloatArray
    mean_anomaly: FloatArray
    epoch: FloatArray
    mu: FloatArray
    names: tuple[str, ...] | None

    _ELEMENTS = ("a", "e", "inclination", "raan", "argument_of_periapsis", "mean_anomaly")

    def __init__(
        self,
        a: npt.ArrayLike,
        e: npt.ArrayLike,
        inclination: npt.ArrayLike,
        raan: npt.ArrayLike,
        argument_of_periapsis: npt.ArrayLike,
        mean_anomaly: npt.ArrayLike,
        epoch: Any,
        mu: npt.ArrayLike = MU_SUN,
        names: Sequence[str] | None = None,
    ) -> None:
        given = (a, e, inclination, raan, argument_of_periapsis, mean_anomaly)
        values = [np.asarray(v, dtype=np.float64) for v in given]
        values += [as_mjd(epoch), np.asarray(mu, dtype=np.float64)]
        broadcast = np.broadcast_arrays(*values)
        shape = broadcast[0].shape
        if len(shape) > 1:
            raise ValueError(f"orbit elements must be scalars or 1-D arrays, got shape {shape}")
        for name, array in zip((*self._ELEMENTS, "epoch", "mu"), broadcast, strict=True):
            array = np.atleast_1d(np.array(array, dtype=np.float64))
            if not np.all(np.isfinite(array)):
                raise ValueError(f"{name} must be finite")
            array.flags.writeable = False
            setattr(self, name, array)
        _check_eccentricity(self.e)
        if not np.all(self.a > 0):
            raise ValueError("a (semi-major axis) must be positive for an elliptic orbit")
        if not np.all(self.mu > 0):
            raise ValueError("mu must be positive")
        self.names = None
        if names is not None:
            self.names = tuple(str(n) for n in names)
            if len(self.names) != len(self.a):
                raise ValueError(
                    f"names must give one name per orbit ({len(self.a)}), got {len(self.names)}"
                )

    def __repr__(self) -> str:
        shown = f", names={self.names!r}" if self.names else ""
        return f"Orbits({len(self)} orbits{shown})"

    @classmethod
    def with_true_anomaly(
        cls,
        a: npt.ArrayLike,
        e: npt.ArrayLike,
        inclination: npt.ArrayLike,
        raan: npt.ArrayLike,
        argument_of_periapsis: npt.ArrayLike,
        true_anomaly: npt.ArrayLike,
        epoch: Any,
        mu: npt.ArrayLike = MU_SUN,
        names: Sequence[str] | None = None,
    ) -> Orbits:
        """Orbits given by their true anomaly at ``epoch`` instead of the mean anomaly."""
        return cls(
            a, e, inclination, raan, argument_of_periapsis,
            true_to_mean_anomaly(true_anomaly, e), epoch, mu, names,
        )  # fmt: skip

    @classmethod
    def from_states(
        cls,
        r: npt.ArrayLike,
        v: npt.ArrayLike,
        epoch: Any,
        mu: npt.ArrayLike = MU_SUN,
        names: Sequence[str] | None = None,
    ) -> Orbits:
        """Orbits through Cartesian states (n, 3) at ``epoch`` (see :func:`state_to_elements`)."""
        a, e, i, raan, argp, nu = state_to_elements(np.atleast_2d(r), np.atleast_2d(v), mu)
        return cls.with_true_anomaly(a, e, i, raan, argp, nu, epoch, mu, names)

    def __len__(self) -> int:
        return int(self.a.shape[0])

    def __getitem__(self, index: int | slice | npt.ArrayLike) -> Orbits:
        """The orbits selected by an index, slice or mask, as an :class:`Orbits`."""
        pick = np.arange(len(self))[index]  # type: ignore[index]
        pick = np.atleast_1d(pick)
        names = tuple(self.names[k] for k in pick) if self.names is not None else None
        return Orbits(
            self.a[pick], self.e[pick], self.inclination[pick], self.raan[pick],
            self.argument_of_periapsis[pick], self.mean_anomaly[pick], self.epoch[pick],
            self.mu[pick], names,
        )  # fmt: skip

    @property
    def period(self) -> FloatArray:
        """Orbital period, s."""
        return np.asarray(2 * np.pi * np.sqrt(self.a**3 / self.mu), dtype=np.float64)

    def mean_anomaly_at(self, epochs: Any) -> FloatArray:
        """Mean anomaly (radians, not reduced) at each epoch: shape (n, m) for m epochs.

        ``epochs`` of shape (m,) are shared by all orbits; of shape (n, m),
        row k belongs to orbit k.
        """
        mjd = np.atleast_1d(as_mjd(epochs))
        if mjd.ndim > 2:
            raise ValueError(f"epochs must be 1-D or (n, m), got shape {mjd.shape}")
        motion = np.sqrt(self.mu / self.a**3)  # rad/s
        elapsed = (mjd - self.epoch[:, None]) * DAY  # (n, m)
        return np.asarray(self.mean_anomaly[:, None] + motion[:, None] * elapsed, np.float64)

    def state_at(self, epochs: Any) -> tuple[FloatArray, FloatArray]:
        """Positions and velocities at the epochs, by two-body (Kepler) propagation.

        Parameters
        ----------
        epochs : array_like, shape (m,) or (n, m)
            MJD (or datetime64, astropy Time): shared by every orbit, or one
            row per orbit.

        Returns
        -------
        r, v : ndarray of float64, shape (n, m, 3)
        """
        mean = self.mean_anomaly_at(epochs)
        nu = mean_to_true_anomaly(mean, self.e[:, None])
        return elements_to_state(
            self.a[:, None], self.e[:, None], self.inclination[:, None], self.raan[:, None],
            self.argument_of_periapsis[:, None], nu, self.mu[:, None],
        )  # fmt: skip
