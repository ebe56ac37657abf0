"""Writing and reading model directories in the format ``velorin`` loads.

A model directory holds 24 CSV files: ``X_mean.csv``, ``X_scale.csv``,
``Y_mean.csv``, ``Y_scale.csv`` and ``layer{n}_weight.csv`` /
``layer{n}_bias.csv`` for n = 0 ... 9. Weight files have one line per neuron
holding its incoming weights; vectors are written on one line.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import tempfile
from collections.abc import Sequence
from fractions import Fraction
from pathlib import Path

import numpy as np
import numpy.typing as npt

INPUT_DIM = 16
HIDDEN_DIM = 128
HIDDEN_LAYERS = 8
#: (rows, columns) of layer n's weight matrix: rows are neurons, columns inputs.
WEIGHT_SHAPES: tuple[tuple[int, int], ...] = (
    ((HIDDEN_DIM, INPUT_DIM),) + ((HIDDEN_DIM, HIDDEN_DIM),) * HIDDEN_LAYERS + ((1, HIDDEN_DIM),)
)

FloatArray = npt.NDArray[np.float32]
ArrayLike = npt.ArrayLike


@dataclasses.dataclass(frozen=True)
class ModelArrays:
    """The numbers of one model, as float32 arrays.

    Attributes
    ----------
    layers : list of (weight, bias)
        Ten layers; ``weight[i, k]`` is the weight from input ``k`` to neuron
        ``i``. Shapes as in :data:`WEIGHT_SHAPES`, biases of length ``rows``.
    x_mean, x_scale : ndarray, shape (16,)
        Standardisation of the network's inputs: ``z = (s - x_mean) / x_scale``.
    y_mean, y_scale : float
        De-standardisation of its output: ``y = o * y_scale + y_mean``.
    """

    layers: list[tuple[FloatArray, FloatArray]]
    x_mean: FloatArray
    x_scale: FloatArray
    y_mean: float
    y_scale: float


def _as_float32(name: str, values: ArrayLike, shape: tuple[int, ...]) -> FloatArray:
    array = np.asarray(values)
    if array.shape != shape:
        raise ValueError(f"{name} must have shape {shape}, got {array.shape}")
    if not np.issubdtype(array.dtype, np.number) or np.issubdtype(array.dtype, np.complexfloating):
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    with np.errstate(over="ignore"):
        converted = array.astype(np.float32)
    if not np.all(np.isfinite(converted)):
        # The loader reads decimal numbers only: an infinity, a NaN or a value
        # beyond the float32 range could never be read back.
        raise ValueError(f"{name} must hold finite values within the float32 range")
    return converted


def validate_model(
    layers: Sequence[tuple[ArrayLike, ArrayLike]],
    x_mean: ArrayLike,
    x_scale: ArrayLike,
    y_mean: ArrayLike,
    y_scale: ArrayLike,
) -> ModelArrays:
    """Check shapes and values and convert everything to float32.

    Parameters
    ----------
    layers : sequence of (weight, bias)
        Ten (weight, bias) pairs of the shapes in :data:`WEIGHT_SHAPES`.
    x_mean, x_scale : array_like, shape (16,)
    y_mean, y_scale : float or array_like of shape (1,)

    Returns
    -------
    ModelArrays

    Raises
    ------
    ValueError
        A wrong number of layers, a wrong shape, or a value that is not finite
        in float32. ``x_scale`` may hold zeros: the loader accepts them.
    TypeError
        A non-numeric array.
    """
    if len(layers) != len(WEIGHT_SHAPES):
        raise ValueError(
            f"layers must hold {len(WEIGHT_SHAPES)} (weight, bias) pairs, got {len(layers)}"
        )
    checked = [
        (
            _as_float32(f"layer {n} weight", weight, shape),
            _as_float32(f"layer {n} bias", bias, (shape[0],)),
        )
        for n, ((weight, bias), shape) in enumerate(zip(layers, WEIGHT_SHAPES, strict=True))
    ]
    return ModelArrays(
        layers=checked,
        x_mean=_as_float32("x_mean", x_mean, (INPUT_DIM,)),
        x_scale=_as_float32("x_scale", x_scale, (INPUT_DIM,)),
        y_mean=float(_as_float32("y_mean", np.reshape(y_mean, -1), (1,))[0]),
        y_scale=float(_as_float32("y_scale", np.reshape(y_scale, -1), (1,))[0]),
    )


def _csv_rows(values: FloatArray) -> str:
    # str() of a numpy float32 is its shortest round-trip text: the loader's
    # float extraction reads it back to the same bits.
    return "".join(",".join(str(v) for v in row) + "\n" for row in np.atleast_2d(values))


def model_file_texts(model: ModelArrays) -> dict[str, str]:
    """The 24 file names of a model directory and their contents."""
    texts = {
        "X_mean.csv": _csv_rows(model.x_mean),
        "X_scale.csv": _csv_rows(model.x_scale),
        "Y_mean.csv": _csv_rows(np.array([model.y_mean], np.float32)),
        "Y_scale.csv": _csv_rows(np.array([model.y_scale], np.float32)),
    }
    for n, (weight, bias) in enumerate(model.layers):
        texts[f"layer{n}_weight.csv"] = _csv_rows(weight)
        texts[f"layer{n}_bias.csv"] = _csv_rows(bias)
    return texts


def write_model_dir(
    path: str | os.PathLike[str],
    layers: Sequence[tuple[ArrayLike, ArrayLike]],
    x_mean: ArrayLike,
    x_scale: ArrayLike,
    y_mean: ArrayLike,
    y_scale: ArrayLike,
    *,
    overwrite: bool = False,
) -> Path:
    """Write a model directory that ``velorin.EigenFastPredictor`` loads.

    Everything is checked before anything is written. The files are written
    into a temporary directory beside ``path`` that is renamed into place, so
    that an interrupted or failed write never leaves a half-written model.

    Parameters
    ----------
    path : str or os.PathLike
        The model directory to create. Its parent must exist.
    layers : sequence of (weight, bias)
        Ten (weight, bias) pairs; see :class:`ModelArrays`.
    x_mean, x_scale : array_like, shape (16,)
    y_mean, y_scale : float or array_like of shape (1,)
    overwrite : bool, default False
        Replace an existing directory at ``path`` (only once the new one is
        complete).

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    ValueError, TypeError
        As :func:`validate_model`; nothing is written.
    FileExistsError
        ``path`` exists and ``overwrite`` is false.
    OSError
        The directory cannot be written; nothing is left behind.

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> import velorin
    >>> layers = [(np.zeros(shape), np.zeros(shape[0])) for shape in WEIGHT_SHAPES]
    >>> target = tempfile.mkdtemp() + "/zero"
    >>> path = write_model_dir(target, layers, np.zeros(16), np.ones(16), 0.0, 1.0)
    >>> predictor = velorin.EigenFastPredictor(str(path))
    """
    model = validate_model(layers, x_mean, x_scale, y_mean, y_scale)
    target = Path(path)
    if target.exists() and not overwrite:
        raise FileExistsError(f"{target} exists; pass overwrite=True to replace it")
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}.", dir=target.parent))
    try:
        for name, text in model_file_texts(model).items():
            _write_synced(staging / name, text)
        staging.chmod(0o755)
        # Contents reach the disk before the rename does, so that after a crash
        # the directory is either absent (or the old one) or complete.
        _sync_directory(staging)
        if target.exists():
            _replace_directory(staging, target)
        else:
            os.replace(staging, target)
        _sync_directory(target.parent)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return target


def _write_synced(path: Path, text: str) -> None:
    with path.open("w", encoding="ascii", newline="\n") as file:
        file.write(text)
        file.flush()
        os.fsync(file.fileno())


def _sync_directory(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _replace_directory(staging: Path, target: Path) -> None:
    """Swap a complete new directory in for an old one, keeping the old one on failure."""
    retired_parent = Path(tempfile.mkdtemp(prefix=f".{target.name}.old.", dir=target.parent))
    retired = retired_parent / target.name
    os.replace(target, retired)
    try:
        os.replace(staging, target)
    except BaseException:
        os.replace(retired, target)
        raise
    finally:
        shutil.rmtree(retired_parent, ignore_errors=True)


# ---------------------------------------------------------------------------
# Reading

#: The file names of a model directory, in the order the extension reads them.
MODEL_FILES: tuple[str, ...] = ("X_mean.csv", "X_scale.csv", "Y_mean.csv", "Y_scale.csv") + tuple(
    f"layer{n}_{part}.csv" for n in range(len(WEIGHT_SHAPES)) for part in ("weight", "bias")
)

# What the extension's float extraction reads completely: an optional sign, digits with an
# optional point, an optional exponent. Surrounding blanks are allowed. The extension
# would silently read only the leading number of "1.5abc" or "1_000", and it refuses
# "nan" and "inf", so these are refused here as well.
_DECIMAL = re.compile(r"[ \t]*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?[ \t]*")


class ModelFileError(ValueError):
    """A problem with one file of a model directory.

    Attributes
    ----------
    file : str
        The file's name within the directory.
    message : str
        What is wrong, without the file name.
    """

    def __init__(self, file: str, message: str) -> None:
        super().__init__(f"{file}: {message}")
        self.file = file
        self.message = message


@dataclasses.dataclass(frozen=True)
class ModelProblem:
    """One finding of :func:`check_model_dir`.

    Attributes
    ----------
    file : str
        The file's name within the directory.
    message : str
        What is wrong.
    severity : {"error", "warning"}
        An error makes the extension refuse the directory or read other numbers
        than the file holds; a warning is loaded but probably not meant.
    """

    file: str
    message: str
    severity: str = "error"

    def __str__(self) -> str:
        return f"{self.file}: {self.severity}: {self.message}"


_NUMBER = r"[ \t]*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?[ \t]*"
_DECIMAL_LINE = re.compile(f"{_NUMBER}(?:,{_NUMBER})*")


def _round_to_float32(fields: Sequence[str]) -> FloatArray:
    """Fields already known to be decimal numbers, each rounded once to float32.

    Raises ValueError("field N: ...") for a value beyond the float32 range.
    """
    nearest_double = np.array(fields, dtype=np.float64)
    with np.errstate(over="ignore"):
        value = nearest_double.astype(np.float32)
        widened = value.astype(np.float64)
        # Rounding the nearest double once more to float32 goes wrong only when
        # that double is exactly halfway between two floats while the decimal
        # itself is not: then the exact decimal decides.
        toward = np.copysign(np.inf, nearest_double - widened).astype(np.float32)
        other = np.nextafter(value, toward)
        halfway = (widened + other.astype(np.float64)) / 2 == nearest_double
    overflow = np.flatnonzero(~np.isfinite(value))
    if overflow.size:
        first = int(overflow[0])
        raise ValueError(f"field {first + 1}: {fields[first].strip()} is beyond the float32 range")
    for k in np.flatnonzero(halfway & (widened != nearest_double)).tolist():
        exact = Fraction(fields[k].strip())
        if exact != Fraction(float(nearest_double[k])):
            distance_other = abs(exact - Fraction(float(other[k])))
            if distance_other < abs(exact - Fraction(float(widened[k]))):
                value[k] = other[k]
    return value


def _parse_line(line: str) -> FloatArray:
    """The float32 values of one line of comma-separated decimal numbers."""
    if _DECIMAL_LINE.fullmatch(line) is None:
        for column, field in enumerate(line.split(","), start=1):
            if _DECIMAL.fullmatch(field) is None:
                raise ValueError(f"field {column}: {field!r} is not a plain decimal number")
    return _round_to_float32(line.split(","))


def parse_float32(text: str) -> np.float32:
    """The float32 nearest to a decimal number, as the extension's reader gives it.

    Parameters
    ----------
    text : str
        A decimal number such as ``"-1.5e-3"``; blanks around it are allowed.

    Returns
    -------
    numpy.float32

    Raises
    ------
    ValueError
        ``text`` is not a plain decimal number, or it lies beyond the float32
        range (the extension refuses both).
    """
    if _DECIMAL.fullmatch(text) is None:
        raise ValueError(f"{text!r} is not a plain decimal number")
    try:
        return np.float32(_round_to_float32([text])[0])
    except ValueError:
        raise ValueError(f"{text.strip()} is beyond the float32 range") from None


def _read_rows(path: Path, name: str) -> FloatArray:
    """The numbers of one CSV file, with the extension's line rules."""
    if not path.exists():
        raise ModelFileError(name, "missing")
    if not path.is_file():
        raise ModelFileError(name, "not a regular file")
    try:
        data = path.read_bytes()
    except OSError as error:
        raise ModelFileError(name, f"cannot be read ({error.strerror})") from None
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as error:
        bad_line = data[: error.start].count(b"\n") + 1
        raise ModelFileError(name, f"line {bad_line}: a byte that is not ASCII") from None
    rows: list[FloatArray] = []
    first_line = 0
    for number, raw_line in enumerate(text.split("\n"), start=1):
        line = raw_line.removesuffix("\r")
        if not line:
            continue
        try:
            # A single trailing comma adds no field, as in the extension's reader.
            row = _parse_line(line.removesuffix(","))
        except ValueError as error:
            raise ModelFileError(name, f"line {number}, {error}") from None
        if rows and row.size != rows[0].size:
            raise ModelFileError(
                name,
                f"line {number} has {row.size} values but line {first_line} has {rows[0].size}",
            )
        if not rows:
            first_line = number
        rows.append(row)
    if not rows:
        raise ModelFileError(name, "holds no values")
    return np.stack(rows)


def _as_vector(rows: FloatArray, name: str) -> FloatArray:
    if rows.shape[0] != 1 and rows.shape[1] != 1:
        raise ModelFileError(
            name,
            f"{rows.shape[0]} lines of {rows.shape[1]} values: a vector is one line or one column",
        )
    return rows.reshape(-1)


def _expected_shape(name: str) -> tuple[int, ...] | None:
    """The shape a file must have; None for Y_mean/Y_scale, of which the first value counts."""
    if name in ("X_mean.csv", "X_scale.csv"):
        return (INPUT_DIM,)
    if name in ("Y_mean.csv", "Y_scale.csv"):
        return None
    layer, part = name.removeprefix("layer").removesuffix(".csv").split("_")
    weight_shape = WEIGHT_SHAPES[int(layer)]
    return weight_shape if part == "weight" else (weight_shape[0],)


def _read_model_file(directory: Path, name: str) -> FloatArray:
    rows = _read_rows(directory / name, name)
    expected = _expected_shape(name)
    if expected is not None and len(expected) == 2:
        if rows.shape != expected:
            raise ModelFileError(
                name,
                f"{rows.shape[0]} lines of {rows.shape[1]} values, "
                f"expected {expected[0]} of {expected[1]}",
            )
        return rows
    vector = _as_vector(rows, name)
    if expected is not None and vector.shape != expected:
        raise ModelFileError(name, f"{vector.size} values, expected {expected[0]}")
    return vector


def _read_all(directory: Path) -> tuple[dict[str, FloatArray], list[ModelProblem]]:
    arrays: dict[str, FloatArray] = {}
    problems: list[ModelProblem] = []
    if not directory.is_dir():
        what = "does not exist" if not directory.exists() else "is not a directory"
        return arrays, [ModelProblem(str(directory), what)]
    for name in MODEL_FILES:
        try:
            arrays[name] = _read_model_file(directory, name)
        except ModelFileError as error:
            problems.append(ModelProblem(name, error.message))
    return arrays, problems


def check_model_dir(path: str | os.PathLike[str]) -> list[ModelProblem]:
    """Every problem of a model directory, file by file.

    Unlike the extension's loader, which stops at the first problem, this reads
    all 24 files and reports each missing, unreadable, unparsable or wrongly
    shaped one, and warns about values that load but are probably not meant.

    Parameters
    ----------
    path : str or os.PathLike
        The model directory.

    Returns
    -------
    list of ModelProblem
        Empty for a directory that loads as intended.
    """
    directory = Path(path)
    arrays, problems = _read_all(directory)
    for name in ("Y_mean.csv", "Y_scale.csv"):
        if name in arrays and arrays[name].size > 1:
            problems.append(
                ModelProblem(name, f"{arrays[name].size} values; only the first is used", "warning")
            )
    if "X_scale.csv" in arrays:
        zeros = np.flatnonzero(arrays["X_scale.csv"] == 0)
        if zeros.size:
            problems.append(
                ModelProblem(
                    "X_scale.csv",
                    f"zero scale at input(s) {', '.join(map(str, zeros))}: "
                    "those inputs standardise to infinity or NaN",
                    "warning",
                )
            )
    if "Y_scale.csv" in arrays and arrays["Y_scale.csv"][0] == 0:
        problems.append(ModelProblem("Y_scale.csv", "zero: every prediction is Y_mean", "warning"))
    problems.sort(key=lambda p: MODEL_FILES.index(p.file) if p.file in MODEL_FILES else -1)
    return problems


def read_model_dir(path: str | os.PathLike[str]) -> ModelArrays:
    """Read a model directory back into arrays.

    Reads what the extension reads: LF or CR LF line ends, empty lines, a
    trailing comma, vectors on one line or one value per line. Each field is
    rounded to the nearest float32 directly from its decimal text, as the
    extension does, so that both give the same bits.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    ModelArrays

    Raises
    ------
    FileNotFoundError
        A file (or the directory) is missing.
    ValueError
        A file does not parse or has the wrong shape; the message names every
        such file (see :func:`check_model_dir` for a list).
    """
    directory = Path(path)
    arrays, problems = _read_all(directory)
    if problems:
        message = "; ".join(f"{p.file}: {p.message}" for p in problems)
        if any(p.message in ("missing", "does not exist") for p in problems):
            raise FileNotFoundError(f"{directory}: {message}")
        raise ValueError(f"{directory}: {message}")
    return validate_model(
        [
            (arrays[f"layer{n}_weight.csv"], arrays[f"layer{n}_bias.csv"])
            for n in range(len(WEIGHT_SHAPES))
        ],
        arrays["X_mean.csv"],
        arrays["X_scale.csv"],
        arrays["Y_mean.csv"][:1],
        arrays["Y_scale.csv"][:1],
    )
