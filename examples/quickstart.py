"""First use of velorin: load a model directory.

Usage: python examples/quickstart.py [MODEL_DIR]

Without MODEL_DIR a demonstration model of random weights is written to a
temporary directory first (its predictions mean nothing; it only shows the
file layout the loader expects).
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import velorin

LAYER_SHAPES = [(128, 16)] + [(128, 128)] * 8 + [(1, 128)]


def write_demo_model(directory: Path, seed: int = 0) -> None:
    import random

    rng = random.Random(seed)

    def rows(n_rows: int, n_cols: int, scale: float) -> str:
        return "".join(
            ",".join(f"{rng.gauss(0.0, scale):.9g}" for _ in range(n_cols)) + "\n"
            for _ in range(n_rows)
        )

    (directory / "X_mean.csv").write_text(rows(1, 16, 1.0))
    (directory / "X_scale.csv").write_text(",".join(["1"] * 16) + "\n")
    (directory / "Y_mean.csv").write_text("0\n")
    (directory / "Y_scale.csv").write_text("1\n")
    for n, (n_rows, n_cols) in enumerate(LAYER_SHAPES):
        (directory / f"layer{n}_weight.csv").write_text(rows(n_rows, n_cols, (2 / n_cols) ** 0.5))
        (directory / f"layer{n}_bias.csv").write_text(rows(1, n_rows, 0.0))


def main() -> None:
    print(velorin.__doc__)
    if len(sys.argv) > 1:
        model_dir = sys.argv[1]
    else:
        model_dir = tempfile.mkdtemp(prefix="velorin-demo-")
        write_demo_model(Path(model_dir))
    velorin.EigenFastPredictor(model_dir)
    print(f"loaded the model in {model_dir}")


if __name__ == "__main__":
    main()
