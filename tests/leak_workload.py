"""The allocations of every loading failure and of many predictions, for tests/leaks.sh.

Run as ``python tests/leak_workload.py LOADS ROUNDS``: every loader message
(each broken model of test_model_loading, and the read and path errors)
LOADS times, then ROUNDS rounds of 1000 single predictions of each kind, two
1000-row batches and 100 feature lists one by one and as a batch. Prints the
resident memory after the first round and after the last, in kB.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

import velorin  # noqa: E402
from conftest import random_model, write_model_files  # noqa: E402
from test_forward_pass import random_feature_lists  # noqa: E402
from test_model_loading import FAILURES  # noqa: E402
from test_network_input import random_transfers  # noqa: E402


def resident_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def expect_failure(argument: str) -> None:
    try:
        velorin.EigenFastPredictor(argument)
    except RuntimeError:
        return
    raise AssertionError(f"{argument!r} loaded")


def main(loads: int, rounds: int) -> None:
    values = random_model()
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        valid = write_model_files(root / "valid", values)
        for name, breaker, _ in FAILURES:
            broken = root / name
            shutil.copytree(valid, broken)
            breaker(broken, values)
            for _ in range(loads):
                expect_failure(str(broken))
        (root / "dir_file" / "X_mean.csv").mkdir(parents=True)
        for argument in [str(root / "dir_file"), str(root / "missing"), str(valid) + "\0"]:
            for _ in range(loads):
                expect_failure(argument)
        predictor = velorin.EigenFastPredictor(str(valid))

    x = random_feature_lists(np.random.default_rng(5), 1000)
    x[::9, 0] = np.nan
    lists = x.tolist()
    transfers = random_transfers(np.random.default_rng(6), 100)
    transfers[::7, 12] = 0.0
    transfer_lists = transfers.tolist()
    before = 0
    for r in range(rounds):
        for row in lists:
            predictor.fast_predict_vector(row)
            predictor.fast_predict_vector_tmin(row)
        predictor.fast_predict_batch(x, threads=2)
        predictor.fast_predict_batch_tmin(x)
        for row in transfer_lists:
            velorin.nn_input_1_rotate_lambert(row)
        velorin.nn_input_1_rotate_lambert_batch(transfers, threads=2, return_status=True)
        if r == 0:
            before = resident_kb()
    print(f"resident before {before} kB, after {resident_kb()} kB", flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
