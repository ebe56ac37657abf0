"""The ``velorin`` command: predictions and feature lists from a file of transfers.

Exit status: 0 on success, 1 when the input, the model or an output cannot be
used (the message names the file, line and column), 2 for a wrong command
line.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import domain
from . import io as tables
from .io import Progress, Table
from .model_files import MANIFEST_FILE, check_model_dir
from .screen import Predictors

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
# Inputs larger than this show a progress bar when standard error is a terminal.
_PROGRESS_BYTES = 50_000_000
# Rows outside the models' domain named in the command's note.
_SHOWN_REASONS = 3

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


def default_model_dir() -> Path | None:
    """The Δv model directory used when ``--delta-v-model`` is not given.

    The package's default Δv model (:func:`velorin_tools.default_model_dir`);
    the minimum time comes from its default tmin model, on the same feature
    lists. Both take SI inputs.
    """
    from . import default_model_dir as shipped

    return shipped("delta_v")


def _default_dir(kind: str) -> Path:
    from . import default_model_dir as shipped

    return shipped(kind)


class CommandError(Exception):
    """A failure reported as ``velorin CMD: error: MESSAGE`` with exit status 1."""

    exit_status = EXIT_FAILURE


class UsageError(CommandError):
    """A command line that cannot work, found after parsing: exit status 2."""

    exit_status = EXIT_USAGE


# ---------------------------------------------------------------------------
# Input and output


def read_table(
    path: str, names: Sequence[str], *, finite: bool = True, progress: Progress | None = None
) -> Table:
    """Read a CSV, Parquet or ``.npy`` file (:func:`velorin_tools.io.read_table`).

    Raises
    ------
    CommandError
        The file cannot be read, or a value is missing, not a number or not
        finite; the message names the file, the line (or row) and the column.
    """
    try:
        return tables.read_table(path, names, finite=finite, progress=progress)
    except tables.TableError as error:
        raise CommandError(str(error)) from None


def write_table(
    path: str | None, columns: dict[str, npt.NDArray[Any]], progress: Progress | None = None
) -> None:
    """Write CSV (standard output when ``path`` is None or ``-``), Parquet or ``.npy``."""
    try:
        tables.write_table(path, columns, progress=progress)
    except tables.TableError as error:
        raise CommandError(str(error)) from None


def _input_size(path: str) -> int:
    try:
        return 0 if path == "-" else os.path.getsize(path)
    except OSError:
        return 0


def _progress(args: argparse.Namespace) -> Progress:
    choice: bool | None = args.progress
    if choice is None:
        choice = _input_size(args.input) > _PROGRESS_BYTES and sys.stderr.isatty()
    return Progress(choice)


def _in_chunks(
    rows: npt.NDArray[np.float64],
    compute: Callable[[npt.NDArray[np.float64]], npt.NDArray[Any]],
    progress: Progress,
) -> npt.NDArray[Any]:
    parts = []
    for start in range(0, rows.shape[0], _CHUNK_ROWS):
        chunk = rows[start : start + _CHUNK_ROWS]
        parts.append(compute(chunk))
        progress.advance(chunk.shape[0])
    return np.concatenate(parts)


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
    joined = _in_chunks(
        table.values,
        lambda chunk: np.column_stack(
            velorin.nn_input_1_rotate_lambert_batch(chunk, threads=threads, return_status=True)
        ),
        progress,
    )
    features = np.ascontiguousarray(joined[:, : len(FEATURE_COLUMNS)])
    status = joined[:, len(FEATURE_COLUMNS)].astype(np.int32)
    failed = np.flatnonzero(status < 1)
    if failed.size:
        shown = ", ".join(table.origin(int(i)) for i in failed[:5])
        more = f" and {failed.size - 5} more" if failed.size > 5 else ""
        sys.stderr.write(
            f"velorin {command}: warning: {failed.size} of {status.size} rows have no Lambert arc "
            f"(time of flight not positive, or no convergence); their outputs are NaN: "
            f"{shown}{more}\n"
        )
    return features, status


def _load_predictor(model: str | os.PathLike[str], option: str) -> Any:
    velorin = _velorin()
    try:
        return velorin.EigenFastPredictor(os.fsencode(model))
    except RuntimeError as error:
        shown = os.fsdecode(model)
        raise CommandError(
            f"cannot load the {option} directory {shown!r}: {error} "
            f"(run 'velorin check-model {shown}' for every problem)"
        ) from None


def _note_outside_domain(table: Table, checked: domain.DomainCheck, command: str) -> None:
    outside = np.flatnonzero(~checked.in_domain)
    if not outside.size:
        return
    shown = "; ".join(
        f"{table.origin(int(i))}: {reason}"
        for i, reason in zip(
            outside[:_SHOWN_REASONS],
            domain.describe(checked.code[outside[:_SHOWN_REASONS]]),
            strict=True,
        )
    )
    more = f"; and {outside.size - _SHOWN_REASONS} more" if outside.size > _SHOWN_REASONS else ""
    sys.stderr.write(
        f"velorin {command}: note: {outside.size} of {checked.code.size} rows are outside the "
        f"default models' domain (in_domain = 0): {shown}{more}\n"
    )


def run_predict(args: argparse.Namespace) -> int:
    delta_v = _load_predictor(args.delta_v_model or _default_dir("delta_v"), "--delta-v-model")
    tmin = _load_predictor(args.tmin_model or _default_dir("tmin"), "--tmin-model")
    names = FEATURE_COLUMNS if args.from_features else TRANSFER_COLUMNS
    progress = _progress(args)
    # Feature lists of failed solves hold NaN by design; transfers must be finite.
    table = read_table(args.input, names, finite=not args.from_features, progress=progress)
    n = table.values.shape[0]
    if args.from_features:
        features, status = table.values, np.ones(n, np.int32)
    else:
        progress.start("features", n)
        features, status = _features(table, args.threads, progress, "predict")
        progress.finish()
    # One feature list per transfer serves both models.
    progress.start("predict", n)
    models = Predictors(delta_v, tmin)
    predicted = (
        _in_chunks(
            features,
            lambda chunk: np.column_stack(models.predict(chunk, args.threads)),
            progress,
        )
        if n
        else np.empty((0, 2))
    )
    progress.finish()
    columns: dict[str, npt.NDArray[Any]] = {
        "delta_v": predicted[:, 0],
        "min_time": predicted[:, 1],
    }
    if not args.from_features:
        checked = domain.check(table.values, features, status, delta_v=predicted[:, 0])
        _note_outside_domain(table, checked, "predict")
        columns["in_domain"] = checked.in_domain.astype(np.int8)
    if args.status:
        columns["status"] = status
    write_table(args.output, columns, progress)
    return EXIT_OK


def run_features(args: argparse.Namespace) -> int:
    progress = _progress(args)
    table = read_table(args.input, TRANSFER_COLUMNS, progress=progress)
    n = table.values.shape[0]
    progress.start("features", n)
    features, status = _features(table, args.threads, progress, "features")
    progress.finish()
    columns: dict[str, npt.NDArray[Any]] = {
        name: features[:, k] for k, name in enumerate(FEATURE_COLUMNS)
    }
    if args.status:
        columns["status"] = status
    write_table(args.output, columns, progress)
    return EXIT_OK


def _orbit(text: str, option: str) -> Any:
    from .orbits import AU, Orbits

    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 7:
        raise UsageError(
            f"{option} takes 7 comma-separated numbers a_AU,e,i_deg,raan_deg,argp_deg,"
            f"M_deg,epoch_MJD, got {text!r}"
        )
    a, e, i, raan, argp, mean, epoch = values
    try:
        return Orbits(
            a * AU, e, np.radians(i), np.radians(raan), np.radians(argp), np.radians(mean), epoch
        )
    except ValueError as error:
        raise UsageError(f"{option}: {error}") from None


def run_porkchop(args: argparse.Namespace) -> int:
    from .orbits import DAY
    from .screen import Spacecraft, screen_pairs

    try:
        from .plot import porkchop_of_screen
    except ImportError as error:
        raise CommandError(str(error)) from None
    departure = _orbit(args.departure, "--departure")
    arrival = _orbit(args.arrival, "--arrival")
    if not args.end > args.start:
        raise UsageError(f"--end ({args.end}) must be after --start ({args.start})")
    low, high = args.tof
    if not 0 < low < high:
        raise UsageError(f"--tof needs 0 < MIN < MAX days, got {low} {high}")
    epochs = np.linspace(args.start, args.end, args.resolution[0])
    days = np.linspace(low, high, args.resolution[1])
    delta_v = _load_predictor(args.delta_v_model or _default_dir("delta_v"), "--delta-v-model")
    tmin = _load_predictor(args.tmin_model or _default_dir("tmin"), "--tmin-model")
    screen = screen_pairs(
        departure, arrival, epochs, days * DAY,
        Spacecraft(args.mass, args.thrust, args.exhaust_speed),
        delta_v_model=delta_v, tmin_model=tmin, threads=args.threads,
    )  # fmt: skip
    figure: Any = porkchop_of_screen(screen, title=args.title).figure
    try:
        figure.savefig(args.output, dpi=args.dpi)
    except (OSError, ValueError) as error:
        raise CommandError(f"cannot write {args.output!r}: {error}") from None
    best = screen.best(1)
    if best:
        c = best[0]
        print(
            f"lowest delta-v: {c.delta_v:.0f} m/s, leaving at MJD {c.departure_epoch:.1f} "
            f"and flying {c.time_of_flight / DAY:.0f} days (tmin {c.min_time / DAY:.0f} days)"
        )
    else:
        print("no transfer of the grid is feasible and inside the models' domain")
    print(f"porkchop plot written to {args.output}")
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
read and written as numpy arrays of shape (n, columns), files ending in
.parquet or .pq as Parquet tables (columns by name, or the 17 in order).
"""

_EPILOG = """\
examples:
  velorin predict transfers.csv -o predictions.csv
  velorin predict transfers.parquet --delta-v-model dv/ --tmin-model tmin/ -o predictions.parquet
  velorin predict transfers.npy -o predictions.npy -j 8
  cat transfers.csv | velorin predict - > predictions.csv
  velorin features transfers.csv -o features.csv --status
  velorin predict features.csv --from-features
  velorin porkchop --departure 1,0.0167,0,0,102.9,357.5,51544.5 \\
      --arrival 1.524,0.0934,1.85,49.6,286.5,19.4,51544.5 --start 61041 --end 62136 \\
      --tof 120 600 -o earth_mars.png
  velorin check-model model/

exit status: 0 success, 1 unusable input, model or output, 2 wrong command line
"""


def _add_common(parser: argparse.ArgumentParser, input_help: str) -> None:
    parser.add_argument("input", metavar="INPUT", help=input_help)
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write here instead of standard output (.npy: a numpy array; .parquet, .pq: "
        "Parquet; anything else CSV)",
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
        help="progress of reading, computing and writing on standard error "
        f"(default: on a terminal, for inputs above {_PROGRESS_BYTES // 1_000_000} MB)",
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
        "columns delta_v (speed unit of the input), min_time (its time unit) and, for "
        "transfers, in_domain (1 inside the default models' trained box, 0 outside; a note "
        "on standard error gives the count and the first reasons). One feature list per "
        "transfer serves both models. Transfers without a Lambert arc give NaN, with a "
        "warning naming their lines. The package's default models predict unless "
        "--delta-v-model or --tmin-model is given; they take SI units only (m, s, kg, N, "
        "m/s, m^3/s^2 in; m/s and s out).",
        epilog="examples:\n  velorin predict transfers.csv -o predictions.csv\n"
        "  velorin predict transfers.csv --delta-v-model dv/ --tmin-model tmin/\n"
        "  velorin predict features.npy --from-features -o predictions.npy\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_common(predict, "CSV, Parquet or .npy file of transfers, or - for CSV on standard input")
    predict.add_argument(
        "--delta-v-model",
        metavar="DIR",
        help="model directory (24 CSV files) of the delta_v column; default: the package's "
        "delta-v model (SI inputs only)",
    )
    predict.add_argument(
        "--tmin-model",
        metavar="DIR",
        help="model directory of the min_time column; default: the package's tmin model "
        "(SI inputs only)",
    )
    predict.add_argument(
        "--from-features",
        action="store_true",
        help="INPUT holds 18-value feature lists (as 'velorin features' writes) instead of "
        "transfers; no in_domain column",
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
    _add_common(features, "CSV, Parquet or .npy file of transfers, or - for CSV on standard input")
    features.set_defaults(run=run_features)

    porkchop = commands.add_parser(
        "porkchop",
        help="a porkchop plot (PNG) of transfers between two orbits",
        description="Screen the transfers from one orbit to another over a grid of departure "
        "epochs and times of flight with the two models, and draw delta-v contours (km/s) where "
        "a transfer is feasible and inside the models' domain, the infeasible region shaded "
        "and the region outside the domain hatched. Orbits are heliocentric Keplerian "
        "elements a (AU), e, i, raan, argument of periapsis, mean anomaly (degrees) at an "
        "epoch (MJD, TDB). Needs matplotlib (pip install 'velorin[plot]').",
        epilog="example (Earth to Mars, mean elements at J2000):\n"
        "  velorin porkchop --departure 1.00000261,0.01671123,0,0,102.93768,357.52689,51544.5 \\\n"
        "      --arrival 1.52371034,0.0933941,1.84969,49.55954,286.49683,19.39020,51544.5 \\\n"
        "      --start 61041 --end 62136 --tof 120 600 -o earth_mars.png\n",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    for option, whose in (("--departure", "departure"), ("--arrival", "arrival")):
        porkchop.add_argument(
            option,
            required=True,
            metavar="A,E,I,RAAN,ARGP,M,EPOCH",
            help=f"the {whose} orbit: a_AU,e,i_deg,raan_deg,argp_deg,M_deg,epoch_MJD",
        )
    porkchop.add_argument(
        "--start", type=float, required=True, metavar="MJD", help="first departure epoch"
    )
    porkchop.add_argument(
        "--end", type=float, required=True, metavar="MJD", help="last departure epoch"
    )
    porkchop.add_argument(
        "--tof",
        type=float,
        nargs=2,
        required=True,
        metavar=("MIN", "MAX"),
        help="times of flight, days",
    )
    porkchop.add_argument(
        "--resolution",
        type=int,
        nargs=2,
        default=(80, 60),
        metavar=("EPOCHS", "TOFS"),
        help="grid points (default: 80 60)",
    )
    porkchop.add_argument(
        "--mass", type=float, default=1000.0, metavar="KG", help="initial mass m0 (default 1000 kg)"
    )
    porkchop.add_argument(
        "--thrust", type=float, default=0.2, metavar="N", help="maximum thrust Tmax (default 0.2 N)"
    )
    porkchop.add_argument(
        "--exhaust-speed",
        type=float,
        default=30e3,
        metavar="M/S",
        help="exhaust speed c (default 30000 m/s)",
    )
    porkchop.add_argument(
        "--delta-v-model", metavar="DIR", help="delta-v model directory (default: the package's)"
    )
    porkchop.add_argument(
        "--tmin-model", metavar="DIR", help="tmin model directory (default: the package's)"
    )
    porkchop.add_argument("-o", "--output", required=True, metavar="PNG", help="the image to write")
    porkchop.add_argument("--title", help="the plot's title")
    porkchop.add_argument("--dpi", type=int, default=120, help="resolution of the image")
    porkchop.add_argument(
        "-j",
        "--threads",
        type=_non_negative,
        default=0,
        metavar="N",
        help="worker threads; 0 (the default) uses every available core",
    )
    porkchop.set_defaults(run=run_porkchop)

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
