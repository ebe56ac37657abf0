"""Row-by-row comparison of models against a baseline on labelled records."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest
import velorin
from conftest import random_model, write_model_files
from velorin_tools.compare import main as compare_main
from velorin_tools.compare import ratio_summary
from velorin_tools.reference import ReferencePredictor

ROOT = Path(__file__).resolve().parents[1]
FLOOR = 1e-6


@pytest.fixture
def labelled(tmp_path):
    """Two small label files cut from the backward held-out set: the second
    holds infeasible records too (status 1, NaN labels), which must not count."""
    with np.load(ROOT / "data/heldout/mass.npz", allow_pickle=False) as data:
        inputs, labels, status = data["inputs"], data["labels"], data["status"]
    parts = {"a": slice(0, 150), "b": slice(400, 520)}
    paths = {}
    for name, rows in parts.items():
        paths[name] = tmp_path / f"{name}.npz"
        np.savez(paths[name], inputs=inputs[rows], labels=labels[rows], status=status[rows])
    assert np.any(status[parts["b"]] == 1)
    return {name: (inputs[rows], labels[rows], status[rows]) for name, rows in parts.items()}, paths


@pytest.fixture
def models(tmp_path):
    return [str(write_model_files(tmp_path / f"m{seed}", random_model(seed))) for seed in (1, 2)]


def _numpy_errors(model_dir, records, labels):
    x = velorin.nn_input_1_rotate_lambert_batch(records)
    pred = ReferencePredictor(model_dir).fast_predict_batch(x, bounded=False)
    return np.abs(pred - labels) / labels


def _verified(records, labels, status):
    keep = status == 0
    return records[keep], labels[keep]


def test_figures_match_a_numpy_computation(tmp_path, labelled, models, capsys):
    parts, paths = labelled
    out = tmp_path / "cmp.json"
    argv = [*models, "--set", f"a={paths['a']}", "--set", f"b={paths['b']}"]
    assert compare_main([*argv, "--json", str(out), "--resamples", "500"]) == 0
    assert "ratio 1.000 [1.000, 1.000]" in capsys.readouterr().out
    result = json.loads(out.read_text())
    base, cand = models

    errors = {
        model: {name: _numpy_errors(model, *_verified(*parts[name])) for name in parts}
        for model in models
    }
    for per_set in errors.values():
        per_set["pooled"] = np.concatenate([per_set["a"], per_set["b"]])
    assert result["rows"] == {name: e.size for name, e in errors[base].items()}
    assert result["rows"]["b"] == np.count_nonzero(parts["b"][2] == 0) < 120

    for name in ("a", "b", "pooled"):
        got = result["models"][cand][name]
        eb, ec = errors[base][name], errors[cand][name]
        ratio = np.exp(np.mean(np.log(np.maximum(ec, FLOOR) / np.maximum(eb, FLOOR))))
        assert got["geometric_mean"] == pytest.approx(ratio, rel=1e-4)
        assert got["low"] <= got["geometric_mean"] <= got["high"]
        assert got["median"] == pytest.approx(np.median(ec), rel=1e-4)
        assert got["p95"] == pytest.approx(np.percentile(ec, 95), rel=1e-4)
        medians = np.median(np.maximum(ec, FLOOR)) / np.median(np.maximum(eb, FLOOR))
        assert got["median_ratio"] == pytest.approx(medians, rel=1e-4)
        assert got["median_low"] <= got["median_ratio"] <= got["median_high"]
        same = result["models"][base][name]
        assert (same["geometric_mean"], same["low"], same["high"]) == (1.0, 1.0, 1.0)
        assert (same["median_ratio"], same["median_low"], same["median_high"]) == (1.0, 1.0, 1.0)


def test_excluded_transfers_leave_whatever_their_time_of_flight(tmp_path, labelled, models):
    parts, paths = labelled
    inputs, labels, status = parts["a"]
    seen = inputs[:40].copy()
    seen[:, 12] *= 1.7  # the same transfers, asked at another time of flight
    np.savez(tmp_path / "seen.npz", inputs=seen, labels=labels[:40], status=status[:40])
    out = tmp_path / "cmp.json"
    argv = [*models, "--set", f"a={paths['a']}", "--exclude", str(tmp_path / "seen.npz")]
    assert compare_main([*argv, "--json", str(out), "--resamples", "10"]) == 0
    assert json.loads(out.read_text())["rows"] == {"a": np.count_nonzero(status[40:] == 0)}


def test_a_nan_prediction_weighs_against_its_own_model():
    nan_first = np.array([np.nan, 0.1, 0.2, 0.05])
    finite = np.array([0.3, 0.1, 0.2, 0.05])
    assert ratio_summary(nan_first, finite, resamples=50)["geometric_mean"] < 1
    assert ratio_summary(finite, nan_first, resamples=50)["geometric_mean"] > 1
    same = ratio_summary(nan_first, nan_first, resamples=50)
    assert (same["geometric_mean"], same["low"], same["high"]) == (1.0, 1.0, 1.0)
    # An exact prediction is floored, not an infinite gain.
    exact = ratio_summary(finite, np.array([0.0, 0.1, 0.2, 0.05]), resamples=50)
    assert exact["geometric_mean"] == pytest.approx((FLOOR / 0.3) ** 0.25)


def test_the_median_ratio_sees_a_gain_that_evens_out_row_by_row():
    # The candidate is 20 % better on the middle half of the rows and worse on
    # the highest quarter by as much in the logarithm: the row-by-row ratio is
    # a tie, the median has moved.
    baseline = np.geomspace(0.001, 0.1, 2001)
    candidate = baseline.copy()
    middle = slice(500, 1501)
    candidate[middle] *= 0.8
    top = slice(1501, None)
    candidate[top] *= 0.8 ** (-(middle.stop - middle.start) / (2001 - top.start))
    got = ratio_summary(baseline, candidate, resamples=400)
    assert got["low"] < 1 < got["high"]
    assert got["median_ratio"] == pytest.approx(0.8)
    assert got["median_high"] < 1


@pytest.mark.parametrize(
    "sets, message",
    [
        (["novalue"], "--set takes NAME=FILE"),
        (["pooled={a}"], "'pooled' names the sets taken together"),
        (["a={a}", "a={b}"], "set 'a' is given twice"),
        (["a={a}+{missing}"], "missing.npz"),
        (["none={infeasible}"], "set 'none' has no verified records left"),
    ],
)
def test_bad_sets_are_refused(tmp_path, labelled, models, capsys, sets, message):
    _, paths = labelled
    with np.load(paths["b"]) as data:
        bad = data["status"] == 1
        np.savez(
            tmp_path / "infeasible.npz",
            inputs=data["inputs"][bad],
            labels=data["labels"][bad],
            status=data["status"][bad],
        )
    names = {
        "a": paths["a"],
        "b": paths["b"],
        "missing": tmp_path / "missing.npz",
        "infeasible": tmp_path / "infeasible.npz",
    }
    argv = [*models]
    for text in sets:
        argv += ["--set", text.format(**names)]
    assert compare_main(argv) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("broken", ["missing", "unreadable"])
def test_bad_model_directories_are_refused(tmp_path, labelled, models, capsys, broken):
    _, paths = labelled
    model = tmp_path / "broken"
    if broken == "unreadable":
        model.mkdir()
        (model / "X_mean.csv").write_text("1\n")
    assert compare_main([models[0], str(model), "--set", f"a={paths['a']}"]) == 2
    assert "error:" in capsys.readouterr().err
