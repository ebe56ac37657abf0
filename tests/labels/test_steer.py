"""Steered draws: a draw without jitter is its source transfer; steered chunks are sound."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest
from velorin_tools.labels import steer
from velorin_tools.labels.chunks import Chunk, generate_chunk, read_chunk, write_chunk
from velorin_tools.labels.domain import DEFAULT_DOMAIN, elements_to_state
from velorin_tools.labels.match import (
    classifier_auc,
    effective_size,
    importance_weights,
    scale_free_quantities,
)
from velorin_tools.labels.verify import DEFAULT_TOLERANCES

REPO = Path(__file__).resolve().parents[2]
STEERING_MASS = REPO / "data" / "forward" / "steering_mass.npz"


@pytest.fixture(scope="module")
def one_source(tmp_path_factory) -> tuple[Path, np.ndarray, float]:
    """A steering table of a single forward-posed minimum-mass solution."""
    table = read_chunk(STEERING_MASS)
    k = int(np.flatnonzero(table.status == 0)[0])
    one = Chunk(table.inputs[k : k + 1], table.labels[k : k + 1], table.status[k : k + 1],
                {name: v[k : k + 1] for name, v in table.aux.items()}, table.meta)  # fmt: skip
    path = tmp_path_factory.mktemp("steer") / "one_mass.npz"
    write_chunk(path, one)
    return path, table.inputs[k], float(table.labels[k])


def test_a_draw_without_jitter_is_the_source_turned_about_the_pole(one_source, monkeypatch):
    path, source, delta_v = one_source
    for name in ("DIRECTION_JITTER", "LOG_JITTER", "SIZE_JITTER"):
        monkeypatch.setattr(steer, name, 0.0)
    rng = np.random.default_rng(5)
    for _ in range(3):
        sample = steer.draw_mass_optimal_steered(rng, DEFAULT_DOMAIN, DEFAULT_TOLERANCES, str(path))
        assert not isinstance(sample, str), sample
        x = sample.inputs
        # Backward from the turned arrival, the flow reaches the turned departure:
        # same radii, same heights above the plane, same Delta-v (any m0).
        for a in (0, 3, 6, 9):  # r1, v1, r2, v2
            size = np.linalg.norm(source[a : a + 3])
            assert np.linalg.norm(x[a : a + 3]) == pytest.approx(size, rel=1e-8)
            assert x[a + 2] == pytest.approx(source[a + 2], abs=1e-8 * size)
        assert x[12] == pytest.approx(source[12], rel=1e-12)
        assert sample.label == pytest.approx(delta_v, rel=1e-7)
        assert x[14] / x[13] == pytest.approx(source[14] / source[13], rel=1e-9)


def test_steered_mass_chunks_are_reproducible_and_physical():
    chunk = generate_chunk("mass", 0, 20, root_seed=77, steer=str(STEERING_MASS))
    again = generate_chunk("mass", 0, 20, root_seed=77, steer=str(STEERING_MASS))
    assert chunk.inputs.tobytes() == again.inputs.tobytes()
    assert chunk.meta["seed_spawn_key"] == [7, 0]
    optimal = chunk.status == 0
    assert optimal.sum() == 18 and (chunk.status == 1).sum() == 2
    x, dv = chunk.inputs[optimal], chunk.labels[optimal]
    # Never more than full thrust delivers over the whole time of flight (no
    # ceiling where full thrust would burn the whole mass).
    left = x[:, 13] - x[:, 14] * x[:, 12] / x[:, 15]
    ceiling = np.where(left > 0, x[:, 15] * np.log(x[:, 13] / np.abs(left)), np.inf)
    assert np.all(dv > 0) and np.all(dv <= ceiling * (1 + 1e-9))
    for row in x:
        assert DEFAULT_DOMAIN.contains_orbit(row[0:3], row[3:6])
        assert DEFAULT_DOMAIN.contains_orbit(row[6:9], row[9:12])


def test_subset_and_union_of_steering_tables(tmp_path):
    validation = REPO / "data" / "forward" / "validation_mass.npz"
    like = REPO / "data" / "forward" / "steering_time.npz"
    n = steer.steering_subset(validation, like, tmp_path / "subset.npz")
    assert n == len(read_chunk(STEERING_MASS).labels)
    assert (
        read_chunk(tmp_path / "subset.npz").inputs.tobytes()
        == read_chunk(STEERING_MASS).inputs.tobytes()
    )
    total = steer.steering_union([STEERING_MASS, tmp_path / "subset.npz"], tmp_path / "u.npz")
    union = read_chunk(tmp_path / "u.npz")
    assert total == 2 * n == len(union.labels)
    assert union.meta["sources"][0]["records"] == n
    # A source's own chunks and counts stay with it, not with the union.
    first = read_chunk(STEERING_MASS).meta
    assert "chunk_indices" in first
    for key in ("chunk_indices", "mass_status_counts", "draws"):
        assert key not in union.meta and union.meta["sources"][0][key] == first[key]


def _records(rng: np.random.Generator, n: int, a_scale: float) -> np.ndarray:
    mu = DEFAULT_DOMAIN.mu
    out = []
    for _ in range(n):
        a1 = rng.uniform(1.5, 3.0) * 1.496e11
        r1, v1 = elements_to_state(a1, rng.uniform(0, 0.2), 0.1, 0.3, 0.5, rng.uniform(0, 6), mu)
        r2, v2 = elements_to_state(a1 * a_scale * rng.uniform(0.9, 1.1), 0.1, 0.12, 0.3, 0.5,
                                   rng.uniform(0, 6), mu)  # fmt: skip
        out.append([*r1, *v1, *r2, *v2, 3e7, 1000.0, 0.1, 3e4, mu])
    return np.array(out)


def test_scale_free_quantities_of_a_known_pair():
    mu, a = DEFAULT_DOMAIN.mu, 2.0 * 1.496e11
    r1, v1 = elements_to_state(a, 0.0, 0.0, 0.0, 0.0, 0.0, mu)
    r2, v2 = elements_to_state(1.5 * a, 0.0, math.radians(3.0), 0.0, 0.0, math.pi / 2, mu)
    period = 2 * math.pi * math.sqrt(a**3 / mu)
    q = scale_free_quantities([[*r1, *v1, *r2, *v2, period / 4, 1000.0, 0.1, 3e4, mu]])[0]
    expected = [0.25, 1e-4 / (mu / a**2), 3e4 / math.sqrt(mu / a), 1.5, 0.0, 0.0,
                math.radians(3.0), math.pi / 2, 1.5]  # fmt: skip
    np.testing.assert_allclose(q, expected, rtol=1e-9, atol=1e-12)


def test_the_classifier_tells_apart_only_different_sets():
    rng = np.random.default_rng(3)
    same = classifier_auc(_records(rng, 300, 1.0), _records(rng, 300, 1.0))
    apart = classifier_auc(_records(rng, 300, 1.0), _records(rng, 300, 1.4))
    assert same < 0.65 and apart > 0.95


def test_importance_weights_turn_a_mixed_sample_into_the_reference():
    rng = np.random.default_rng(5)
    reference = _records(rng, 400, 1.0)
    near, far = _records(rng, 600, 1.0), _records(rng, 600, 1.4)
    w = importance_weights(reference, np.vstack([near, far]), clip=10.0)
    assert w.mean() == pytest.approx(1.0) and w.max() <= 10.0 + 1e-9
    # Unweighted, half the sample lies where the reference has nothing.
    assert w[600:].sum() / w.sum() < 0.05
    assert 300 < effective_size(w) < 900
    with pytest.raises(ValueError, match="clip"):
        importance_weights(reference, near, clip=1.0)
