# Drop a video file onto this script, or run: python launch_quick.py VIDEO
# (opened with no video, it asks for one).
# The quick probe: the packets read from the container without decoding a
# frame, many times faster on long videos (see README): in-process with
# FFmpeg's libraries where this build has them and they load, else by the
# tool; line 1 shows which. A VELGRIN_PROBE of your own wins.
import os

os.environ.setdefault("VELGRIN_PROBE", "quick")
os.environ.setdefault("VELGRIN_CLOCK", "1")
import velgrin  # noqa: E402,F401  (the import charts the video and returns when the chart is closed)
