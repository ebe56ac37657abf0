"""The module as a Python user meets it: import, names, docstrings, argument rules."""

import os
import pathlib
import sysconfig

import pytest
import velorin

SIGNATURE_INIT = "__init__(self: velorin.EigenFastPredictor, model_dir: str) -> None\n"


def test_module_identity():
    assert velorin.__name__ == "velorin"
    assert velorin.__doc__ == "Eigen-based low-thrust predictor (pybind11)"
    assert velorin.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_class_surface():
    cls = velorin.EigenFastPredictor
    assert cls.__module__ == "velorin"
    assert cls.__qualname__ == "EigenFastPredictor"
    assert cls.__doc__ is None
    assert cls.__init__.__doc__ == SIGNATURE_INIT


def test_instances_have_no_attribute_dict_and_class_can_be_subclassed(shared_model_dir):
    predictor = velorin.EigenFastPredictor(str(shared_model_dir))
    assert not hasattr(predictor, "__dict__")
    with pytest.raises(AttributeError):
        predictor.anything = 1

    class Tuned(velorin.EigenFastPredictor):
        pass

    assert isinstance(Tuned(str(shared_model_dir)), velorin.EigenFastPredictor)


@pytest.mark.parametrize(
    "convert",
    [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())],
    ids=["str", "bytes", "bytearray"],
)
def test_model_dir_text_forms_load(shared_model_dir, convert):
    velorin.EigenFastPredictor(convert(shared_model_dir))
    velorin.EigenFastPredictor(model_dir=convert(shared_model_dir))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None,), {}),
        ((pathlib.Path("/tmp"),), {}),
        (("\udcff",), {}),
        ((3,), {}),
        (("a", "b"), {}),
        ((), {"path": "a"}),
        ((), {"model_dir": "a", "extra": 1}),
    ],
    ids=["none_given", "None", "Path", "lone_surrogate", "int", "two", "other_keyword", "extra_kw"],
)
def test_constructor_argument_mismatch_is_type_error(args, kwargs):
    with pytest.raises(TypeError, match=r"incompatible constructor arguments") as info:
        velorin.EigenFastPredictor(*args, **kwargs)
    assert "velorin.EigenFastPredictor(model_dir: str)" in str(info.value)


def test_missing_directory_message_has_the_path_as_given():
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor("/no/such/velorin-model")
    assert str(info.value) == "Unable to open file: /no/such/velorin-model/X_mean.csv"


def test_undecodable_bytes_path_is_used_as_is_and_kept_in_the_message(tmp_path):
    raw = os.fsencode(tmp_path) + b"/caf\xe9"
    with pytest.raises(RuntimeError) as info:
        velorin.EigenFastPredictor(raw)
    assert os.fsencode(str(info.value)) == b"Unable to open file: " + raw + b"/X_mean.csv"
