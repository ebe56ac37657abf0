"""The network inputs, bounds and tmin time of flight that training and reports rely on."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools.features import departure_period, lower_bound, network_inputs
from velorin_tools.model_files import WEIGHT_SHAPES, write_model_dir

HELDOUT = Path(__file__).resolve().parents[1] / "data" / "heldout"
OFFSET = 16.0


@pytest.fixture(scope="module")
def feature_lists() -> np.ndarray:
    """Feature lists of held-out records with elliptic Lambert arcs (finite units)."""
    with np.load(HELDOUT / "mass.npz") as data:
        records = data["inputs"][:400]
    x = velorin.nn_input_1_rotate_lambert_batch(records)
    return x[x[:, 0] > 0]


def probe_model(directory: Path, k: int) -> Path:
    """A network whose output is its k-th input plus OFFSET (kept positive through the ReLUs)."""
    layers = []
    for n, (rows, columns) in enumerate(WEIGHT_SHAPES):
        weight, bias = np.zeros((rows, columns)), np.zeros(rows)
        weight[0, k if n == 0 else 0] = 1.0
        bias[0] = OFFSET if n == 0 else 0.0
        layers.append((weight, bias))
    return write_model_dir(directory, layers, np.zeros(16), np.ones(16), 0.0, 1.0)


@pytest.mark.parametrize("kind", ["delta_v", "tmin"])
@pytest.mark.parametrize("k", range(16))
def test_network_inputs_are_the_modules(tmp_path, feature_lists, kind, k):
    predictor = velorin.EigenFastPredictor(str(probe_model(tmp_path / "probe", k)))
    predict = (
        predictor.fast_predict_batch if kind == "delta_v" else predictor.fast_predict_batch_tmin
    )
    predictions = predict(feature_lists)
    inputs, unit = network_inputs(feature_lists, kind)
    raised = predictions == lower_bound(feature_lists, kind)
    assert raised.mean() < 0.1
    seen = predictions[~raised] / unit[~raised]
    # The network's output is float32: the input plus OFFSET to float32 precision.
    expected = (inputs[~raised, k].astype(np.float32) + np.float32(OFFSET)).astype(np.float64)
    np.testing.assert_allclose(seen, expected, rtol=2e-7)


def test_departure_period_returns_to_the_departure_state():
    from scipy.integrate import solve_ivp

    with np.load(HELDOUT / "time.npz") as data:
        records = data["inputs"][:3]
    periods = departure_period(records)
    for record, period in zip(records, periods, strict=True):
        mu = record[16]

        def two_body(_t, s, mu=mu):
            return np.concatenate([s[3:], -mu * s[:3] / np.linalg.norm(s[:3]) ** 3])

        end = solve_ivp(two_body, (0, period), record[:6], rtol=1e-11, atol=1e-3, method="DOP853")
        np.testing.assert_allclose(
            end.y[:3, -1], record[:3], rtol=0, atol=1e-7 * np.linalg.norm(record[:3])
        )
