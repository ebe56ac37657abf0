"""Feature lists and predictions for many transfers on a Dask cluster.

Each block of rows of a ``dask.array`` of transfer descriptions (the 17 values
``velorin.nn_input_1_rotate_lambert`` takes) becomes, on whichever worker runs
it, its feature lists, Δv, minimum transfer time, Lambert solver status and
domain mask, through the batch calls that release the interpreter lock: one
feature list per transfer serves both the Δv model and the tmin model. The
two predictors are scattered to every worker once per call and the blocks
refer to them by key, so they never travel with a task.

Needs the optional extra ``velorin[dask]`` (``dask[array,distributed]``).

Examples
--------
>>> from dask.distributed import Client                       # doctest: +SKIP
>>> client = Client("tcp://scheduler.example:8786")           # doctest: +SKIP
>>> estimates = map_transfers(transfers, client=client)       # doctest: +SKIP
>>> delta_v, min_time = dask.compute(estimates.delta_v, estimates.min_time)  # doctest: +SKIP
"""

# dask and distributed leave these calls unannotated.
# mypy: disallow-untyped-calls=False
from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Generic, TypeVar

import numpy as np
import numpy.typing as npt
import velorin

from . import domain
from .screen import GridStates, Predictors, load_predictors, screen_chunk

if TYPE_CHECKING:
    import dask.array as da
    from distributed import Client

TRANSFER_VALUES = 17
FEATURE_VALUES = 18
# One result row per transfer: 18 features, delta-v, minimum time, status, domain code.
_DELTA_V, _MIN_TIME, _STATUS, _DOMAIN = (FEATURE_VALUES + k for k in range(4))
_RESULT_VALUES = FEATURE_VALUES + 4

A = TypeVar("A")

# Predictor pairs this process has received through _ShippedPredictors, for
# checking that a call sends them to each worker once and not with every block.
_predictors_received = 0


@dataclasses.dataclass(frozen=True)
class TransferEstimates(Generic[A]):
    """Per-transfer results, row i for transfer i.

    Attributes
    ----------
    features : shape (n, 18), float64
        The feature lists; rows whose Lambert solve failed hold NaN in columns 0 to 13.
    delta_v : shape (n,), float64
        The Δv model's ``fast_predict_batch(..., bounded=False)`` of each feature list (NaN
        where the solve failed).
    min_time : shape (n,), float64
        The tmin model's ``fast_predict_batch_tmin`` of the same feature lists.
    status : shape (n,), int32
        The Lambert solver's status: 1 or 2 solved, 0 or -1 failed.
    in_domain : shape (n,), bool
        Inside the models' trained box (:func:`velorin_tools.domain.check`).
    reason_code : shape (n,), uint16
        Why not, as bits of ``domain.REASONS`` (``domain.describe`` spells them out).
    """

    features: A
    delta_v: A
    min_time: A
    status: A
    in_domain: A
    reason_code: A


class _ShippedPredictors:
    """Both predictors on their way to a worker; unpickling counts one arrival there."""

    __slots__ = ("predictors",)

    def __init__(self, predictors: Predictors) -> None:
        self.predictors = predictors

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return _receive_predictors, tuple(self.predictors)


def _receive_predictors(
    delta_v: velorin.EigenFastPredictor, tmin: velorin.EigenFastPredictor
) -> _ShippedPredictors:
    global _predictors_received
    _predictors_received += 1
    return _ShippedPredictors(Predictors(delta_v, tmin))


def predictors_received() -> int:
    """How many predictor pairs this process has received from a call of this module.

    Run it on the workers, ``client.run(predictors_received)``, to see how often
    each was sent the predictors: once per :func:`map_transfers` call.
    """
    return _predictors_received


def _estimate_block(
    transfers: npt.NDArray[Any], shipped: _ShippedPredictors, threads: int
) -> npt.NDArray[np.float64]:
    rows = np.ascontiguousarray(transfers, dtype=np.float64)
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        rows, threads=threads, return_status=True
    )
    predictors = shipped.predictors
    out = np.empty((len(rows), _RESULT_VALUES))
    out[:, :FEATURE_VALUES] = features
    out[:, _DELTA_V], out[:, _MIN_TIME] = predictors.predict(features, threads)
    out[:, _STATUS] = status
    out[:, _DOMAIN] = domain.check(rows, features, status, delta_v=out[:, _DELTA_V]).code
    return out


def _split(combined: Any) -> TransferEstimates[Any]:
    return TransferEstimates(
        features=combined[:, :FEATURE_VALUES],
        delta_v=combined[:, _DELTA_V],
        min_time=combined[:, _MIN_TIME],
        status=combined[:, _STATUS].astype(np.int32),
        in_domain=combined[:, _DOMAIN] == 0,
        reason_code=combined[:, _DOMAIN].astype(np.uint16),
    )


def map_transfers(
    transfers: da.Array,
    *,
    delta_v_model: Any = None,
    tmin_model: Any = None,
    client: Client | None = None,
    threads: int = 1,
) -> TransferEstimates[da.Array]:
    """Lazy per-row features, Δv, minimum time, status and domain of a dask array of transfers.

    Parameters
    ----------
    transfers : dask.array.Array, shape (n, m), m >= 17
        One transfer description per row, as ``nn_input_1_rotate_lambert``
        takes it; columns from the 18th on are ignored. Blocks may have any
        number of rows; column blocks are joined.
    delta_v_model, tmin_model : str, os.PathLike or velorin.EigenFastPredictor, optional
        The Δv and minimum-time models (directories or loaded predictors);
        the package's default models when None. Both are scattered to every
        worker of ``client`` now, once; every block uses the worker's copies.
    client : distributed.Client, optional
        The cluster to run on; default the current client (``distributed.get_client()``).
    threads : int, default 1
        Threads of the batch calls inside one block; 1 suits a worker thread
        per core, 0 means every core of the worker.

    Returns
    -------
    TransferEstimates of dask.array.Array
        Chunked by rows like ``transfers``. Compute the fields together
        (``dask.compute(e.delta_v, e.min_time)``) so that each block runs once;
        the arrays hold the scattered predictors until they are released.

    Raises
    ------
    TypeError
        ``transfers`` is not a dask array, or a model is neither a directory nor a predictor.
    ValueError
        ``transfers`` is not 2-D with at least 17 columns, or ``threads`` is negative.
    """
    predictors = load_predictors(delta_v_model, tmin_model)
    return _split(_combined_blocks(transfers, predictors, client, threads))


def screen_transfers(
    transfers: da.Array | npt.ArrayLike,
    *,
    delta_v_model: Any = None,
    tmin_model: Any = None,
    client: Client | None = None,
    n_workers: int = 2,
    threads: int = 1,
    block_rows: int = 100_000,
) -> TransferEstimates[npt.NDArray[Any]]:
    """Per-row features, Δv, minimum time, status and domain, computed on a cluster.

    Parameters
    ----------
    transfers : dask.array.Array or array_like, shape (n, m), m >= 17
        A dask array keeps its blocks; anything else is cut into blocks of
        ``block_rows`` rows, which travel from this process to the workers.
    delta_v_model, tmin_model : str, os.PathLike or velorin.EigenFastPredictor, optional
        The models; the package's defaults when None (see :func:`map_transfers`).
    client : distributed.Client, optional
        The cluster to run on. Without one, a LocalCluster of ``n_workers``
        single-threaded worker processes on the loopback interface is started
        for this call and closed after it.
    n_workers : int, default 2
        Workers of the LocalCluster started when ``client`` is None.
    threads : int, default 1
        Threads of the batch calls inside one block (see :func:`map_transfers`).
    block_rows : int, default 100000
        Rows per block for an input that is not a dask array.

    Returns
    -------
    TransferEstimates of numpy.ndarray

    Examples
    --------
    >>> estimates = screen_transfers(transfers, n_workers=4)               # doctest: +SKIP
    >>> usable = estimates.in_domain & feasible(estimates.min_time, tofs)  # doctest: +SKIP
    """
    import dask.array as da

    predictors = load_predictors(delta_v_model, tmin_model)
    if isinstance(transfers, da.Array):
        blocks = transfers
    else:
        array = np.asarray(transfers)
        if array.ndim != 2:
            raise ValueError(f"transfers must be 2-D, got shape {array.shape}")
        blocks = da.from_array(array, chunks=(max(1, block_rows), -1))
    if client is not None:
        return _compute(blocks, predictors, client, threads)
    with local_client(n_workers) as local:
        return _compute(blocks, predictors, local, threads)


@contextlib.contextmanager
def local_client(n_workers: int) -> Iterator[Client]:
    """A client of a LocalCluster of single-threaded worker processes on loopback.

    Parameters
    ----------
    n_workers : int
        Worker processes; each runs one thread, so that the batch calls'
        own ``threads`` decide how many cores a block uses.

    Yields
    ------
    distributed.Client
        Closed, with its cluster, when the block ends.
    """
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=n_workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def _combined_blocks(
    transfers: da.Array, predictors: Predictors, client: Client | None, threads: int
) -> da.Array:
    """The (n, 22) array of which every field of the estimates is a slice."""
    import dask.array as da
    from distributed import get_client

    if not isinstance(transfers, da.Array):
        raise TypeError(f"transfers must be a dask array, got {type(transfers).__name__}")
    if transfers.ndim != 2 or transfers.shape[1] < TRANSFER_VALUES:
        raise ValueError(
            f"transfers must have shape (n, m) with m >= {TRANSFER_VALUES}, got {transfers.shape}"
        )
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, got {threads}")
    if client is None:
        client = get_client()
    rows = transfers[:, :TRANSFER_VALUES].rechunk({1: -1})
    shipped = client.scatter(_ShippedPredictors(predictors), broadcast=True, hash=False)
    combined: da.Array = rows.map_blocks(
        _estimate_block,
        shipped,
        threads,
        chunks=(rows.chunks[0], (_RESULT_VALUES,)),
        dtype=np.float64,
        meta=np.empty((0, _RESULT_VALUES)),
    )
    return combined


def _compute(
    transfers: da.Array, predictors: Predictors, client: Client, threads: int
) -> TransferEstimates[npt.NDArray[Any]]:
    # One computation of the combined blocks, split here, so that no block runs twice.
    combined = client.compute(_combined_blocks(transfers, predictors, client, threads), sync=True)
    return _split(np.asarray(combined))


def _screen_grid_chunk(
    grid: GridStates, start: int, stop: int, shipped: _ShippedPredictors, threads: int
) -> npt.NDArray[np.float64]:
    return screen_chunk(grid, start, stop, shipped.predictors, threads)


def screen_grid_chunks(
    grid: GridStates, predictors: Predictors, client: Client, chunk_rows: int, threads: int
) -> npt.NDArray[np.float64]:
    """The chunks of a :func:`velorin_tools.screen.screen_pairs` grid, run on a cluster.

    The grid's end states and both predictors go to every worker once; each
    task names only its range of rows, and builds its records where it runs.

    Returns
    -------
    ndarray of float64, shape (grid.size, 4)
        Δv, tmin, status and domain code per transfer, in grid order.
    """
    shipped = client.scatter(_ShippedPredictors(predictors), broadcast=True, hash=False)
    states = client.scatter(grid, broadcast=True, hash=False)
    starts = list(range(0, grid.size, chunk_rows))
    stops = [min(start + chunk_rows, grid.size) for start in starts]
    futures = client.map(
        _screen_grid_chunk,
        [states] * len(starts),
        starts,
        stops,
        [shipped] * len(starts),
        [threads] * len(starts),
        pure=False,
    )
    parts = client.gather(futures)
    return np.concatenate(parts) if parts else np.empty((0, 4))
