// The init entry, compiled without AVX, AVX2 and FMA (see CMakeLists.txt):
// it must be able to run on any x86-64 processor, to refuse one that cannot
// run the rest of the extension before any of it runs.
#include <Python.h>

#include "interpreter_version.hpp"
#include "processor_support.hpp"

// module.cpp: the module definition with its execution step.
PyObject* velorin_module_definition();

namespace {

constexpr const char* kCompiledForPython = Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(
    PY_MINOR_VERSION);

}  // namespace

// Multi-phase initialisation: the entry only checks the interpreter and the
// processor and hands back the module definition; the interpreter then
// creates the module and runs the one execution slot.
PyMODINIT_FUNC PyInit_velorin() {
  const char* runtime_version = Py_GetVersion();
  if (!velorin::interpreter_version_matches(runtime_version, kCompiledForPython)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 kCompiledForPython, runtime_version);
    return nullptr;
  }
  if (const char* missing = velorin::missing_instructions(velorin::running_processor())) {
    PyErr_Format(PyExc_ImportError, velorin::kUnsupportedProcessor, missing);
    return nullptr;
  }
  return velorin_module_definition();
}
