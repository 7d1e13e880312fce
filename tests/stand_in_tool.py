# A stand-in for the probe tool: writes a prepared standard output (and
# optionally a flood on standard error), records its arguments, and exits
# with a chosen status. Its settings are in ffprobe.json beside it.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "ffprobe.json"), encoding="utf-8") as f:
    settings = json.load(f)
with open(os.path.join(here, "ffprobe.calls"), "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")

with open(settings["stdout"], "rb") as f:
    output = f.read()
chunk = settings.get("chunk", 1 << 16)
stderr_total = settings.get("stderr_bytes", 0)
stderr_line = settings.get("stderr_line", "").encode()
pieces = max(1, len(output) // chunk + 1)
stderr_piece = stderr_total // pieces
pause = settings.get("pause", 0.0)

err = sys.stderr.buffer
if settings.get("after_parent_loads"):
    # Writes nothing until the run that started it has loaded the given
    # shared library (a module of numpy or Matplotlib): the run started it
    # before those imports, and its output is to come while the run reads.
    deadline = time.monotonic() + 600
    maps = f"/proc/{os.getppid()}/maps"
    while time.monotonic() < deadline:
        with open(maps, encoding="utf-8", errors="replace") as f:
            if settings["after_parent_loads"] in f.read():
                break
        time.sleep(0.02)
# Where the writes start: every `chunk` bytes, or at the given cuts.
starts = [0, *settings["cuts"]] if "cuts" in settings else range(0, max(len(output), 1), chunk)
ends = [*starts[1:], len(output)]
for start, end in zip(starts, ends):
    sys.stdout.buffer.write(output[start:end])
    sys.stdout.buffer.flush()
    if stderr_piece:
        err.write(b"e" * (stderr_piece - 1) + b"\n")
        err.flush()
    if pause:
        time.sleep(pause)
if stderr_line:
    err.write(stderr_line + b"\n")
err.flush()
if settings.get("close_then_sleep"):
    # Ends its output, then lingers a moment before it exits.
    sys.stdout.close()
    os.close(1)
    time.sleep(settings["close_then_sleep"])
sys.exit(settings.get("exit", 0))
