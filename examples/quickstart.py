"""First use of velorin: from two orbital states to a transfer's delta-v and minimum time.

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

# One transfer in SI units: from a 7000 km circular Earth orbit to a
# 7400 km one 120 degrees further on, in 40 minutes, for a 1000 kg spacecraft
# with 0.5 N of thrust and a 30 km/s exhaust speed.
MU_EARTH = 3.986004418e14  # m^3/s^2
R1, R2 = 7.0e6, 7.4e6  # m
V1, V2 = (MU_EARTH / R1) ** 0.5, (MU_EARTH / R2) ** 0.5  # m/s
C120, S120 = -0.5, 3**0.5 / 2
TRANSFER = [
    R1, 0.0, 0.0,  # r1
    0.0, V1, 0.0,  # v1
    R2 * C120, R2 * S120, 0.0,  # r2
    -V2 * S120, V2 * C120, 0.0,  # v2
    2400.0,  # time of flight, s
    1000.0,  # mass, kg
    0.5,  # thrust, N
    30e3,  # exhaust speed, m/s
    MU_EARTH,
]  # fmt: skip


def demo_model_dir() -> str:
    rng = np.random.default_rng(0)
    layers = [(rng.normal(0, (2 / s[1]) ** 0.5, s), np.zeros(s[0])) for s in WEIGHT_SHAPES]
    path = Path(tempfile.mkdtemp(prefix="velorin-demo-")) / "model"
    return str(write_model_dir(path, layers, np.zeros(16), np.ones(16), 1.0, 0.1))


def main() -> None:
    model_dir = sys.argv[1] if len(sys.argv) > 1 else demo_model_dir()
    predictor = velorin.EigenFastPredictor(model_dir)
    features = velorin.nn_input_1_rotate_lambert(TRANSFER)
    print(f"model: {model_dir}")
    print(f"Lambert arc: a = {features[0]:.6g} m, e = {features[1]:.4f}")
    print(f"velocity mismatches: {features[4]:.6g} m/s at departure, {features[5]:.6g} m/s at arrival")
    print(f"delta-v:      {predictor.fast_predict_vector(features):.6g} m/s")
    print(f"minimum time: {predictor.fast_predict_vector_tmin(features):.6g} s")


if __name__ == "__main__":
    main()
