"""Loading model directories: every message of the reader and of the shape checks."""

from __future__ import annotations

import os
import shutil
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import ModelValues, csv_text

Breaker = Callable[[Path, ModelValues], None]


def put(name: str, text: str) -> Breaker:
    def write(directory: Path, _: ModelValues) -> None:
        (directory / name).write_text(text)

    return write


def put_bytes(name: str, data: bytes) -> Breaker:
    def write(directory: Path, _: ModelValues) -> None:
        (directory / name).write_bytes(data)

    return write


def remove(*names: str) -> Breaker:
    def delete(directory: Path, _: ModelValues) -> None:
        for name in names:
            (directory / name).unlink()

    return delete


def both(*steps: Breaker) -> Breaker:
    def run(directory: Path, values: ModelValues) -> None:
        for step in steps:
            step(directory, values)

    return run


def weights(n: int, transform: Callable[[np.ndarray], np.ndarray]) -> Breaker:
    def write(directory: Path, values: ModelValues) -> None:
        (directory / f"layer{n}_weight.csv").write_text(csv_text(transform(values.weights[n])))

    return write


def as_column(name: str, pick: Callable[[ModelValues], np.ndarray]) -> Breaker:
    def write(directory: Path, values: ModelValues) -> None:
        (directory / name).write_text(csv_text(pick(values).reshape(-1, 1)))

    return write


def every_file(transform: Callable[[str], str]) -> Breaker:
    def rewrite(directory: Path, _: ModelValues) -> None:
        for path in directory.iterdir():
            path.write_bytes(transform(path.read_text()).encode())

    return rewrite


ONES_16 = csv_text(np.ones(16))

# (id, breaker, expected message; a leading "/" marks a reader message whose
# path is the model directory followed by that suffix)
FAILURES = [
    ("x_mean_15", put("X_mean.csv", csv_text(np.ones(15))), "X_mean.csv has incorrect dimension"),
    ("x_mean_2x8", put("X_mean.csv", csv_text(np.ones((2, 8)))), "/X_mean.csv|vector"),
    (
        "x_scale_17",
        put("X_scale.csv", csv_text(np.ones(17))),
        "X_scale.csv has incorrect dimension",
    ),
    ("x_mean_empty", put("X_mean.csv", ""), "/X_mean.csv|empty"),
    ("x_mean_line_feeds", put("X_mean.csv", "\n\n\n"), "/X_mean.csv|empty"),
    (
        "x_mean_bom",
        put_bytes("X_mean.csv", b"\xef\xbb\xbf" + ONES_16.encode()),
        "/X_mean.csv|float",
    ),
    ("x_scale_word", put("X_scale.csv", "abc\n"), "/X_scale.csv|float"),
    ("x_scale_header", put("X_scale.csv", "a,b\n" + ONES_16), "/X_scale.csv|float"),
    ("y_mean_blank_line", put("Y_mean.csv", " \n"), "/Y_mean.csv|float"),
    ("y_mean_missing", remove("Y_mean.csv"), "/Y_mean.csv|open"),
    ("y_scale_square", put("Y_scale.csv", "1,2\n3,4\n"), "/Y_scale.csv|vector"),
    ("layer0_transposed", weights(0, np.transpose), "layer0 weight has incorrect dimension"),
    (
        "layer0_bad_weight_then_missing_bias",
        both(weights(0, np.transpose), remove("layer0_bias.csv")),
        "/layer0_bias.csv|open",
    ),
    (
        "layer0_bias_127",
        put("layer0_bias.csv", csv_text(np.ones(127))),
        "layer0 bias has incorrect dimension",
    ),
    ("layer2_ragged", put("layer2_weight.csv", "1,2\n1,2,3\n"), "/layer2_weight.csv|columns"),
    ("layer3_127_cols", weights(3, lambda w: w[:, :127]), "layer3 weight has incorrect dimension"),
    (
        "layer5_bias_127",
        put("layer5_bias.csv", csv_text(np.ones(127))),
        "layer5 bias has incorrect dimension",
    ),
    ("layer7_weight_missing", remove("layer7_weight.csv"), "/layer7_weight.csv|open"),
    (
        "layer8_129_rows",
        weights(8, lambda w: np.vstack([w, w[:1]])),
        "layer8 weight has incorrect dimension",
    ),
    ("layer9_as_column", weights(9, np.transpose), "output layer weight has incorrect dimension"),
    (
        "layer9_bias_two",
        put("layer9_bias.csv", "1,2\n"),
        "output layer bias has incorrect dimension",
    ),
    ("layer9_too_large_value", put("layer9_bias.csv", "1e39\n"), "/layer9_bias.csv|float"),
]

PREFIXES = {
    "open": "Unable to open file: ",
    "float": "Failed to convert to float in file: ",
    "empty": "CSV file is empty: ",
    "columns": "Inconsistent column count in CSV file: ",
    "vector": "CSV file could not be parsed as vector: ",
    "read": "Unable to read file: ",
}


def expected_message(model_dir: Path, pattern: str) -> str:
    if pattern.startswith("/"):
        suffix, kind = pattern.split("|")
        return PREFIXES[kind] + str(model_dir) + suffix
    return pattern


@pytest.mark.parametrize(
    "breaker, message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES]
)
def test_broken_file_gives_its_exact_message(model_dir, model_values, breaker, message):
    breaker(model_dir, model_values)
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(str(model_dir))
    assert str(info.value) == expected_message(model_dir, message)


def test_file_replaced_by_a_directory_is_a_read_error(model_dir):
    (model_dir / "layer4_bias.csv").unlink()
    (model_dir / "layer4_bias.csv").mkdir()
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(str(model_dir))
    assert str(info.value) == expected_message(model_dir, "/layer4_bias.csv|read")


# Other ways of writing the same numbers that must load.
VARIANTS = [
    ("crlf", every_file(lambda t: t.replace("\n", "\r\n"))),
    ("trailing_commas", every_file(lambda t: t.replace("\n", ",\n"))),
    ("blank_lines", every_file(lambda t: "\n\n" + t.replace("\n", "\n\n") + "\n\n")),
    ("no_final_line_feed", every_file(lambda t: t.rstrip("\n"))),
    ("x_mean_one_per_line", as_column("X_mean.csv", lambda v: v.x_mean)),
    ("x_scale_one_per_line", as_column("X_scale.csv", lambda v: v.x_scale)),
    ("bias_one_per_line", as_column("layer4_bias.csv", lambda v: v.biases[4])),
    ("y_mean_longer_row", put("Y_mean.csv", "3,4,5\n")),
    ("y_scale_longer_column", put("Y_scale.csv", "2\n7\n")),
    ("x_scale_zero", put("X_scale.csv", "0," + ",".join(["1"] * 15) + "\n")),
    ("extra_files_ignored", put("notes.txt", "not a model file")),
]


@pytest.mark.parametrize("variant", [v[1] for v in VARIANTS], ids=[v[0] for v in VARIANTS])
def test_equivalent_file_forms_load(model_dir, model_values, variant):
    variant(model_dir, model_values)
    assert isinstance(velorin.EigenFastPredictor(str(model_dir)), velorin.EigenFastPredictor)


@pytest.mark.parametrize("suffix", ["/", "//"], ids=["slash", "double_slash"])
def test_trailing_slashes_double_up_in_paths(model_dir, suffix):
    velorin.EigenFastPredictor(str(model_dir) + suffix)
    (model_dir / "X_mean.csv").unlink()
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(str(model_dir) + suffix)
    assert str(info.value) == f"Unable to open file: {model_dir}{suffix}/X_mean.csv"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file_cannot_be_opened(model_dir):
    (model_dir / "layer1_weight.csv").chmod(0)
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(str(model_dir))
    assert str(info.value) == expected_message(model_dir, "/layer1_weight.csv|open")


def test_relative_directory_is_resolved_by_the_file_system(model_dir, monkeypatch):
    monkeypatch.chdir(model_dir.parent)
    velorin.EigenFastPredictor(model_dir.name)
    shutil.rmtree(model_dir)
    with pytest.raises(RuntimeError, match="^Unable to open file: model/X_mean.csv$"):
        velorin.EigenFastPredictor("model")
