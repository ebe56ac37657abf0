"""First use of velorin: load a model directory and predict one transfer.

Usage: python examples/quickstart.py [MODEL_DIR]

Without MODEL_DIR a demonstration model of random weights is written to a
temporary directory first: its numbers mean nothing, it only shows the path
from a model directory to a prediction.
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np
import velorin
from velorin_tools.model_files import WEIGHT_SHAPES, write_model_dir

# An 18-value feature list in unit scale (mu = 1): Lambert arc (a, e, cos/sin
# of the departure anomaly), mismatch sizes and directions, time of flight,
# acceleration, exhaust speed, mu.
FEATURES = [1.5, 0.33, 1.0, 0.0, 0.15, 0.29, 0, -1, 0, 1, 0, -1, 0, 1, 1.68, 0.25, 3.0, 1.0]


def demo_model_dir() -> str:
    rng = np.random.default_rng(0)
    layers = [(rng.normal(0, (2 / s[1]) ** 0.5, s), np.zeros(s[0])) for s in WEIGHT_SHAPES]
    path = Path(tempfile.mkdtemp(prefix="velorin-demo-")) / "model"
    return str(write_model_dir(path, layers, np.zeros(16), np.ones(16), 1.0, 0.1))


def main() -> None:
    model_dir = sys.argv[1] if len(sys.argv) > 1 else demo_model_dir()
    predictor = velorin.EigenFastPredictor(model_dir)
    print(f"model: {model_dir}")
    print(f"delta-v:      {predictor.fast_predict_vector(FEATURES):.6g} (speed unit of the inputs)")
    print(f"minimum time: {predictor.fast_predict_vector_tmin(FEATURES):.6g} (time unit of the inputs)")


if __name__ == "__main__":
    main()
