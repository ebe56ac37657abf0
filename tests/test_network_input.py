"""The feature builder: two orbital states and a time of flight to the network's 18 values."""

from __future__ import annotations

import math

import numpy as np
import pytest
import velorin

# mu = 1: from periapsis of the ellipse a = 1.5, e = 1/3 to a true anomaly of
# 90 degrees; both states lie on that ellipse's neighbours, so both mismatches
# point along -y.
T_QUARTER = 1.6840665807293127
WORKED = [1, 0, 0, 0, 1, 0, 0, 4 / 3, 0, -0.8660254037844386, 0, 0, T_QUARTER, 2, 0.5, 3, 1]
WORKED_RESULT = [
    1.5,
    1 / 3,
    1,
    0,
    0.154701,
    0.288675,
    0,
    -1,
    0,
    1,
    0,
    -1,
    0,
    1,
    T_QUARTER,
    0.25,
    3,
    1,
]


def random_transfers(rng: np.random.Generator, n: int) -> np.ndarray:
    """Earth-orbit scale transfers in SI units, a mix of prograde and retrograde states."""
    mu = 3.986004418e14
    rows = np.empty((n, 17))
    for i in range(n):
        r1 = rng.normal(size=3) * rng.uniform(7e6, 4e7)
        r2 = rng.normal(size=3) * rng.uniform(7e6, 4e7)
        v1 = rng.normal(size=3) * math.sqrt(mu / np.linalg.norm(r1)) * 0.6
        v2 = rng.normal(size=3) * math.sqrt(mu / np.linalg.norm(r2)) * 0.6
        tof = rng.uniform(1e3, 2e5)
        rows[i] = [
            *r1,
            *v1,
            *r2,
            *v2,
            tof,
            rng.uniform(500, 3000),
            rng.uniform(0.05, 1.0),
            rng.uniform(1.5e4, 4e4),
            mu,
        ]
    return rows


def random_rotation(rng: np.random.Generator) -> np.ndarray:
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


@pytest.mark.parametrize(
    ("vz", "changed"),
    [(0.0, {}), (0.2, {4: 0.252848, 8: 0.790988, 9: 0.611831})],
    ids=["in_plane", "departure_out_of_plane"],
)
def test_worked_example(vz, changed):
    transfer = list(WORKED)
    transfer[5] = vz
    expected = list(WORKED_RESULT)
    for k, v in changed.items():
        expected[k] = v
    np.testing.assert_allclose(velorin.nn_input_1_rotate_lambert(transfer), expected, atol=5e-7)


def test_result_is_a_new_list_of_floats_and_the_keyword_is_in():
    first = velorin.nn_input_1_rotate_lambert(WORKED)
    second = velorin.nn_input_1_rotate_lambert(**{"in": WORKED})
    assert type(first) is list and len(first) == 18
    assert all(type(v) is float for v in first)
    assert first == second and first is not second
    # Further values are ignored; integers and numpy scalars are taken as floats.
    assert velorin.nn_input_1_rotate_lambert(WORKED + [99.0, -1.0]) == first
    assert (
        velorin.nn_input_1_rotate_lambert([np.float32(v) if v == 0 else v for v in WORKED]) == first
    )


@pytest.mark.parametrize(
    "bad", ["abc" * 6, WORKED[:-1] + ["1"], None], ids=["str", "str_item", "none"]
)
def test_non_numbers_raise_type_error(bad):
    with pytest.raises(TypeError):
        velorin.nn_input_1_rotate_lambert(bad)


@pytest.mark.parametrize("n", [0, 1, 16])
def test_short_lists_are_rejected_before_reading(n):
    with pytest.raises(ValueError, match=f"at least 17 values, but {n} were given"):
        velorin.nn_input_1_rotate_lambert(WORKED[:n])


def test_a_common_rotation_changes_no_feature():
    rng = np.random.default_rng(5)
    transfers = random_transfers(rng, 60)
    for row in transfers:
        base = velorin.nn_input_1_rotate_lambert(row.tolist())
        turn = random_rotation(rng)
        turned = row.copy()
        for start in (0, 3, 6, 9):
            turned[start : start + 3] = turn @ row[start : start + 3]
        # Features are lengths, cosines and sines: compare each on its own scale.
        scale = np.maximum(np.abs(base), 1.0)
        scale[0] = abs(base[0])
        scale[4:6] = np.abs(base[4:6]) + 1.0
        np.testing.assert_allclose(
            np.array(velorin.nn_input_1_rotate_lambert(turned.tolist())) / scale,
            np.array(base) / scale,
            atol=1e-7,
        )


def test_failed_solve_writes_one_line_and_gives_nan_features(capfd):
    for tof in (0.0, -3.0, math.nan):
        transfer = list(WORKED)
        transfer[12] = tof
        x = velorin.nn_input_1_rotate_lambert(transfer)
        assert capfd.readouterr().err == "Lambert solver failed\n"
        assert len(x) == 18
        assert all(math.isnan(v) for v in x[:14])
        assert x[15:] == [0.25, 3.0, 1.0]
        assert x[14] == tof or (math.isnan(x[14]) and math.isnan(tof))


def test_degenerate_but_solvable_cases_write_nothing(capfd):
    # Zero divisor of the acceleration ratio: infinite x[15], no message.
    transfer = list(WORKED)
    transfer[13] = 0.0
    x = velorin.nn_input_1_rotate_lambert(transfer)
    assert x[15] == math.inf and all(math.isfinite(v) for v in x[:15])
    # Opposite positions: a half-revolution arc in the plane of the reference normal.
    half = [1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, 0, math.pi, 1, 1, 1, 1]
    x = velorin.nn_input_1_rotate_lambert(half)
    _, status = velorin.nn_input_1_rotate_lambert_batch([half], return_status=True)
    assert status.tolist() == [2]
    np.testing.assert_allclose(x[:2], [1.0, 0.0], atol=1e-9)
    # A departure exactly on -x still has a frame: finite features.
    minus_x = [-1, 0, 0, 0, -1, 0, 0, -1.2, 0, 0.8, 0, 0, 2.0, 1, 1, 1, 1]
    assert all(math.isfinite(v) for v in velorin.nn_input_1_rotate_lambert(minus_x))
    assert capfd.readouterr().err == ""


def test_zero_mismatch_has_angle_values_one_zero_one_zero():
    # One whole circular orbit (r2 = r1) flown the way both states move: the
    # arc's velocity is each state's own.
    circle = [1, 0, 0, 0, -1, 0, 1, 0, 0, 0, -1, 0, 2 * math.pi, 1, 1, 1, 1]
    x = velorin.nn_input_1_rotate_lambert(circle)
    assert x[4] < 1e-15 and x[5] < 1e-15
    assert x[6:10] == [1.0, 0.0, 1.0, 0.0]
    assert x[10:14] == [1.0, 0.0, 1.0, 0.0]


@pytest.fixture(scope="module")
def transfers():
    rows = random_transfers(np.random.default_rng(9), 700)
    rows[3, 12] = 0.0  # rejected time of flight
    rows[4, 6:9] = rows[4, 0:3] * -2.0  # opposite positions
    rows[5, 0] = math.nan  # positions that are not finite
    return rows


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_batch_rows_equal_single_calls(transfers, threads, capfd):
    single = np.array([velorin.nn_input_1_rotate_lambert(r.tolist()) for r in transfers])
    capfd.readouterr()
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        transfers, threads=threads, return_status=True
    )
    assert capfd.readouterr().err == ""
    assert features.shape == (700, 18) and features.dtype == np.float64
    assert status.dtype == np.int32
    np.testing.assert_array_equal(features, single)
    assert status[3] == -1 and status[4] == 2 and status[5] == 0
    assert np.all(status[6:] >= 1)
    assert np.isnan(features[[3, 5], :14]).all()


@pytest.mark.parametrize(
    "layout",
    [
        lambda x: np.asfortranarray(x),
        lambda x: np.hstack([x, np.ones((len(x), 3))]),
        lambda x: x[::-1][::-1],
        lambda x: x.tolist(),
        lambda x: x.astype(np.float32).astype(np.float64),
    ],
    ids=["fortran", "extra_columns", "strided_view", "nested_lists", "from_float32"],
)
def test_batch_reads_any_layout(transfers, layout):
    x = layout(transfers[:50])
    expected = velorin.nn_input_1_rotate_lambert_batch(np.ascontiguousarray(np.asarray(x)[:, :17]))
    np.testing.assert_array_equal(velorin.nn_input_1_rotate_lambert_batch(x), expected)


@pytest.mark.parametrize(
    ("inputs", "error", "match"),
    [
        (np.zeros((4, 16)), ValueError, r"shape \(4, 16\)"),
        (np.zeros(17), ValueError, r"shape \(17,\)"),
        (np.array([["a"] * 17]), TypeError, "dtype <U1"),
    ],
    ids=["too_few_columns", "one_dimensional", "strings"],
)
def test_batch_rejects_bad_arrays(inputs, error, match):
    with pytest.raises(error, match=match):
        velorin.nn_input_1_rotate_lambert_batch(inputs)


def test_empty_batch_gives_empty_results():
    features, status = velorin.nn_input_1_rotate_lambert_batch(
        np.zeros((0, 17)), return_status=True
    )
    assert features.shape == (0, 18) and status.shape == (0,)


def test_states_to_prediction_end_to_end(shared_model_dir, transfers):
    predictor = velorin.EigenFastPredictor(str(shared_model_dir))
    x = velorin.nn_input_1_rotate_lambert(transfers[10].tolist())
    delta_v = predictor.fast_predict_vector(x)
    t_min = predictor.fast_predict_vector_tmin(x)
    assert math.isfinite(delta_v) and delta_v > 0
    assert math.isfinite(t_min) and t_min > 0
    features = velorin.nn_input_1_rotate_lambert_batch(transfers)
    assert predictor.fast_predict_batch(features)[10] == delta_v
    # A failed solve's row predicts NaN rather than a plausible number.
    assert math.isnan(predictor.fast_predict_batch(features[3:4])[0])
