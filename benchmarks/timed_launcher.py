# A launcher that times the import of velgrin alone: the interpreter's start
# and the modules velgrin imports are loaded first, so that the figure holds
# only velgrin's own work. Then it draws the chart's canvas once, as a window
# does when it opens (the Agg back end's show() draws nothing), and times
# that too. Writes the two times in seconds on standard error.
import os  # noqa: F401
import pathlib  # noqa: F401
import re  # noqa: F401
import subprocess  # noqa: F401
import sys
import time

import matplotlib.pyplot  # noqa: F401
import numpy  # noqa: F401

start = time.perf_counter()
import velgrin  # noqa: E402

imported = time.perf_counter()
velgrin.fig.canvas.draw()
sys.stderr.write(f"{imported - start} {time.perf_counter() - imported}\n")
