// Conversion of array-like batch arguments for the batch callables.
//
// numpy is imported only when a batch callable runs, so the rest of the
// module works without it. A batch argument is anything numpy.asarray takes
// that gives a 2-D array of integers or floats; it is used in place when it is
// already native float64 (any memory order, any stride) and converted
// otherwise.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "../inference/batch.hpp"

namespace velorin::module {

// Any Python object; rendered as numpy.typing.ArrayLike in signatures.
struct ArrayLike {
  pybind11::object object;
};

// A float64 matrix taken from an ArrayLike, kept alive with its strided view.
struct Float64Rows {
  pybind11::array_t<double> array;
  StridedRows view;
};

inline Float64Rows float64_rows(const ArrayLike& argument, const char* name, int min_columns) {
  namespace py = pybind11;
  const py::module_ numpy = py::module_::import("numpy");
  const std::string expected = std::string(name) + " must be a 2-D array of shape (n, m) with m >= " +
                               std::to_string(min_columns);
  py::array array = numpy.attr("asarray")(argument.object);
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(expected + " holding real numbers, got dtype " +
                         py::str(array.dtype()).cast<std::string>());
  }
  if (array.ndim() != 2 || array.shape(1) < min_columns) {
    throw py::value_error(expected + ", got shape " +
                          py::str(array.attr("shape")).cast<std::string>());
  }
  const bool native_float64 = array.dtype().equal(py::dtype::of<double>());
  // Rows are read as doubles, so the data and both strides must be whole,
  // aligned doubles; a view into a byte buffer may be neither.
  const auto whole_doubles = [](py::ssize_t bytes) {
    return bytes % static_cast<py::ssize_t>(alignof(double)) == 0;
  };
  const bool aligned = whole_doubles(reinterpret_cast<std::intptr_t>(array.data())) &&
                       whole_doubles(array.strides(0)) && whole_doubles(array.strides(1));
  if (!native_float64) {
    array = numpy.attr("asarray")(array, numpy.attr("float64"));
  } else if (!aligned) {
    array = numpy.attr("array")(array);  // a fresh, aligned copy
  }
  Float64Rows rows{py::array_t<double>::ensure(array), {}};
  rows.view = StridedRows{rows.array.data(), static_cast<std::size_t>(rows.array.shape(0)),
                          rows.array.strides(0) / static_cast<py::ssize_t>(sizeof(double)),
                          rows.array.strides(1) / static_cast<py::ssize_t>(sizeof(double))};
  return rows;
}

inline unsigned thread_count(int threads) {
  if (threads < 0) {
    throw pybind11::value_error("threads must be 0 (one per available core) or a positive count, got " +
                                std::to_string(threads));
  }
  return static_cast<unsigned>(threads);
}

}  // namespace velorin::module

namespace pybind11::detail {

template <>
struct type_caster<velorin::module::ArrayLike> {
  PYBIND11_TYPE_CASTER(velorin::module::ArrayLike, const_name("numpy.typing.ArrayLike"));
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
};

}  // namespace pybind11::detail
