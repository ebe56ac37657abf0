"""The velorin command end to end: outputs against the module's own batch functions."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import velorin
from velorin_tools.cli import FEATURE_COLUMNS, TRANSFER_COLUMNS, main

# The worked example (an ellipse with a = 1.5, e = 1/3), the same with an
# out-of-plane departure velocity, and a time of flight that has no arc.
TRANSFERS = np.array(
    [
        [
            1,
            0,
            0,
            0,
            1,
            0,
            0,
            4 / 3,
            0,
            -0.8660254037844386,
            0,
            0,
            1.6840665807293127,
            2,
            0.5,
            3,
            1,
        ],
        [
            1,
            0,
            0,
            0,
            1,
            0.2,
            0,
            4 / 3,
            0,
            -0.8660254037844386,
            0,
            0,
            1.6840665807293127,
            2,
            0.5,
            3,
            1,
        ],
        [1, 0, 0, 0, 1, 0.2, 0, 4 / 3, 0, -0.8660254037844386, 0, 0, -1.0, 2, 0.5, 3, 1],
        [1.2, 0.3, 0.1, -0.2, 0.9, 0.05, -0.5, 1.1, 0.2, -0.8, -0.3, 0.1, 2.5, 1.5, 0.7, 2.0, 1],
    ]
)


def csv_of(rows: np.ndarray, header: str | None = ",".join(TRANSFER_COLUMNS)) -> str:
    lines = ["# transfers, one per line"] + ([header] if header else [])
    lines += [",".join(repr(float(v)) for v in row) for row in rows]
    return "\n".join(lines) + "\n"


def read_csv(text: str) -> tuple[list[str], np.ndarray]:
    header, *rows = text.strip().split("\n")
    return header.split(","), np.array([[float(v) for v in r.split(",")] for r in rows])


@pytest.fixture
def transfers(tmp_path) -> Path:
    path = tmp_path / "transfers.csv"
    path.write_text(csv_of(TRANSFERS))
    return path


def expected_predictions(model_dir: Path, rows: np.ndarray = TRANSFERS) -> np.ndarray:
    features = velorin.nn_input_1_rotate_lambert_batch(rows)
    predictor = velorin.EigenFastPredictor(str(model_dir))
    return np.column_stack(
        (
            predictor.fast_predict_batch(features, bounded=False),
            predictor.fast_predict_batch_tmin(features),
        )
    )


def models(directory: Path) -> list[str]:
    """Both model options naming one directory."""
    return ["--delta-v-model", str(directory), "--tmin-model", str(directory)]


def velorin_command(*args: str) -> subprocess.CompletedProcess[str]:
    executable = shutil.which("velorin")
    assert executable, "the console script is installed with the package"
    return subprocess.run([executable, *args], capture_output=True, text=True, check=False)


def test_predict_writes_the_modules_predictions(tmp_path, transfers, shared_model_dir):
    out = tmp_path / "predictions.csv"
    result = velorin_command(
        "predict",
        str(transfers),
        *models(shared_model_dir),
        "-o",
        str(out),
        "--status",
        "-j",
        "2",
    )
    assert result.returncode == 0, result.stderr
    assert "1 of 4 rows have no Lambert arc" in result.stderr and "line 5" in result.stderr
    names, values = read_csv(out.read_text())
    assert names == ["delta_v", "min_time", "in_domain", "status"]
    np.testing.assert_array_equal(values[:, :2], expected_predictions(shared_model_dir))
    assert list(values[:, 3]) == [1, 1, -1, 1]
    # Unit-scale transfers are far outside the trained box, and the note says so.
    assert list(values[:, 2]) == [0, 0, 0, 0]
    assert "note: 4 of 4 rows are outside the default models' domain" in result.stderr


def test_predict_without_models_uses_both_default_models_on_one_feature_list(tmp_path):
    # SI transfers from the held-out set: both columns come from the same
    # feature lists, each from its own default model.
    heldout = Path(__file__).resolve().parents[1] / "data" / "heldout" / "mass.npz"
    with np.load(heldout) as data:
        rows = data["inputs"][:5]
    path = tmp_path / "si.csv"
    path.write_text(csv_of(rows))
    result = velorin_command("predict", str(path))
    assert result.returncode == 0, result.stderr
    names, values = read_csv(result.stdout)
    assert names == ["delta_v", "min_time", "in_domain"]
    from velorin_tools import default_model_dir

    delta_v = velorin.EigenFastPredictor(str(default_model_dir("delta_v")))
    tmin = velorin.EigenFastPredictor(str(default_model_dir("tmin")))
    features = velorin.nn_input_1_rotate_lambert_batch(rows)
    expected = np.column_stack(
        (
            delta_v.fast_predict_batch(features, bounded=False),
            tmin.fast_predict_batch_tmin(features),
        )
    )
    np.testing.assert_array_equal(values[:, :2], expected)
    # The command's column is the domain check of the same records.
    from velorin_tools import domain

    checked = domain.check(rows, features, delta_v=expected[:, 0])
    np.testing.assert_array_equal(values[:, 2], checked.in_domain)


def test_each_column_comes_from_its_own_model(tmp_path, shared_model_dir, capsys):
    from conftest import random_model, write_model_files

    other = write_model_files(tmp_path / "other", random_model(seed=7))
    path = tmp_path / "t.csv"
    path.write_text(csv_of(TRANSFERS))
    args = ["--delta-v-model", str(shared_model_dir), "--tmin-model", str(other)]
    assert main(["predict", str(path), *args]) == 0
    _, values = read_csv(capsys.readouterr().out)
    features = velorin.nn_input_1_rotate_lambert_batch(TRANSFERS)
    np.testing.assert_array_equal(
        values[:, 0],
        velorin.EigenFastPredictor(str(shared_model_dir)).fast_predict_batch(
            features, bounded=False
        ),
    )
    np.testing.assert_array_equal(
        values[:, 1], velorin.EigenFastPredictor(str(other)).fast_predict_batch_tmin(features)
    )


def test_features_to_standard_output(transfers):
    result = velorin_command("features", str(transfers), "-j", "1")
    assert result.returncode == 0
    names, values = read_csv(result.stdout)
    assert names == list(FEATURE_COLUMNS)
    np.testing.assert_array_equal(values, velorin.nn_input_1_rotate_lambert_batch(TRANSFERS))


def test_numpy_files_in_and_out_and_predict_from_features(tmp_path, shared_model_dir, capsys):
    np.save(tmp_path / "t.npy", TRANSFERS)
    assert main(["features", str(tmp_path / "t.npy"), "-o", str(tmp_path / "f.npy")]) == 0
    features = np.load(tmp_path / "f.npy")
    np.testing.assert_array_equal(features, velorin.nn_input_1_rotate_lambert_batch(TRANSFERS))
    args = [str(tmp_path / "f.npy"), "--from-features", *models(shared_model_dir)]
    assert main(["predict", *args, "-o", str(tmp_path / "p.npy")]) == 0
    np.testing.assert_array_equal(
        np.load(tmp_path / "p.npy"), expected_predictions(shared_model_dir)
    )
    assert "row 2" in capsys.readouterr().err


def test_columns_are_taken_by_header_names(tmp_path, shared_model_dir, capsys):
    order = np.random.default_rng(0).permutation(17)
    shuffled = np.column_stack((TRANSFERS[:, order], np.arange(4)))
    header = ",".join([TRANSFER_COLUMNS[i].upper() for i in order] + ["id"])
    path = tmp_path / "t.csv"
    path.write_text(csv_of(shuffled, header))
    assert main(["predict", str(path), *models(shared_model_dir)]) == 0
    _, values = read_csv(capsys.readouterr().out)
    np.testing.assert_array_equal(values[:, :2], expected_predictions(shared_model_dir))


def replace_cell(text: str, line: int, column: int, value: str) -> str:
    lines = text.split("\n")
    fields = lines[line - 1].split(",")
    fields[column - 1] = value
    lines[line - 1] = ",".join(fields)
    return "\n".join(lines)


TEXT = csv_of(TRANSFERS)
BAD_INPUTS = {
    "not-a-number": (
        replace_cell(TEXT, 4, 9, "zz"),
        "line 4, column 9 (r2_z): 'zz' is not a number",
    ),
    "not-finite": (
        replace_cell(TEXT, 6, 13, "nan"),
        "line 6, column 13 (tof): nan is not a finite",
    ),
    # inf parses as a number, so the fast reader finds it and names its line.
    "infinite": (
        replace_cell(TEXT, 5, 16, "-inf"),
        "line 5, column 16 (exhaust_speed): -inf is not a finite",
    ),
    "empty-cell": (replace_cell(TEXT, 3, 1, ""), "line 3, column 1 (r1_x): '' is not a number"),
    "short-line": (TEXT.replace(",1.0\n", "\n", 1), "line 3: 16 values, expected 17"),
    "header-lacks": (TEXT.replace("exhaust_speed", "c").replace(",mu", ",mu,x"),
                     "line 2: the header has 18 columns and lacks exhaust_speed"),
}  # fmt: skip


@pytest.mark.parametrize("text, message", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_input_names_file_line_and_column(tmp_path, shared_model_dir, capsys, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    for command in (["features"], ["predict", *models(shared_model_dir)]):
        assert main([*command, str(path), "-o", str(tmp_path / "out.csv")]) == 1
        err = capsys.readouterr().err
        assert f"error: {path}, {message}" in err
        assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: d / "missing.csv", "cannot read"),
        (
            lambda d: np.save(d / "x.npy", np.zeros((3, 16))) or d / "x.npy",
            r"shape (3, 16), expected (n, 17)",
        ),
        (lambda d: ((d / "x.npy").write_text("not numpy"), d / "x.npy")[1], "not a numpy array"),
    ],
    ids=["missing", "npy-shape", "npy-garbage"],
)
def test_unreadable_inputs_fail_with_status_1(tmp_path, capsys, make, message):
    assert main(["features", str(make(tmp_path))]) == 1
    assert message in capsys.readouterr().err


def test_a_bad_model_directory_points_to_check_model(tmp_path, transfers, model_dir, capsys):
    (model_dir / "layer3_weight.csv").write_text("1,2\n")
    for option in ("--delta-v-model", "--tmin-model"):
        assert main(["predict", str(transfers), option, str(model_dir)]) == 1
        err = capsys.readouterr().err
        assert f"cannot load the {option} directory" in err
        assert "layer3 weight has incorrect dimension" in err and "velorin check-model" in err


@pytest.mark.parametrize(
    "args",
    [
        ["predict", "t.csv", "-j", "-1"],
        ["predict"],
        ["frobnicate"],
        # One model for both columns is gone: each column names its model.
        ["predict", "t.csv", "-m", "m"],
    ],
    ids=["negative-threads", "no-input", "unknown-command", "single-model-option"],
)
def test_wrong_command_lines_exit_with_status_2(transfers, args):
    args = [str(transfers) if a == "t.csv" else a for a in args]
    result = velorin_command(*args)
    assert result.returncode == 2
    assert "error:" in result.stderr


def test_check_model_lists_every_problem(model_dir):
    ok = velorin_command("check-model", str(model_dir))
    assert ok.returncode == 0 and "ok, a loadable model" in ok.stdout
    (model_dir / "X_scale.csv").write_text("0," * 15 + "1\n")
    (model_dir / "layer2_bias.csv").unlink()
    (model_dir / "layer7_weight.csv").write_text("1,2\n3\n")
    result = velorin_command("check-model", str(model_dir))
    assert result.returncode == 1
    lines = result.stdout.strip().split("\n")
    # A zero scale makes every prediction NaN; without a manifest the
    # directory is checked unverified, which a note says first.
    assert [line.split(": ")[0:2] for line in lines[:4]] == [
        [str(model_dir / "manifest.json"), "note"],
        [str(model_dir / "X_scale.csv"), "error"],
        [str(model_dir / "layer2_bias.csv"), "error"],
        [str(model_dir / "layer7_weight.csv"), "error"],
    ]
    assert lines[-1] == f"{model_dir}: 3 error(s), 0 warning(s)"


def test_help_shows_examples():
    result = velorin_command("--help")
    assert result.returncode == 0
    assert "velorin predict transfers.csv -o predictions.csv" in result.stdout
    assert "--delta-v-model dv/ --tmin-model tmin/" in result.stdout
    assert "exit status: 0 success, 1" in result.stdout
