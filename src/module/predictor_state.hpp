// The pickled state of a predictor, and the refusal of predictors that hold
// no model.
//
// State version 2, the one written: (2, values, sha256), where values are
// the model's float32 values as bytes in EigenFastPredictor::write_state
// order (native little-endian) and sha256 is the 32-byte SHA-256 digest of
// values. Version 1, (1, values), is still read, without a checksum. The
// state is the model itself, never its directory, which need not exist where
// the predictor is unpickled.
//
// A predictor made with EigenFastPredictor.__new__ (as unpickling does before
// __setstate__) has storage but no model in it; the caster below makes every
// method refuse such an instance instead of predicting from zeros.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "../model/predictor.hpp"

namespace velorin::module {

inline constexpr int kStateVersion = 2;
inline constexpr std::size_t kStateBytes = EigenFastPredictor::kStateFloats * sizeof(float);

inline pybind11::bytes state_digest(const pybind11::bytes& values) {
  return pybind11::module_::import("hashlib").attr("sha256")(values).attr("digest")();
}

inline pybind11::tuple predictor_state(const EigenFastPredictor& model) {
  std::vector<float> values(EigenFastPredictor::kStateFloats);
  model.write_state(values.data());
  const pybind11::bytes data(reinterpret_cast<const char*>(values.data()), kStateBytes);
  return pybind11::make_tuple(kStateVersion, data, state_digest(data));
}

inline std::unique_ptr<EigenFastPredictor> predictor_from_state(const pybind11::tuple& state) {
  namespace py = pybind11;
  const auto is_bytes = [&state](std::size_t i) { return py::isinstance<py::bytes>(state[i]); };
  if (state.size() < 2 || state.size() > 3 || !py::isinstance<py::int_>(state[0]) ||
      !is_bytes(1) || (state.size() == 3 && !is_bytes(2))) {
    throw py::type_error(
        "EigenFastPredictor state must be a (version, bytes) or (version, bytes, bytes) tuple");
  }
  // Compared as Python integers: a version of any size is a clear error, not
  // a failed conversion to a C++ integer.
  const py::int_ version = state[0];
  const std::size_t expected_size = version.equal(py::int_(1))   ? 2
                                    : version.equal(py::int_(2)) ? 3
                                                                 : 0;
  if (expected_size == 0) {
    throw py::value_error("EigenFastPredictor state version " + py::repr(version).cast<std::string>() +
                          " is not supported (this build reads versions 1 and 2)");
  }
  if (state.size() != expected_size) {
    throw py::type_error("EigenFastPredictor state of version " +
                         py::repr(version).cast<std::string>() + " must hold " +
                         std::to_string(expected_size) + " items, got " +
                         std::to_string(state.size()));
  }
  const py::bytes data = state[1];
  const std::string_view bytes = data.cast<std::string_view>();
  if (bytes.size() != kStateBytes) {
    throw py::value_error("EigenFastPredictor state holds " + std::to_string(bytes.size()) +
                          " bytes of model values, expected " + std::to_string(kStateBytes));
  }
  if (expected_size == 3 && !state_digest(data).equal(state[2])) {
    throw py::value_error(
        "EigenFastPredictor state is corrupted: its model values do not match their SHA-256 "
        "checksum");
  }
  std::vector<float> values(EigenFastPredictor::kStateFloats);
  std::memcpy(values.data(), bytes.data(), kStateBytes);
  return EigenFastPredictor::from_state(values.data());
}

// __setstate__: loads the state into an instance made by __new__, and
// refuses an instance that already holds a model, since a loaded predictor is
// never changed.
inline void restore_predictor(pybind11::handle self, const pybind11::tuple& state) {
  namespace py = pybind11;
  if (!py::isinstance<EigenFastPredictor>(self)) {
    throw py::type_error("EigenFastPredictor.__setstate__ needs an EigenFastPredictor");
  }
  py::detail::value_and_holder predictor =
      reinterpret_cast<py::detail::instance*>(self.ptr())
          ->get_value_and_holder(py::detail::get_type_info(typeid(EigenFastPredictor)));
  if (predictor.holder_constructed()) {
    throw py::type_error(
        "EigenFastPredictor.__setstate__ refused: this predictor already holds a model, and a "
        "loaded predictor is never changed");
  }
  py::detail::initimpl::setstate<py::class_<EigenFastPredictor>>(
      predictor, predictor_from_state(state), Py_TYPE(self.ptr()) != predictor.type->type);
}

// The binding library treats any function it registers under the name
// __setstate__ as a constructor, and skips a constructor called on an instance
// that is already initialised without a word. So the function is registered
// under another name and set as the class's __setstate__ attribute.
inline void bind_setstate(pybind11::object cls) {
  namespace py = pybind11;
  cls.attr("__setstate__") =
      py::cpp_function(&restore_predictor, py::name("restore_state"), py::is_method(cls),
                       py::arg("state"), py::pos_only(),
                       "Load a state from __getstate__ into a new instance.");
}

}  // namespace velorin::module

namespace pybind11::detail {

// Every binding that takes the predictor goes through this caster, so none of
// them can read an instance whose model was never loaded.
template <>
class type_caster<velorin::EigenFastPredictor>
    : public type_caster_base<velorin::EigenFastPredictor> {
 public:
  bool load(handle source, bool convert) {
    if (!type_caster_base<velorin::EigenFastPredictor>::load(source, convert)) {
      return false;
    }
    // None, or a value of another type that the base caster took by its own
    // rules, has no instance to look at.
    if (source.is_none() || !PyObject_TypeCheck(source.ptr(), typeinfo->type)) {
      return true;
    }
    auto* self = reinterpret_cast<instance*>(source.ptr());
    if (!self->get_value_and_holder(typeinfo).holder_constructed()) {
      throw type_error(
          "EigenFastPredictor holds no model: it was created without __init__; create it with "
          "EigenFastPredictor(model_dir) or by unpickling");
    }
    return true;
  }
};

}  // namespace pybind11::detail
