"""The examples run as the README says, from any directory."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def run(script: str, *args: str, cwd: Path) -> str:
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        cwd=cwd, capture_output=True, text=True, check=False, timeout=120,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("script", ["predict_transfers.py", "quickstart.py"])
def test_first_examples_run(tmp_path, script):
    printed = run(script, cwd=tmp_path)
    assert "tmin" in printed or "minimum time" in printed
    # The listed transfers carry the solved values printed beside the
    # predictions; of them only the two short hops between neighbouring
    # orbits, whose minimum time the model gets far wrong, are flagged.
    assert "nan" not in printed
    flagged = printed.count("outside the domain")
    assert flagged == printed.count("short hop between neighbouring orbits")
    assert flagged == (2 if script == "predict_transfers.py" else 0)


@pytest.mark.skipif(
    os.environ.get("VELORIN_SANITIZED") == "1",
    reason="runs no extension code beyond test_screen and test_plot, ten times slower there",
)
def test_real_bodies_screens_both_cases_and_writes_its_plot(tmp_path):
    pytest.importorskip("matplotlib")
    printed = run("real_bodies.py", "--out", "plot.png", cwd=tmp_path)
    assert "Earth to Mars:" in printed and "Ceres to Vesta:" in printed
    assert (tmp_path / "plot.png").read_bytes()[:4] == b"\x89PNG"
