"""What pipelines may hand the module: each input gives its defined value or a clear exception.

Values are checked against the plain numpy forward pass of test_forward_pass
(NaN and infinity follow IEEE arithmetic there as in the module). Where a
result is NaN by design, the table says so.
"""

from __future__ import annotations

import decimal
import fractions
import math
import os
import resource
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
import velorin
from test_forward_pass import LIST, reference_inputs, reference_output

NAN, INF = math.nan, math.inf
METHODS = ["fast_predict_vector", "fast_predict_vector_tmin"]


@pytest.fixture(scope="module")
def predictor(shared_model_dir):
    return velorin.EigenFastPredictor(str(shared_model_dir))


def floor_of(a: float, b: float) -> float:
    """The lower bound with the comparisons written as the module defines them.

    Each choice is "x when the comparison holds, otherwise y", so a NaN picks
    the second operand; Python's min and max would pick differently.
    """
    lo = b if b < a else a
    lo = lo if lo > 10.0 else 10.0
    hi = b if b > a else a
    with np.errstate(all="ignore"):
        r = np.float64(lo) / hi
        k = 1.0 if r >= 0.02 else 0.02 / r
        p = k * hi
        q = (a + b) * 0.1
    return float(q if q > p else p)


def expected_prediction(model, x: list[float], tmin: bool) -> float:
    with np.errstate(all="ignore"):
        f, unit = reference_inputs(np.array(x[:18], dtype=np.float64), tmin)
        pred = float(reference_output(model, f)) * unit
        bound = floor_of(x[4], x[5])
        if tmin:
            bound = bound / (0.1 / np.float64(x[15]))
    return float(bound if bound > pred else pred)


def agree(got: float, expected: float) -> bool:
    if math.isnan(expected) or math.isinf(expected):
        return got == expected or (math.isnan(got) and math.isnan(expected))
    # The kernels sum in another order than numpy (see test_forward_pass).
    return math.isfinite(got) and abs(got - expected) <= 1e-5 * (abs(expected) + 1.0)


def changed(**entries: float) -> list[float]:
    x = list(LIST)
    for key, value in entries.items():
        x[int(key[1:])] = value
    return x


# (id, feature list, delta-v, tmin): "nan" / "inf" where that is the defined
# result, "value" where it is a finite number.
VALUES = [
    ("plain", LIST, "value", "value"),
    ("nan_length", changed(x0=NAN), "nan", "nan"),  # every unit is NaN
    ("zero_length", changed(x0=0.0), "nan", "nan"),  # V = 0 / 0
    ("inf_length", changed(x0=INF), "nan", "nan"),  # V = inf / inf
    ("negative_mu", changed(x17=-1.0), "nan", "nan"),  # T = sqrt of a negative
    ("zero_mu", changed(x17=0.0), "nan", "nan"),  # T = inf, V = 0 and inf * 0 in the inputs
    ("inf_mu", changed(x17=INF), "nan", "nan"),  # T = 0, V = inf
    ("nan_feature", changed(x1=NAN), "nan", "nan"),  # NaN passes every layer
    ("inf_feature", changed(x1=INF), "nan", "nan"),  # inf - inf inside the first layer
    ("huge_feature", changed(x1=1e300), "nan", "nan"),  # float32 of it is inf
    ("minus_huge_feature", changed(x1=-1e300), "nan", "nan"),
    ("tiny_feature", changed(x1=1e-310), "value", "value"),  # float32 of it is 0
    ("negative_zero", changed(x1=-0.0), "value", "value"),
    # A finite input far outside the training range: the network's output
    # is far below zero and the bound is returned.
    ("float32_max_feature", changed(x14=3.4028234663852886e38), "value", "value"),
    ("nan_mismatch", changed(x5=NAN), "nan", "nan"),  # also a network input
    ("huge_mismatch", changed(x4=1e300), "nan", "nan"),  # bound inf, but pred NaN wins
    ("zero_acceleration", changed(x15=0.0), "value", "value"),  # tmin bound floor / inf = 0
    ("nan_acceleration", changed(x15=NAN), "nan", "nan"),  # a network input
    ("all_zero", [0.0] * 18, "nan", "nan"),
    ("all_huge", [1e300] * 18, "nan", "nan"),
    ("all_tiny", [5e-324] * 18, "nan", "nan"),  # x[0] ** 3 underflows to 0: V = 0 / 0
    ("ignored_tail", LIST + [NAN, INF, 1e308], "value", "value"),
]


@pytest.mark.parametrize("x, kinds", [(c[1], c[2:]) for c in VALUES], ids=[c[0] for c in VALUES])
def test_values_give_their_defined_result(predictor, model_values, x, kinds):
    for name, kind in zip(METHODS, kinds, strict=True):
        got = getattr(predictor, name)(x)
        expected = expected_prediction(model_values, x, name.endswith("tmin"))
        assert {"nan": math.isnan(got), "inf": math.isinf(got), "value": math.isfinite(got)}[
            kind
        ], f"{name} gave {got}, expected {kind}"
        assert agree(got, expected), f"{name} gave {got}, the reference {expected}"


def test_values_that_round_to_the_same_float32_give_the_same_bits(predictor):
    for method in (predictor.fast_predict_vector, predictor.fast_predict_vector_tmin):
        assert method(changed(x1=1e-310)) == method(changed(x1=0.0)) == method(changed(x1=-0.0))


def test_batches_of_the_same_rows_give_the_same_results(predictor):
    rows = [c[1][:18] for c in VALUES]
    x = np.array(rows)
    for name in METHODS:
        single = np.array([getattr(predictor, name)(row) for row in rows])
        batch = getattr(predictor, name.replace("vector", "batch"))
        for layout in (x, np.asfortranarray(x), np.repeat(x, 3, axis=0)[::3]):
            np.testing.assert_array_equal(batch(layout, threads=2), single)


class Index:
    def __index__(self) -> int:
        return 2


class Floaty:
    def __float__(self) -> float:
        return 1.5


class BadFloat:
    def __float__(self) -> float:
        raise ZeroDivisionError("no value")


# (id, argument): accepted and read as the floats of LIST-like values.
ACCEPTED = [
    ("ndarray_float32", np.array(LIST, dtype=np.float32)),
    ("range", range(18)),
    ("bools", [True] * 18),
    (
        "decimal_fraction_index_float",
        [decimal.Decimal("1.5"), fractions.Fraction(1, 3), Index(), Floaty()] * 4 + LIST[:2],
    ),
    ("numpy_scalars", [np.float16(1.5), np.int8(2), np.uint64(2**63)] * 6),
    ("big_int", [2**1000] + LIST[1:]),  # float() of it is finite
    ("set", set(LIST)),  # any iteration order; only the length check matters here
]


@pytest.mark.parametrize("argument", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_sequences_read_each_element_as_its_float(predictor, argument):
    values = [float(v) for v in argument]
    for name in METHODS:
        method = getattr(predictor, name)
        if len(values) < 18:
            with pytest.raises(
                ValueError, match=f"at least 18 values, but {len(values)} were given"
            ):
                method(argument)
        else:
            got, want = method(argument), method(values)
            assert got == want or (math.isnan(got) and math.isnan(want))


# (id, makes the argument, exception): rejected before any value is read.
REJECTED: list[tuple[str, Callable[[], object], type[Exception]]] = [
    ("empty", list, ValueError),
    ("seventeen", lambda: LIST[:17], ValueError),
    ("empty_generator", lambda: (v for v in []), ValueError),
    ("bytes", lambda: bytes(18), TypeError),
    ("bytearray_of_17", lambda: bytearray(17), ValueError),  # a sequence of ints
    ("dict", lambda: dict.fromkeys(range(18), 1.0), TypeError),
    ("int", lambda: 18, TypeError),
    ("float", lambda: 1.5, TypeError),
    ("complex_element", lambda: [1j] + LIST[1:], TypeError),
    ("int_too_large_for_float", lambda: [10**400] + LIST[1:], TypeError),
    ("raising_float", lambda: [BadFloat()] + LIST[1:], TypeError),
    ("nested", lambda: [[v] for v in LIST], TypeError),
    ("ndarray_2d", lambda: np.ones((2, 18)), TypeError),
    ("none_element", lambda: [None] + LIST[1:], TypeError),
]


@pytest.mark.parametrize("make, error", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_sequences_raise_a_clear_exception(predictor, make, error):
    for name in METHODS:
        with pytest.raises(error):
            getattr(predictor, name)(make())


@pytest.mark.parametrize(
    "x, threads, error",
    [
        ([[1.0] * 18, [1.0] * 17], 1, ValueError),  # ragged rows: numpy refuses
        (np.ones((3, 18), dtype=object), 1, TypeError),
        (np.ones((3, 0)), 1, ValueError),
        (np.ones((3, 18)), 2**40, ValueError),
        (np.ones((3, 18)), -(2**40), ValueError),
        (np.ones((3, 18)), None, TypeError),
        ("abc", 1, TypeError),
    ],
    ids=[
        "ragged",
        "object_dtype",
        "no_columns",
        "threads_too_large",
        "threads_too_small",
        "threads_None",
        "str",
    ],
)
def test_bad_batches_raise_a_clear_exception(predictor, x, threads, error):
    for method in (predictor.fast_predict_batch, predictor.fast_predict_batch_tmin):
        with pytest.raises(error):
            method(x, threads=threads)


def system_thread_limit() -> int:
    """The most threads this system runs: the kernel's limit, or the user's if smaller."""
    limit = int(Path("/proc/sys/kernel/threads-max").read_text())
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and soft > 0:
        limit = min(limit, soft)
    return max(limit, len(os.sched_getaffinity(0)))


def test_read_only_and_huge_thread_counts_are_fine(predictor):
    x = np.array([LIST] * 5)
    x.flags.writeable = False
    expected = [predictor.fast_predict_vector(LIST)] * 5
    assert predictor.fast_predict_batch(x, threads=system_thread_limit()).tolist() == expected


@pytest.mark.parametrize("excess", [1, 2**40, 2**100], ids=["one_more", "2**40", "2**100"])
def test_thread_counts_beyond_the_system_name_the_limit(predictor, excess):
    limit = system_thread_limit()
    threads = limit + excess
    calls = [
        lambda: predictor.fast_predict_batch(np.ones((3, 18)), threads=threads),
        lambda: predictor.fast_predict_batch_tmin(np.ones((3, 18)), threads=threads),
        lambda: velorin.nn_input_1_rotate_lambert_batch(np.ones((3, 17)), threads=threads),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=f"threads must be at most {limit}, .* got {threads}$"):
            call()


def long_path(tmp_path: Path) -> str:
    return str(tmp_path) + "/" + "/".join(["d" * 200] * 30)


def component_too_long(tmp_path: Path) -> str:
    return str(tmp_path / ("n" * 300))


def directory_as_x_mean(model_dir: Path) -> str:
    (model_dir / "X_mean.csv").unlink()
    (model_dir / "X_mean.csv").mkdir()
    return str(model_dir)


# (id, makes the argument from (tmp_path, model_dir), the message it gives;
# "{arg}" stands for the argument).
MODEL_DIRS: list[tuple[str, Callable[[Path, Path], str], str]] = [
    ("empty", lambda t, m: "", "Unable to open file: /X_mean.csv"),
    ("long_path", lambda t, m: long_path(t), "Unable to open file: {arg}/X_mean.csv"),
    (
        "component_too_long",
        lambda t, m: component_too_long(t),
        "Unable to open file: {arg}/X_mean.csv",
    ),
    (
        "file_as_directory",
        lambda t, m: str(m / "X_mean.csv"),
        "Unable to open file: {arg}/X_mean.csv",
    ),
    (
        "directory_as_file",
        lambda t, m: directory_as_x_mean(m),
        "Unable to read file: {arg}/X_mean.csv",
    ),
    # A NUL ends the path for the system, so these named the model directory
    # itself or one of its files; the message text stops at the NUL.
    ("nul_after_directory", lambda t, m: str(m) + "\0", "Unable to open file: {arg}"),
    ("nul_after_file", lambda t, m: str(m / "X_mean.csv") + "\0", "Unable to open file: {arg}"),
    ("nul_inside", lambda t, m: str(m) + "\0/../model", "Unable to open file: {arg}"),
]


@pytest.mark.parametrize(
    "make, message", [c[1:] for c in MODEL_DIRS], ids=[c[0] for c in MODEL_DIRS]
)
def test_bad_model_directories_give_their_message(tmp_path, model_dir, make, message):
    argument = make(tmp_path, model_dir)
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(argument)
    assert str(info.value) == message.format(arg=argument.split("\0")[0])


@pytest.mark.skipif(
    shutil.which("setpriv") is None and os.geteuid() == 0, reason="needs setpriv as root"
)
def test_unreadable_file_cannot_be_opened_even_where_tests_run_as_root(model_dir):
    """Root reads every file; without its override capability the mode counts again."""
    (model_dir / "layer6_bias.csv").chmod(0)
    command = [
        sys.executable,
        "-c",
        f"import velorin; velorin.EigenFastPredictor({str(model_dir)!r})",
    ]
    if os.geteuid() == 0:
        capabilities = "-dac_override,-dac_read_search"
        command = [
            "setpriv",
            f"--bounding-set={capabilities}",
            f"--inh-caps={capabilities}",
            *command,
        ]
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    assert run.returncode == 1
    assert run.stderr.strip().endswith(
        f"RuntimeError: Unable to open file: {model_dir}/layer6_bias.csv"
    )


def transfer(**entries: float) -> list[float]:
    from test_network_input import WORKED

    t = list(WORKED)
    for key, value in entries.items():
        t[int(key[1:])] = value
    return t


def scaled_positions(factor: float) -> list[float]:
    return [v * factor if i < 3 or 6 <= i < 9 else v for i, v in enumerate(transfer())]


# (id, transfer description, solver status, features 0..13): "nan" all NaN
# (a failed solve, by design), "some_nan" solved but NaN where a NaN input or
# an undefined reference normal reaches them, "finite" all finite.
TRANSFERS = [
    ("nan_position", transfer(i0=NAN), 0, "nan"),
    ("inf_position", transfer(i7=INF), 0, "nan"),
    ("inf_velocity", transfer(i4=INF), 0, "nan"),  # the departure frame is NaN
    ("nan_arrival_velocity", transfer(i10=NAN), 1, "some_nan"),
    ("zero_departure_radius", transfer(i0=0.0), 0, "nan"),
    ("zero_arrival_radius", transfer(i7=0.0), 1, "some_nan"),  # r2 x v2 = 0: no normal
    ("both_radii_zero", transfer(i0=0.0, i7=0.0), 0, "nan"),
    ("zero_tof", transfer(i12=0.0), -1, "nan"),
    ("negative_tof", transfer(i12=-1.0), -1, "nan"),
    ("nan_tof", transfer(i12=NAN), -1, "nan"),
    ("inf_tof", transfer(i12=INF), 0, "nan"),
    ("huge_tof", transfer(i12=1e300), 0, "nan"),
    ("tiny_tof", transfer(i12=1e-300), 0, "nan"),
    ("zero_mu", transfer(i16=0.0), 0, "nan"),
    ("negative_mu", transfer(i16=-1.0), 0, "nan"),
    ("nan_mu", transfer(i16=NAN), 0, "nan"),
    ("inf_mu", transfer(i16=INF), 0, "nan"),
    ("same_position", transfer(i6=1.0, i7=0.0), 1, "some_nan"),  # v2 radial: no normal
    ("opposite_positions", transfer(i6=-1.0, i7=0.0), 2, "some_nan"),
    ("colinear_positions", transfer(i6=3.0, i7=0.0), 2, "some_nan"),
    ("zero_velocities", transfer(i4=0.0, i9=0.0), 1, "finite"),
    ("huge_positions", scaled_positions(1e300), 0, "nan"),  # |r|^2 overflows
    ("tiny_positions", scaled_positions(1e-300), 0, "nan"),  # |r|^2 underflows
    ("zero_ratio_divisor", transfer(i13=0.0), 1, "finite"),  # x[15] = inf
    ("all_zero", [0.0] * 17, -1, "nan"),
    ("all_nan", [NAN] * 17, -1, "nan"),
]


@pytest.mark.parametrize(
    "values, status, kind", [c[1:] for c in TRANSFERS], ids=[c[0] for c in TRANSFERS]
)
def test_degenerate_transfers_give_a_status_and_nan_not_a_crash(
    capfd, predictor, values, status, kind
):
    single = velorin.nn_input_1_rotate_lambert(values)
    message = capfd.readouterr().err
    features, statuses = velorin.nn_input_1_rotate_lambert_batch([values], return_status=True)
    assert capfd.readouterr().err == ""
    assert statuses.tolist() == [status]
    assert message == ("Lambert solver failed\n" if status < 1 else "")
    np.testing.assert_array_equal(features[0], single)
    head = np.array(single[:14])
    assert {
        "nan": np.isnan(head).all(),
        "some_nan": np.isnan(head).any(),
        "finite": np.isfinite(head).all(),
    }[kind]
    # The last four are passed through whatever the solver did.
    with np.errstate(all="ignore"):
        tail = [values[12], np.float64(values[14]) / values[13], values[15], values[16]]
    np.testing.assert_array_equal(single[14:], tail)
    if kind == "nan":  # and so is every prediction from such a list
        assert math.isnan(predictor.fast_predict_vector(single))
        assert math.isnan(predictor.fast_predict_vector_tmin(single))
