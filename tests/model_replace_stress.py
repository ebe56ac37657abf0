"""Readers and killed writers against a model directory that is being replaced.

Two subcommands, each printing a JSON summary of its counts:

``swap``
    One process rewrites the directory with ``write_model_dir(...,
    overwrite=True)`` in a loop, alternating two models, while this one loads
    it over and over with ``velorin.EigenFastPredictor`` (and every fourth time
    with the verifying ``load_model``). Each load is classified by the model it
    holds: ``old``, ``new``, ``mixed`` (neither: files of both) or ``missing``
    (the load failed).

``kill``
    A writer replacing the directory is killed (SIGKILL) at every one of its
    system calls in turn, from the first to past the last, and then at random
    moments; after each kill the path must hold all files of the old model or
    all files of the new one, and the next complete write must leave nothing
    behind beside it.

    python tests/model_replace_stress.py swap --loads 1000
    python tests/model_replace_stress.py kill --random 200

The tests in test_model_replace.py run both with small counts.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import io
import itertools
import json
import os
import random
import signal
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import velorin
from velorin_tools import model_files
from velorin_tools.model_files import (
    MANIFEST_FILE,
    MODEL_FILES,
    WEIGHT_SHAPES,
    load_model,
    write_model_dir,
)


@dataclasses.dataclass
class Model:
    """One model's arguments to write_model_dir, its file texts and its loaded state."""

    arguments: dict[str, Any]
    texts: dict[str, bytes]
    state: bytes = b""


def make_model(seed: int) -> Model:
    rng = np.random.default_rng(seed)
    layers = [
        (rng.standard_normal(shape) / np.sqrt(shape[1]), rng.standard_normal(shape[0]) * 0.1)
        for shape in WEIGHT_SHAPES
    ]
    arguments = dict(
        layers=layers,
        x_mean=rng.standard_normal(16),
        x_scale=rng.uniform(0.5, 2.0, 16),
        y_mean=float(seed),
        y_scale=1.0,
    )
    with tempfile.TemporaryDirectory() as scratch:
        path = write_model_dir(Path(scratch) / "m", **arguments)
        texts = {name: (path / name).read_bytes() for name in (*MODEL_FILES, MANIFEST_FILE)}
        state = velorin.EigenFastPredictor(str(path)).__getstate__()[1]
    return Model(arguments, texts, hashlib.sha256(state).digest())


def reuse_texts(models: list[Model]) -> None:
    """Let write_model_dir skip formatting the texts it has formatted before.

    Formatting 134,451 numbers takes longer than writing them, and the kill
    test writes a few hundred times; only the file system steps matter here.
    """
    cached = {
        m.arguments["y_mean"]: {n: t.decode() for n, t in m.texts.items() if n != MANIFEST_FILE}
        for m in models
    }
    formatted = model_files.model_file_texts
    model_files.model_file_texts = lambda arrays: dict(  # type: ignore[assignment]
        cached.get(arrays.y_mean) or formatted(arrays)
    )


def leftovers(path: Path) -> list[str]:
    return sorted(name for name in os.listdir(path.parent) if name != path.name)


# ---------------------------------------------------------------------------
# swap


def classify(state: bytes, old: Model, new: Model) -> str:
    digest = hashlib.sha256(state).digest()
    return "old" if digest == old.state else "new" if digest == new.state else "mixed"


def keep_rewriting(path: Path, models: list[Model]) -> None:
    """The writer process: replace the directory until killed."""
    for model in itertools.cycle(models):
        write_model_dir(path, overwrite=True, **model.arguments)


def swap(loads: int, root: Path) -> dict[str, int]:
    old, new = make_model(1), make_model(2)
    path = write_model_dir(root / "model", **old.arguments)
    counts = dict.fromkeys(("old", "new", "mixed", "missing"), 0)
    writer = os.fork()
    if writer == 0:
        try:
            keep_rewriting(path, [new, old])
        finally:
            os._exit(1)
    try:
        time.sleep(0.05)
        for i in range(loads):
            try:
                predictor = (
                    load_model(path, require_manifest=True)
                    if i % 4 == 3
                    else velorin.EigenFastPredictor(str(path))
                )
            except (RuntimeError, OSError, ValueError) as error:
                counts["missing"] += 1
                print(f"load {i}: {error}", file=sys.stderr)
                continue
            counts[classify(predictor.__getstate__()[1], old, new)] += 1
    finally:
        os.kill(writer, signal.SIGKILL)
        os.waitpid(writer, 0)
    counts["loads"] = loads
    return counts


# ---------------------------------------------------------------------------
# kill


def system_call(arg: object) -> bool:
    """Whether a C function called from Python touches the file system."""
    module = getattr(arg, "__module__", None)
    owner = getattr(arg, "__self__", None)
    return module in ("posix", "fcntl", "_io", "io", "_ctypes") or isinstance(owner, io.IOBase)


def write_killed_at(step: int | None, path: Path, model: Model, delay: float = 0.0) -> bool:
    """Write ``model`` in a child that is killed at its ``step``-th system call
    (or after ``delay`` seconds); True if it was killed before finishing."""
    child = os.fork()
    if child == 0:
        try:
            if step is not None:
                calls = itertools.count()

                def profile(frame: object, event: str, arg: object) -> None:
                    if event == "c_call" and system_call(arg) and next(calls) == step:
                        os.kill(os.getpid(), signal.SIGKILL)

                sys.setprofile(profile)
            write_model_dir(path, overwrite=True, **model.arguments)
            sys.setprofile(None)
        finally:
            os._exit(0)
    if step is None:
        time.sleep(delay)
        os.kill(child, signal.SIGKILL)
    _, status = os.waitpid(child, 0)
    return os.WIFSIGNALED(status)


def holds(path: Path, models: list[Model]) -> Model | None:
    """The model whose every file is at ``path``, or None."""
    try:
        found = {name: (path / name).read_bytes() for name in (*MODEL_FILES, MANIFEST_FILE)}
    except OSError:
        return None
    return next((m for m in models if m.texts == found), None)


def kill(random_kills: int, root: Path, seed: int = 0) -> dict[str, int]:
    models = [make_model(1), make_model(2)]
    reuse_texts(models)
    path = write_model_dir(root / "model", **models[0].arguments)
    current = models[0]
    counts = {"kills": 0, "whole_old": 0, "whole_new": 0, "broken": 0, "steps": 0}

    def after_kill(written: Model, killed: bool) -> Model:
        nonlocal current
        found = holds(path, models)
        counts["kills"] += killed
        if found is None:
            counts["broken"] += 1
            print(f"after kill {counts['kills']}: no whole model at {path}", file=sys.stderr)
            write_model_dir(path, overwrite=True, **written.arguments)
            found = written
        elif killed:
            counts["whole_new" if found is written else "whole_old"] += 1
        current = found
        return found

    other: Callable[[], Model] = lambda: models[1] if current is models[0] else models[0]  # noqa: E731
    for step in itertools.count():
        written = other()
        killed = write_killed_at(step, path, written)
        after_kill(written, killed)
        if not killed:
            counts["steps"] = step
            break
    rng = random.Random(seed)
    for _ in range(random_kills):
        written = other()
        after_kill(written, write_killed_at(None, path, written, rng.uniform(0.0, 0.02)))
    # Every stale folder goes with the next complete write.
    write_model_dir(path, overwrite=True, **other().arguments)
    counts["left_behind"] = len(leftovers(path))
    counts["loads_after"] = int(
        classify(velorin.EigenFastPredictor(str(path)).__getstate__()[1], *models) != "mixed"
    )
    return counts


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    swap_parser = commands.add_parser("swap", help="loads while another process rewrites")
    swap_parser.add_argument("--loads", type=int, default=1000)
    kill_parser = commands.add_parser("kill", help="writers killed at every step and at random")
    kill_parser.add_argument("--random", type=int, default=100)
    kill_parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        if args.command == "swap":
            counts = swap(args.loads, root)
        else:
            counts = kill(args.random, root, args.seed)
    print(json.dumps(counts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
