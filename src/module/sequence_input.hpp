// Conversion of the single calls' float sequences, with a fast path.
//
// The single calls take any sequence of numbers that the binding library's
// vector conversion takes. Most calls pass a list or tuple of Python floats;
// for those the values are read straight from the float objects (the same
// double the general conversion reads, PyFloat_AsDouble's) into a fixed
// buffer, without building a vector. Anything else, or a list holding any
// element that is not a float, goes through the general conversion, so that
// results and errors stay exactly its own.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <vector>

namespace velorin::module {

// The values of a float sequence: size() of them, of which the first
// kKeptValues (or all, if fewer) are at data().
struct FloatSequence {
  // The most values a single call reads (the 18 of a feature list).
  static constexpr std::size_t kKeptValues = 18;

  std::array<double, kKeptValues> head{};
  std::vector<double> general;
  std::size_t count = 0;
  bool from_general = false;

  const double* data() const { return from_general ? general.data() : head.data(); }
  std::size_t size() const { return count; }
};

}  // namespace velorin::module

namespace pybind11::detail {

template <>
struct type_caster<velorin::module::FloatSequence> {
  using General = make_caster<std::vector<double>>;
  PYBIND11_TYPE_CASTER(velorin::module::FloatSequence, General::name);

  bool load(handle source, bool convert) {
    PyObject* sequence = source.ptr();
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
      PyObject** items = PySequence_Fast_ITEMS(sequence);
      const auto n = static_cast<std::size_t>(Py_SIZE(sequence));
      bool all_floats = true;
      for (std::size_t i = 0; i < n && all_floats; ++i) all_floats = PyFloat_Check(items[i]);
      if (all_floats) {
        const std::size_t kept = n < value.head.size() ? n : value.head.size();
        for (std::size_t i = 0; i < kept; ++i) value.head[i] = PyFloat_AS_DOUBLE(items[i]);
        value.count = n;
        value.from_general = false;
        return true;
      }
    }
    General general;
    if (!general.load(source, convert)) return false;
    value.general = cast_op<std::vector<double>&&>(std::move(general));
    value.count = value.general.size();
    value.from_general = true;
    return true;
  }
};

}  // namespace pybind11::detail
