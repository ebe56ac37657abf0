"""Python-side tools for the ``velorin`` low-thrust transfer predictor.

Modules: :mod:`~velorin_tools.model_files` (write, read, check and load
model directories, verified against their manifest),
:mod:`~velorin_tools.torch_export` (PyTorch networks to model directories),
:mod:`~velorin_tools.reference` (the predictor in numpy) and
:mod:`~velorin_tools.cli` (the ``velorin`` command); :mod:`~velorin_tools.dask`
(transfers mapped over a Dask cluster, extra ``velorin[dask]``);
:mod:`~velorin_tools.orbits` (Keplerian elements, states, propagation),
:mod:`~velorin_tools.screen` (grids of transfers between orbits in one call),
:mod:`~velorin_tools.domain` (where the default models hold),
:mod:`~velorin_tools.plot` (porkchop plots, extra ``velorin[plot]``) and
:mod:`~velorin_tools.io` (CSV, Parquet and ``.npy`` tables).

The shipped default models: :func:`default_model_dir`, :func:`default_models`
and, loaded, :func:`default_predictors`; :mod:`~velorin_tools.train` trains them,
:mod:`~velorin_tools.accuracy` measures them, :mod:`~velorin_tools.features`
forms the network inputs and bounds as the module does.
"""

from __future__ import annotations

from importlib import metadata
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .screen import Predictors

try:
    __version__ = metadata.version("velorin")
except metadata.PackageNotFoundError:  # run from a source tree
    __version__ = "0+unknown"

#: Kinds of the shipped default models.
DEFAULT_MODEL_KINDS = ("delta_v", "tmin")
_MODELS = Path(__file__).resolve().parent / "models"


def default_model_dir(kind: str) -> Path:
    """Directory of a default model shipped with the package.

    The models were trained on minimum-mass and minimum-time labels in SI
    units, and take SI inputs only: metres, seconds, kilograms, newtons, m/s
    and m³/s² in the 17 values given to ``velorin.nn_input_1_rotate_lambert``
    (r1, v1, r2, v2, time of flight, m0, Tmax, c, μ). The module's lower bounds
    use fixed constants (10, 0.02, 0.1) in the caller's units, which are
    harmless in SI and wrong in other units.

    Parameters
    ----------
    kind : {"delta_v", "tmin"}
        ``"delta_v"``: the minimum-mass Δv in m/s, from
        ``fast_predict_vector``. ``"tmin"``: the minimum transfer time in s,
        from ``fast_predict_vector_tmin``, on the same feature list as the
        Δv (built at the transfer's own time of flight).

    Returns
    -------
    pathlib.Path

    Raises
    ------
    ValueError
        An unknown kind.
    FileNotFoundError
        The package was installed without its models.

    Examples
    --------
    >>> import velorin
    >>> from velorin_tools import default_model_dir
    >>> predictor = velorin.EigenFastPredictor(str(default_model_dir("delta_v")))
    """
    if kind not in DEFAULT_MODEL_KINDS:
        raise ValueError(f"kind must be one of {DEFAULT_MODEL_KINDS}, got {kind!r}")
    path = _MODELS / kind
    if not (path / "X_mean.csv").is_file():
        raise FileNotFoundError(f"the default {kind} model is missing from {path}")
    return path


def default_models() -> dict[str, Path]:
    """Directories of all default models, by kind (see :func:`default_model_dir`)."""
    return {kind: default_model_dir(kind) for kind in DEFAULT_MODEL_KINDS}


def default_predictors() -> Predictors:
    """Both default models, loaded: ``(delta_v, tmin)`` predictors.

    One feature list per transfer serves both: ``delta_v.fast_predict_batch(x)``
    gives the Δv in m/s, ``tmin.fast_predict_batch_tmin(x)`` the minimum
    transfer time in s, for ``x = velorin.nn_input_1_rotate_lambert_batch(records)``
    of SI records.

    Returns
    -------
    velorin_tools.screen.Predictors
        A named pair of ``velorin.EigenFastPredictor``.

    Examples
    --------
    >>> import velorin
    >>> from velorin_tools import default_predictors
    >>> delta_v, tmin = default_predictors()
    """
    from .screen import load_predictors

    return load_predictors()
