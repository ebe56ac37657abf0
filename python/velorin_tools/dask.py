"""Feature lists and predictions for many transfers on a Dask cluster.

Each block of rows of a ``dask.array`` of transfer descriptions (the 17 values
``velorin.nn_input_1_rotate_lambert`` takes) becomes, on whichever worker runs
it, its feature lists, Δv, minimum transfer time and Lambert solver status,
through the batch calls that release the interpreter lock. The predictor is
scattered to every worker once per call and the blocks refer to it by key, so
it never travels with a task.

Needs the optional extra ``velorin[dask]`` (``dask[array,distributed]``).

Examples
--------
>>> from dask.distributed import Client                       # doctest: +SKIP
>>> client = Client("tcp://scheduler.example:8786")           # doctest: +SKIP
>>> estimates = map_transfers(transfers, predictor, client=client)  # doctest: +SKIP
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

if TYPE_CHECKING:
    import dask.array as da
    from distributed import Client

TRANSFER_VALUES = 17
FEATURE_VALUES = 18
# One result row per transfer: 18 features, delta-v, minimum time, status.
_DELTA_V, _MIN_TIME, _STATUS = FEATURE_VALUES, FEATURE_VALUES + 1, FEATURE_VALUES + 2
_RESULT_VALUES = FEATURE_VALUES + 3

A = TypeVar("A")

# Predictors this process has received through _ShippedPredictor, for
# checking that a call sends one to each worker once and not with every block.
_predictors_received = 0


@dataclasses.dataclass(frozen=True)
class TransferEstimates(Generic[A]):
    """Per-transfer results, row i for transfer i.

    Attributes
    ----------
    features : shape (n, 18), float64
        The feature lists; rows whose Lambert solve failed hold NaN in columns 0 to 13.
    delta_v : shape (n,), float64
        ``fast_predict_vector`` of each feature list (NaN where the solve failed).
    min_time : shape (n,), float64
        ``fast_predict_vector_tmin`` of each feature list.
    status : shape (n,), int32
        The Lambert solver's status: 1 or 2 solved, 0 or -1 failed.
    """

    features: A
    delta_v: A
    min_time: A
    status: A


class _ShippedPredictor:
    """A predictor on its way to a worker; unpickling it counts one arrival there."""

    __slots__ = ("predictor",)

    def __init__(self, predictor: velorin.EigenFastPredictor) -> None:
        self.predictor = predictor

    def __reduce__(self) -> tuple[Any, tuple[velorin.EigenFastPredictor]]:
        return _receive_predictor, (self.predictor,)


def _receive_predictor(predictor: velorin.EigenFastPredictor) -> _ShippedPredictor:
    global _predictors_received
    _predictors_received += 1
    return _ShippedPredictor(predictor)


def predictors_received() -> int:
    """How many predictors this process has received from a call of this module.

    Run it on the workers, ``client.run(predictors_received)``, to see how often
    each was sent a predictor: once per :func:`map_transfers` call.
    """
    return _predictors_received


def _estimate_block(
    transfers: npt.NDArray[Any], shipped: _ShippedPredictor, threads: int
) -> npt.NDArray[np.float64]:
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        transfers, threads=threads, return_status=True
    )
    out = np.empty((len(transfers), _RESULT_VALUES))
    out[:, :FEATURE_VALUES] = features
    out[:, _DELTA_V] = shipped.predictor.fast_predict_batch(features, threads=threads)
    out[:, _MIN_TIME] = shipped.predictor.fast_predict_batch_tmin(features, threads=threads)
    out[:, _STATUS] = status
    return out


def _split(combined: Any) -> TransferEstimates[Any]:
    return TransferEstimates(
        features=combined[:, :FEATURE_VALUES],
        delta_v=combined[:, _DELTA_V],
        min_time=combined[:, _MIN_TIME],
        status=combined[:, _STATUS].astype(np.int32),
    )


def map_transfers(
    transfers: da.Array,
    predictor: velorin.EigenFastPredictor,
    *,
    client: Client | None = None,
    threads: int = 1,
) -> TransferEstimates[da.Array]:
    """Lazy per-row features, Δv, minimum time and status of a dask array of transfers.

    Parameters
    ----------
    transfers : dask.array.Array, shape (n, m), m >= 17
        One transfer description per row, as ``nn_input_1_rotate_lambert``
        takes it; columns from the 18th on are ignored. Blocks may have any
        number of rows; column blocks are joined.
    predictor : velorin.EigenFastPredictor
        Scattered to every worker of ``client`` now, once; every block uses the
        worker's copy.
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
        the arrays hold the scattered predictor until they are released.

    Raises
    ------
    TypeError
        ``transfers`` is not a dask array.
    ValueError
        ``transfers`` is not 2-D with at least 17 columns, or ``threads`` is negative.
    """
    return _split(_combined_blocks(transfers, predictor, client, threads))


def screen_transfers(
    transfers: da.Array | npt.ArrayLike,
    predictor: velorin.EigenFastPredictor,
    *,
    client: Client | None = None,
    n_workers: int = 2,
    threads: int = 1,
    block_rows: int = 100_000,
) -> TransferEstimates[npt.NDArray[Any]]:
    """Per-row features, Δv, minimum time and status, computed on a cluster.

    Parameters
    ----------
    transfers : dask.array.Array or array_like, shape (n, m), m >= 17
        A dask array keeps its blocks; anything else is cut into blocks of
        ``block_rows`` rows, which travel from this process to the workers.
    predictor : velorin.EigenFastPredictor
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
    >>> estimates = screen_transfers(transfers, predictor, n_workers=4)  # doctest: +SKIP
    >>> best = estimates.delta_v.argmin()                                  # doctest: +SKIP
    """
    import dask.array as da

    if isinstance(transfers, da.Array):
        blocks = transfers
    else:
        array = np.asarray(transfers)
        if array.ndim != 2:
            raise ValueError(f"transfers must be 2-D, got shape {array.shape}")
        blocks = da.from_array(array, chunks=(max(1, block_rows), -1))
    if client is not None:
        return _compute(blocks, predictor, client, threads)
    with local_client(n_workers) as local:
        return _compute(blocks, predictor, local, threads)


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
    transfers: da.Array, predictor: velorin.EigenFastPredictor, client: Client | None, threads: int
) -> da.Array:
    """The (n, 21) array of which every field of the estimates is a slice."""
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
    shipped = client.scatter(_ShippedPredictor(predictor), broadcast=True, hash=False)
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
    transfers: da.Array, predictor: velorin.EigenFastPredictor, client: Client, threads: int
) -> TransferEstimates[npt.NDArray[Any]]:
    # One computation of the combined blocks, split here, so that no block runs twice.
    combined = client.compute(_combined_blocks(transfers, predictor, client, threads), sync=True)
    return _split(np.asarray(combined))
