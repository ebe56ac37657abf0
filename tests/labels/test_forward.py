"""Forward solver: backward labels recovered, the impulsive limit, and every solution replayed."""

from __future__ import annotations

import math
import shutil
from pathlib import Path

import numpy as np
import pytest
from velorin_tools.labels.audit import audit_record
from velorin_tools.labels.domain import AU, MU_SUN, Units
from velorin_tools.labels.forward import solve_min_time
from velorin_tools.labels.forward_run import export_forward, run_forward
from velorin_tools.labels.queries import MASS_OPTIMAL, delta_v_lower_bound, read_arrays
from velorin_tools.labels.sanity import CASES, _state, lambert_delta_v
from velorin_tools.labels.verify import replay_record

HELDOUT = Path(__file__).resolve().parents[2] / "data" / "heldout"
REPLAY_TOL = 1e-8


def _canonical(record: np.ndarray) -> tuple[np.ndarray, np.ndarray, float, float, float, Units]:
    units = Units.at(float(np.linalg.norm(record[0:3])), float(record[13]), float(record[16]))
    start7 = np.concatenate([record[0:3] / units.length, record[3:6] / units.speed, [1.0]])
    target6 = np.concatenate([record[6:9] / units.length, record[9:12] / units.speed])
    energy = 0.5 * float(start7[3:6] @ start7[3:6]) - 1.0 / float(np.linalg.norm(start7[:3]))
    period = 2.0 * math.pi * (-0.5 / energy) ** 1.5
    return start7, target6, record[14] / units.force, record[15] / units.speed, period, units


@pytest.mark.parametrize("index", [10, 27, 266, 336])
def test_min_time_recovers_a_backward_label(index: int) -> None:
    # The backward generator integrated these extremals from drawn costates;
    # posed forward (states and spacecraft only), the solver must find the
    # same minimum time, and its costates must replay independently. 266
    # and 336 are short transfers (0.19 periods, 71 and 51 degrees) where a
    # short evaluation budget let the climb pass their minimum time and stop
    # on extremals 4 and 6 times longer.
    with np.load(HELDOUT / "time.npz") as data:
        record, label = data["inputs"][index], float(data["labels"][index])
    start7, target6, tmax, c, period, units = _canonical(record)
    solve = solve_min_time(start7, target6, tmax, c, period, np.random.default_rng(0))
    assert solve.extremal is not None and solve.converged >= 1
    assert solve.value * units.time == pytest.approx(label, rel=1e-9)
    rep = replay_record(record, solve.extremal.start[7:], units.length, label, True)
    assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL


def test_min_mass_recovers_a_backward_label() -> None:
    with np.load(HELDOUT / "mass.npz") as data:
        record, label = data["inputs"][1], float(data["labels"][1])
    audit = audit_record(record, label, "mass", np.random.default_rng(1))
    # Posed forward, with no knowledge of the drawn costates, the solver
    # lands on the label's transfer.
    assert audit["forward"] == pytest.approx(label, rel=1e-9)


def test_impulsive_limit() -> None:
    # At high thrust the minimum-mass Delta-v closes on the two-impulse Lambert
    # Delta-v from above (two impulses are optimal on this geometry).
    dep, arr, periods = CASES["2.5 AU -> 2.2 AU, 0.20 period"]
    (r1, v1), (r2, v2) = _state(dep), _state(arr)
    tof = periods * 2.0 * math.pi * math.sqrt((dep[0] * AU) ** 3 / MU_SUN)
    lambert = lambert_delta_v(r1, v1, r2, v2, tof, MU_SUN)
    ratios = []
    for accel in (2.333e-3, 1.167e-3):
        record = np.concatenate([r1, v1, r2, v2, [tof, 1000.0, accel * 1000.0, 30e3, MU_SUN]])
        audit = audit_record(record, lambert, "mass", np.random.default_rng(2))
        ratios.append(audit["forward"] / lambert)
    assert 1.0 < ratios[0] < ratios[1] < 1.15
    # The card's table, from a thrust continuation seeded with the impulsive
    # solution: the forward solver, started from the minimum-time solution
    # instead, must land on the same transfer.
    assert ratios[0] * lambert == pytest.approx(3754.34, abs=0.01)


def test_delta_v_lower_bound_holds_on_a_hohmann_transfer() -> None:
    # Between circular coplanar orbits the Hohmann transfer is the cheapest two-impulse path.
    r_a, r_b = 1.0 * AU, 1.5 * AU
    v_a, v_b = math.sqrt(MU_SUN / r_a), math.sqrt(MU_SUN / r_b)
    a_t = 0.5 * (r_a + r_b)
    hohmann = (math.sqrt(MU_SUN * (2 / r_a - 1 / a_t)) - v_a) + (
        v_b - math.sqrt(MU_SUN * (2 / r_b - 1 / a_t))
    )
    bound = delta_v_lower_bound(
        np.array([r_a, 0, 0]), np.array([0, v_a, 0]), np.array([-r_b, 0, 0]),
        np.array([0, -v_b, 0]), MU_SUN, 1.25 * r_b, 0.8 * r_a,
    )  # fmt: skip
    assert 0.3 * hohmann < bound < hohmann


@pytest.fixture(scope="module")
def query_set(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    directory = tmp_path_factory.mktemp("forward")
    # A seed whose first draws solve quickly: two queries, one minimum-mass optimum.
    run_forward(directory, 2, 2, root_seed=10, workers=0, progress=False)
    return directory, directory / "set"


def test_forward_run_is_resumable_and_exports_both_problems(
    query_set: tuple[Path, Path], tmp_path: Path
) -> None:
    directory, prefix = query_set
    summary = run_forward(directory, 2, 2, root_seed=10, workers=0, progress=False)
    assert summary["skipped"] == 1 and summary["chunks"] == 0
    # Continuing from a later chunk leaves the earlier ones alone: chunk 1 is
    # a finished copy here, and chunk 0 of the new directory is not solved.
    later_dir = tmp_path / "later"
    later_dir.mkdir()
    shutil.copy(directory / "manifest.json", later_dir)
    shutil.copy(directory / "queries-000000.npz", later_dir / "queries-000001.npz")
    later = run_forward(later_dir, 4, 2, root_seed=10, workers=0, progress=False, first_chunk=1)
    assert later["skipped"] == 1 and later["chunks"] == 0
    assert not (later_dir / "queries-000000.npz").exists()
    # A first chunk past the queries asked for would solve nothing.
    with pytest.raises(ValueError, match="at least 4"):
        run_forward(directory, 2, 2, root_seed=10, workers=0, progress=False, first_chunk=1)
    with pytest.raises(ValueError, match="other settings"):
        run_forward(directory, 2, 2, root_seed=7, workers=0, progress=False)
    time_path, mass_path = export_forward(directory, prefix)
    chunk = read_arrays(directory / "queries-000000.npz")
    assert chunk["inputs"].shape == (2, 17)
    with np.load(time_path) as t, np.load(mass_path) as m:
        assert t["labels"].shape == (2,) and np.all(t["labels"] > 0)
        assert np.array_equal(m["status"] == 0, np.isfinite(m["labels"]))


def test_every_forward_solution_replays(query_set: tuple[Path, Path]) -> None:
    directory, _ = query_set
    chunk = read_arrays(directory / "queries-000000.npz")
    for k in range(chunk["inputs"].shape[0]):
        record = chunk["inputs"][k]
        unit = float(chunk["aux_unit_length"][k])
        # Minimum time: the stored costates reach the arrival state at tmin.
        rep = replay_record(record, chunk["time_costates"][k], unit, chunk["tmin"][k], True)
        assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL
        ratio = record[12] / chunk["tmin"][k]
        assert ratio == pytest.approx(chunk["aux_ratio"][k], rel=1e-12)
        if chunk["mass_status"][k] == MASS_OPTIMAL:
            rep = replay_record(record, chunk["mass_costates"][k], unit, chunk["delta_v"][k], False)
            assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL
            assert rep.label < REPLAY_TOL
            # No more than full thrust over the whole flight could deliver.
            burnt = record[14] / record[13] * record[12] / record[15]
            if burnt < 1.0:
                assert chunk["delta_v"][k] < -record[15] * math.log1p(-burnt)


def test_audit_export_joins_chunks_in_order_with_the_summary(tmp_path: Path) -> None:
    from velorin_tools.labels.audit import export
    from velorin_tools.labels.queries import write_arrays

    # Chunk 10 is written first: joining must follow chunk order, not file age.
    for chunk, relative in ((10, [np.nan, 0.5]), (2, [-0.25, 0.0])):
        write_arrays(
            tmp_path / f"audit-mass-{chunk:06d}.npz",
            {
                "relative": np.array(relative),
                "indices": np.array([2 * chunk, 2 * chunk + 1]),
                "meta": {"problem": "mass", "source": "s.npz", "root_seed": 5, "chunk": chunk},
            },
        )
    assert export(tmp_path, "mass", tmp_path / "joined.npz") == 4
    joined = read_arrays(tmp_path / "joined.npz")
    np.testing.assert_array_equal(joined["indices"], [4, 5, 20, 21])
    meta = joined["meta"]
    assert meta["chunks"] == [2, 10] and meta["root_seed"] == 5
    summary = meta["summary"]
    assert summary["records"] == 4 and summary["solved"] == 3
    assert summary["better_share"] == pytest.approx(1 / 3)
    assert summary["better_median"] == pytest.approx(0.25)
