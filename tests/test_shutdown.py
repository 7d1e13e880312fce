"""Every way out of a run is prompt and clean: Ctrl-C, failing reads, tools
that linger or leave their pipes to a child of their own, a helper thread
that cannot start. Each row runs a stand-in tool that never ends by itself,
so a run that waits for the tool is caught by the bound."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import HANG, alive, make_clip, need

# Frames for as long as the tool lives, one every 0.1 s.
FRAMES_FOREVER = 'i=0; while :; do echo "pts_time=$i.0"; echo "pkt_size=100"; i=$((i+1)); sleep 0.1; done'
TOOLS = {
    "slow-writer": FRAMES_FOREVER,
    "ignores-sigint": "trap '' INT\n" + FRAMES_FOREVER,
    # Bad bytes, then more output than the reader's queue holds, never closed.
    "bad-utf8-then-flood": "printf 'pts_time=0.5\\npkt_size=1\\n\\377\\n'\n"
                           "while :; do echo 'pts_time=1.0 and more words to fill the pipe up'; done",
    # The same, with a Ctrl-C sent to the interpreter just before the bad
    # bytes come, so that it may still be pending while the run ends on them.
    "bad-utf8-as-sigint-comes": "kill -INT $PPID\nsleep 0.3\nprintf 'pts_time=0.5\\npkt_size=1\\n\\377\\n'\n"
                                "while :; do echo 'pts_time=1.0 and more words to fill the pipe up'; done",
    # A wrapper that runs the writer as its own child: the pipes outlive it.
    "wrapper-grandchild": "sh ./writer.sh\n",
    "closes-output-then-sleeps": 'i=0; while [ $i -lt 30 ]; do echo "pts_time=$i.0"; echo "pkt_size=100"; '
                                 "i=$((i+1)); done\nexec >&-\nwhile :; do sleep 1; done",
    "frames-then-na": FRAMES_FOREVER.replace("sleep 0.1;", 'sleep 0.1; [ $i -eq 5 ] && echo "pkt_size=N/A";'),
    # No frame at all, its output closed, never ending.
    "closes-output-at-once-then-sleeps": "exec >&-\nwhile :; do sleep 1; done",
    # Writes nothing, ever: only the run's own signal check can end it.
    "silent": "while :; do sleep 1; done",
    # Only SIGKILL ends it.
    "ignores-sigterm-and-sigint": "trap '' INT TERM\nwhile :; do sleep 1; done",
}
WRITER = ("echo $$ > writer.pid\nprintf 'pts_time=0.5\\n\\377\\n'\n"
          "while :; do echo pts_time=1.0; sleep 0.05; done\n")

# Imports velgrin in a session of its own, with a Ctrl-C sent at a set time
# to the interpreter or to the whole process group, then reports what was
# raised, when, and what outlived the run.
RUN = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    # Ctrl-C raises here however the suite was started (a background job
    # starts with SIGINT ignored, and the run rightly leaves that alone).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy, matplotlib, matplotlib.pyplot  # their threads and files exist before the run
    sys.argv, sys.orig_argv = ["launch.py", "clip.mp4"], [sys.executable, "launch.py", "clip.mp4"]
    with open("row.json") as row:
        settings = json.load(row)
    if settings.get("fail_second_thread"):
        os.environ["VELGRIN_TEST_FAIL_SECOND_THREAD"] = "1"
    if settings.get("fail_pipe"):
        os.environ["VELGRIN_TEST_FAIL_PIPE"] = "1"
    if settings.get("program_sigint") == "exit":
        # The program's own Ctrl-C handler, as a launcher may set it.
        signal.signal(signal.SIGINT, lambda *args: sys.exit("stop"))
    if settings.get("interrupt_in_popen"):
        # A Ctrl-C that lands inside the first Popen, after the tool has started.
        import subprocess
        start_child = subprocess.Popen._execute_child
        def interrupted(self, *args, **kwargs):
            start_child(self, *args, **kwargs)
            if getattr(interrupted, "done", False):
                return
            interrupted.done = True
            with open("tool.pid", "w") as out:
                out.write(str(self.pid))
            signal.raise_signal(signal.SIGINT)  # its handler runs here, inside Popen
        subprocess.Popen._execute_child = interrupted
    threads = lambda: len(os.listdir("/proc/self/task"))
    def fds():
        # Matplotlib keeps the fonts it has measured text with open: its cache, not the run's.
        fonts = matplotlib.get_data_path()
        def link(fd):
            try:
                return os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                return None  # the listing's own descriptor, closed by now
        return sorted(fd for fd in os.listdir("/proc/self/fd")
                      if (target := link(fd)) is not None and not target.startswith(fonts))
    before = (threads(), fds())
    start = time.monotonic()
    if settings["signal"]:
        def interrupt():
            time.sleep(settings["signal_at"])
            if settings["signal"] == "group":
                os.killpg(0, signal.SIGINT)
            else:
                os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    error = None
    try:
        import velgrin
    except BaseException as e:
        error = (type(e).__name__, str(e))
        tb = e.__traceback__
        namespace = {}
        while tb is not None:
            if tb.tb_frame.f_code.co_name == "init velgrin":
                namespace = tb.tb_frame.f_globals
            tb = tb.tb_next
    else:
        namespace = vars(velgrin)
    ended = time.monotonic() - start
    # A Ctrl-C sent before the run ended and not reported by it must still
    # come: it is never lost.
    later = 0
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            time.sleep(0.05)
        except KeyboardInterrupt:
            later += 1
    child = namespace.get("ffprobe")
    pipes_closed = child is None or (child.stdout.closed and child.stderr.closed)
    # The tool may have been started before the run bound it (it starts
    # while numpy and Matplotlib load): it says who it is in tool.pid.
    tool_pid = getattr(child, "pid", None)
    if tool_pid is None and os.path.exists("tool.pid"):
        tool_pid = int(open("tool.pid").read())
    reaped = None
    if tool_pid is not None:
        try:
            os.waitpid(tool_pid, os.WNOHANG)
            reaped = False  # still ours to reap: the run left it
        except ChildProcessError:
            reaped = True  # no child of ours by that number: the run reaped it
    # On a line of its own: a Ctrl-C may land between a console line and its newline.
    print("\\n" + json.dumps(dict(error=error, tool_pid=tool_pid, reaped=reaped, ended=ended, later=later, lines=len(namespace.get("time_list") or []),
                          pipes_closed=pipes_closed, returncode=getattr(child, "returncode", "none"),
                          same_threads=threads() == before[0], same_fds=fds() == before[1],
                          leftover_fds=sorted(set(fds()) - set(before[1])))))
""")

# Makes every thread after the first that velgrin starts fail, as a system short of
# threads would, once the run arms it (numpy's own threads start earlier).
SHIM = textwrap.dedent("""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <pthread.h>
    #include <stdlib.h>
    #include <string.h>
    typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static int armed_calls;
    int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
        static create_fn real;
        if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
        if (getenv("VELGRIN_TEST_FAIL_SECOND_THREAD") && ++armed_calls >= 2) return EAGAIN;
        return real(t, a, f, arg);
    }
    /* The interpreter makes its pipes with pipe2(); in velgrin only the run's
       stop signal uses pipe(). Calls from elsewhere go through: the sanitizers'
       runtime, for one, probes memory through a pipe of its own. */
    static int called_from_velgrin(void* caller) {
        Dl_info where;
        if (!dladdr(caller, &where) || !where.dli_fname) return 0;
        const char* name = strrchr(where.dli_fname, '/');
        return strncmp(name ? name + 1 : where.dli_fname, "velgrin.", 8) == 0;
    }
    int pipe(int ends[2]) {
        static int (*real)(int*);
        if (!real) real = (int (*)(int*))dlsym(RTLD_NEXT, "pipe");
        if (getenv("VELGRIN_TEST_FAIL_PIPE") && called_from_velgrin(__builtin_return_address(0))) {
            errno = EMFILE;
            return -1;
        }
        return real(ends);
    }
""")


def end_group(child):
    """Kills what is left of a run started in a session of its own: the
    interpreter and any tool it started."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_row(root, tool, signal_kind=None, signal_at=1.0, env=None, fail_second_thread=False,
            interrupt_in_popen=False, fail_pipe=False, program_sigint=None):
    """Runs one row in `root`: the stand-in tool's script, and a Ctrl-C to the
    interpreter or its group at `signal_at` seconds; returns the report."""
    # The pid is written whole or not at all: the run may read it at any moment.
    (root / "ffprobe").write_text("#!/bin/sh\necho $$ > tool.pid.part && mv tool.pid.part tool.pid\n" + tool + "\n")
    (root / "ffprobe").chmod(0o755)
    (root / "writer.sh").write_text(WRITER)
    (root / "row.json").write_text(json.dumps(dict(signal=signal_kind, signal_at=signal_at,
                                                   fail_second_thread=fail_second_thread,
                                                   interrupt_in_popen=interrupt_in_popen, fail_pipe=fail_pipe,
                                                   program_sigint=program_sigint)))
    environment = dict(os.environ, MPLBACKEND="Agg")
    environment.update(env or {})
    child = subprocess.Popen([sys.executable, "-c", RUN], cwd=root, env=environment, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=HANG)
    finally:
        end_group(child)  # whatever a faulty run left behind
        child.wait()
    assert child.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1])


def thread_shim(root):
    need("cc", package="gcc")
    compiler = shutil.which("cc")
    source = root / "shim.c"
    source.write_text(SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(root / "shim.so"), str(source), "-ldl"],
                   check=True, timeout=HANG)
    preload = os.environ.get("LD_PRELOAD", "")
    return {"LD_PRELOAD": ":".join(filter(None, [preload, str(root / "shim.so")]))}


# Generous: a healthy run ends within a fraction of a second of the cause; a
# run that waits for the tool never ends.
PROMPT = 60.0


@pytest.mark.parametrize("tool, signal_kind, errors", [
    pytest.param("slow-writer", "interpreter", {"KeyboardInterrupt"}, id="slow-writer-sigint"),
    pytest.param("ignores-sigint", "group", {"KeyboardInterrupt"}, id="sigint-ignoring-tool-group-sigint"),
    pytest.param("bad-utf8-then-flood", None, {"UnicodeDecodeError"}, id="bad-utf8-then-flood"),
    pytest.param("bad-utf8-as-sigint-comes", "tool", {"UnicodeDecodeError", "KeyboardInterrupt"},
                 id="bad-utf8-with-a-pending-sigint"),
    pytest.param("wrapper-grandchild", None, {"UnicodeDecodeError"}, id="wrapper-grandchild-keeps-pipes"),
    pytest.param("frames-then-na", None, {"ValueError"}, id="failed-parse"),
    pytest.param("closes-output-then-sleeps", None, {None}, id="closed-output-then-sleep"),
    pytest.param("closes-output-at-once-then-sleeps", None, {"IndexError"}, id="no-frame-closed-output-then-sleep"),
    pytest.param("silent", "interpreter", {"KeyboardInterrupt"}, id="silent-tool-sigint"),
    pytest.param("ignores-sigterm-and-sigint", "group", {"KeyboardInterrupt"}, id="tool-only-sigkill-ends"),
])
def test_every_way_out_is_prompt_and_clean(tmp_path, tool, signal_kind, errors):
    sent = signal_kind if signal_kind != "tool" else None
    row = run_row(tmp_path, TOOLS[tool], sent)
    error = row["error"][0] if row["error"] else None
    assert error in errors, row
    assert row["tool_pid"] is not None, row  # the run held a child to end
    if signal_kind:
        # The Ctrl-C is reported by the run or comes right after it: never lost.
        assert (error == "KeyboardInterrupt") + row["later"] == 1, row
    else:
        assert row["later"] == 0, row
    since_cause = row["ended"] - (1.0 if sent else 0.0)
    assert since_cause < PROMPT, row
    if error is None:
        assert row["lines"] == 30
    if error == "IndexError":
        assert row["error"][1] == ("no video frames were read from 'clip.mp4': the probe tool closed its output "
                                   "without a frame and had not ended a second later, so velgrin ended it"), row
    if tool == "silent":
        # Nothing but the run's own signal check notices this Ctrl-C: it is
        # prompt (well under a second) rather than waiting on the tool.
        assert since_cause < 1.0, row
    assert row["pipes_closed"], row
    assert row["same_threads"], row
    assert row["same_fds"], row
    assert row["returncode"] is not None, row
    assert row["reaped"] is True, row
    assert not alive(row["tool_pid"])
    if tool == "wrapper-grandchild":
        # Its pipes are closed under it: the next write ends it.
        writer = int((tmp_path / "writer.pid").read_text())
        deadline = time.monotonic() + PROMPT
        while alive(writer) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(writer)


@pytest.mark.parametrize("failing, error, message", [
    pytest.param("fail_second_thread", "RuntimeError", "cannot start a thread to read the probe tool's output",
                 id="thread"),
    pytest.param("fail_pipe", "OSError", "cannot make the stop signal for the probe tool's readers", id="stop-signal"),
])
def test_a_reader_that_cannot_be_set_up_ends_the_run_cleanly(tmp_path, failing, error, message):
    row = run_row(tmp_path, FRAMES_FOREVER, env=thread_shim(tmp_path), **{failing: True})
    assert row["error"][0] == error, row
    assert row["error"][1].startswith(message), row
    assert row["ended"] < PROMPT
    assert row["pipes_closed"] and row["same_threads"] and row["same_fds"], row
    assert row["tool_pid"] is not None and not alive(row["tool_pid"])


def test_without_path_the_tool_is_found_where_process_start_looks(tmp_path):
    if not os.access("/usr/bin/ffprobe", os.X_OK) and not os.access("/bin/ffprobe", os.X_OK):
        if os.environ.get("CI") == "true":
            pytest.fail("ffprobe is not in the default search folders: install the Debian package ffmpeg")
        pytest.skip("ffprobe is not in the default search folders")
    make_clip(tmp_path / "clip.mp4", "-f", "lavfi", "-i", "testsrc=duration=2.5:size=64x48:rate=10",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    (tmp_path / "launch.py").write_text("import velgrin\nprint(velgrin.num_time)\n")
    environment = {k: v for k, v in os.environ.items() if k != "PATH"}
    environment["MPLBACKEND"] = "Agg"
    done = subprocess.run([sys.executable, "launch.py", "clip.mp4"], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=HANG, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[0].startswith("ffprobe -select_streams")
    assert lines[-1] == "25"


THIRTY_FRAMES = 'i=0; while [ $i -lt 30 ]; do echo "pts_time=$i.0"; echo "pkt_size=100"; i=$((i+1)); done'


@pytest.mark.parametrize("handler, tool, error", [
    pytest.param(None, TOOLS["silent"], ("KeyboardInterrupt", ""), id="interpreter-handler"),
    # The handler's SystemExit ends the run as it would end plain Python:
    # the early start is not passed over for the probe phase to try again.
    pytest.param("exit", THIRTY_FRAMES, ("SystemExit", "stop"), id="program-handler-calls-sys-exit"),
])
def test_a_ctrl_c_inside_popen_still_ends_the_tool(tmp_path, handler, tool, error):
    row = run_row(tmp_path, tool, interrupt_in_popen=True, program_sigint=handler)
    assert (tuple(row["error"]) if row["error"] else None) == error, row
    assert row["later"] == 0 and row["returncode"] is not None, row
    assert row["reaped"] is True, row
    assert not alive(int((tmp_path / "tool.pid").read_text()))
    assert row["pipes_closed"] and row["same_threads"] and row["same_fds"], row


# A batch's tool: a.mp4's three frames at once; on slow*.mp4 frames for as
# long as it lives, also once its output is closed under it (only a kill
# ends it); on lingers.mp4 three frames, then its output closed and never
# ending by itself. Each says who it is in NAME.pid.
BATCH_TOOL = textwrap.dedent("""\
    #!/bin/sh
    name=$(basename "$5" .mp4)  # the word after -i
    echo $$ > "$name.pid.tmp" && mv "$name.pid.tmp" "$name.pid"
    case "$name" in
      slow*) trap '' PIPE; i=0; while :; do echo "pts_time=$i.0"; echo "pkt_size=100"; i=$((i+1)); sleep 0.1; done ;;
    esac
    printf 'pts_time=0\\npkt_size=1\\npts_time=1.5\\npkt_size=1\\npts_time=2.5\\npkt_size=1\\n'
    if [ "$name" = lingers ]; then exec >&-; while :; do sleep 1; done; fi
    """)

# Runs a batch (unbuffered, so that the test sees each console line as it
# comes) and reports what it raised and, for each tool, whether the run
# reaped it. settings.json may patch the run: `cores` for the cores it may use;
# `sigterm_in_popen`: the run sends itself SIGTERM inside the Popen of the
# tool of that file (with `ctrl_c_too`, a Ctrl-C just before it);
# `raise_at_line`: the console raises that exception
# when the run prints a line naming that file.
BATCH_RUN = textwrap.dedent("""
    import builtins, json, os, signal, subprocess, sys
    with open("settings.json") as f:
        settings = json.load(f)
    files = settings["files"]
    sys.argv, sys.orig_argv = ["launch.py", *files], [sys.executable, "launch.py", *files]
    os.environ["VELGRIN_ALL"] = "1"
    if "cores" in settings:
        os.cpu_count = os.process_cpu_count = lambda: settings["cores"]
        os.sched_getaffinity = lambda pid: set(range(settings["cores"]))
    if settings.get("ctrl_c_too"):
        # Ctrl-C raises however the suite was started (a background job
        # starts with SIGINT ignored).
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if "sigterm_in_popen" in settings:
        start_child = subprocess.Popen._execute_child
        def terminated(self, args, *rest, **kwargs):
            start_child(self, args, *rest, **kwargs)
            with open(f"popen-{self.pid}.pid", "w") as out:
                out.write(str(self.pid))
            if any(settings["sigterm_in_popen"] in word for word in args):
                if settings.get("ctrl_c_too"):
                    signal.raise_signal(signal.SIGINT)
                signal.raise_signal(signal.SIGTERM)  # its handler runs here, inside Popen
        subprocess.Popen._execute_child = terminated
    console = sys.stdout
    if "raise_at_line" in settings:
        name, kind = settings["raise_at_line"]
        class Console:
            def write(self, text):
                if name in text and not getattr(self, "raised", False):
                    self.raised = True
                    raise getattr(builtins, kind)("stop")
                return console.write(text)
            def __getattr__(self, attribute):
                return getattr(console, attribute)
        sys.stdout = Console()
    error = None
    try:
        import velgrin
    except BaseException as e:
        error = (type(e).__name__, str(e))
    sys.stdout = console
    reaped = {}
    for file in os.listdir():
        if file.endswith(".pid"):
            try:
                os.waitpid(int(open(file).read()), os.WNOHANG)
                reaped[file] = False
            except ChildProcessError:
                reaped[file] = True
    runs = [type(run["error"]).__name__ if run["error"] else None for run in getattr(velgrin, "runs", [])] \
        if error is None else None
    print("\\n" + json.dumps(dict(error=error, reaped=reaped, runs=runs)))
""")


def start_batch(root, **settings):
    (root / "ffprobe").write_text(BATCH_TOOL)
    (root / "ffprobe").chmod(0o755)
    (root / "settings.json").write_text(json.dumps(settings))
    return subprocess.Popen([sys.executable, "-u", "-c", BATCH_RUN], cwd=root,
                            env=dict(os.environ, MPLBACKEND="Agg"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, start_new_session=True)


def tool_pids(root):
    return {path.name: int(text) for path in root.glob("*.pid") if (text := path.read_text().strip())}


def wait_for(done, what):
    deadline = time.monotonic() + HANG
    while not done():
        assert time.monotonic() < deadline, f"waited in vain for {what}"
        time.sleep(0.02)


@pytest.mark.parametrize("files, settings, when", [
    # The first file's lines are out and its tool reaped; the other runs.
    pytest.param(["a.mp4", "slow.mp4"], {}, "line 8", id="after-the-first-file"),
    pytest.param(["slow.mp4", "slow2.mp4"], {}, "both tools", id="during-the-first-of-two"),
    # Inside the start of the second tool of the early start, the first one
    # running; and of a tool the batch starts as another ends.
    pytest.param(["a.mp4", "slow.mp4"], {"sigterm_in_popen": "slow"}, None, id="inside-a-second-popen"),
    pytest.param(["a.mp4", "slow.mp4"], {"sigterm_in_popen": "slow", "cores": 1}, None,
                 id="inside-a-popen-of-the-batch"),
    # Both held inside the Popen: SIGTERM is the stronger ending.
    pytest.param(["a.mp4", "slow.mp4"], {"sigterm_in_popen": "slow", "ctrl_c_too": True}, None,
                 id="ctrl-c-and-sigterm-inside-a-popen"),
])
def test_sigterm_in_a_batch_ends_every_tool_then_the_process(tmp_path, files, settings, when):
    child = start_batch(tmp_path, files=files, **settings)
    lines = []
    try:
        if when == "line 8":
            # Line 8 is the second file's probe command: its probe phase reads.
            while len(lines) < 8:
                line = child.stdout.readline()
                assert line, "the run ended before its eighth line"
                lines.append(line)
        if when == "both tools":
            wait_for(lambda: {"slow.pid", "slow2.pid"} <= set(tool_pids(tmp_path)), "both tools")
            assert "ffprobe -select_streams" in child.stdout.readline()  # the first file's probe phase
        if when:
            child.send_signal(signal.SIGTERM)
        child.wait(timeout=HANG)
        # Looked at before the test's own clean-up below ends what is left.
        left = {name: pid for name, pid in tool_pids(tmp_path).items() if alive(pid)}
    finally:
        end_group(child)
        _, err = child.communicate()
    assert child.returncode == -signal.SIGTERM, err[-3000:]  # ends as SIGTERM asks
    assert tool_pids(tmp_path), "no tool was started"
    assert left == {}, left  # no tool outlived the run


@pytest.mark.parametrize("kind, error, runs", [
    # Only an Exception is a file's failure; the batch goes on.
    pytest.param("ValueError", None, ["ValueError", None], id="exception-fails-the-file"),
    pytest.param("SystemExit", ("SystemExit", "stop"), None, id="system-exit-ends-the-run"),
    pytest.param("GeneratorExit", ("GeneratorExit", "stop"), None, id="generator-exit-ends-the-run"),
    pytest.param("KeyboardInterrupt", ("KeyboardInterrupt", "stop"), None, id="ctrl-c-ends-the-run"),
])
def test_only_an_exception_is_a_files_failure_in_a_batch(tmp_path, kind, error, runs):
    # a.mp4's first line raises while the tool of lingers.mp4 is still running.
    child = start_batch(tmp_path, files=["a.mp4", "lingers.mp4"], raise_at_line=["a.mp4", kind])
    try:
        out, err = child.communicate(timeout=HANG)
    finally:
        end_group(child)
        child.wait()
    assert child.returncode == 0, err[-3000:]
    report = json.loads(out.strip().splitlines()[-1])
    assert (tuple(report["error"]) if report["error"] else None) == error, report
    assert report["runs"] == runs, report
    assert set(report["reaped"]) == {"a.pid", "lingers.pid"}, report
    assert all(report["reaped"].values()), report
    assert not any(alive(pid) for pid in tool_pids(tmp_path).values())


@pytest.mark.parametrize("status", [0, 3])
def test_a_tool_that_ends_within_the_grace_second_reports_its_own_status(work, status):
    work.tool_output("", exit=status, close_then_sleep=0.3)
    run = work.run("clip.mp4")
    assert run.error[0] == "IndexError", run.error
    assert run.error[1].startswith(f"no video frames were read from 'clip.mp4': the probe tool exited with "
                                   f"status {status}")


DAEMON = textwrap.dedent("""
    import sys, threading, time
    sys.argv, sys.orig_argv = ["launch.py", "clip.mp4"], [sys.executable, "launch.py", "clip.mp4"]
    def run():
        import velgrin
    threading.Thread(target=run, daemon=True).start()
    # The probe phase is reading when the interpreter exits (not the
    # imports, whose own exit on a daemon thread is the interpreter's affair).
    deadline = time.monotonic() + 600
    while not hasattr(sys.modules.get("velgrin"), "ffprobe") and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    print("main thread done", flush=True)
""")


def test_a_run_on_a_daemon_thread_lets_the_interpreter_exit(tmp_path):
    (tmp_path / "ffprobe").write_text("#!/bin/sh\necho $$ > tool.pid\n" + FRAMES_FOREVER + "\n")
    (tmp_path / "ffprobe").chmod(0o755)
    done = subprocess.run([sys.executable, "-c", DAEMON], cwd=tmp_path, env=dict(os.environ, MPLBACKEND="Agg"),
                          capture_output=True, text=True, timeout=HANG, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "main thread done"
    tool = int((tmp_path / "tool.pid").read_text())
    deadline = time.monotonic() + PROMPT
    while alive(tool) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(tool)


def test_sigterm_to_the_interpreter_ends_the_tool_too(tmp_path):
    (tmp_path / "ffprobe").write_text("#!/bin/sh\necho $$ > tool.pid\n" + TOOLS["silent"] + "\n")
    (tmp_path / "ffprobe").chmod(0o755)
    code = "import sys\nsys.argv, sys.orig_argv = ['launch.py', 'clip.mp4'], [sys.executable, 'launch.py', 'clip.mp4']\n" \
           "import velgrin\n"
    child = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=dict(os.environ, MPLBACKEND="Agg"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        deadline = time.monotonic() + HANG
        # From before its Popen to its reaping, a SIGTERM ends the tool too:
        # any moment once the tool runs will do.
        while not (tmp_path / "tool.pid").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=HANG)
    finally:
        end_group(child)
        child.wait()
    assert child.returncode == -signal.SIGTERM, err[-3000:]  # ends as SIGTERM asks
    assert not alive(int((tmp_path / "tool.pid").read_text()))


def test_a_ctrl_c_while_the_child_is_reaped_after_another_error_wins(work):
    work.tool_output(b"pts_time=0.5\npkt_size=1\n\xff\n")
    run = work.run("clip.mp4", before="""
import subprocess
real_wait = subprocess.Popen.wait
def wait(self, *args, **kwargs):
    real_wait(self, *args, **kwargs)
    if not getattr(wait, "interrupted", False):
        wait.interrupted = True
        raise KeyboardInterrupt
subprocess.Popen.wait = wait
""")
    assert run.error[0] == "KeyboardInterrupt", run.error
    assert run.extra == {} and run["ffprobe"] == ("<object>", "Popen")
