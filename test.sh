#!/usr/bin/env bash
# Runs the whole test suite on CPython 3.10 and on a newer CPython (3.12).
# Sets up everything it needs on first use. Extra arguments go to pytest.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
cd "$repo"
status=0
for version in 3.10 3.12; do
  python=$(scripts/setup.sh "$version" test | tail -n 1)
  echo "=== CPython $version: $("$python" -c 'import sys; print(sys.version.split()[0])')"
  "$python" -m pytest -n auto "$@" || status=1
done
exit $status
