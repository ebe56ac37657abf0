"""Screening and table I/O speed: the one-call screen, the CSV readers, the command end to end.

Usage: python bench/bench_screen.py [--rows N] [--threads N] [--quick]

1. ``screen_pairs`` on 200 x 200 main-belt orbits x 3 epochs x 3 times of
   flight (360,000 transfers), end to end (states, records, features, both
   models, domain, feasibility), against the bare batch calls on the same
   records built beforehand: the ratio is what the screen adds.
2. Reading a CSV of N transfers (default 500,000, about 160 MB): the
   line-by-line reader the command used before, numpy.loadtxt, and the
   command's reader (pyarrow's streaming reader).
3. ``velorin predict`` on that CSV, writing CSV and Parquet, with the time
   of each stage.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import velorin
from velorin_tools import default_predictors
from velorin_tools import io as tables
from velorin_tools.cli import TRANSFER_COLUMNS
from velorin_tools.orbits import AU, DAY, Orbits
from velorin_tools.screen import Spacecraft, _grid, screen_pairs

ROOT = Path(__file__).resolve().parent.parent


def belt(n: int, seed: int) -> Orbits:
    rng = np.random.default_rng(seed)
    return Orbits(
        rng.uniform(2.2, 3.2, n) * AU, rng.uniform(0, 0.25, n), np.radians(rng.uniform(0, 20, n)),
        rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n),
        epoch=60000.0,
    )  # fmt: skip


def best_of(repeats: int, run) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_screen(threads: int, orbits: int, repeats: int) -> None:
    departures, arrivals = belt(orbits, 1), belt(orbits, 2)
    epochs = np.array([61000.0, 61150.0, 61300.0])
    tofs = np.array([300.0, 600.0, 900.0]) * DAY
    craft = Spacecraft(1000.0, 0.1, 30e3)
    models = default_predictors()
    n = orbits * orbits * 9

    def screen() -> None:
        screen_pairs(departures, arrivals, epochs, tofs, craft, delta_v_model=models.delta_v,
                     tmin_model=models.tmin, threads=threads)  # fmt: skip

    records = _grid(departures, arrivals, epochs, tofs, craft).records(0, n)

    def bare() -> None:
        x = velorin.nn_input_1_rotate_lambert_batch(records, threads=threads)
        models.delta_v.fast_predict_batch(x, threads=threads)
        models.tmin.fast_predict_batch_tmin(x, threads=threads)

    whole, calls = best_of(repeats, screen), best_of(repeats, bare)
    print(f"screen_pairs, {orbits} x {orbits} orbits x 3 epochs x 3 tofs ({n:,} transfers):")
    print(f"  end to end          {whole:6.2f} s  {n / whole:10,.0f} transfers/s")
    print(f"  bare batch calls    {calls:6.2f} s  {n / calls:10,.0f} transfers/s "
          f"(the screen takes {whole / calls:.2f}x their time)")  # fmt: skip


def write_csv(path: Path, rows: int) -> None:
    with np.load(ROOT / "data" / "heldout" / "mass.npz") as data:
        base = data["inputs"]
    rng = np.random.default_rng(0)
    with open(path, "w") as out:
        out.write(",".join(TRANSFER_COLUMNS) + "\n")
        for start in range(0, rows, 100_000):
            count = min(100_000, rows - start)
            block = base[rng.integers(0, len(base), count)] * (
                1 + 1e-9 * rng.normal(size=(count, 17))
            )
            out.write("".join(",".join(map(repr, r)) + "\n" for r in block.tolist()))


def bench_read(path: Path, repeats: int) -> None:
    size = path.stat().st_size / 1e6

    def line_reader() -> None:
        with open(path, encoding="utf-8", newline="") as text:
            tables._read_csv_lines(text, str(path), TRANSFER_COLUMNS)

    contenders = {
        "line-by-line (before)": line_reader,
        "numpy.loadtxt": lambda: np.loadtxt(path, delimiter=",", skiprows=1),
        "pyarrow streaming (now)": lambda: tables.read_table(str(path), TRANSFER_COLUMNS),
    }
    times = {name: best_of(repeats, run) for name, run in contenders.items()}
    print(f"reading {path.name} ({size:.0f} MB):")
    now = times["pyarrow streaming (now)"]
    for name, seconds in times.items():
        print(f"  {name:24s} {seconds:6.2f} s  {size / seconds:6.0f} MB/s  "
              f"({seconds / now:.1f}x the time of now)")  # fmt: skip


def bench_command(path: Path, threads: int, work: Path) -> None:
    for out in ("p.csv", "p.parquet"):
        start = time.perf_counter()
        done = subprocess.run(
            [sys.executable, "-m", "velorin_tools", "predict", str(path), "-j", str(threads),
             "--progress", "-o", str(work / out)],
            capture_output=True, text=True, check=True,
        )  # fmt: skip
        seconds = time.perf_counter() - start
        stages = [f.split("[")[0].strip() for f in done.stderr.replace("\r", "\n").split("\n")
                  if f.strip().endswith("(100%)")]  # fmt: skip
        rows = sum(1 for _ in open(path)) - 1
        print(f"velorin predict -> {out}: {seconds:.2f} s, {rows / seconds:,.0f} rows/s "
              f"(stages shown: {', '.join(dict.fromkeys(stages))})")  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one repeat")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    rows = 2_000 if args.quick else args.rows
    print(f"cores available: {len(os.sched_getaffinity(0))}, threads={args.threads}")
    bench_screen(args.threads, 20 if args.quick else 200, repeats)
    with tempfile.TemporaryDirectory() as work:
        path = Path(work) / "transfers.csv"
        write_csv(path, rows)
        bench_read(path, repeats)
        bench_command(path, args.threads, Path(work))


if __name__ == "__main__":
    main()
