#!/usr/bin/env bash
# Prepares a machine for velgrin: Debian packages, a virtual environment for
# one interpreter with velgrin built and installed in it.
# Usage: scripts/setup.sh VERSION [EXTRAS]   (VERSION like 3.10; EXTRAS like test)
# Prints the virtual environment's python on its last line; everything it
# says about its steps goes to standard error, and a machine already set up
# hears nothing.
set -euo pipefail
version=${1:-3.10}
extras=${2:-}
# VELGRIN_BUILD_FLAGS: extra CMake definitions for the build, for example
# "-DVELGRIN_WERROR=ON -DVELGRIN_SANITIZE=ON"; VELGRIN_VENV: the environment's folder.
repo=$(cd "$(dirname "$0")/.." && pwd)

started=$SECONDS
step() { echo "setup: $*" >&2; }
took() { echo "setup: ... done in $((SECONDS - $1)) s" >&2; }

need=()
command -v ffprobe >/dev/null || need+=(ffmpeg)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xdotool >/dev/null || need+=(xdotool)
command -v xwd >/dev/null || need+=(x11-apps)
# A font with CJK letters, for titles the default font cannot draw.
[ -f /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf ] || need+=(fonts-droid-fallback)
# FFmpeg's libraries with their headers, for the native packet reader.
command -v pkg-config >/dev/null || need+=(pkg-config)
for lib in libavformat libavcodec libavutil; do
  pkg-config --exists "$lib" 2>/dev/null || need+=("$lib-dev")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  at=$SECONDS
  step "system packages: installing ${need[*]} with apt-get"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}" >&2
  took $at
fi

venv="${VELGRIN_VENV:-$repo/.venv${version//./}}"
# pip's notes about local package folders it cannot use are noise here; its
# own output (with its progress bars on a terminal) goes to standard error.
quiet_notes() { sed -u '/^WARNING: Location/d' >&2; }
if [ ! -x "$venv/bin/python" ]; then
  at=$SECONDS
  # The interpreter is looked for (or installed) only to make the environment.
  python=$("$repo/scripts/find-python.sh" "$version")
  step "the interpreter: a virtual environment in $venv for $python"
  "$python" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --upgrade pip >&2 2> >(quiet_notes)
  took $at
fi
target="$repo"
[ -n "$extras" ] && target="$repo[$extras]"
settings=()
for flag in ${VELGRIN_BUILD_FLAGS:-}; do settings+=("--config-settings=cmake.define.${flag#-D}"); done
# Build and install again only when the sources, the build flags or the
# extras changed since the last install into this environment. A plain
# request (no flags, no extras, as run.sh makes) is met by any install of the
# same sources but a sanitizer build, so that a run after the tests goes
# straight to the chart.
stamp="$venv/.velgrin-installed"
sources=$( (cd "$repo" && cat pyproject.toml CMakeLists.txt src/*) | sha256sum)
asked="${settings[*]} $extras"
state="$sources $asked"
installed=$(cat "$stamp" 2>/dev/null || true)
up_to_date=false
if [ "$installed" = "$state" ]; then
  up_to_date=true
elif [ "$asked" = " " ] && [ "${installed%% *}" = "${sources%% *}" ] && [[ "$installed" != *SANITIZE* ]]; then
  up_to_date=true
fi
if ! $up_to_date; then
  at=$SECONDS
  step "the dependencies and the build, by pip: numpy and matplotlib${extras:+ and the [$extras] extras} are" \
       "collected, then velgrin's C++ is compiled (CMake through scikit-build-core${VELGRIN_BUILD_FLAGS:+, $VELGRIN_BUILD_FLAGS})" \
       "and installed"
  "$venv/bin/python" -m pip install "${settings[@]}" "$target" >&2 2> >(quiet_notes)
  echo "$state" > "$stamp"
  took $at
  step "ready after $((SECONDS - started)) s: $venv/bin/python"
fi
echo "$venv/bin/python"
