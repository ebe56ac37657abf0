"""The numpy reference predictor against the extension.

Features, units and bounds are the same double operations in both, so they are
compared bit for bit through models that expose them; the network is compared
to float32 rounding, since numpy's BLAS sums in another order than the
extension's kernels: |reference - extension| <= 2**-15 * unit * (y_scale + |y|),
a few float32 ulps of the largest activation.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import random_model
from test_forward_pass import random_feature_lists
from velorin_tools.model_files import WEIGHT_SHAPES, read_model_dir, write_model_dir
from velorin_tools.reference import ReferencePredictor, network_inputs

KINDS = [
    ("delta_v", "fast_predict_batch", "fast_predict_vector"),
    ("min_time", "fast_predict_batch_tmin", "fast_predict_vector_tmin"),
]


def probe_model(directory: Path, k: int) -> Path:
    """A network whose output is exactly 4 |s_k|, s_k the float32 of network input k.

    Two first-layer neurons carry relu(s_k) and relu(-s_k) through identity
    layers; every sum has one nonzero term, so no rounding happens anywhere
    and the prediction is 4 |s_k| times the unit, bit for bit.
    """
    layers = [(np.zeros(shape), np.zeros(shape[0])) for shape in WEIGHT_SHAPES]
    layers[0][0][0, k], layers[0][0][1, k] = 1.0, -1.0
    for n in range(1, 9):
        layers[n][0][0, 0] = layers[n][0][1, 1] = 1.0
    layers[9][0][0, :2] = 1.0
    return write_model_dir(directory, layers, np.zeros(16), np.ones(16), 0.0, 4.0)


def probe_features(n: int) -> np.ndarray:
    """Feature lists where the probe's prediction, not the lower bound, decides."""
    rng = np.random.default_rng(11)
    x = random_feature_lists(rng, n)
    x[:, 5] = x[:, 4] * rng.uniform(0.6, 1.6, n)
    x[:, [1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13]] += 1.0  # away from zero: 4|s_k| beats the bound
    return x


@pytest.mark.parametrize("k", range(16))
def test_network_inputs_and_units_are_bit_identical(tmp_path, k):
    x = probe_features(400)
    native = velorin.EigenFastPredictor(str(probe_model(tmp_path / "probe", k)))
    reference = ReferencePredictor(tmp_path / "probe")
    for kind, batch, _ in KINDS:
        expected = getattr(native, batch)(x)
        inputs, unit = network_inputs(x, kind)  # type: ignore[arg-type]
        probe = np.abs(4.0 * inputs[:, k].astype(np.float32).astype(np.float64)) * unit
        assert (expected == probe).mean() > 0.5  # most rows are the probe, not the bound
        np.testing.assert_array_equal(getattr(reference, batch)(x), expected)


@pytest.mark.parametrize("seed", [1, 7])
def test_predictions_agree_to_float32_rounding(tmp_path, seed):
    values = random_model(seed)
    layers = list(zip(values.weights, values.biases, strict=True))
    directory = write_model_dir(
        tmp_path / "m", layers, values.x_mean, values.x_scale, values.y_mean, values.y_scale
    )
    native = velorin.EigenFastPredictor(str(directory))
    reference = ReferencePredictor(read_model_dir(directory))
    x = random_feature_lists(np.random.default_rng(seed), 3000)
    for kind, batch, single in KINDS:
        expected = getattr(native, batch)(x)
        _, unit = network_inputs(x, kind)  # type: ignore[arg-type]
        tolerance = 2.0**-15 * unit * (values.y_scale[0] + np.abs(expected / unit))
        np.testing.assert_array_less(np.abs(getattr(reference, batch)(x) - expected), tolerance)
        assert getattr(reference, single)(list(x[0])) == getattr(reference, batch)(x[:1])[0]


def test_bounds_and_special_values_match_exactly(tmp_path):
    """Rows where the bound decides, NaN units and NaN mismatches give the same bits."""
    zero = [(np.zeros(shape), np.zeros(shape[0])) for shape in WEIGHT_SHAPES]
    directory = write_model_dir(tmp_path / "z", zero, np.zeros(16), np.ones(16), 0.37, 1.0)
    x = random_feature_lists(np.random.default_rng(4), 200)
    x[:50, 4:6] = np.random.default_rng(5).uniform(0, 2000, (50, 2))  # bounds decide
    x[50:60, 0] = 0.0  # T = 0, V = NaN
    x[60:70, 4] = np.nan
    x[70:80, 15] = 0.0
    native = velorin.EigenFastPredictor(str(directory))
    reference = ReferencePredictor(directory)
    for _, batch, _ in KINDS:
        for bounded in (True, False):
            got = getattr(reference, batch)(x, bounded=bounded)
            expected = getattr(native, batch)(x, bounded=bounded)
            np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("shape", [(3, 17), (18,), (2, 3, 18)])
def test_rejects_rows_shorter_than_a_feature_list(shared_model_dir, shape):
    with pytest.raises(ValueError, match="m >= 18"):
        ReferencePredictor(shared_model_dir).fast_predict_batch(np.zeros(shape))
