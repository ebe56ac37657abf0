"""Predictions against a plain numpy float32 forward pass written from the model's description."""

from __future__ import annotations

import math

import numpy as np
import pytest
import velorin
from conftest import ModelValues, random_model, write_model_files

ZERO_LAYERS = [np.zeros(shape, np.float32) for shape in [(128, 16)] + [(128, 128)] * 8 + [(1, 128)]]


def units(x: np.ndarray) -> tuple[float, float, float, float]:
    length = x[0]
    time_squared = length * length * length / x[17]
    time = math.sqrt(time_squared) if time_squared >= 0 else math.nan
    return length, time_squared, time, length / time if time else math.nan


def reference_inputs(x: np.ndarray, for_tmin: bool) -> tuple[np.ndarray, float]:
    length, time_squared, time, speed = units(x)
    f = np.empty(16)
    f[0:3] = x[1:4]
    f[3:5] = x[4:6] * (1.0 / speed) if for_tmin else x[4:6] / speed
    f[5:13] = x[6:14]
    f[13] = x[14] / time
    f[14] = time_squared * x[15] / length
    f[15] = x[16] / speed
    return f, time if for_tmin else speed


def reference_output(model: ModelValues, f: np.ndarray) -> np.float32:
    """y = y_scale * net((f - mean) / scale) + y_mean, every step in float32."""
    z = (f.astype(np.float32) - model.x_mean) * (np.float32(1) / model.x_scale)
    h = z
    for w, b in zip(model.weights[:-1], model.biases[:-1], strict=True):
        h = np.maximum(w @ h + b, np.float32(0))
    o = model.weights[-1][0] @ h + model.biases[-1][0]
    # One rounding for the de-standardising multiply-add.
    return np.float32(float(o) * float(model.y_scale[0]) + float(model.y_mean[0]))


def reference_floor(a: float, b: float) -> float:
    lo, hi = max(min(a, b), 10.0), max(a, b)
    k = 1.0 if lo / hi >= 0.02 else 0.02 / (lo / hi)
    return max(k * hi, 0.1 * (a + b))


def random_feature_lists(rng: np.random.Generator, n: int) -> np.ndarray:
    """Plausible lists in unit scale: mismatches small enough that the network decides."""
    x = np.empty((n, 18))
    x[:, 0] = rng.uniform(0.5, 3.0, n)
    x[:, 1] = rng.uniform(0.0, 0.9, n)
    for first in (2, 6, 8, 10, 12):
        angle = rng.uniform(0, 2 * np.pi, n)
        x[:, first], x[:, first + 1] = np.cos(angle), np.sin(angle)
    x[:, 4:6] = rng.uniform(0.0, 0.2, (n, 2))
    x[:, 14] = rng.uniform(0.5, 10.0, n)
    x[:, 15] = rng.uniform(1e-3, 1e-1, n)
    x[:, 16] = rng.uniform(0.5, 3.0, n)
    x[:, 17] = rng.uniform(0.5, 2.0, n)
    return x


@pytest.fixture(scope="module")
def predictor(shared_model_dir):
    return velorin.EigenFastPredictor(str(shared_model_dir))


def zero_model(tmp_path, y_mean: float = 0.0, y_scale: float = 1.0):
    """All weights and biases zero: the network's output is exactly y_mean."""
    values = random_model()
    values.weights, values.biases = (
        ZERO_LAYERS,
        [np.zeros(w.shape[0], np.float32) for w in ZERO_LAYERS],
    )
    values.y_mean = np.array([y_mean], np.float32)
    values.y_scale = np.array([y_scale], np.float32)
    return velorin.EigenFastPredictor(str(write_model_files(tmp_path / "zero", values)))


# Ten float32 layers of 128-term sums: the kernels sum in another order (eight
# lanes, FMA) than numpy's, which moves results by a few units of float32
# rounding of the largest partial sums. 2e-6 relative to |y| + 1 is about 30
# float32 ulps and far below any change a wrong weight, order or bias would make.
NETWORK_TOLERANCE = 2e-6


@pytest.mark.parametrize("for_tmin", [False, True], ids=["delta_v", "tmin"])
def test_predictions_match_numpy_float32_reference(predictor, model_values, for_tmin):
    method = predictor.fast_predict_vector_tmin if for_tmin else predictor.fast_predict_vector
    worst = 0.0
    for x in random_feature_lists(np.random.default_rng(3), 300):
        f, unit = reference_inputs(x, for_tmin)
        y = float(reference_output(model_values, f))
        bound = reference_floor(x[4], x[5])
        if for_tmin:
            bound = bound / (0.1 / x[15])
        got = method(x.tolist())
        if bound > y * unit:
            assert got == bound
            continue
        worst = max(worst, abs(got / unit - y) / (abs(y) + 1.0))
    print(f"worst relative difference {worst:.2e}")
    assert worst <= NETWORK_TOLERANCE


def test_network_decides_most_reference_cases(predictor, model_values):
    """Guards the comparison above against passing only through the bound."""
    decided = 0
    for x in random_feature_lists(np.random.default_rng(3), 300):
        f, unit = reference_inputs(x, False)
        decided += float(reference_output(model_values, f)) * unit > reference_floor(x[4], x[5])
    assert decided > 100


@pytest.mark.parametrize(
    "a, b, floor",
    [(0, 0, 0), (100, 1000, 1000), (3, 5, 5), (5, 1000, 2000), (1000, 5, 2000), (400, 300, 400)],
    ids=[
        "zero",
        "ratio_above_limit",
        "lo_raised_to_10",
        "small_ratio",
        "small_ratio_swapped",
        "q_wins",
    ],
)
def test_floor_is_returned_exactly_when_above_the_prediction(tmp_path, a, b, floor):
    predictor = zero_model(tmp_path)  # y = 0, so the prediction is 0 and the bound decides
    x = [1.0] * 18
    x[4], x[5] = a, b
    assert predictor.fast_predict_vector(x) == floor
    x[15] = 0.05
    assert predictor.fast_predict_vector_tmin(x) == floor / (0.1 / 0.05)


def test_tmin_bound_for_floor_1000_and_acceleration_005_is_500(tmp_path):
    x = [1.0] * 18
    x[4], x[5], x[15] = 100.0, 1000.0, 0.05
    assert zero_model(tmp_path, y_mean=499.0).fast_predict_vector_tmin(x) == 500.0
    assert zero_model(tmp_path, y_mean=501.0).fast_predict_vector_tmin(x) == 501.0


@pytest.mark.parametrize("y_mean", [0.25, 3.0, -2.0])
def test_all_zero_model_gives_y_mean_times_unit_or_floor(tmp_path, y_mean):
    predictor = zero_model(tmp_path, y_mean=y_mean, y_scale=7.0)
    x = [2.0, 0.1, 1, 0, 0.5, 0.5, 1, 0, 1, 0, 1, 0, 1, 0, 3.0, 0.01, 1.0, 8.0]
    _, _, time, speed = units(np.array(x))
    y = float(np.float32(y_mean))
    assert predictor.fast_predict_vector(x) == max(y * speed, reference_floor(0.5, 0.5))
    bound = reference_floor(0.5, 0.5) / (0.1 / 0.01)
    assert predictor.fast_predict_vector_tmin(x) == max(y * time, bound)


def test_y_files_use_their_first_value(tmp_path):
    predictor = zero_model(tmp_path)
    (tmp_path / "zero" / "Y_mean.csv").write_text("3,4,5\n")
    predictor = velorin.EigenFastPredictor(str(tmp_path / "zero"))
    x = [1.0] * 18
    x[4] = x[5] = 0.0
    assert predictor.fast_predict_vector(x) == 3.0  # V = 1 for L = mu = 1


@pytest.mark.parametrize(
    "change",
    [{0: 0.0}, {1: math.nan}, {17: math.nan}, {16: math.inf}],
    ids=["zero_length", "nan_feature", "nan_mu", "inf_feature"],
)
def test_nan_network_output_is_returned_not_bounded(predictor, change):
    x = [1.0] * 18
    for i, v in change.items():
        x[i] = v
    assert math.isnan(predictor.fast_predict_vector(x))
    assert math.isnan(predictor.fast_predict_vector_tmin(x))


def test_first_layer_orientation_reaches_the_output(tmp_path):
    """Only w0[2][5] = 1 and identity hidden layers: the output is standardised input 5."""
    values = random_model()
    values.weights = [np.zeros((128, 16), np.float32)] + [np.eye(128, dtype=np.float32)] * 8
    values.weights[0][2, 5] = 1.0
    values.weights.append(np.eye(1, 128, 2, dtype=np.float32))
    values.biases = [np.zeros(w.shape[0], np.float32) for w in values.weights]
    values.y_mean, values.y_scale = np.array([0.5], np.float32), np.array([2.0], np.float32)
    predictor = velorin.EigenFastPredictor(str(write_model_files(tmp_path / "m", values)))
    x = np.ones(18)
    x[6] = 7.5  # network input 5 is x[6]
    z5 = (np.float32(7.5) - values.x_mean[5]) * (np.float32(1) / values.x_scale[5])
    expected = float(np.float32(max(float(z5), 0.0) * 2.0 + 0.5))
    assert predictor.fast_predict_vector(x.tolist()) == max(expected, 1.0)


LIST = [1.5, 0.2, 0.6, 0.8, 0.3, 0.4, 1, 0, 0.6, 0.8, 0, 1, 1, 0, 2.0, 0.01, 1.1, 1.0]


@pytest.mark.parametrize(
    "convert",
    [
        list,
        tuple,
        lambda v: (e for e in v),
        lambda v: np.array(v),
        lambda v: [int(e) if e == int(e) else e for e in v],
    ],
    ids=["list", "tuple", "generator", "ndarray", "ints_mixed_in"],
)
def test_argument_forms_give_the_same_prediction(predictor, convert):
    for method in (predictor.fast_predict_vector, predictor.fast_predict_vector_tmin):
        assert method(convert(LIST)) == method(LIST)
        assert method(x=convert(LIST)) == method(LIST)


def test_values_after_the_eighteenth_are_ignored(predictor):
    for method in (predictor.fast_predict_vector, predictor.fast_predict_vector_tmin):
        assert method(LIST + [123.0]) == method(LIST)
        assert method(LIST + [math.nan] * 5) == method(LIST)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("abc",), {}),
        ((["1"] * 18,), {}),
        ((None,), {}),
        ((), {}),
        ((LIST, LIST), {}),
        ((), {"features": LIST}),
    ],
    ids=["str", "str_element", "None", "nothing", "two", "other_keyword"],
)
def test_argument_mismatch_is_type_error(predictor, args, kwargs):
    for name in ("fast_predict_vector", "fast_predict_vector_tmin"):
        with pytest.raises(TypeError, match=f"{name}\\(\\): incompatible function arguments"):
            getattr(predictor, name)(*args, **kwargs)


@pytest.mark.parametrize("length", [0, 1, 17])
def test_short_lists_are_rejected_before_reading(predictor, length):
    for method in (predictor.fast_predict_vector, predictor.fast_predict_vector_tmin):
        with pytest.raises(ValueError) as info:
            method(LIST[:length])
        assert str(info.value) == f"x must hold at least 18 values, but {length} were given"


def test_methods_are_registered_with_their_signatures():
    cls = velorin.EigenFastPredictor
    for name in ("fast_predict_vector", "fast_predict_vector_tmin"):
        assert getattr(cls, name).__doc__ == (
            f"{name}(self: velorin.EigenFastPredictor, "
            "x: collections.abc.Sequence[typing.SupportsFloat]) -> float\n"
        )
    with pytest.raises(TypeError):
        cls.fast_predict_vector(object(), LIST)
