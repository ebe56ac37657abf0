"""The manifest of a model directory: corrupted files are refused, naming the file."""

from __future__ import annotations

import hashlib
import json
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import random_model
from test_model_files import layers_of, state_of
from velorin_tools.cli import main
from velorin_tools.model_files import (
    MANIFEST_FILE,
    MODEL_FILES,
    check_model_dir,
    load_model,
    read_model_dir,
    write_model_dir,
)


@pytest.fixture
def written(tmp_path: Path) -> Path:
    m = random_model(4)
    return write_model_dir(
        tmp_path / "model", layers_of(m), m.x_mean, m.x_scale, m.y_mean, m.y_scale
    )


def extra_digit(name: str) -> Callable[[Path], None]:
    def change(directory: Path) -> None:
        text = (directory / name).read_text()
        at = text.index(".") + 1
        (directory / name).write_text(text[:at] + "7" + text[at:])

    return change


def swap(first: str, second: str) -> Callable[[Path], None]:
    def change(directory: Path) -> None:
        a, b = (directory / first).read_bytes(), (directory / second).read_bytes()
        (directory / first).write_bytes(b)
        (directory / second).write_bytes(a)

    return change


def zero_scale(directory: Path) -> None:
    values = (directory / "X_scale.csv").read_text().strip().split(",")
    values[3] = "0"
    (directory / "X_scale.csv").write_text(",".join(values) + "\n")


def edit_manifest(edit: Callable[[dict], object]) -> Callable[[Path], None]:
    def change(directory: Path) -> None:
        manifest = json.loads((directory / MANIFEST_FILE).read_text())
        edit(manifest)
        (directory / MANIFEST_FILE).write_text(json.dumps(manifest))

    return change


def write_manifest(text: str) -> Callable[[Path], None]:
    def change(directory: Path) -> None:
        (directory / MANIFEST_FILE).write_text(text)

    return change


# (id, change, the files named, whether the extension still loads it)
CORRUPTIONS = [
    ("extra_digit", extra_digit("layer5_weight.csv"), ["layer5_weight.csv"], True),
    ("layers_swapped", swap("layer3_weight.csv", "layer4_weight.csv"),
     ["layer3_weight.csv", "layer4_weight.csv"], True),
    ("biases_swapped", swap("layer1_bias.csv", "layer2_bias.csv"),
     ["layer1_bias.csv", "layer2_bias.csv"], True),
    ("blank_line_added", lambda d: (d / "Y_mean.csv").write_text("\n" + (d / "Y_mean.csv")
     .read_text()), ["Y_mean.csv"], True),
    ("zero_scale", zero_scale, ["X_scale.csv"], True),
    ("shape_recorded_wrong", edit_manifest(lambda m: m["files"]["layer0_bias.csv"]
     .update(shape=[127])), ["layer0_bias.csv"], True),
    ("entry_removed", edit_manifest(lambda m: m["files"].pop("layer8_bias.csv")),
     ["layer8_bias.csv"], True),
    ("unknown_entry", edit_manifest(lambda m: m["files"].update({"notes.csv": {}})),
     [MANIFEST_FILE], True),
    ("future_version", edit_manifest(lambda m: m.update(format_version=2)), [MANIFEST_FILE], True),
    ("truncated_manifest", write_manifest('{"format_version": 1, "fi'), [MANIFEST_FILE], True),
    ("not_a_manifest", write_manifest("[1, 2]"), [MANIFEST_FILE], True),
    ("file_removed", lambda d: (d / "layer6_weight.csv").unlink(), ["layer6_weight.csv"], False),
]  # fmt: skip


@pytest.mark.parametrize(
    "change, files, loads", [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS]
)
def test_every_corruption_is_refused_naming_its_file(written, capsys, change, files, loads):
    change(written)
    errors = [p for p in check_model_dir(written) if p.severity == "error"]
    assert sorted({p.file for p in errors}) == sorted(files)
    assert main(["check-model", str(written)]) == 1
    out = capsys.readouterr().out
    for file in files:
        assert f"{written / file}: error: " in out
    if loads:  # the extension alone would have taken it
        velorin.EigenFastPredictor(str(written))
    if files != ["X_scale.csv"]:  # a zero scale is the writer's to allow, not a mismatch
        for reader in (read_model_dir, load_model):
            with pytest.raises((ValueError, FileNotFoundError), match=files[0]):
                reader(written)


def test_a_written_model_verifies_and_loads_as_the_extension_does(written, capsys):
    assert check_model_dir(written) == []
    assert main(["check-model", str(written)]) == 0
    assert "verified against its manifest" in capsys.readouterr().out
    manifest = json.loads((written / MANIFEST_FILE).read_text())
    assert manifest["format_version"] == 1
    assert manifest["files"]["layer0_weight.csv"]["shape"] == [128, 16]
    assert manifest["files"]["layer9_bias.csv"]["shape"] == [1]
    for name in MODEL_FILES:
        digest = hashlib.sha256((written / name).read_bytes()).hexdigest()
        assert manifest["files"][name]["sha256"] == digest
    state = load_model(written, require_manifest=True).__getstate__()[1]
    assert np.frombuffer(state, np.float32).tobytes() == state_of(random_model(4)).tobytes()
    assert read_model_dir(written, require_manifest=True).y_mean == random_model(4).y_mean[0]


def test_a_directory_without_manifest_is_unverified_not_refused(model_dir, capsys):
    assert [(p.file, p.severity) for p in check_model_dir(model_dir)] == [(MANIFEST_FILE, "note")]
    assert main(["check-model", str(model_dir)]) == 0
    assert "unverified" in capsys.readouterr().out
    assert (
        load_model(model_dir).__getstate__()
        == velorin.EigenFastPredictor(str(model_dir)).__getstate__()
    )
    read_model_dir(model_dir)
    for reader in (read_model_dir, load_model):
        with pytest.raises(ValueError, match="manifest.json: absent: the model is unverified"):
            reader(model_dir, require_manifest=True)


def test_the_extensions_refusal_names_the_directory_given(written):
    # A manifest that records a broken file: verified, then refused by the
    # extension, whose message names the path the caller gave.
    manifest = json.loads((written / MANIFEST_FILE).read_text())
    for name, text in [("layer2_bias.csv", b"1,2\n"), ("X_mean.csv", b"x\n")]:
        (written / name).write_bytes(text)
        manifest["files"][name]["sha256"] = hashlib.sha256(text).hexdigest()
    (written / MANIFEST_FILE).write_text(json.dumps(manifest))
    with pytest.raises(RuntimeError) as info:
        load_model(written)
    assert str(info.value) == f"Failed to convert to float in file: {written}/X_mean.csv"


def test_load_model_of_a_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError, match="does not exist"):
        load_model(tmp_path / "nowhere")
