"""The tool starts as soon as the standard modules are imported and runs
while numpy and Matplotlib load; every effect keeps its place, and a run
that fails before the probe phase ends and reaps the tool. The threads
setting of the frame probe."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import HANG, make_clip

FOREVER = 'echo $$ > tool.pid\ni=0; while :; do echo "pts_time=$i.0"; echo "pkt_size=100"; i=$((i+1)); sleep 0.1; done\n'

# Imports velgrin with a stand-in numpy in front of the real one, which
# records whether the tool runs already, then does what the row asks; then
# reports the run's error, its console lines and what became of the tool.
RUN = textwrap.dedent("""
    import json, os, signal, sys
    # Ctrl-C raises here however the suite was started (a background job
    # starts with SIGINT ignored, and the run rightly leaves that alone).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path.insert(0, os.path.abspath("fake"))
    home = os.getcwd()  # the stand-in numpy may move the run elsewhere
    clips = os.environ.get("CLIPS", "clip.mp4").split()
    sys.argv, sys.orig_argv = ["launch.py", *clips], [sys.executable, "launch.py", *clips]
    # A machine of that many usable cores, whatever this one has.
    if "CORES" in os.environ:
        os.cpu_count = os.process_cpu_count = lambda: int(os.environ["CORES"])
        os.sched_getaffinity = lambda pid: set(range(int(os.environ["CORES"])))
    error = None
    try:
        import velgrin
    except BaseException as e:
        error = type(e).__name__
    os.chdir(home)
    started = os.path.exists("tool.pid")
    reaped = None
    if started:
        pid = int(open("tool.pid").read())
        try:
            os.waitpid(pid, os.WNOHANG)
            reaped = False
        except ChildProcessError:
            reaped = True
    # On a line of its own: a Ctrl-C may land between a console line and its newline.
    print("\\n" + json.dumps(dict(error=error, started=started, reaped=reaped,
                          seen=open("seen.txt").read() if os.path.exists("seen.txt") else None)))
""")

FAKE_NUMPY = textwrap.dedent("""
    import os, signal, sys, time
    # The tool, started before this import, says so in its first command.
    deadline = time.monotonic() + 10
    def tool_said_its_pid():  # the file is made a moment before the number is in it
        return os.path.exists("tool.pid") and open("tool.pid").read().strip() != ""
    while not tool_said_its_pid() and time.monotonic() < deadline:
        time.sleep(0.01)
    open("seen.txt", "w").write(str(tool_said_its_pid()))
    how = os.environ.get("FAKE_NUMPY", "")
    # Waits (within a bound) for what the tools do while numpy loads.
    if how == "wait-for-tools":
        while len([n for n in os.listdir() if n.startswith("started-")]) < int(os.environ["TOOLS"]) and \
                time.monotonic() < deadline:
            time.sleep(0.01)
        open("seen.txt", "w").write(str(len([n for n in os.listdir() if n.startswith("started-")])))
    if how == "wait-for-the-end":
        deadline = time.monotonic() + 60
        while not os.path.exists("tool.end") and time.monotonic() < deadline:
            time.sleep(0.01)
        open("seen.txt", "w").write(str(os.path.exists("tool.end")))
    if how == "fail":
        raise ImportError("numpy is broken here")
    # A thread of the program changes what a relative path names.
    if how == "chdir":
        os.chdir(os.environ["CHANGE_TO"])
    if how == "set":
        name, value = os.environ["CHANGE_TO"].split("=", 1)
        os.environ[name] = value
    # The program gives the launcher other words.
    if how == "argv":
        sys.argv[1:] = os.environ["CHANGE_TO"].split()
    if how == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
    del sys.modules["numpy"]
    sys.path.remove(os.path.dirname(__file__))
    import numpy  # the real one
    sys.modules["numpy"] = numpy
""")


def run_early(root, env):
    (root / "fake").mkdir()
    (root / "fake" / "numpy.py").write_text(FAKE_NUMPY)
    environment = dict(os.environ, MPLBACKEND="Agg")
    environment.update(env)
    done = subprocess.run([sys.executable, "-c", RUN], cwd=root, env=environment, capture_output=True, text=True,
                          timeout=HANG, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    *lines, report = done.stdout.splitlines()
    return [line for line in lines if line], json.loads(report)


@pytest.mark.parametrize("step, env, error, lines, started", [
    pytest.param("none", {}, None, 7, True, id="the-run-goes-through"),
    pytest.param("import", {"FAKE_NUMPY": "fail"}, "ImportError", 0, True, id="an-import-fails"),
    pytest.param("ctrl-c", {"FAKE_NUMPY": "ctrl-c"}, "KeyboardInterrupt", 0, True, id="ctrl-c-during-the-imports"),
    pytest.param("folder", {}, "FileExistsError", 0, True, id="the-folder-cannot-be-made"),
    pytest.param("tool", {"PATH": "/nowhere"}, "FileNotFoundError", 1, False, id="no-tool"),
    pytest.param("setting", {"VELGRIN_PROBE": "fast"}, "ValueError", 0, False, id="an-unknown-setting"),
])
def test_the_tool_starts_before_numpy_and_is_ended_when_the_run_fails(tmp_path, step, env, error, lines, started):
    if step != "tool":
        (tmp_path / "ffprobe").write_text("#!/bin/sh\n" + (FOREVER if error else
                                                          "echo $$ > tool.pid\nprintf 'pts_time=0\\npkt_size=1\\n"
                                                          "pts_time=1.5\\npkt_size=1\\npts_time=2.5\\n'\n"))
        (tmp_path / "ffprobe").chmod(0o755)
    if step == "folder":
        os.symlink("missing/target", tmp_path / "bulk_convert_out")
    printed, report = run_early(tmp_path, env)
    assert report["error"] == error, (report, printed)
    assert len(printed) == lines
    assert report["started"] is started
    if started:
        assert report["seen"] == "True"  # running before numpy was imported
        assert report["reaped"] is True  # ended and reaped, whichever way the run ended
    if step == "tool":
        assert printed[0].startswith("ffprobe -select_streams")


THREADED_CLIPS = [
    pytest.param("h264.mp4", ["-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"], id="h264-b-frames"),
    pytest.param("hevc.mp4", ["-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"], id="hevc"),
    pytest.param("vp9.mkv", ["-c:v", "libvpx-vp9", "-b:v", "200k", "-deadline", "realtime", "-cpu-used", "8"],
                 id="vp9"),
]


@pytest.mark.parametrize("name, codec", THREADED_CLIPS)
def test_threaded_decoding_gives_the_same_frames(work, name, codec):
    make_clip(work.root / name, "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25", *codec)
    plain = work.run(name)
    threaded = work.run(name, env={"VELGRIN_THREADS": "auto"})
    counted = work.run(name, env={"VELGRIN_THREADS": "3"})
    packets = work.run(name, env={"VELGRIN_THREADS": "auto", "VELGRIN_PROBE": "packets"})
    for run in (plain, threaded, counted, packets):
        assert run.error is None, run.error
    assert threaded.lines[0] == plain.lines[0].replace(" -i ", " -threads 0 -i ")
    assert counted.lines[0] == plain.lines[0].replace(" -i ", " -threads 3 -i ")
    assert threaded["ffprobe_args"] == threaded.lines[0]
    assert "-threads" not in packets.lines[0]  # the packet probe decodes nothing
    for run in (threaded, counted):
        assert run["time_list"] == plain["time_list"] and run["size_list"] == plain["size_list"]
        assert run.lines[1:] == plain.lines[1:]


@pytest.mark.parametrize("value", ["0", "many", "-2", "1.5", "012", "99999"])
def test_an_unknown_threads_value_is_refused(work, value):
    work.tool_frames([0.0, 1.5, 2.5], [1024] * 3)
    run = work.run("clip.mp4", env={"VELGRIN_THREADS": value})
    assert run.error[:2] == ("ValueError", f"VELGRIN_THREADS is set to '{value}', which velgrin does not know: set it "
                             "to auto (as many as the machine has) or a number of threads from 1 to 9999, or leave "
                             "it unset")
    assert run.stdout == "" and work.tool_calls == []


# Writes 150 000 packet records, each with a write of its own (as the tool
# does), then says it is done; 6 MB in all.
LONG_OUTPUT = textwrap.dedent("""\
    import os
    open("tool.pid", "w").write(str(os.getpid()))
    for i in range(150000):
        os.write(1, b"[PACKET]\\npts_time=%d.%03d\\nsize=100\\n[/PACKET]\\n" % (i // 1000, i % 1000))
    open("tool.end", "w").close()
""")


def test_a_long_output_is_read_whole_while_numpy_loads(tmp_path):
    (tmp_path / "ffprobe").write_text(f"#!{sys.executable}\n" + LONG_OUTPUT)
    (tmp_path / "ffprobe").chmod(0o755)
    printed, report = run_early(tmp_path, {"FAKE_NUMPY": "wait-for-the-end", "VELGRIN_PROBE": "packets"})
    assert report["error"] is None, (report, printed)
    assert report["seen"] == "True"  # the tool ended before numpy was imported: it never waited for the run
    assert len(printed) == 7 and printed[2] == "('time length: ', 150000)"


def test_a_batch_starts_its_tools_before_numpy_loads(tmp_path):
    (tmp_path / "ffprobe").write_text("#!/bin/sh\ntouch started-$$\necho $$ > tool.pid\n"
                                      "printf 'pts_time=0\\npkt_size=1\\npts_time=1.5\\npkt_size=1\\n"
                                      "pts_time=2.5\\npkt_size=1\\n'\n")
    (tmp_path / "ffprobe").chmod(0o755)
    clips = "a.mp4 b.mp4 c.mp4"
    printed, report = run_early(tmp_path, {"FAKE_NUMPY": "wait-for-tools", "TOOLS": "3", "CLIPS": clips,
                                           "VELGRIN_ALL": "1", "CORES": "4"})
    assert report["error"] is None, (report, printed)
    assert report["seen"] == "3"
    assert len(printed) == 3 * 7


# A stand-in tool that lists the frames written in the video file it is
# given, tool b one frame more. It logs each start in calls.txt beside the
# tests' files, with whether every tool started before it had ended and been
# reaped by then; the first one, with LINGER set, closes its output and then
# stays until a second tool has started.
NAMED_TOOL = textwrap.dedent("""\
    import json, os, sys, time
    calls = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "calls.txt")
    name = os.path.basename(os.path.dirname(os.path.abspath(__file__)))
    earlier = [json.loads(line) for line in open(calls)] if os.path.exists(calls) else []
    with open(calls, "a") as log:
        log.write(json.dumps(dict(tool=name, folder=os.getcwd(),
                                  earlier_gone=all(not os.path.exists(f"/proc/{call['pid']}") for call in earlier),
                                  pid=os.getpid())) + "\\n")
    with open("tool.pid", "w") as out:
        out.write(str(os.getpid()))
    frames = open(sys.argv[sys.argv.index("-i") + 1]).read()
    sys.stdout.write(frames + ("pts_time=9.5\\npkt_size=1024\\n" if name == "b" else ""))
    sys.stdout.flush()
    if not earlier and os.environ.get("LINGER"):
        sys.stdout.close()
        os.close(1)
        deadline = time.monotonic() + 600
        while len(open(calls).readlines()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
""")


def frames_text(count):
    return "".join(f"pts_time={i}.5\npkt_size=1024\n" for i in range(count))


@pytest.mark.parametrize("change, tools, seconds", [
    # Nothing changes: the early tool is the probe phase's.
    pytest.param(None, ["a"], 3, id="nothing-changes"),
    # The same words name another video, or another tool.
    pytest.param("folder", ["a", "a"], 5, id="the-working-folder-changes"),
    pytest.param("path", ["a", "b"], 4, id="path-changes"),
    pytest.param("setting", ["a", "b"], 4, id="the-tool-setting-changes"),
    # The same folder and tool, other words: another video.
    pytest.param("words", ["a", "a"], 5, id="the-words-change"),
])
def test_the_early_tool_is_taken_over_only_when_it_runs_what_the_probe_phase_would(tmp_path, change, tools,
                                                                                  seconds):
    for name in ("a", "b"):
        tool = tmp_path / "tools" / name / "ffprobe"
        tool.parent.mkdir(parents=True)
        tool.write_text(f"#!{sys.executable}\n" + NAMED_TOOL)
        tool.chmod(0o755)
    (tmp_path / "clip.mp4").write_text(frames_text(3))
    (tmp_path / "two").mkdir()
    (tmp_path / "two" / "clip.mp4").write_text(frames_text(5))
    path = os.environ.get("PATH", os.defpath)
    env = {"LINGER": "1", "VELGRIN_FFPROBE": str(tmp_path / "tools" / "a" / "ffprobe")}
    if change == "folder":
        env.update(FAKE_NUMPY="chdir", CHANGE_TO=str(tmp_path / "two"))
    if change == "path":
        # No setting and no ./ffprobe: the tool is found on the PATH.
        del env["VELGRIN_FFPROBE"]
        env.update(PATH=f"{tmp_path / 'tools' / 'a'}:{path}", FAKE_NUMPY="set",
                   CHANGE_TO=f"PATH={tmp_path / 'tools' / 'b'}:{path}")
    if change == "setting":
        env.update(FAKE_NUMPY="set", CHANGE_TO=f"VELGRIN_FFPROBE={tmp_path / 'tools' / 'b' / 'ffprobe'}")
    if change == "words":
        env.update(FAKE_NUMPY="argv", CHANGE_TO="two/clip.mp4")
    printed, report = run_early(tmp_path, env)
    assert report["error"] is None, (report, printed)
    calls = [json.loads(line) for line in (tmp_path / "calls.txt").read_text().splitlines()]
    assert [call["tool"] for call in calls] == tools
    # Another command, folder or tool: the early one was ended and reaped
    # before the probe phase started its own, in the folder it probes.
    assert all(call["earlier_gone"] for call in calls), calls
    assert calls[-1]["folder"] == str(tmp_path / "two" if change == "folder" else tmp_path)
    assert report["reaped"] is True
    # The frames charted are those the probe phase's command lists.
    assert printed[0].startswith(("ffprobe" if change == "path" else str(tmp_path / "tools" / tools[-1] / "ffprobe")) +
                                 " -select_streams"), printed
    assert printed[2] == f"('time length: ', {seconds})", printed


def test_the_early_starts_file_checks_serve_the_rebuild_only_in_the_same_working_folder(tmp_path):
    # Here "my" and "clip.ts" are two files; in two/ the same words name
    # the one file "my clip.ts". A thread moves the run there while numpy
    # loads: the rebuild asks the file system again.
    tool = tmp_path / "tools" / "a" / "ffprobe"
    tool.parent.mkdir(parents=True)
    tool.write_text(f"#!{sys.executable}\n" + NAMED_TOOL)
    tool.chmod(0o755)
    (tmp_path / "my").write_text(frames_text(3))
    (tmp_path / "clip.ts").write_text(frames_text(3))
    (tmp_path / "two").mkdir()
    (tmp_path / "two" / "my clip.ts").write_text(frames_text(5))
    printed, report = run_early(tmp_path, {"CLIPS": "my clip.ts", "VELGRIN_FFPROBE": str(tool),
                                           "FAKE_NUMPY": "chdir", "CHANGE_TO": str(tmp_path / "two")})
    assert report["error"] is None, (report, printed)
    assert '-i "my clip.ts"' in printed[0], printed
    assert printed[2] == "('time length: ', 5)", printed


# Tool a lists three frames, then keeps the run on its file until tool b
# has ended (or a bound): b, beside it, writes many records of 17 KB a
# moment apart, as a slow probe of a big frame does; each arrives as the
# reader has sealed the one before.
SIDE_BY_SIDE = textwrap.dedent("""\
    import os, sys, time
    video = sys.argv[sys.argv.index("-i") + 1]
    if video == "a.mp4":
        with open("tool.pid", "w") as out:
            out.write(str(os.getpid()))
        sys.stdout.write("pts_time=0.5\\npkt_size=1024\\npts_time=1.5\\npkt_size=1024\\npts_time=2.5\\npkt_size=1024\\n")
        sys.stdout.flush()
        deadline = time.monotonic() + 600
        while not os.path.exists("b.end") and time.monotonic() < deadline:
            time.sleep(0.02)
        open("a.saw", "w").write(str(os.path.exists("b.end")))
    else:
        for i in range(600):
            os.write(1, b"pts_time=%d.%02d\\npkt_size=100\\n%s\\n" % (i // 25, i % 25 * 4, b"#" * 17400))
            time.sleep(0.025)
        open("b.end", "w").close()
""")


def test_a_slow_tool_beside_another_file_never_waits_for_the_run(tmp_path):
    (tmp_path / "ffprobe").write_text(f"#!{sys.executable}\n" + SIDE_BY_SIDE)
    (tmp_path / "ffprobe").chmod(0o755)
    printed, report = run_early(tmp_path, {"CLIPS": "a.mp4 b.mp4", "VELGRIN_ALL": "1"})
    assert report["error"] is None, (report, printed)
    # b's whole output was read while the run was still on a's file.
    assert (tmp_path / "a.saw").read_text() == "True"
    assert printed[2] == "('time length: ', 3)" and printed[9] == "('time length: ', 600)", printed


def pipe_max_size():
    try:
        return int(Path("/proc/sys/fs/pipe-max-size").read_text())
    except OSError:
        return 0


@pytest.mark.skipif(pipe_max_size() < 1 << 20, reason="the system lets no pipe hold a mebibyte")
@pytest.mark.parametrize("videos, env", [(["clip.mp4"], {}), (["a.mp4", "b.mp4"], {"VELGRIN_ALL": "1"})],
                         ids=["single-run", "batch"])
def test_the_tools_output_pipe_holds_a_mebibyte(work, videos, env):
    # A packet probe fills the system's usual 64 KiB in some 3 ms: with a
    # pipe that small, the tool waits whenever the reader pauses or is not
    # scheduled for that long, as on a busy machine.
    work.tool_frames([0.0, 0.5, 1.5], [1024] * 3, report_pipe=1 << 20)
    for video in videos:
        (work.root / video).write_bytes(b"")
    run = work.run(*videos, env=env)
    assert run.returncode == 0, run.stderr
    assert len(work.tool_calls) == len(videos)
    assert (work.root / "ffprobe.pipe").read_text() == str(1 << 20)
