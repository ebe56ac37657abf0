"""Transfers mapped over a dask array on a 2-worker LocalCluster (loopback only)."""

from __future__ import annotations

import numpy as np
import pytest
import velorin
from test_network_input import random_transfers

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
vdask = pytest.importorskip("velorin_tools.dask")

# Uneven row blocks, one of a single row, and columns split across two blocks.
ROW_BLOCKS = (37, 1, 250, 12, 100)
COLUMN_BLOCKS = (9, 11)


@pytest.fixture(scope="module")
def client():
    # Worker processes, so that the predictor really is pickled on its way to them.
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


@pytest.fixture(scope="module")
def predictor(shared_model_dir):
    return velorin.EigenFastPredictor(str(shared_model_dir))


@pytest.fixture(scope="module")
def transfers():
    rows = random_transfers(np.random.default_rng(3), sum(ROW_BLOCKS))
    rows[5, 12] = -1.0  # a failed solve: NaN features and predictions, status -1
    extra = np.random.default_rng(4).normal(size=(len(rows), sum(COLUMN_BLOCKS) - 17))
    return np.hstack([rows, extra])


def local_batch(predictor, transfers):
    features, status = velorin.nn_input_1_rotate_lambert_batch(transfers, return_status=True)
    return (
        features,
        predictor.fast_predict_batch(features),
        predictor.fast_predict_batch_tmin(features),
        status,
    )


def received(client):
    return client.run(vdask.predictors_received)


def assert_equal_to_local(estimates, expected):
    features, delta_v, min_time, status = expected
    assert estimates.features.tobytes() == features.tobytes()
    assert estimates.delta_v.tobytes() == delta_v.tobytes()
    assert estimates.min_time.tobytes() == min_time.tobytes()
    assert estimates.status.dtype == np.int32 and estimates.status.tolist() == status.tolist()


def test_blocks_give_one_local_batch_call_bit_for_bit_and_each_worker_gets_the_predictor_once(
    client, predictor, transfers
):
    before = received(client)
    array = da.from_array(transfers, chunks=(ROW_BLOCKS, COLUMN_BLOCKS))
    lazy = vdask.map_transfers(array, predictor, client=client)
    assert lazy.features.chunks == (ROW_BLOCKS, (18,)) and lazy.delta_v.chunks == (ROW_BLOCKS,)
    computed = vdask.TransferEstimates(
        *client.compute([lazy.features, lazy.delta_v, lazy.min_time, lazy.status], sync=True)
    )
    assert_equal_to_local(computed, local_batch(predictor, transfers))
    after = received(client)
    assert set(after) == set(before) and len(after) == 2
    # Five blocks ran, but each worker was sent the predictor exactly once.
    assert {w: after[w] - before[w] for w in after} == {w: 1 for w in after}
    assert computed.status[5] == -1 and np.isnan(computed.delta_v[5])


def test_the_counter_sees_a_predictor_that_travels_with_every_block(client, predictor, transfers):
    # The naive mapping embeds the predictor in each task; the counter must show it.
    before = received(client)
    array = da.from_array(transfers[:, :17], chunks=(ROW_BLOCKS, -1))
    naive = array.map_blocks(
        vdask._estimate_block,
        vdask._ShippedPredictor(predictor),
        1,
        chunks=(ROW_BLOCKS, (21,)),
        dtype=float,
    )
    client.compute(naive, sync=True)
    after = received(client)
    assert sum(after[w] - before[w] for w in after) == len(ROW_BLOCKS)


def test_screen_transfers_on_a_given_client_takes_numpy_input(client, predictor, transfers):
    estimates = vdask.screen_transfers(
        transfers, predictor, client=client, block_rows=64, threads=2
    )
    assert_equal_to_local(estimates, local_batch(predictor, transfers))


def test_screen_transfers_starts_and_closes_its_own_cluster(predictor, transfers):
    rows = transfers[:40]
    estimates = vdask.screen_transfers(rows, predictor, n_workers=1, block_rows=16)
    assert_equal_to_local(estimates, local_batch(predictor, rows))


@pytest.mark.parametrize(
    "transfers, error, match",
    [
        (np.zeros((4, 17)), TypeError, "dask array"),
        (da.zeros((4, 16), chunks=2), ValueError, r"m >= 17, got \(4, 16\)"),
        (da.zeros(17, chunks=2), ValueError, "shape"),
    ],
    ids=["numpy", "too_few_columns", "one_dimensional"],
)
def test_map_transfers_rejects_bad_arrays(client, predictor, transfers, error, match):
    with pytest.raises(error, match=match):
        vdask.map_transfers(transfers, predictor, client=client)


def test_negative_threads_are_rejected(client, predictor):
    with pytest.raises(ValueError, match="threads"):
        vdask.map_transfers(da.zeros((4, 17), chunks=2), predictor, client=client, threads=-1)
