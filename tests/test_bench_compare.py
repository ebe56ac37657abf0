"""Smoke test of the comparison command: tiny sizes, the slowest peers left out."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

COMPARE = Path(__file__).resolve().parents[1] / "bench" / "compare.py"


def test_compare_writes_table_json_and_chart(tmp_path):
    # torch and lamberthub take seconds to import or compile; the others are quick.
    command = [
        sys.executable,
        str(COMPARE),
        "--quick",
        "--skip-native",
        "--threads",
        "2",
        "--out",
        str(tmp_path),
    ]
    command += ["--skip-peer", "torch", "--skip-peer", "lamberthub"]
    done = subprocess.run(command, check=False, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads((tmp_path / "results.json").read_text())
    names = {(r["section"], r["name"]) for r in report["rows"]}
    for section in ("single prediction", "batch of 512, 1 thread", "batch of 512, 2 threads"):
        assert any(s == section and n.startswith("velorin") for s, n in names)
        assert any(s == section and n.startswith("numpy") for s, n in names)
    assert ("features", "velorin nn_input_1_rotate_lambert") in names
    # The command itself refuses a peer whose predictions differ from velorin's.
    assert report["peer_agreement"]["numpy"] < 1e-4
    assert all(r["ns"] > 0 and r["ratio_to_velorin"] > 0 for r in report["rows"])
    assert {t["name"] for t in report["targets"]} >= {"fast_predict_vector vs numpy"}
    assert "fast_predict_vector" in done.stdout
    if importlib.util.find_spec("pykep"):
        assert report["crosscheck"]["pykep"]["max_relative_difference"] < 1e-6
    if importlib.util.find_spec("matplotlib"):
        assert (tmp_path / "results.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
