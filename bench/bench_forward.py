"""Forward-pass timing: the C++ evaluation against the machine's floor, and
what a call from Python adds to it.

Usage: python bench/bench_forward.py [--calls N]

Builds the C++ timing program (CMake, into build/bench) if needed, runs it,
then times ``fast_predict_vector`` on an 18-value list from Python with a
model of the same shape. Needs the installed ``velorin`` and ``velorin_tools``.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

import numpy as np
import velorin
from velorin_tools.model_files import WEIGHT_SHAPES, write_model_dir

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
FEATURES = [1.5, 0.2, 0.6, 0.8, 0.3, 0.4, 1, 0, 0.6, 0.8, 0, 1, 1, 0, 2.0, 0.01, 1.1, 1.0]


def build_native_bench() -> Path:
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(BUILD),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVELORIN_BUILD_BENCH=ON",
            "-DVELORIN_BUILD_MODULE=OFF",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
    return BUILD / "velorin_bench_network"


def run_native(calls: int, scaling_threads: str = "") -> dict[str, float]:
    """Runs the C++ timing program; ``scaling_threads`` ("1,2,4") adds its FMA probe per count."""
    command = [str(build_native_bench()), str(calls)] + (
        [scaling_threads] if scaling_threads else []
    )
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    table, _, values = output.partition("\n\n")
    print(table)
    return {key: float(value) for key, value in (line.split() for line in values.splitlines())}


def random_predictor(directory: Path) -> velorin.EigenFastPredictor:
    rng = np.random.default_rng(1)
    layers = [
        (rng.normal(0, (2 / s[1]) ** 0.5, s), rng.normal(0, 0.1, s[0])) for s in WEIGHT_SHAPES
    ]
    path = write_model_dir(directory / "model", layers, rng.normal(size=16), np.ones(16), 3.0, 1.0)
    return velorin.EigenFastPredictor(str(path))


def python_call_ns(predictor: velorin.EigenFastPredictor, calls: int) -> float:
    features = [float(v) for v in FEATURES]
    # A statement, not a lambda, so that only the call itself is timed.
    timer = timeit.Timer(
        "method(features)", globals={"method": predictor.fast_predict_vector, "features": features}
    )
    return statistics.median(t / calls * 1e9 for t in timer.repeat(repeat=15, number=calls))


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--calls", type=int, default=5000)
    args = parser.parse_args()
    native = run_native(args.calls)
    with tempfile.TemporaryDirectory() as tmp:
        python_ns = python_call_ns(random_predictor(Path(tmp)), args.calls)
    print(f"fast_predict_vector from Python   {python_ns:8.0f} ns median")
    print(f"  added over the C++ call          {python_ns - native['predict_ns']:8.0f} ns")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
