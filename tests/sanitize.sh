#!/usr/bin/env bash
# Runs the C++ and the Python test suites against a build instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer (CMake option
# VELORIN_SANITIZE). Any sanitizer report fails the run. Extra arguments go to
# pytest. Needs gcc's sanitizer runtimes and GoogleTest (tests/run.sh installs
# it); installs the test requirements into the current environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python - <<'PY' | xargs python -m pip install --quiet
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
PY

# Reports go to stderr and end the process with a failure status; a C++ test
# that leaks fails too. The interpreter keeps much of what it allocates until
# the process ends, so leaks are not looked for in the Python run
# (tests/leaks.sh checks our code's allocations there with valgrind).
common="abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# RelWithDebInfo for symbols in the reports; our own -O3 still comes last.
cmake -S . -B build/sanitize-cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELORIN_SANITIZE=ON -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_MODULE=OFF >/dev/null
cmake --build build/sanitize-cpp
ASAN_OPTIONS="$common:detect_leaks=1" \
  ctest --test-dir build/sanitize-cpp --no-tests=error --output-on-failure -j 4

# The instrumented extension goes to its own directory, ahead of any installed
# velorin on the path, so the environment's normal build stays as it is.
target=build/sanitize-python
rm -rf "$target"
python -m pip install --quiet --no-deps --target "$target" \
  -C cmake.define.VELORIN_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir=build/sanitize-wheel .

# The interpreter is not instrumented, so the runtime must be loaded first;
# libstdc++ with it, or ASan finds no __cxa_throw to forward thrown C++
# exceptions to (the interpreter itself does not link libstdc++).
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="$common:detect_leaks=0"
export PYTHONPATH="$PWD/$target${PYTHONPATH:+:$PYTHONPATH}"
# For the few tests that cannot run under ASan (address-space limits).
export VELORIN_SANITIZED=1
python -c "import sys, velorin; sys.exit(0 if '$target' in velorin.__file__ else 'not the sanitized build: ' + velorin.__file__)"
# The label generator, the stub checks and the benchmark smoke test run no
# code of the extension's own beyond what the rest covers; they stay out of
# the instrumented run, which is the slowest part of the suite.
python -m pytest -p no:cacheprovider --ignore=tests/labels --ignore=tests/test_stub.py \
  --ignore=tests/test_bench_compare.py "$@"
