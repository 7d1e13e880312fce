#!/usr/bin/env bash
# Remakes tests/sanitizer_leg_leaves.txt, the tests the sanitizer leg of
# ./test.sh leaves to the plain legs: builds velgrin with coverage counters
# (in .venv310-cover), runs the suite once with each test's counters kept
# apart, and chooses with scripts/sanitizer_leaves.py. Run it after a change
# that moves what the tests reach; extra arguments go to pytest. The 3.12
# leg leaves the same tests to the 3.10 leg (tests/conftest.py).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
python=$(VELGRIN_VENV="$repo/.venv310-cover" VELGRIN_BUILD_FLAGS="-DVELGRIN_COVERAGE=ON" \
         scripts/setup.sh 3.10 test | tail -n 1)
coverage="$repo/build/coverage"
rm -rf "$coverage"
# The leg's own allocator setting: the tests the leg skips for it (the leak
# checks, blind under malloc) are skipped here too, so that what they reach
# is never counted as reached by the leg.
PYTHONMALLOC=malloc VELGRIN_TEST_COVERAGE="$coverage" "$python" -m pytest -n auto -q -p no:cacheprovider "$@"
objects=$(dirname "$(find "$repo/build" -path "$coverage" -prune -o -name 'module.cpp.gcno' -print | head -n 1)")
"$python" scripts/sanitizer_leaves.py "$coverage" "$objects" > tests/sanitizer_leg_leaves.txt
head -n 2 tests/sanitizer_leg_leaves.txt
