# Drop a video file onto this script, or run: python launch.py VIDEO
import velgrin  # noqa: F401  (the import charts the video and returns when the chart is closed)
