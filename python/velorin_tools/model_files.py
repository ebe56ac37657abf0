"""Writing and reading model directories in the format ``velorin`` loads.

A model directory holds 24 CSV files: ``X_mean.csv``, ``X_scale.csv``,
``Y_mean.csv``, ``Y_scale.csv`` and ``layer{n}_weight.csv`` /
``layer{n}_bias.csv`` for n = 0 ... 9. Weight files have one line per neuron
holding its incoming weights; vectors are written on one line.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import tempfile
from collections.abc import Sequence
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
        raise ValueError(f"layers must hold {len(WEIGHT_SHAPES)} (weight, bias) pairs, got {len(layers)}")
    checked = [
        (
            _as_float32(f"layer {n} weight", weight, shape),
            _as_float32(f"layer {n} bias", bias, (shape[0],)),
        )
        for n, ((weight, bias), shape) in enumerate(zip(layers, WEIGHT_SHAPES))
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
    >>> path = write_model_dir(tempfile.mkdtemp() + "/zero", layers, np.zeros(16), np.ones(16), 0.0, 1.0)
    >>> predictor = velorin.EigenFastPredictor(str(path))
    """
    model = validate_model(layers, x_mean, x_scale, y_mean, y_scale)
    target = Path(path)
    if target.exists() and not overwrite:
        raise FileExistsError(f"{target} exists; pass overwrite=True to replace it")
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}.", dir=target.parent))
    try:
        for name, text in model_file_texts(model).items():
            (staging / name).write_text(text, encoding="ascii")
        staging.chmod(0o755)
        if target.exists():
            _replace_directory(staging, target)
        else:
            os.replace(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return target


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


def _read_rows(path: Path) -> FloatArray:
    rows: list[list[float]] = []
    with path.open(encoding="ascii", newline="") as file:
        for line in file:
            line = line.removesuffix("\n").removesuffix("\r")
            if not line:
                continue
            fields = line.removesuffix(",").split(",")
            try:
                rows.append([float(field) for field in fields])
            except ValueError:
                raise ValueError(f"{path}: not a plain decimal number in {line!r}") from None
    if not rows:
        raise ValueError(f"{path}: no values")
    if len({len(row) for row in rows}) != 1:
        raise ValueError(f"{path}: rows of different lengths")
    return np.array(rows, dtype=np.float32)


def _read_vector(path: Path) -> FloatArray:
    rows = _read_rows(path)
    if rows.shape[0] != 1 and rows.shape[1] != 1:
        raise ValueError(f"{path}: neither one row nor one column")
    return rows.reshape(-1)


def read_model_dir(path: str | os.PathLike[str]) -> ModelArrays:
    """Read a model directory back into arrays.

    Reads the files ``write_model_dir`` writes and the usual variations the
    extension accepts (CR LF line ends, empty lines, a trailing comma, vectors
    written one value per line); fields must be plain decimal numbers.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    ModelArrays

    Raises
    ------
    FileNotFoundError
        A file is missing.
    ValueError
        A file does not parse or has the wrong shape.
    """
    directory = Path(path)
    layers = []
    for n in range(len(WEIGHT_SHAPES)):
        layers.append(
            (_read_rows(directory / f"layer{n}_weight.csv"), _read_vector(directory / f"layer{n}_bias.csv"))
        )
    return validate_model(
        layers,
        _read_vector(directory / "X_mean.csv"),
        _read_vector(directory / "X_scale.csv"),
        _read_vector(directory / "Y_mean.csv")[:1],
        _read_vector(directory / "Y_scale.csv")[:1],
    )
