"""Predict Δv and minimum time of a few transfers with the default models.

Usage: python examples/predict_transfers.py [CSV]

Each line of the CSV (default: examples/transfers.csv beside this script) is
a name followed by the 17 values of a transfer in SI units: r1 (m), v1 (m/s),
r2 (m), v2 (m/s), time of flight (s), m0 (kg), Tmax (N), c (m/s), μ (m³/s²).
The Δv is the minimum-mass Δv for that time of flight and the minimum time
the shortest transfer between the same two states; both come from one
feature list per transfer. A transfer is called feasible when its time of
flight exceeds tmin by the recommended margin, and flagged when it lies
outside the models' trained box. A comment line of the form
``# solved ...: tmin 284.0 d, minimum-mass Δv 7,627 m/s`` just above a
transfer gives the values an independent trajectory solver found for it;
they are printed beside the predictions.
"""

from __future__ import annotations

import math
import re
import sys
from pathlib import Path

import numpy as np
import velorin
from velorin_tools import default_predictors, domain

DAY = 86400.0
SOLVED = re.compile(r"tmin ([0-9.]+) d, minimum-mass Δv ([0-9,.]+) m/s")


def main() -> None:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("transfers.csv")
    names, rows, solved = [], [], []
    reference = (math.nan, math.nan)
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            found = SOLVED.search(line)
            if found:
                reference = (float(found[1]), float(found[2].replace(",", "")))
        elif line.strip():
            name, *values = line.split(",")
            names.append(name)
            rows.append([float(v) for v in values])
            solved.append(reference)
            reference = (math.nan, math.nan)
    records = np.array(rows)
    models = default_predictors()
    features, status = velorin.nn_input_1_rotate_lambert_batch(records, return_status=True)
    # Δv as the screening helpers ask it (without the module's lower bound), and tmin.
    dv, tm = models.predict(features)
    feasible = domain.feasible(tm, records[:, 12])
    checked = domain.check(records, features, status, delta_v=dv)
    print(
        f"{'transfer':46s} {'tof (d)':>8s} {'accel (m/s²)':>12s} {'Δv (m/s)':>9s} {'solved':>7s}"
        f" {'tmin (d)':>9s} {'solved':>7s}"
    )
    rows = zip(names, records, dv, tm, feasible, checked.reasons, solved, strict=True)
    for name, record, v, t, ok, reason, (t_ref, v_ref) in rows:
        note = "" if ok else "  (tof below tmin plus margin: not feasible)"
        note += f"  (outside the domain: {reason})" if reason else ""
        print(
            f"{name:46s} {record[12] / DAY:8.0f} {record[14] / record[13]:12.2e} {v:9.0f} "
            f"{v_ref:7.0f} {t / DAY:9.1f} {t_ref:7.1f}{note}"
        )


if __name__ == "__main__":
    main()
