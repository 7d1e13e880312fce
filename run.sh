#!/usr/bin/env bash
# Charts the bitrate of a video (the bundled sample clip when none is given).
# Sets up everything it needs on first use.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
python=$("$repo/scripts/setup.sh" 3.10 | tail -n 1)
video=${1:-$repo/samples/sample.mp4}
if [ "$(uname)" = Linux ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "note: no display is set (DISPLAY), so the chart window cannot open; the statistics still print" >&2
fi
exec "$python" "$repo/launch.py" "$video"
