"""Eigen-based low-thrust predictor (pybind11)"""

from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsInt, overload, type_check_only

import numpy as np
import numpy.typing as npt

@type_check_only
class _Pybind11Type(type):
    """The binding library's metaclass, pybind11_builtins.pybind11_type."""

class EigenFastPredictor(metaclass=_Pybind11Type):
    """A model loaded from a directory of 24 CSV files; immutable once loaded."""

    def __init__(self, model_dir: str | bytes) -> None: ...
    def fast_predict_vector(self, x: Sequence[SupportsFloat]) -> float: ...
    def fast_predict_vector_tmin(self, x: Sequence[SupportsFloat]) -> float: ...
    def fast_predict_batch(
        self, x: npt.ArrayLike, *, threads: SupportsInt = 1, bounded: bool = True
    ) -> npt.NDArray[np.float64]: ...
    def fast_predict_batch_tmin(
        self, x: npt.ArrayLike, *, threads: SupportsInt = 1, bounded: bool = True
    ) -> npt.NDArray[np.float64]: ...
    def __getstate__(self) -> tuple[int, bytes, bytes]: ...
    def __setstate__(self, state: tuple[int, bytes] | tuple[int, bytes, bytes], /) -> None: ...

# The argument's keyword name is the reserved word "in", which Python source can
# pass only through ** unpacking: positional-only here.
def nn_input_1_rotate_lambert(in_: Sequence[SupportsFloat], /) -> list[float]: ...
@overload
def nn_input_1_rotate_lambert_batch(
    inputs: npt.ArrayLike, *, threads: SupportsInt = 1, return_status: Literal[False] = False
) -> npt.NDArray[np.float64]: ...
@overload
def nn_input_1_rotate_lambert_batch(
    inputs: npt.ArrayLike, *, threads: SupportsInt = 1, return_status: Literal[True]
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int32]]: ...
@overload
def nn_input_1_rotate_lambert_batch(
    inputs: npt.ArrayLike, *, threads: SupportsInt = 1, return_status: bool
) -> npt.NDArray[np.float64] | tuple[npt.NDArray[np.float64], npt.NDArray[np.int32]]: ...
