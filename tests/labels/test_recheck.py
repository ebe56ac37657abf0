"""Recheck of a forward-posed set: a too-long minimum time is found again, the mass side follows."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from velorin_tools.labels.chunks import Chunk, read_chunk, write_chunk
from velorin_tools.labels.cli import main
from velorin_tools.labels.domain import Units
from velorin_tools.labels.queries import AUX_FIELDS
from velorin_tools.labels.recheck import apply_recheck, mass_recheck_indices
from velorin_tools.labels.samples import STATUS_INFEASIBLE, STATUS_OPTIMAL
from velorin_tools.labels.verify import replay_record

HELDOUT = Path(__file__).resolve().parents[2] / "data" / "heldout"
REPLAY_TOL = 1e-8


def _aux(records: np.ndarray, tmin: np.ndarray) -> dict[str, np.ndarray]:
    n = records.shape[0]
    aux = {k: np.full(n, np.nan) for k in AUX_FIELDS}
    aux["kind"] = np.zeros(n)
    aux["ratio"] = records[:, 12] / tmin
    aux["tmin_periods"] = tmin / 1e8
    units = [Units.at(float(np.linalg.norm(r[0:3])), float(r[13]), float(r[16])) for r in records]
    aux["unit_length"] = np.array([u.length for u in units])
    aux["costates"] = np.full((n, 7), np.nan)
    return aux


FORWARD = HELDOUT.parent / "forward"


@pytest.fixture(scope="module")
def rechecked(tmp_path_factory: pytest.TempPathFactory) -> dict[str, object]:
    # Three minimum-time records posed as a forward set, the first two with
    # labels that are too long, as an earlier solver left them:
    # - a forward-posed validation query (tof = 1.40 tmin) stored with 1.5 tmin,
    #   so its minimum-mass record was filed as infeasible;
    # - held-out record 336 stored with the 5.9 tmin an earlier solver found,
    #   its tof of 1.5 true tmin filed as infeasible too;
    # - held-out record 10 with its true label.
    with np.load(FORWARD / "validation_time.npz") as data:
        query, query_tmin = np.array(data["inputs"][29]), float(data["labels"][29])
    with np.load(FORWARD / "validation_mass.npz") as data:
        row = np.flatnonzero((data["inputs"] == query).all(axis=1))
        query_dv = float(data["labels"][row[0]])
    with np.load(HELDOUT / "time.npz") as data:
        held = np.array(data["inputs"][[336, 10]])
        held_tmin = np.array(data["labels"][[336, 10]])
    held[0, 12] = 1.5 * held_tmin[0]
    records = np.vstack([query, held])
    truth = np.concatenate([[query_tmin], held_tmin])
    stored = truth * np.array([1.5, 5.91, 1.0])
    tmp = tmp_path_factory.mktemp("recheck")
    aux = _aux(records, stored)
    write_chunk(tmp / "set_time.npz", Chunk(records, stored, np.zeros(3, np.int8), aux, {}))
    mass_aux = {k: v[:2] for k, v in aux.items()}
    infeasible = np.full(2, STATUS_INFEASIBLE, dtype=np.int8)
    mass = Chunk(records[:2], np.full(2, np.nan), infeasible, mass_aux, {})
    write_chunk(tmp / "set_mass.npz", mass)
    argv = ["recheck", "--time", str(tmp / "set_time.npz"), "--mass", str(tmp / "set_mass.npz"),
            "--out", str(tmp / "chunks"), "--workers", "0", "--chunk-size", "2",
            "--export", str(tmp / "new")]  # fmt: skip
    assert main(argv) == 0
    return {
        "records": records,
        "truth": truth,
        "query_dv": query_dv,
        "time": read_chunk(tmp / "new_time.npz"),
        "mass": read_chunk(tmp / "new_mass.npz"),
        "dir": tmp,
    }


def test_recheck_finds_the_true_minimum_times(rechecked: dict[str, object]) -> None:
    time, truth, records = rechecked["time"], rechecked["truth"], rechecked["records"]
    assert isinstance(time, Chunk) and isinstance(truth, np.ndarray)
    assert isinstance(records, np.ndarray)
    assert time.labels == pytest.approx(truth, rel=1e-9)
    assert time.aux["ratio"] == pytest.approx(records[:, 12] / truth, rel=1e-9)
    assert time.meta["recheck"]["faster"] == 2
    # The new costates replay to the arrival state at the new minimum time.
    for k in range(2):
        rep = replay_record(records[k], time.aux["costates"][k], time.aux["unit_length"][k],
                            truth[k], True)  # fmt: skip
        assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL
    # The record that was right keeps its label and its (absent) costates.
    assert np.isnan(time.aux["costates"][2]).all()


def test_recheck_resolves_records_wrongly_filed_as_infeasible(
    rechecked: dict[str, object],
) -> None:
    mass, records = rechecked["mass"], rechecked["records"]
    assert isinstance(mass, Chunk) and isinstance(records, np.ndarray)
    counts = mass.meta["recheck"]
    assert counts["infeasible_to_optimal"] == 1 and counts["infeasible_dropped"] == 1
    # The query becomes a verified optimum: its stored Delta-v again. The
    # held-out record, whose minimum-mass solve fails, leaves the file: it is
    # no longer known to be infeasible.
    assert mass.inputs.shape == (1, 17) and np.array_equal(mass.inputs[0], records[0])
    assert mass.status.tolist() == [STATUS_OPTIMAL]
    dv = float(mass.labels[0])
    assert dv == pytest.approx(rechecked["query_dv"], rel=1e-9)
    rep = replay_record(records[0], mass.aux["costates"][0], mass.aux["unit_length"][0], dv,
                        False)  # fmt: skip
    assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL and rep.label < REPLAY_TOL
    assert mass.aux["ratio"][0] == pytest.approx(records[0, 12] / rechecked["truth"][0])


def test_recheck_refuses_chunks_that_miss_records(
    rechecked: dict[str, object], tmp_path: Path
) -> None:
    tmp = rechecked["dir"]
    assert isinstance(tmp, Path)
    partial = tmp_path / "chunks"
    partial.mkdir()
    first = sorted((tmp / "chunks").glob("recheck-*.npz"))[0]
    (partial / first.name).write_bytes(first.read_bytes())
    with pytest.raises(ValueError, match="do not cover its 3 records"):
        apply_recheck(tmp / "set_time.npz", tmp / "set_mass.npz", partial, tmp_path / "x")
    assert not list(tmp_path.glob("x_*"))


def test_mass_recheck_finds_the_cheaper_extremal(tmp_path: Path) -> None:
    # Two forward-posed validation queries with optimal minimum-mass records:
    # the first stored 30 % too costly (a costlier extremal, as a start that
    # missed the optimum leaves it), the second as solved. A third query,
    # whose mass record is infeasible, is not solved again.
    times, masses = (
        read_chunk(FORWARD / "validation_time.npz"),
        read_chunk(FORWARD / "validation_mass.npz"),
    )
    where = {row.tobytes(): j for j, row in enumerate(masses.inputs)}
    rows = [where.get(row.tobytes(), -1) for row in times.inputs]
    optimal = [i for i, j in enumerate(rows) if j >= 0 and masses.status[j] == STATUS_OPTIMAL]
    infeasible = next(
        i for i, j in enumerate(rows) if j >= 0 and masses.status[j] != STATUS_OPTIMAL
    )
    picked = [29, next(i for i in optimal if i != 29), infeasible]
    assert picked[0] in optimal
    m_rows = [rows[i] for i in picked]

    def subset(chunk: Chunk, idx: list[int]) -> Chunk:
        return Chunk(chunk.inputs[idx], chunk.labels[idx].copy(), chunk.status[idx],
                     {k: v[idx] for k, v in chunk.aux.items()}, {})  # fmt: skip

    mass = subset(masses, m_rows)
    truth = mass.labels.copy()
    mass.labels[0] *= 1.3
    write_chunk(tmp_path / "set_time.npz", subset(times, picked))
    write_chunk(tmp_path / "set_mass.npz", mass)
    argv = ["recheck", "--time", str(tmp_path / "set_time.npz"), "--mass",
            str(tmp_path / "set_mass.npz"), "--mass-starts", "1", "--out", str(tmp_path / "chunks"),
            "--workers", "0", "--export", str(tmp_path / "new")]  # fmt: skip
    assert main(argv) == 0
    new_mass, new_time = (
        read_chunk(tmp_path / "new_mass.npz"),
        read_chunk(tmp_path / "new_time.npz"),
    )
    assert new_mass.meta["mass_recheck"]["cheaper"] == 1
    assert new_mass.meta["mass_recheck"]["mass_records"] == 2
    assert new_mass.labels[0] == pytest.approx(truth[0], rel=1e-6)
    aux = new_mass.aux
    rep = replay_record(new_mass.inputs[0], aux["costates"][0], aux["unit_length"][0],
                        float(new_mass.labels[0]), False)  # fmt: skip
    assert rep.position < REPLAY_TOL and rep.velocity < REPLAY_TOL and rep.label < REPLAY_TOL
    # The right label, the infeasible record and every minimum time stay as they were.
    assert new_mass.labels[1] == truth[1] and new_mass.status.tolist() == mass.status.tolist()
    assert np.array_equal(new_time.labels, times.labels[picked])
    # A second pass over the rechecked files keeps the first pass's counts.
    apply_recheck(tmp_path / "new_time.npz", tmp_path / "new_mass.npz", tmp_path / "chunks",
                  tmp_path / "again", mass_only=True)  # fmt: skip
    passes = read_chunk(tmp_path / "again_mass.npz").meta["mass_recheck"]
    assert [p["cheaper"] for p in passes] == [1, 0]


@pytest.mark.parametrize("min_ratio", [0.0, 2.0, 2.9])
def test_mass_recheck_picks_long_flights(min_ratio: float) -> None:
    # Optimal minimum-mass records at tof/tmin >= min_ratio, found from the
    # time file's own tof and tmin.
    files = FORWARD / "validation_time.npz", FORWARD / "validation_mass.npz"
    times, masses = read_chunk(files[0]), read_chunk(files[1])
    optimal = {row.tobytes() for row, st in zip(masses.inputs, masses.status, strict=True)
               if st == STATUS_OPTIMAL}  # fmt: skip
    ratio = times.inputs[:, 12] / times.labels
    want = [i for i, row in enumerate(times.inputs)
            if row.tobytes() in optimal and ratio[i] >= min_ratio]  # fmt: skip
    got = mass_recheck_indices(*files, min_ratio)
    assert got == want and 0 < len(got) <= 2080


@pytest.mark.parametrize(
    ("extra", "message"),
    [(["--min-ratio", "2"], "needs --mass-starts"),
     (["--mass-starts", "1", "--min-ratio", "1e9"], "no records")],
)  # fmt: skip
def test_recheck_refuses_an_empty_or_unpicked_run(
    tmp_path: Path, extra: list[str], message: str
) -> None:
    argv = ["recheck", "--time", str(FORWARD / "validation_time.npz"), "--mass",
            str(FORWARD / "validation_mass.npz"), "--out", str(tmp_path / "c"), *extra]  # fmt: skip
    with pytest.raises(SystemExit, match=message):
        main(argv)
    assert not (tmp_path / "c").exists()
