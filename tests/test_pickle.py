"""Pickling a predictor: the state is the model itself, restored bit for bit."""

from __future__ import annotations

import copy
import pickle
import shutil
import struct

import numpy as np
import pytest
import velorin
from conftest import write_model_files
from test_forward_pass import random_feature_lists

STATE_BYTES = 4 * (2 * 16 + 2 + 128 * 16 + 128 + 8 * (128 * 128 + 128) + 128 + 1)


@pytest.fixture
def predictor(tmp_path, model_values):
    directory = write_model_files(tmp_path / "model", model_values)
    loaded = velorin.EigenFastPredictor(str(directory))
    shutil.rmtree(directory)  # an unpickled copy must not need the files
    return loaded


def predictions(p, x):
    return [p.fast_predict_batch(x).tobytes(), p.fast_predict_batch_tmin(x).tobytes()] + [
        (p.fast_predict_vector(r), p.fast_predict_vector_tmin(r)) for r in x[:20].tolist()
    ]


@pytest.mark.parametrize(
    "clone",
    [
        lambda p: pickle.loads(pickle.dumps(p, protocol=2)),
        lambda p: pickle.loads(pickle.dumps(p, protocol=5)),
        copy.deepcopy,
        copy.copy,
    ],
    ids=["protocol2", "protocol5", "deepcopy", "copy"],
)
def test_clone_predicts_bit_for_bit_like_the_original(predictor, clone):
    x = random_feature_lists(np.random.default_rng(5), 500)
    restored = clone(predictor)
    assert type(restored) is velorin.EigenFastPredictor and restored is not predictor
    assert predictions(restored, x) == predictions(predictor, x)


class Tuned(velorin.EigenFastPredictor):
    pass


def test_subclass_round_trip_keeps_its_class(shared_model_dir):
    original = Tuned(str(shared_model_dir))
    restored = pickle.loads(pickle.dumps(original))
    assert type(restored) is Tuned
    assert restored.fast_predict_vector([1.0] * 18) == original.fast_predict_vector([1.0] * 18)


def test_state_is_a_version_and_the_model_values(predictor, model_values):
    version, data = predictor.__getstate__()
    assert version == 1 and len(data) == STATE_BYTES
    values = np.frombuffer(data, dtype="<f4")
    assert values[:16].tobytes() == model_values.x_mean.tobytes()
    assert values[-1] == model_values.biases[9][0]


def corrupt(kind):
    def make(state):
        version, data = state
        return {
            "truncated": (version, data[:-4]),
            "longer": (version, data + b"\0\0\0\0"),
            "empty": (version, b""),
            "version_2": (2, data),
            "version_str": ("1", data),
            "str_data": (version, data.decode("latin-1")),
            "three_items": (version, data, None),
            "nan_weight": (version, data[:100] + struct.pack("<f", float("nan")) + data[104:]),
            "inf_scale": (version, data[:64] + struct.pack("<f", float("inf")) + data[68:]),
        }[kind]

    return make


@pytest.mark.parametrize(
    "kind, error",
    [
        ("truncated", ValueError),
        ("longer", ValueError),
        ("empty", ValueError),
        ("version_2", ValueError),
        ("version_str", TypeError),
        ("str_data", TypeError),
        ("three_items", TypeError),
        ("nan_weight", ValueError),
        ("inf_scale", ValueError),
    ],
)
def test_corrupted_state_raises_a_clear_error(predictor, kind, error):
    state = corrupt(kind)(predictor.__getstate__())
    blank = velorin.EigenFastPredictor.__new__(velorin.EigenFastPredictor)
    with pytest.raises(error, match="EigenFastPredictor state"):
        blank.__setstate__(state)


@pytest.mark.parametrize("state", [None, 1, [1, b""], "state"])
def test_state_of_the_wrong_type_is_a_type_error(state):
    blank = velorin.EigenFastPredictor.__new__(velorin.EigenFastPredictor)
    with pytest.raises(TypeError):
        blank.__setstate__(state)


def test_unpickling_a_tampered_pickle_fails_cleanly(predictor):
    data = bytearray(pickle.dumps(predictor, protocol=5))
    cut = bytes(data[: len(data) // 2])
    with pytest.raises((pickle.UnpicklingError, EOFError, ValueError)):
        pickle.loads(cut)
