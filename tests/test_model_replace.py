"""Replacing a model directory while others load it: one whole model at every moment."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import random_model
from test_model_files import layers_of, loaded_state, state_of
from velorin_tools import model_files
from velorin_tools.model_files import MANIFEST_FILE, MODEL_FILES, write_model_dir

STRESS = Path(__file__).with_name("model_replace_stress.py")


def stress(*args: str) -> dict[str, int]:
    result = subprocess.run(
        [sys.executable, str(STRESS), *args], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_loads_during_rewrites_each_get_one_whole_model():
    # 40 loads here; `model_replace_stress.py swap --loads 1000` for the long run.
    counts = stress("swap", "--loads", "40")
    assert counts["mixed"] == 0 and counts["missing"] == 0
    assert counts["old"] + counts["new"] == 40


def test_writer_killed_at_every_step_and_at_random_leaves_a_whole_model():
    counts = stress("kill", "--random", "20")
    assert counts["broken"] == 0
    # Kills landed on both sides of the exchange.
    assert counts["whole_old"] > 0 and counts["whole_new"] > 0
    assert counts["kills"] >= counts["steps"] + 1
    assert counts["left_behind"] == 0 and counts["loads_after"] == 1


def write(path: Path, seed: int, **kwargs: bool) -> Path:
    m = random_model(seed)
    return write_model_dir(path, layers_of(m), m.x_mean, m.x_scale, m.y_mean, m.y_scale, **kwargs)


def same_model(directory: Path, seed: int) -> bool:
    return loaded_state(directory).tobytes() == state_of(random_model(seed)).tobytes()


def test_next_write_removes_stale_folders_but_not_a_running_writers(tmp_path):
    target = write(tmp_path / "model", 1)
    stale = tmp_path / ".model.velorin-staging-killed"
    running = tmp_path / ".model.velorin-staging-running"
    for folder in (stale, running):
        folder.mkdir()
        (folder / "X_mean.csv").write_text("1\n")
    (tmp_path / ".model.velorin-link-killed").symlink_to("nowhere")
    (tmp_path / ".model.backup").mkdir()  # someone else's
    lock = os.open(running, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        write(target, 2, overwrite=True)
    finally:
        os.close(lock)
    assert sorted(os.listdir(tmp_path)) == [".model.backup", running.name, "model"]
    assert same_model(target, 2)


def test_a_link_is_switched_to_a_new_version_and_its_old_target_kept(tmp_path):
    mine = write(tmp_path / "v1", 1)
    link = tmp_path / "model"
    link.symlink_to("v1")
    write(link, 2, overwrite=True)
    first = os.readlink(link)
    assert first.startswith(".model.velorin-version-") and same_model(link, 2)
    write(link, 3, overwrite=True)
    # The version it wrote before is gone; the directory the user linked stays.
    assert sorted(os.listdir(tmp_path)) == sorted([os.readlink(link), "model", "v1"])
    assert same_model(link, 3) and same_model(mine, 1)


def test_without_an_exchange_the_old_model_stays_and_the_error_says_what_to_do(
    tmp_path, monkeypatch
):
    target = write(tmp_path / "model", 1)
    rename = model_files._rename

    def no_exchange(source: Path, destination: Path, flags: int) -> None:
        if flags == model_files._RENAME_EXCHANGE:
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        rename(source, destination, flags)

    monkeypatch.setattr(model_files, "_rename", no_exchange)
    with pytest.raises(OSError, match="symbolic link"):
        write(target, 2, overwrite=True)
    assert os.listdir(tmp_path) == ["model"] and same_model(target, 1)


def test_loader_follows_a_linked_directory_and_names_files_by_the_link(tmp_path):
    target = write(tmp_path / "real", 1)
    link = tmp_path / "link"
    link.symlink_to(target)
    assert same_model(link, 1)
    (target / "layer3_bias.csv").unlink()
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(str(link))
    assert str(info.value) == f"Unable to open file: {link}/layer3_bias.csv"


@pytest.mark.skipif(os.geteuid() == 0, reason="root searches directories whatever their mode")
def test_loader_needs_only_search_permission_on_the_directory(tmp_path):
    target = write(tmp_path / "model", 1)
    target.chmod(0o311)  # no read permission: files open by name, the list is hidden
    try:
        assert same_model(target, 1)
    finally:
        target.chmod(0o755)


def test_overwrite_keeps_the_manifest_of_the_new_model(tmp_path):
    target = write(tmp_path / "model", 1)
    before = (target / MANIFEST_FILE).read_text()
    write(target, 2, overwrite=True)
    after = json.loads((target / MANIFEST_FILE).read_text())
    assert (target / MANIFEST_FILE).read_text() != before
    assert sorted(after["files"]) == sorted(MODEL_FILES)
    assert np.isfinite(velorin.EigenFastPredictor(str(target)).fast_predict_vector([1.0] * 18))
