#!/usr/bin/env bash
# Prepares a machine for velgrin: Debian packages, a virtual environment for
# one interpreter with velgrin built and installed in it.
# Usage: scripts/setup.sh VERSION [EXTRAS]   (VERSION like 3.10; EXTRAS like test)
# Prints the virtual environment's python on its last line.
set -euo pipefail
version=${1:-3.10}
extras=${2:-}
# VELGRIN_BUILD_FLAGS: extra CMake definitions for the build, for example
# "-DVELGRIN_WERROR=ON -DVELGRIN_SANITIZE=ON"; VELGRIN_VENV: the environment's folder.
repo=$(cd "$(dirname "$0")/.." && pwd)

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
  echo "installing ${need[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >&2
fi

python=$("$repo/scripts/find-python.sh" "$version")
venv="${VELGRIN_VENV:-$repo/.venv${version//./}}"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install -q --upgrade pip 2>&1 | sed '/^WARNING: Location/d' >&2
fi
target="$repo"
[ -n "$extras" ] && target="$repo[$extras]"
settings=()
for flag in ${VELGRIN_BUILD_FLAGS:-}; do settings+=("--config-settings=cmake.define.${flag#-D}"); done
# Build and install again only when the sources, the build flags or the
# extras changed since the last install into this environment.
stamp="$venv/.velgrin-installed"
state=$( (cd "$repo" && cat pyproject.toml CMakeLists.txt src/* && echo "${settings[*]} $extras") | sha256sum)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$state" ]; then
  # pip's notes about local package folders it cannot use are noise here.
  "$venv/bin/python" -m pip install -q "${settings[@]}" "$target" 2>&1 | sed '/^WARNING: Location/d' >&2
  echo "$state" > "$stamp"
fi
echo "$venv/bin/python"
