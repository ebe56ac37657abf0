"""Export a trained PyTorch network to a model directory.

PyTorch is an optional dependency (``pip install 'velorin[torch]'``), imported
only when a network is exported. Standardisation statistics may come from
scikit-learn's ``StandardScaler`` (its ``mean_`` and ``scale_`` are read; no
import of scikit-learn is needed) or from plain arrays.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

from .model_files import INPUT_DIM, WEIGHT_SHAPES, FloatArray, write_model_dir

if TYPE_CHECKING:
    import torch


class FittedScaler(Protocol):
    """What is read of a fitted scaler such as ``sklearn.preprocessing.StandardScaler``.

    Its transform is ``(x - mean_) / scale_``; a false ``with_mean`` (or a
    ``mean_`` of None) means no centring, a false ``with_std`` (or a
    ``scale_`` of None) no scaling.
    """

    @property
    def mean_(self) -> Any: ...

    @property
    def scale_(self) -> Any: ...


#: Standardisation statistics: a fitted scaler or a ``(mean, scale)`` pair.
Statistics: TypeAlias = "FittedScaler | tuple[npt.ArrayLike, npt.ArrayLike]"

Float64Array = npt.NDArray[np.float64]

_MISSING_TORCH = "exporting a PyTorch network needs PyTorch: pip install 'velorin[torch]'"


def _import_torch() -> Any:
    try:
        import torch
    except ImportError as error:
        raise ImportError(_MISSING_TORCH) from error
    return torch


def statistics_arrays(
    statistics: Statistics, name: str, size: int
) -> tuple[Float64Array, Float64Array]:
    """``(mean, scale)`` as float64 arrays of ``size`` values.

    Parameters
    ----------
    statistics : FittedScaler or (mean, scale)
        A scaler's missing mean means 0, a missing scale 1, as the scaler
        itself transforms.
    name : str
        Used in error messages.
    size : int
        The number of values expected.

    Returns
    -------
    mean, scale : ndarray, shape (size,)

    Raises
    ------
    ValueError
        A shape other than ``(size,)`` (a scalar or shape (1, 1) count as
        one value when ``size`` is 1).
    TypeError
        ``statistics`` is neither a fitted scaler nor a pair.
    """
    if hasattr(statistics, "mean_") and hasattr(statistics, "scale_"):
        scaler: Any = statistics
        # StandardScaler(with_mean=False) still fits mean_ but does not
        # subtract it: what counts is what its transform does.
        centred = getattr(scaler, "with_mean", True) and scaler.mean_ is not None
        scaled = getattr(scaler, "with_std", True) and scaler.scale_ is not None
        mean = scaler.mean_ if centred else np.zeros(size)
        scale = scaler.scale_ if scaled else np.ones(size)
    elif isinstance(statistics, tuple) and len(statistics) == 2:
        mean, scale = statistics
    else:
        raise TypeError(
            f"{name} must be a fitted scaler (with mean_ and scale_) or a (mean, scale) pair, "
            f"got {type(statistics).__name__}"
        )
    arrays = []
    for part, values in (("mean", mean), ("scale", scale)):
        array = np.asarray(values, dtype=np.float64)
        if size == 1 and array.size == 1:
            array = array.reshape(1)
        if array.shape != (size,):
            raise ValueError(f"{name} {part} must have shape ({size},), got {array.shape}")
        arrays.append(array)
    return arrays[0], arrays[1]


def _flatten(module: Any, prefix: str, torch: Any) -> Iterator[tuple[str, Any]]:
    """Leaf modules with their dotted names; nested Sequentials are opened."""
    for child_name, child in module.named_children():
        name = f"{prefix}.{child_name}" if prefix else child_name
        if isinstance(child, torch.nn.Sequential):
            yield from _flatten(child, name, torch)
        else:
            yield name, child


def layers_from_torch(network: torch.nn.Sequential) -> list[tuple[FloatArray, FloatArray]]:
    """The ten (weight, bias) pairs of a network of the fixed shape.

    Parameters
    ----------
    network : torch.nn.Sequential
        ``Linear(16, 128), ReLU`` then eight ``Linear(128, 128), ReLU`` then
        ``Linear(128, 1)``, with no activation after the last layer. Nested
        ``Sequential`` containers are opened; ``Dropout`` and ``Identity``
        modules, which do nothing at inference, are skipped. A ``Linear``
        without bias exports zero biases.

    Returns
    -------
    list of (weight, bias)
        float32 arrays; ``weight[i, k]`` is the weight from input k to neuron
        i, as ``torch.nn.Linear`` stores it.

    Raises
    ------
    ValueError
        A module of another kind, an activation other than ``ReLU``, the
        wrong number of layers or a layer of the wrong size; the message
        names the module.
    TypeError
        ``network`` is not a ``torch.nn.Sequential``.
    ImportError
        PyTorch is not installed.
    """
    torch = _import_torch()
    if not isinstance(network, torch.nn.Sequential):
        raise TypeError(f"network must be a torch.nn.Sequential, got {type(network).__name__}")
    skipped = (torch.nn.Dropout, torch.nn.Identity)
    modules = [(n, m) for n, m in _flatten(network, "", torch) if not isinstance(m, skipped)]
    expected = "Linear(16, 128), ReLU, 8 x (Linear(128, 128), ReLU), Linear(128, 1)"
    for position, (name, module) in enumerate(modules):
        wanted = torch.nn.ReLU if position % 2 else torch.nn.Linear
        if not isinstance(module, wanted):
            raise ValueError(
                f"module {name!r} is {type(module).__name__} where {wanted.__name__} is expected; "
                f"only ReLU activations, and none after the output layer ({expected})"
            )
    linear = [(name, module) for name, module in modules[::2]]
    if len(modules) % 2 == 0 and len(linear) == len(WEIGHT_SHAPES):
        raise ValueError(
            f"module {modules[-1][0]!r} is an activation after the output layer ({expected})"
        )
    if len(linear) != len(WEIGHT_SHAPES):
        raise ValueError(f"network has {len(linear)} Linear layers, expected 10 ({expected})")
    layers: list[tuple[FloatArray, FloatArray]] = []
    for n, ((name, module), (rows, columns)) in enumerate(zip(linear, WEIGHT_SHAPES, strict=True)):
        if (module.in_features, module.out_features) != (columns, rows):
            raise ValueError(
                f"module {name!r} (layer {n}) is Linear({module.in_features}, "
                f"{module.out_features}), expected Linear({columns}, {rows})"
            )
        weight = module.weight.detach().to("cpu", torch.float64).numpy()
        bias = (
            np.zeros(rows)
            if module.bias is None
            else module.bias.detach().to("cpu", torch.float64).numpy()
        )
        layers.append((weight.astype(np.float32), bias.astype(np.float32)))
    return layers


def export_torch(
    network: torch.nn.Sequential,
    path: str | os.PathLike[str],
    x_statistics: Statistics,
    y_statistics: Statistics,
    *,
    overwrite: bool = False,
) -> Path:
    """Write a PyTorch network and its standardisation as a model directory.

    The network must compute the standardised target from standardised
    inputs: ``y = network((s - x_mean) / x_scale) * y_scale + y_mean``, where
    ``s`` are the 16 network inputs (see
    :func:`velorin_tools.reference.network_inputs`) and ``y`` the target in
    reference units (the prediction divided by the reference speed or time).

    Parameters
    ----------
    network : torch.nn.Sequential
        Of the fixed shape; see :func:`layers_from_torch`.
    path : str or os.PathLike
        The model directory to create; see
        :func:`velorin_tools.model_files.write_model_dir`.
    x_statistics : FittedScaler or (mean, scale)
        Standardisation of the 16 inputs, for example a ``StandardScaler``
        fitted on them.
    y_statistics : FittedScaler or (mean, scale)
        Standardisation of the one output (arrays of one value, or scalars).
    overwrite : bool, default False
        Replace an existing directory.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    ValueError, TypeError
        As :func:`layers_from_torch`, :func:`statistics_arrays` and
        :func:`velorin_tools.model_files.validate_model`; nothing is written.
    ImportError
        PyTorch is not installed.

    Examples
    --------
    >>> import torch
    >>> from sklearn.preprocessing import StandardScaler
    >>> layers = [torch.nn.Linear(16, 128), torch.nn.ReLU()]
    >>> for _ in range(8):
    ...     layers += [torch.nn.Linear(128, 128), torch.nn.ReLU()]
    >>> network = torch.nn.Sequential(*layers, torch.nn.Linear(128, 1))
    >>> # ... train on StandardScaler().fit(inputs) and .fit(targets) ...
    >>> export_torch(network, "model", x_scaler, y_scaler)  # doctest: +SKIP
    """
    layers = layers_from_torch(network)
    x_mean, x_scale = statistics_arrays(x_statistics, "x_statistics", INPUT_DIM)
    y_mean, y_scale = statistics_arrays(y_statistics, "y_statistics", 1)
    return write_model_dir(path, layers, x_mean, x_scale, y_mean, y_scale, overwrite=overwrite)
