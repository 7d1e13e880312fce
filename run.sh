#!/usr/bin/env bash
# Charts the bitrate of a video (the bundled sample clip when none is given).
# Sets up everything it needs on first use.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
python=$("$repo/scripts/setup.sh" 3.10 | tail -n 1)
video=${1:-$repo/samples/sample.mp4}
# Without a display, velgrin itself says why no window opens.
exec "$python" "$repo/launch.py" "$video"
