"""Porkchop plots: the regions drawn are the screen's masks; the command writes the PNG."""

from __future__ import annotations

import numpy as np
import pytest
from test_screen import SPACECRAFT, main_belt
from velorin_tools.cli import main
from velorin_tools.orbits import AU, DAY, Orbits
from velorin_tools.screen import Spacecraft, screen_pairs

pytest.importorskip("matplotlib")
from matplotlib.contour import ContourSet  # noqa: E402
from velorin_tools import plot  # noqa: E402

EARTH = "1.00000261,0.01671123,0,0,102.93768,357.52689,51544.5"
MARS = "1.52371034,0.0933941,1.84969,49.55954,286.49683,19.39020,51544.5"
# Strong enough to reach Mars in part of the grid below (Tmax/m0 = 5e-4 m/s²).
STRONG = Spacecraft(mass=1000.0, thrust=0.5, exhaust_speed=30e3)


def planets() -> tuple[Orbits, Orbits]:
    values = [np.array(text.split(","), float) for text in (EARTH, MARS)]
    return tuple(
        Orbits(v[0] * AU, v[1], *np.radians(v[2:6]), epoch=v[6], names=(name,))
        for v, name in zip(values, ("Earth", "Mars"), strict=True)
    )  # type: ignore[return-value]


def contour_sets(ax) -> list[ContourSet]:
    return [c for c in ax.get_children() if isinstance(c, ContourSet)]


def test_the_drawn_regions_are_the_screens_masks():
    earth, mars = planets()
    screen = screen_pairs(earth, mars, np.linspace(61041, 61800, 30),
                          np.linspace(60, 600, 25) * DAY, STRONG)  # fmt: skip
    assert screen.usable.any() and (~screen.feasible).any()
    ax = plot.porkchop_of_screen(screen)
    sets = contour_sets(ax)
    filled = [c for c in sets if c.filled]
    # Delta-v (km/s, levels from the lowest usable value on), infeasible shade, domain hatch.
    delta_v = filled[0]
    usable = screen.delta_v[screen.usable] / 1e3
    assert delta_v.levels[0] <= usable.min() and delta_v.levels[-1] >= np.percentile(usable, 90)
    assert any(c.hatches == ["////"] for c in filled) == bool((~screen.in_domain).any())
    assert len(filled) == 1 + (~screen.feasible).any() + (~screen.in_domain).any()
    assert ax.get_title() == "Earth to Mars" and "time of flight" in ax.get_ylabel()
    # porkchop() screens the pair itself and draws the same levels.
    again = plot.porkchop(earth, mars, np.linspace(61041, 61800, 30),
                          np.linspace(60, 600, 25) * DAY, STRONG)  # fmt: skip
    np.testing.assert_array_equal(contour_sets(again)[0].levels, delta_v.levels)


def test_a_porkchop_needs_a_grid():
    screen = screen_pairs(main_belt(1, 1), main_belt(1, 2), [60000.0], [300 * DAY], SPACECRAFT)
    with pytest.raises(ValueError, match="at least two departure epochs"):
        plot.porkchop_of_screen(screen)


def test_the_command_writes_the_png_and_names_the_best_transfer(tmp_path, capsys):
    out = tmp_path / "em.png"
    args = [
        "porkchop",
        "--departure",
        EARTH,
        "--arrival",
        MARS,
        "--start",
        "61041",
        "--end",
        "61800",
        "--tof",
        "100",
        "600",
        "--resolution",
        "20",
        "15",
        "--thrust",
        "0.5",
        "-o",
        str(out),
    ]
    assert main(args) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    printed = capsys.readouterr().out
    assert "lowest delta-v:" in printed and f"written to {out}" in printed


@pytest.mark.parametrize(
    "change, message",
    [
        (["--departure", "1,0.1,0"], "--departure takes 7 comma-separated numbers"),
        (["--arrival", "1,1.5,0,0,0,0,51544.5"], "--arrival: eccentricity must be in"),
        (["--end", "61000"], "--end (61000.0) must be after --start"),
        (["--tof", "300", "100"], "--tof needs 0 < MIN < MAX"),
    ],
    ids=["short-orbit", "hyperbola", "window", "tof"],
)
def test_bad_porkchop_arguments_exit_with_status_2(tmp_path, capsys, change, message):
    args = {"--departure": EARTH, "--arrival": MARS, "--start": "61041", "--end": "61800",
            "--tof": ["100", "600"], "-o": str(tmp_path / "x.png")}  # fmt: skip
    args[change[0]] = change[1:] if len(change) > 2 else change[1]
    argv = ["porkchop"]
    for option, value in args.items():
        argv += [option, *([value] if isinstance(value, str) else value)]
    assert main(argv) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "x.png").exists()
