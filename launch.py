# Drop a video file onto this script or open it to choose one, or run: python launch.py VIDEO (or --help)
import velgrin  # noqa: F401  (the import charts the video and returns when the chart is closed)
