"""First use of velorin: from two orbital states to a transfer's delta-v and minimum time.

Usage: python examples/quickstart.py [DELTA_V_MODEL_DIR TMIN_MODEL_DIR]

Without arguments the package's default models are used. They take SI units
(metres, seconds, kilograms, newtons, m/s, m^3/s^2).
"""

from __future__ import annotations

import math
import sys

import velorin
from velorin_tools import default_model_dir

# One heliocentric transfer in SI units: from a circular orbit at 1 AU to a
# circular one at 1.2 AU, 140 degrees further on, in 160 days, for a 600 kg
# spacecraft with 0.3 N of thrust and a 30 km/s exhaust speed.
MU_SUN = 1.3271244e20  # m^3/s^2
AU = 1.495978707e11  # m
R1, R2 = 1.0 * AU, 1.2 * AU
V1, V2 = math.sqrt(MU_SUN / R1), math.sqrt(MU_SUN / R2)
ANGLE = math.radians(140.0)
TRANSFER = [
    R1, 0.0, 0.0,  # r1
    0.0, V1, 0.0,  # v1
    R2 * math.cos(ANGLE), R2 * math.sin(ANGLE), 0.0,  # r2
    -V2 * math.sin(ANGLE), V2 * math.cos(ANGLE), 0.0,  # v2
    160 * 86400.0,  # time of flight, s
    600.0,  # mass, kg
    0.3,  # thrust, N
    30e3,  # exhaust speed, m/s
    MU_SUN,
]  # fmt: skip


def main() -> None:
    if len(sys.argv) == 3:
        delta_v_dir, tmin_dir = sys.argv[1], sys.argv[2]
    else:
        delta_v_dir, tmin_dir = str(default_model_dir("delta_v")), str(default_model_dir("tmin"))
    # One feature list serves both models.
    features = velorin.nn_input_1_rotate_lambert(TRANSFER)
    print(f"Lambert arc: a = {features[0] / AU:.4f} AU, e = {features[1]:.4f}")
    print(f"mismatches: {features[4]:.1f} m/s at departure, {features[5]:.1f} m/s at arrival")
    model = velorin.EigenFastPredictor(delta_v_dir)
    # The single call raises the prediction to the module's lower bound (the
    # larger Lambert mismatch); the batch call with bounded=False returns the
    # network's own prediction, which is what the screening helpers use.
    print(f"delta-v:      {model.fast_predict_batch([features], bounded=False)[0]:.1f} m/s")
    print(f"  single call (raised to the bound): {model.fast_predict_vector(features):.1f} m/s")
    t_min = velorin.EigenFastPredictor(tmin_dir).fast_predict_vector_tmin(features)
    print(f"minimum time: {t_min / 86400:.1f} days")


if __name__ == "__main__":
    main()
