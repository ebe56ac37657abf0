"""Screen transfers between real bodies and draw their porkchop plots.

Usage: python examples/real_bodies.py [--out PNG]

Two cases, from published mean orbital elements (heliocentric, ecliptic and
equinox J2000):

- Earth to Mars, elements of the Earth-Moon barycentre and Mars at J2000.0
  (JD 2451545.0 TDB) from E. M. Standish, "Keplerian Elements for
  Approximate Positions of the Major Planets" (JPL Solar System Dynamics,
  table 1, valid 1800-2050): a, e, I, L (mean longitude), ϖ (longitude of
  perihelion), Ω, with M = L - ϖ and ω = ϖ - Ω.
- Ceres to Vesta, the two largest main-belt asteroids, osculating elements
  at JD 2460200.5 TDB (2023-09-13) after the JPL Small-Body Database,
  rounded to the digits given here; for mission work take current elements
  from the database (osculating elements drift, and the mean anomaly sets
  the phasing that a porkchop plot shows).

It screens each pair over a grid of departure dates and times of flight in
one call, prints the five lowest-Δv transfers that are feasible with the
recommended margin and inside the models' domain, and draws both porkchop
plots into one PNG (``pip install ".[plot]"`` for matplotlib).
"""

from __future__ import annotations

import argparse

import numpy as np
from velorin_tools import default_predictors
from velorin_tools.orbits import AU, DAY, Orbits
from velorin_tools.screen import Screen, Spacecraft, screen_pairs

J2000 = 51544.5  # MJD of JD 2451545.0
SBDB_EPOCH = 60200.0  # MJD of JD 2460200.5


def planets() -> Orbits:
    """Earth-Moon barycentre and Mars (Standish, table 1), degrees converted to radians."""
    #         a (AU)      e           I (deg)      L (deg)        ϖ (deg)        Ω (deg)
    earth = (1.00000261, 0.01671123, -0.00001531, 100.46457166, 102.93768193, 0.0)
    mars = (1.52371034, 0.09339410, 1.84969142, -4.55343205, -23.94362959, 49.55953891)
    a, e, inclination, longitude, perihelion, node = np.array([earth, mars]).T
    # A negative inclination with Ω = 0 is the same plane as |I| with Ω = 180°.
    node = np.where(inclination < 0, node + 180.0, node)
    inclination = np.abs(inclination)
    return Orbits(
        a * AU, e, np.radians(inclination), np.radians(node), np.radians(perihelion - node),
        np.radians(longitude - perihelion), epoch=J2000, names=("Earth", "Mars"),
    )  # fmt: skip


def asteroids() -> Orbits:
    """(1) Ceres and (4) Vesta at JD 2460200.5 TDB."""
    #          a (AU)   e        i (deg)  Ω (deg)   ω (deg)   M (deg)
    ceres = (2.7658, 0.07885, 10.5879, 80.2550, 73.4177, 291.38)
    vesta = (2.3617, 0.08857, 7.1435, 103.7043, 151.6588, 169.35)
    a, e, i, node, periapsis, mean = np.array([ceres, vesta]).T
    return Orbits(
        a * AU, e, np.radians(i), np.radians(node), np.radians(periapsis), np.radians(mean),
        epoch=SBDB_EPOCH, names=("Ceres", "Vesta"),
    )  # fmt: skip


def report(screen: Screen, count: int = 5) -> None:
    print(
        f"{screen.departures.names[0]} to {screen.arrivals.names[0]}: {screen.delta_v.size} "
        f"transfers screened, {int(screen.usable.sum())} feasible and inside the domain"
    )
    for c in screen.best(count):
        date = np.datetime64("1858-11-17") + np.timedelta64(int(round(c.departure_epoch)), "D")
        print(
            f"  leave {date}, fly {c.time_of_flight / DAY:5.0f} d: Δv {c.delta_v:6.0f} m/s "
            f"(tmin {c.min_time / DAY:5.0f} d)"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default="real_bodies.png", help="the PNG to write")
    args = parser.parse_args()
    models = default_predictors()
    cases = [
        # bodies, departure window (MJD), times of flight (days), spacecraft
        (planets(), np.arange(61041.0, 61041.0 + 3 * 365, 7.0), np.arange(120.0, 600.0, 8.0),
         Spacecraft(mass=1000.0, thrust=0.25, exhaust_speed=30e3)),
        (asteroids(), np.arange(61041.0, 61041.0 + 6 * 365, 14.0), np.arange(250.0, 1500.0, 15.0),
         Spacecraft(mass=1000.0, thrust=0.1, exhaust_speed=30e3)),
    ]  # fmt: skip
    screens = []
    for bodies, epochs, days, spacecraft in cases:
        screen = screen_pairs(
            bodies[0], bodies[1], epochs, days * DAY, spacecraft,
            delta_v_model=models.delta_v, tmin_model=models.tmin,
        )  # fmt: skip
        report(screen)
        screens.append(screen)
    try:
        from matplotlib.figure import Figure
    except ImportError:
        print('no matplotlib: pip install ".[plot]" to draw the porkchop plots')
        return
    from velorin_tools.plot import porkchop_of_screen

    figure = Figure(figsize=(14, 5.5), layout="constrained")
    for ax, screen in zip(figure.subplots(1, 2), screens, strict=True):
        porkchop_of_screen(screen, ax=ax)
    figure.savefig(args.out, dpi=110)
    print(f"porkchop plots written to {args.out}")


if __name__ == "__main__":
    main()
