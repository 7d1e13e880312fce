# A launcher that times the import of velgrin alone: the interpreter's start
# and the modules velgrin imports are loaded first, so that the figure holds
# only velgrin's own work. Writes the seconds on standard error.
import os  # noqa: F401
import pathlib  # noqa: F401
import re  # noqa: F401
import subprocess  # noqa: F401
import sys
import time

import matplotlib.pyplot  # noqa: F401
import numpy  # noqa: F401

start = time.perf_counter()
import velgrin  # noqa: E402,F401

sys.stderr.write(f"{time.perf_counter() - start}\n")
