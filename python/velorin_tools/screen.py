"""Screen many transfers at once: from orbits and epochs to Δv, tmin, feasibility and domain.

:func:`screen_pairs` takes departure and arrival orbits (:class:`~velorin_tools.orbits.Orbits`),
departure epochs, times of flight and a spacecraft, and evaluates every
transfer of the grid departures × arrivals × epochs × times of flight with both
models from one feature list per transfer. It works through the grid in
chunks of rows, so memory stays bounded by the chunk and the result arrays;
given a Dask client it sends the chunks to the cluster instead.

Examples
--------
>>> import numpy as np
>>> from velorin_tools.orbits import AU, DAY, Orbits
>>> from velorin_tools.screen import Spacecraft, screen_pairs
>>> result = screen_pairs(departures, arrivals, [60000.0, 60100.0],     # doctest: +SKIP
...                       np.array([200, 300]) * DAY, Spacecraft(1000.0, 0.2, 30e3))
>>> result.best(3)                                                      # doctest: +SKIP
"""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from . import domain
from .orbits import Orbits, as_mjd, as_seconds

if TYPE_CHECKING:
    import velorin
    from distributed import Client

__all__ = [
    "Candidate",
    "Predictors",
    "Screen",
    "Spacecraft",
    "load_predictors",
    "predict_records",
    "screen_pairs",
]

FloatArray = npt.NDArray[np.float64]
# Rows per chunk: the records, features and results of one chunk take about
# 25 MB at this size, and each batch call is long enough to amortise its threads.
CHUNK_ROWS = 65536


class Spacecraft(NamedTuple):
    """The spacecraft of a screen, SI units."""

    #: Initial mass m0, kg.
    mass: float
    #: Maximum thrust Tmax, N.
    thrust: float
    #: Exhaust speed c, m/s.
    exhaust_speed: float


#: Whether the screening helpers raise the Δv predictions to the module's
#: lower bound. They do not: the bound (the larger Lambert mismatch) exceeds
#: the optimal Δv on a large share of the transfers users pose, and the
#: default Δv model is trained to be used without it. The single-row
#: ``fast_predict_vector`` always applies it.
DELTA_V_BOUNDED = False


class Predictors(NamedTuple):
    """The Δv and minimum-time predictors of a screen."""

    delta_v: velorin.EigenFastPredictor
    tmin: velorin.EigenFastPredictor

    def predict(self, features: npt.ArrayLike, threads: int = 0) -> tuple[FloatArray, FloatArray]:
        """Δv and minimum time of each row of feature lists, in the records' units.

        The Δv model is asked without the lower bound (:data:`DELTA_V_BOUNDED`),
        the minimum-time model as the module's batch call asks it.
        """
        return (
            self.delta_v.fast_predict_batch(features, threads=threads, bounded=DELTA_V_BOUNDED),
            self.tmin.fast_predict_batch_tmin(features, threads=threads),
        )


def _load(model: Any, kind: str) -> velorin.EigenFastPredictor:
    import velorin

    if isinstance(model, velorin.EigenFastPredictor):
        return model
    if model is None:
        from . import default_model_dir

        model = default_model_dir(kind)
    if not isinstance(model, (str, os.PathLike)):
        raise TypeError(
            f"the {kind} model must be a directory (str or os.PathLike) or a "
            f"velorin.EigenFastPredictor, got {type(model).__name__}"
        )
    return velorin.EigenFastPredictor(os.fsdecode(model))


def load_predictors(delta_v_model: Any = None, tmin_model: Any = None) -> Predictors:
    """Both predictors, loaded from directories or passed through.

    Parameters
    ----------
    delta_v_model, tmin_model : str, os.PathLike or velorin.EigenFastPredictor, optional
        A model directory or a predictor already loaded; None takes the
        package's default model of that kind.

    Returns
    -------
    Predictors

    Raises
    ------
    TypeError
        A model that is neither a directory nor a predictor.
    RuntimeError
        A directory that does not hold a loadable model (the message names the file).
    """
    return Predictors(_load(delta_v_model, "delta_v"), _load(tmin_model, "tmin"))


class RecordEstimates(NamedTuple):
    """Per-record results of :func:`predict_records`."""

    delta_v: FloatArray
    min_time: FloatArray
    status: npt.NDArray[np.int32]
    domain: domain.DomainCheck


def predict_records(
    records: npt.ArrayLike, predictors: Predictors, threads: int = 0
) -> RecordEstimates:
    """Δv, tmin, Lambert status and domain of 17-value SI records, from one feature pass.

    Parameters
    ----------
    records : array_like, shape (n, 17)
    predictors : Predictors
        See :func:`load_predictors`.
    threads : int, default 0
        Threads of the batch calls (0: one per core).
    """
    import velorin

    rows = np.ascontiguousarray(records, dtype=np.float64)
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        rows, threads=threads, return_status=True
    )
    delta_v, min_time = predictors.predict(features, threads)
    return RecordEstimates(
        delta_v=delta_v,
        min_time=min_time,
        status=status,
        domain=domain.check(rows, features, status, delta_v=delta_v),
    )


class Candidate(NamedTuple):
    """One transfer of a screen, as :meth:`Screen.best` lists them."""

    departure: int
    arrival: int
    departure_epoch: float  # MJD
    time_of_flight: float  # s
    delta_v: float  # m/s
    min_time: float  # s


@dataclasses.dataclass(frozen=True, repr=False)
class Screen:
    """Results of :func:`screen_pairs` on its grid.

    Every result array has shape ``(n_departures, n_arrivals, n_epochs,
    n_times_of_flight)``: ``delta_v[i, j, k, l]`` is the transfer from
    departure orbit i to arrival orbit j leaving at ``departure_epochs[k]``
    and flying ``times_of_flight[l]``.

    Attributes
    ----------
    delta_v : float64, m/s
        Minimum-mass Δv for the time of flight (meaningful where feasible).
    min_time : float64, s
        Predicted minimum transfer time between the two states.
    feasible : bool
        ``min_time * (1 + margin) <= time of flight``.
    in_domain : bool
        Inside the trained box (:func:`velorin_tools.domain.check`).
    reason_code : uint16
        Why a transfer is outside the domain (:attr:`reasons` spells it out).
    status : int32
        Lambert solver status: 1 or 2 solved, 0 or -1 failed.
    """

    departures: Orbits
    arrivals: Orbits
    departure_epochs: FloatArray
    times_of_flight: FloatArray
    spacecraft: Spacecraft
    margin: float
    delta_v: FloatArray
    min_time: FloatArray
    feasible: npt.NDArray[np.bool_]
    in_domain: npt.NDArray[np.bool_]
    reason_code: npt.NDArray[np.uint16]
    status: npt.NDArray[np.int32]

    def __repr__(self) -> str:
        n_dep, n_arr, n_epochs, n_tofs = self.shape
        return (
            f"Screen({n_dep} departures x {n_arr} arrivals x {n_epochs} epochs x {n_tofs} "
            f"times of flight: {int(self.usable.sum())} of {self.delta_v.size} transfers "
            f"feasible and inside the domain)"
        )

    @property
    def shape(self) -> tuple[int, int, int, int]:
        """``(n_departures, n_arrivals, n_epochs, n_times_of_flight)``."""
        return self.delta_v.shape

    @property
    def arrival_epochs(self) -> FloatArray:
        """MJD of arrival, shape (n_epochs, n_times_of_flight)."""
        return self.departure_epochs[:, None] + self.times_of_flight[None, :] / 86400.0

    @property
    def usable(self) -> npt.NDArray[np.bool_]:
        """Feasible and inside the domain, with a finite Δv."""
        return self.feasible & self.in_domain & np.isfinite(self.delta_v)

    @property
    def reasons(self) -> npt.NDArray[np.str_]:
        """Why each transfer is outside the domain (``""`` inside)."""
        return domain.describe(self.reason_code)

    def best(self, count: int = 10) -> list[Candidate]:
        """The ``count`` usable transfers of lowest Δv, lowest first."""
        flat = np.flatnonzero(self.usable)
        order = flat[np.argsort(self.delta_v.ravel()[flat], kind="stable")[:count]]
        out = []
        for index in order:
            i, j, k, m = np.unravel_index(index, self.shape)
            out.append(
                Candidate(
                    int(i),
                    int(j),
                    float(self.departure_epochs[k]),
                    float(self.times_of_flight[m]),
                    float(self.delta_v[i, j, k, m]),
                    float(self.min_time[i, j, k, m]),
                )
            )
        return out

    def table(self) -> dict[str, npt.NDArray[Any]]:
        """Flat columns, one row per transfer (``pandas.DataFrame(screen.table())``)."""
        i, j, k, m = np.indices(self.shape).reshape(4, -1)
        return {
            "departure": i,
            "arrival": j,
            "departure_epoch": self.departure_epochs[k],
            "time_of_flight": self.times_of_flight[m],
            "delta_v": self.delta_v.ravel(),
            "min_time": self.min_time.ravel(),
            "feasible": self.feasible.ravel(),
            "in_domain": self.in_domain.ravel(),
            "reason": self.reasons.ravel(),
            "status": self.status.ravel(),
        }


@dataclasses.dataclass(frozen=True)
class GridStates:
    """What a chunk of a screen needs: the end states on the grid and the spacecraft.

    ``departure_r[i, k]`` is departure orbit i at epoch k; ``arrival_r[j, k, m]``
    is arrival orbit j at epoch k plus time of flight m. A few MB for a large
    grid, so it is sent once to every worker of a cluster.
    """

    departure_r: FloatArray
    departure_v: FloatArray
    arrival_r: FloatArray
    arrival_v: FloatArray
    times_of_flight: FloatArray
    spacecraft: Spacecraft
    mu: float

    @property
    def shape(self) -> tuple[int, int, int, int]:
        n_dep, n_epochs = self.departure_r.shape[:2]
        return n_dep, self.arrival_r.shape[0], n_epochs, self.times_of_flight.shape[0]

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def records(self, start: int, stop: int) -> FloatArray:
        """The 17-value records of flat grid indices ``start`` to ``stop``."""
        i, j, k, m = np.unravel_index(np.arange(start, stop), self.shape)
        out = np.empty((stop - start, 17))
        out[:, 0:3] = self.departure_r[i, k]
        out[:, 3:6] = self.departure_v[i, k]
        out[:, 6:9] = self.arrival_r[j, k, m]
        out[:, 9:12] = self.arrival_v[j, k, m]
        out[:, 12] = self.times_of_flight[m]
        out[:, 13:16] = self.spacecraft
        out[:, 16] = self.mu
        return out


def screen_chunk(
    grid: GridStates, start: int, stop: int, predictors: Predictors, threads: int
) -> npt.NDArray[np.float64]:
    """Δv, tmin, status and domain code of one chunk, as an (n, 4) float64 array."""
    estimates = predict_records(grid.records(start, stop), predictors, threads)
    return np.column_stack(
        (estimates.delta_v, estimates.min_time, estimates.status, estimates.domain.code)
    )


def _as_orbits(orbits: Any, name: str) -> Orbits:
    if not isinstance(orbits, Orbits):
        raise TypeError(f"{name} must be velorin_tools.orbits.Orbits, got {type(orbits).__name__}")
    return orbits


def _grid(
    departures: Orbits,
    arrivals: Orbits,
    departure_epochs: FloatArray,
    times_of_flight: FloatArray,
    spacecraft: Spacecraft,
) -> GridStates:
    mu = np.concatenate((departures.mu, arrivals.mu))
    if not np.all(mu == mu[0]):
        raise ValueError("departures and arrivals must share one mu (the same central body)")
    arrival_epochs = departure_epochs[:, None] + times_of_flight[None, :] / 86400.0
    dep_r, dep_v = departures.state_at(departure_epochs)
    arr_r, arr_v = arrivals.state_at(arrival_epochs.ravel())
    shape = (len(arrivals), *arrival_epochs.shape, 3)
    return GridStates(
        dep_r, dep_v, arr_r.reshape(shape), arr_v.reshape(shape), times_of_flight,
        spacecraft, float(mu[0]),
    )  # fmt: skip


def _spacecraft(spacecraft: Any) -> Spacecraft:
    try:
        craft = Spacecraft(*(float(v) for v in spacecraft))
    except (TypeError, ValueError):
        raise TypeError(
            "spacecraft must be Spacecraft(mass, thrust, exhaust_speed) or 3 numbers "
            f"(kg, N, m/s), got {spacecraft!r}"
        ) from None
    return craft


def _axis(values: FloatArray, name: str) -> FloatArray:
    array = np.atleast_1d(values)
    if array.ndim != 1 or array.size == 0 or not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be a non-empty 1-D array of finite values, got {values!r}")
    return array


def screen_pairs(
    departures: Orbits,
    arrivals: Orbits,
    departure_epochs: Any,
    times_of_flight: Any,
    spacecraft: Spacecraft | tuple[float, float, float],
    *,
    delta_v_model: Any = None,
    tmin_model: Any = None,
    threads: int = 0,
    margin: float = domain.FEASIBILITY_MARGIN,
    chunk_rows: int = CHUNK_ROWS,
    client: Client | None = None,
) -> Screen:
    """Δv, tmin, feasibility and domain of every transfer of a grid, in one call.

    Parameters
    ----------
    departures, arrivals : velorin_tools.orbits.Orbits
        Every departure orbit is paired with every arrival orbit; both about
        the same body.
    departure_epochs : array_like, shape (n_epochs,)
        MJD (TDB), or ``numpy.datetime64`` / astropy ``Time``.
    times_of_flight : array_like, shape (n_times_of_flight,)
        Seconds (``orbits.DAY`` is a day), or ``numpy.timedelta64`` / astropy
        ``TimeDelta``.
    spacecraft : Spacecraft or (mass, thrust, exhaust_speed)
        kg, N, m/s.
    delta_v_model, tmin_model : str, os.PathLike or velorin.EigenFastPredictor, optional
        The models; the package's defaults when None.
    threads : int, default 0
        Threads of the batch calls (0: one per core; on a cluster, per worker).
    margin : float, default domain.FEASIBILITY_MARGIN
        Relative margin of the feasibility flag.
    chunk_rows : int, default 65536
        Transfers evaluated at once; bounds the working memory.
    client : distributed.Client, optional
        Run the chunks on this Dask cluster, both predictors and the grid's
        states sent once to each worker (extra ``velorin[dask]``).

    Returns
    -------
    Screen

    Raises
    ------
    TypeError
        Orbits or a spacecraft of the wrong type.
    ValueError
        Empty or non-finite epochs or times of flight, orbits about different
        bodies, or a ``chunk_rows`` or ``threads`` out of range.
    """
    departures = _as_orbits(departures, "departures")
    arrivals = _as_orbits(arrivals, "arrivals")
    epochs = _axis(as_mjd(departure_epochs), "departure_epochs")
    tofs = _axis(as_seconds(times_of_flight), "times_of_flight")
    craft = _spacecraft(spacecraft)
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be 1 or more, got {chunk_rows}")
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, got {threads}")
    predictors = load_predictors(delta_v_model, tmin_model)
    grid = _grid(departures, arrivals, epochs, tofs, craft)
    if client is None:
        out = np.empty((grid.size, 4))
        for start in range(0, grid.size, chunk_rows):
            stop = min(start + chunk_rows, grid.size)
            out[start:stop] = screen_chunk(grid, start, stop, predictors, threads)
    else:
        from .dask import screen_grid_chunks

        out = screen_grid_chunks(grid, predictors, client, chunk_rows, threads)
    shape = grid.shape
    min_time = out[:, 1].reshape(shape)
    return Screen(
        departures=departures,
        arrivals=arrivals,
        departure_epochs=epochs,
        times_of_flight=tofs,
        spacecraft=craft,
        margin=margin,
        delta_v=out[:, 0].reshape(shape),
        min_time=min_time,
        feasible=domain.feasible(min_time, tofs, margin),
        in_domain=(out[:, 3] == 0).reshape(shape),
        reason_code=out[:, 3].astype(np.uint16).reshape(shape),
        status=out[:, 2].astype(np.int32).reshape(shape),
    )
