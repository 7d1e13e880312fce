"""The status line of a long probe: shown on a terminal and erased after,
never written when standard error is not a terminal."""
import fcntl
import os
import pty
import re
import struct
import termios
import shutil
import subprocess
import sys
import time

import pyte
import pytest

from conftest import HANG, REPO, frame_records, terminal_reads



def slow_frames(work, start=0.0, packets=False, gates=()):
    """250 frames (or packets) from `start`, held at each gate (a record's
    number and the file that opens it) until the file is there, with
    empty lines meanwhile: the run keeps reading, however long it took to
    get there."""
    times = [start + i / 25 for i in range(250)]
    if packets:
        output = "".join(f"[PACKET]\npts_time={t!r}\nsize=1500\n[/PACKET]\n" for t in times)
    else:
        output = frame_records(times, [1500] * len(times))
    record = "[PACKET]" if packets else "[FRAME]"
    starts = [i for i in range(len(output)) if output.startswith(record, i)]
    work.tool_output(output, gates=[dict(gate, at=starts[n]) for n, gate in gates])
    return times


def shown_count(line):
    found = re.search(r"reached, (\d+) ", line)
    return int(found.group(1)) if found else None


@pytest.mark.parametrize("start, reached, packets, columns", [
    pytest.param(0.0, "probing: 0:00:0", False, 200, id="first-seconds"),
    pytest.param(3700.0, "probing: 1:01:4", False, 200, id="past-an-hour"),  # minutes wrap at 60
    pytest.param(0.0, "probing: 0:00:0", True, 200, id="packets"),
    pytest.param(0.0, "probing: 0:00:0", True, 36, id="narrow-terminal"),
])
def test_status_line_on_a_terminal_is_shown_then_erased(work, start, reached, packets, columns):
    # The tool holds its output twice: until the test has seen the line, and
    # again until it has seen the count grow.
    times = slow_frames(work, start, packets, gates=[(100, {"file": "seen-line"}), (200, {"file": "seen-more"})])
    shutil.copyfile(REPO / "launch.py", work.root / "launch.py")
    screen = pyte.Screen(columns, 30)
    stream = pyte.ByteStream(screen)
    main, child_end = pty.openpty()
    # The terminal's size as a real one reports it.
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
    env = dict(os.environ, MPLBACKEND="Agg", VELGRIN_PROBE="packets" if packets else "frames")
    child = subprocess.Popen([sys.executable, "launch.py", "clip.mp4"], cwd=work.root,
                             stdin=child_end, stdout=child_end, stderr=child_end, env=env, close_fds=True)
    os.close(child_end)
    written = b""
    seen_while_running = []
    try:
        for data in terminal_reads(main, child, time.monotonic() + HANG):
            if data:
                written += data
                stream.feed(data)
                seen_while_running += [line for line in screen.display if "probing:" in line]
                counts = [c for c in map(shown_count, seen_while_running) if c is not None]
                if counts:
                    (work.root / "seen-line").touch()
                    if max(counts) > counts[0]:
                        (work.root / "seen-more").touch()
    finally:
        os.close(main)
        child.wait(timeout=HANG)
    assert child.returncode == 0
    assert seen_while_running, "no status line appeared"
    # Each update is one line that fits the terminal, so it never wraps.
    updates = re.findall(rb"\rprobing: [^\r\n]*", written)
    assert updates and all(len(update) - 1 < columns for update in updates)
    status = seen_while_running[-1].strip()
    assert status.startswith(reached)
    if columns >= 60:
        assert status.endswith("packets read" if packets else "frames read")
        frames = [int(line.split(", ")[1].split()[0]) for line in seen_while_running]
        assert frames == sorted(frames) and frames[-1] > frames[0]
        # The seven lines, and on a loaded machine perhaps the one note that
        # names the packet probe after ten seconds of a frame probe.
        shown = [line.rstrip() for line in screen.display
                 if line.strip() and not line.startswith("velgrin: the frame probe decodes")]
        assert shown[0].startswith("./ffprobe -select_streams v:0")
        assert shown[1:4] == [f"('duration: ', {times[-1]!r})", "('time length: ', 250)",
                              "('size length:', 250)"]
        assert len(shown) == 7
    assert not any("probing" in line for line in screen.display)


def test_nothing_is_written_when_standard_error_is_redirected(work):
    # The tool holds its output until half a second after the run last asked
    # whether standard error is a terminal (as the probe phase does when it
    # starts): by then a status line would be due on a terminal.
    times = slow_frames(work, gates=[(125, {"file": "stderr-asked", "aged": 0.5})])
    run = work.run("clip.mp4", before="""
import io, os, sys
class Watched(io.TextIOWrapper):
    def isatty(self):
        with open("stderr-asked", "w"):
            pass
        return super().isatty()
sys.stderr = Watched(open(2, "wb", closefd=False), encoding="utf-8", line_buffering=True)
""")
    assert (work.root / "stderr-asked").exists()
    assert run.returncode == 0, run.stderr
    assert run["time_list"] == times
    assert run.stderr == ""
    assert len(run.lines) == 7


def test_a_status_line_that_cannot_be_written_stops_without_failing_the_run(work):
    times = slow_frames(work, gates=[(125, {"file": "status-tried"})])
    run = work.run("clip.mp4", before="""
import sys
class BrokenTerminal:
    def isatty(self):
        return True
    def fileno(self):
        return 2
    def write(self, text):
        open("status-tried", "w").close()
        raise OSError(5, "Input/output error")
    def flush(self):
        pass
sys.stderr = BrokenTerminal()
""")
    assert run.error is None, run.error
    assert (work.root / "status-tried").exists()
    assert run["time_list"] == times and len(run.lines) == 7
