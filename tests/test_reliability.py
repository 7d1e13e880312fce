"""What users and the probe tool really produce: bad files, bad tools, bad
output. Each case runs the module end to end and gets a clear error or a
correct chart."""
import os
import shutil
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import reference
from conftest import Workplace, blind_to_leaks, make_clip, video_clip


def no_frames(name, status, said="", sound=""):
    hint = f" (a file without a video stream gives no frames{sound})" if status == 0 else ""
    return f"no video frames were read from {name!r}: the probe tool exited with status {status}{hint}{said}"


def make_bad_file(folder, kind):
    """Writes one kind of bad input into `folder`; returns its name."""
    if kind == "missing":
        return "nothing here.mp4"
    if kind == "empty":
        (folder / "empty.mp4").write_bytes(b"")
        return "empty.mp4"
    if kind == "text":
        (folder / "notes.mp4").write_text("this is not a video\n" * 50)
        return "notes.mp4"
    if kind == "audio-only":
        make_clip(folder / "song.mp4", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac")
        return "song.mp4"
    raise ValueError(kind)


@pytest.mark.parametrize("kind, status, said", [
    pytest.param("missing", 1, " and said: nothing here.mp4: No such file or directory", id="missing"),
    pytest.param("empty", 1, " and said: [mov,mp4,m4a,3gp,3g2,mj2] Format mov,mp4,m4a,3gp,3g2,mj2 detected only "
                 "with low score of 1, misdetection possible! / [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found / "
                 "empty.mp4: Invalid data found when processing input", id="empty"),
    pytest.param("text", 1, " and said: [mov,mp4,m4a,3gp,3g2,mj2] Format mov,mp4,m4a,3gp,3g2,mj2 detected only "
                 "with low score of 1, misdetection possible! / [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found / "
                 "notes.mp4: Invalid data found when processing input", id="text"),
    pytest.param("audio-only", 0, "", id="audio-only"),
])
def test_files_without_video_frames_are_reported_clearly(work, kind, status, said):
    name = make_bad_file(work.root, kind)
    run = work.run(*name.split(" "))
    sound = "; this file has sound: chart it with VELGRIN_STREAM=a:0" if kind == "audio-only" else ""
    assert run.error[:2] == ("IndexError", no_frames(name, status, said, sound))
    assert len(run.lines) == 1


def test_a_truncated_video_charts_the_frames_that_decode(work):
    whole = video_clip(work.root / "whole.mp4", 6.0, 25, "-movflags", "+faststart")
    data = whole.read_bytes()
    (work.root / "cut.mp4").write_bytes(data[: len(data) // 2])
    full = work.run("whole.mp4")
    cut = work.run("cut.mp4")
    assert full.returncode == 0 and cut.returncode == 0, cut.stderr
    assert 25 < cut["num_time"] < full["num_time"] == 150
    assert cut["time_list"] == full["time_list"][: cut["num_time"]]
    assert len(cut.lines) == 7


def test_a_clip_under_one_second_is_refused_clearly(work):
    video_clip(work.root / "tiny.mp4", 0.8, 25)
    run = work.run("tiny.mp4")
    assert run.error[0] == "ValueError" and run.error[1].startswith("the clip is too short to chart")
    assert len(run.lines) == 7


@pytest.mark.parametrize("name", [
    pytest.param("movies/remove.mp4", id="mov-in-folder-and-name"),
    pytest.param("Vidéos ünï/clip 🎬 (1).mkv", id="non-ascii"),
    pytest.param("a 'b' \"c\" $d ;e (f).mov", id="shell-characters"),
])
def test_awkward_paths_are_probed_whole(work, name):
    target = work.root / name
    target.parent.mkdir(parents=True, exist_ok=True)
    video_clip(target, 2.5, 10)
    run = work.run(*name.split(" "))
    assert run.returncode == 0, run.stderr
    assert run["listed"] == [name]
    assert run["num_time"] == 25


def path_without_ffprobe(root):
    """A PATH holding the interpreter's folder but no ffprobe."""
    bare = root / "bin"
    bare.mkdir()
    os.symlink(sys.executable, bare / "python3")
    os.symlink(shutil.which("sh") or "/bin/sh", bare / "sh")
    return str(bare)


@pytest.mark.parametrize("tool_file, note", [
    pytest.param(None, "", id="missing"),
    pytest.param("not executable", " (./ffprobe is there but is not an executable file)", id="not-executable"),
])
def test_a_missing_tool_is_reported_clearly(work, tool_file, note):
    if tool_file:
        (work.root / "ffprobe").write_text("#!/bin/sh\necho frames\n")
    run = work.run("clip.mp4", env={"PATH": path_without_ffprobe(work.root)})
    assert run.error[:2] == ("FileNotFoundError", "[Errno 2] ffprobe, the FFmpeg probe tool, was found "
                             f"neither in the working folder nor on the PATH{note}; or name it with "
                             "VELGRIN_FFPROBE: 'ffprobe'")
    assert run.lines == [run.lines[0]] and run.lines[0].startswith("ffprobe -select_streams")


@pytest.mark.parametrize("setting, found", [
    pytest.param("tools/my probe", True, id="an-executable-file"),
    pytest.param("tools/none", False, id="no-such-file"),
    pytest.param("tools", False, id="a-folder"),
])
def test_the_tool_setting_names_the_tool_outright(work, setting, found):
    tool = work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    (work.root / "tools").mkdir()
    tool.rename(work.root / "tools" / "my probe")
    for name in ("ffprobe.json", "ffprobe.out"):
        (work.root / "tools" / name).write_bytes((work.root / name).read_bytes())
    run = work.run("clip.mp4", env={"VELGRIN_FFPROBE": setting, "PATH": path_without_ffprobe(work.root)})
    assert run.lines[0].startswith(f"{setting} -select_streams v:0")
    assert run["ffprobe_args"] == run.lines[0]
    if found:
        assert run.error is None, run.error
        assert run["time_list"] == [0.0, 0.5, 1.5, 2.5]
    else:
        assert run.error[:2] == ("FileNotFoundError", f"[Errno 2] VELGRIN_FFPROBE is set to '{setting}', which is "
                                 f"not an executable file: '{setting}'")


def test_a_huge_line_without_an_end(work):
    work.tool_output(b"pts_time=0.5\npkt_size=1024\npts_time=1.5\npkt_size=2048\n"
                     + b"x" * 50_000_000, chunk=1 << 20)
    run = work.run("clip.mp4")
    assert run.returncode == 0, run.stderr[-500:]
    assert run["time_list"] == [0.5, 1.5]
    assert len(run["line"]) == 50_000_000


def test_a_file_in_the_way_of_the_output_folder_fails_the_run(work):
    work.tool_frames([0.0, 1.5, 2.5], [1024] * 3)
    (work.root / "bulk_convert_out").write_text("")
    run = work.run("clip.mp4")
    assert run.error[:2] == ("FileExistsError", "[Errno 17] File exists: './bulk_convert_out/'")
    assert run["isExist"] is False
    assert run.stdout == ""


# --- leaks -------------------------------------------------------------------------------------

FAILURES = {
    "no-video-path": (["launch.py", ""], b"pts_time=0.5\npkt_size=1\n", "IndexError"),
    "not-a-number": (["launch.py", "clip.mp4"], b"pts_time=0.5\npkt_size=N/A\n", "ValueError"),
    "bad-utf8": (["launch.py", "clip.mp4"], b"pts_time=0.5\n\xff\n", "UnicodeDecodeError"),
    "no-frames": (["launch.py", "clip.mp4"], b"[STREAM]\n[/STREAM]\n", "IndexError"),
    "implausible-time": (["launch.py", "clip.mp4"], b"pts_time=0\npkt_size=1\npts_time=inf\n", "ValueError"),
    "too-short": (["launch.py", "clip.mp4"], b"pts_time=0.5\npkt_size=1\n", "ValueError"),
}


@blind_to_leaks
def test_failing_runs_and_sum_seconds_calls_do_not_leak(work):
    (work.root / "ffprobe").write_text("#!/bin/sh\nexec cat ffprobe.out\n")
    (work.root / "ffprobe").chmod(0o755)
    code = textwrap.dedent(f"""
        import gc, sys
        FAILURES = {FAILURES!r}

        def fail_each(times):
            for _ in range(times):
                for argv, output, expected in FAILURES.values():
                    open("ffprobe.out", "wb").write(output)
                    sys.argv, sys.orig_argv = argv, [sys.executable] + argv
                    try:
                        import velgrin
                    except Exception as error:
                        if type(error).__name__ != expected:
                            raise SystemExit(f"expected {{expected}}, the run raised {{error!r}}")
                    else:
                        raise SystemExit("a failing run succeeded")

        def calls(times):
            for _ in range(times):
                velgrin.sum_seconds([0.5, 1.5], 1)
                velgrin.sum_seconds(list=(0.5,), x=1)
                for bad in ((), ([1.5],), ([1.5], 1, 2)):
                    try:
                        velgrin.sum_seconds(*bad)
                    except TypeError:
                        pass
                    else:
                        raise SystemExit(f"sum_seconds took {{bad!r}}")
                try:
                    velgrin.sum_seconds([7.0], 1)
                except ValueError:
                    pass
                else:
                    raise SystemExit("sum_seconds found 7.0, which time_list does not hold")

        def blocks():
            gc.collect()
            return sys.getallocatedblocks()

        def growth(repeat, times, batches=4):
            # Free lists and table resizes make the count saw up and down by a few
            # hundred blocks between batches; a leak raises every batch.
            deltas, last = [], blocks()
            for _ in range(batches):
                repeat(times)
                now = blocks()
                deltas.append(now - last)
                last = now
            return min(deltas)

        fail_each(60)               # caches of the import system and subprocess fill up
        failures = growth(fail_each, 60)

        open("ffprobe.out", "wb").write(b"pts_time=1.0\\npkt_size=1\\npts_time=1.5\\npts_time=2.5\\n")
        sys.argv, sys.orig_argv = ["launch.py", "clip.mp4"], [sys.executable, "launch.py", "clip.mp4"]
        import velgrin
        calls(100)
        print(failures, growth(calls, 2000))
    """)
    from conftest import run_python
    done = run_python(code, work.root)
    assert done.returncode == 0, done.stderr[-3000:]
    failure_blocks, call_blocks = map(int, done.stdout.splitlines()[-1].split())
    # Each batch is 360 failed imports or 12,000 calls: a leak of one object per
    # try raises even the smallest batch by at least 360 or 2,000 blocks.
    assert failure_blocks < 180, done.stdout
    assert call_blocks < 100, done.stdout


@pytest.mark.parametrize("output", [
    pytest.param(b"pts_time=0.5\npkt_size=1\npts_time=1.5\npkt_size=2\npts_time=2.5\n", id="run-done"),
    pytest.param(b"pts_time=0.5\npkt_size=1\npts_time=N/A\n", id="failed-in-the-parse"),
    pytest.param(b"pts_time=0.5\npkt_size=1\n", id="failed-at-the-chart"),
])
def test_the_frame_lists_are_left_to_the_cycle_collector(work, output):
    # While the run fills them, the lists are kept from the collector; once
    # it ends, a cycle through them must be found again.
    work.tool_output(output)
    code = textwrap.dedent("""
        import gc, sys
        sys.argv, sys.orig_argv = ["launch.py", "clip.mp4"], [sys.executable, "launch.py", "clip.mp4"]
        try:
            import velgrin
            namespace = vars(velgrin)
        except Exception as error:
            tb = error.__traceback__
            while tb.tb_frame.f_code.co_name != "init velgrin":
                tb = tb.tb_next
            namespace = tb.tb_frame.f_globals
        lists = [namespace["time_list"], namespace["size_list"]]
        print(*(gc.is_tracked(each) for each in lists))
        class Holder:
            pass
        holder = Holder()
        holder.frames = lists[0]
        lists[0].append(holder)
        del holder
        namespace.clear()
        del namespace, lists
        print(any(type(o) is Holder for o in gc.get_objects()), gc.collect() > 0,
              any(type(o) is Holder for o in gc.get_objects()))
    """)
    from conftest import run_python
    done = run_python(code, work.root)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == ["True True", "True True False"], done.stdout


# --- property tests against the plain procedures ---------------------------------------------

FRAGMENTS = st.sampled_from(["pts_time=", "pkt_pts_time=", "pkt_size=", "0.5", "12", "-3",
                             "1e2", " ", "", "x", "=", "\n", "\r\n", "\r", "nan", "[FRAME]"])
BOUNDED = settings(max_examples=25, deadline=None, derandomize=True,
                   suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


@BOUNDED
@given(st.lists(FRAGMENTS, max_size=40).map("".join))
@example("pts_time=0.5\r\npkt_size=12\rpts_time=1.5")
@example("pkt_size=\n")
@example("\n")  # a block that is one empty line
def test_parse_matches_the_procedure(tmp_path_factory, text):
    from test_acquire import expect_as_reference
    work = Workplace(tmp_path_factory.mktemp("parse"))
    work.tool_output(text)
    expect_as_reference(work.run("clip.mp4"), text.encode())


TIMES = st.lists(st.one_of(st.integers(0, 12).map(lambda i: i / 2),
                           st.floats(0, 12, allow_nan=False).map(lambda t: round(t, 3)),
                           st.just(-0.0)), min_size=1, max_size=60)


@BOUNDED
@given(TIMES, st.integers(0, 3))
@example([0.0, 0.5, 1.0, 1.5, 2.0], 0)
@example([0.0, 3.0, 1.0, 3.0, 2.0, 4.0], 1)
@example([0.0, float("nan"), 0.5, 1.5, 2.5], 0)  # a NaN time is never <= a second
def test_totals_match_the_procedure(tmp_path_factory, times, extra_sizes):
    work = Workplace(tmp_path_factory.mktemp("totals"))
    sizes = [(i * 977) % 5000 + 1 for i in range(len(times) + extra_sizes)]
    work.tool_frames(times, sizes)
    run = work.run("clip.mp4")
    expected = reference.aggregate(run["time_list"], run["size_list"])
    for name in ("seconds_list", "summed_list", "a", "x", "length"):
        assert repr(run[name]) == repr(expected[name]), name


# --- blocks as the scan gets them --------------------------------------------------------------

# A terminal for the run's standard error that tells the stand-in tool when
# the probe phase starts (isatty) and when the run has taken a block (a
# status line), so that the tool writes each piece once the last is taken.
WATCHED_TERMINAL = """
import sys, time
def stamp(name):
    with open(name, "a") as out:
        out.write(f"{time.monotonic()!r}\\n")
class WatchedTerminal:
    def isatty(self):
        stamp("asked")
        return True
    def fileno(self):
        return 2
    def write(self, text):
        stamp("written")
        return len(text)
    def flush(self):
        pass
sys.stderr = WatchedTerminal()
"""


def run_in_blocks(work, pieces):
    """Runs the module on `pieces`, each reaching the scan as a block of its own."""
    output = b"".join(pieces)
    cuts = [sum(map(len, pieces[:n])) for n in range(1, len(pieces))]
    work.tool_output(output, cuts=cuts, lockstep={"asked": "asked", "written": "written"})
    run = work.run("clip.mp4", before=WATCHED_TERMINAL)
    # A status line after each piece but the first: each was a block.
    assert len((work.root / "written").read_text().split()) >= len(pieces) - 1
    return run


HEADER = b"[STREAM]\nindex=0\ncodec_type=video\n[/STREAM]\n"
FRAMES = b"pts_time=0.5\npkt_size=1024\npts_time=1.5\npkt_size=10\n"


@pytest.mark.parametrize("pieces", [
    # The \n of a \r\n comes at the start of the next block: one line end,
    # the output's last line.
    pytest.param([HEADER, FRAMES + b"pts_time=2.5\r", b"\n"], id="cr-then-its-lf-at-the-end"),
    pytest.param([HEADER, b"pts_time=0.5\r", b"\npkt_size=1024\r", b"\npts_time=1.5\r", b"\r\npkt_size=2048\r",
                  b"\npts_time=2.5\r\n", b"pkt_size=512\r"], id="cr-lf-split-between-many-blocks"),
    # A lone \r, then a block that opens with \r\n: two line ends, the last
    # line an empty one.
    pytest.param([HEADER, FRAMES + b"pts_time=2.5\r", b"\r\n"], id="lone-cr-then-a-block-opening-with-crlf"),
    pytest.param([HEADER, FRAMES + b"pts_time=2.5\r", b"\r\npkt_size=7\n"], id="lone-cr-then-crlf-and-a-line"),
    # A line cut before a key: the block's first line ends the carried
    # record and is scanned once.
    pytest.param([HEADER, FRAMES + b"x ", b"pts_time=2.5\npkt_size=3\npts_time=3.0\n"], id="carried-record-then-a-key"),
    pytest.param([HEADER, FRAMES + b"pts_ti", b"me=2.5\npkt_size=3\n"], id="a-key-cut-in-two"),
])
def test_blocks_cut_at_line_ends_read_as_the_procedure_does(work, pieces):
    from test_acquire import expect_as_reference
    run = run_in_blocks(work, pieces)
    expect_as_reference(run, b"".join(pieces))
    assert run.error is None, run.error


# --- how long the ways out take ----------------------------------------------------------------

# The probe phase's first line, printed once its command is made, stamps
# "printed" on the clock every process of the machine shares.
PRINTED = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
printed = threading.Event()
class Watched:
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        if "-select_streams" in text and not printed.is_set():
            with open("printed", "w") as out:
                out.write(repr(time.monotonic()))
            printed.set()
        return self.stream.write(text)
    def __getattr__(self, name):
        return getattr(self.stream, name)
sys.stdout = Watched(sys.stdout)
"""

# The Ctrl-C comes once the probe phase has printed its command and the main
# thread sleeps in its wait for the tool, which never writes.
CTRL_C_WHILE_WAITING = PRINTED + """
main = threading.get_native_id()
def sleeping():
    with open(f"/proc/self/task/{main}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"
def interrupt():
    printed.wait(600)
    deadline = time.monotonic() + 600
    while not (os.path.exists("tool.pid") and sleeping()) and time.monotonic() < deadline:
        time.sleep(0.005)
    with open("sent", "w") as out:
        out.write(repr(time.monotonic()))
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
"""


def stamp(work, name):
    return float((work.root / name).read_text())


def ctrl_c_while_waiting(work):
    (work.root / "ffprobe").write_text("#!/bin/sh\necho $$ > tool.pid\nwhile :; do sleep 1; done\n")
    (work.root / "ffprobe").chmod(0o755)
    run = work.run("clip.mp4", before=CTRL_C_WHILE_WAITING, env={"VELGRIN_TEST_CLOCK": "1"})
    assert run.error[0] == "KeyboardInterrupt", run.error
    return run.extra["ended_at"] - stamp(work, "sent")


def tool_lingering_after_its_output(work):
    # The tool starts while numpy loads: its output may be closed before the
    # probe phase comes to read it.
    work.tool_output("", close_then_sleep=600)
    run = work.run("clip.mp4", before=PRINTED, env={"VELGRIN_TEST_CLOCK": "1"})
    assert run.error[0] == "IndexError" and "had not ended a second later" in run.error[1], run.error
    return run.extra["ended_at"] - max(stamp(work, "closed"), stamp(work, "printed"))


# Each way out, timed from its cause to the run's end on the clock the
# processes share, over `rounds` runs: the mean within the row's bounds.
# The low bounds are the run's own waits (a lingering tool is given a
# second); the high ones are generous for a loaded machine yet far below
# what a wait ten or thirty times too long takes (a Ctrl-C is seen within
# one 40 ms signal check of the wait).
@pytest.mark.parametrize("way, rounds, low, high", [
    pytest.param(tool_lingering_after_its_output, 1, 1.0, 10.0, id="tool-lingers-a-second-then-is-ended"),
    pytest.param(ctrl_c_while_waiting, 3, 0.0, 0.3, id="ctrl-c-while-a-silent-tool-runs"),
])
def test_each_way_out_takes_its_own_time(tmp_path_factory, way, rounds, low, high):
    took = [way(Workplace(tmp_path_factory.mktemp("way"))) for _ in range(rounds)]
    assert low <= sum(took) / rounds <= high, took
