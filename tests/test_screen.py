"""Screening grids of orbits: cells against the module called directly, chunks, models, errors."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools import default_model_dir, default_predictors, domain
from velorin_tools.orbits import AU, DAY, Orbits
from velorin_tools.screen import Spacecraft, load_predictors, screen_pairs

SPACECRAFT = Spacecraft(mass=1000.0, thrust=0.12, exhaust_speed=30e3)


def main_belt(n: int, seed: int) -> Orbits:
    rng = np.random.default_rng(seed)
    return Orbits(
        rng.uniform(2.2, 3.2, n) * AU, rng.uniform(0.0, 0.25, n),
        np.radians(rng.uniform(0.0, 20.0, n)), rng.uniform(0, 2 * np.pi, n),
        rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n),
        epoch=rng.uniform(59000.0, 61000.0, n),
    )  # fmt: skip


EPOCHS = np.array([60000.0, 60150.0, 60300.0])
TOFS = np.array([250.0, 500.0, 900.0]) * DAY


def direct(departure: Orbits, arrival: Orbits, epoch: float, tof: float, delta_v, tmin):
    """One transfer through the single calls: states, feature list, both predictions."""
    r1, v1 = departure.state_at([epoch])
    r2, v2 = arrival.state_at([epoch + tof / DAY])
    record = [*r1[0, 0], *v1[0, 0], *r2[0, 0], *v2[0, 0], tof, *SPACECRAFT, departure.mu[0]]
    x = velorin.nn_input_1_rotate_lambert(record)
    # The screen asks the delta-v model without the lower bound.
    dv = delta_v.fast_predict_batch([x], bounded=False)[0]
    return record, x, dv, tmin.fast_predict_vector_tmin(x)


@pytest.fixture(scope="module")
def big_screen():
    # The 200 x 200 orbits x 3 epochs x 3 times of flight grid, in one call.
    departures, arrivals = main_belt(200, 1), main_belt(200, 2)
    return screen_pairs(departures, arrivals, EPOCHS, TOFS, SPACECRAFT, threads=2)


def test_a_sample_of_the_200_by_200_grid_matches_the_module_called_directly(big_screen):
    result = big_screen
    assert result.shape == (200, 200, 3, 3)
    delta_v, tmin = default_predictors()
    rng = np.random.default_rng(0)
    cells = [tuple(rng.integers(0, n) for n in result.shape) for _ in range(60)]
    records, direct_dv = [], []
    for i, j, k, m in cells:
        record, x, dv, tm = direct(
            result.departures[i], result.arrivals[j], EPOCHS[k], TOFS[m], delta_v, tmin
        )
        records.append(record)
        direct_dv.append(dv)
        np.testing.assert_allclose(result.delta_v[i, j, k, m], dv, rtol=1e-6)
        np.testing.assert_allclose(result.min_time[i, j, k, m], tm, rtol=1e-6)
        assert result.feasible[i, j, k, m] == (tm * (1 + domain.FEASIBILITY_MARGIN) <= TOFS[m])
    checked = domain.check(np.array(records), delta_v=direct_dv)
    picked = tuple(np.array(cells).T)
    np.testing.assert_array_equal(result.in_domain[picked], checked.in_domain)
    np.testing.assert_array_equal(result.reasons[picked], checked.reasons)
    # The usable transfers are listed from the lowest delta-v on.
    best = result.best(5)
    listed = [c.delta_v for c in best]
    assert listed == sorted(listed)
    assert len(best) == min(5, int(result.usable.sum()))
    if best:
        assert best[0].delta_v == result.delta_v[result.usable].min()


def test_chunks_do_not_change_results_and_models_may_be_paths(tmp_path):
    departures, arrivals = main_belt(4, 3), main_belt(3, 4)
    whole = screen_pairs(departures, arrivals, EPOCHS, TOFS, SPACECRAFT, threads=1)
    dirs = [default_model_dir("delta_v"), str(default_model_dir("tmin"))]  # Path and str
    chunked = screen_pairs(
        departures, arrivals, EPOCHS, TOFS, tuple(SPACECRAFT),
        delta_v_model=dirs[0], tmin_model=dirs[1], chunk_rows=7, threads=2,
    )  # fmt: skip
    for field in ("delta_v", "min_time", "feasible", "in_domain", "reason_code", "status"):
        assert getattr(whole, field).tobytes() == getattr(chunked, field).tobytes(), field
    table = whole.table()
    assert len(table["delta_v"]) == 4 * 3 * 3 * 3
    i, j, k, m = 3, 1, 2, 0
    row = np.ravel_multi_index((i, j, k, m), whole.shape)
    assert (table["departure"][row], table["arrival"][row]) == (i, j)
    np.testing.assert_array_equal(table["delta_v"][row], whole.delta_v[i, j, k, m])
    np.testing.assert_allclose(whole.arrival_epochs, EPOCHS[:, None] + TOFS / DAY)


def test_each_column_comes_from_its_own_model(shared_model_dir):
    departures, arrivals = main_belt(2, 5), main_belt(2, 6)
    delta_v, tmin = default_predictors()
    other = velorin.EigenFastPredictor(str(shared_model_dir))
    mixed = screen_pairs(departures, arrivals, EPOCHS[:1], TOFS[:1], SPACECRAFT,
                         delta_v_model=other, tmin_model=None)  # fmt: skip
    _, _, dv, tm = direct(departures[1], arrivals[0], EPOCHS[0], TOFS[0], other, tmin)
    np.testing.assert_allclose(mixed.delta_v[1, 0, 0, 0], dv, rtol=1e-6)
    np.testing.assert_allclose(mixed.min_time[1, 0, 0, 0], tm, rtol=1e-6)
    assert load_predictors(Path(shared_model_dir)).tmin.__getstate__() == tmin.__getstate__()


def test_epochs_and_durations_in_other_forms():
    departures, arrivals = main_belt(2, 7), main_belt(2, 8)
    plain = screen_pairs(departures, arrivals, EPOCHS, TOFS, SPACECRAFT)
    dates = np.datetime64("1858-11-17") + (EPOCHS * 86400).astype("timedelta64[s]")
    other = screen_pairs(departures, arrivals, dates, (TOFS).astype("timedelta64[s]"), SPACECRAFT)
    np.testing.assert_array_equal(plain.delta_v, other.delta_v)


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"departures": np.zeros((2, 6))}, TypeError, "departures must be velorin_tools"),
        ({"spacecraft": (1.0, 2.0)}, TypeError, "spacecraft must be Spacecraft"),
        ({"departure_epochs": []}, ValueError, "departure_epochs must be a non-empty"),
        ({"times_of_flight": [np.nan]}, ValueError, "times_of_flight must be"),
        ({"chunk_rows": 0}, ValueError, "chunk_rows"),
        ({"threads": -1}, ValueError, "threads"),
        ({"delta_v_model": 3}, TypeError, "delta_v model must be a directory"),
        ({"tmin_model": "/nonexistent/model"}, RuntimeError, "Unable to open file"),
        (
            {"arrivals": Orbits(AU, 0.1, 0.0, 0.0, 0.0, 0.0, 60000.0, mu=3.986e14)},
            ValueError,
            "share one mu",
        ),
    ],
    ids=["orbits", "spacecraft", "no-epochs", "nan-tof", "chunk", "threads", "model-type",
         "model-dir", "mu"],
)  # fmt: skip
def test_bad_arguments_are_named(change, error, match):
    arguments = {
        "departures": main_belt(2, 9), "arrivals": main_belt(2, 10),
        "departure_epochs": EPOCHS, "times_of_flight": TOFS, "spacecraft": SPACECRAFT,
    } | change  # fmt: skip
    with pytest.raises(error, match=match):
        screen_pairs(**arguments)
