#!/usr/bin/env bash
# Runs the whole test suite on CPython 3.10 and on a newer CPython (3.12),
# then once more on 3.10 with AddressSanitizer and UndefinedBehaviorSanitizer.
# Sets up everything it needs on first use. Extra arguments go to pytest.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
cd "$repo"
status=0
# A worker more than the cores: a test that waits on a slow stand-in tool
# leaves its core to another's work. Idle workers take tests from busy ones,
# so no leg ends on one worker's long queue.
workers=$(( $(nproc) + 1 ))
for version in 3.10 3.12; do
  python=$(VELGRIN_BUILD_FLAGS="-DVELGRIN_WERROR=ON" scripts/setup.sh "$version" test | tail -n 1)
  echo "=== CPython $version: $("$python" -c 'import sys; print(sys.version.split()[0])')"
  "$python" -m pytest -n "$workers" --dist worksteal "$@" || status=1
done

# The sanitizers' runtimes must be loaded before the interpreter; the
# interpreter's own allocator is replaced by malloc so that they see every
# allocation. Leak reports are off: the interpreter keeps memory on purpose.
# The leg runs what the sanitizers see into (tests/conftest.py names what it
# leaves to the two legs above).
python=$(VELGRIN_VENV="$repo/.venv310-sanitize" VELGRIN_BUILD_FLAGS="-DVELGRIN_WERROR=ON -DVELGRIN_SANITIZE=ON" \
         scripts/setup.sh 3.10 test | tail -n 1)
echo "=== CPython 3.10 with sanitizers"
runtime="$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)"
VELGRIN_TEST_LEG=sanitizers LD_PRELOAD="$runtime" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$python" -m pytest -n "$workers" --dist worksteal "$@" || status=1
exit $status
