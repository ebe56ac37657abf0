"""Pickling a predictor: the state is the model itself, restored bit for bit."""

from __future__ import annotations

import copy
import hashlib
import pickle
import re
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


def test_state_is_a_version_the_model_values_and_their_checksum(predictor, model_values):
    version, data, digest = predictor.__getstate__()
    assert version == 2 and len(data) == STATE_BYTES
    assert digest == hashlib.sha256(data).digest()
    values = np.frombuffer(data, dtype="<f4")
    assert values[:16].tobytes() == model_values.x_mean.tobytes()
    assert values[-1] == model_values.biases[9][0]


def test_version_1_states_without_checksum_still_load(predictor):
    _, data, _ = predictor.__getstate__()
    restored = velorin.EigenFastPredictor.__new__(velorin.EigenFastPredictor)
    restored.__setstate__((1, data))
    x = random_feature_lists(np.random.default_rng(6), 50)
    assert predictions(restored, x) == predictions(predictor, x)


def with_float(data: bytes, at: int, value: float) -> bytes:
    return data[:at] + struct.pack("<f", value) + data[at + 4 :]


def corrupt(kind):
    def make(state):
        version, data, digest = state
        flipped = bytearray(data)
        flipped[5000] ^= 0x10
        return {
            "truncated": (version, data[:-4], digest),
            "longer": (version, data + b"\0\0\0\0", digest),
            "empty": (version, b"", digest),
            "one_bit_flipped": (version, bytes(flipped), digest),
            "wrong_checksum": (version, data, digest[::-1]),
            "short_checksum": (version, data, digest[:4]),
            "version_3": (3, data, digest),
            "version_0": (0, data, digest),
            "version_2**63": (2**63, data, digest),
            "version_-2**70": (-(2**70), data, digest),
            "version_str": ("2", data, digest),
            "str_data": (version, data.decode("latin-1"), digest),
            "checksum_none": (version, data, None),
            "version_2_without_checksum": (version, data),
            "version_1_with_checksum": (1, data, digest),
            "four_items": (version, data, digest, None),
            "v1_nan_weight": (1, with_float(data, 100, float("nan"))),
            "v1_inf_scale": (1, with_float(data, 64, float("inf"))),
        }[kind]

    return make


@pytest.mark.parametrize(
    "kind, error, match",
    [
        ("truncated", ValueError, "bytes of model values"),
        ("longer", ValueError, "bytes of model values"),
        ("empty", ValueError, "bytes of model values"),
        ("one_bit_flipped", ValueError, "SHA-256 checksum"),
        ("wrong_checksum", ValueError, "SHA-256 checksum"),
        ("short_checksum", ValueError, "SHA-256 checksum"),
        ("version_3", ValueError, "version 3 is not supported"),
        ("version_0", ValueError, "version 0 is not supported"),
        ("version_2**63", ValueError, "version 9223372036854775808 is not supported"),
        ("version_-2**70", ValueError, "is not supported"),
        ("version_str", TypeError, "tuple"),
        ("str_data", TypeError, "tuple"),
        ("checksum_none", TypeError, "tuple"),
        ("version_2_without_checksum", TypeError, "version 2 must hold 3 items"),
        ("version_1_with_checksum", TypeError, "version 1 must hold 2 items"),
        ("four_items", TypeError, "tuple"),
        ("v1_nan_weight", ValueError, "not finite"),
        ("v1_inf_scale", ValueError, "not finite"),
    ],
)
def test_corrupted_state_raises_a_clear_error(predictor, kind, error, match):
    state = corrupt(kind)(predictor.__getstate__())
    blank = velorin.EigenFastPredictor.__new__(velorin.EigenFastPredictor)
    with pytest.raises(error, match="EigenFastPredictor state") as info:
        blank.__setstate__(state)
    assert re.search(match, str(info.value))
    with pytest.raises(TypeError, match="holds no model"):
        blank.fast_predict_vector([1.0] * 18)


@pytest.mark.parametrize("protocol", [2, 5])
def test_random_corruptions_of_a_pickle_never_give_another_model(predictor, protocol):
    """300 random 4-byte corruptions at any place of the pickle: each is refused
    (or, where it hits only pickle framing that changes nothing, gives the same model)."""
    data = pickle.dumps(predictor, protocol=protocol)
    original = predictor.__getstate__()
    rng = np.random.default_rng(protocol)
    refused = 0
    for _ in range(300):
        damaged = bytearray(data)
        at = int(rng.integers(0, len(data) - 4))
        damaged[at : at + 4] = rng.integers(0, 256, 4, dtype=np.uint8).tobytes()
        try:
            restored = pickle.loads(bytes(damaged))
        except Exception:
            refused += 1
            continue
        assert restored.__getstate__() == original
    assert refused >= 295


def test_setstate_on_a_loaded_predictor_is_refused(predictor, shared_model_dir):
    other = velorin.EigenFastPredictor(str(shared_model_dir)).__getstate__()
    before = predictor.__getstate__()
    with pytest.raises(TypeError, match="already holds a model"):
        predictor.__setstate__(other)
    assert predictor.__getstate__() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.fast_predict_vector([1.0] * 18),
        lambda p: p.fast_predict_vector_tmin([1.0] * 18),
        lambda p: p.fast_predict_batch(np.ones((3, 18))),
        lambda p: p.fast_predict_batch_tmin(np.ones((3, 18))),
        lambda p: p.__getstate__(),
        lambda p: pickle.dumps(p),
    ],
    ids=["vector", "vector_tmin", "batch", "batch_tmin", "getstate", "pickle"],
)
def test_an_instance_never_initialised_refuses_every_use(call):
    blank = velorin.EigenFastPredictor.__new__(velorin.EigenFastPredictor)
    with pytest.raises(TypeError, match="EigenFastPredictor holds no model"):
        call(blank)
    with pytest.raises(TypeError, match="holds no model"):
        call(Tuned.__new__(Tuned))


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
