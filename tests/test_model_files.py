"""Writing, reading and checking model directories, judged by what the extension loads."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import ModelValues, csv_text, random_model
from test_forward_pass import random_feature_lists
from velorin_tools.model_files import (
    MANIFEST_FILE,
    MODEL_FILES,
    WEIGHT_SHAPES,
    check_model_dir,
    parse_float32,
    read_model_dir,
    write_model_dir,
)
from velorin_tools.reference import ReferencePredictor


def layers_of(model: ModelValues) -> list[tuple[np.ndarray, np.ndarray]]:
    return list(zip(model.weights, model.biases, strict=True))


def write(path: Path, model: ModelValues, **kwargs: bool) -> Path:
    return write_model_dir(
        path, layers_of(model), model.x_mean, model.x_scale, model.y_mean, model.y_scale, **kwargs
    )


def loaded_state(directory: Path) -> np.ndarray:
    """The float32 values the extension holds after loading, in its state order."""
    version, raw, _ = velorin.EigenFastPredictor(str(directory)).__getstate__()
    assert version == 2
    return np.frombuffer(raw, dtype=np.float32)


def state_of(model: ModelValues) -> np.ndarray:
    parts = [model.x_mean, model.x_scale, model.y_mean[:1], model.y_scale[:1]]
    for w, b in zip(model.weights, model.biases, strict=True):
        parts += [w.reshape(-1), b]
    return np.concatenate(parts).astype(np.float32)


def bits(values: np.ndarray) -> np.ndarray:
    return np.asarray(values, dtype=np.float32).view(np.uint32)


@pytest.fixture
def awkward_model() -> ModelValues:
    """Random weights with the float32 values whose text is hardest to round-trip."""
    model = random_model(5)
    special = np.array(
        [np.finfo(np.float32).max, -np.finfo(np.float32).max, np.finfo(np.float32).tiny,
         np.float32(1e-45), -np.float32(3e-42), -0.0, 0.1, 1 / 3, 16777217.0, 2.0**-126 * 0.75],
        dtype=np.float32,
    )  # fmt: skip
    model.weights[3].reshape(-1)[: special.size] = special
    model.biases[9][:] = special[:1] / 2**100
    return model


def test_round_trip_is_bit_exact_in_python_and_in_the_extension(tmp_path, awkward_model):
    directory = write(tmp_path / "model", awkward_model)
    assert sorted(p.name for p in directory.iterdir()) == sorted((*MODEL_FILES, MANIFEST_FILE))
    arrays = read_model_dir(directory)
    for (w, b), w0, b0 in zip(
        arrays.layers, awkward_model.weights, awkward_model.biases, strict=True
    ):
        np.testing.assert_array_equal(bits(w), bits(w0))
        np.testing.assert_array_equal(bits(b), bits(b0))
    np.testing.assert_array_equal(bits(arrays.x_mean), bits(awkward_model.x_mean))
    assert bits(np.float32(arrays.y_scale)) == bits(awkward_model.y_scale[0])
    np.testing.assert_array_equal(bits(loaded_state(directory)), bits(state_of(awkward_model)))


def test_written_model_predicts_as_the_numpy_reference(tmp_path, model_values):
    directory = write(tmp_path / "model", model_values)
    x = random_feature_lists(np.random.default_rng(2), 500)
    native = velorin.EigenFastPredictor(str(directory)).fast_predict_batch(x)
    reference = ReferencePredictor(read_model_dir(directory)).fast_predict_batch(x)
    np.testing.assert_allclose(reference, native, rtol=2e-4)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1.5", 0x3FC00000),
        ("-0", 0x80000000),
        ("+.5", 0x3F000000),
        (" 2 ", 0x40000000),
        ("1e-45", 0x00000001),
        ("3.4028235e+38", 0x7F7FFFFF),
        # 1 + 2**-24 is halfway between 1 and the next float: the double nearest
        # to these decimals is that midpoint, and only the exact decimal decides.
        ("1.000000059604644775390625", 0x3F800000),
        ("1.000000059604644775390625000001", 0x3F800001),
        ("1.000000059604644775390624999999", 0x3F800000),
        ("-1.000000059604644775390625000001", 0xBF800001),
    ],
    ids=["plain", "minus-zero", "leading-point", "blanks", "denormal", "max", "tie-to-even",
         "just-above-tie", "just-below-tie", "negative-above-tie"],
)  # fmt: skip
def test_parse_float32_rounds_as_the_extension(tmp_path, model_values, text, expected):
    assert bits(parse_float32(text)) == expected
    directory = write(tmp_path / "model", model_values)
    (directory / "Y_mean.csv").write_text(text + "\n")
    assert bits(loaded_state(directory)[32]) == expected  # Y_mean follows the 32 X values


@pytest.mark.parametrize(
    "text", ["nan", "inf", "1_0", "1.5abc", "", "0x10", "1e", "3.4028236e38", "1e39", "- 1"]
)
def test_parse_float32_refuses_what_the_extension_misreads_or_refuses(text):
    with pytest.raises(ValueError, match="decimal number|float32 range"):
        parse_float32(text)


def test_reader_accepts_the_extensions_variations(tmp_path, model_values):
    directory = write(tmp_path / "model", model_values)
    (directory / MANIFEST_FILE).unlink()  # the files are rewritten in other forms
    weight = directory / "layer2_weight.csv"
    weight.write_text(
        csv_text(model_values.weights[2], line_end=",\r\n").replace("\r\n", "\r\n\n", 3)
    )
    (directory / "X_scale.csv").write_text(csv_text(model_values.x_scale.reshape(-1, 1)))
    arrays = read_model_dir(directory)
    np.testing.assert_array_equal(bits(arrays.layers[2][0]), bits(model_values.weights[2]))
    np.testing.assert_array_equal(bits(arrays.x_scale), bits(model_values.x_scale))
    np.testing.assert_array_equal(bits(loaded_state(directory)), bits(state_of(model_values)))


def arguments(**change: object) -> dict[str, object]:
    model = random_model(1)
    values: dict[str, object] = dict(
        layers=layers_of(model), x_mean=model.x_mean, x_scale=model.x_scale,
        y_mean=model.y_mean, y_scale=model.y_scale,
    )  # fmt: skip
    values.update(change)
    return values


def with_value(array: np.ndarray, value: object) -> np.ndarray:
    changed = np.array(array, dtype=np.float64)
    changed.reshape(-1)[0] = value  # type: ignore[call-overload]
    return changed


LAYERS = layers_of(random_model(1))


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"layers": LAYERS[:9]}, ValueError, "10 .weight, bias. pairs, got 9"),
        ({"layers": [*LAYERS[:3], (np.zeros((128, 127)), LAYERS[3][1]), *LAYERS[4:]]},
         ValueError, r"layer 3 weight must have shape \(128, 128\)"),
        ({"layers": [*LAYERS[:9], (LAYERS[9][0], np.zeros(2))]},
         ValueError, r"layer 9 bias must have shape \(1,\)"),
        ({"layers": [(LAYERS[0][0].T, LAYERS[0][1]), *LAYERS[1:]]}, ValueError, "layer 0 weight"),
        ({"x_mean": np.zeros(15)}, ValueError, r"x_mean must have shape \(16,\)"),
        ({"y_mean": [1.0, 2.0]}, ValueError, r"y_mean must have shape \(1,\)"),
        ({"x_scale": with_value(np.ones(16), np.inf)}, ValueError, "x_scale must hold finite"),
        ({"layers": [(with_value(LAYERS[0][0], np.nan), LAYERS[0][1]), *LAYERS[1:]]},
         ValueError, "layer 0 weight must hold finite"),
        ({"y_scale": 1e39}, ValueError, "float32 range"),
        ({"x_mean": np.zeros(16, complex)}, TypeError, "real numbers"),
        ({"x_mean": np.array(["1"] * 16)}, TypeError, "real numbers"),
    ],
    ids=["nine-layers", "weight-columns", "output-bias", "transposed", "x-mean-size",
         "two-y-means", "infinite-scale", "nan-weight", "beyond-float32", "complex", "strings"],
)  # fmt: skip
def test_writer_refuses_bad_models_and_writes_nothing(tmp_path, change, error, match):
    with pytest.raises(error, match=match):
        write_model_dir(tmp_path / "model", **arguments(**change))  # type: ignore[arg-type]
    assert list(tmp_path.iterdir()) == []


def test_writer_allows_zero_scales_as_the_loader_does(tmp_path):
    directory = write_model_dir(tmp_path / "model", **arguments(x_scale=np.zeros(16)))  # type: ignore[arg-type]
    velorin.EigenFastPredictor(str(directory))
    assert any("zero scale" in p.message for p in check_model_dir(directory))


@pytest.mark.parametrize(
    "target, error",
    [
        ("missing-parent/model", FileNotFoundError),
        ("a-file/model", NotADirectoryError),
        ("existing", FileExistsError),
    ],
)
def test_writer_fails_on_unwritable_paths_and_leaves_nothing(tmp_path, model_values, target, error):
    (tmp_path / "a-file").write_text("not a directory")
    (tmp_path / "existing").mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error):
        write(tmp_path / target, model_values)
    assert sorted(os.listdir(tmp_path)) == before
    assert list((tmp_path / "existing").iterdir()) == []


def test_overwrite_replaces_a_model_completely(tmp_path, model_values):
    old = write(tmp_path / "model", random_model(9))
    (old / "stale.txt").write_text("from the old model")
    write(tmp_path / "model", model_values, overwrite=True)
    assert os.listdir(tmp_path) == ["model"]
    assert sorted(os.listdir(old)) == sorted((*MODEL_FILES, MANIFEST_FILE))
    np.testing.assert_array_equal(bits(loaded_state(old)), bits(state_of(model_values)))


def findings(directory: Path) -> list:
    """check_model_dir's errors and warnings, without its note on a missing manifest."""
    problems = check_model_dir(directory)
    assert [p.file for p in problems if p.severity == "note"] == [MANIFEST_FILE]
    return [p for p in problems if p.severity != "note"]


BREAKAGES = {
    "missing": ("layer4_bias.csv", None, "missing"),
    "not-a-number": ("layer2_weight.csv", "1,2,x\n", "line 1, field 3: 'x' is not a plain decimal"),
    "trailing-text": ("layer0_bias.csv", "1.5abc\n", "line 1, field 1"),
    "ragged": ("layer1_weight.csv", "1,2\n\n1,2,3\n", "line 3 has 3 values but line 1 has 2"),
    "empty": ("Y_scale.csv", "\n\n", "holds no values"),
    "not-ascii": ("X_scale.csv", "1,\u00e9\n", "line 1: a byte that is not ASCII"),
    "wrong-vector": ("X_mean.csv", "1,2\n3,4\n", "a vector is one line or one column"),
    "vector-size": ("layer9_bias.csv", "1,2\n", "2 values, expected 1"),
    "matrix-shape": ("layer9_weight.csv", "1\n" * 128, "128 lines of 1 values, expected 1 of 128"),
}


@pytest.mark.parametrize("file, text, message", BREAKAGES.values(), ids=BREAKAGES.keys())
def test_check_reports_each_kind_of_problem_with_its_file(model_dir, file, text, message):
    if text is None:
        (model_dir / file).unlink()
    else:
        (model_dir / file).write_text(text)
    problems = findings(model_dir)
    assert [(p.file, p.severity) for p in problems] == [(file, "error")]
    assert message in problems[0].message
    with pytest.raises(RuntimeError):
        velorin.EigenFastPredictor(str(model_dir))
    with pytest.raises(FileNotFoundError if text is None else ValueError, match=file):
        read_model_dir(model_dir)


def test_check_reports_every_problem_at_once_in_loading_order(model_dir):
    for file, text, _ in BREAKAGES.values():
        if text is None:
            (model_dir / file).unlink()
        else:
            (model_dir / file).write_text(text)
    files = [p.file for p in findings(model_dir)]
    assert files == [f for f in MODEL_FILES if f in {b[0] for b in BREAKAGES.values()}]


def test_check_flags_values_that_load_but_cannot_be_meant(model_dir, model_values):
    scale = model_values.x_scale.copy()
    scale[[2, 7]] = 0
    (model_dir / "X_scale.csv").write_text(csv_text(scale))
    (model_dir / "Y_mean.csv").write_text("1.5,2.5\n")
    problems = findings(model_dir)
    # A zero scale makes every prediction NaN: an error, although it loads.
    assert [(p.file, p.severity) for p in problems] == [
        ("X_scale.csv", "error"),
        ("Y_mean.csv", "warning"),
    ]
    assert "input(s) 2, 7" in problems[0].message
    predictor = velorin.EigenFastPredictor(str(model_dir))
    x = random_feature_lists(np.random.default_rng(3), 50)
    assert np.isnan(predictor.fast_predict_batch(x)).all()


def test_check_of_a_missing_directory(tmp_path):
    problems = check_model_dir(tmp_path / "nowhere")
    assert [p.message for p in problems] == ["does not exist"]


def test_weight_shapes_match_the_extension(tmp_path):
    """A model of WEIGHT_SHAPES loads, so the table and the loader agree."""
    layers = [(np.full(s, 0.5), np.full(s[0], -0.25)) for s in WEIGHT_SHAPES]
    directory = write_model_dir(tmp_path / "m", layers, np.zeros(16), np.ones(16), 0, 1)
    state = loaded_state(directory)
    assert state.size == 32 + 2 + sum(r * c + r for r, c in WEIGHT_SHAPES)
