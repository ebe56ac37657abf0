"""Python-side tools for the ``velorin`` low-thrust transfer predictor.

Modules: :mod:`~velorin_tools.model_files` (write, read and check model
directories), :mod:`~velorin_tools.torch_export` (PyTorch networks to model
directories), :mod:`~velorin_tools.reference` (the predictor in numpy) and
:mod:`~velorin_tools.cli` (the ``velorin`` command); :mod:`~velorin_tools.dask`
(transfers mapped over a Dask cluster, extra ``velorin[dask]``).
"""

from importlib import metadata

try:
    __version__ = metadata.version("velorin")
except metadata.PackageNotFoundError:  # run from a source tree
    __version__ = "0+unknown"
