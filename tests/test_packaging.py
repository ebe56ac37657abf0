"""The installed distribution carries its license and metadata."""

from __future__ import annotations

import tomllib
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def test_the_installed_license_is_the_declared_mit_license():
    distribution = metadata.distribution("velorin")
    assert distribution.metadata["License-Expression"] == "MIT"
    files = [f for f in distribution.files or [] if f.name == "LICENSE"]
    assert len(files) == 1
    text = files[0].read_text()
    assert text.startswith("MIT License") and text == (ROOT / "LICENSE").read_text()


def test_metadata_states_the_platform_and_the_citation_matches_the_version():
    distribution = metadata.distribution("velorin")
    classifiers = distribution.metadata.get_all("Classifier") or []
    assert "Programming Language :: Python :: 3.11" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert distribution.version == version
    assert f"version: {version}\n" in (ROOT / "CITATION.cff").read_text()
    assert f"## {version} " in (ROOT / "CHANGELOG.md").read_text()
