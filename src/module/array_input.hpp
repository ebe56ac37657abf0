// Conversion of the batch callables' arguments: array-like rows and the
// thread count.
//
// numpy is imported only when a batch callable runs, so the rest of the
// module works without it. A batch argument is anything numpy.asarray takes
// that gives a 2-D array of integers or floats. Native float64 and float32
// arrays are read in place (any memory order, any stride: a float widens to
// double exactly, so reading float32 rows gives the results of their float64
// copy without the copy); anything else is converted to float64 first.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>

#include "../inference/strided_rows.hpp"
#include "../inference/worker_pool.hpp"

namespace velorin::module {

// Any Python object; rendered as numpy.typing.ArrayLike in signatures.
struct ArrayLike {
  pybind11::object object;
};

// The rows of an ArrayLike as float64 or float32, kept alive with their view.
struct BatchRows {
  pybind11::array array;
  bool single_precision = false;
  StridedRows doubles{};
  StridedFloatRows floats{};

  std::size_t rows() const { return single_precision ? floats.rows : doubles.rows; }

  // Calls visit(view) with the view of the rows' element type.
  template <typename Visit>
  void visit(Visit&& visit_rows) const {
    if (single_precision) {
      visit_rows(floats);
    } else {
      visit_rows(doubles);
    }
  }
};

template <typename Value>
StridedMatrix<Value> strided_view(const pybind11::array& array) {
  const auto element = static_cast<pybind11::ssize_t>(sizeof(Value));
  return StridedMatrix<Value>{static_cast<const Value*>(array.data()),
                              static_cast<std::size_t>(array.shape(0)),
                              array.strides(0) / element, array.strides(1) / element};
}

inline BatchRows batch_rows(const ArrayLike& argument, const char* name, int min_columns) {
  namespace py = pybind11;
  // An array is taken as it is (numpy.asarray would return it, or a view of
  // a subclass's same memory); anything else goes through numpy.asarray.
  py::array array = py::isinstance<py::array>(argument.object)
                        ? py::reinterpret_borrow<py::array>(argument.object)
                        : py::array(py::module_::import("numpy").attr("asarray")(argument.object));
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const auto expected = [&] {
    return std::string(name) + " must be a 2-D array of shape (n, m) with m >= " +
           std::to_string(min_columns);
  };
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(expected() + " holding real numbers, got dtype " +
                         py::str(static_cast<const py::handle&>(dtype)).cast<std::string>());
  }
  if (array.ndim() != 2 || array.shape(1) < min_columns) {
    throw py::value_error(expected() + ", got shape " +
                          py::str(array.attr("shape")).cast<std::string>());
  }
  const bool native_float64 = dtype.equal(py::dtype::of<double>());
  const bool native_float32 = dtype.equal(py::dtype::of<float>());
  // Rows are read as whole elements, so the data and both strides must be
  // whole, aligned elements; a view into a byte buffer may be neither.
  const auto aligned_to = [&](py::ssize_t size) {
    const auto whole = [size](py::ssize_t bytes) { return bytes % size == 0; };
    return whole(reinterpret_cast<std::intptr_t>(array.data())) && whole(array.strides(0)) &&
           whole(array.strides(1));
  };
  BatchRows rows;
  if (native_float32 && aligned_to(static_cast<py::ssize_t>(alignof(float)))) {
    rows.array = array;
    rows.single_precision = true;
    rows.floats = strided_view<float>(rows.array);
    return rows;
  }
  if (!native_float64) {
    const py::module_ numpy = py::module_::import("numpy");
    array = numpy.attr("asarray")(array, numpy.attr("float64"));
  } else if (!aligned_to(static_cast<py::ssize_t>(alignof(double)))) {
    array = py::module_::import("numpy").attr("array")(array);  // a fresh, aligned copy
  }
  rows.array = py::array_t<double>::ensure(array);
  rows.doubles = strided_view<double>(rows.array);
  return rows;
}

// A `threads` argument: any Python integer, checked against the limits when
// it is used. An integer beyond a C long long keeps its text for the message.
struct ThreadCount {
  long long value = 1;
  std::string huge_text;
};

inline unsigned thread_count(const ThreadCount& threads) {
  const std::string given =
      threads.huge_text.empty() ? std::to_string(threads.value) : threads.huge_text;
  if (threads.value < 0) {
    throw pybind11::value_error(
        "threads must be 0 (one per available core) or a positive count, got " + given);
  }
  const unsigned limit = thread_limit();
  if (!threads.huge_text.empty() || threads.value > static_cast<long long>(limit)) {
    throw pybind11::value_error("threads must be at most " + std::to_string(limit) +
                                ", the most threads this system can run, got " + given);
  }
  return static_cast<unsigned>(threads.value);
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

// Loads what the binding library's int conversion loads, under its name; an
// integer beyond a long long is accepted here so that the limit check can
// name it instead of the call failing as a type mismatch.
template <>
struct type_caster<velorin::module::ThreadCount> {
  PYBIND11_TYPE_CASTER(velorin::module::ThreadCount, make_caster<int>::name);
  bool load(handle source, bool convert) {
    make_caster<long long> integer;
    if (integer.load(source, convert)) {
      value.value = cast_op<long long>(integer);
      value.huge_text.clear();
      return true;
    }
    if (!PyLong_Check(source.ptr())) return false;
    const int negative = PyObject_RichCompareBool(source.ptr(), int_(0).ptr(), Py_LT);
    if (negative < 0) throw error_already_set();
    value.value = negative == 1 ? -1 : LLONG_MAX;
    value.huge_text = str(source).cast<std::string>();
    return true;
  }
};

}  // namespace pybind11::detail
