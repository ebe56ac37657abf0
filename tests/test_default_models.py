"""The shipped default models: they load, round-trip, and keep their reported accuracy."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools import DEFAULT_MODEL_KINDS, default_model_dir, default_models
from velorin_tools.accuracy import error_stats, evaluate, load_heldout
from velorin_tools.model_files import MANIFEST_FILE, model_file_texts, read_model_dir

HELDOUT = Path(__file__).resolve().parents[1] / "data" / "heldout"
PROBLEM = {"delta_v": "mass", "tmin": "time"}

# Guards on the shipped files: the figures of docs/accuracy.md on the whole
# held-out sets, rounded up, never tuned to make a test pass. NaN share:
# hyperbolic Lambert arcs, on which the module predicts NaN.
REPORTED = {
    "delta_v": {"median": 0.17, "p95": 29.0, "nan": 0.0},
    "tmin": {"median": 0.0025, "p95": 0.016, "nan": 0.0},
}


@pytest.fixture(scope="module", params=DEFAULT_MODEL_KINDS)
def kind(request) -> str:
    return request.param


def test_helpers_name_the_installed_model_directories(kind):
    assert default_models()[kind] == default_model_dir(kind)
    # The manifest is there once the models are written again by write_model_dir.
    names = {p.name for p in default_model_dir(kind).iterdir()} - {MANIFEST_FILE}
    assert sorted(names) == sorted(model_file_texts(read_model_dir(default_model_dir(kind))))
    with pytest.raises(ValueError, match="kind"):
        default_model_dir("speed")


def test_shipped_files_round_trip_bit_exactly(kind, tmp_path):
    directory = default_model_dir(kind)
    model = read_model_dir(directory)
    for name, text in model_file_texts(model).items():
        assert (directory / name).read_text(encoding="ascii") == text, name
    # The module reads the same float32 values the reader does.
    state = velorin.EigenFastPredictor(str(directory)).__getstate__()[1]
    values = np.frombuffer(state, dtype=np.float32)
    assert np.isin(model.layers[0][0].ravel()[:64], values).all()


def test_heldout_accuracy_stays_as_reported(kind):
    records, labels, _ = load_heldout(HELDOUT / f"{PROBLEM[kind]}.npz")
    evaluation = evaluate(kind, records, labels, threads=2)  # type: ignore[arg-type]
    finite = np.isfinite(evaluation.predictions)
    assert (evaluation.predictions[finite] > 0).all()
    stats = error_stats(evaluation.predictions, labels)
    reported = REPORTED[kind]
    assert stats["nan"] <= reported["nan"]
    assert stats["median"] <= reported["median"]
    assert stats["p95"] <= reported["p95"]
