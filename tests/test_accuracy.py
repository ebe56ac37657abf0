"""The accuracy report's physical checks: the Δv ceiling and the feasibility tables."""

from __future__ import annotations

import math

import numpy as np
import pytest
from velorin_tools.accuracy import feasibility_table, margin_costs
from velorin_tools.domain import delta_v_ceiling


def test_delta_v_ceiling_is_the_rocket_equation_at_full_thrust():
    # 1000 kg, 0.1 N, c = 30 km/s for 100 days: the mass flow gives mf directly.
    tof, m0, thrust, c = 100 * 86400.0, 1000.0, 0.1, 30e3
    mf = m0 - thrust / c * tof
    records = np.zeros((2, 17))
    records[:, 12:16] = [tof, m0, thrust, c]
    records[1, 12] = 2 * m0 * c / thrust  # longer than the time to burn all the mass
    ceiling = delta_v_ceiling(records)
    assert ceiling[0] == pytest.approx(c * math.log(m0 / mf), rel=1e-12)
    assert math.isinf(ceiling[1])


def test_feasibility_table_counts_each_band_and_cell():
    tmin = np.full(6, 100.0)
    tof = np.array([100.5, 99.5, 102.0, 97.5, 150.0, 50.0])  # two per band
    predicted = np.array([101.0, 99.0, 99.0, 99.0, np.nan, 40.0])
    rows = feasibility_table(tof, tmin, predicted, margin=0.0)
    assert [r["records"] for r in rows] == [2, 2, 2]
    band1, band2, band3 = rows
    # 100.5 is feasible, said infeasible; 99.5 infeasible, said feasible.
    assert band1["feasible_as_infeasible"] == 1 and band1["infeasible_as_feasible"] == 1
    # 102 feasible and said so; 97.5 infeasible, said infeasible.
    assert band2["feasible_as_feasible"] == 1 and band2["infeasible_as_infeasible"] == 1
    # A NaN prediction never counts as feasible; 50 s is infeasible but said feasible.
    assert band3["feasible_as_infeasible"] == 1 and band3["infeasible_as_feasible"] == 1


def test_a_larger_margin_rejects_more_feasible_transfers():
    rng = np.random.default_rng(0)
    tmin = rng.uniform(50.0, 500.0, 4000)
    tof = tmin * rng.uniform(0.5, 3.0, tmin.size)
    predicted = tmin * (1.0 + rng.normal(0.0, 0.01, tmin.size))
    costs = margin_costs(tof, tmin, predicted)
    rejected = [c["feasible_rejected"] for c in costs]
    false_feasible = [c["infeasible_as_feasible"] for c in costs]
    assert rejected == sorted(rejected) and false_feasible == sorted(false_feasible, reverse=True)
    # With 1 % prediction errors, only their tail is misclassified outside the ±2 % band.
    two = next(c for c in costs if c["margin"] == 0.02)
    assert two["wrong_outside_2pct"] < 0.02


@pytest.fixture(scope="module")
def small_set(tmp_path_factory):
    """The first records of the forward-posed test files, as a labelled set directory."""
    from pathlib import Path

    data = Path(__file__).resolve().parents[1] / "data" / "forward"
    out = tmp_path_factory.mktemp("labelled")
    for problem in ("mass", "time"):
        with np.load(data / f"test_{problem}.npz") as z:
            np.savez(
                out / f"{problem}.npz", **{k: z[k][:600] if z[k].ndim else z[k] for k in z.files}
            )
    return out


def test_report_splits_by_domain_and_flight_length(small_set, tmp_path):
    import json

    import velorin
    from velorin_tools import default_model_dir
    from velorin_tools.accuracy import load_heldout, main
    from velorin_tools.domain import check

    out = tmp_path / "figures.json"
    assert main(["--set", f"small={small_set}", "--json", str(out), "--threads", "1"]) == 0
    figures = json.loads(out.read_text())["small"]

    records, labels, aux = load_heldout(small_set / "mass.npz")
    x = velorin.nn_input_1_rotate_lambert_batch(records)
    p = velorin.EigenFastPredictor(str(default_model_dir("delta_v"))).fast_predict_batch(
        x, bounded=False
    )
    inside = check(records).in_domain
    assert 0 < inside.sum() < len(inside)
    dv = figures["delta_v"]
    assert dv["in_domain"]["n"] == inside.sum()
    assert dv["in_domain"]["median"] == pytest.approx(np.median(np.abs(p / labels - 1)[inside]))
    long = (aux["ratio"] >= 2.2) & (aux["ratio"] < 3.0)
    long_row = next(r for r in dv["by_ratio"] if r["lo"] == 2.2)
    assert long_row["below_half"] * long_row["n"] == pytest.approx(
        np.sum(p[long] < labels[long] / 2)
    )

    records, tmin, _ = load_heldout(small_set / "time.npz")
    x = velorin.nn_input_1_rotate_lambert_batch(records)
    t = velorin.EigenFastPredictor(str(default_model_dir("tmin"))).fast_predict_batch_tmin(x)
    inside = check(records).in_domain
    tof, t, tmin = records[inside, 12], t[inside], tmin[inside]
    outside_band = np.abs(tof / tmin - 1) > 0.02
    wrong = (t <= tof) != (tmin <= tof)
    no_margin = figures["feasibility"]["margins_in_domain"][0]
    assert no_margin["margin"] == 0.0
    assert no_margin["wrong_outside_2pct"] == pytest.approx(wrong[outside_band].mean())


def test_excluded_transfers_leave_every_table(small_set, tmp_path):
    """Transfers of an exclude file leave both models' figures, whatever their time of flight."""
    import json

    from velorin_tools.accuracy import load_heldout, main

    mass, _, _ = load_heldout(small_set / "mass.npz")
    time, _, _ = load_heldout(small_set / "time.npz")
    seen = np.concatenate([mass[:150], time[:100]])
    seen[:, 12] *= 1.7  # the same transfers asked at another time of flight
    np.savez(tmp_path / "seen.npz", inputs=seen, labels=np.ones(len(seen)), status=np.zeros(250))
    out = tmp_path / "figures.json"
    argv = ["--set", f"small={small_set}", "--json", str(out), "--threads", "1"]
    assert main([*argv, "--exclude", str(tmp_path / "seen.npz")]) == 0
    figures = json.loads(out.read_text())["small"]

    def unseen(records):
        keys = {r.tobytes() for r in np.delete(seen, 12, axis=1)}
        return sum(r.tobytes() not in keys for r in np.delete(records, 12, axis=1))

    assert figures["delta_v"]["model"]["n"] == unseen(mass) <= len(mass) - 150
    assert figures["tmin"]["model"]["n"] == unseen(time) <= len(time) - 100
    assert sum(r["n"] for r in figures["delta_v"]["by_ratio"]) == unseen(mass)
