"""The run's parse and per-second loop written plainly in Python, line for
line: readline with two re.findall per line, then the slicing loop with
index. Runs the tool in the working folder and prints its own work time."""
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference import aggregate  # noqa: E402  (the loop, shared with the tests)

start = time.perf_counter()
tool = subprocess.Popen(["./ffprobe", "-select_streams", "v:0", "-show_streams", "-i", sys.argv[1],
                         "-show_entries", "stream=duration:frame=pkt_size,pkt_pts_time,pts_time"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, encoding="UTF-8")
time_list, size_list = [], []
while True:
    line = tool.stdout.readline()
    if not line:
        break
    time_in = re.findall("(?<=pts_time=).*", line)
    size_in = re.findall("(?<=pkt_size=).*", line)
    for each in time_in:
        time_list.append(float(each))
    for each in size_in:
        size_list.append(float(each) / 1024)
tool.wait()
aggregate(time_list, size_list)
print(time.perf_counter() - start)
