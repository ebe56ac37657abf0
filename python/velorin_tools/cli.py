"""The ``velorin`` command: predictions and feature lists from a file of transfers.

Exit status: 0 on success, 1 when the input, the model or an output cannot be
used (the message names the file, line and column), 2 for a wrong command
line.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from .model_files import MANIFEST_FILE, check_model_dir

#: Columns of a transfer description, the 17 values ``nn_input_1_rotate_lambert`` takes.
TRANSFER_COLUMNS: tuple[str, ...] = (
    "r1_x", "r1_y", "r1_z", "v1_x", "v1_y", "v1_z",
    "r2_x", "r2_y", "r2_z", "v2_x", "v2_y", "v2_z",
    "tof", "mass", "thrust", "exhaust_speed", "mu",
)  # fmt: skip

#: Columns of a feature list, the 18 values ``nn_input_1_rotate_lambert`` returns.
FEATURE_COLUMNS: tuple[str, ...] = (
    "semi_major_axis", "eccentricity", "cos_true_anomaly", "sin_true_anomaly",
    "mismatch1", "mismatch2",
    "cos_azimuth1", "sin_azimuth1", "cos_polar1", "sin_polar1",
    "cos_azimuth2", "sin_azimuth2", "cos_polar2", "sin_polar2",
    "tof", "acceleration", "exhaust_speed", "mu",
)  # fmt: skip

PREDICTION_COLUMNS = ("delta_v", "min_time")

# Rows computed per step: the granularity of the progress bar.
_CHUNK_ROWS = 65536
# Inputs longer than this show a progress bar when standard error is a terminal.
_PROGRESS_ROWS = 200_000

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


def default_model_dir() -> Path | None:
    """The Δv model directory used when ``--model`` is not given.

    The package's default Δv model; the minimum time then comes from its
    default tmin model (:func:`velorin_tools.default_model_dir`), asked with
    the departure orbit's period as the time of flight. Both take SI inputs.
    """
    from . import default_model_dir as shipped

    return shipped("delta_v")


def _default_tmin_dir() -> Path:
    from . import default_model_dir as shipped

    return shipped("tmin")


class CommandError(Exception):
    """A failure reported as ``velorin CMD: error: MESSAGE`` with exit status 1."""

    exit_status = EXIT_FAILURE


class UsageError(CommandError):
    """A command line that cannot work, found after parsing: exit status 2."""

    exit_status = EXIT_USAGE


# ---------------------------------------------------------------------------
# Input


class Table:
    """Rows of numbers read from a file, with where each row came from.

    Attributes
    ----------
    values : ndarray of float64, shape (n, columns)
    origins : list of str
        ``"line 7"`` for CSV rows, ``"row 6"`` for rows of a numpy file:
        what a message about row i names.
    """

    def __init__(self, values: npt.NDArray[np.float64], origins: list[str]) -> None:
        self.values = values
        self.origins = origins


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _column_label(names: Sequence[str], column: int) -> str:
    if column < len(names):
        return f"column {column + 1} ({names[column]})"
    return f"column {column + 1}"


def _read_csv(source: IO[str], label: str, names: Sequence[str], finite: bool) -> Table:
    """A CSV of ``len(names)`` columns: optional header, ``#`` comments, blank lines skipped."""
    count = len(names)
    lines: list[str] = []
    numbers: list[int] = []
    header: list[str] | None = None
    header_line = 0
    for number, raw in enumerate(source, start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if header is None and not lines and not all(map(_is_number, line.split(","))):
            header = [field.strip() for field in line.split(",")]
            header_line = number
            continue
        lines.append(line)
        numbers.append(number)
    order = list(range(count))
    column_names = list(names)
    fields_per_line = count
    if header is not None:
        known = {name.lower(): i for i, name in enumerate(header)}
        if all(name in known for name in names):
            # A header naming every column: columns are taken by name, others ignored.
            order = [known[name] for name in names]
            column_names = header
            fields_per_line = len(header)
        elif len(header) == count:
            column_names = header
        else:
            missing = [name for name in names if name not in known]
            raise CommandError(
                f"{label}, line {header_line}: the header has {len(header)} columns and lacks "
                f"{', '.join(missing)}; give the {count} columns {','.join(names)} "
                "by these names, or in this order with any names or no header"
            )
    if not lines:
        return Table(np.empty((0, count)), [])
    values = np.empty((len(lines), count))
    for row, (line, number) in enumerate(zip(lines, numbers, strict=True)):
        fields = line.split(",")
        if len(fields) != fields_per_line:
            raise CommandError(
                f"{label}, line {number}: {len(fields)} values, expected {fields_per_line} "
                f"({','.join(column_names)})"
            )
        for column, source_column in enumerate(order):
            text = fields[source_column].strip()
            try:
                value = float(text)
            except ValueError:
                raise CommandError(
                    f"{label}, line {number}, {_column_label(column_names, source_column)}: "
                    f"{text!r} is not a number"
                ) from None
            values[row, column] = value
    table = Table(values, [f"line {n}" for n in numbers])
    if finite:
        _require_finite(table, label, column_names, order)
    return table


def _require_finite(
    table: Table, label: str, names: Sequence[str], order: Sequence[int] | None = None
) -> None:
    bad = np.argwhere(~np.isfinite(table.values))
    if bad.size:
        row, column = (int(v) for v in bad[0])
        shown = order[column] if order is not None else column
        raise CommandError(
            f"{label}, {table.origins[row]}, {_column_label(names, shown)}: "
            f"{float(table.values[row, column])!r} is not a finite number"
        )


def read_table(path: str, names: Sequence[str], *, finite: bool = True) -> Table:
    """Read a CSV or ``.npy`` file of ``len(names)`` columns; ``-`` reads CSV from stdin.

    Raises
    ------
    CommandError
        The file cannot be read, or a value is missing, not a number or not
        finite; the message names the file, the line (or row) and the column.
    """
    if path == "-":
        return _read_csv(sys.stdin, "<stdin>", names, finite)
    label = path
    try:
        if path.endswith(".npy"):
            array = np.load(path, allow_pickle=False)
        else:
            with open(path, encoding="utf-8", newline="") as file:
                return _read_csv(file, label, names, finite)
    except OSError as error:
        raise CommandError(f"cannot read {path!r}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise CommandError(f"{label}: not a text file ({error.reason})") from None
    except ValueError as error:
        raise CommandError(f"{label}: not a numpy array file ({error})") from None
    if array.ndim == 1 and array.size == len(names):
        array = array.reshape(1, -1)
    if array.ndim != 2 or array.shape[1] != len(names):
        raise CommandError(f"{label}: shape {array.shape}, expected (n, {len(names)})")
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise CommandError(f"{label}: dtype {array.dtype}, expected real numbers")
    table = Table(array.astype(np.float64), [f"row {i}" for i in range(array.shape[0])])
    if finite:
        _require_finite(table, label, names)
    return table


# ---------------------------------------------------------------------------
# Output


def _format_rows(values: npt.NDArray[np.float64], integer_columns: Sequence[int]) -> Iterator[str]:
    integer = set(integer_columns)
    for row in values.tolist():
        # repr: the shortest text that reads back to the same double.
        yield (",".join(str(int(v)) if i in integer else repr(v) for i, v in enumerate(row)) + "\n")


def write_table(
    path: str | None,
    values: npt.NDArray[np.float64],
    names: Sequence[str],
    integer_columns: Sequence[int] = (),
) -> None:
    """Write a CSV with a header (to stdout when ``path`` is None or ``-``) or a ``.npy`` file."""
    if path is not None and path != "-" and path.endswith(".npy"):
        try:
            np.save(path, values)
        except OSError as error:
            raise CommandError(f"cannot write {path!r}: {error.strerror or error}") from None
        return
    if path is None or path == "-":
        _write_csv(sys.stdout, values, names, integer_columns)
        return
    try:
        with open(path, "w", encoding="ascii", newline="\n") as file:
            _write_csv(file, values, names, integer_columns)
    except OSError as error:
        raise CommandError(f"cannot write {path!r}: {error.strerror or error}") from None


def _write_csv(
    out: IO[str],
    values: npt.NDArray[np.float64],
    names: Sequence[str],
    integer_columns: Sequence[int],
) -> None:
    out.write(",".join(names) + "\n")
    out.writelines(_format_rows(values, integer_columns))
    out.flush()


# ---------------------------------------------------------------------------
# Progress


class Progress:
    """A one-line progress bar on standard error, drawn only when enabled."""

    def __init__(self, total: int, label: str, enabled: bool) -> None:
        self.total, self.label, self.enabled = total, label, enabled
        self.done = 0

    def advance(self, rows: int) -> None:
        self.done += rows
        if self.enabled:
            fraction = self.done / self.total if self.total else 1.0
            bar = "#" * int(30 * fraction)
            sys.stderr.write(
                f"\r{self.label} [{bar:<30}] {self.done}/{self.total} rows ({fraction:.0%})"
            )
            if self.done >= self.total:
                sys.stderr.write("\n")
            sys.stderr.flush()


def _show_progress(choice: bool | None, rows: int) -> bool:
    if choice is not None:
        return choice
    return rows > _PROGRESS_ROWS and sys.stderr.isatty()


def _in_chunks(
    rows: npt.NDArray[np.float64],
    compute: Callable[[npt.NDArray[np.float64]], npt.NDArray[Any]],
    progress: Progress,
) -> list[npt.NDArray[Any]]:
    parts = []
    for start in range(0, rows.shape[0], _CHUNK_ROWS):
        chunk = rows[start : start + _CHUNK_ROWS]
        parts.append(compute(chunk))
        progress.advance(chunk.shape[0])
    return parts


# ---------------------------------------------------------------------------
# Commands


def _velorin() -> Any:
    try:
        import velorin
    except ImportError as error:
        raise CommandError(f"the velorin extension cannot be imported: {error}") from None
    return velorin


def _features(
    table: Table, threads: int, progress: Progress, command: str
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int32]]:
    velorin = _velorin()
    if table.values.shape[0] == 0:
        return np.empty((0, len(FEATURE_COLUMNS))), np.empty(0, np.int32)
    parts = _in_chunks(
        table.values,
        lambda chunk: np.column_stack(
            velorin.nn_input_1_rotate_lambert_batch(chunk, threads=threads, return_status=True)
        ),
        progress,
    )
    joined = np.concatenate(parts)
    features = np.ascontiguousarray(joined[:, : len(FEATURE_COLUMNS)])
    status = joined[:, len(FEATURE_COLUMNS)].astype(np.int32)
    failed = np.flatnonzero(status < 1)
    if failed.size:
        shown = ", ".join(table.origins[i] for i in failed[:5])
        more = f" and {failed.size - 5} more" if failed.size > 5 else ""
        sys.stderr.write(
            f"velorin {command}: warning: {failed.size} of {status.size} rows have no Lambert arc "
            f"(time of flight not positive, or no convergence); their outputs are NaN: "
            f"{shown}{more}\n"
        )
    return features, status


def _load_predictor(model: str | None) -> Any:
    if model is None:
        default = default_model_dir()
        if default is None:
            raise UsageError("no model directory: give one with -m/--model DIR")
        model = str(default)
    velorin = _velorin()
    try:
        return velorin.EigenFastPredictor(os.fsencode(model))
    except RuntimeError as error:
        raise CommandError(
            f"cannot load the model directory {model!r}: {error} "
            f"(run 'velorin check-model {model}' for every problem)"
        ) from None


def run_predict(args: argparse.Namespace) -> int:
    predictor = _load_predictor(args.model)
    # Without --model the minimum time comes from the default tmin model,
    # whose feature lists are built on a one-departure-period Lambert arc.
    defaults = args.model is None
    tmin_predictor = _load_predictor(str(_default_tmin_dir())) if defaults else predictor
    names = FEATURE_COLUMNS if args.from_features else TRANSFER_COLUMNS
    # Feature lists of failed solves hold NaN by design; transfers must be finite.
    table = read_table(args.input, names, finite=not args.from_features)
    n = table.values.shape[0]
    progress = Progress(n, "predict", _show_progress(args.progress, n))
    if args.from_features:
        features, status = table.values, np.ones(n, np.int32)
        tmin_features = features
    else:
        # The feature step is the cheaper one; the bar counts both passes as one.
        progress.total = 2 * n
        features, status = _features(table, args.threads, progress, "predict")
        tmin_features = features
        if defaults and n:
            from .features import with_tmin_time_of_flight

            tmin_features = _velorin().nn_input_1_rotate_lambert_batch(
                with_tmin_time_of_flight(table.values), threads=args.threads
            )
    width = features.shape[1]
    columns: list[npt.NDArray[np.float64]] = []
    if n:
        predicted = _in_chunks(
            np.hstack((features, tmin_features)),
            lambda chunk: np.column_stack(
                (
                    predictor.fast_predict_batch(chunk[:, :width], threads=args.threads),
                    tmin_predictor.fast_predict_batch_tmin(chunk[:, width:], threads=args.threads),
                )
            ),
            progress,
        )
        columns.append(np.concatenate(predicted))
    else:
        columns.append(np.empty((0, 2)))
    names_out: list[str] = list(PREDICTION_COLUMNS)
    integer_columns: list[int] = []
    if args.status:
        columns.append(status.astype(np.float64).reshape(-1, 1))
        names_out.append("status")
        integer_columns.append(2)
    write_table(args.output, np.hstack(columns), names_out, integer_columns)
    return EXIT_OK


def run_features(args: argparse.Namespace) -> int:
    table = read_table(args.input, TRANSFER_COLUMNS)
    n = table.values.shape[0]
    progress = Progress(n, "features", _show_progress(args.progress, n))
    features, status = _features(table, args.threads, progress, "features")
    names: list[str] = list(FEATURE_COLUMNS)
    values = features
    integer_columns: list[int] = []
    if args.status:
        values = np.column_stack((features, status.astype(np.float64)))
        names.append("status")
        integer_columns.append(len(FEATURE_COLUMNS))
    write_table(args.output, values, names, integer_columns)
    return EXIT_OK


def run_check_model(args: argparse.Namespace) -> int:
    directory = args.directory
    problems = check_model_dir(directory)
    errors = sum(p.severity == "error" for p in problems)
    warnings = sum(p.severity == "warning" for p in problems)
    verified = not any(p.severity == "note" and p.file == MANIFEST_FILE for p in problems)
    for problem in problems:
        print(f"{os.path.join(directory, problem.file)}: {problem.severity}: {problem.message}")
    if not errors:
        # The extension's own loader has the last word: a disagreement is a
        # problem of its own, reported rather than hidden.
        try:
            _velorin().EigenFastPredictor(os.fsencode(directory))
        except RuntimeError as error:
            print(f"{directory}: error: the extension refuses the directory: {error}")
            errors += 1
        except CommandError as error:
            print(f"{directory}: warning: not checked with the extension: {error}")
            warnings += 1
    if errors:
        print(f"{directory}: {errors} error(s), {warnings} warning(s)")
        return EXIT_FAILURE
    if not args.quiet:
        how = "verified against its manifest" if verified else "unverified (no manifest)"
        print(f"{directory}: ok, a loadable model, {how} ({warnings} warning(s))")
    return EXIT_OK


# ---------------------------------------------------------------------------
# Command line

_DESCRIPTION = """\
Low-thrust transfer estimates from a velorin model directory.

A transfer is 17 comma-separated values per line, in one consistent set of
units: r1_x,r1_y,r1_z,v1_x,v1_y,v1_z (departure state), r2_x,...,v2_z (arrival
state), tof (time of flight), mass, thrust (their ratio is the acceleration),
exhaust_speed, mu (gravitational parameter). A header line is optional; when it
names all 17 columns, columns are taken by name and any others are ignored.
Lines starting with '#' and blank lines are skipped. Files ending in .npy are
read and written as numpy arrays of shape (n, columns).
"""

_EPILOG = """\
examples:
  velorin predict transfers.csv -m model/ -o predictions.csv
  velorin predict transfers.npy -m model/ -o predictions.npy -j 8
  cat transfers.csv | velorin predict - -m model/ > predictions.csv
  velorin features transfers.csv -o features.csv --status
  velorin predict features.csv --from-features -m model/
  velorin check-model model/

exit status: 0 success, 1 unusable input, model or output, 2 wrong command line
"""


def _add_common(parser: argparse.ArgumentParser, input_help: str) -> None:
    parser.add_argument("input", metavar="INPUT", help=input_help)
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write here instead of standard output (.npy: a numpy array)",
    )
    parser.add_argument(
        "-j",
        "--threads",
        type=_non_negative,
        default=0,
        metavar="N",
        help="worker threads; 0 (the default) uses every available core",
    )
    parser.add_argument(
        "--status",
        action="store_true",
        help="add a status column: the Lambert solver's status (1, 2 solved; 0, -1 failed)",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar on standard error "
        f"(default: on a terminal, above {_PROGRESS_ROWS} rows)",
    )


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{value} is negative")
    return value


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="velorin",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    predict = commands.add_parser(
        "predict",
        help="delta-v and minimum transfer time of every transfer",
        description="Predict the delta-v and the minimum transfer time of every transfer: "
        "columns delta_v (speed unit of the input), min_time (its time unit). Transfers "
        "without a Lambert arc give NaN, with a warning naming their lines. Without -m the "
        "package's default models predict, in SI units only (m, s, kg, N, m/s, m^3/s^2 in; "
        "m/s and s out); their min_time is asked with the time of flight set to the departure "
        "orbit's period, except with --from-features, whose lists are used as they are.",
        epilog="examples:\n  velorin predict transfers.csv -o predictions.csv\n"
        "  velorin predict transfers.csv -m model/ -o predictions.csv\n"
        "  velorin predict features.npy --from-features -m model/ -o predictions.npy\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_common(predict, "CSV or .npy file of transfers, or - for CSV on standard input")
    predict.add_argument(
        "-m",
        "--model",
        metavar="DIR",
        help="model directory (24 CSV files) for both columns; default: the package's Δv and "
        "tmin models, which take SI inputs only (m, s, kg, N, m/s, m^3/s^2) and give m/s and s",
    )
    predict.add_argument(
        "--from-features",
        action="store_true",
        help="INPUT holds 18-value feature lists (as 'velorin features' writes) instead of "
        "transfers",
    )
    predict.set_defaults(run=run_predict)

    features = commands.add_parser(
        "features",
        help="the 18-value feature list of every transfer",
        description="Write the feature list the network reads for every transfer: Lambert "
        "arc, velocity mismatches and their directions, passed-through values.",
        epilog="example:\n  velorin features transfers.csv -o features.csv --status\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_common(features, "CSV or .npy file of transfers, or - for CSV on standard input")
    features.set_defaults(run=run_features)

    check = commands.add_parser(
        "check-model",
        help="report every problem of a model directory",
        description="Read all 24 files of a model directory and report every problem, "
        "one line per file: missing, unreadable, not numbers, wrong shape, a SHA-256 or "
        "shape that differs from manifest.json (a directory without one is checked "
        "unverified, with a note), zero X_scale entries (every prediction would be NaN); "
        "warnings for values that load but are probably not meant. Exit status 1 if any "
        "error.",
        epilog="example:\n  velorin check-model model/\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    check.add_argument("directory", metavar="DIR", help="the model directory")
    check.add_argument("-q", "--quiet", action="store_true", help="print only problems")
    check.set_defaults(run=run_check_model)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name; ``sys.argv[1:]`` by default.
    """
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
    except CommandError as error:
        sys.stderr.write(f"velorin {args.command}: error: {error}\n")
        return error.exit_status
    except BrokenPipeError:
        # Output piped into a program that stopped reading (head): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        return 130
    return status


if __name__ == "__main__":
    sys.exit(main())
