"""Many Python threads sharing one predictor give the results of serial runs."""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable, Iterator

import numpy as np
import pytest
import velorin
from test_forward_pass import random_feature_lists

THREADS = 16
ROUNDS = 3
ROWS_PER_THREAD = 400


@pytest.fixture
def fast_switching() -> Iterator[None]:
    """Hand the interpreter lock over as often as it allows, mid-call where it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_together(work: list[Callable[[], None]]) -> None:
    start = threading.Barrier(len(work))
    errors: list[BaseException] = []

    def run(job: Callable[[], None]) -> None:
        start.wait()
        try:
            job()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(job,)) for job in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_shared_predictor_gives_serial_results(shared_model_dir, fast_switching):
    predictor = velorin.EigenFastPredictor(str(shared_model_dir))
    x = random_feature_lists(np.random.default_rng(21), THREADS * ROWS_PER_THREAD)
    x[::13, 0] = np.nan  # rows whose result is NaN by design
    lists = x.tolist()
    serial = {
        "delta_v": np.array([predictor.fast_predict_vector(row) for row in lists]),
        "tmin": np.array([predictor.fast_predict_vector_tmin(row) for row in lists]),
    }
    got: dict[tuple[int, str, int], np.ndarray] = {}

    # Each thread works through its own slice in four ways, in an order of its
    # own, while the others do the same: single calls (the lock held) and
    # batches (the lock released, with and without worker threads).
    def job(t: int) -> Callable[[], None]:
        rows = slice(t * ROWS_PER_THREAD, (t + 1) * ROWS_PER_THREAD)

        def work() -> None:
            for r in range(ROUNDS):
                calls = [
                    ("delta_v", lambda: [predictor.fast_predict_vector(v) for v in lists[rows]]),
                    ("tmin", lambda: [predictor.fast_predict_vector_tmin(v) for v in lists[rows]]),
                    ("delta_v", lambda: predictor.fast_predict_batch(x[rows], threads=t % 3)),
                    ("tmin", lambda: predictor.fast_predict_batch_tmin(x[rows], threads=t % 3)),
                ]
                for k in np.random.default_rng(t * 10 + r).permutation(len(calls)):
                    kind, call = calls[k]
                    got[(t, f"{kind}/{k}", r)] = np.asarray(call())

        return work

    run_together([job(t) for t in range(THREADS)])
    assert len(got) == THREADS * ROUNDS * 4
    for (t, name, _), values in got.items():
        expected = serial[name.split("/")[0]][t * ROWS_PER_THREAD : (t + 1) * ROWS_PER_THREAD]
        assert values.tobytes() == expected.tobytes(), f"thread {t}, {name}"


def test_whole_batch_from_many_threads_at_once(shared_model_dir):
    """Every thread predicts the whole batch with worker threads of its own."""
    predictor = velorin.EigenFastPredictor(str(shared_model_dir))
    x = random_feature_lists(np.random.default_rng(22), 5000)
    serial = predictor.fast_predict_batch(x).tobytes()
    results: list[bytes] = []
    run_together([lambda: results.append(predictor.fast_predict_batch(x, threads=4).tobytes())] * 8)
    assert results == [serial] * 8


def test_predictors_built_and_dropped_in_threads_match(shared_model_dir, fast_switching):
    reference = velorin.EigenFastPredictor(str(shared_model_dir))
    x = random_feature_lists(np.random.default_rng(23), 50)
    expected = reference.fast_predict_batch(x).tobytes()
    results: list[bytes] = []

    def build_use_drop() -> None:
        for _ in range(3):
            own = velorin.EigenFastPredictor(str(shared_model_dir))
            results.append(np.array([own.fast_predict_vector(v) for v in x.tolist()]).tobytes())
            del own

    run_together([build_use_drop] * 8)
    assert results == [expected] * 24


def test_feature_builder_from_many_threads_gives_serial_results(fast_switching, capfd):
    from test_network_input import random_transfers

    rows = random_transfers(np.random.default_rng(24), 300)
    rows[::17, 12] = 0.0  # failed solves among them
    serial = np.array([velorin.nn_input_1_rotate_lambert(r) for r in rows.tolist()])
    capfd.readouterr()
    results: list[tuple[str, np.ndarray]] = []

    def work(t: int) -> Callable[[], None]:
        def run() -> None:
            features, _ = velorin.nn_input_1_rotate_lambert_batch(
                rows, threads=t % 3, return_status=True
            )
            results.append(("batch", features))
            singles = [velorin.nn_input_1_rotate_lambert(r) for r in rows.tolist()]
            results.append(("single", np.array(singles)))

        return run

    run_together([work(t) for t in range(8)])
    assert capfd.readouterr().err.count("Lambert solver failed\n") == 8 * len(rows[::17])
    assert len(results) == 16
    for name, features in results:
        np.testing.assert_array_equal(features, serial, err_msg=name)
