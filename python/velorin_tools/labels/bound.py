"""Where the module's lower bound of Delta-v holds: choosing the models' duration range.

The module raises every Delta-v prediction to a bound built on the
zero-revolution Lambert arc of the feature list (the larger velocity
mismatch, or a tenth of their sum, see ``velorin_tools.reference``). That
bound is not a true lower bound of the optimal low-thrust Delta-v: over long
flights a low-thrust spiral (or a multi-revolution arc) can be far cheaper
than the single Lambert arc of the same time of flight, and the bound then
overrides whatever the network predicts. A duration range is usable only
where the bound stays at or below the optimum on nearly every transfer.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

#: Largest share of feasible records on which the bound may exceed the optimum.
MAX_EXCEEDANCE = 0.005
#: Boundaries tried for the duration range, in departure periods.
EDGES = tuple(float(x) for x in np.geomspace(0.02, 6.0, 61))


def departure_periods(records: npt.ArrayLike) -> FloatArray:
    """Time of flight of each 17-value SI record in periods of its departure orbit."""
    from velorin_tools.features import departure_period

    rows = np.asarray(records, dtype=np.float64)
    return np.asarray(rows[:, 12] / departure_period(rows), dtype=np.float64)


def delta_v_bound(records: npt.ArrayLike, threads: int = 0) -> FloatArray:
    """The module's lower bound of the Delta-v prediction of each record (m/s)."""
    import velorin

    from velorin_tools.reference import lower_bound

    features = velorin.nn_input_1_rotate_lambert_batch(
        np.asarray(records, dtype=np.float64), threads=threads
    )
    return np.asarray(lower_bound(features, "delta_v"), dtype=np.float64)


def exceedance_table(
    periods: npt.ArrayLike, exceeds: npt.ArrayLike, edges: Sequence[float]
) -> list[dict[str, float]]:
    """Records and the share on which the bound exceeds the optimum, per duration bin."""
    p = np.asarray(periods, dtype=np.float64)
    e = np.asarray(exceeds, dtype=bool)
    rows = []
    for lo, hi in zip(edges[:-1], edges[1:], strict=True):
        inside = (p >= lo) & (p < hi)
        n = int(inside.sum())
        rows.append(
            {"lo": lo, "hi": hi, "records": n, "share": float(e[inside].mean()) if n else math.nan}
        )
    return rows


def choose_range(
    periods: npt.ArrayLike,
    exceeds: npt.ArrayLike,
    edges: Sequence[float] = EDGES,
    max_share: float = MAX_EXCEEDANCE,
) -> dict[str, Any]:
    """The duration range holding the most records with an exceedance share within the limit.

    Every pair of boundaries from ``edges`` is a candidate; among those whose
    records exceed the optimum on at most ``max_share`` of them, the one that
    holds the most records wins.

    Returns
    -------
    dict
        ``lo`` and ``hi`` (periods), ``records`` inside, ``share`` inside,
        and ``covered`` (the share of all records inside).
    """
    p = np.asarray(periods, dtype=np.float64)
    e = np.asarray(exceeds, dtype=bool)
    best: dict[str, Any] = {"lo": math.nan, "hi": math.nan, "records": 0, "share": math.nan}
    for i, lo in enumerate(edges):
        for hi in edges[i + 1 :]:
            inside = (p >= lo) & (p < hi)
            n = int(inside.sum())
            if n <= best["records"]:
                continue
            share = float(e[inside].mean())
            if share <= max_share:
                best = {"lo": lo, "hi": hi, "records": n, "share": share}
    best["covered"] = best["records"] / max(p.size, 1)
    return best
