"""The batch calls' worker pool across fork and interpreter exit, and their input fast paths."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import velorin
from test_forward_pass import random_feature_lists


@pytest.fixture(scope="module")
def predictor(shared_model_dir):
    return velorin.EigenFastPredictor(str(shared_model_dir))


def run_script(shared_model_dir, body: str, timeout: float = 60) -> subprocess.CompletedProcess:
    script = (
        "import os, sys, threading, numpy as np, velorin\n"
        f"p = velorin.EigenFastPredictor({str(shared_model_dir)!r})\n"
        "rng = np.random.default_rng(3)\n"
        "x = rng.uniform(0.5, 1.5, size=(20000, 18)); x[:, 17] = 1.0\n"
        "t = rng.normal(size=(2000, 17)); t[:, 12] = 1.0; t[:, 16] = 1.0\n" + textwrap.dedent(body)
    )
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout
    )


@pytest.mark.parametrize("start", ["os_fork", "multiprocessing_fork"])
def test_batches_in_a_forked_child_use_a_fresh_pool(shared_model_dir, start):
    # The parent's pool has workers (and one of them may hold its lock) when
    # it forks; the child has none of them and must still finish its batches.
    body = """
    expected = p.fast_predict_batch(x, threads=4).tobytes()
    features = velorin.nn_input_1_rotate_lambert_batch(t, threads=4).tobytes()
    busy = threading.Thread(target=lambda: [p.fast_predict_batch(x, threads=4) for _ in range(20)])
    busy.start()
    def child():
        ok = (p.fast_predict_batch(x, threads=4).tobytes() == expected
              and velorin.nn_input_1_rotate_lambert_batch(t, threads=3).tobytes() == features)
        return 0 if ok else 3
    """
    if start == "os_fork":
        body += """
    pid = os.fork()
    if pid == 0:
        os._exit(child())
    _, status = os.waitpid(pid, 0)
    busy.join()
    sys.exit(os.waitstatus_to_exitcode(status))
    """
    else:
        body += """
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(2) as workers:
        codes = workers.starmap(child, [()] * 4)
    busy.join()
    sys.exit(max(codes))
    """
    done = run_script(shared_model_dir, body)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "ending",
    [
        "sys.exit(0)",  # workers asleep in the pool at exit
        "threading.Thread(target=lambda: p.fast_predict_batch(np.tile(x, (50, 1)), threads=4),"
        " daemon=True).start(); sys.exit(0)",  # a batch still running on the pool at exit
        "os._exit(0)",
    ],
    ids=["idle_pool", "batch_running", "os_exit"],
)
def test_interpreter_exit_with_a_pool_is_clean(shared_model_dir, ending):
    done = run_script(shared_model_dir, f"p.fast_predict_batch(x, threads=4)\n{ending}\n")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_small_and_odd_batches_equal_single_calls_for_every_thread_count(predictor):
    # Sizes around the single-sample threshold, the block and the task grain.
    x = random_feature_lists(np.random.default_rng(31), 300)
    expected = np.array([predictor.fast_predict_vector(row) for row in x.tolist()])
    for n in [1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 130, 300]:
        for threads in (1, 2, 5, 0):
            got = predictor.fast_predict_batch(x[:n], threads=threads)
            assert got.tobytes() == expected[:n].tobytes(), (n, threads)


@pytest.mark.parametrize("order", ["C", "F"])
def test_float32_rows_are_read_in_place_with_their_float64_results(predictor, order):
    x = np.asarray(random_feature_lists(np.random.default_rng(32), 500), np.float32, order=order)
    widened = x.astype(np.float64)
    assert predictor.fast_predict_batch(x, threads=2).tobytes() == (
        np.array([predictor.fast_predict_vector(r) for r in widened.tolist()]).tobytes()
    )
    assert predictor.fast_predict_batch_tmin(x).tobytes() == (
        predictor.fast_predict_batch_tmin(widened).tobytes()
    )
    transfers = np.random.default_rng(33).normal(size=(200, 17)).astype(np.float32, order=order)
    transfers[:, 12] = 2.0
    transfers[:, 16] = 1.0
    expected = [velorin.nn_input_1_rotate_lambert(r) for r in transfers.astype(float).tolist()]
    np.testing.assert_array_equal(velorin.nn_input_1_rotate_lambert_batch(transfers), expected)


def test_float32_batch_allocates_no_float64_copy(shared_model_dir):
    # 2e6 rows of float32 are 144 MB; a float64 copy would add 288 MB to the peak.
    done = run_script(
        shared_model_dir,
        """
        import resource
        big = np.ones((2_000_000, 18), np.float32); big[:, 4:6] = 0
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        p.fast_predict_batch(big, threads=2)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown)
        sys.exit(0 if grown < 100_000 else 1)  # kilobytes: well under the 288 MB of a copy
        """,
        # A hang guard only: under the sanitizers on a loaded two-core machine
        # the two million rows take minutes.
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


class FloatLike:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class ListSubclass(list):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda v: list(v),
        lambda v: tuple(v),
        lambda v: [np.float64(e) for e in v],  # a float subclass
        lambda v: [int(e) if float(e).is_integer() else e for e in v],
        lambda v: [FloatLike(e) for e in v],
        lambda v: ListSubclass(v),
        lambda v: np.asarray(v),
        lambda v: (e for e in v),
        lambda v: list(v) + [1.5, 2.5],  # extra values are ignored
    ],
    ids=[
        "list",
        "tuple",
        "np_float64",
        "ints",
        "float_like",
        "list_subclass",
        "ndarray",
        "generator",
        "longer",
    ],  # fmt: skip
)
def test_every_sequence_kind_gives_the_list_result(predictor, make):
    rows = random_feature_lists(np.random.default_rng(34), 5).tolist()
    rows[0][3] = 2.0  # a whole number among them
    for row in rows:
        for method in (predictor.fast_predict_vector, predictor.fast_predict_vector_tmin):
            assert method(make(row)) == method(list(row))
    transfer = [1.0, 0.1, 0.0, 0.0, 1.0, 0.0, 0.0, 1.5, 0.1, -0.8, 0.1, 0.0, 2.0, 1e3, 0.5]
    transfer += [3.0, 1.0]
    assert velorin.nn_input_1_rotate_lambert(make(transfer)) == (
        velorin.nn_input_1_rotate_lambert(transfer)
    )


@pytest.mark.parametrize(
    "value, error, text",
    [
        ([1.0] * 17, ValueError, "x must hold at least 18 values, but 17 were given"),
        ((), ValueError, "x must hold at least 18 values, but 0 were given"),
        ([1.0] * 17 + ["1.0"], TypeError, "incompatible function arguments"),
        ([1.0] * 20 + [None], TypeError, "incompatible function arguments"),
        ((1.0,) * 18 + (1j,), TypeError, "incompatible function arguments"),
    ],
    ids=["short_list", "empty_tuple", "string_element", "late_none", "complex_in_tuple"],
)
def test_fast_path_errors_are_those_of_the_general_conversion(predictor, value, error, text):
    with pytest.raises(error, match=text):
        predictor.fast_predict_vector(value)
