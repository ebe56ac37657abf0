"""Shared fixtures: a model directory of seeded random weights."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import pytest

LAYER_SHAPES = [(128, 16)] + [(128, 128)] * 8 + [(1, 128)]


@dataclasses.dataclass
class ModelValues:
    """Everything a model directory holds, as float32 arrays."""

    x_mean: np.ndarray
    x_scale: np.ndarray
    y_mean: np.ndarray
    y_scale: np.ndarray
    weights: list[np.ndarray]  # weights[n][i, k]: neuron i of layer n, input k
    biases: list[np.ndarray]


def random_model(seed: int = 1) -> ModelValues:
    """Weights of the size a trained network has, so activations stay O(1)."""
    rng = np.random.default_rng(seed)
    weights = [
        (rng.standard_normal(shape) * np.sqrt(2.0 / shape[1])).astype(np.float32)
        for shape in LAYER_SHAPES
    ]
    biases = [(rng.standard_normal(shape[0]) * 0.1).astype(np.float32) for shape in LAYER_SHAPES]
    return ModelValues(
        x_mean=rng.standard_normal(16).astype(np.float32),
        x_scale=rng.uniform(0.5, 2.0, 16).astype(np.float32),
        y_mean=rng.uniform(2.0, 4.0, 1).astype(np.float32),
        y_scale=rng.uniform(0.5, 2.0, 1).astype(np.float32),
        weights=weights,
        biases=biases,
    )


def csv_text(values: np.ndarray, line_end: str = "\n") -> str:
    """Rows of comma-separated values; %.9g round-trips every float32."""
    rows = np.atleast_2d(values)
    return "".join(",".join(f"{v:.9g}" for v in row) + line_end for row in rows)


def write_model_files(directory: Path, model: ModelValues) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    files = {
        "X_mean.csv": model.x_mean,
        "X_scale.csv": model.x_scale,
        "Y_mean.csv": model.y_mean,
        "Y_scale.csv": model.y_scale,
    }
    for n, (w, b) in enumerate(zip(model.weights, model.biases, strict=True)):
        files[f"layer{n}_weight.csv"] = w
        files[f"layer{n}_bias.csv"] = b
    for name, values in files.items():
        (directory / name).write_text(csv_text(values))
    return directory


@pytest.fixture(scope="session")
def model_values() -> ModelValues:
    return random_model()


@pytest.fixture
def model_dir(tmp_path: Path, model_values: ModelValues) -> Path:
    """A fresh, valid 24-file model directory that a test may break."""
    return write_model_files(tmp_path / "model", model_values)


@pytest.fixture(scope="session")
def shared_model_dir(tmp_path_factory: pytest.TempPathFactory, model_values: ModelValues) -> Path:
    """A valid model directory that no test modifies."""
    return write_model_files(tmp_path_factory.mktemp("shared") / "model", model_values)
