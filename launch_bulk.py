# Drop several video files (a folder's worth) onto this script: each is
# charted with the quick probe (the packets read in-process where this build
# can, else by the tool; a VELGRIN_PROBE of your own wins), all in one
# chart, and saved with a summary in bulk_convert_out. The charts are drawn
# and saved in processes of their own beside the reading, one a core
# (VELGRIN_DRAWERS=auto; a VELGRIN_DRAWERS of your own wins). Opened with
# no video, it asks for them.
import os

os.environ["VELGRIN_ALL"] = "1"
os.environ.setdefault("VELGRIN_PROBE", "quick")
os.environ.setdefault("VELGRIN_CLOCK", "1")
os.environ.setdefault("VELGRIN_DRAWERS", "auto")
os.environ["VELGRIN_SAVE"] = "1"
import velgrin  # noqa: E402,F401  (the import charts the videos and returns when the chart is closed)
