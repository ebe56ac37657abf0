"""Optimal low-thrust transfer labels for training the velorin predictor.

Samples are the 17 inputs of the feature builder ``nn_input_1_rotate_lambert``
(``r1, v1, r2, v2, tof, m0, Tmax, c, mu`` in SI units) with either the
minimum-mass Delta-v ``c ln(m0 / mf)`` or the minimum time ``tmin`` as label.
Labels come from Pontryagin extremals integrated with heyoka's Taylor method
and are each replayed with an independent integrator before being kept; the
generator runs its chunks on ``dask.distributed``. See ``docs/dataset.md``.
"""

GENERATOR_VERSION = "1.0.0"

__all__ = ["GENERATOR_VERSION"]
