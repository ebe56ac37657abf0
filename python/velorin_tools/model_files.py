"""Writing and reading model directories in the format ``velorin`` loads.

A model directory holds 24 CSV files: ``X_mean.csv``, ``X_scale.csv``,
``Y_mean.csv``, ``Y_scale.csv`` and ``layer{n}_weight.csv`` /
``layer{n}_bias.csv`` for n = 0 ... 9. Weight files have one line per neuron
holding its incoming weights; vectors are written on one line.

:func:`write_model_dir` adds ``manifest.json``: the format version and each
file's SHA-256 and shape, which :func:`read_model_dir`, :func:`check_model_dir`
and :func:`load_model` verify. It replaces an existing directory in one atomic
step, so that a reader, or a crash, sees the old model or the new one, never
none and never a mix. Reading goes through one open of the directory, as the
extension's loader does, so that all files come from the same model.
"""

from __future__ import annotations

import ctypes
import dataclasses
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from fractions import Fraction
from pathlib import Path
from typing import Any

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


#: The manifest's file name inside a model directory.
MANIFEST_FILE = "manifest.json"
#: The version of the model directory format that the manifest records.
MODEL_FORMAT_VERSION = 1


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def manifest_text(texts: Mapping[str, str], model: ModelArrays) -> str:
    """The manifest of a model directory: format version, SHA-256 and shape per file.

    Parameters
    ----------
    texts : mapping of str to str
        The 24 file names and contents, as :func:`model_file_texts` gives them.
    model : ModelArrays
        The model they hold, for the shapes.

    Returns
    -------
    str
        JSON text: ``{"format_version": 1, "files": {name: {"sha256": hex,
        "shape": [rows, columns] or [length]}}}``.
    """
    shapes: dict[str, list[int]] = {
        "X_mean.csv": [INPUT_DIM],
        "X_scale.csv": [INPUT_DIM],
        "Y_mean.csv": [1],
        "Y_scale.csv": [1],
    }
    for n, (weight, bias) in enumerate(model.layers):
        shapes[f"layer{n}_weight.csv"] = list(weight.shape)
        shapes[f"layer{n}_bias.csv"] = list(bias.shape)
    files = {
        name: {"sha256": _sha256(texts[name].encode("ascii")), "shape": shapes[name]}
        for name in MODEL_FILES
    }
    return json.dumps({"format_version": MODEL_FORMAT_VERSION, "files": files}, indent=1) + "\n"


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

    Everything is checked before anything is written. The 24 files and a
    ``manifest.json`` (format version, SHA-256 and shape of each file) are
    written and synced into a staging directory beside ``path``, which then
    takes the place of ``path`` in one atomic step:

    - a new ``path`` is the staging directory renamed;
    - an existing directory is exchanged with the staging directory in one
      ``renameat2(RENAME_EXCHANGE)``, then the old model is removed;
    - an existing symbolic link (a versioned layout) is pointed at the new
      version by renaming a new link over it; versions that this function
      wrote and that the link no longer names are removed.

    A reader, or a writer killed at any moment, sees the old model or the new
    one at ``path``, never none and never a mix. Staging folders left behind
    by a killed writer are removed by the next write to the same ``path``.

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
        The directory cannot be written; nothing is left behind. Also raised,
        with the old model left in place, when ``path`` is a directory on a
        file system that cannot exchange two directories (NFS, for one): make
        ``path`` a symbolic link to the model directory there, which is then
        replaced in one rename.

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
    if os.path.lexists(target) and not overwrite:
        raise FileExistsError(f"{target} exists; pass overwrite=True to replace it")
    texts = model_file_texts(model)
    texts[MANIFEST_FILE] = manifest_text(texts, model)
    _remove_stale(target)
    with _staging(target) as staging:
        for name, text in texts.items():
            _write_synced(staging / name, text)
        staging.chmod(0o755)
        # Contents reach the disk before the directory takes its place, so
        # that after a crash the path holds the old model or the whole new one.
        _sync_directory(staging)
        if target.is_symlink():
            _switch_link(staging, target)
        elif os.path.lexists(target):
            _exchange(staging, target)
        else:
            _rename(staging, target, _RENAME_NOREPLACE)
        _sync_directory(target.parent)
    return target


# Everything a write leaves beside the target, while it runs or after it was
# killed, is named ".<target name>.velorin-<kind>-<random>"; nothing else
# beside the target is ever touched.
_STAGING = "staging"
_VERSION = "version"
_LINK = "link"


def _sibling_prefix(target: Path, kind: str) -> str:
    return f".{target.name}.velorin-{kind}-"


@contextmanager
def _staging(target: Path) -> Iterator[Path]:
    """A fresh staging directory beside ``target``, locked while the write runs.

    The lock (flock on the directory) tells the staging folder of a running
    writer from one left by a killed writer; the system releases it with the
    process. Whatever is still at the staging name afterwards (the folder
    itself after a failure, the old model after an exchange) is removed.
    """
    staging = Path(tempfile.mkdtemp(prefix=_sibling_prefix(target, _STAGING), dir=target.parent))
    descriptor = os.open(staging, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield staging
    finally:
        os.close(descriptor)
        _remove(staging)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def _locked(path: Path) -> bool:
    """Whether a running writer holds the lock of a staging or version folder."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)
    return False


def _remove_stale(target: Path) -> None:
    """Remove what killed or finished writers left beside ``target``."""
    live = os.path.realpath(target) if target.is_symlink() else None
    prefixes = [_sibling_prefix(target, kind) for kind in (_STAGING, _VERSION, _LINK)]
    for name in os.listdir(target.parent):
        leftover = target.parent / name
        if not any(name.startswith(prefix) for prefix in prefixes):
            continue
        if name.startswith(prefixes[2]):
            _remove(leftover)  # a link that never took the target's place
        elif os.path.realpath(leftover) != live and not _locked(leftover):
            _remove(leftover)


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


_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2


def _rename(source: Path, target: Path, flags: int) -> None:
    """renameat2(2): a rename that refuses to replace, or an atomic exchange."""
    renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if renameat2 is None:
        if flags == _RENAME_NOREPLACE:
            os.rename(source, target)
            return
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), str(source), None, str(target))
    if renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) != 0:
        code = ctypes.get_errno()
        if flags == _RENAME_NOREPLACE and code in (errno.EINVAL, errno.ENOSYS):
            os.rename(source, target)  # a file system without the flag
            return
        raise OSError(code, os.strerror(code), str(source), None, str(target))


def _exchange(staging: Path, target: Path) -> None:
    """Swap the new model in for the old one; the old one is left at ``staging``."""
    try:
        _rename(staging, target, _RENAME_EXCHANGE)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
            raise
        raise OSError(
            error.errno,
            f"cannot replace {target} in one step: the file system offers no exchange of "
            f"two directories ({error.strerror}); make {target} a symbolic link to the model "
            "directory, which write_model_dir then replaces in one rename",
        ) from None


def _switch_link(staging: Path, target: Path) -> None:
    """Point the link ``target`` at the new model, a version folder beside it."""
    suffix = staging.name.removeprefix(_sibling_prefix(target, _STAGING))
    version = target.parent / (_sibling_prefix(target, _VERSION) + suffix)
    link = target.parent / (_sibling_prefix(target, _LINK) + suffix)
    os.rename(staging, version)
    os.symlink(version.name, link)
    os.replace(link, target)
    _sync_directory(target.parent)
    _remove_stale(target)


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
    severity : {"error", "warning", "note"}
        An error makes the extension refuse the directory, read other numbers
        than the file holds (or than the manifest records), or load a model
        that cannot predict; a warning is loaded but probably not meant; a
        note is information, such as a directory without a manifest.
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


class _Snapshot:
    """The files of a model directory, read through one open of the directory.

    As in the extension's loader, the directory is opened once (a symbolic
    link to it is followed then) and every file is opened relative to it, all
    before any is read, so that a writer replacing the directory meanwhile
    cannot give some files of the old model and some of the new one. If a file
    fails to open while the path has come to name another directory, the
    snapshot is taken again, a few times at most.

    Attributes
    ----------
    problem : str or None
        Why the directory itself cannot be read ("does not exist", ...).
    contents : dict of str to bytes or ModelFileError
        Each file's bytes, or what kept them from being read.
    descriptor : int or None
        The open directory, kept open until :meth:`close` (for :func:`load_model`).
    """

    ATTEMPTS = 8
    _NAMES = (*MODEL_FILES, MANIFEST_FILE)

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.problem: str | None = None
        self.contents: dict[str, bytes | ModelFileError] = {}
        self.descriptor: int | None = None
        for _ in range(self.ATTEMPTS):
            if self._take():
                break

    def _take(self) -> bool:
        self.close()
        try:
            self.descriptor = os.open(self.directory, _DIRECTORY_FLAGS)
        except FileNotFoundError:
            self.problem = "does not exist"
            return True
        except NotADirectoryError:
            self.problem = "is not a directory"
            return True
        except OSError as error:
            self.problem = f"cannot be opened ({error.strerror})"
            return True
        self.problem = None
        opened = {name: self._open(name) for name in self._NAMES}
        try:
            self.contents = {name: _read_open(item, name) for name, item in opened.items()}
        finally:
            for item in opened.values():
                if isinstance(item, int):
                    os.close(item)
        missing = any(
            isinstance(item, ModelFileError) and item.message == "missing"
            for name, item in self.contents.items()
            if name != MANIFEST_FILE
        )
        return not missing or self.still_named()

    def _open(self, name: str) -> int | ModelFileError:
        try:
            return os.open(name, _FILE_FLAGS, dir_fd=self.descriptor)
        except FileNotFoundError:
            return ModelFileError(name, "missing")
        except OSError as error:
            return ModelFileError(name, f"cannot be read ({error.strerror})")

    def still_named(self) -> bool:
        assert self.descriptor is not None
        try:
            now = os.stat(self.directory)
        except OSError:
            return False
        opened = os.fstat(self.descriptor)
        return (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino)

    def close(self) -> None:
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None

    def __enter__(self) -> _Snapshot:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# O_PATH needs no read permission on the directory, only the search permission
# that opening files inside it needs as well (the extension opens it so too).
_DIRECTORY_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC
# Non-blocking, so that a FIFO in a file's place cannot hang the reader.
_FILE_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY


def _read_open(item: int | ModelFileError, name: str) -> bytes | ModelFileError:
    if isinstance(item, ModelFileError):
        return item
    if not stat.S_ISREG(os.fstat(item).st_mode):
        return ModelFileError(name, "not a regular file")
    chunks = []
    try:
        while chunk := os.read(item, 1 << 20):
            chunks.append(chunk)
    except OSError as error:
        return ModelFileError(name, f"cannot be read ({error.strerror})")
    return b"".join(chunks)


def _read_rows(data: bytes | ModelFileError, name: str) -> FloatArray:
    """The numbers of one CSV file, with the extension's line rules."""
    if isinstance(data, ModelFileError):
        raise data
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


def _read_model_file(data: bytes | ModelFileError, name: str) -> FloatArray:
    rows = _read_rows(data, name)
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


_UNVERIFIED = (
    "absent: the model is unverified (its files are checked, but not against recorded "
    "SHA-256 checksums; write_model_dir writes a manifest)"
)


def _manifest_entries(data: bytes) -> dict[str, Any]:
    """The file entries of a manifest; ModelFileError(manifest.json) if it is malformed."""
    try:
        manifest = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ModelFileError(MANIFEST_FILE, f"not valid JSON ({error})") from None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("files"), dict):
        raise ModelFileError(MANIFEST_FILE, 'not a manifest: no "files" table')
    version = manifest.get("format_version")
    if version != MODEL_FORMAT_VERSION or isinstance(version, bool):
        raise ModelFileError(
            MANIFEST_FILE,
            f"format version {version!r} is not supported (this release reads version "
            f"{MODEL_FORMAT_VERSION})",
        )
    files: dict[str, Any] = manifest["files"]
    unknown = sorted(set(files) - set(MODEL_FILES))
    if unknown:
        raise ModelFileError(MANIFEST_FILE, f"lists files that are not model files: {unknown}")
    for name, entry in files.items():
        if (
            not isinstance(entry, dict)
            or not isinstance(entry.get("sha256"), str)
            or not isinstance(entry.get("shape"), list)
        ):
            raise ModelFileError(MANIFEST_FILE, f"the entry of {name} has no sha256 and shape")
    return files


def _verify(snapshot: _Snapshot, arrays: Mapping[str, FloatArray]) -> list[ModelProblem]:
    """The files that differ from the manifest (a note if there is none)."""
    data = snapshot.contents[MANIFEST_FILE]
    if isinstance(data, ModelFileError):
        if data.message == "missing":
            return [ModelProblem(MANIFEST_FILE, _UNVERIFIED, "note")]
        return [ModelProblem(MANIFEST_FILE, data.message)]
    try:
        entries = _manifest_entries(data)
    except ModelFileError as error:
        return [ModelProblem(MANIFEST_FILE, error.message)]
    problems = []
    for name in MODEL_FILES:
        content = snapshot.contents[name]
        if name not in entries:
            problems.append(ModelProblem(name, f"not listed in {MANIFEST_FILE}"))
            continue
        if isinstance(content, bytes) and _sha256(content) != entries[name]["sha256"]:
            problems.append(
                ModelProblem(
                    name,
                    f"SHA-256 {_sha256(content)[:16]}... differs from the one {MANIFEST_FILE} "
                    "records: the file changed after the model was written",
                )
            )
            continue
        # The shape read, or without reading (load_model) the one the network has.
        shape = arrays[name].shape if name in arrays else _expected_shape(name)
        if shape is not None and list(shape) != entries[name]["shape"]:
            problems.append(
                ModelProblem(
                    name,
                    f"shape {list(shape)} differs from {entries[name]['shape']} in {MANIFEST_FILE}",
                )
            )
    return problems


def _read_all(snapshot: _Snapshot) -> tuple[dict[str, FloatArray], list[ModelProblem]]:
    """Every file parsed, and every problem: reading, shapes, then the manifest."""
    arrays: dict[str, FloatArray] = {}
    problems: list[ModelProblem] = []
    if snapshot.problem is not None:
        return arrays, [ModelProblem(str(snapshot.directory), snapshot.problem)]
    for name in MODEL_FILES:
        try:
            arrays[name] = _read_model_file(snapshot.contents[name], name)
        except ModelFileError as error:
            problems.append(ModelProblem(name, error.message))
    reported = {p.file for p in problems}
    problems += [p for p in _verify(snapshot, arrays) if p.file not in reported]
    return arrays, problems


def _order(problem: ModelProblem) -> int:
    return MODEL_FILES.index(problem.file) if problem.file in MODEL_FILES else -1


def check_model_dir(path: str | os.PathLike[str]) -> list[ModelProblem]:
    """Every problem of a model directory, file by file.

    Unlike the extension's loader, which stops at the first problem, this reads
    all 24 files and reports each missing, unreadable, unparsable or wrongly
    shaped one, and each that differs from the SHA-256 and shape recorded in
    ``manifest.json``; a directory without a manifest gets a note that it is
    unverified. A zero in ``X_scale.csv`` is an error too: every prediction of
    such a model is NaN. Values that load but are probably not meant are
    warnings. All files are read through one open of the directory.

    Parameters
    ----------
    path : str or os.PathLike
        The model directory.

    Returns
    -------
    list of ModelProblem
        In file order, problems of the manifest or of the directory first.
        Holds no error (at most warnings and notes) for a directory that loads
        as intended.
    """
    with _Snapshot(Path(path)) as snapshot:
        arrays, problems = _read_all(snapshot)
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
                    f"zero scale at input(s) {', '.join(map(str, zeros))}: those inputs "
                    "standardise to infinity or NaN, so every prediction is NaN",
                )
            )
    if "Y_scale.csv" in arrays and arrays["Y_scale.csv"][0] == 0:
        problems.append(ModelProblem("Y_scale.csv", "zero: every prediction is Y_mean", "warning"))
    problems.sort(key=_order)
    return problems


def _raise_for(directory: Path, problems: Sequence[ModelProblem], require_manifest: bool) -> None:
    failing = [
        p for p in problems if p.severity == "error" or (require_manifest and p.severity == "note")
    ]
    if not failing:
        return
    message = "; ".join(f"{p.file}: {p.message}" for p in failing)
    if any(p.message in ("missing", "does not exist") for p in failing):
        raise FileNotFoundError(f"{directory}: {message}")
    raise ValueError(f"{directory}: {message}")


def read_model_dir(path: str | os.PathLike[str], *, require_manifest: bool = False) -> ModelArrays:
    """Read a model directory back into arrays.

    Reads what the extension reads: LF or CR LF line ends, empty lines, a
    trailing comma, vectors on one line or one value per line. Each field is
    rounded to the nearest float32 directly from its decimal text, as the
    extension does, so that both give the same bits. The files are verified
    against ``manifest.json`` when the directory has one.

    Parameters
    ----------
    path : str or os.PathLike
    require_manifest : bool, default False
        Refuse a directory without a manifest (by default it is read
        unverified).

    Returns
    -------
    ModelArrays

    Raises
    ------
    FileNotFoundError
        A file (or the directory) is missing.
    ValueError
        A file does not parse, has the wrong shape, or differs from the
        manifest, or the manifest is malformed (or absent, with
        ``require_manifest``); the message names every such file (see
        :func:`check_model_dir` for a list).
    """
    directory = Path(path)
    with _Snapshot(directory) as snapshot:
        arrays, problems = _read_all(snapshot)
    _raise_for(directory, problems, require_manifest)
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


def load_model(path: str | os.PathLike[str], *, require_manifest: bool = False) -> Any:
    """Verify a model directory against its manifest, then load it.

    The directory is opened once; the files are verified against the SHA-256
    checksums of ``manifest.json`` and the extension then loads that same
    open directory, so that what was verified is what is loaded even while
    another process replaces the directory.

    Parameters
    ----------
    path : str or os.PathLike
        The model directory.
    require_manifest : bool, default False
        Refuse a directory without a manifest (by default it loads unverified).

    Returns
    -------
    velorin.EigenFastPredictor

    Raises
    ------
    FileNotFoundError
        The directory or one of its files is missing.
    ValueError
        A file differs from the manifest, or the manifest is malformed (or
        absent, with ``require_manifest``); the message names the file.
    RuntimeError
        The extension refuses a file (a directory without a manifest, or a
        manifest that records a broken file), with the extension's message.

    Examples
    --------
    >>> from velorin_tools import default_model_dir
    >>> from velorin_tools.model_files import load_model
    >>> predictor = load_model(default_model_dir("delta_v"))
    """
    import velorin

    directory = Path(path)
    for _ in range(_Snapshot.ATTEMPTS):
        with _Snapshot(directory) as snapshot:
            if snapshot.problem is not None:
                problems = [ModelProblem(str(directory), snapshot.problem)]
            else:
                problems = [
                    ModelProblem(name, item.message)
                    for name, item in snapshot.contents.items()
                    if isinstance(item, ModelFileError) and name != MANIFEST_FILE
                ]
                problems += _verify(snapshot, {})
            _raise_for(directory, problems, require_manifest)
            assert snapshot.descriptor is not None
            # The verified directory itself, named through the process's
            # descriptor table (by its path where there is no /proc).
            opened = f"/proc/self/fd/{snapshot.descriptor}"
            if not os.path.isdir(opened):
                opened = os.fspath(directory)
            try:
                return velorin.EigenFastPredictor(os.fsencode(opened))
            except RuntimeError as error:
                # A writer replaced the directory and removed the old one
                # after it was verified: verify and load the new one.
                if not snapshot.still_named():
                    continue
                raise RuntimeError(str(error).replace(opened, os.fspath(directory), 1)) from None
    raise OSError(errno.EAGAIN, f"{directory} was replaced during every attempt to load it")
