"""Train a Δv or minimum-time network of the module's fixed shape and export it.

Usage::

    python -m velorin_tools.train delta_v --data /work/datasets/v1/mass --out models/delta_v
    python -m velorin_tools.train tmin --data /work/datasets/v1/time --out models/tmin

Inputs are the label generator's files (a directory of chunks or merged
``.npz`` files): 17 values per record in SI units (metres, seconds,
kilograms, newtons, m/s, m³/s²), a label (Δv in m/s or tmin in s) and a status.
The feature lists come from the module itself
(``velorin.nn_input_1_rotate_lambert_batch``) and the 16 network inputs are
formed as the module forms them (:mod:`velorin_tools.features`), so the
trained network sees at prediction time exactly what it was trained on.

The target is the label in the reference unit of its feature list (V for Δv,
T for tmin), standardised with statistics fitted on the training split only.
The loss is the relative error of the de-standardised output (a smooth L1),
because the accuracy that matters is relative and labels span two decades.
Epoch order comes from ``(seed, epoch)``, so a run resumed from its
checkpoint continues exactly as the uninterrupted run would have.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import math
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from velorin_tools.features import (
    KINDS,
    Kind,
    lower_bound,
    network_inputs,
)

#: Which generator problem labels which network.
PROBLEM_OF_KIND: dict[str, str] = {"delta_v": "mass", "tmin": "time"}
SMOOTH_L1_EPS = 1e-3
CHECKPOINT_VERSION = 1


@dataclasses.dataclass
class TrainingSet:
    """Network inputs and targets of the usable records of a dataset.

    Attributes
    ----------
    inputs : ndarray of float64, shape (n, 16)
        The network's inputs before standardisation.
    targets : ndarray of float64, shape (n,)
        Label / reference unit.
    records : ndarray of float64, shape (n, 17)
        The SI records they come from.
    labels : ndarray of float64, shape (n,)
    bounds : ndarray of float64, shape (n,)
        The module's lower bound of each prediction, in target units.
    dropped : dict of str to int
        Records left out and why.
    groups : ndarray of int64, shape (n,), optional
        The source record of each row, where one record gives several rows
        (several times of flight of one minimum-time record): the validation
        split then keeps a record's rows together.
    weights : ndarray of float64, shape (n,), optional
        Per-row weights of the loss (mean 1), for instance importance weights
        that make the rows distributed like the transfers users pose.
    """

    inputs: npt.NDArray[np.float64]
    targets: npt.NDArray[np.float64]
    records: npt.NDArray[np.float64]
    labels: npt.NDArray[np.float64]
    bounds: npt.NDArray[np.float64]
    dropped: dict[str, int]
    groups: npt.NDArray[np.int64] | None = None
    weights: npt.NDArray[np.float64] | None = None

    def head(self, n: int) -> TrainingSet:
        """The first ``n`` records."""
        return self.take(slice(None, n))

    def take(self, rows: Any, dropped: dict[str, int] | None = None) -> TrainingSet:
        """The records ``rows`` (a slice, mask or index array), with ``dropped`` if given."""
        return TrainingSet(
            self.inputs[rows],
            self.targets[rows],
            self.records[rows],
            self.labels[rows],
            self.bounds[rows],
            self.dropped if dropped is None else dropped,
            None if self.groups is None else self.groups[rows],
            None if self.weights is None else self.weights[rows],
        )


def concatenate_sets(first: TrainingSet, second: TrainingSet) -> TrainingSet:
    """Rows of ``first`` then ``second``; groups of ``second`` are renumbered after ``first``'s."""
    if (first.groups is None) != (second.groups is None):
        raise ValueError("both sets or neither must carry groups")
    groups = None
    if first.groups is not None and second.groups is not None:
        offset = int(first.groups.max()) + 1 if first.groups.size else 0
        groups = np.concatenate([first.groups, second.groups + offset])
    weights = None
    if first.weights is not None or second.weights is not None:
        weights = np.concatenate(
            [np.ones(len(s.targets)) if s.weights is None else s.weights for s in (first, second)]
        )
    dropped = {k: first.dropped.get(k, 0) + second.dropped.get(k, 0)
               for k in {**first.dropped, **second.dropped}}  # fmt: skip
    return TrainingSet(
        np.concatenate([first.inputs, second.inputs]),
        np.concatenate([first.targets, second.targets]),
        np.concatenate([first.records, second.records]),
        np.concatenate([first.labels, second.labels]),
        np.concatenate([first.bounds, second.bounds]),
        dropped,
        groups,
        weights,
    )


def emphasis_weights(
    n_base: int, n_emphasis: int, share: float, base: npt.NDArray[np.float64] | None = None
) -> npt.NDArray[np.float64]:
    """Weights (mean 1) under which the last ``n_emphasis`` rows carry ``share`` of the loss.

    ``base`` holds the first rows' own weights (importance weights, say), kept
    in proportion among themselves; the emphasised rows weigh alike.
    """
    if not 0.0 < share < 1.0:
        raise ValueError(f"the emphasised rows' share must lie in (0, 1), not {share}")
    if n_base < 1 or n_emphasis < 1:
        raise ValueError("both the training rows and the emphasised rows must be non-empty")
    w_base = np.ones(n_base) if base is None else np.asarray(base, dtype=np.float64)
    if w_base.shape != (n_base,):
        raise ValueError(f"base weights must have shape ({n_base},), got {w_base.shape}")
    w_base = w_base * ((1.0 - share) / w_base.sum())
    w = np.concatenate([w_base, np.full(n_emphasis, share / n_emphasis)])
    return w * (w.size / w.sum())


def dataset_files(paths: Sequence[str | os.PathLike[str]]) -> list[Path]:
    """The ``.npz`` files named by ``paths`` (files, or directories of chunks), sorted."""
    files: list[Path] = []
    for entry in map(Path, paths):
        if entry.is_dir():
            files.extend(sorted(entry.glob("*.npz")))
        elif entry.is_file():
            files.append(entry)
        else:
            raise FileNotFoundError(f"no dataset file or directory: {entry}")
    if not files:
        raise FileNotFoundError(f"no .npz files in {[str(p) for p in paths]}")
    return files


def load_records(
    paths: Sequence[str | os.PathLike[str]],
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Concatenate the ``inputs``, ``labels`` and ``status`` of the given files."""
    inputs, labels, status = [], [], []
    for file in dataset_files(paths):
        with np.load(file, allow_pickle=False) as data:
            inputs.append(np.asarray(data["inputs"], dtype=np.float64))
            labels.append(np.asarray(data["labels"], dtype=np.float64))
            status.append(np.asarray(data["status"], dtype=np.int64))
    return np.concatenate(inputs), np.concatenate(labels), np.concatenate(status)


#: Records with an input farther than this many robust spreads from its
#: median are left out of a training set (see :func:`build_training_set`).
OUTLIER_LIMIT = 50.0

#: Range of tof / tmin (log-uniform) of the minimum-time training records.
TMIN_TOF_RATIO = (0.25, 12.0)


def retime_tmin_records(
    records: npt.NDArray[np.float64],
    labels: npt.NDArray[np.float64],
    ratio: tuple[float, float] = TMIN_TOF_RATIO,
    seed: int = 0,
    copies: int = 1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Minimum-time records with each time of flight redrawn as ``k * tmin``, ``copies`` times.

    A minimum time does not depend on the time of flight, so any time of flight
    makes a valid record; users ask for tmin with the time of flight of the
    transfer they consider, which lies near tmin when the answer matters (a
    feasibility check). The generator draws its time of flight independently
    of tmin over the whole duration range, which puts most records far from
    tmin, on Lambert arcs (near-parabolic ones at short flights) that such
    queries never build. ``k`` is log-uniform in ``ratio`` from a seeded stream.

    Returns
    -------
    records, labels : ndarray
        ``copies`` blocks of the records (redrawn times of flight) and labels.
    groups : ndarray of int64
        The index of the source record of each row.
    """
    n = np.asarray(records).shape[0]
    rows = np.tile(np.asarray(records, dtype=np.float64), (copies, 1))
    y = np.tile(np.asarray(labels, dtype=np.float64), copies)
    rng = np.random.default_rng([seed, 0x7017])
    k = np.exp(rng.uniform(np.log(ratio[0]), np.log(ratio[1]), size=rows.shape[0]))
    rows[:, 12] = np.where(np.isfinite(y), k * y, rows[:, 12])
    return rows, y, np.tile(np.arange(n, dtype=np.int64), copies)


def feature_lists(
    records: npt.ArrayLike, threads: int = 1
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int32]]:
    """18-value feature lists of SI records from the module, with the Lambert status."""
    import velorin

    x, status = velorin.nn_input_1_rotate_lambert_batch(
        np.ascontiguousarray(records, dtype=np.float64), threads=threads, return_status=True
    )
    return np.asarray(x, dtype=np.float64), np.asarray(status, dtype=np.int32)


def build_training_set(
    records: npt.NDArray[np.float64],
    labels: npt.NDArray[np.float64],
    status: npt.NDArray[np.int64],
    kind: Kind,
    *,
    threads: int = 1,
    groups: npt.NDArray[np.int64] | None = None,
    outlier_limit: float = OUTLIER_LIMIT,
) -> TrainingSet:
    """Keep verified records whose features and target are finite.

    Records are dropped when the generator did not label them (``status != 0``:
    infeasible minimum-mass draws), when the Lambert solve fails, or when the
    arc is hyperbolic (negative semi-major axis, hence NaN reference units: the
    module predicts NaN there too). Records with a network input farther from
    its median than ``outlier_limit`` robust spreads (half the 16th-84th
    percentile range) are left out too (0 keeps them): nearly parabolic arcs
    give inputs of up to 1e8 where the median is 0.1, and a few of them would
    set the input's standard scale, squeezing every other record's value of it
    to a constant the network cannot see.

    Both kinds are built at each record's own time of flight, the one a user
    builds the feature list with; for ``tmin`` it lies above or below tmin
    (the generator's draw, or ``k * tmin`` after :func:`retime_tmin_records`),
    so that the network learns to do without it.
    """
    dropped: dict[str, int] = {}
    keep = (status == 0) & np.isfinite(labels) & (labels > 0)
    dropped["unlabelled"] = int(np.count_nonzero(~keep))
    records, labels = records[keep], labels[keep]
    if groups is not None:
        groups = groups[keep]
    x, lambert = feature_lists(records, threads)
    solved = lambert >= 1
    dropped["lambert_failed"] = int(np.count_nonzero(~solved))
    inputs, unit = network_inputs(x, kind)
    targets = labels / unit
    bounds = lower_bound(x, kind) / unit
    finite = solved & np.all(np.isfinite(inputs), axis=1) & np.isfinite(targets) & (targets > 0)
    dropped["non_finite_features"] = int(np.count_nonzero(solved & ~finite))
    if outlier_limit > 0 and finite.any():
        low, mid, high = np.percentile(inputs[finite], [16, 50, 84], axis=0)
        spread = np.where(high > low, 0.5 * (high - low), np.inf)
        outlying = finite & np.any(np.abs(inputs - mid) > outlier_limit * spread, axis=1)
        dropped["outlying_features"] = int(np.count_nonzero(outlying))
        finite &= ~outlying
    return TrainingSet(
        inputs[finite],
        targets[finite],
        records[finite],
        labels[finite],
        bounds[finite],
        dropped,
        None if groups is None else groups[finite],
    )


#: Column of the time of flight in a record.
TOF_COLUMN = 12


def unseen_mask(
    records: npt.NDArray[np.float64], seen: npt.NDArray[np.float64]
) -> npt.NDArray[np.bool_]:
    """True for the rows of ``records`` whose transfer is not among the records ``seen``.

    Transfers are compared on every value but the time of flight, which the
    minimum-time sets redraw.
    """
    columns = [i for i in range(seen.shape[1]) if i != TOF_COLUMN]
    known = {row.tobytes() for row in np.ascontiguousarray(seen[:, columns])}
    return np.array(
        [row.tobytes() not in known for row in np.ascontiguousarray(records[:, columns])],
        dtype=bool,
    )


def unseen_rows(candidates: TrainingSet, seen: npt.NDArray[np.float64]) -> TrainingSet:
    """The rows of ``candidates`` whose transfer is not among the records ``seen``
    (:func:`unseen_mask`)."""
    keep = unseen_mask(candidates.records, seen)
    return candidates.take(
        keep, {**candidates.dropped, "seen_in_training": int(np.count_nonzero(~keep))}
    )


def split_indices(
    n: int, val_fraction: float, seed: int, groups: npt.NDArray[np.int64] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """A seeded permutation cut into training and validation indices.

    With ``groups``, whole groups go to one side: a validation row never has
    a sibling row (the same record at another time of flight) in training.
    """
    if groups is not None:
        ids = np.unique(groups)
        _, val_ids = split_indices(ids.size, val_fraction, seed)
        in_val = np.isin(groups, ids[val_ids])
        return np.flatnonzero(~in_val), np.flatnonzero(in_val)
    order = np.random.default_rng([seed, 0x5EED]).permutation(n)
    n_val = max(1, round(n * val_fraction)) if n > 1 else 0
    return np.sort(order[n_val:]), np.sort(order[:n_val])


def fit_standardisation(
    inputs: npt.NDArray[np.float64], targets: npt.NDArray[np.float64]
) -> dict[str, Any]:
    """Mean and scale of inputs and targets; a constant input gets scale 1."""
    x_mean = inputs.mean(axis=0)
    x_scale = inputs.std(axis=0)
    x_scale = np.where(x_scale > 0, x_scale, 1.0)
    y_scale = float(targets.std())
    return {
        "x_mean": x_mean.astype(np.float32),
        "x_scale": x_scale.astype(np.float32),
        "y_mean": float(np.float32(targets.mean())),
        "y_scale": float(np.float32(y_scale if y_scale > 0 else 1.0)),
    }


def build_network(width: int | None = None) -> Any:
    """16 → 128, eight 128 → 128, → 1, ReLU after every layer but the last.

    ``width`` replaces 128 in every hidden layer: such a network cannot be
    exported to a model directory (``bench/width_diagnostic.py`` uses it).
    """
    import torch
    from torch import nn

    from velorin_tools.model_files import WEIGHT_SHAPES

    shapes = list(WEIGHT_SHAPES)
    if width is not None:
        middle = [(width, width)] * (len(shapes) - 2)
        shapes = [(width, shapes[0][1]), *middle, (1, width)]
    layers: list[nn.Module] = []
    for n, (rows, columns) in enumerate(shapes):
        layers.append(nn.Linear(columns, rows))
        if n < len(shapes) - 1:
            layers.append(nn.ReLU())
    network = nn.Sequential(*layers)
    with torch.no_grad():
        for module in network:
            if isinstance(module, nn.Linear):
                nn.init.kaiming_normal_(module.weight, nonlinearity="relu")
                module.bias.zero_()
    return network


def _load_layers(network: Any, layers: Sequence[tuple[np.ndarray, np.ndarray]]) -> None:
    import torch
    from torch import nn

    linear = [m for m in network if isinstance(m, nn.Linear)]
    with torch.no_grad():
        for module, (weight, bias) in zip(linear, layers, strict=True):
            module.weight.copy_(torch.from_numpy(np.asarray(weight, dtype=np.float32)))
            module.bias.copy_(torch.from_numpy(np.asarray(bias, dtype=np.float32)))


def _fingerprint(inputs: np.ndarray, targets: np.ndarray, weights: np.ndarray | None) -> str:
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(inputs).tobytes())
    digest.update(np.ascontiguousarray(targets).tobytes())
    if weights is not None:
        digest.update(np.ascontiguousarray(weights).tobytes())
    return digest.hexdigest()


def _save_atomically(obj: Any, path: Path) -> None:
    import torch

    path.parent.mkdir(parents=True, exist_ok=True)
    handle, staging = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    os.close(handle)
    try:
        torch.save(obj, staging)
        os.replace(staging, path)
    except BaseException:
        Path(staging).unlink(missing_ok=True)
        raise


@dataclasses.dataclass
class TrainConfig:
    """Settings of one training run (all recorded in the checkpoint and summary)."""

    kind: Kind
    epochs: int = 200
    patience: int = 10
    batch_size: int = 1024
    lr: float = 1e-3
    lr_factor: float = 0.5
    lr_patience: int = 3
    min_lr: float = 1e-6
    weight_decay: float = 0.0
    # Errors are taken relative to target + rel_floor * median(target): purely
    # relative errors of the few near-zero labels (nearly ballistic transfers)
    # would dominate the loss and collapse the network onto zero.
    rel_floor: float = 0.05
    clip: float = 1.0
    val_fraction: float = 0.1
    seed: int = 0
    threads: int = 6
    time_limit: float | None = None  # minutes; checked between epochs
    # From this epoch on (counted from 1; 0: never) the candidate for the
    # exported network is the running mean of the weights after each epoch,
    # not the weights themselves: a fine-tuning run at a small learning rate
    # wanders about a minimum from epoch to epoch, and the mean sits nearer it.
    average_from: int = 0
    # Fit the network for predictions raised to the module's lower bound (the
    # single-row methods), or for predictions used as they are (the batch
    # methods with bounded=False, as the screening helpers ask the Δv model).
    bounded: bool = False


def _raw_outputs(network: Any, inputs: Any, y_mean: float, y_scale: float) -> Any:
    """De-standardised network outputs, before the bound."""
    import torch

    with torch.no_grad():
        parts = [
            network(inputs[start : start + 65536]).squeeze(1).double() * y_scale + y_mean
            for start in range(0, inputs.shape[0], 65536)
        ]
    return torch.cat(parts) if parts else torch.empty(0, dtype=torch.float64)


def _objective_terms(raw: Any, targets: Any, bounds: Any, delta: float) -> Any:
    """Per-record errors the loss is built on (see the training loop)."""
    import torch

    return torch.where(targets >= bounds, raw - targets, torch.relu(raw - bounds)) / (
        targets + delta
    )


def _user_errors(raw: Any, targets: Any, bounds: Any) -> np.ndarray:
    """|prediction / label - 1| of what a user sees: the output raised to the bound, if any."""
    import torch

    return (torch.maximum(raw, bounds) / targets - 1.0).abs().numpy()


def _smooth_l1(rel: Any, weights: Any = None) -> Any:
    import torch

    terms = torch.sqrt(rel * rel + SMOOTH_L1_EPS**2) - SMOOTH_L1_EPS
    if weights is None:
        return terms.mean()
    return (terms * weights).sum() / weights.sum()


def train(
    data: TrainingSet,
    config: TrainConfig,
    out: str | os.PathLike[str],
    *,
    checkpoint: str | os.PathLike[str] | None = None,
    resume: bool = False,
    progress: bool = True,
    log: Any = None,
    init: str | os.PathLike[str] | None = None,
    select: TrainingSet | None = None,
) -> dict[str, Any]:
    """Train, export the best network to ``out`` and return a summary.

    Parameters
    ----------
    data : TrainingSet
    config : TrainConfig
    out : path
        Model directory to write (replaced if it exists).
    checkpoint : path, optional
        Written atomically after every epoch; with ``resume`` the run continues
        from it (the data must be the same, which its fingerprint checks).
    resume : bool
    progress : bool
        Show a tqdm bar over the epochs.
    log : file-like, optional
        Receives one line per epoch.
    init : path, optional
        A model directory to start from (fine-tuning): its weights and its
        standardisation are kept, instead of a fresh network and statistics
        fitted on the training split.
    select : TrainingSet, optional
        Records that choose the exported epoch, by the median relative error
        of the predictions on them, in place of the validation loss of the
        training split (forward-posed validation transfers, say, whose
        distribution the training split does not share). Early stopping
        follows the same measure; the learning-rate schedule still follows
        the validation loss.

    Returns
    -------
    dict
        Counts, epochs, time, the validation errors of the exported network.
    """
    import torch
    from tqdm import tqdm  # type: ignore[import-untyped]

    from velorin_tools.model_files import write_model_dir
    from velorin_tools.torch_export import layers_from_torch

    torch.set_num_threads(config.threads)
    torch.manual_seed(config.seed)
    train_idx, val_idx = split_indices(
        len(data.targets), config.val_fraction, config.seed, data.groups
    )
    start = None
    if init is not None:
        from velorin_tools.model_files import read_model_dir

        start = read_model_dir(init)
        stats = {
            "x_mean": start.x_mean,
            "x_scale": start.x_scale,
            "y_mean": float(start.y_mean),
            "y_scale": float(start.y_scale),
        }
    else:
        stats = fit_standardisation(data.inputs[train_idx], data.targets[train_idx])
    x_mean, x_scale = stats["x_mean"].astype(np.float64), stats["x_scale"].astype(np.float64)
    y_mean, y_scale = stats["y_mean"], stats["y_scale"]
    z = torch.from_numpy(((data.inputs - x_mean) / x_scale).astype(np.float32))
    t = torch.from_numpy(data.targets)
    b = torch.from_numpy(data.bounds)
    if not config.bounded:
        # No bound: every label is fitted, and the user sees the raw output.
        b = torch.full_like(b, -math.inf)
    z_train, t_train, z_val, t_val = z[train_idx], t[train_idx], z[val_idx], t[val_idx]
    b_train, b_val = b[train_idx], b[val_idx]
    w = None if data.weights is None else torch.from_numpy(data.weights.astype(np.float64))
    w_train = None if w is None else w[train_idx]
    w_val = None if w is None else w[val_idx]
    fingerprint = _fingerprint(data.inputs, data.targets, data.weights)
    if select is not None:
        z_sel = torch.from_numpy(((select.inputs - x_mean) / x_scale).astype(np.float32))
        t_sel = torch.from_numpy(select.targets)
        b_sel = torch.from_numpy(select.bounds if config.bounded else np.full(len(t_sel), -np.inf))
        fingerprint += _fingerprint(select.inputs, select.targets, None)
    delta = config.rel_floor * float(np.median(data.targets[train_idx]))

    network = build_network()
    if start is not None:
        _load_layers(network, start.layers)
    # Evaluates the running mean of the weights when averaging.
    shadow = build_network() if config.average_from > 0 else network
    optimiser = torch.optim.Adam(
        network.parameters(), lr=config.lr, weight_decay=config.weight_decay
    )
    scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(
        optimiser, factor=config.lr_factor, patience=config.lr_patience, min_lr=config.min_lr
    )
    state: dict[str, Any] = {
        "epoch": 0,
        "best_loss": math.inf,
        "best_epoch": 0,
        "best_state": None,
        "best_select": math.inf,
        "stale": 0,
        "history": [],
        "seconds": 0.0,
    }
    checkpoint_path = Path(checkpoint) if checkpoint is not None else None
    if resume and checkpoint_path is not None and checkpoint_path.exists():
        saved = torch.load(checkpoint_path, weights_only=False)
        if saved["version"] != CHECKPOINT_VERSION or saved["fingerprint"] != fingerprint:
            raise ValueError(f"{checkpoint_path} was written for other data or another version")
        if saved["config"]["kind"] != config.kind:
            raise ValueError(f"{checkpoint_path} trains a {saved['config']['kind']} network")
        network.load_state_dict(saved["network"])
        optimiser.load_state_dict(saved["optimiser"])
        scheduler.load_state_dict(saved["scheduler"])
        state = saved["state"]

    def validate(net: Any) -> tuple[Any, float]:
        """Raw outputs on the validation split, and its loss."""
        raw = _raw_outputs(net, z_val, y_mean, y_scale)
        # Weighted like the training loss: with importance weights the
        # validation loss estimates the error on the distribution they target.
        return raw, float(_smooth_l1(_objective_terms(raw, t_val, b_val, delta), w_val))

    started = time.monotonic() - state["seconds"]
    n_train = len(train_idx)
    bar = tqdm(
        total=config.epochs,
        initial=state["epoch"],
        disable=not progress,
        unit="epoch",
        desc=config.kind,
    )
    while state["epoch"] < config.epochs and state["stale"] < config.patience:
        epoch = state["epoch"]
        # The epoch's order depends on (seed, epoch) only: resuming replays it.
        order = torch.from_numpy(np.random.default_rng([config.seed, epoch]).permutation(n_train))
        network.train()
        total = 0.0
        for start in range(0, n_train, config.batch_size):
            batch = order[start : start + config.batch_size]
            o = network(z_train[batch]).squeeze(1).double()
            y, bound = t_train[batch], b_train[batch]
            # Fitted for the bound (config.bounded), where the bound exceeds
            # the label the best the network can do is to stay below it (a
            # hinge), so its capacity goes where it decides; elsewhere, and
            # everywhere without the bound (bounds of -inf), the raw output
            # is fitted.
            loss = _smooth_l1(
                _objective_terms(o * y_scale + y_mean, y, bound, delta),
                None if w_train is None else w_train[batch],
            )
            optimiser.zero_grad(set_to_none=True)
            loss.backward()
            if config.clip > 0:
                torch.nn.utils.clip_grad_norm_(network.parameters(), config.clip)
            optimiser.step()
            total += float(loss.detach()) * len(batch)
        network.eval()
        raw, val_loss = validate(network)
        # The schedule follows the network being trained; the candidate is
        # that network, or the running mean of its weights.
        scheduler.step(val_loss)
        candidate = network
        if 0 < config.average_from <= epoch + 1:
            weights = network.state_dict()
            count = epoch + 2 - config.average_from  # epochs averaged, this one included
            if count == 1:
                state["average"] = {k: v.detach().clone() for k, v in weights.items()}
            else:
                for k, v in state["average"].items():
                    v += (weights[k].detach() - v) / count
            shadow.load_state_dict(state["average"])
            shadow.eval()
            candidate = shadow
            raw, val_loss = validate(shadow)
        val_rel = _user_errors(raw, t_val, b_val)
        state["epoch"] = epoch + 1
        entry = {
            "epoch": epoch + 1,
            "train_loss": total / max(n_train, 1),
            "val_loss": val_loss,
            "val_median": float(np.median(val_rel)),
            "val_p95": float(np.percentile(val_rel, 95)),
            "lr": optimiser.param_groups[0]["lr"],
        }
        if select is not None:
            rel = _user_errors(_raw_outputs(candidate, z_sel, y_mean, y_scale), t_sel, b_sel)
            entry["select_median"] = float(np.median(rel)) if rel.size else math.inf
        state["history"].append(entry)
        if select is not None:
            better = entry["select_median"] < state.get("best_select", math.inf)
        else:
            better = val_loss < state["best_loss"]
        if better:
            state["best_loss"], state["best_epoch"], state["stale"] = val_loss, epoch + 1, 0
            state["best_select"] = entry.get("select_median", math.inf)
            state["best_state"] = {k: v.detach().clone() for k, v in candidate.state_dict().items()}
        else:
            state["stale"] += 1
        state["seconds"] = time.monotonic() - started
        if checkpoint_path is not None:
            _save_atomically(
                {
                    "version": CHECKPOINT_VERSION,
                    "fingerprint": fingerprint,
                    "config": dataclasses.asdict(config),
                    "network": network.state_dict(),
                    "optimiser": optimiser.state_dict(),
                    "scheduler": scheduler.state_dict(),
                    "state": state,
                },
                checkpoint_path,
            )
        bar.update(1)
        bar.set_postfix(val_med=f"{entry['val_median']:.2e}", val_p95=f"{entry['val_p95']:.2e}")
        if log is not None:
            print(json.dumps(entry), file=log, flush=True)
        if config.time_limit is not None and state["seconds"] > 60.0 * config.time_limit:
            break
    bar.close()

    if state["best_state"] is not None:
        network.load_state_dict(state["best_state"])
    network.eval()
    val_rel = _user_errors(_raw_outputs(network, z_val, y_mean, y_scale), t_val, b_val)
    write_model_dir(
        out,
        layers_from_torch(network),
        stats["x_mean"],
        stats["x_scale"],
        y_mean,
        y_scale,
        overwrite=True,
    )
    summary = {
        "kind": config.kind,
        "config": dataclasses.asdict(config),
        "samples": {
            "train": int(n_train),
            "validation": len(val_idx),
            "dropped": data.dropped,
        },
        "epochs_run": state["epoch"],
        "best_epoch": state["best_epoch"],
        "seconds": round(state["seconds"], 1),
        "validation": {
            "median": float(np.median(val_rel)) if len(val_rel) else math.nan,
            "p95": float(np.percentile(val_rel, 95)) if len(val_rel) else math.nan,
            "p99": float(np.percentile(val_rel, 99)) if len(val_rel) else math.nan,
        },
        "history": state["history"],
    }
    if select is not None:
        summary["select"] = {"rows": len(select.targets), "median": state["best_select"]}
    return summary


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m velorin_tools.train",
        description=(
            "Train a network of the module's fixed shape (16 -> 128, eight 128 -> 128, -> 1, ReLU) "
            "and write it as a model directory. Records are in SI units (metres, seconds, "
            "kilograms, newtons, m/s, m^3/s^2), and so must be every input given to the trained "
            "model: the module's lower bounds use fixed constants (10, 0.02, 0.1) in the "
            "caller's units."
        ),
    )
    parser.add_argument("kind", choices=KINDS, help="delta_v (minimum-mass labels) or tmin")
    parser.add_argument("--data", nargs="+", required=True, help=".npz files or chunk directories")
    parser.add_argument("--out", required=True, help="model directory to write (replaced)")
    parser.add_argument("--checkpoint", help="checkpoint file written after every epoch")
    parser.add_argument("--resume", action="store_true", help="continue from --checkpoint")
    parser.add_argument("--summary", help="write the run's summary (JSON) here")
    parser.add_argument("--max-samples", type=int, help="use only the first N usable records")
    parser.add_argument("--feature-threads", type=int, default=4, help="threads of the features")
    parser.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    parser.add_argument(
        "--tof-ratio-min",
        type=float,
        default=TMIN_TOF_RATIO[0],
        help="tmin only: time of flight of each record redrawn as k * tmin, k log-uniform "
        "from this ...",
    )
    parser.add_argument(
        "--tof-ratio-max", type=float, default=TMIN_TOF_RATIO[1], help="... to this"
    )
    parser.add_argument(
        "--tof-copies",
        type=int,
        default=3,
        help="tmin only: times of flight drawn per record (0: keep each record's own)",
    )
    parser.add_argument(
        "--match-reference",
        nargs="+",
        help="forward-posed label files: weight the loss so that the training records are "
        "distributed like their verified records (importance weights of a classifier)",
    )
    parser.add_argument(
        "--weight-clip",
        type=float,
        default=20.0,
        help="largest importance weight, relative to the mean (default 20)",
    )
    parser.add_argument(
        "--init", help="model directory to start from (fine-tuning; its standardisation is kept)"
    )
    parser.add_argument(
        "--emphasis",
        nargs="+",
        help="further label files (forward-posed solutions, say) added to the training records "
        "with a fixed share of the loss (--emphasis-share)",
    )
    parser.add_argument(
        "--emphasis-share",
        type=float,
        default=0.2,
        help="share of the loss carried by the --emphasis records (default 0.2)",
    )
    parser.add_argument(
        "--select",
        nargs="+",
        help="label files whose records choose the exported epoch (median relative error) "
        "instead of the training split's validation loss; records also among the training "
        "files are left out of them",
    )
    parser.add_argument(
        "--outlier-limit",
        type=float,
        default=OUTLIER_LIMIT,
        help="leave out records with an input farther than this many robust spreads from "
        "its median (0: keep them)",
    )
    defaults = TrainConfig(kind="delta_v")
    for field in dataclasses.fields(TrainConfig):
        if field.name == "kind":
            continue
        option = "--" + field.name.replace("_", "-")
        if field.name == "bounded":
            parser.add_argument(
                option,
                action=argparse.BooleanOptionalAction,
                default=defaults.bounded,
                help="fit for predictions raised to the module's lower bound (default: "
                "without it, as the batch methods' bounded=False and the screening helpers "
                "ask the model)",
            )
            continue
        kind = float if field.name in ("time_limit",) else type(getattr(defaults, field.name))
        parser.add_argument(option, type=kind, default=getattr(defaults, field.name))
    return parser


def _load_training_set(
    args: argparse.Namespace, paths: Sequence[str], seed: int = 0
) -> TrainingSet:
    records, labels, status = load_records(paths)
    groups = None
    if args.kind == "tmin" and args.tof_copies > 0:
        ratio = (args.tof_ratio_min, args.tof_ratio_max)
        records, labels, groups = retime_tmin_records(
            records, labels, ratio, seed=seed, copies=args.tof_copies
        )
        status = np.tile(status, args.tof_copies)
    return build_training_set(
        records,
        labels,
        status,
        args.kind,
        threads=args.feature_threads,
        groups=groups,
        outlier_limit=args.outlier_limit,
    )


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    data = _load_training_set(args, args.data)
    if args.max_samples is not None:
        data = data.head(args.max_samples)
    weighting = None
    if args.match_reference:
        from velorin_tools.labels.match import effective_size, importance_weights, optimal_records

        data.weights = importance_weights(
            optimal_records(args.match_reference), data.records, clip=args.weight_clip,
            threads=args.feature_threads,
        )  # fmt: skip
        weighting = {
            "reference": [str(p) for p in dataset_files(args.match_reference)],
            "clip": args.weight_clip,
            "effective_size": round(effective_size(data.weights)),
            "rows": len(data.weights),
        }
    emphasis = None
    if args.emphasis:
        extra = _load_training_set(args, args.emphasis, seed=1)
        n_base, base = len(data.targets), data.weights
        data = concatenate_sets(data, extra)
        data.weights = emphasis_weights(n_base, len(extra.targets), args.emphasis_share, base)
        emphasis = {
            "files": [str(p) for p in dataset_files(args.emphasis)],
            "rows": len(extra.targets),
            "share": args.emphasis_share,
        }
    select = None
    if args.select:
        # Asked as users ask: each record at its own time of flight.
        candidates = build_training_set(
            *load_records(args.select), args.kind, threads=args.feature_threads, outlier_limit=0
        )
        select = unseen_rows(candidates, data.records)
    config = TrainConfig(
        kind=args.kind,
        **{
            f.name: getattr(args, f.name)
            for f in dataclasses.fields(TrainConfig)
            if f.name != "kind"
        },
    )
    summary = train(
        data,
        config,
        args.out,
        checkpoint=args.checkpoint,
        resume=args.resume,
        progress=not args.no_progress,
        log=sys.stderr if args.no_progress else None,
        init=args.init,
        select=select,
    )
    if select is not None:
        summary["select"]["files"] = [str(p) for p in dataset_files(args.select)]
    if weighting is not None:
        summary["weighting"] = weighting
    if emphasis is not None:
        summary["emphasis"] = emphasis
    if args.init is not None:
        summary["init"] = str(args.init)
    summary["data"] = [str(p) for p in dataset_files(args.data)][:3] + (
        ["..."] if len(dataset_files(args.data)) > 3 else []
    )
    text = json.dumps(summary, indent=1)
    if args.summary:
        Path(args.summary).write_text(text + "\n", encoding="utf-8")
    v = summary["validation"]
    print(
        f"{args.kind}: {summary['samples']['train']} training records, {summary['epochs_run']} "
        f"epochs (best {summary['best_epoch']}), {summary['seconds']:.0f} s; validation relative "
        f"error median {v['median']:.3%}, 95th {v['p95']:.3%}, 99th {v['p99']:.3%}; "
        f"model written to {args.out}"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
