"""Tests of the label generator (a package, so that its conftest does not shadow the suite's)."""
