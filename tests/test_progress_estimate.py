"""The status line's share read and time left, from the container's length
that the tool reads from the file's header, and the one note that names the
packet probe after ten seconds of a frame probe."""
import json
import os
import pty
import re
import shutil
import stat
import subprocess
import sys
import time

import pyte
import pytest

from conftest import HANG, REPO, terminal_reads

# Answers the header read with the container's start and length (or
# hangs, or says N/A) and writes one record every 20 ms, a second of video
# a record, until the test leaves a stop file: the run lasts as long as
# the test needs to see what it waits for.
TOOL = r'''
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
settings = json.load(open(os.path.join(here, "tool.json")))
if "format=start_time,duration" in sys.argv:
    with open(os.path.join(here, "header.pid"), "w") as f:
        f.write(str(os.getpid()))
    if settings["header"] == "hang":
        time.sleep(600)
    sys.stdout.write(settings["header"])
    sys.exit(0)
packets = settings["packets"]
deadline = time.monotonic() + 600
i = 0
while (not os.path.exists(os.path.join(here, "stop")) and time.monotonic() < deadline
       and i < settings.get("records", 1 << 62)):
    t = settings["start"] + i
    if packets:
        sys.stdout.write(f"[PACKET]\npts_time={t!r}\nsize=1500\n[/PACKET]\n")
    else:
        sys.stdout.write(f"[FRAME]\npts_time={t!r}\npkt_size=1500\n[/FRAME]\n")
    sys.stdout.flush()
    i += 1
    time.sleep(0.02)
'''

NOTE = "the packet probe reads the same file in seconds"
START, LENGTH = 1000.0, 3600.0
ANSWER = f"start_time={START:f}\nduration={LENGTH:f}\n"
STATUS = re.compile(r"probing: (\d+):(\d\d):(\d\d)( of (\d+:\d\d:\d\d) \((\d+)%\))?"
                    r"( reached)?, (\d+) (frame|packet)s read(, about (\d+):(\d\d):(\d\d) left)?")


def install_tool(root, **settings):
    tool = root / "ffprobe"
    tool.write_text(f"#!{sys.executable}\n" + TOOL)
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    (root / "tool.json").write_text(json.dumps({"start": START, **settings}))


def seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + int(s)


def watch(root, packets, wanted):
    """Runs launch.py on a terminal until `wanted(screens, launched)` holds, then
    lets the tool end; returns every status line seen with the time it was
    seen, everything written, and the run's exit status."""
    screen = pyte.Screen(220, 40)
    stream = pyte.ByteStream(screen)
    main, child_end = pty.openpty()
    env = dict(os.environ, MPLBACKEND="Agg", VELGRIN_PROBE="packets" if packets else "frames")
    launched = time.monotonic()
    child = subprocess.Popen([sys.executable, "launch.py", "clip.mp4"], cwd=root, stdin=child_end,
                             stdout=child_end, stderr=child_end, env=env, close_fds=True)
    os.close(child_end)
    written, seen, note_at = b"", [], None
    try:
        for data in terminal_reads(main, child, launched + HANG):
            if data:
                written += data
                stream.feed(data)
                now = time.monotonic()
                seen += [(now, line.strip()) for line in screen.display if "probing:" in line]
                if note_at is None and NOTE in written.decode(errors="replace"):
                    note_at = now
            if wanted(seen, note_at, launched) and not (root / "stop").exists():
                (root / "stop").write_text("")
    finally:
        os.close(main)
        child.wait(timeout=HANG)
    return seen, note_at, launched, written.decode(errors="replace"), screen, child.returncode


# A film that starts late (5000 s) and is shorter than its start: the time
# left is what is left of its length past its start.
LATE = 5000.0
LATE_ANSWER = f"start_time={LATE:f}\nduration={LENGTH:f}\n"


@pytest.mark.parametrize("packets, header, noted", [
    pytest.param(False, ANSWER, True, id="frames-length-known"),
    pytest.param(True, ANSWER, False, id="packets-length-known"),
    pytest.param(True, LATE_ANSWER, False, id="packets-late-start-length-known"),
    pytest.param(False, "start_time=N/A\nduration=N/A\n", True, id="frames-length-not-known"),
    pytest.param(False, "hang", True, id="frames-header-read-hangs"),
])
def test_share_and_time_left_on_a_terminal(work, packets, header, noted):
    root = work.root
    start = LATE if header == LATE_ANSWER else START
    install_tool(root, header=header, packets=packets, start=start)
    shutil.copyfile(REPO / "launch.py", root / "launch.py")
    known = header in (ANSWER, LATE_ANSWER)

    def wanted(seen, note_at, launched):
        # Ten seconds after the launch the probe phase has run ten seconds at
        # most: the note is due on a frame probe once that has passed, and a
        # packet probe that long has shown it would have said it.
        long_enough = time.monotonic() - launched > 12
        # The rate checked below is the test's own over the lines it saw:
        # they must span a few seconds up to an estimate, however long the
        # imports took before the first of them.
        estimated = [at for at, line in seen if " left" in line]
        spans = bool(estimated) and estimated[-1] - seen[0][0] >= 6
        return long_enough and (spans or not known) and (note_at is not None or not noted)

    seen, note_at, launched, written, screen, status = watch(root, packets, wanted)
    assert status == 0
    assert seen, "no status line appeared"
    parsed = [STATUS.fullmatch(line) for _, line in seen]
    assert all(parsed), [line for (_, line), m in zip(seen, parsed) if not m]
    unit = "packet" if packets else "frame"
    assert all(m[9] == unit for m in parsed)
    if known:
        # Once the header is read, every line has the share of the length
        # past the container's start, and later lines an estimate.
        first = next(i for i, m in enumerate(parsed) if m[4])
        assert all(m[4] for m in parsed[first:])
        for m in parsed[first:]:
            reached = seconds(m[1], m[2], m[3])  # the time shown, cut to the second
            assert m[5] == {START: "1:16:40", LATE: "2:23:20"}[start]  # the container's end: its start + 3600 s
            assert int((reached - start) / LENGTH * 100) <= int(m[6]) <= int((reached + 1 - start) / LENGTH * 100)
        # The estimate is the video still to come over the rate of the last
        # seconds: the rate the test itself sees in the lines, over as long a
        # span, is the same within the jitter of reading a terminal.
        estimated = [(at, m) for (at, _), m in zip(seen, parsed) if m[10]]
        assert estimated
        at, m = estimated[-1]
        reached, left = seconds(m[1], m[2], m[3]), seconds(m[11], m[12], m[13])
        then, was = next((t, seconds(n[1], n[2], n[3])) for (t, _), n in zip(seen, parsed) if at - t <= 10)
        assert at - then >= 5
        seen_rate = (reached - was) / (at - then)
        rate_low, rate_high = (start + LENGTH - reached - 1) / (left + 1), (start + LENGTH - reached + 1) / max(left, 0.5)
        assert seen_rate / 1.5 <= rate_high and rate_low <= seen_rate * 1.5, (seen_rate, m[0])
    else:
        assert not any(m[4] or m[10] for m in parsed)
    if noted:
        assert note_at is not None and note_at - launched >= 10
        assert written.count(NOTE) == 1
        assert "VELGRIN_PROBE=packets" in written
    else:
        assert NOTE not in written
    # The line is gone at the end; the note (a line of its own) stays.
    assert not any("probing" in line for line in screen.display)
    assert any(NOTE in line for line in screen.display) == noted
    # The header read's child never outlives the run.
    header_pid = int((root / "header.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(header_pid, 0)


def test_no_header_read_when_standard_error_is_no_terminal(work):
    # Off a terminal there is no line, so the tool reads no header either.
    install_tool(work.root, header=ANSWER, packets=False, records=50)
    run = work.run("clip.mp4")
    assert run.returncode == 0, run.stderr
    assert run.stderr == "" and len(run.lines) == 7
    assert run["time_list"] == [START + i for i in range(50)]
    assert not (work.root / "header.pid").exists()
