#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given version (like 3.10):
# the one on the PATH, else one of pyenv's builds, else one pyenv installs.
set -euo pipefail
find_python() {
  local v=$1 found
  if found=$(command -v "python$v" 2>/dev/null) && "$found" -c pass 2>/dev/null; then
    echo "$found"; return
  fi
  for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
    [ -n "$root" ] || continue
    for candidate in "$root"/versions/"$v".*/bin/python"$v"; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  done
  if command -v pyenv >/dev/null; then
    echo "setup: the interpreter: Python $v is not installed; installing it with pyenv (a few minutes)" >&2
    pyenv install -s "$v" >&2
    echo "$(pyenv root)/versions/$(pyenv latest "$v")/bin/python$v"; return
  fi
  echo "Python $v was not found; install it (for example with pyenv) and run again" >&2
  exit 1
}

find_python "${1:-3.10}"
