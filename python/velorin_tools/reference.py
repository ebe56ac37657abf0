"""A numpy predictor that computes what ``velorin.EigenFastPredictor`` computes.

For users without a C++ build and for checks: the same reference units and
network inputs (the same double operations in the same order, so they agree
with the extension bit for bit), the same single-precision network and the same
lower bounds. Only the summation order inside the matrix products differs (the
extension uses its own vectorised kernels, numpy its BLAS), so predictions agree
to float32 rounding of the network's output, not bit for bit; when the lower
bound decides, or the network's weights are zero, they agree exactly.
"""

from __future__ import annotations

import os
from typing import Literal

import numpy as np
import numpy.typing as npt

from .model_files import INPUT_DIM, ModelArrays, read_model_dir

#: Entries of a feature list (the output of ``nn_input_1_rotate_lambert``).
FEATURE_COUNT = 18

# The lower bound on predictions; see prediction_floor.
FLOOR_MINIMUM_SPEED = 10.0
FLOOR_MINIMUM_RATIO = 0.02
FLOOR_SUM_FRACTION = 0.1
# The minimum-time bound is floor / (TIME_BOUND_SPEED_FRACTION / x[15]).
TIME_BOUND_SPEED_FRACTION = 0.1

# Rows evaluated at once: bounds the (rows, 128) float32 activations to 32 MB.
_CHUNK_ROWS = 65536

Kind = Literal["delta_v", "min_time"]
Float64Array = npt.NDArray[np.float64]
Float32Array = npt.NDArray[np.float32]


def _feature_rows(x: npt.ArrayLike) -> Float64Array:
    rows = np.asarray(x, dtype=np.float64)
    if rows.ndim != 2 or rows.shape[1] < FEATURE_COUNT:
        raise ValueError(
            f"x must have shape (n, m) with m >= {FEATURE_COUNT}, got shape {rows.shape}"
        )
    return rows


def reference_units(
    x: npt.ArrayLike,
) -> tuple[Float64Array, Float64Array, Float64Array, Float64Array]:
    """Reference length, squared time, time and speed of each feature list.

    Parameters
    ----------
    x : array_like, shape (n, m), m >= 18
        Feature lists, one per row.

    Returns
    -------
    length, time_squared, time, speed : ndarray of float64, shape (n,)
        ``L = x[0]``, ``T2 = L**3 / x[17]``, ``T = sqrt(T2)``, ``V = L / T``.
    """
    rows = _feature_rows(x)
    with np.errstate(all="ignore"):
        length = rows[:, 0]
        time_squared = ((length * length) * length) / rows[:, 17]
        time = np.sqrt(time_squared)
        speed = length / time
    return length, time_squared, time, speed


def network_inputs(x: npt.ArrayLike, kind: Kind = "delta_v") -> tuple[Float64Array, Float64Array]:
    """The 16 network inputs of each feature list and the unit of its prediction.

    Parameters
    ----------
    x : array_like, shape (n, m), m >= 18
        Feature lists, one per row; columns from the 19th on are ignored.
    kind : {"delta_v", "min_time"}
        The two predictions divide the mismatch sizes ``x[4]``, ``x[5]`` by the
        reference speed differently (a quotient, or a product with its
        reciprocal), and scale the output by a different unit.

    Returns
    -------
    inputs : ndarray of float64, shape (n, 16)
        The network's inputs before standardisation.
    unit : ndarray of float64, shape (n,)
        The reference speed (``"delta_v"``) or time (``"min_time"``).
    """
    rows = _feature_rows(x)
    length, time_squared, time, speed = reference_units(rows)
    f = np.empty((rows.shape[0], INPUT_DIM))
    with np.errstate(all="ignore"):
        f[:, 0:3] = rows[:, 1:4]
        if kind == "delta_v":
            f[:, 3] = rows[:, 4] / speed
            f[:, 4] = rows[:, 5] / speed
            unit = speed
        elif kind == "min_time":
            inverse_speed = 1.0 / speed
            f[:, 3] = rows[:, 4] * inverse_speed
            f[:, 4] = rows[:, 5] * inverse_speed
            unit = time
        else:
            raise ValueError(f"kind must be 'delta_v' or 'min_time', got {kind!r}")
        f[:, 5:13] = rows[:, 6:14]
        f[:, 13] = rows[:, 14] / time
        f[:, 14] = (time_squared * rows[:, 15]) / length
        f[:, 15] = rows[:, 16] / speed
    return f, unit


def prediction_floor(x: npt.ArrayLike) -> Float64Array:
    """The lower bound on the delta-v of each feature list, from ``x[4]`` and ``x[5]``.

    The larger mismatch, raised when the smaller one (itself at least 10) is
    below 2 % of it, or a tenth of their sum if that is larger.

    Parameters
    ----------
    x : array_like, shape (n, m), m >= 18

    Returns
    -------
    ndarray of float64, shape (n,)
    """
    rows = _feature_rows(x)
    a, b = rows[:, 4], rows[:, 5]
    with np.errstate(all="ignore"):
        # np.where on explicit comparisons, not np.minimum/np.maximum, so that
        # a NaN falls to the same side as in the extension.
        lo = np.where(b < a, b, a)
        lo = np.where(lo > FLOOR_MINIMUM_SPEED, lo, FLOOR_MINIMUM_SPEED)
        hi = np.where(b > a, b, a)
        r = lo / hi
        k = np.where(r >= FLOOR_MINIMUM_RATIO, 1.0, FLOOR_MINIMUM_RATIO / r)
        p = k * hi
        q = (a + b) * FLOOR_SUM_FRACTION
        floor: Float64Array = np.where(q > p, q, p)
    return floor


def lower_bound(x: npt.ArrayLike, kind: Kind = "delta_v") -> Float64Array:
    """The bound a prediction of ``kind`` is raised to, in the caller's units.

    Parameters
    ----------
    x : array_like, shape (n, m), m >= 18
    kind : {"delta_v", "min_time"}
        ``"delta_v"``: :func:`prediction_floor`. ``"min_time"``: that floor
        divided by ``0.1 / x[15]`` (the acceleration), as the extension forms it.

    Returns
    -------
    ndarray of float64, shape (n,)
    """
    rows = _feature_rows(x)
    floor = prediction_floor(rows)
    if kind == "delta_v":
        return floor
    if kind == "min_time":
        with np.errstate(all="ignore"):
            bound: Float64Array = floor / (TIME_BOUND_SPEED_FRACTION / rows[:, 15])
        return bound
    raise ValueError(f"kind must be 'delta_v' or 'min_time', got {kind!r}")


def _relu(v: Float32Array) -> Float32Array:
    # +0 for negative values only: -0 and NaN pass, as in the extension.
    result: Float32Array = np.where(v < 0, np.float32(0), v)
    return result


class ReferencePredictor:
    """The extension's predictor in numpy.

    Parameters
    ----------
    model : ModelArrays or str or os.PathLike
        The model's arrays, or a model directory to read them from.

    Examples
    --------
    >>> from velorin_tools.reference import ReferencePredictor
    >>> predictor = ReferencePredictor("path/to/model")  # doctest: +SKIP
    >>> predictor.fast_predict_batch(features)  # doctest: +SKIP
    """

    def __init__(self, model: ModelArrays | str | os.PathLike[str]) -> None:
        arrays = model if isinstance(model, ModelArrays) else read_model_dir(model)
        self.model = arrays
        self._x_mean = arrays.x_mean
        # A true float32 division, as the extension forms its reciprocals.
        self._x_inv_scale = np.float32(1) / arrays.x_scale
        self._layers = [(w.T.copy(), b) for w, b in arrays.layers]

    def network_output(self, inputs: npt.ArrayLike) -> Float32Array:
        """The de-standardised network output for rows of 16 network inputs.

        Parameters
        ----------
        inputs : array_like, shape (n, 16)
            As :func:`network_inputs` gives them; rounded to float32 first.

        Returns
        -------
        ndarray of float32, shape (n,)
        """
        s = np.asarray(inputs, dtype=np.float64)
        if s.ndim != 2 or s.shape[1] != INPUT_DIM:
            raise ValueError(f"inputs must have shape (n, {INPUT_DIM}), got {s.shape}")
        out = np.empty(s.shape[0], dtype=np.float32)
        y_mean, y_scale = self.model.y_mean, self.model.y_scale
        with np.errstate(all="ignore"):
            for start in range(0, s.shape[0], _CHUNK_ROWS):
                chunk = s[start : start + _CHUNK_ROWS].astype(np.float32)
                # Two roundings, difference then product, as in the extension.
                h = (chunk - self._x_mean) * self._x_inv_scale
                for weight_t, bias in self._layers[:-1]:
                    h = _relu(h @ weight_t + bias)
                weight_t, bias = self._layers[-1]
                o = (h @ weight_t)[:, 0] + bias[0]
                # The extension rounds o * y_scale + y_mean once (a fused
                # multiply-add). The product is exact in double; rounding the
                # double sum to float32 differs from that only in the rare
                # case of a double-rounding tie.
                out[start : start + _CHUNK_ROWS] = (o.astype(np.float64) * y_scale + y_mean).astype(
                    np.float32
                )
        return out

    def _predict(self, x: npt.ArrayLike, kind: Kind, bounded: bool = True) -> Float64Array:
        rows = _feature_rows(x)
        inputs, unit = network_inputs(rows, kind)
        with np.errstate(all="ignore"):
            pred = self.network_output(inputs).astype(np.float64) * unit
            if not bounded:
                return pred
            bound = lower_bound(rows, kind)
        # The bound replaces the prediction only when strictly larger, so a
        # NaN prediction stays NaN.
        result: Float64Array = np.where(bound > pred, bound, pred)
        return result

    def fast_predict_batch(
        self, x: npt.ArrayLike, *, threads: int = 1, bounded: bool = True
    ) -> Float64Array:
        """Delta-v of every row of feature lists, as ``EigenFastPredictor.fast_predict_batch``.

        Parameters
        ----------
        x : array_like, shape (n, m), m >= 18
        threads : int, default 1
            Accepted for the extension's signature and ignored.
        bounded : bool, default True
            Raise each prediction to the lower bound (False: the network's
            prediction as it is).

        Returns
        -------
        ndarray of float64, shape (n,)
        """
        return self._predict(x, "delta_v", bounded)

    def fast_predict_batch_tmin(
        self, x: npt.ArrayLike, *, threads: int = 1, bounded: bool = True
    ) -> Float64Array:
        """Minimum transfer time of every row, as ``EigenFastPredictor.fast_predict_batch_tmin``."""
        return self._predict(x, "min_time", bounded)

    def fast_predict_vector(self, x: npt.ArrayLike) -> float:
        """Delta-v of one feature list of at least 18 values."""
        return float(self._predict(np.reshape(np.asarray(x, np.float64), (1, -1)), "delta_v")[0])

    def fast_predict_vector_tmin(self, x: npt.ArrayLike) -> float:
        """Minimum transfer time of one feature list of at least 18 values."""
        return float(self._predict(np.reshape(np.asarray(x, np.float64), (1, -1)), "min_time")[0])
