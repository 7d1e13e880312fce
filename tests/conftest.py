"""Fixtures: a working folder, a stand-in probe tool, and a runner that starts
a fresh interpreter on a launcher and reads back what the run left."""
import atexit
import dataclasses
import json
import os
import pickle
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

TESTS = Path(__file__).parent
REPO = TESTS.parent
RECORDS = TESTS / "data" / "probe-records"
HARNESS_LAUNCHER = TESTS / "harness_launcher.py"
STAND_IN = TESTS / "stand_in_tool.py"

# Every bound on a subprocess or a wait is there to catch a hang, never to
# judge speed, so it is sized for the slowest place the suite runs: two
# cores, the sanitizer build (several times slower), other work on the
# machine. Tests take their bounds from here.
HANG = 600.0


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    attrs: dict
    error: tuple | None  # (type name, message, traceback function names)
    extra: dict

    @property
    def lines(self):
        return self.stdout.splitlines()

    def __getitem__(self, name):
        return self.attrs[name]


def frame_records(times, sizes, style="pts_time"):
    """Probe output in the tool's layout for the given frame times and sizes."""
    out = ["[STREAM]", "index=0", "codec_type=video", "duration=N/A", "[/STREAM]"]
    for t, s in zip(times, sizes):
        out += ["[FRAME]", f"{style}={t!r}" if isinstance(t, float) else f"{style}={t}",
                f"pkt_size={s}", "[/FRAME]"]
    return "\n".join(out) + "\n"


class Workplace:
    """A temporary working folder with a launcher and, when asked, a stand-in tool."""

    def __init__(self, root: Path):
        self.root = root
        self.dump = root / "run.pickle"

    def tool_output(self, data, **settings):
        """Installs ./ffprobe replaying `data` (text or bytes) on its standard output."""
        out = self.root / "ffprobe.out"
        out.write_bytes(data.encode() if isinstance(data, str) else data)
        settings["stdout"] = str(out)
        tool = self.root / "ffprobe"
        tool.write_text(f"#!{sys.executable}\n" + STAND_IN.read_text())
        tool.chmod(tool.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        (self.root / "ffprobe.json").write_text(json.dumps(settings))
        return tool

    def tool_record(self, name, **settings):
        return self.tool_output((RECORDS / name).read_bytes(), **settings)

    def tool_frames(self, times, sizes, **settings):
        return self.tool_output(frame_records(times, sizes), **settings)

    @property
    def tool_calls(self):
        calls = self.root / "ffprobe.calls"
        if not calls.exists():
            return []
        return [json.loads(line) for line in calls.read_text().splitlines()]

    def run(self, *args, launcher="launch.py", before=None, after=None, env=None, timeout=HANG,
            backend="Agg", options=(), unset=()):
        """Runs `python [OPTIONS] LAUNCHER ARGS...` in the working folder, as a drop
        does; `backend` None leaves Matplotlib to choose, `unset` names variables
        taken out of the environment."""
        target = self.root / launcher
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(HARNESS_LAUNCHER, target)
        if self.dump.exists():
            self.dump.unlink()
        environment = dict(os.environ, MPLBACKEND=backend, VELGRIN_TEST_DUMP=str(self.dump))
        environment.pop("PYTHONWARNINGS", None)
        for name, code in (("BEFORE", before), ("AFTER", after)):
            if code is not None:
                snippet = self.root / f"{name.lower()}.py"
                snippet.write_text(code)
                environment[f"VELGRIN_TEST_{name}"] = str(snippet)
        environment.update(env or {})
        if backend is None:
            environment.pop("MPLBACKEND")
        for name in unset:
            environment.pop(name, None)
        done = subprocess.run([sys.executable, *options, launcher, *args], cwd=self.root, env=environment,
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        result = pickle.loads(self.dump.read_bytes()) if self.dump.exists() else {}
        extra = {k: v for k, v in result.items() if k not in ("attrs", "error")}
        return Run(done.returncode, done.stdout, done.stderr, result.get("attrs", {}),
                   result.get("error"), extra)


@pytest.fixture
def work(tmp_path):
    return Workplace(tmp_path)


def run_python(code, cwd, env=None, timeout=HANG):
    """Runs a snippet in a fresh interpreter; returns the completed process."""
    environment = dict(os.environ, MPLBACKEND="Agg")
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# Under PYTHONMALLOC=malloc (the sanitizer leg) the interpreter counts no
# allocated blocks, so a leak check there would pass whatever leaked.
blind_to_leaks = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "malloc",
    reason="sys.getallocatedblocks() counts nothing under PYTHONMALLOC=malloc; the other legs check leaks")


def need(*tools, package):
    """Makes sure the tools are on the PATH. Without them a test is skipped,
    saying what to install; under CI=true that is a failure instead, so that
    a machine that lost a package does not pass by skipping."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if not missing:
        return
    message = f"{', '.join(missing)} not found: install the Debian package {package} (scripts/setup.sh does)"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def terminal_reads(main, child, deadline):
    """What a run writes to its terminal (the main end of a pty), one read at
    a time, b"" when nothing came for a tenth of a second; ends when the
    terminal is closed, or once the run has ended and nothing is left, or at
    the deadline (time.monotonic())."""
    import select
    import time
    while time.monotonic() < deadline:
        if select.select([main], [], [], 0.1)[0]:
            try:
                data = os.read(main, 65536)
            except OSError:  # the child closed the terminal
                return
            if not data:
                return
            yield data
        elif child.poll() is not None:
            return
        else:
            yield b""


# Clips made in this process, by their making (the ffmpeg words and the
# file's type), each made once and copied wherever a test asks for it.
_clip_cache = {}


def _clip_folder():
    if "folder" not in _clip_cache:
        _clip_cache["folder"] = Path(tempfile.mkdtemp(prefix="clips-"))
        atexit.register(shutil.rmtree, _clip_cache["folder"], True)
    return _clip_cache["folder"]


def alive(pid):
    """Whether a process still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def make_clip(path: Path, *source_and_codec):
    """A real clip made with ffmpeg's lavfi sources (once per run of the suite
    for each making; a test gets a copy of its own)."""
    need("ffmpeg", "ffprobe", package="ffmpeg")
    key = (path.suffix.lower(), source_and_codec)
    made = _clip_cache.get(key)
    if made is None:
        made = _clip_folder() / f"{len(_clip_cache)}{path.suffix}"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *source_and_codec, str(made)], check=True,
                       timeout=HANG)
        _clip_cache[key] = made
    shutil.copyfile(made, path)
    return path


def video_clip(path: Path, seconds=3.2, rate=25, *extra):
    return make_clip(path, "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=160x120:rate={rate}",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", *extra)


# The sanitizer leg (VELGRIN_TEST_LEG=sanitizers) runs what the sanitizers
# can see into: the module's own C++ (scans, readers, child runs, totals,
# settings, the chart's calls). These tests are left to the other legs, each
# for its reason; every one of them runs there.
LEFT_TO_THE_PLAIN_LEGS = {
    # A build of its own, made without the sanitizers, and its C++ unit tests.
    "test_module_shell.py::test_version_comparison_table": "its own build, without the sanitizers",
    "test_module_shell.py::test_version_mismatch_warns_and_fails_as_an_error": "its own build, without the sanitizers",
    # The same run of the module on more codecs: what differs is the
    # decoder's work inside the probe tool; the first row of each stays.
    "test_early_start.py::test_threaded_decoding_gives_the_same_frames[hevc]": "the decoders' work, not the module's",
    "test_early_start.py::test_threaded_decoding_gives_the_same_frames[vp9]": "the decoders' work, not the module's",
    "test_types.py::test_each_second_is_split_by_type_as_the_tool_lists_them[hevc-frames]": "another codec",
    "test_types.py::test_each_second_is_split_by_type_as_the_tool_lists_them[hevc-packets]": "another codec",
    "test_types.py::test_each_second_is_split_by_type_as_the_tool_lists_them[vp9-frames]": "another codec",
    "test_types.py::test_each_second_is_split_by_type_as_the_tool_lists_them[vp9-packets]": "another codec",
    "test_types.py::test_the_i_frames_are_the_key_packets[hevc]": "another codec",
    # A real window under Xvfb: the time is the X server's and Tk's.
    "test_chart.py::test_real_window_shows_the_chart_and_closes": "the X server's and Tk's work",
}


# Tests whose every line and branch of velgrin's C++ is reached by a test
# the sanitizer leg keeps, with no run of theirs ended by a signal: they add
# nothing the sanitizers could see, and run in the two plain legs only.
# Made by scripts/sanitizer-leg.sh from one run of the suite on a build with
# coverage counters; a test not named here (a new one) runs in every leg.
COVERED_ELSEWHERE = Path(__file__).with_name("sanitizer_leg_leaves.txt")


def covered_elsewhere():
    if not COVERED_ELSEWHERE.exists():
        return set()
    lines = COVERED_ELSEWHERE.read_text(encoding="utf-8").splitlines()
    return {line for line in lines if line and not line.startswith("#")}


# The longest tests (a minute or more on two busy cores), started first, so
# that no worker is still on one of them when the others have run out.
STARTED_FIRST = {
    "test_readme.py::test_the_readme_commands_work_as_written_on_a_fresh_clone",
    "test_reliability.py::test_totals_match_the_procedure",
    "test_reliability.py::test_parse_matches_the_procedure",
    "test_module_shell.py::test_version_comparison_table",
    # Beside the table: the two share a build, made once by a worker.
    "test_module_shell.py::test_version_mismatch_warns_and_fails_as_an_error",
    "test_reliability.py::test_failing_runs_and_sum_seconds_calls_do_not_leak",
}


# The newer interpreter's leg (VELGRIN_TEST_LEG=newer) runs what tells the
# interpreters apart: the module's calls into the interpreter, each made on
# the lines and branches of its C++. It leaves to the 3.10 leg the tests the
# sanitizer leg leaves (every line and branch they reach is reached by a test
# it keeps, all of which run here too), and runs everything else: the tests
# LEFT_TO_THE_PLAIN_LEGS names, the leak checks, any test not in the list.


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.nodeid.split("/")[-1].split("[")[0] not in STARTED_FIRST)
    leg = os.environ.get("VELGRIN_TEST_LEG")
    if leg not in ("sanitizers", "newer"):
        return
    elsewhere = covered_elsewhere()
    kept, left = [], []
    for item in items:
        name = item.nodeid.split("/")[-1]
        plain_only = name in LEFT_TO_THE_PLAIN_LEGS or name.split("[")[0] in LEFT_TO_THE_PLAIN_LEGS
        if leg == "newer":
            leaves = item.nodeid in elsewhere and not plain_only
        else:
            leaves = plain_only or item.nodeid in elsewhere
        (left if leaves else kept).append(item)
    config.hook.pytest_deselected(items=left)
    items[:] = kept


# A run of the suite for scripts/sanitizer-leg.sh (VELGRIN_TEST_COVERAGE
# names a folder): each test's runs of the module write their coverage
# counters to a folder of the test's own, and the test's time and whether
# any process it started was ended by a signal (a run that ends so writes no
# counters) go beside them.
@pytest.fixture(autouse=True)
def _coverage_of_each_test(request, monkeypatch):
    root = os.environ.get("VELGRIN_TEST_COVERAGE")
    if not root:
        yield
        return
    import hashlib
    import time
    folder = Path(root) / hashlib.sha1(request.node.nodeid.encode()).hexdigest()[:16]
    folder.mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("GCOV_PREFIX", str(folder / "counters"))
    signalled = []
    handle = subprocess.Popen._handle_exitstatus

    def noting(self, *args, **kwargs):
        handle(self, *args, **kwargs)
        if self.returncode is not None and self.returncode < 0:
            signalled.append(self.returncode)

    monkeypatch.setattr(subprocess.Popen, "_handle_exitstatus", noting)
    start = time.monotonic()
    yield
    (folder / "test.json").write_text(json.dumps({"nodeid": request.node.nodeid, "seconds": time.monotonic() - start,
                                                  "signalled": bool(signalled)}))
