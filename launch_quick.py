# Drop a video file onto this script, or run: python launch_quick.py VIDEO
# (opened with no video, it asks for one).
# The quick probe: the tool reads the packets from the container without
# decoding a frame, many times faster on long videos (see README).
import os

os.environ["VELGRIN_PROBE"] = "packets"
os.environ["VELGRIN_CLOCK"] = "1"
import velgrin  # noqa: E402,F401  (the import charts the video and returns when the chart is closed)
