"""Screen a million random transfers on a Dask cluster and report the throughput.

Usage: python examples/dask_screening.py [--rows N] [--workers 1 2 ...] [--scheduler ADDRESS]
                                         [DELTA_V_MODEL_DIR TMIN_MODEL_DIR]

Without ``--scheduler`` a LocalCluster of single-threaded worker processes is
started on the loopback interface for each worker count; with it the same
code runs on that cluster (``tcp://host:8786``), whose workers need velorin
installed. The transfers are drawn on the workers, block by block, so only
the results travel back. Without model directories two models of random
weights are used: their numbers mean nothing, only the throughput does.
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import dask
import dask.array as da
import numpy as np
from distributed import Client
from velorin_tools.dask import local_client, map_transfers
from velorin_tools.model_files import WEIGHT_SHAPES, write_model_dir
from velorin_tools.screen import Predictors, load_predictors

MU = 3.986004418e14  # Earth, m^3/s^2
BLOCK_ROWS = 50_000


def random_transfers(rows: int, seed: int) -> np.ndarray:
    """Transfers between Earth orbits of 7,000 to 40,000 km, SI units."""
    rng = np.random.default_rng(seed)
    out = np.empty((rows, 17))
    for first in (0, 6):  # departure state, then arrival state
        direction = rng.normal(size=(rows, 3))
        radius = rng.uniform(7e6, 4e7, (rows, 1))
        position = direction / np.linalg.norm(direction, axis=1, keepdims=True) * radius
        out[:, first : first + 3] = position
        out[:, first + 3 : first + 6] = rng.normal(size=(rows, 3)) * np.sqrt(MU / radius) * 0.6
    out[:, 12] = rng.uniform(1e3, 2e5, rows)  # time of flight, s
    out[:, 13] = rng.uniform(500, 3000, rows)  # mass, kg
    out[:, 14] = rng.uniform(0.05, 1.0, rows)  # thrust, N
    out[:, 15] = rng.uniform(1.5e4, 4e4, rows)  # exhaust speed, m/s
    out[:, 16] = MU
    return out


def transfer_array(rows: int) -> da.Array:
    sizes = [BLOCK_ROWS] * (rows // BLOCK_ROWS) + ([rows % BLOCK_ROWS] if rows % BLOCK_ROWS else [])
    blocks = [
        da.from_delayed(dask.delayed(random_transfers)(n, seed), shape=(n, 17), dtype=np.float64)
        for seed, n in enumerate(sizes)
    ]
    return da.concatenate(blocks)


def demo_model_dir(seed: int) -> Path:
    rng = np.random.default_rng(seed)
    layers = [(rng.normal(0, (2 / s[1]) ** 0.5, s), np.zeros(s[0])) for s in WEIGHT_SHAPES]
    path = Path(tempfile.mkdtemp(prefix="velorin-demo-")) / "model"
    return write_model_dir(path, layers, np.zeros(16), np.ones(16), 1.0, 0.1)


def screen(client: Client, models: Predictors, rows: int) -> float:
    """Rows per second of one screening of ``rows`` transfers, and a short summary."""
    given = {"delta_v_model": models.delta_v, "tmin_model": models.tmin}
    map_transfers(transfer_array(1000), **given, client=client).delta_v.compute()  # warm up
    start = time.perf_counter()
    estimates = map_transfers(transfer_array(rows), **given, client=client)
    delta_v, status = dask.compute(estimates.delta_v, estimates.status)
    seconds = time.perf_counter() - start
    solved = int(np.count_nonzero(status >= 1))
    print(
        f"  {rows:,} transfers in {seconds:.2f} s: {rows / seconds:,.0f} per second; "
        f"{solved:,} solved, smallest delta-v {np.nanmin(delta_v):.4g}"
    )
    return rows / seconds


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("model_dirs", nargs="*", metavar="MODEL_DIR")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument(
        "--scheduler", help="address of a running scheduler, e.g. tcp://10.0.0.5:8786"
    )
    args = parser.parse_args()
    if len(args.model_dirs) not in (0, 2):
        parser.error("give both model directories (delta-v, then tmin), or none")
    dirs = args.model_dirs or [demo_model_dir(0), demo_model_dir(1)]
    models = load_predictors(*dirs)
    if args.scheduler:
        with Client(args.scheduler) as client:
            print(f"cluster at {args.scheduler}: {len(client.scheduler_info()['workers'])} workers")
            screen(client, models, args.rows)
        return
    rates = {}
    for workers in args.workers:
        with local_client(workers) as client:
            print(f"LocalCluster, {workers} worker{'s' if workers > 1 else ''} of one thread")
            rates[workers] = screen(client, models, args.rows)
    first = min(rates)
    for workers, rate in rates.items():
        if workers != first:
            scaling = rate / rates[first] * first / workers
            print(
                f"{workers} workers: {rate / rates[first]:.2f}x the rate of {first}, "
                f"{scaling:.0%} of linear scaling"
            )


if __name__ == "__main__":
    main()
