// The Python face of velorin: the init entry, the module's execution step and
// the registration of every callable. Only conversions and registration live
// here; the numerics are in model/, inference/ and geometry/.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "../geometry/network_input.hpp"
#include "../inference/batch.hpp"
#include "../inference/prediction.hpp"
#include "../model/predictor.hpp"
#include "array_input.hpp"
#include "predictor_state.hpp"
#include "sequence_input.hpp"

namespace py = pybind11;

namespace {

// Raises RuntimeError with `message`, chained to a pending Python error as its
// cause and context if there is one. Model paths are bytes that need not be
// UTF-8, and a strict decode would replace the error by a UnicodeDecodeError;
// they are decoded the way Python decodes file names, so os.fsencode() of the
// message gives the path's bytes back.
void raise_runtime_error(const char* message) {
  PyObject* pending_type = nullptr;
  PyObject* pending = nullptr;
  PyObject* pending_traceback = nullptr;
  // Fetching takes ownership of the three references and clears the error indicator, so the decode
  // below runs with no error pending and the old error stays at hand for chaining.
  PyErr_Fetch(&pending_type, &pending, &pending_traceback);
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                        "surrogateescape");
  // A failed decode leaves its own exception set, and that is the one the caller sees; the fetched
  // references, which may be null, have to be released here.
  if (text == nullptr) {
    Py_XDECREF(pending_type);
    Py_XDECREF(pending);
    Py_XDECREF(pending_traceback);
    return;
  }
  PyErr_SetObject(PyExc_RuntimeError, text);
  Py_DECREF(text);
  if (pending_type == nullptr) {
    return;
  }
  // A fetched error may be a bare type whose value is not yet an exception object. Tracebacks,
  // causes and contexts attach only to instances, so both errors are normalized before they are
  // linked.
  PyErr_NormalizeException(&pending_type, &pending, &pending_traceback);
  if (pending_traceback != nullptr) {
    PyException_SetTraceback(pending, pending_traceback);
    Py_DECREF(pending_traceback);
  }
  Py_DECREF(pending_type);
  PyObject* raised_type = nullptr;
  PyObject* raised = nullptr;
  PyObject* raised_traceback = nullptr;
  PyErr_Fetch(&raised_type, &raised, &raised_traceback);
  PyErr_NormalizeException(&raised_type, &raised, &raised_traceback);
  // The fetch gave one reference to the pending exception and this adds a second, so the two calls
  // below can consume one each with none left to release.
  Py_INCREF(pending);
  PyException_SetCause(raised, pending);  // steals one reference
  PyException_SetContext(raised, pending);  // steals the other
  // Takes over all three references, so nothing is released after it.
  PyErr_Restore(raised_type, raised, raised_traceback);
}

// Plain std::runtime_error only: its subclasses (range_error, overflow_error,
// ios_base::failure) keep the binding library's own mapping.
void translate_runtime_error(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::runtime_error& error) {
    // The handler also matches derived classes, so the exact type is compared. A py::value_error,
    // for example, derives from std::runtime_error; rethrowing it hands it to the next translator,
    // which makes it a ValueError. Exceptions of unrelated types leave through the rethrow above
    // in the same way.
    if (typeid(error) != typeid(std::runtime_error)) {
      throw;
    }
    raise_runtime_error(error.what());
  }
}

// Holds exactly two %s markers, which batch_doc fills in order: first the predicted quantity, then
// the name of the matching single-row method.
constexpr const char* kBatchDocTemplate = R"(Predict the %s of every row of a batch of feature lists.

Parameters
----------
x : array_like, shape (n, m), m >= 18
    One feature list per row, as ``fast_predict_vector`` takes it; columns from
    the 19th on are ignored. Any integer or float dtype and any memory order;
    native float64 and float32 are read in place, anything else is converted
    to float64 first.
threads : int, default 1
    Threads sharing the rows (the calling thread and workers of a pool kept
    for the process); 0 means one per available core. Fewer take part when
    the batch is too small to share. The interpreter lock is released while
    the rows are computed.
bounded : bool, default True
    Raise each prediction to the lower bound computed from its feature list,
    as the single-row method does. With False the network's prediction is
    returned as it is, but never below zero: the bound is a heuristic that
    exceeds the optimum on many transfers, and a model trained without it
    should be asked this way.

Returns
-------
numpy.ndarray of float64, shape (n,)
    Element i equals ``%s(x[i, :18])`` bit for bit, for
    every value of ``threads``; with ``bounded=False``, that value before
    the bound is applied (a negative one given as 0; NaN stays NaN).

Raises
------
TypeError
    ``x`` does not hold real numbers.
ValueError
    ``x`` is not 2-D with at least 18 columns, or ``threads`` is negative or
    more than this system can run.
)";

// Each search starts from the beginning, so the second one finds the second marker only because
// the first is already gone; a quantity containing %s would break this. With "delta-v" and
// "fast_predict_vector" the text starts "Predict the delta-v of every row". A template with fewer
// markers would make replace throw std::out_of_range.
std::string batch_doc(const char* quantity, const char* single) {
  std::string doc(kBatchDocTemplate);
  doc.replace(doc.find("%s"), 2, quantity);
  doc.replace(doc.find("%s"), 2, single);
  return doc;
}

// Shared body of both batch methods, which differ only in kind. Everything that touches Python
// objects, such as reading the arguments and allocating the result, is done before the interpreter
// lock is released.
py::array_t<double> predict_rows(const velorin::EigenFastPredictor& model,
                                 const velorin::module::ArrayLike& x,
                                 const velorin::module::ThreadCount& threads, bool bounded,
                                 velorin::PredictionKind kind) {
  const unsigned workers = velorin::module::thread_count(threads);
  const velorin::module::BatchRows rows =
      velorin::module::batch_rows(x, "x", velorin::kFeatureCount);
  // The new array's elements are uninitialised, so predict_batch has to write every one of the
  // rows.rows() values.
  py::array_t<double> out(static_cast<py::ssize_t>(rows.rows()));
  double* result = out.mutable_data();
  {
    // The inner scope ends the release before the array is returned, and also when an exception
    // unwinds, so translating it to a Python error happens with the lock held. rows is declared
    // outside the scope and is therefore destroyed under the lock too.
    py::gil_scoped_release unlocked;
    rows.visit([&](const auto& view) {
      velorin::predict_batch(model, view, kind, workers, result, bounded);
    });
  }
  return out;
}

constexpr const char* kFeatureBatchDoc = R"(Build the feature list of every row of a batch of transfer descriptions.

Parameters
----------
inputs : array_like, shape (n, m), m >= 17
    One transfer description per row, the 17 values that
    ``nn_input_1_rotate_lambert`` takes (r1, v1, r2, v2, time of flight, mass,
    thrust, exhaust speed, gravitational parameter); columns from the 18th on
    are ignored. Any integer or float dtype and any memory order; native
    float64 and float32 are read in place.
threads : int, default 1
    Threads sharing the rows (the calling thread and workers of a pool kept
    for the process); 0 means one per available core. Fewer take part when
    the batch is too small to share. The interpreter lock is released while
    the rows are computed.
return_status : bool, default False
    Also return the Lambert solver's status of every row.

Returns
-------
features : numpy.ndarray of float64, shape (n, 18)
    Row i equals ``nn_input_1_rotate_lambert(inputs[i, :17])`` bit for bit,
    for every value of ``threads``, except that a failed solve writes no line
    to standard error: its row holds NaN in columns 0 to 13 (every prediction
    from it is NaN) and the passed-through values in columns 14 to 17.
status : numpy.ndarray of int32, shape (n,)
    Only with ``return_status=True``: 1 solved, 2 solved with the plane of the
    arc taken from the states' reference normal (parallel or opposite
    positions), 0 not converged (or positions that are not finite), -1 time
    of flight not greater than zero.

Raises
------
TypeError
    ``inputs`` does not hold real numbers.
ValueError
    ``inputs`` is not 2-D with at least 17 columns, or ``threads`` is
    negative or more than this system can run.
)";

// Returns a plain object because the result is either one array or a tuple of two, depending on
// return_status.
py::object feature_rows(const velorin::module::ArrayLike& inputs,
                        const velorin::module::ThreadCount& threads, bool return_status) {
  const unsigned workers = velorin::module::thread_count(threads);
  const velorin::module::BatchRows rows =
      velorin::module::batch_rows(inputs, "inputs", velorin::kTransferValueCount);
  const auto n = static_cast<py::ssize_t>(rows.rows());
  // One row of 18 values per transfer: 3 transfers give a (3, 18) array of 54 doubles and a status
  // array of 3.
  py::array_t<double> features({n, static_cast<py::ssize_t>(velorin::kFeatureListSize)});
  py::array_t<std::int32_t> status(n);
  {
    py::gil_scoped_release unlocked;
    // The generic lambda serves whichever view type visit passes. The status buffer is filled even
    // when the caller did not ask for it; return_status only decides whether it is handed back.
    rows.visit([&](const auto& view) {
      velorin::build_network_inputs(view, workers, features.mutable_data(),
                                    status.mutable_data());
    });
  }
  if (return_status) {
    return py::make_tuple(features, status);
  }
  // The move passes the array's reference into the py::object instead of taking another one.
  return std::move(features);
}

}  // namespace

// Declared early because the slot table below needs its address; the name has to match the one
// PYBIND11_MODULE_EXEC forms from velorin.
static int pybind11_exec_velorin(PyObject* module);

// The module definition that the init entry (entry.cpp, which checks the
// interpreter and the processor first) hands back to the interpreter.
PyObject* velorin_module_definition() {
  // The caller is the interpreter's C code, so no C++ exception may leave this function.
  try {
    // The binding library's per-interpreter state must exist before anything
    // is registered (pybind11 3.0's own module entry does the same two steps).
    py::detail::get_num_interpreters_seen() += 1;
    PYBIND11_ENSURE_INTERNALS_READY
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(&pybind11_exec_velorin)},
        {0, nullptr},
    };
    // The definition and its slots are static because the interpreter keeps using them after this
    // function returns. The zero is the size of per-module state: none is kept.
    static PyModuleDef definition{
        PyModuleDef_HEAD_INIT,
        "velorin",
        nullptr,  // the docstring is set by the execution step
        0,
        nullptr,
        slots,
        nullptr,
        nullptr,
        nullptr,
    };
    // This returns the definition itself, not a module. The interpreter creates the module from it
    // later and then runs the Py_mod_exec slot.
    PyObject* result = PyModuleDef_Init(&definition);
    // A null result with no Python error set would be reported as a SystemError, so a C++
    // exception is thrown here and the handlers below turn it into an ImportError.
    if (result == nullptr && !PyErr_Occurred()) {
      py::pybind11_fail("Internal error in module_::initialize_multiphase_module_def()");
    }
    return result;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

PYBIND11_MODULE_EXEC(velorin, m) {
  using velorin::EigenFastPredictor;

  m.doc() = "Eigen-based low-thrust predictor (pybind11)";
  // Registered as local so that other pybind11 extensions in the same process keep their own
  // mapping of std::runtime_error.
  py::register_local_exception_translator(translate_runtime_error);

  py::class_<EigenFastPredictor>(m, "EigenFastPredictor")
      .def(py::init<const std::string&>(), py::arg("model_dir"))
      .def(
          "fast_predict_vector",
          [](const EigenFastPredictor& self, const velorin::module::FloatSequence& x) {
            // size() is the caller's full count, but the fast path keeps only the first 18 values:
            // a list of 20 floats arrives with size 20 and 18 readable values. The callee must not
            // read past index 17.
            return velorin::predict_delta_v_checked(self, x.data(), x.size());
          },
          py::arg("x"))
      .def(
          "fast_predict_vector_tmin",
          [](const EigenFastPredictor& self, const velorin::module::FloatSequence& x) {
            return velorin::predict_min_time_checked(self, x.data(), x.size());
          },
          py::arg("x"))
      .def(
          "fast_predict_batch",
          [](const EigenFastPredictor& self, const velorin::module::ArrayLike& x,
             const velorin::module::ThreadCount& threads, bool bounded) {
            // noconvert on bounded accepts real booleans only, so a stray 1 or None is a TypeError
            // instead of being taken by its truth value.
            return predict_rows(self, x, threads, bounded, velorin::PredictionKind::kDeltaV);
          },
          py::arg("x"), py::kw_only(), py::arg("threads") = 1, py::arg("bounded").noconvert() = true,
          batch_doc("delta-v", "fast_predict_vector").c_str())
      .def(
          "fast_predict_batch_tmin",
          [](const EigenFastPredictor& self, const velorin::module::ArrayLike& x,
             const velorin::module::ThreadCount& threads, bool bounded) {
            // The docstring from batch_doc is a temporary that lives to the end of this whole
            // chained statement; pybind11 copies the text while registering.
            return predict_rows(self, x, threads, bounded, velorin::PredictionKind::kMinTime);
          },
          py::arg("x"), py::kw_only(), py::arg("threads") = 1, py::arg("bounded").noconvert() = true,
          batch_doc("minimum transfer time", "fast_predict_vector_tmin").c_str())
      .def("__getstate__", &velorin::module::predictor_state, py::pos_only());
  // Has to follow the class_ statement, which creates the attribute looked up here.
  velorin::module::bind_setstate(m.attr("EigenFastPredictor"));

  m.def("nn_input_1_rotate_lambert_batch", &feature_rows, py::arg("inputs"), py::kw_only(),
        py::arg("threads") = 1, py::arg("return_status") = false, kFeatureBatchDoc);

  // The builder's list is the predictor's input. Registered last.
  static_assert(velorin::kFeatureListSize == velorin::kFeatureCount);
  m.def(
      "nn_input_1_rotate_lambert",
      [](const velorin::module::FloatSequence& in) {
        // The 17 values of a transfer description fit in the 18 that FloatSequence keeps, so the
        // fast path drops none of them.
        return velorin::nn_input_1_rotate_lambert(in.data(), in.size());
      },
      py::arg("in"), "Pre-process inputs exactly like the C++ helper");
}
