"""PyTorch networks exported to model directories, checked against PyTorch's own forward pass."""

from __future__ import annotations

import numpy as np
import pytest
import velorin
from test_forward_pass import random_feature_lists
from velorin_tools.model_files import read_model_dir
from velorin_tools.reference import network_inputs

torch = pytest.importorskip("torch")
from velorin_tools.torch_export import export_torch, layers_from_torch  # noqa: E402

nn = torch.nn


def fixed_shape(activation: type = nn.ReLU, sizes: list[int] | None = None) -> list:
    sizes = sizes or [16] + [128] * 9 + [1]
    modules: list = []
    for n, (inputs, outputs) in enumerate(zip(sizes[:-1], sizes[1:], strict=True)):
        modules.append(nn.Linear(inputs, outputs))
        if n < len(sizes) - 2:
            modules.append(activation())
    return modules


@pytest.fixture(scope="module")
def network():
    torch.manual_seed(3)
    return nn.Sequential(*fixed_shape()).eval()


def torch_prediction(net, x, kind, x_mean, x_scale, y_mean, y_scale):
    """PyTorch's forward pass on the standardised inputs, de-standardised, times the unit."""
    inputs, unit = network_inputs(x, kind)
    z = torch.from_numpy((inputs - x_mean) / x_scale)
    with torch.no_grad():
        o = net.double()(z).numpy()[:, 0]
    net.float()
    return (o * y_scale + y_mean) * unit


@pytest.mark.parametrize("kind, method", [("delta_v", "fast_predict_batch"),
                                          ("min_time", "fast_predict_batch_tmin")])  # fmt: skip
def test_exported_network_predicts_as_torch(tmp_path, network, kind, method):
    rng = np.random.default_rng(8)
    x_mean, x_scale = rng.normal(0, 0.5, 16), rng.uniform(0.5, 2.0, 16)
    y_mean, y_scale = 5.0, 2.0
    export_torch(network, tmp_path / "m", (x_mean, x_scale), (y_mean, y_scale))
    x = random_feature_lists(rng, 2000)
    expected = torch_prediction(network, x, kind, x_mean, x_scale, y_mean, y_scale)
    got = getattr(velorin.EigenFastPredictor(str(tmp_path / "m")), method)(x)
    _, unit = network_inputs(x, kind)
    # float32 weights, inputs and activations against a float64 pass of the
    # same float32 weights: a few float32 ulps of the output's scale.
    np.testing.assert_array_less(
        np.abs(got - expected), 2.0**-14 * unit * (y_scale + np.abs(expected / unit))
    )


def test_scikit_learn_scalers_are_read_by_their_fitted_statistics(tmp_path, network):
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    rng = np.random.default_rng(9)
    inputs = rng.normal(3.0, 2.0, (500, 16))
    targets = rng.normal(-1.0, 0.5, (500, 1))
    x_scaler = preprocessing.StandardScaler().fit(inputs)
    y_scaler = preprocessing.StandardScaler(with_mean=False).fit(targets)
    model = read_model_dir(export_torch(network, tmp_path / "m", x_scaler, y_scaler))
    np.testing.assert_array_equal(model.x_mean, x_scaler.mean_.astype(np.float32))
    np.testing.assert_array_equal(model.x_scale, x_scaler.scale_.astype(np.float32))
    assert (model.y_mean, model.y_scale) == (0.0, np.float32(y_scaler.scale_[0]))


def test_nested_containers_dropout_and_missing_biases_are_accepted(network):
    modules = fixed_shape()
    modules[2] = nn.Linear(128, 128, bias=False)
    nested = nn.Sequential(
        nn.Sequential(*modules[:4]), nn.Dropout(0.1), *modules[4:], nn.Identity()
    )
    layers = layers_from_torch(nested)
    assert [w.shape for w, _ in layers] == [(128, 16)] + [(128, 128)] * 8 + [(1, 128)]
    np.testing.assert_array_equal(layers[1][1], np.zeros(128, np.float32))
    np.testing.assert_array_equal(layers[1][0], modules[2].weight.detach().numpy())


BAD_NETWORKS = {
    "too-few-layers": (
        lambda: fixed_shape(sizes=[16] + [128] * 8 + [1]),
        "network has 9 Linear layers, expected 10",
    ),
    "too-many-layers": (
        lambda: fixed_shape(sizes=[16] + [128] * 10 + [1]),
        "network has 11 Linear layers",
    ),
    "wrong-input-size": (
        lambda: fixed_shape(sizes=[17] + [128] * 9 + [1]),
        r"layer 0\) is Linear\(17, 128\), expected Linear\(16, 128\)",
    ),
    "wrong-hidden-size": (
        lambda: fixed_shape(sizes=[16] + [128] * 4 + [64] + [128] * 4 + [1]),
        r"module '8' \(layer 4\) is Linear\(128, 64\)",
    ),
    "two-outputs": (lambda: fixed_shape(sizes=[16] + [128] * 9 + [2]), r"Linear\(128, 2\)"),
    "tanh": (lambda: fixed_shape(activation=nn.Tanh), "module '1' is Tanh where ReLU"),
    "leaky-relu": (lambda: fixed_shape(activation=nn.LeakyReLU), "LeakyReLU where ReLU"),
    "output-activation": (
        lambda: [*fixed_shape(), nn.Sigmoid()],
        "module '19' is Sigmoid where ReLU",
    ),
    "output-relu": (
        lambda: [*fixed_shape(), nn.ReLU()],
        "module '19' is an activation after the output layer",
    ),
    "missing-activation": (
        lambda: [m for i, m in enumerate(fixed_shape()) if i != 5],
        "module '5' is Linear where ReLU is expected",
    ),
    "convolution": (
        lambda: [nn.Conv1d(1, 1, 3), *fixed_shape()[1:]],
        "module '0' is Conv1d where Linear is expected",
    ),
}


@pytest.mark.parametrize("build, match", BAD_NETWORKS.values(), ids=BAD_NETWORKS.keys())
def test_networks_of_another_shape_are_refused_before_writing(tmp_path, build, match):
    with pytest.raises(ValueError, match=match):
        export_torch(nn.Sequential(*build()), tmp_path / "m", (np.zeros(16), np.ones(16)), (0, 1))
    assert not (tmp_path / "m").exists()


@pytest.mark.parametrize(
    "x_stats, y_stats, error, match",
    [
        (
            (np.zeros(15), np.ones(15)),
            (0, 1),
            ValueError,
            r"x_statistics mean must have shape \(16,\)",
        ),
        ((np.zeros(16), np.ones(16)), (np.zeros(2), 1), ValueError, "y_statistics mean"),
        (np.zeros(16), (0, 1), TypeError, "fitted scaler"),
    ],
    ids=["x-size", "y-size", "not-a-pair"],
)
def test_bad_statistics_are_refused(tmp_path, network, x_stats, y_stats, error, match):
    with pytest.raises(error, match=match):
        export_torch(network, tmp_path / "m", x_stats, y_stats)


def test_only_sequential_networks_are_read():
    with pytest.raises(TypeError, match="torch.nn.Sequential"):
        layers_from_torch(nn.ModuleList(fixed_shape()))  # type: ignore[arg-type]
