"""How well a label set matches the transfers users pose: a classifier's test.

A set of training labels is distributed like the forward-posed queries when
no classifier can tell its records from theirs. Each record (17 SI values)
is described by scale-free quantities of the pair and the spacecraft, which
carry over between orbit sizes; a gradient-boosted classifier is trained to
tell the two sets apart, and its cross-validated ROC AUC is the measure:
0.5 means indistinguishable, 1.0 completely apart. Per-quantity quantiles of
both sets show where they differ.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from velorin_tools.orbits import orbit_shapes

FloatArray = npt.NDArray[np.float64]

#: Names of :func:`scale_free_quantities`' columns.
QUANTITIES: tuple[str, ...] = (
    "tof / departure period",
    "Tmax/m0 over local gravity",
    "c over local circular speed",
    "arrival a / departure a",
    "departure e",
    "arrival e",
    "angle between the orbit planes (rad)",
    "transfer angle r1 to r2 (rad)",
    "arrival r / departure r",
)


def scale_free_quantities(records: npt.ArrayLike) -> FloatArray:
    """The :data:`QUANTITIES` of each 17-value SI record, shape (n, 9)."""
    x = np.asarray(records, dtype=np.float64)
    mu = x[:, 16]
    a1, e1, n1 = orbit_shapes(x[:, 0:3], x[:, 3:6], mu)
    a2, e2, n2 = orbit_shapes(x[:, 6:9], x[:, 9:12], mu)
    r1, r2 = np.linalg.norm(x[:, 0:3], axis=1), np.linalg.norm(x[:, 6:9], axis=1)
    period = 2.0 * np.pi * np.sqrt(np.abs(a1) ** 3 / mu)
    cos_planes = np.clip(np.einsum("ij,ij->i", n1, n2), -1.0, 1.0)
    cos_transfer = np.einsum("ij,ij->i", x[:, 0:3], x[:, 6:9]) / (r1 * r2)
    return np.column_stack(
        [
            x[:, 12] / period,
            x[:, 14] / x[:, 13] / (mu / r1**2),
            x[:, 15] / np.sqrt(mu / r1),
            a2 / a1,
            e1,
            e2,
            np.arccos(cos_planes),
            np.arccos(np.clip(cos_transfer, -1.0, 1.0)),
            r2 / r1,
        ]
    )


def _log_quantities(records: npt.ArrayLike) -> FloatArray:
    """The classifiers' features: log |quantity| of each record (kept finite at 0)."""
    features: FloatArray = np.log(np.abs(scale_free_quantities(records)) + 1e-12)
    return features


def classifier_auc(
    reference: npt.ArrayLike,
    sample: npt.ArrayLike,
    *,
    folds: int = 5,
    seed: int = 0,
    threads: int = 1,
) -> float:
    """Cross-validated ROC AUC of telling ``sample`` records from ``reference`` ones.

    The larger set is subsampled to the size of the smaller one, so that the
    AUC measures the difference of the distributions, not of the counts.
    """
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import StratifiedKFold, cross_val_score

    rng = np.random.default_rng(seed)
    ref = _log_quantities(reference)
    smp = _log_quantities(sample)
    n = min(len(ref), len(smp))
    ref = ref[rng.choice(len(ref), n, replace=False)]
    smp = smp[rng.choice(len(smp), n, replace=False)]
    features = np.vstack([ref, smp])
    target = np.r_[np.zeros(n), np.ones(n)]
    model = HistGradientBoostingClassifier(max_iter=200, random_state=seed)
    cv = StratifiedKFold(folds, shuffle=True, random_state=seed)
    # A few thousand rows: OpenMP threads beyond a couple only spin, and on a
    # machine busy with label generation they spin for a long time.
    from threadpoolctl import threadpool_limits

    with threadpool_limits(threads):
        scores = cross_val_score(model, features, target, cv=cv, scoring="roc_auc")
    return float(np.mean(scores))


def importance_weights(
    reference: npt.ArrayLike,
    sample: npt.ArrayLike,
    *,
    clip: float = 20.0,
    fit_rows: int = 200_000,
    seed: int = 0,
    threads: int = 1,
) -> FloatArray:
    """Weights under which ``sample`` records are distributed like ``reference`` ones.

    A classifier trained (with balanced classes) to tell the reference records
    from the sample's estimates the density ratio p / (1 - p) of each sample
    record; the weights are those ratios scaled to a mean of 1 and clipped at
    ``clip`` (then rescaled), so that a few records in regions the sample
    barely covers do not take over a weighted loss. At most ``fit_rows``
    sample records train the classifier; every record gets its weight.
    Records whose quantities are not finite get weight 0 only if the
    classifier calls them impossible; NaN quantities are allowed.
    """
    from sklearn.ensemble import HistGradientBoostingClassifier
    from threadpoolctl import threadpool_limits

    if clip <= 1.0:
        raise ValueError(f"clip must exceed 1, got {clip}")
    rng = np.random.default_rng([seed, 0x1357])
    ref = _log_quantities(reference)
    smp = _log_quantities(sample)
    if len(ref) < 10 or len(smp) < 10:
        raise ValueError("importance weights need at least 10 records of each set")
    fit = smp[rng.choice(len(smp), min(len(smp), fit_rows), replace=False)]
    features = np.vstack([ref, fit])
    target = np.r_[np.ones(len(ref)), np.zeros(len(fit))]
    balance = np.r_[np.full(len(ref), len(fit) / len(ref)), np.ones(len(fit))]
    model = HistGradientBoostingClassifier(
        max_iter=300, learning_rate=0.05, max_leaf_nodes=15, min_samples_leaf=40,
        l2_regularization=1.0, early_stopping=True, validation_fraction=0.15,
        random_state=seed,
    )  # fmt: skip
    with threadpool_limits(threads):
        model.fit(features, target, sample_weight=balance)
        p = np.concatenate(
            [model.predict_proba(smp[i : i + 500_000])[:, 1] for i in range(0, len(smp), 500_000)]
        )
    ratio = p / np.maximum(1.0 - p, 1e-12)
    w = ratio / ratio.mean()
    for _ in range(20):  # clipping and rescaling converge in a few rounds
        w = np.minimum(w, clip)
        w /= w.mean()
    w = np.minimum(w, clip)
    return w / w.mean()


def effective_size(weights: npt.ArrayLike) -> float:
    """Kish's effective sample size of a weighted set, (sum w)^2 / sum w^2."""
    w = np.asarray(weights, dtype=np.float64)
    return float(w.sum() ** 2 / np.dot(w, w)) if w.size else 0.0


def quantile_table(
    reference: npt.ArrayLike, sample: npt.ArrayLike, q: Sequence[float] = (0.1, 0.5, 0.9)
) -> list[dict[str, Any]]:
    """Per quantity, the quantiles ``q`` of both sets."""
    ref, smp = scale_free_quantities(reference), scale_free_quantities(sample)
    return [
        {
            "quantity": name,
            "reference": np.nanquantile(ref[:, k], q).tolist(),
            "sample": np.nanquantile(smp[:, k], q).tolist(),
        }
        for k, name in enumerate(QUANTITIES)
    ]


def optimal_records(paths: Sequence[str | Path], limit: int | None = None) -> FloatArray:
    """The verified (status 0) records of label files or chunk directories."""
    from velorin_tools.train import load_records

    records, labels, status = load_records(paths)
    keep = (status == 0) & np.isfinite(labels)
    out: FloatArray = records[keep][:limit] if limit else records[keep]
    return out


def match_report(
    reference: Sequence[str | Path], samples: dict[str, Sequence[str | Path]], limit: int = 20000
) -> dict[str, Any]:
    """AUC and quantiles of each named sample against the reference records."""
    ref = optimal_records(reference)
    out: dict[str, Any] = {"reference_records": len(ref), "samples": {}}
    for name, paths in samples.items():
        smp = optimal_records(paths, limit)
        out["samples"][name] = {
            "records": len(smp),
            "auc": classifier_auc(ref, smp),
            "quantiles": quantile_table(ref, smp),
        }
    return out
