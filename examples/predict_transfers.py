"""Predict Δv and minimum time of a few transfers with the default models.

Usage: python examples/predict_transfers.py [CSV]

Each line of the CSV (default: examples/transfers.csv beside this script) is
a name followed by the 17 values of a transfer in SI units: r1 (m), v1 (m/s),
r2 (m), v2 (m/s), time of flight (s), m0 (kg), Tmax (N), c (m/s), μ (m³/s²).
The Δv is the minimum-mass Δv for that time of flight; the minimum time is
asked with the time of flight set to the departure orbit's period, the
convention the tmin model was trained with.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import velorin
from velorin_tools import default_model_dir
from velorin_tools.features import with_tmin_time_of_flight

DAY = 86400.0


def main() -> None:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("transfers.csv")
    names, rows = [], []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            name, *values = line.split(",")
            names.append(name)
            rows.append([float(v) for v in values])
    records = np.array(rows)
    delta_v = velorin.EigenFastPredictor(str(default_model_dir("delta_v")))
    tmin = velorin.EigenFastPredictor(str(default_model_dir("tmin")))
    dv = delta_v.fast_predict_batch(velorin.nn_input_1_rotate_lambert_batch(records))
    tm = tmin.fast_predict_batch_tmin(
        velorin.nn_input_1_rotate_lambert_batch(with_tmin_time_of_flight(records))
    )
    print(
        f"{'transfer':46s} {'tof (d)':>8s} {'accel (m/s²)':>12s} {'Δv (m/s)':>9s} {'tmin (d)':>9s}"
    )
    for name, record, v, t in zip(names, records, dv, tm, strict=True):
        note = "" if record[12] >= t else "  (tof below tmin: not feasible)"
        print(
            f"{name:46s} {record[12] / DAY:8.0f} {record[14] / record[13]:12.2e} {v:9.0f} "
            f"{t / DAY:9.1f}{note}"
        )


if __name__ == "__main__":
    main()
