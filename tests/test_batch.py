"""Batch predictions on arrays: conversions, equality with single calls, the released lock."""

from __future__ import annotations

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import velorin
from conftest import random_model, write_model_files
from test_forward_pass import random_feature_lists


@pytest.fixture(scope="module")
def predictor(shared_model_dir):
    return velorin.EigenFastPredictor(str(shared_model_dir))


@pytest.fixture(scope="module")
def rows():
    x = random_feature_lists(np.random.default_rng(11), 3000)
    x[::7, 4:6] *= 200.0  # some rows where the floor decides
    x[5, 1] = np.nan
    x[6, 0] = 0.0
    return x


def single(predictor, x, tmin):
    method = predictor.fast_predict_vector_tmin if tmin else predictor.fast_predict_vector
    return np.array([method(row.tolist()) for row in x])


def batch(predictor, x, tmin, **kwargs):
    method = predictor.fast_predict_batch_tmin if tmin else predictor.fast_predict_batch
    return method(x, **kwargs)


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 0])
@pytest.mark.parametrize("tmin", [False, True], ids=["delta_v", "tmin"])
def test_rows_equal_single_calls_bit_for_bit(predictor, rows, tmin, threads):
    expected = single(predictor, rows, tmin)
    got = batch(predictor, rows, tmin, threads=threads)
    assert got.dtype == np.float64 and got.shape == (len(rows),)
    assert got.tobytes() == expected.tobytes()


def floor_of(x, tmin):
    """The module's lower bound, written out from its definition."""
    a, b = x[:, 4], x[:, 5]
    lo = np.maximum(np.minimum(a, b), 10.0)
    hi = np.maximum(a, b)
    k = np.where(lo / hi >= 0.02, 1.0, 0.02 / (lo / hi))
    floor = np.maximum(k * hi, 0.1 * (a + b))
    return floor / (0.1 / x[:, 15]) if tmin else floor


@pytest.mark.parametrize("n, threads", [(1, 1), (3, 1), (3000, 1), (3000, 4)])
@pytest.mark.parametrize("tmin", [False, True], ids=["delta_v", "tmin"])
def test_unbounded_rows_are_the_predictions_before_the_bound(predictor, rows, tmin, n, threads):
    x = rows[:n]
    raw = batch(predictor, x, tmin, threads=threads, bounded=False)
    bounded = batch(predictor, x, tmin, threads=threads)
    floor = floor_of(x, tmin)
    # The bound replaces a prediction only where it is larger (NaN stays NaN).
    with np.errstate(invalid="ignore"):
        expected = np.where(floor > raw, floor, raw)
    assert bounded.tobytes() == expected.tobytes()
    if n == 3000:
        with np.errstate(invalid="ignore"):
            assert np.count_nonzero(floor > raw) > 100  # the bound decides those rows
    # The same network output as the single calls, where the bound did not decide.
    with np.errstate(invalid="ignore"):
        free = ~(floor > raw) & np.isfinite(raw)
    assert raw[free].tobytes() == single(predictor, x[free], tmin).tobytes()


@pytest.mark.parametrize("value", [None, 0, 1, "yes"])
def test_bounded_takes_only_a_boolean(predictor, rows, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        predictor.fast_predict_batch(rows[:4], bounded=value)


LAYOUTS = [
    ("c_order", lambda x: np.ascontiguousarray(x)),
    ("fortran_order", lambda x: np.asfortranarray(x)),
    ("float32", lambda x: x.astype(np.float32)),
    ("big_endian", lambda x: x.astype(">f8")),
    ("every_other_row", lambda x: np.repeat(x, 2, axis=0)[::2]),
    ("reversed_columns_view", lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1]),
    ("extra_columns", lambda x: np.hstack([x, np.full((len(x), 3), np.nan)])),
    ("nested_lists", lambda x: x.tolist()),
    (
        "bytes_offset",
        lambda x: np.frombuffer(b"\0" + x.tobytes(), dtype=np.float64, offset=1).reshape(x.shape),
    ),
]


@pytest.mark.parametrize("layout", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_any_layout_or_dtype_gives_the_values_of_its_float64_rows(predictor, rows, layout):
    x = rows[:100]
    converted = layout(x)
    reference = np.asarray(converted, dtype=np.float64)[:, :18]
    for tmin in (False, True):
        assert (
            batch(predictor, converted, tmin).tobytes()
            == single(predictor, reference, tmin).tobytes()
        )


def test_integer_rows_are_read_as_floats(predictor):
    x = np.ones((4, 18), dtype=np.int64)
    x[:, 4:6] = 0
    assert (
        batch(predictor, x, False).tolist()
        == [predictor.fast_predict_vector([1] * 4 + [0, 0] + [1] * 12)] * 4
    )


@pytest.mark.parametrize("shape", [(0, 18), (0, 40)])
def test_empty_batch_gives_empty_result(predictor, shape):
    for tmin in (False, True):
        out = batch(predictor, np.zeros(shape), tmin, threads=4)
        assert out.shape == (0,) and out.dtype == np.float64


@pytest.mark.parametrize(
    "value, error, text",
    [
        (np.ones((5, 17)), ValueError, r"got shape \(5, 17\)"),
        (np.ones(18), ValueError, r"got shape \(18,\)"),
        (np.ones((2, 3, 18)), ValueError, r"got shape \(2, 3, 18\)"),
        (np.ones((0,)), ValueError, r"got shape \(0,\)"),
        (5.0, ValueError, r"got shape \(\)"),
        (np.full((2, 18), "1.5"), TypeError, "got dtype <U3"),
        (np.ones((2, 18), dtype=complex), TypeError, "got dtype complex128"),
        (np.ones((2, 18), dtype=bool), TypeError, "got dtype bool"),
        ([[1.0] * 17 + [None]], TypeError, "got dtype object"),
        (None, TypeError, "got dtype object"),
    ],
    ids=[
        "17_columns",
        "1d",
        "3d",
        "empty_1d",
        "scalar",
        "strings",
        "complex",
        "bool",
        "None_element",
        "None",
    ],
)
def test_bad_arrays_are_rejected_with_the_expected_shape_named(predictor, value, error, text):
    for tmin in (False, True):
        with pytest.raises(
            error, match=r"x must be a 2-D array of shape \(n, m\) with m >= 18"
        ) as info:
            batch(predictor, value, tmin)
        assert info.match(text)


@pytest.mark.parametrize("threads, error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_bad_thread_counts_are_rejected(predictor, rows, threads, error):
    with pytest.raises(error):
        predictor.fast_predict_batch(rows[:2], threads=threads)


def test_threads_is_keyword_only(predictor, rows):
    with pytest.raises(TypeError):
        predictor.fast_predict_batch(rows[:2], 2)


def test_interpreter_lock_is_released_during_the_batch(predictor, rows):
    big = np.tile(rows, (60, 1))  # 180,000 rows: a long call
    progress = 0
    done = threading.Event()

    def count():
        nonlocal progress
        while not done.is_set():
            progress += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = progress
        predictor.fast_predict_batch(big)
        during = progress - before
    finally:
        done.set()
        counter.join()
    # With the lock held the counter could only run at the call's edges.
    assert during > 10_000


def test_single_calls_never_import_numpy(shared_model_dir):
    script = (
        "import sys, velorin\n"
        f"p = velorin.EigenFastPredictor({str(shared_model_dir)!r})\n"
        "p.fast_predict_vector([1.0] * 18); p.fast_predict_vector_tmin([1.0] * 18)\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)


@pytest.mark.skipif(
    os.environ.get("VELORIN_SANITIZED") == "1",
    reason="AddressSanitizer maps its shadow and fake stacks outside any address-space limit",
)
def test_batches_finish_on_the_calling_thread_when_no_thread_can_start(shared_model_dir):
    # An address-space limit just above what the process uses leaves no room
    # for worker stacks: the rows must still all be computed, as with one
    # thread, rather than the process aborting.
    script = f"""
import resource, numpy as np, velorin
p = velorin.EigenFastPredictor({str(shared_model_dir)!r})
rng = np.random.default_rng(0)
x = rng.normal(size=(4096, 18)); x[:, 0] = 2.0; x[:, 17] = 1.0
t = rng.normal(size=(4096, 17))
expected = (p.fast_predict_batch(x), velorin.nn_input_1_rotate_lambert_batch(t))
size = next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]
resource.setrlimit(resource.RLIMIT_AS, (int(size) * 1024 + 20 * 2**20, resource.RLIM_INFINITY))
got = (p.fast_predict_batch(x, threads=16), velorin.nn_input_1_rotate_lambert_batch(t, threads=16))
assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, expected, strict=True))
"""
    subprocess.run([sys.executable, "-c", script], check=True)


@pytest.mark.parametrize("tmin", [False, True], ids=["delta_v", "tmin"])
def test_unbounded_predictions_never_go_below_zero(tmp_path, rows, tmin):
    # Centred outputs: the network's prediction takes both signs.
    model = random_model(3)
    model.y_mean[:] = 0.0
    predictor = velorin.EigenFastPredictor(str(write_model_files(tmp_path, model)))
    raw = batch(predictor, rows, tmin, threads=2, bounded=False)
    bounded = batch(predictor, rows, tmin, threads=2)
    floor = floor_of(rows, tmin)
    finite = np.isfinite(raw)
    assert np.array_equal(finite, np.isfinite(bounded))  # NaN stays NaN
    assert (raw[finite] >= 0).all()
    assert np.count_nonzero(raw[finite] == 0) > 300
    # Above the bound both calls give the network's own value.
    above = finite & (bounded > floor)
    assert above.sum() > 20
    assert raw[above].tobytes() == bounded[above].tobytes()
