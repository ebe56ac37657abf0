#!/usr/bin/env bash
# Runs every test of the project: the C++ unit tests (GoogleTest through CTest),
# the Python suite against the installed package, a bounded fuzzing run and
# both suites again under the sanitizers. Installs what they need.
set -euo pipefail
cd "$(dirname "$0")/.."

python -m pip install --quiet ".[test,labels]"

if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends libgtest-dev \
    || { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends libgtest-dev; }
fi

cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --no-tests=error --output-on-failure -j "$(nproc)"

# pytest exits with 5 when it collects nothing, which fails this script too.
python -m pytest "$@"

# A bounded fuzzing run of the file readers and the feature builder, then the
# same suites under ASan and UBSan (last, so that pytest's summary closes the
# log).
bash tests/fuzz.sh 20
bash tests/sanitize.sh "$@"
