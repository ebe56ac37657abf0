"""Porkchop plots: Δv over departure epoch × time of flight for one pair of orbits.

Needs the optional extra ``velorin[plot]`` (matplotlib). The figures are made
without pyplot, so they draw on any backend and in threads; save them with
``ax.figure.savefig(path)``.

Examples
--------
>>> from velorin_tools.plot import porkchop
>>> ax = porkchop(earth, mars, np.arange(61000, 61800, 5.0),        # doctest: +SKIP
...               np.arange(150, 600, 5.0) * DAY, Spacecraft(1000.0, 0.25, 30e3))
>>> ax.figure.savefig("porkchop.png", dpi=150)                        # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from . import domain
from .orbits import DAY, Orbits
from .screen import Screen, Spacecraft, screen_pairs

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["porkchop", "porkchop_of_screen"]

# Modified Julian Date 0 as a calendar date, for the epoch axis.
_MJD_ZERO = np.datetime64("1858-11-17T00:00:00", "s")
_INFEASIBLE_COLOR = "0.55"
_OUTSIDE_HATCH = "////"


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise ImportError("porkchop plots need matplotlib: pip install 'velorin[plot]'") from None
    return matplotlib


def _new_axes() -> Axes:
    _matplotlib()
    from matplotlib.figure import Figure

    figure = Figure(figsize=(7.5, 5.0), layout="constrained")
    axes: Axes = figure.add_subplot()
    return axes


def porkchop_of_screen(
    screen: Screen,
    departure: int = 0,
    arrival: int = 0,
    *,
    ax: Axes | None = None,
    levels: Sequence[float] | int = 12,
    title: str | None = None,
) -> Axes:
    """Draw the porkchop plot of one pair of orbits of a :class:`~velorin_tools.screen.Screen`.

    Δv contours (km/s) are drawn where a transfer is feasible and inside the
    models' domain; the infeasible region (time of flight below tmin with the
    screen's margin) is shaded grey, with its boundary dashed, and the region
    outside the domain is hatched.

    Parameters
    ----------
    screen : Screen
        With at least two departure epochs and two times of flight.
    departure, arrival : int
        Indices of the pair in ``screen.departures`` and ``screen.arrivals``.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's axes by default.
    levels : int or sequence of float, default 12
        Δv contour levels in km/s, or their number: spread from the lowest
        Δv to the 90th percentile of the drawn ones, higher values in the
        top colour, so that a few extreme predictions do not flatten the plot.
    title : str, optional
        Default: the pair's names, when the orbits carry them.

    Returns
    -------
    matplotlib.axes.Axes
    """
    _matplotlib()
    from matplotlib.patches import Patch

    if len(screen.departure_epochs) < 2 or len(screen.times_of_flight) < 2:
        raise ValueError(
            "a porkchop plot needs at least two departure epochs and two times of flight"
        )
    ax = ax if ax is not None else _new_axes()
    dates = _MJD_ZERO + np.round(screen.departure_epochs * DAY).astype("timedelta64[s]")
    days = screen.times_of_flight / DAY
    # Arrays indexed (time of flight, epoch), as contour wants them.
    delta_v = screen.delta_v[departure, arrival].T / 1e3
    usable = screen.usable[departure, arrival].T
    feasible = screen.feasible[departure, arrival].T
    outside = ~screen.in_domain[departure, arrival].T
    shown = np.where(usable, delta_v, np.nan)
    if np.isfinite(shown).any():
        if isinstance(levels, int):
            from matplotlib.ticker import MaxNLocator

            low, high = np.nanmin(shown), np.nanpercentile(shown, 90)
            levels = MaxNLocator(levels).tick_values(low, high if high > low else low + 1.0)
        filled = ax.contourf(dates, days, shown, levels=levels, cmap="viridis", extend="max")
        lines = ax.contour(dates, days, shown, levels=filled.levels, colors="k", linewidths=0.5)
        ax.clabel(lines, fmt="%.1f", fontsize=7)
        ax.figure.colorbar(filled, ax=ax, label="Δv (km/s)")
    if (~feasible).any():
        ax.contourf(dates, days, (~feasible).astype(float), levels=[0.5, 1.5],
                    colors=[_INFEASIBLE_COLOR], alpha=0.6)  # fmt: skip
        slack = days[:, None] - screen.min_time[departure, arrival].T * (1 + screen.margin) / DAY
        if np.nanmin(slack) < 0 < np.nanmax(slack):
            ax.contour(dates, days, slack, levels=[0.0], colors="k", linestyles="--", linewidths=1)
    if outside.any():
        ax.contourf(dates, days, outside.astype(float), levels=[0.5, 1.5], colors="none",
                    hatches=[_OUTSIDE_HATCH])  # fmt: skip
    ax.legend(
        handles=[
            Patch(facecolor=_INFEASIBLE_COLOR, alpha=0.6,
                  label=f"infeasible: tof < tmin·(1 + {screen.margin:g})"),
            Patch(facecolor="none", hatch=_OUTSIDE_HATCH, label="outside the models' domain"),
        ],
        loc="upper right", fontsize=8, framealpha=0.9,
    )  # fmt: skip
    ax.set_xlabel("departure date")
    ax.set_ylabel("time of flight (days)")
    if title is None and screen.departures.names and screen.arrivals.names:
        title = f"{screen.departures.names[departure]} to {screen.arrivals.names[arrival]}"
    if title:
        ax.set_title(title)
    for label in ax.get_xticklabels():
        label.set_rotation(30)
        label.set_horizontalalignment("right")
    return ax


def porkchop(
    departure: Orbits,
    arrival: Orbits,
    departure_epochs: Any,
    times_of_flight: Any,
    spacecraft: Spacecraft | tuple[float, float, float],
    *,
    delta_v_model: Any = None,
    tmin_model: Any = None,
    margin: float = domain.FEASIBILITY_MARGIN,
    threads: int = 0,
    ax: Axes | None = None,
    levels: Sequence[float] | int = 12,
    title: str | None = None,
) -> Axes:
    """Screen one pair of orbits over a grid and draw its porkchop plot.

    Parameters
    ----------
    departure, arrival : velorin_tools.orbits.Orbits
        One orbit each (the first is used).
    departure_epochs, times_of_flight, spacecraft, delta_v_model, tmin_model, margin, threads
        As :func:`velorin_tools.screen.screen_pairs` takes them.
    ax, levels, title
        As :func:`porkchop_of_screen` takes them.

    Returns
    -------
    matplotlib.axes.Axes
    """
    screen = screen_pairs(
        departure[0], arrival[0], departure_epochs, times_of_flight, spacecraft,
        delta_v_model=delta_v_model, tmin_model=tmin_model, margin=margin, threads=threads,
    )  # fmt: skip
    return porkchop_of_screen(screen, ax=ax, levels=levels, title=title)
