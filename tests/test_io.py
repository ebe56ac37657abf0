"""Tables in and out: the fast CSV reader agrees with the line reader, Parquet, progress counts."""

from __future__ import annotations

import io
import subprocess
import sys

import numpy as np
import pytest
import velorin
from test_cli import TRANSFERS, csv_of, models
from velorin_tools import io as tables
from velorin_tools.cli import TRANSFER_COLUMNS, main

pq = pytest.importorskip("pyarrow.parquet")
pa = pytest.importorskip("pyarrow")


def random_rows(n: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    # Values of every size, so that the text of each double is exercised.
    return rng.standard_normal((n, 17)) * 10.0 ** rng.integers(-12, 20, (n, 17))


def line_reader(text: str) -> np.ndarray:
    return tables._read_csv_lines(io.StringIO(text), "x", TRANSFER_COLUMNS).values


# Texts both readers take; the fast one hands the irregular ones to the line reader.
REGULAR = {"header", "comment-and-header", "no-header", "crlf", "extra-named-column"}
LAYOUTS = {
    "header": lambda rows: csv_of(rows).split("\n", 1)[1],
    "comment-and-header": lambda rows: csv_of(rows),
    "no-header": lambda rows: csv_of(rows, header=None),
    "crlf": lambda rows: csv_of(rows).replace("\n", "\r\n"),
    "blank-line-inside": lambda rows: csv_of(rows).replace("\n", "\n\n", 5),
    "comment-inside": lambda rows: csv_of(rows).replace("\n", "\n# note\n", 4),
    "spaces": lambda rows: csv_of(rows).replace(",", " , "),
    "extra-named-column": lambda rows: csv_of(np.column_stack((rows, np.arange(len(rows)))),
                                              ",".join(TRANSFER_COLUMNS) + ",id"),
}  # fmt: skip


@pytest.mark.parametrize("name, layout", LAYOUTS.items(), ids=LAYOUTS.keys())
def test_both_readers_give_the_same_doubles_and_lines(tmp_path, monkeypatch, name, layout):
    rows = random_rows(300)
    text = layout(rows)
    path = tmp_path / "t.csv"
    path.write_bytes(text.encode())
    with monkeypatch.context() as patch:
        if name in REGULAR:  # read by pyarrow alone
            patch.setattr(tables, "_read_csv_lines", None)
        table = tables.read_table(str(path), TRANSFER_COLUMNS)
    assert table.values.tobytes() == rows.tobytes()
    assert table.values.tobytes() == line_reader(text.replace("\r\n", "\n")).tobytes()
    # Row origins are the file's own line numbers.
    lines = text.replace("\r\n", "\n").split("\n")
    for row in (0, 150, 299):
        number = int(table.origin(row).split()[1])
        assert lines[number - 1].replace(" ", "").startswith(repr(float(rows[row, 0])))


def test_nan_and_inf_are_numbers_to_the_fast_reader(tmp_path, monkeypatch):
    # Feature lists of failed solves hold NaN: such files must not fall back.
    rows = random_rows(50, seed=3)
    rows[[3, 7], 2], rows[9, 0] = np.nan, -np.inf
    path = tmp_path / "f.csv"
    path.write_text(csv_of(rows))
    monkeypatch.setattr(tables, "_read_csv_lines", None)
    values = tables.read_table(str(path), TRANSFER_COLUMNS, finite=False).values
    np.testing.assert_array_equal(values, rows)
    with pytest.raises(tables.TableError, match="line 6, column 3 .r1_z.: nan is not a finite"):
        tables.read_table(str(path), TRANSFER_COLUMNS)


def test_written_csv_and_parquet_read_back_bit_for_bit(tmp_path):
    rows = random_rows(1000, seed=1)
    columns = {name: rows[:, k] for k, name in enumerate(TRANSFER_COLUMNS)}
    for name in ("t.csv", "t.parquet", "t.npy"):
        tables.write_table(str(tmp_path / name), columns)
        assert tables.read_table(str(tmp_path / name), TRANSFER_COLUMNS).values.tobytes() == (
            rows.tobytes()
        )
    assert (tmp_path / "t.csv").read_text().split("\n")[0] == ",".join(TRANSFER_COLUMNS)


def test_parquet_columns_are_taken_by_name(tmp_path, shared_model_dir, capsys):
    order = np.random.default_rng(2).permutation(17)
    frame = {TRANSFER_COLUMNS[k].upper(): TRANSFERS[:, k] for k in order} | {"id": np.arange(4)}
    pq.write_table(pa.table(frame), tmp_path / "t.parquet")
    out = tmp_path / "p.parquet"
    assert main(["predict", str(tmp_path / "t.parquet"), *models(shared_model_dir),
                 "--status", "-o", str(out)]) == 0  # fmt: skip
    written = pq.read_table(out)
    assert written.schema.names == ["delta_v", "min_time", "in_domain", "status"]
    assert str(written.schema.field("status").type) == "int32"
    features = velorin.nn_input_1_rotate_lambert_batch(TRANSFERS)
    expected = velorin.EigenFastPredictor(str(shared_model_dir)).fast_predict_batch(
        features, bounded=False
    )
    assert written.column("delta_v").to_numpy().tobytes() == expected.tobytes()
    assert "row 2" in capsys.readouterr().err


@pytest.mark.parametrize(
    "table, message",
    [
        (lambda: pa.table({"a": np.zeros(3)}), "the file has 1 columns and lacks r1_x"),
        (
            lambda: pa.table({n: pa.array([1.0, None, 2.0]) for n in TRANSFER_COLUMNS}),
            "row 1, column 1 (r1_x): null is not a number",
        ),
        (
            lambda: pa.table({n: ["x"] for n in TRANSFER_COLUMNS}),
            "column 'r1_x': type string, expected real numbers",
        ),
        (
            lambda: pa.table({n: [np.inf if n == "tof" else 1.0] for n in TRANSFER_COLUMNS}),
            "row 0, column 13 (tof): inf is not a finite number",
        ),
    ],
    ids=["missing-columns", "null", "strings", "infinite"],
)
def test_bad_parquet_names_row_and_column(tmp_path, capsys, table, message):
    path = tmp_path / "bad.parquet"
    pq.write_table(table(), path)
    assert main(["features", str(path)]) == 1
    assert f"error: {path}" in (err := capsys.readouterr().err) and message in err


def test_progress_counts_each_stage_once_from_the_first_block(tmp_path, shared_model_dir):
    rows = np.tile(TRANSFERS[[0, 1, 3]], (30_000, 1))
    path = tmp_path / "t.csv"
    path.write_text(csv_of(rows))
    result = subprocess.run(
        [sys.executable, "-m", "velorin_tools", "predict", str(path), *models(shared_model_dir),
         "--progress", "-o", str(tmp_path / "p.csv")],
        capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    frames = result.stderr.replace("\n", "\r").split("\r")
    stages = {f.split()[0] for f in frames if "[" in f}
    assert stages == {"read", "features", "predict", "write"}
    n = len(rows)
    for stage in ("features", "predict", "write"):
        counts = [f.split("] ")[1].split()[0] for f in frames if f.startswith(stage)]
        assert counts[0] == f"0/{n}" and counts[-1] == f"{n}/{n}", stage
        assert all(int(c.split("/")[0]) <= n for c in counts)
    size = path.stat().st_size / 1e6
    read = [f for f in frames if f.startswith("read")]
    assert read[0].endswith("(0%)") and f"/{size:.0f} MB (100%)" in read[-1]
    assert len(open(tmp_path / "p.csv").readlines()) == n + 1


def test_standard_input_and_output(shared_model_dir):
    result = subprocess.run(
        [sys.executable, "-m", "velorin_tools", "features", "-"],
        input=csv_of(TRANSFERS), capture_output=True, text=True, check=False,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    header, *lines = result.stdout.strip().split("\n")
    values = np.array([[float(v) for v in line.split(",")] for line in lines])
    np.testing.assert_array_equal(values, velorin.nn_input_1_rotate_lambert_batch(TRANSFERS))
    assert "line 5" in result.stderr  # the failed solve, numbered in the piped text
