"""The README's screening example runs as written and screens what it says."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def screening_example() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Screening transfers between orbits", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


# The snippet runs no extension code that the screening tests do not run
# already; under the sanitizers, where a grid takes ten times as long, it is left out.
@pytest.mark.skipif(os.environ.get("VELORIN_SANITIZED") == "1", reason="covered by test_screen")
def test_the_readme_screen_is_one_call_over_the_200_by_200_grid(capsys):
    code = screening_example()
    assert code.count("screen_pairs(") == 1  # one call for the whole grid
    namespace: dict[str, object] = {}
    exec(compile(code, str(README), "exec"), namespace)
    result = namespace["result"]
    assert result.shape == (200, 200, 3, 3)
    assert "Candidate(" in capsys.readouterr().out or not result.usable.any()
