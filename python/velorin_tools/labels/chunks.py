"""Deterministic chunks of samples and their atomic, self-describing files.

A chunk is identified by ``(problem, root seed, chunk index)``; its random
stream is ``SeedSequence(root_seed, spawn_key=(problem code, index))``, so a
chunk holds the same samples whichever worker, machine or run produces it.
"""

from __future__ import annotations

import functools
import json
import os
import tempfile
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

import numpy as np

from . import GENERATOR_VERSION
from .domain import DEFAULT_DOMAIN, Domain
from .dynamics import FloatArray
from .samples import (
    AUX_FIELDS,
    FEATURE_UNITS,
    FEATURES,
    REJECTIONS,
    STATUS_INFEASIBLE,
    STATUS_OPTIMAL,
    Sample,
    draw_mass_optimal,
    draw_time_optimal,
)
from .verify import DEFAULT_TOLERANCES, Tolerances

Problem = Literal["mass", "time"]
PROBLEMS: tuple[Problem, ...] = ("mass", "time")
_PROBLEM_CODE = {"mass": 1, "time": 2}
LABELS = {"mass": ("delta_v", "m/s"), "time": ("tmin", "s")}
#: Share of infeasible records (time of flight below tmin) in minimum-mass chunks.
INFEASIBLE_SHARE = 0.1
#: A chunk gives up after this many draws per requested sample.
MAX_DRAWS_PER_SAMPLE = 200


@dataclass
class Chunk:
    """Samples of one chunk with their provenance.

    Attributes
    ----------
    inputs : ndarray
        ``(n, 17)`` feature-builder inputs in SI units.
    labels : ndarray
        ``(n,)`` labels (NaN for infeasible records).
    status : ndarray
        ``(n,)`` sample statuses (int8).
    aux : dict of ndarray
        Per-sample diagnostics.
    meta : dict
        Provenance: problem, units, domain, seeds, generator version,
        tolerances and rejection counts.
    """

    inputs: FloatArray
    labels: FloatArray
    status: np.ndarray[Any, np.dtype[np.int8]]
    aux: dict[str, FloatArray]
    meta: dict[str, Any] = field(default_factory=dict)


#: Seed-sequence codes of steered minimum-time and minimum-mass chunks (:mod:`.steer`).
STEERED_CODE = 6
STEERED_MASS_CODE = 7


def _spawn_code(problem: Problem, steer: str | None) -> int:
    if steer is None:
        return _PROBLEM_CODE[problem]
    return STEERED_CODE if problem == "time" else STEERED_MASS_CODE


def _draw_function(
    problem: Problem, kind: int, steer: str | None
) -> Callable[[np.random.Generator, Domain, Tolerances], Sample | str]:
    """The draw of one sample: ``kind`` 0 optimal, 1 infeasible (minimum mass only)."""
    if steer is not None and problem == "time":
        from .steer import draw_time_optimal_steered

        return functools.partial(draw_time_optimal_steered, table_path=steer)
    if steer is not None and kind == 0:
        from .steer import draw_mass_optimal_steered

        return functools.partial(draw_mass_optimal_steered, table_path=steer)
    if problem == "time" or kind == 1:
        return functools.partial(draw_time_optimal, infeasible=kind == 1)
    return draw_mass_optimal


def chunk_rng(
    problem: Problem, root_seed: int, index: int, steer: str | None = None
) -> np.random.Generator:
    """Random generator of one chunk, independent of where and when it runs."""
    seq = np.random.SeedSequence(root_seed, spawn_key=(_spawn_code(problem, steer), index))
    return np.random.default_rng(seq)


def generate_chunk(
    problem: Problem,
    index: int,
    size: int,
    root_seed: int,
    domain: Domain = DEFAULT_DOMAIN,
    tol: Tolerances = DEFAULT_TOLERANCES,
    steer: str | None = None,
) -> Chunk:
    """Generate one chunk of verified samples.

    Parameters
    ----------
    problem : {"mass", "time"}
        Minimum-mass (label Delta-v) or minimum-time (label tmin).
    index : int
        Chunk number, part of the seed.
    size : int
        Number of records; for ``"mass"``, :data:`INFEASIBLE_SHARE` of them
        are infeasible records.
    root_seed : int
        Seed of the whole dataset.
    domain : Domain, optional
        Sampled ranges.
    tol : Tolerances, optional
        Verification limits.
    steer : str, optional
        A forward-posed file of the same problem whose solutions steer the
        draws (:mod:`.steer`). The infeasible records of a steered
        minimum-mass chunk are drawn plainly, as without steering.

    Returns
    -------
    Chunk
        Samples in draw order, with counts of draws and rejections in ``meta``.
    """
    rng = chunk_rng(problem, root_seed, index, steer)
    n_infeasible = int(round(INFEASIBLE_SHARE * size)) if problem == "mass" else 0
    wanted = [size - n_infeasible, n_infeasible]
    kept: list[Sample] = []
    rejected: Counter[str] = Counter()
    draws = 0
    for kind, count in enumerate(wanted):
        got = 0
        draw = _draw_function(problem, kind, steer)
        while got < count and draws < MAX_DRAWS_PER_SAMPLE * size:
            draws += 1
            result = draw(rng, domain, tol)
            if isinstance(result, str):
                rejected[result] += 1
            else:
                kept.append(result)
                got += 1
    n = len(kept)
    inputs = np.array([s.inputs for s in kept], dtype=float).reshape(n, len(FEATURES))
    labels = np.array([s.label for s in kept], dtype=float)
    status = np.array([s.status for s in kept], dtype=np.int8)
    aux = {k: np.array([s.aux[k] for s in kept], dtype=float) for k in AUX_FIELDS}
    aux["costates"] = np.array([s.costates for s in kept], dtype=float).reshape(n, 7)
    verified = n + rejected["unverified"]
    label_name, label_unit = LABELS[problem]
    meta: dict[str, Any] = {
        "problem": problem,
        "generator_version": GENERATOR_VERSION,
        "root_seed": root_seed,
        "chunk_index": index,
        "seed_spawn_key": [_spawn_code(problem, steer), index],
        "steered_by": steer,
        "features": list(FEATURES),
        "feature_units": list(FEATURE_UNITS),
        "label": label_name,
        "label_unit": label_unit,
        "status_codes": {
            "optimal_verified": STATUS_OPTIMAL,
            "infeasible_tof_below_tmin": STATUS_INFEASIBLE,
        },
        "domain": domain.to_dict(),
        "tolerances": tol.__dict__,
        "draws": draws,
        "rejections": {k: rejected[k] for k in REJECTIONS},
        "verification_attempts": verified,
        "verification_drops": rejected["unverified"],
        "records": n,
    }
    return Chunk(inputs, labels, status, aux, meta)


def chunk_path(directory: Path, problem: Problem, index: int) -> Path:
    """File name of one chunk inside a dataset directory."""
    return directory / f"{problem}-{index:06d}.npz"


def write_chunk(path: Path, chunk: Chunk) -> None:
    """Write a chunk so that its name only ever holds a complete file (:func:`atomic_savez`)."""
    arrays: dict[str, Any] = {
        "inputs": chunk.inputs,
        "labels": chunk.labels,
        "status": chunk.status,
        "meta": np.array(json.dumps(chunk.meta, sort_keys=True)),
    }
    arrays.update({f"aux_{k}": v for k, v in chunk.aux.items()})
    atomic_savez(path, arrays)


def atomic_savez(path: Path, arrays: dict[str, Any]) -> None:
    """Save arrays as a compressed ``.npz`` file that appears complete or not at all.

    The data go to a temporary file in the same directory, are flushed to
    disk, and the file is then renamed over ``path`` (an atomic replace on
    POSIX), so an interrupted run leaves at worst a stray temporary file.
    """
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.stem}-", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as fh:
            np.savez_compressed(fh, **arrays)
            fh.flush()
            os.fsync(fh.fileno())
        # mkstemp creates owner-only files; datasets are meant to be shared.
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise


def read_chunk(path: Path) -> Chunk:
    """Read a chunk written by :func:`write_chunk`."""
    with np.load(path, allow_pickle=False) as data:
        aux = {k[4:]: np.asarray(data[k]) for k in data.files if k.startswith("aux_")}
        return Chunk(
            np.asarray(data["inputs"]),
            np.asarray(data["labels"]),
            np.asarray(data["status"]),
            aux,
            json.loads(str(data["meta"])),
        )


def is_complete(path: Path) -> bool:
    """Tell whether a finished, readable chunk file exists at ``path``."""
    if not path.is_file():
        return False
    try:
        read_chunk(path)
    except Exception:
        return False
    return True
