"""Running chunks as tasks on ``dask.distributed`` and merging their files.

Each task generates one chunk and writes it itself, atomically, as soon as it
is finished, so a crash or an interrupt loses at most the chunks in flight;
a rerun with the same parameters skips every chunk whose file is complete.
"""

from __future__ import annotations

import copy
import json
import math
import os
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import GENERATOR_VERSION
from .chunks import (
    Chunk,
    Problem,
    chunk_path,
    generate_chunk,
    is_complete,
    read_chunk,
    write_chunk,
)
from .domain import DEFAULT_DOMAIN, Domain
from .verify import DEFAULT_TOLERANCES, Tolerances

MANIFEST = "manifest.json"


@dataclass(frozen=True)
class RunSummary:
    """What one call of :func:`run` did.

    Attributes
    ----------
    chunks_total, chunks_skipped, chunks_done : int
        Chunks of the dataset, found finished already, and made by this call.
    records : int
        Records written by this call.
    draws, verification_attempts, verification_drops : int
        Totals over the chunks made by this call.
    worker_seconds : float
        Time the workers spent in these chunks, summed; ``records /
        worker_seconds`` is the rate per core.
    """

    chunks_total: int
    chunks_skipped: int
    chunks_done: int
    records: int
    draws: int
    verification_attempts: int
    verification_drops: int
    worker_seconds: float

    @property
    def samples_per_core_second(self) -> float:
        """Records per second of one worker process."""
        return self.records / self.worker_seconds if self.worker_seconds > 0 else math.nan


def _task(
    problem: Problem,
    index: int,
    size: int,
    root_seed: int,
    directory: str,
    domain: Domain,
    tol: Tolerances,
    steer: str | None = None,
) -> dict[str, Any]:
    path = chunk_path(Path(directory), problem, index)
    if is_complete(path):
        return {"skipped": True, "records": 0}
    start = time.perf_counter()
    chunk = generate_chunk(problem, index, size, root_seed, domain, tol, steer)
    seconds = time.perf_counter() - start
    chunk.meta["worker_seconds"] = seconds
    write_chunk(path, chunk)
    return {
        "skipped": False,
        "records": chunk.meta["records"],
        "draws": chunk.meta["draws"],
        "verification_attempts": chunk.meta["verification_attempts"],
        "verification_drops": chunk.meta["verification_drops"],
        "seconds": seconds,
    }


class SettingsError(ValueError):
    """A run's settings clash with the chunks in its directory or ask for no chunk."""


def check_manifest(directory: Path, settings: dict[str, Any]) -> None:
    """Write ``settings`` as the directory's manifest, or refuse settings that differ from it."""
    path = directory / MANIFEST
    if path.exists():
        old = json.loads(path.read_text())
        if old != settings:
            raise SettingsError(
                f"{directory} holds chunks made with other settings: {old}; refusing to mix them"
            )
        return
    directory.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(settings, indent=2, sort_keys=True))
    os.replace(tmp, path)


def run(
    problem: Problem,
    directory: Path,
    n_records: int,
    chunk_size: int = 500,
    root_seed: int = 0,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = True,
    domain: Domain = DEFAULT_DOMAIN,
    tol: Tolerances = DEFAULT_TOLERANCES,
    on_result: Callable[[dict[str, Any]], None] | None = None,
    steer: str | None = None,
) -> RunSummary:
    """Generate (or complete) a dataset of ``ceil(n_records / chunk_size)`` chunks.

    Parameters
    ----------
    problem : {"mass", "time"}
        Which label to generate.
    directory : pathlib.Path
        Dataset directory; one file per chunk plus a manifest of the settings.
    n_records : int
        Records wanted (rounded up to whole chunks).
    chunk_size : int, optional
        Records per chunk; part of the dataset's identity, like the seed.
    root_seed : int, optional
        Seed of the dataset.
    scheduler : str, optional
        Address of a running dask scheduler; without it a LocalCluster starts.
    workers : int, optional
        Worker processes of the LocalCluster (default one per core); ``0``
        runs the chunks in this process, without dask.
    progress : bool, optional
        Show a progress bar with records done, rate and failures.
    domain, tol : optional
        Sampled ranges and verification limits.
    on_result : callable, optional
        Called with each finished task's report (used to watch a run).
    steer : str, optional
        The forward-posed file (of the same problem) that steers the draws.

    Returns
    -------
    RunSummary
        Counts and timings of this call.
    """
    from tqdm import tqdm  # type: ignore[import-untyped]

    directory = Path(directory)
    n_chunks = math.ceil(n_records / chunk_size)
    settings = {
        "problem": problem,
        "chunk_size": chunk_size,
        "root_seed": root_seed,
        "generator_version": GENERATOR_VERSION,
        "domain": domain.to_dict(),
        "tolerances": asdict(tol),
    }
    if steer is not None:
        import hashlib

        settings["steered_by"] = {
            "file": str(steer),
            "sha256": hashlib.sha256(Path(steer).read_bytes()).hexdigest(),
        }
    check_manifest(directory, settings)
    todo = [i for i in range(n_chunks) if not is_complete(chunk_path(directory, problem, i))]
    skipped = n_chunks - len(todo)
    bar = tqdm(
        total=n_chunks * chunk_size,
        initial=skipped * chunk_size,
        unit="sample",
        disable=not progress,
        smoothing=0.05,
        desc=problem,
    )
    totals = {
        "records": 0,
        "draws": 0,
        "verification_attempts": 0,
        "verification_drops": 0,
        "seconds": 0.0,
    }
    done = 0

    def account(report: dict[str, Any]) -> None:
        nonlocal done
        if on_result is not None:
            on_result(report)
        if report["skipped"]:
            bar.update(chunk_size)
            return
        done += 1
        for key in totals:
            totals[key] += report[key]
        bar.update(chunk_size)
        bar.set_postfix(
            failures=totals["verification_drops"],
            rejected=totals["draws"] - totals["records"],
        )

    args = (chunk_size, root_seed, str(directory), domain, tol, steer)
    try:
        if workers == 0 and scheduler is None:
            for i in todo:
                account(_task(problem, i, *args))
        elif todo:
            _run_dask(problem, todo, args, scheduler, workers, account)
    finally:
        bar.close()
    return RunSummary(
        n_chunks,
        skipped,
        done,
        int(totals["records"]),
        int(totals["draws"]),
        int(totals["verification_attempts"]),
        int(totals["verification_drops"]),
        float(totals["seconds"]),
    )


def _run_dask(
    problem: Problem,
    todo: list[int],
    args: tuple[Any, ...],
    scheduler: str | None,
    workers: int | None,
    account: Callable[[dict[str, Any]], None],
) -> None:
    run_tasks(
        lambda i: ((_task, problem, i, *args), f"{problem}-chunk-{i}"),
        todo,
        scheduler,
        workers,
        account,
    )


def run_tasks(
    make: Callable[[int], tuple[tuple[Any, ...], str]],
    todo: list[int],
    scheduler: str | None,
    workers: int | None,
    account: Callable[[dict[str, Any]], None],
) -> None:
    """Run one task per chunk index on dask and hand each report to ``account``.

    Parameters
    ----------
    make : callable
        ``make(index) -> ((function, *arguments), key)`` for one chunk.
    todo : list of int
        Chunk indices to run.
    scheduler : str, optional
        Address of a running scheduler; without it a LocalCluster starts.
    workers : int, optional
        LocalCluster worker processes (default one per core).
    account : callable
        Called with each finished task's report, in completion order.
    """
    import dask as _dask
    import dask.distributed as _distributed

    # dask ships no type information; treat its API as dynamic.
    dd: Any = _distributed
    Client, LocalCluster, as_completed = dd.Client, dd.LocalCluster, dd.as_completed
    if scheduler is not None:
        client = Client(scheduler)
        cluster = None
    else:
        # A long run's workers slowly grow in unmanaged memory (the native
        # integrators do not hand everything back). A paused worker would
        # wait for memory that never comes free and stall its chunk for good;
        # without the pause, the nanny restarts the worker at its memory limit
        # and the chunk runs again (chunk files are written atomically).
        # The nanny merges this over dask's configuration one top-level key
        # deep, so the whole "distributed" section goes with the change.
        settings = copy.deepcopy(_dask.config.config["distributed"])
        settings["worker"]["memory"]["pause"] = False
        cluster = LocalCluster(
            n_workers=workers or os.cpu_count() or 1,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            config={"distributed": settings},
        )
        client = Client(cluster)
    try:
        futures = []
        for i in todo:
            call, key = make(i)
            # pure=False: equal arguments still mean distinct tasks, never cached results.
            futures.append(client.submit(*call, pure=False, key=key))
        for future in as_completed(futures):
            account(future.result())
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def merge(directory: Path, problem: Problem) -> Chunk:
    """Concatenate the finished chunks of a dataset directory in chunk order.

    Parameters
    ----------
    directory : pathlib.Path
        Dataset directory written by :func:`run`.
    problem : {"mass", "time"}
        Problem whose chunks to read.

    Returns
    -------
    Chunk
        All records; ``meta`` keeps the first chunk's provenance with the
        counts summed and the list of chunk indices.
    """
    paths = sorted(Path(directory).glob(f"{problem}-[0-9][0-9][0-9][0-9][0-9][0-9].npz"))
    if not paths:
        raise FileNotFoundError(f"no {problem} chunks in {directory}")
    chunks = [read_chunk(p) for p in paths]
    meta = dict(chunks[0].meta)
    for key in (
        "draws",
        "verification_attempts",
        "verification_drops",
        "records",
        "worker_seconds",
    ):
        meta[key] = sum(c.meta.get(key, 0) for c in chunks)
    meta["rejections"] = {
        k: sum(c.meta["rejections"][k] for c in chunks) for k in meta["rejections"]
    }
    meta["chunk_indices"] = [c.meta["chunk_index"] for c in chunks]
    meta.pop("chunk_index", None)
    meta.pop("seed_spawn_key", None)
    aux = {k: np.concatenate([c.aux[k] for c in chunks]) for k in chunks[0].aux}
    return Chunk(
        np.concatenate([c.inputs for c in chunks]),
        np.concatenate([c.labels for c in chunks]),
        np.concatenate([c.status for c in chunks]),
        aux,
        meta,
    )
