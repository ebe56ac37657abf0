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
def tmin_dir(tmp_path_factory):
    # A second model, so that a column computed with the wrong one shows.
    from conftest import random_model, write_model_files

    return write_model_files(tmp_path_factory.mktemp("tmin") / "model", random_model(seed=5))


@pytest.fixture(scope="module")
def models(predictor, tmin_dir):
    """The two models as the helpers take them: a loaded predictor and a path."""
    return {"delta_v_model": predictor, "tmin_model": tmin_dir}


@pytest.fixture(scope="module")
def transfers():
    rows = random_transfers(np.random.default_rng(3), sum(ROW_BLOCKS))
    rows[5, 12] = -1.0  # a failed solve: NaN features and predictions, status -1
    extra = np.random.default_rng(4).normal(size=(len(rows), sum(COLUMN_BLOCKS) - 17))
    return np.hstack([rows, extra])


def local_batch(models, transfers):
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        np.ascontiguousarray(transfers[:, :17]), return_status=True
    )
    tmin = velorin.EigenFastPredictor(str(models["tmin_model"]))
    return (
        features,
        models["delta_v_model"].fast_predict_batch(features, bounded=False),
        tmin.fast_predict_batch_tmin(features),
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
    # Random unit-scale transfers: never the Sun's mu, so never in the domain.
    assert not estimates.in_domain.any()
    assert (estimates.reason_code & 8).all()


def test_blocks_give_one_local_batch_call_bit_for_bit_and_each_worker_gets_the_predictors_once(
    client, models, transfers
):
    before = received(client)
    array = da.from_array(transfers, chunks=(ROW_BLOCKS, COLUMN_BLOCKS))
    lazy = vdask.map_transfers(array, **models, client=client)
    assert lazy.features.chunks == (ROW_BLOCKS, (18,)) and lazy.delta_v.chunks == (ROW_BLOCKS,)
    computed = vdask.TransferEstimates(*client.compute(list(vars(lazy).values()), sync=True))
    assert_equal_to_local(computed, local_batch(models, transfers))
    after = received(client)
    assert set(after) == set(before) and len(after) == 2
    # Five blocks ran, but each worker was sent the pair of predictors exactly once.
    assert {w: after[w] - before[w] for w in after} == {w: 1 for w in after}
    assert computed.status[5] == -1 and np.isnan(computed.delta_v[5])


def test_the_counter_sees_predictors_that_travel_with_every_block(client, predictor, transfers):
    # The naive mapping embeds the predictors in each task; the counter must show it.
    before = received(client)
    array = da.from_array(transfers[:, :17], chunks=(ROW_BLOCKS, -1))
    naive = array.map_blocks(
        vdask._estimate_block,
        vdask._ShippedPredictors(vdask.Predictors(predictor, predictor)),
        1,
        chunks=(ROW_BLOCKS, (22,)),
        dtype=float,
    )
    client.compute(naive, sync=True)
    after = received(client)
    assert sum(after[w] - before[w] for w in after) == len(ROW_BLOCKS)


def test_screen_transfers_on_a_given_client_takes_numpy_input(client, models, transfers):
    estimates = vdask.screen_transfers(transfers, **models, client=client, block_rows=64, threads=2)
    assert_equal_to_local(estimates, local_batch(models, transfers))


def test_screen_transfers_starts_and_closes_its_own_cluster(models, transfers):
    rows = transfers[:40]
    estimates = vdask.screen_transfers(rows, **models, n_workers=1, block_rows=16)
    assert_equal_to_local(estimates, local_batch(models, rows))


def test_default_models_and_the_domain_mask_on_si_records(client):
    from pathlib import Path

    from velorin_tools import default_predictors, domain

    heldout = Path(__file__).resolve().parents[1] / "data" / "heldout" / "mass.npz"
    with np.load(heldout) as data:
        rows = data["inputs"][:300]
    estimates = vdask.screen_transfers(rows, client=client, block_rows=100)
    delta_v, tmin = default_predictors()
    features, status = velorin.nn_input_1_rotate_lambert_batch(rows, return_status=True)
    assert (
        estimates.delta_v.tobytes() == delta_v.fast_predict_batch(features, bounded=False).tobytes()
    )
    assert estimates.min_time.tobytes() == tmin.fast_predict_batch_tmin(features).tobytes()
    checked = domain.check(
        rows, features, status, delta_v=delta_v.fast_predict_batch(features, bounded=False)
    )
    assert estimates.in_domain.tolist() == checked.in_domain.tolist()
    assert estimates.in_domain.any()


@pytest.mark.parametrize(
    "transfers, error, match",
    [
        (np.zeros((4, 17)), TypeError, "dask array"),
        (da.zeros((4, 16), chunks=2), ValueError, r"m >= 17, got \(4, 16\)"),
        (da.zeros(17, chunks=2), ValueError, "shape"),
    ],
    ids=["numpy", "too_few_columns", "one_dimensional"],
)
def test_map_transfers_rejects_bad_arrays(client, models, transfers, error, match):
    with pytest.raises(error, match=match):
        vdask.map_transfers(transfers, **models, client=client)


def test_negative_threads_and_a_predictor_for_both_columns_are_rejected(client, models, predictor):
    with pytest.raises(ValueError, match="threads"):
        vdask.map_transfers(da.zeros((4, 17), chunks=2), **models, client=client, threads=-1)
    # The models are keywords: a positional predictor cannot stand for both.
    with pytest.raises(TypeError):
        vdask.map_transfers(da.zeros((4, 17), chunks=2), predictor, client=client)
    with pytest.raises(TypeError, match="tmin model must be a directory"):
        vdask.map_transfers(da.zeros((4, 17), chunks=2), tmin_model=3, client=client)


def test_screen_pairs_on_a_cluster_equals_the_local_screen(client, models):
    from test_screen import EPOCHS, SPACECRAFT, TOFS, main_belt
    from velorin_tools.screen import screen_pairs

    departures, arrivals = main_belt(5, 11), main_belt(4, 12)
    local = screen_pairs(departures, arrivals, EPOCHS, TOFS, SPACECRAFT, **models)
    before = received(client)
    remote = screen_pairs(
        departures, arrivals, EPOCHS, TOFS, SPACECRAFT, **models, client=client, chunk_rows=29
    )
    after = received(client)
    for field in ("delta_v", "min_time", "feasible", "in_domain", "reason_code", "status"):
        assert getattr(local, field).tobytes() == getattr(remote, field).tobytes(), field
    # Seven chunks ran; each worker was sent the two predictors once.
    assert {w: after[w] - before[w] for w in after} == {w: 1 for w in after}
