"""The typed stub: accepted by mypy's stubtest and true to the signatures the extension renders."""

from __future__ import annotations

import ast
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest
import velorin

STUB = Path(sysconfig.get_paths()["platlib"]) / "velorin-stubs" / "__init__.pyi"


def run(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, check=False
    )


def test_stubtest_accepts_the_installed_stub():
    result = run("mypy.stubtest", "velorin")
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_is_installed_beside_the_extension_too():
    beside = Path(velorin.__file__).with_name("velorin.pyi")
    assert beside.read_text() == STUB.read_text()


def parameters(function: ast.FunctionDef) -> list[tuple[str, str, bool]]:
    """(name, kind, has default) of every parameter."""
    a = function.args
    defaults = [False] * (len(a.posonlyargs) + len(a.args) - len(a.defaults)) + [True] * len(
        a.defaults
    )
    positional = [(p.arg, "positional") for p in a.posonlyargs + a.args]
    result = [(n, k, d) for (n, k), d in zip(positional, defaults, strict=True)]
    result += [
        (p.arg, "keyword", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults, strict=True)
    ]
    return result


def rendered(callable_: object) -> ast.FunctionDef:
    """The signature line the binding library puts first in the docstring, parsed."""
    line = (callable_.__doc__ or "").splitlines()[0]
    # The reserved word "in" cannot be a parameter name in Python source.
    source = "def " + line.replace("(in:", "(in_:").replace(", /)", ")") + ": ..."
    tree = ast.parse(source).body[0]
    assert isinstance(tree, ast.FunctionDef)
    return tree


def stub_functions() -> dict[str, list[ast.FunctionDef]]:
    tree = ast.parse(STUB.read_text())
    found: dict[str, list[ast.FunctionDef]] = {}
    for node in tree.body:
        scope = (
            [(node.name + ".", c) for c in node.body]
            if isinstance(node, ast.ClassDef)
            else [("", node)]
        )
        for prefix, item in scope:
            if isinstance(item, ast.FunctionDef):
                found.setdefault(prefix + item.name, []).append(item)
    return found


METHODS = ["__init__", "fast_predict_vector", "fast_predict_vector_tmin", "fast_predict_batch",
           "fast_predict_batch_tmin"]  # fmt: skip
CALLABLES = {
    **{f"EigenFastPredictor.{m}": getattr(velorin.EigenFastPredictor, m) for m in METHODS},
    "nn_input_1_rotate_lambert": velorin.nn_input_1_rotate_lambert,
    "nn_input_1_rotate_lambert_batch": velorin.nn_input_1_rotate_lambert_batch,
}


@pytest.mark.parametrize("name", CALLABLES)
def test_stub_parameters_match_the_rendered_signatures(name):
    """stubtest cannot see the parameters of the extension's callables; their docstrings can."""
    expected = parameters(rendered(CALLABLES[name]))
    declared = [parameters(overload) for overload in stub_functions()[name]]
    for overload in declared:
        assert [(n, k) for n, k, _ in overload] == [(n, k) for n, k, _ in expected]
    # Overloads spread the defaults: a parameter has one if any declaration gives it.
    defaults = [any(o[i][2] for o in declared) for i in range(len(expected))]
    assert defaults == [d for _, _, d in expected]


def test_every_public_callable_is_compared():
    public = {n for n in dir(velorin) if not n.startswith("_")}
    public |= {
        f"EigenFastPredictor.{n}" for n in vars(velorin.EigenFastPredictor) if not n.startswith("_")
    }
    public.discard("EigenFastPredictor")
    assert public | {"EigenFastPredictor.__init__"} == set(CALLABLES)


def test_mypy_reads_the_stub_for_user_code(tmp_path):
    user = tmp_path / "user.py"
    user.write_text(
        textwrap.dedent(
            """
            import numpy as np
            import velorin

            p = velorin.EigenFastPredictor("model")
            speed: float = p.fast_predict_vector([0.0] * 18)
            features, status = velorin.nn_input_1_rotate_lambert_batch(
                np.zeros((2, 17)), return_status=True
            )
            reveal_type(status)
            wrong: str = p.fast_predict_batch(np.zeros((2, 18)))
            """
        )
    )
    result = run("mypy", "--strict", "--no-incremental", str(user), cwd=tmp_path)
    assert 'Revealed type is "numpy.ndarray[' in result.stdout and "_32Bit" in result.stdout
    assert (
        result.stdout.count("error:") == 1
        and "user.py:11: error: Incompatible types" in result.stdout
    )
