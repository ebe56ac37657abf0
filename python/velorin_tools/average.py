"""Average the weights of several model directories into one.

Usage::

    python -m velorin_tools.average --out models/soup runs/a runs/b runs/c

Models fine-tuned from one starting model, on different mixes of data, stay
close enough in weight space that the mean of their weights is itself a good
model, often better than each of them on data none of them was chosen on.
Models trained from different starting points do not average usefully; this
command cannot tell, so it is for runs of one fine-tuning round.

The inputs must share their standardisation (``X_mean``, ``X_scale``,
``Y_mean``, ``Y_scale``), which fine-tuning keeps from the starting model: a
mean of weights that act on differently scaled inputs means nothing, so such
a set is refused. Weights are averaged in float64 and written in float32.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from .model_files import ModelArrays, read_model_dir, validate_model, write_model_dir


def _same_standardisation(first: ModelArrays, other: ModelArrays) -> bool:
    return (
        np.array_equal(first.x_mean, other.x_mean)
        and np.array_equal(first.x_scale, other.x_scale)
        and first.y_mean == other.y_mean
        and first.y_scale == other.y_scale
    )


def average_models(
    paths: Sequence[str | os.PathLike[str]], weights: Sequence[float] | None = None
) -> ModelArrays:
    """Mean of the layers of the models at ``paths``.

    Parameters
    ----------
    paths : sequence of path
        Two or more model directories with the same standardisation.
    weights : sequence of float, optional
        Non-negative weight of each model (normalised to sum to one); equal
        weights by default.

    Returns
    -------
    ModelArrays

    Raises
    ------
    ValueError
        Fewer than two models, weights of the wrong length, negative or all
        zero, or models whose standardisations differ (the message names the
        first such directory).
    """
    if len(paths) < 2:
        raise ValueError(f"averaging needs at least two models, got {len(paths)}")
    if weights is None:
        weights = [1.0] * len(paths)
    w = np.asarray(weights, dtype=np.float64)
    if w.shape != (len(paths),):
        raise ValueError(f"got {w.size} weights for {len(paths)} models")
    if not np.all(np.isfinite(w)) or np.any(w < 0) or w.sum() <= 0:
        raise ValueError("weights must be finite, non-negative and not all zero")
    w = w / w.sum()
    models = [read_model_dir(p) for p in paths]
    for path, model in zip(paths[1:], models[1:], strict=True):
        if not _same_standardisation(models[0], model):
            raise ValueError(
                f"{path} standardises its inputs or output differently from {paths[0]}: "
                "only models fine-tuned from one starting model can be averaged"
            )
    layers = [
        tuple(
            np.tensordot(w, np.stack([m.layers[n][part] for m in models]).astype(np.float64), 1)
            for part in (0, 1)
        )
        for n in range(len(models[0].layers))
    ]
    first = models[0]
    return validate_model(layers, first.x_mean, first.x_scale, first.y_mean, first.y_scale)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m velorin_tools.average",
        description="Average the weights of model directories fine-tuned from one starting "
        "model and write the result as a model directory.",
    )
    parser.add_argument("models", nargs="+", help="model directories (two or more)")
    parser.add_argument("--out", required=True, help="model directory to write (replaced)")
    parser.add_argument(
        "--weights", type=float, nargs="+", help="weight of each model (default: equal)"
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        model = average_models(args.models, args.weights)
    except (ValueError, FileNotFoundError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    write_model_dir(
        Path(args.out),
        model.layers,
        model.x_mean,
        model.x_scale,
        model.y_mean,
        model.y_scale,
        overwrite=True,
    )
    print(f"mean of {len(args.models)} models written to {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
