#!/usr/bin/env bash
# Fuzzes the model reader and the feature builder with libFuzzer under ASan
# and UBSan (LeakSanitizer included): tests/fuzz/fuzz_csv_reader.cpp on
# arbitrary bytes as one CSV file, fuzz_model_loader.cpp on arbitrary bytes as
# files of a model directory, fuzz_network_input.cpp on arbitrary doubles as a
# transfer description. Any crash, hang, leak, sanitizer report or broken check
# fails the run and leaves the input in build/fuzz/findings/.
#
#   bash tests/fuzz.sh            # 20 s per target (what CI runs)
#   bash tests/fuzz.sh 1800 4     # 30 min per target, 4 worker processes
#
# Needs clang 14 with its runtimes (Debian's clang-14 and libclang-rt-14-dev;
# installed here through apt when missing) and the test requirements.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
jobs="${2:-1}"

clang=/usr/lib/llvm-14/bin/clang++
if [ ! -x "$clang" ] || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  packages="clang-14 libclang-rt-14-dev"
  # shellcheck disable=SC2086
  $sudo apt-get install -y --no-install-recommends $packages >/dev/null \
    || { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends $packages >/dev/null; }
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" \
  -DVELORIN_BUILD_MODULE=OFF -DVELORIN_BUILD_FUZZERS=ON >/dev/null
cmake --build build/fuzz --target velorin_fuzz_csv_reader velorin_fuzz_model_loader \
  velorin_fuzz_network_input

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The targets write their files here; tmpfs where there is one.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
mkdir -p build/fuzz/findings
status=0
for target in csv_reader model_loader network_input; do
  options=(-dict=tests/fuzz/csv.dict -max_len=8192)
  [ "$target" = network_input ] && options=(-max_len=136)  # 17 doubles
  # New inputs go to a scratch corpus; the seeds in the repository stay as
  # they are (a finding worth keeping is added there by hand).
  work="build/fuzz/corpus-$target"
  mkdir -p "$work"
  log="build/fuzz/$target.log"
  echo "fuzzing $target for ${seconds}s with $jobs process(es)"
  if ! "build/fuzz/velorin_fuzz_$target" "$work" "tests/fuzz/corpus/$target" \
      "${options[@]}" -timeout=30 -rss_limit_mb=4096 \
      -max_total_time="$seconds" -fork="$jobs" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$target-" >"$log" 2>&1; then
    status=1
    tail -n 60 "$log"
    echo "fuzzing $target FAILED: see $log and build/fuzz/findings/"
  fi
  grep -E "^#[0-9]+: " "$log" | tail -n 1 || true
done
exit "$status"
