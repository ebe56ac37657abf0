"""Running on dask: verified output, independence from the worker count, resume."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from velorin_tools.labels import chunks
from velorin_tools.labels.chunks import chunk_path, read_chunk
from velorin_tools.labels.runner import merge, run, run_tasks
from velorin_tools.labels.verify import replay_record

N, SIZE, SEED = 12, 4, 77


@pytest.fixture(scope="module")
def two_workers(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("two")
    summary = run("time", out, N, chunk_size=SIZE, root_seed=SEED, workers=2, progress=False)
    assert summary.chunks_done == 3 and summary.records == N
    return out


def test_two_worker_run_is_verified_independently(two_workers: Path) -> None:
    data = merge(two_workers, "time")
    assert data.inputs.shape == (N, 17) and data.meta["records"] == N
    for k in range(N):
        rep = replay_record(
            data.inputs[k],
            data.aux["costates"][k],
            data.aux["unit_length"][k],
            data.labels[k],
            True,
        )
        assert max(rep.position, rep.velocity) < 1e-8


def test_output_does_not_depend_on_worker_count(two_workers: Path, tmp_path: Path) -> None:
    run("time", tmp_path, N, chunk_size=SIZE, root_seed=SEED, workers=1, progress=False)
    a, b = merge(two_workers, "time"), merge(tmp_path, "time")
    np.testing.assert_array_equal(a.inputs, b.inputs)
    np.testing.assert_array_equal(a.labels, b.labels)
    np.testing.assert_array_equal(a.status, b.status)


def test_resume_after_an_interrupted_chunk(
    two_workers: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    reference = merge(two_workers, "time")
    calls = {"n": 0}
    real = chunks.np.savez_compressed

    def dies_on_second_write(*args, **kwargs):  # type: ignore[no-untyped-def]
        calls["n"] += 1
        if calls["n"] == 2:
            raise KeyboardInterrupt  # as if the run were stopped mid-write
        return real(*args, **kwargs)

    monkeypatch.setattr(chunks.np, "savez_compressed", dies_on_second_write)
    with pytest.raises(KeyboardInterrupt):
        run(
            "time",
            tmp_path,
            N,
            chunk_size=SIZE,
            root_seed=SEED,
            workers=0,
            progress=False,
        )
    monkeypatch.undo()
    assert chunk_path(tmp_path, "time", 0).exists() and not chunk_path(tmp_path, "time", 1).exists()
    assert not list(tmp_path.glob("*.tmp")), "an interrupted write must leave no partial file"
    first = chunk_path(tmp_path, "time", 0).stat().st_mtime_ns
    summary = run("time", tmp_path, N, chunk_size=SIZE, root_seed=SEED, workers=0, progress=False)
    assert (summary.chunks_skipped, summary.chunks_done) == (1, 2)
    assert chunk_path(tmp_path, "time", 0).stat().st_mtime_ns == first
    np.testing.assert_array_equal(merge(tmp_path, "time").inputs, reference.inputs)
    assert read_chunk(chunk_path(tmp_path, "time", 1)).meta["chunk_index"] == 1


def test_other_settings_are_refused_in_the_same_directory(two_workers: Path) -> None:
    with pytest.raises(ValueError, match="other settings"):
        run(
            "time",
            two_workers,
            N,
            chunk_size=SIZE,
            root_seed=SEED + 1,
            workers=0,
            progress=False,
        )


def _pause_setting() -> object:
    from distributed import get_worker

    return get_worker().memory_manager.memory_pause_fraction


def test_local_workers_never_pause_on_memory() -> None:
    # A paused worker whose memory is not freed waits for good; unpaused, it
    # is restarted by its nanny at the memory limit and the chunk runs again.
    reports: list[object] = []
    run_tasks(lambda i: ((_pause_setting,), f"pause-{i}"), [0, 1], None, 2, reports.append)
    assert reports == [False, False]


def test_generate_keeps_heavier_burns_below_the_default_mass_ratio(tmp_path: Path) -> None:
    from velorin_tools.labels.cli import main

    # Steered minimum-mass draws: the forward-posed solutions they follow
    # include transfers that burn more than three quarters of the mass.
    steer = Path(__file__).resolve().parents[2] / "data" / "forward"
    argv = ["generate", "--problem", "mass", "--n", "300", "--chunk-size", "300", "--workers", "0",
            "--no-progress", "--seed", "6", "--out", str(tmp_path / "d"),
            "--steer", str(steer / "steering_union_4000_mass.npz")]  # fmt: skip
    assert main([*argv, "--min-mass-ratio", "0.05"]) == 0
    data = merge(tmp_path / "d", "mass")
    assert data.meta["domain"]["min_mass_ratio"] == 0.05
    ok = data.status == 0
    final = np.exp(-data.labels[ok] / data.inputs[ok, 15])  # mf / m0 from the rocket equation
    assert final.min() >= 0.05 and (final < 0.25).sum() >= 3
    with pytest.raises(ValueError, match="other settings"):
        main(argv)
    with pytest.raises(SystemExit, match="between 0 and 1"):
        main([*argv, "--min-mass-ratio", "1.5"])
