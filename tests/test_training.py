"""The training command: export of what torch trained, resume, standardisation."""

from __future__ import annotations

import functools
from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools.features import lower_bound, network_inputs

torch = pytest.importorskip("torch")
from velorin_tools import train  # noqa: E402

HELDOUT = Path(__file__).resolve().parents[1] / "data" / "heldout"


@pytest.fixture(scope="module")
def tiny_dataset(tmp_path_factory) -> Path:
    """300 records in the generator's file layout, infeasible ones included."""
    directory = tmp_path_factory.mktemp("tiny")
    with np.load(HELDOUT / "mass.npz") as data:
        np.savez(
            directory / "mass-000000.npz",
            inputs=data["inputs"][:300],
            labels=data["labels"][:300],
            status=data["status"][:300],
        )
    return directory


def run(tiny_dataset: Path, out: Path, epochs: int, *extra: str) -> None:
    argv = ["delta_v", "--data", str(tiny_dataset), "--out", str(out), "--epochs", str(epochs)]
    argv += ["--threads", "1", "--batch-size", "64", "--no-progress", *extra]
    assert train.main(argv) == 0


def model_bytes(directory: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def test_training_runs_and_exports_what_torch_computes(tiny_dataset, tmp_path):
    run(tiny_dataset, tmp_path / "model", 2, "--summary", str(tmp_path / "summary.json"))
    assert len(list((tmp_path / "model").iterdir())) == 25  # 24 files and the manifest
    # The exported model, run by the module, gives the network torch trained:
    # rebuild it from the checkpoint-free export and compare on the records.
    records, labels, status = train.load_records([tiny_dataset])
    data = train.build_training_set(records, labels, status, "delta_v")
    from velorin_tools.model_files import read_model_dir

    model = read_model_dir(tmp_path / "model")
    z = ((data.inputs - model.x_mean.astype(np.float64)) / model.x_scale.astype(np.float64)).astype(
        np.float32
    )
    network = train.build_network()
    linear = [m for m in network if isinstance(m, torch.nn.Linear)]
    with torch.no_grad():
        for m, (w, b) in zip(linear, model.layers, strict=True):
            m.weight.copy_(torch.from_numpy(w))
            m.bias.copy_(torch.from_numpy(b))
        o = network(torch.from_numpy(z)).squeeze(1).numpy().astype(np.float64)
    x = velorin.nn_input_1_rotate_lambert_batch(data.records)
    _, unit = network_inputs(x, "delta_v")
    expected = np.maximum((o * model.y_scale + model.y_mean) * unit, lower_bound(x, "delta_v"))
    np.testing.assert_allclose(
        velorin.EigenFastPredictor(str(tmp_path / "model")).fast_predict_batch(x),
        expected,
        rtol=1e-4,
    )
    assert data.dropped["unlabelled"] == int(np.count_nonzero(status != 0))


def test_wider_network_trains_but_is_never_exported(tiny_dataset, tmp_path, monkeypatch):
    # The width diagnostic trains hidden layers other than 128 wide; the
    # module could not load such a network, so no model directory appears.
    wide = train.build_network(32)
    shapes = [tuple(m.weight.shape) for m in wide if isinstance(m, torch.nn.Linear)]
    assert shapes == [(32, 16)] + [(32, 32)] * 8 + [(1, 32)]
    monkeypatch.setattr(train, "build_network", functools.partial(train.build_network, 32))
    with pytest.raises(ValueError, match=r"Linear\(16, 32\), expected Linear\(16, 128\)"):
        run(tiny_dataset, tmp_path / "model", 1)
    assert not (tmp_path / "model").exists()


def test_resumed_run_equals_uninterrupted_run(tiny_dataset, tmp_path):
    run(tiny_dataset, tmp_path / "straight", 3, "--patience", "100")
    checkpoint = str(tmp_path / "run.pt")
    run(tiny_dataset, tmp_path / "first", 2, "--patience", "100", "--checkpoint", checkpoint)
    run(
        tiny_dataset,
        tmp_path / "resumed",
        3,
        "--patience",
        "100",
        "--checkpoint",
        checkpoint,
        "--resume",
    )
    assert model_bytes(tmp_path / "resumed") == model_bytes(tmp_path / "straight")


FORWARD_REFERENCE = (
    Path(__file__).resolve().parents[1] / "data" / "forward" / "steering_union_mass.npz"
)


@pytest.mark.parametrize(
    "changed",
    [["--max-samples", "100"], ["--match-reference", str(FORWARD_REFERENCE)]],
    ids=["fewer records", "importance weights"],
)
def test_resume_refuses_other_data(tiny_dataset, tmp_path, changed):
    checkpoint = str(tmp_path / "run.pt")
    run(tiny_dataset, tmp_path / "a", 1, "--checkpoint", checkpoint)
    with pytest.raises(ValueError, match="other data"):
        run(tiny_dataset, tmp_path / "b", 2, "--checkpoint", checkpoint, "--resume", *changed)


def test_importance_weighted_run_reports_its_weights(tiny_dataset, tmp_path):
    summary = tmp_path / "summary.json"
    run(tiny_dataset, tmp_path / "m", 1, "--match-reference", str(FORWARD_REFERENCE),
        "--weight-clip", "5", "--summary", str(summary))  # fmt: skip
    import json

    weighting = json.loads(summary.read_text())["weighting"]
    assert weighting["clip"] == 5.0 and weighting["rows"] > 200
    # Clipped at 5 times the mean, the weights keep at least a fifth of the rows' worth.
    assert weighting["rows"] / 5 <= weighting["effective_size"] < weighting["rows"]


def test_standardisation_comes_from_the_training_split_only():
    rng = np.random.default_rng(3)
    inputs, targets = rng.normal(size=(1000, 16)), rng.uniform(1, 2, 1000)
    train_idx, val_idx = train.split_indices(1000, 0.2, seed=5)
    assert len(val_idx) == 200 and not set(train_idx) & set(val_idx)
    inputs[val_idx] += 100.0  # would move every statistic if the validation rows leaked in
    targets[val_idx] += 100.0
    stats = train.fit_standardisation(inputs[train_idx], targets[train_idx])
    np.testing.assert_allclose(stats["x_mean"], inputs[train_idx].mean(0), rtol=1e-6, atol=1e-6)
    assert abs(stats["y_mean"] - targets[train_idx].mean()) < 1e-5


def test_nearly_parabolic_arcs_do_not_set_the_input_scale():
    # Minimum-time records at times of flight drawn independently of tmin:
    # the short ones give nearly parabolic Lambert arcs, whose acceleration
    # input (acceleration over the arc's gravity) reaches thousands where the
    # bulk lies near 0.1. Left in, they set its standard scale and squeeze
    # every other record's acceleration to a constant.
    records, labels, status = train.load_records([HELDOUT / "time.npz"])
    kept = train.build_training_set(records, labels, status, "tmin")
    every = train.build_training_set(records, labels, status, "tmin", outlier_limit=0)
    assert 0 < kept.dropped["outlying_features"] < 0.1 * len(every.targets)
    assert len(kept.targets) + kept.dropped["outlying_features"] == len(every.targets)

    def scale_over_spread(data: train.TrainingSet) -> float:
        low, high = np.percentile(data.inputs[:, 14], [16, 84])
        return train.fit_standardisation(data.inputs, data.targets)["x_scale"][14] / (
            0.5 * (high - low)
        )

    assert scale_over_spread(kept) < 5
    assert scale_over_spread(every) > 100


def test_fine_tuning_starts_from_the_given_model(tiny_dataset, tmp_path):
    run(tiny_dataset, tmp_path / "base", 2)
    # No epoch: the starting model comes back as it was, bit for bit.
    run(tiny_dataset, tmp_path / "same", 0, "--init", str(tmp_path / "base"))
    assert model_bytes(tmp_path / "same") == model_bytes(tmp_path / "base")
    # Further epochs move the weights but keep the standardisation.
    run(tiny_dataset, tmp_path / "tuned", 1, "--init", str(tmp_path / "base"), "--lr", "1e-2")
    base, tuned = model_bytes(tmp_path / "base"), model_bytes(tmp_path / "tuned")
    for name in ("X_mean.csv", "X_scale.csv", "Y_mean.csv", "Y_scale.csv"):
        assert tuned[name] == base[name]
    assert tuned["layer0_weight.csv"] != base["layer0_weight.csv"]


def test_emphasis_weights_give_the_asked_share():
    w = train.emphasis_weights(4, 2, 0.25, base=np.array([1.0, 3.0, 1.0, 3.0]))
    assert w.mean() == pytest.approx(1.0)
    assert w[4:].sum() / w.sum() == pytest.approx(0.25)
    assert w[1] / w[0] == pytest.approx(3.0) and w[4] == w[5]
    with pytest.raises(ValueError, match="share"):
        train.emphasis_weights(4, 2, 1.0)


def test_emphasised_records_join_the_training_rows(tiny_dataset, tmp_path):
    summary = tmp_path / "summary.json"
    run(tiny_dataset, tmp_path / "plain", 1, "--summary", str(summary))
    import json

    plain = json.loads(summary.read_text())
    run(tiny_dataset, tmp_path / "m", 1, "--emphasis", str(FORWARD_REFERENCE),
        "--emphasis-share", "0.3", "--summary", str(summary))  # fmt: skip
    emphasised = json.loads(summary.read_text())
    with np.load(FORWARD_REFERENCE) as data:
        optimal = int(np.count_nonzero(data["status"] == 0))
    rows = emphasised["emphasis"]["rows"]
    assert 0.9 * optimal <= rows <= optimal and emphasised["emphasis"]["share"] == 0.3
    total = lambda s: s["samples"]["train"] + s["samples"]["validation"]  # noqa: E731
    assert total(emphasised) == total(plain) + rows


def test_selection_records_choose_the_exported_epoch(tiny_dataset, tmp_path):
    # Half of the selection file repeats training records: those are left out.
    with np.load(HELDOUT / "mass.npz") as data:
        part = {k: data[k][200:400] for k in ("inputs", "labels", "status")}
    np.savez(tmp_path / "select.npz", **part)
    summary = tmp_path / "summary.json"
    run(tiny_dataset, tmp_path / "m", 5, "--lr", "1e-2", "--patience", "100",
        "--select", str(tmp_path / "select.npz"), "--summary", str(summary))  # fmt: skip
    import json

    result = json.loads(summary.read_text())
    unseen = (part["status"][100:] == 0) & np.isfinite(part["labels"][100:])
    assert result["select"]["rows"] == int(np.count_nonzero(unseen))
    medians = [entry["select_median"] for entry in result["history"]]
    assert result["best_epoch"] == 1 + int(np.argmin(medians))
    # The exported network is that epoch's: the module's predictions on the
    # unseen records err by the recorded median.
    records, labels = part["inputs"][100:][unseen], part["labels"][100:][unseen]
    x = velorin.nn_input_1_rotate_lambert_batch(records)
    predicted = velorin.EigenFastPredictor(str(tmp_path / "m")).fast_predict_batch(x, bounded=False)
    error = np.median(np.abs(predicted / labels - 1))
    assert error == pytest.approx(min(medians), rel=1e-4)
    assert result["select"]["median"] == min(medians)


def test_averaged_run_exports_the_mean_of_the_epochs_weights(tiny_dataset, tmp_path):
    # The weights after each epoch, from a plain run stopped and resumed.
    checkpoint = str(tmp_path / "run.pt")
    weights = []
    for epochs in (1, 2, 3):
        run(tiny_dataset, tmp_path / "plain", epochs, "--lr", "1e-2", "--patience", "100",
            "--checkpoint", checkpoint, "--resume")  # fmt: skip
        weights.append(torch.load(checkpoint, weights_only=False)["network"])
    summary = tmp_path / "summary.json"
    run(tiny_dataset, tmp_path / "mean", 3, "--lr", "1e-2", "--patience", "100",
        "--average-from", "2", "--summary", str(summary))  # fmt: skip
    import json

    # This run improves at every epoch, so the last candidate is exported:
    # averaging starts at epoch 2, so it is the mean of epochs 2 and 3.
    assert json.loads(summary.read_text())["best_epoch"] == 3
    from velorin_tools.model_files import read_model_dir

    exported = read_model_dir(tmp_path / "mean").layers
    linear = [k for k in weights[0] if k.endswith(".weight")]
    assert len(linear) == len(exported)
    for name, (w, b) in zip(linear, exported, strict=True):
        bias = name.replace("weight", "bias")
        for got, key in ((w, name), (b, bias)):
            mean = (weights[1][key].numpy() + weights[2][key].numpy()) / 2
            np.testing.assert_allclose(got, mean, rtol=1e-5, atol=1e-6)
            assert not np.allclose(got, weights[2][key].numpy(), rtol=1e-5, atol=1e-6)
