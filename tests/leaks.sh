#!/usr/bin/env bash
# Leak checks of the installed module, in two parts:
#  1. valgrind memcheck on every loader failure (each message once) and on
#     rounds of predictions, batches and feature lists: no block definitely
#     lost with our extension on its allocation stack, and no invalid read or
#     write in it. The function objects that the binding library makes while
#     the module is imported (one per callable, 24 bytes each) are never freed
#     by the interpreter; they are counted and shown apart, since they do not
#     grow with use;
#  2. a million single predictions of each kind (and two million batch rows,
#     100,000 feature lists) natively: the resident memory after the first
#     round and after the last may differ by at most 1 MB.
# Usage: bash tests/leaks.sh [valgrind rounds, default 5] [native rounds, default 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
valgrind_rounds="${1:-5}"
native_rounds="${2:-1000}"

command -v valgrind >/dev/null || {
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends valgrind >/dev/null
}

mkdir -p build/leaks
log=build/leaks/memcheck.log
# The interpreter's own allocator hides blocks from memcheck; plain malloc
# shows every one. Lines of the workload's failing solves go to /dev/null.
PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --num-callers=40 --log-file="$log" \
  python tests/leak_workload.py 1 "$valgrind_rounds" 2>/dev/null
python - "$log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
records = re.split(r"\n==\d+== \n", text)
found = [r for r in records if "velorin" in r and ("definitely lost" in r or "Invalid " in r)]
at_import = [r for r in found if "definitely lost" in r and "PyModule_ExecDef" in r]
ours = [r for r in found if r not in at_import]
summary = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
errors = re.search(r"ERROR SUMMARY: (\d+) errors", text)
print(f"memcheck: {summary.group(0) if summary else 'no leak summary'} in all; "
      f"{len(ours)} record(s) from velorin calls, {len(at_import)} block(s) made at import; "
      f"{errors.group(0) if errors else ''}")
for r in ours:
    print(r)
sys.exit(1 if ours or not summary else 0)
PY

python tests/leak_workload.py 1 "$native_rounds" 2>/dev/null | tee build/leaks/native.log
python - build/leaks/native.log <<'PY'
import re, sys
before, after = map(int, re.findall(r"\d+", open(sys.argv[1]).read())[:2])
print(f"resident memory grew by {after - before} kB over the prediction rounds")
sys.exit(0 if after - before <= 1024 else 1)
PY
