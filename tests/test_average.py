"""Weight averaging of model directories fine-tuned from one starting model."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest
import velorin
from conftest import random_model, write_model_files
from test_forward_pass import random_feature_lists
from velorin_tools.average import main as average_main
from velorin_tools.model_files import read_model_dir
from velorin_tools.reference import ReferencePredictor


@pytest.fixture
def two_runs(tmp_path):
    """Two models with one standardisation, as two fine-tuning runs of one start have."""
    first = random_model(1)
    second = dataclasses.replace(
        random_model(2),
        x_mean=first.x_mean,
        x_scale=first.x_scale,
        y_mean=first.y_mean,
        y_scale=first.y_scale,
    )
    return (
        first,
        second,
        [
            str(write_model_files(tmp_path / name, model))
            for name, model in (("a", first), ("b", second))
        ],
    )


def test_weighted_mean_is_written_and_loads(tmp_path, two_runs, capsys):
    first, second, dirs = two_runs
    out = tmp_path / "soup"
    assert average_main([*dirs, "--out", str(out), "--weights", "1", "3"]) == 0
    assert "mean of 2 models" in capsys.readouterr().out
    soup = read_model_dir(out, require_manifest=True)
    for n, (w, b) in enumerate(soup.layers):
        for got, parts in ((w, (first.weights[n], second.weights[n])),
                           (b, (first.biases[n], second.biases[n]))):  # fmt: skip
            a, b64 = (p.astype(np.float64) for p in parts)
            expected = (0.25 * a + 0.75 * b64).astype(np.float32)
            np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(soup.x_scale, first.x_scale)
    assert soup.y_mean == first.y_mean[0]

    # The extension loads it and predicts as the numpy reference of the averaged arrays.
    x = random_feature_lists(np.random.default_rng(3), 200)
    native = velorin.EigenFastPredictor(str(out)).fast_predict_batch(x)
    np.testing.assert_allclose(native, ReferencePredictor(soup).fast_predict_batch(x), rtol=2e-4)


@pytest.mark.parametrize(
    "change, extra, message",
    [
        ("x_scale", [], "standardises its inputs or output differently"),
        ("y_mean", [], "standardises its inputs or output differently"),
        (None, ["--weights", "1"], "got 1 weights for 2 models"),
        (None, ["--weights", "1", "-1"], "non-negative"),
        (None, ["--weights", "0", "0"], "not all zero"),
    ],
)
def test_refused_sets_write_nothing(tmp_path, two_runs, capsys, change, extra, message):
    first, second, dirs = two_runs
    if change is not None:
        moved = dataclasses.replace(second, **{change: getattr(second, change) * 1.5})
        write_model_files(tmp_path / "b", moved)
    out = tmp_path / "soup"
    assert average_main([*dirs, "--out", str(out), *extra]) == 2
    assert message in capsys.readouterr().err
    assert not out.exists()


def test_a_single_model_is_refused(tmp_path, two_runs, capsys):
    assert average_main([two_runs[2][0], "--out", str(tmp_path / "soup")]) == 2
    assert "at least two models" in capsys.readouterr().err
