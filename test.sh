#!/usr/bin/env bash
# Runs the whole test suite on CPython 3.10, then what tells the
# interpreters apart on a newer CPython (3.12), then what the sanitizers see
# into on 3.10 with AddressSanitizer and UndefinedBehaviorSanitizer.
# Sets up everything it needs on first use. Extra arguments go to pytest.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
cd "$repo"
status=0
# A worker more than the cores: a test that waits on a slow stand-in tool
# leaves its core to another's work. Idle workers take tests from busy ones,
# so no leg ends on one worker's long queue.
workers=$(( $(nproc) + 1 ))

# The sanitizers' build: their runtimes must be loaded before the
# interpreter, and the interpreter's own allocator is replaced by malloc so
# that they see every allocation. Leak reports are off: the interpreter
# keeps memory on purpose.
sanitized=(env VELGRIN_VENV="$repo/.venv310-sanitize" VELGRIN_BUILD_FLAGS="-DVELGRIN_WERROR=ON -DVELGRIN_SANITIZE=ON")
plain=(env VELGRIN_BUILD_FLAGS="-DVELGRIN_WERROR=ON")

python310=$("${plain[@]}" scripts/setup.sh 3.10 test | tail -n 1)
# The later legs' environments are set up while the 3.10 leg runs: their
# builds take the cores that tests leave while they wait on the processes
# they start, and the legs no longer wait on the set-ups' single-threaded
# steps. Each leg waits for its own; what a set-up said is shown before it.
mkdir -p build
"${plain[@]}" scripts/setup.sh 3.12 test > build/test-setup-3.12.out 2> build/test-setup-3.12.err &
setup312=$!
"${sanitized[@]}" scripts/setup.sh 3.10 test > build/test-setup-sanitizers.out 2> build/test-setup-sanitizers.err &
setup_sanitizers=$!
# A run ended early ends the set-ups still going.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

leg() {  # NAME PYTHON [ENV...]: one run of the whole suite
  local name=$1 python=$2
  shift 2
  echo "=== CPython $name"
  env "$@" "$python" -m pytest -n "$workers" --dist worksteal "${pytest_args[@]}" || status=1
}
# Waits for the set-up started in the background as job PID for the leg
# NAME, and shows what it said: python is then its interpreter, or empty
# when it failed.
set_up() {  # PID NAME
  local done=0
  python=""
  wait "$1" || done=$?
  cat "build/test-setup-$2.err" >&2
  if [ "$done" -ne 0 ]; then
    echo "=== the set-up for the $2 leg failed (status $done)" >&2
    status=1
    return
  fi
  python=$(tail -n 1 "build/test-setup-$2.out")
}
pytest_args=("$@")

leg "3.10: $("$python310" -c 'import sys; print(sys.version.split()[0])')" "$python310"

# The newer interpreter runs the tests that tell the interpreters apart
# (tests/conftest.py says which it leaves to the 3.10 leg, and why).
set_up "$setup312" 3.12
[ -n "$python" ] && leg "3.12: $("$python" -c 'import sys; print(sys.version.split()[0])')" "$python" \
  VELGRIN_TEST_LEG=newer

# The leg runs what the sanitizers see into (tests/conftest.py names what it
# leaves to the two legs above).
set_up "$setup_sanitizers" sanitizers
runtime="$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)"
[ -n "$python" ] && leg "3.10 with sanitizers" "$python" VELGRIN_TEST_LEG=sanitizers LD_PRELOAD="$runtime" \
  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exit $status
