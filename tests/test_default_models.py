"""The shipped default models: they load, round-trip, and keep their reported accuracy."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools import DEFAULT_MODEL_KINDS, default_model_dir, default_models
from velorin_tools.accuracy import error_stats, evaluate, load_heldout, set_file
from velorin_tools.model_files import MANIFEST_FILE, model_file_texts, read_model_dir

DATA = Path(__file__).resolve().parents[1] / "data"
SETS = {"forward-test": DATA / "forward" / "test", "backward": DATA / "heldout"}
PROBLEM = {"delta_v": "mass", "tmin": "time"}

# Guards on the shipped files: the figures of docs/accuracy.md, both models
# asked on the feature list of each record's own time of flight, rounded up,
# never tuned to make a test pass. NaN share: hyperbolic Lambert arcs, on
# which the module predicts NaN.
REPORTED = {
    ("forward-test", "delta_v"): {"median": 0.0486, "p95": 0.666, "nan": 0.0},
    ("forward-test", "tmin"): {"median": 0.0063, "p95": 0.053, "nan": 0.0092},
    ("backward", "delta_v"): {"median": 0.0368, "p95": 0.314, "nan": 0.0},
    ("backward", "tmin"): {"median": 0.0145, "p95": 0.826, "nan": 0.3},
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


@pytest.mark.parametrize("labelled", list(SETS))
def test_accuracy_stays_as_reported(kind, labelled):
    records, labels, _ = load_heldout(set_file(SETS[labelled], PROBLEM[kind]))
    evaluation = evaluate(kind, records, labels, threads=2)  # type: ignore[arg-type]
    finite = np.isfinite(evaluation.predictions)
    assert (evaluation.predictions[finite] >= 0).all()
    stats = error_stats(evaluation.predictions, labels)
    reported = REPORTED[labelled, kind]
    assert stats["nan"] <= reported["nan"]
    assert stats["median"] <= reported["median"]
    assert stats["p95"] <= reported["p95"]


def test_the_wildest_minimum_times_are_outside_the_domain():
    # Forward-posed test records: inside the domain no tmin prediction is more
    # than 3x its label and few are below a third of it (most of those lie on
    # short hops between neighbouring orbits, which the domain flags); every
    # one off by more than a factor of 10 lies on a nearly parabolic reference
    # arc, which the domain flags too.
    from velorin_tools import default_predictors, domain

    records, labels, _ = load_heldout(set_file(SETS["forward-test"], "time"))
    features, status = velorin.nn_input_1_rotate_lambert_batch(records, return_status=True)
    _, t_min = default_predictors().predict(features, threads=2)
    inside = domain.check(records, features, status).in_domain
    ratio = t_min / labels
    assert not (ratio[inside] > 3).any()
    assert np.mean(ratio[inside] < 1 / 3) <= 0.005
    wild = (ratio > 10) | (ratio < 0.1)
    assert wild.any()
    assert not inside[wild].any()
