# A stand-in for the probe tool: writes a prepared standard output (and
# optionally a flood on standard error), records its arguments, and exits
# with a chosen status. Its settings are in ffprobe.json beside it.
import json
import os
import sys
import time

if os.environ.get("VELGRIN_TEST_WRITE_LIMIT"):
    # The limit stands for a disk full to the run's saves; the record of the
    # calls below is the test's own.
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "ffprobe.json"), encoding="utf-8") as f:
    settings = json.load(f)
with open(os.path.join(here, "ffprobe.calls"), "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")

if settings.get("report_pipe"):
    # What its standard output can hold before a write waits for the reader,
    # once the run has had the time (a minute, on a busy machine) to make
    # it hold what the setting asks.
    import fcntl
    deadline = time.monotonic() + 60
    while fcntl.fcntl(1, fcntl.F_GETPIPE_SZ) < settings["report_pipe"] and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(os.path.join(here, "ffprobe.pipe"), "w", encoding="utf-8") as f:
        f.write(str(fcntl.fcntl(1, fcntl.F_GETPIPE_SZ)))

with open(settings["stdout"], "rb") as f:
    output = f.read()
chunk = settings.get("chunk", 1 << 16)
stderr_total = settings.get("stderr_bytes", 0)
stderr_line = settings.get("stderr_line", "").encode()
pieces = max(1, len(output) // chunk + 1)
stderr_piece = stderr_total // pieces
pause = settings.get("pause", 0.0)

err = sys.stderr.buffer


def held(gate):
    """Whether a gate still holds: its file is missing, or younger than `aged` seconds."""
    path = os.path.join(here, gate["file"])
    if not os.path.exists(path):
        return True
    return time.time() - os.path.getmtime(path) < gate.get("aged", 0)


def stamps(name):
    """The monotonic clock's readings the run's watched standard error wrote, one a line."""
    try:
        with open(os.path.join(here, name), encoding="utf-8") as f:
            return [float(line) for line in f.read().split()]
    except FileNotFoundError:
        return []


def quiet(name, seconds):
    """Whether `seconds` have passed since the last stamp in `name` (true when there is none)."""
    last = stamps(name)
    return not last or time.monotonic() - last[-1] >= seconds


def lockstep_wait(deadline, until):
    while not until() and time.monotonic() < deadline:
        time.sleep(0.01)


# Lockstep: each piece after the first is written only once the run has
# taken the one before off its queue, so that every piece reaches the scan
# as a block of its own. The run's standard error, watched by the test, is
# a terminal whose isatty() stamps `asked` (the probe phase starting) and
# whose writes stamp `written` (a status line: the run has just taken a
# block, at least 100 ms after the last line). A piece goes once both have
# been quiet for longer than that, and the next waits for its line.
lockstep = settings.get("lockstep")
lockstep_deadline = time.monotonic() + 600


def before_piece(index):
    if not lockstep or index == 0:
        return None
    lockstep_wait(lockstep_deadline, lambda: stamps(lockstep["asked"]) and
                  quiet(lockstep["asked"], 0.15) and quiet(lockstep["written"], 0.15))
    return len(stamps(lockstep["written"]))


def after_piece(lines_before):
    if lines_before is not None:
        lockstep_wait(lockstep_deadline, lambda: len(stamps(lockstep["written"])) > lines_before)


# Gates: before the byte at `at` the tool waits for a file the test (or the
# run) makes when it has seen what it waits for, writing `filler` (lines
# the parse passes over) meanwhile so that the run keeps reading. A bound of
# minutes ends a wait nobody ends.
gates = {gate["at"]: gate for gate in settings.get("gates", [])}
filler = settings.get("filler", "\n").encode()
# Where the writes start: every `chunk` bytes, or at the given cuts, and at every gate.
starts = [0, *settings["cuts"]] if "cuts" in settings else range(0, max(len(output), 1), chunk)
starts = sorted(set(starts) | set(gates))
ends = [*starts[1:], len(output)]
for index, (start, end) in enumerate(zip(starts, ends)):
    lines_before = before_piece(index)
    if start in gates:
        deadline = time.monotonic() + 600
        while held(gates[start]) and time.monotonic() < deadline:
            sys.stdout.buffer.write(filler)
            sys.stdout.buffer.flush()
            time.sleep(0.05)
    sys.stdout.buffer.write(output[start:end])
    sys.stdout.buffer.flush()
    after_piece(lines_before)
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
    with open(os.path.join(here, "closed"), "w", encoding="utf-8") as f:
        f.write(repr(time.monotonic()))
    time.sleep(settings["close_then_sleep"])
sys.exit(settings.get("exit", 0))
