"""Running forward-posed chunks on dask and exporting them as per-problem files."""

from __future__ import annotations

import json
import math
import os
import time
from pathlib import Path
from typing import Any

import numpy as np

from .chunks import Chunk, write_chunk
from .queries import (
    AUX_FIELDS,
    FORWARD_VERSION,
    MASS_INFEASIBLE,
    MASS_OPTIMAL,
    merge_queries,
    query_chunk_path,
    query_task,
    read_arrays,
)
from .runner import SettingsError, check_manifest, run_tasks
from .samples import STATUS_INFEASIBLE, STATUS_OPTIMAL


def _complete(directory: Path, index: int) -> bool:
    path = query_chunk_path(directory, index)
    if not path.is_file():
        return False
    try:
        read_arrays(path)
    except Exception:
        return False
    return True


def run_forward(
    directory: Path,
    n_queries: int,
    chunk_size: int,
    root_seed: int,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = True,
    first_chunk: int = 0,
) -> dict[str, Any]:
    """Make (or complete) ``ceil(n_queries / chunk_size)`` chunks of solved queries.

    A manifest of the settings guards the directory: chunks made with other
    settings are never mixed in. ``workers=0`` runs in this process. Chunks
    below ``first_chunk`` are left out: a set whose first chunks were
    exported and then lost is continued without solving them again (seeds
    are per chunk, so the continued chunks are those a full run makes).
    ``n_queries`` still counts from chunk 0, so a ``first_chunk`` at or past
    the last chunk is refused.

    Returns
    -------
    dict
        Chunks made and skipped, queries, draws and worker seconds of this call.

    Raises
    ------
    SettingsError
        ``first_chunk`` asks for no chunk, or ``directory`` holds chunks made
        with other settings.
    """
    from tqdm import tqdm  # type: ignore[import-untyped]

    n_chunks = math.ceil(n_queries / chunk_size)
    if not 0 <= first_chunk < n_chunks:
        # Otherwise the run would solve nothing and log itself as done.
        raise SettingsError(
            f"first chunk {first_chunk} is outside chunks 0-{n_chunks - 1} of {n_queries} "
            f"queries in chunks of {chunk_size}: raise the number of queries to at least "
            f"{(first_chunk + 1) * chunk_size}"
        )
    directory = Path(directory)
    settings = {
        "kind": "forward-posed queries",
        "chunk_size": chunk_size,
        "root_seed": root_seed,
        "forward_version": FORWARD_VERSION,
    }
    check_manifest(directory, settings)
    wanted = range(first_chunk, n_chunks)
    todo = [i for i in wanted if not _complete(directory, i)]
    totals = {"chunks": 0, "records": 0, "draws": 0, "seconds": 0.0}
    bar = tqdm(total=len(wanted) * chunk_size, initial=(len(wanted) - len(todo)) * chunk_size,
               unit="query", disable=not progress, smoothing=0.05, desc="forward")  # fmt: skip
    started = time.time()

    def account(report: dict[str, Any]) -> None:
        bar.update(chunk_size)
        if not report["skipped"]:
            totals["chunks"] += 1
            for key in ("records", "draws", "seconds"):
                totals[key] += report[key]

    args = (chunk_size, root_seed, str(directory))
    try:
        if workers == 0 and scheduler is None:
            for i in todo:
                account(query_task(i, *args))
        elif todo:
            run_tasks(lambda i: ((query_task, i, *args), f"queries-{i}"), todo, scheduler,
                      workers, account)  # fmt: skip
    finally:
        bar.close()
    summary = {**totals, "skipped": len(wanted) - len(todo), "wall_seconds": time.time() - started}
    with open(directory / "runs.jsonl", "a", encoding="utf-8") as log:
        log.write(json.dumps(summary) + "\n")
    return summary


def _chunk(arrays: dict[str, Any], labels: np.ndarray, status: np.ndarray,
           keep: np.ndarray, problem: str, costates: np.ndarray) -> Chunk:  # fmt: skip
    aux = {k: arrays[f"aux_{k}"][keep] for k in AUX_FIELDS}
    aux["costates"] = costates[keep]
    meta = dict(arrays["meta"])
    meta.update(
        {
            "problem": problem,
            "label": "tmin" if problem == "time" else "delta_v",
            "label_unit": "s" if problem == "time" else "m/s",
            "status_codes": {
                "optimal_verified": STATUS_OPTIMAL,
                "infeasible_tof_below_tmin": STATUS_INFEASIBLE,
            },
            "records": int(keep.sum()),
        }
    )
    return Chunk(arrays["inputs"][keep], labels[keep], status[keep].astype(np.int8), aux, meta)


def export_forward(directory: Path, prefix: Path) -> list[Path]:
    """Write ``PREFIX_time.npz`` and ``PREFIX_mass.npz`` from every finished chunk.

    The minimum-time file holds every solved query (its inputs keep the
    query's own time of flight); the minimum-mass file holds the optimal and
    the infeasible records and leaves out those whose minimum-mass solve
    failed (counted in ``meta["mass_status_counts"]``).
    """
    directory = Path(directory)
    indices = sorted(int(p.stem.split("-")[1]) for p in directory.glob("queries-[0-9]*.npz"))
    arrays = merge_queries(directory, indices)
    n = arrays["inputs"].shape[0]
    everything = np.ones(n, dtype=bool)
    time_chunk = _chunk(arrays, arrays["tmin"], np.zeros(n), everything, "time",
                        arrays["time_costates"])  # fmt: skip
    mass_status = arrays["mass_status"]
    keep = (mass_status == MASS_OPTIMAL) | (mass_status == MASS_INFEASIBLE)
    status = np.where(mass_status == MASS_OPTIMAL, STATUS_OPTIMAL, STATUS_INFEASIBLE)
    mass_chunk = _chunk(arrays, arrays["delta_v"], status, keep, "mass", arrays["mass_costates"])
    out = []
    for suffix, chunk in (("time", time_chunk), ("mass", mass_chunk)):
        path = Path(f"{prefix}_{suffix}.npz")
        os.makedirs(path.parent, exist_ok=True)
        write_chunk(path, chunk)
        out.append(path)
    return out


def describe(directory: Path) -> dict[str, Any]:
    """Counts, solve rates, multimodality and cost of a directory of forward-posed chunks."""
    directory = Path(directory)
    indices = sorted(int(p.stem.split("-")[1]) for p in directory.glob("queries-[0-9]*.npz"))
    a = merge_queries(directory, indices)
    meta = a["meta"]
    n = a["inputs"].shape[0]
    rejected = meta["rejections"]
    attempted = n + sum(v for k, v in rejected.items() if k != "arrival_box")
    feasible = a["aux_ratio"] > 1.0
    solved = a["mass_status"] == MASS_OPTIMAL

    def multimodal(prefix: str, mask: np.ndarray) -> dict[str, float]:
        distinct = a[f"aux_{prefix}_distinct"][mask]
        spread = a[f"aux_{prefix}_spread"][mask]
        several = distinct > 1
        return {
            "records": int(mask.sum()),
            "converged_starts_median": float(np.median(a[f"aux_{prefix}_converged"][mask]))
            if mask.any()
            else math.nan,
            "several_values_share": float(several.mean()) if mask.any() else math.nan,
            "spread_median_when_several": float(np.median(spread[several]))
            if several.any()
            else 0.0,
            "spread_p90_when_several": float(np.quantile(spread[several], 0.9))
            if several.any()
            else 0.0,
        }

    by_kind = {}
    for code, name in enumerate(("hop", "wide")):
        k = a["aux_kind"] == code
        by_kind[name] = {
            "queries": int(k.sum()),
            "mass_solved_share": float(solved[k & feasible].mean()) if (k & feasible).any() else 0,
        }
    return {
        "chunks": len(indices),
        "queries_kept": n,
        "draws": meta["draws"],
        "rejections": rejected,
        "time_solved_share_of_attempted": n / max(attempted, 1),
        "mass_status_counts": meta["mass_status_counts"],
        "mass_solved_share_of_feasible": float(solved[feasible].mean()) if feasible.any() else 0,
        "by_kind": by_kind,
        "time_multimodality": multimodal("time", np.ones(n, dtype=bool)),
        "mass_multimodality": multimodal("mass", solved),
        "worker_seconds": meta["worker_seconds"],
        "worker_seconds_per_kept_query": meta["worker_seconds"] / max(n, 1),
        "tmin_periods_range": [
            float(a["aux_tmin_periods"].min()),
            float(a["aux_tmin_periods"].max()),
        ]
        if n
        else [],
    }
