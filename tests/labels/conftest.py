"""Shared fixtures of the label generator's tests."""

from __future__ import annotations

import numpy as np
import pytest
from velorin_tools.labels.chunks import Chunk, generate_chunk


@pytest.fixture(scope="session")
def mass_chunk() -> Chunk:
    """A small minimum-mass chunk (feasible and infeasible records)."""
    return generate_chunk("mass", 3, 20, root_seed=12345)


@pytest.fixture(scope="session")
def time_chunk() -> Chunk:
    """A small minimum-time chunk."""
    return generate_chunk("time", 3, 12, root_seed=12345)


@pytest.fixture()
def rng() -> np.random.Generator:
    return np.random.default_rng(2024)
