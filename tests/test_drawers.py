"""The drawers of a saving batch (VELGRIN_DRAWERS): each file's chart drawn
and saved in a process of its own, and the batch as it is without them:
the same files (charts pixel for pixel, CSVs byte for byte), the same
lines in the same order, the same module values; a drawer killed, a
Ctrl-C, a SIGTERM."""
import csv
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import HANG, HARNESS_LAUNCHER, alive, make_clip
from test_saved_files import CJK_FONT, CJK_NAME, batch_clips, saved_contents

SAVING_BATCH = {"VELGRIN_ALL": "1", "VELGRIN_SAVE": "1"}

# In a drawer (whose environment has the batch's settings but no
# VELGRIN_DRAWERS, which the batch leaves out of it): its pid in a file
# once it starts, and with HOLD_DRAWERS its first chart held in savefig
# until the test lets it go (the file "go"), the pid in "held.PID" then.
DRAWER_SITE = """
import os, time
if os.environ.get("VELGRIN_ALL") and "VELGRIN_DRAWERS" not in os.environ:
    open(f"started.{os.getpid()}", "w").close()
    if os.environ.get("HOLD_DRAWERS"):
        import matplotlib.figure
        real_savefig = matplotlib.figure.Figure.savefig
        def savefig(self, *args, **kwargs):
            open(f"held.{os.getpid()}", "w").close()
            while not os.path.exists("go"):
                time.sleep(0.01)
            return real_savefig(self, *args, **kwargs)
        matplotlib.figure.Figure.savefig = savefig
    if os.environ.get("END_DRAWER_AT"):
        # Its Nth chart never saved: the drawer ends there once the file
        # "end" is made.
        import matplotlib.figure
        real_save = matplotlib.figure.Figure.savefig
        saves = []
        def savefig(self, *args, **kwargs):
            saves.append(None)
            if len(saves) == int(os.environ["END_DRAWER_AT"]):
                while not os.path.exists("end"):
                    time.sleep(0.01)
                os._exit(1)
            return real_save(self, *args, **kwargs)
        matplotlib.figure.Figure.savefig = savefig
"""


def with_drawer_site(work, env):
    site = work.root / "site"
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(DRAWER_SITE)
    return dict(env, PYTHONPATH=os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")])))


def pids(folder, kind):
    return sorted(int(path.name.split(".")[1]) for path in folder.glob(f"{kind}.*"))


WARNING = re.compile(r"^(.*:\d+: \w*Warning: .*\n  .*\n)", re.M)


def told_apart(err):
    """The lines on standard error but the warnings, and the warnings."""
    return WARNING.sub("", err), set(WARNING.findall(err))


def summary_rows(folder):
    return list(csv.reader(io.StringIO((folder / "summary.csv").read_text(encoding="utf-8"), newline="")))


# The batch with two drawers against the batch drawing in turn, on three
# files (the drawers' pickling, their kept figure, the failures sent back):
# every saved file, each stream's lines, the module's values.
@pytest.mark.parametrize("env, middle, rc", [
    pytest.param({"VELGRIN_PROBE": "quick"}, None, None, id="plain"),
    pytest.param({"VELGRIN_PROBE": "packets", "VELGRIN_TYPES": "1"}, None, None, id="types"),
    pytest.param({"VELGRIN_VIEW": "gop", "VELGRIN_PROBE": "packets", "VELGRIN_RANGE": "30-40"}, None, None,
                 id="gop-view-and-a-range-that-misses"),
    pytest.param({}, "broken", None, id="a-file-failing-between"),
    pytest.param({}, "unsaved", None, id="a-chart-failing-in-its-drawer"),
    pytest.param({"VELGRIN_CLOCK": "1", "VELGRIN_PEAK": "2"}, CJK_NAME, "axes.grid: True\n",
                 id="cjk-title-legend-beside-and-matplotlib-settings"),
])
def test_the_drawers_save_and_tell_what_the_batch_in_turn_does(work, env, middle, rc):
    if middle == CJK_NAME and not os.path.exists(CJK_FONT):
        if os.environ.get("CI") == "true":
            pytest.fail("install the Debian package fonts-droid-fallback (scripts/setup.sh does)")
        pytest.skip("no CJK font: install the Debian package fonts-droid-fallback")
    names = batch_clips(work, False, middle if middle == CJK_NAME else None)
    if middle == "broken":
        names.insert(1, "broken.mp4")
        (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)
    if rc:
        (work.root / "matplotlibrc").write_text(rc)
    words = [word for name in names for word in name.split(" ")]
    seen = {}
    for drawers in ("0", "2"):
        out = work.root / "bulk_convert_out"
        if middle == "unsaved":
            # A folder where the second file's chart goes: its save fails.
            (out / "two.bitrate.png").mkdir(parents=True)
        run = work.run(*words, env=with_drawer_site(work, dict(SAVING_BATCH, VELGRIN_DRAWERS=drawers, **env)))
        assert run.error is None, run.stderr
        started = pids(work.root, "started")
        assert len(started) == (2 if drawers == "2" else 0), started
        for path in work.root.glob("started.*"):
            path.unlink()
        if middle == "unsaved":
            (out / "two.bitrate.png").rmdir()
        seen[drawers] = run, saved_contents(out)
        shutil.rmtree(out)
    (in_turn, in_turn_saved), (drawn, drawn_saved) = seen["0"], seen["2"]
    assert sorted(drawn_saved) == sorted(in_turn_saved)
    for name, content in in_turn_saved.items():
        assert drawn_saved[name] == content, name
    assert drawn.stdout == in_turn.stdout
    # The warnings a drawer meets are the batch's to show, from the same
    # line; how often depends on the filters' memory, which a batch drawing
    # in turn loses whenever a process starts (fc-list, for the CJK title).
    assert told_apart(drawn.stderr) == told_apart(in_turn.stderr)
    assert drawn.attrs == in_turn.attrs
    if middle in ("broken", "unsaved"):
        assert "velgrin: 1 of" in drawn.stderr  # the failure is the batch's own


def start_held_batch(work, files, drawers):
    """A batch of `files` names of one clip, each drawer holding its first
    chart until the test lets it go."""
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc2=duration=2:size=64x48:rate=10",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    names = [f"f{n}.mp4" for n in range(files)]
    for name in names:
        os.link(work.root / "clip.mp4", work.root / name)
    shutil.copyfile(HARNESS_LAUNCHER, work.root / "launch.py")
    env = with_drawer_site(work, dict(os.environ, MPLBACKEND="Agg", VELGRIN_TEST_DUMP=str(work.dump),
                                      HOLD_DRAWERS="1", VELGRIN_PROBE="quick", VELGRIN_DRAWERS=str(drawers),
                                      **SAVING_BATCH))
    child = subprocess.Popen([sys.executable, "launch.py", *names], cwd=work.root, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    return child, names


def end_group_left(child):
    """A batch a failed check left running ends with its drawers."""
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def wait_for(done, what):
    deadline = time.monotonic() + HANG
    while not done():
        assert time.monotonic() < deadline, f"waited in vain for {what}"
        time.sleep(0.02)


def test_a_drawer_killed_fails_the_files_it_held_and_the_batch_goes_on(work):
    child, names = start_held_batch(work, 6, 2)
    try:
        wait_for(lambda: len(pids(work.root, "held")) == 2, "both drawers to hold a chart")
        killed = pids(work.root, "held")[0]
        os.kill(killed, signal.SIGKILL)
        (work.root / "go").touch()
        out, err = child.communicate(timeout=HANG)
    finally:
        end_group_left(child)
    assert child.returncode == 0, err[-3000:]
    rows = summary_rows(work.root / "bulk_convert_out")
    failed = {row[0]: row[-2] for row in rows[1:] if row[-2]}
    told = re.compile(rf"RuntimeError: drawer ([12]) of 2 \(process {killed}\) ended \(exit status -9\) before it "
                      r"saved this file's chart")
    assert failed and all(told.fullmatch(error) for error in failed.values()), failed
    # It held its first file, drawer N the Nth, in savefig.
    number = int(told.fullmatch(next(iter(failed.values()))).group(1))
    assert names[number - 1] in failed, failed
    for name in names:
        saved = (work.root / "bulk_convert_out" / f"{name[:-4]}.bitrate.png").exists()
        assert saved == (name not in failed), name
        if name in failed:
            assert f"velgrin: {name}: {failed[name]}\n" in err
    assert f"velgrin: {len(failed)} of 6 files failed\n" in err
    assert not any(alive(pid) for pid in pids(work.root, "started"))


def test_the_comparison_begun_with_drawers_is_drawn_whole_once_a_chart_is_drawn_here(work):
    # One drawer, which ends at its third chart once the batch has taken the
    # second file's turn (its lines on standard output), so that the
    # comparison chart holds two lines; the files after those it held are
    # drawn here. The comparison must be the one a batch in turn saves when
    # the same files fail.
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc2=duration=2:size=64x48:rate=10",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    names = [f"f{n}.mp4" for n in range(8)]
    for name in names:
        os.link(work.root / "clip.mp4", work.root / name)
    shutil.copyfile(HARNESS_LAUNCHER, work.root / "launch.py")
    env = with_drawer_site(work, dict(os.environ, MPLBACKEND="Agg", VELGRIN_TEST_DUMP=str(work.dump),
                                      PYTHONUNBUFFERED="1", END_DRAWER_AT="3", VELGRIN_PROBE="quick",
                                      VELGRIN_DRAWERS="1", **SAVING_BATCH))
    child = subprocess.Popen([sys.executable, "launch.py", *names], cwd=work.root, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        for line in child.stdout:
            if '"f1.mp4"' in line:
                break
        (work.root / "end").touch()
        out, err = child.communicate(timeout=HANG)
    finally:
        end_group_left(child)
    assert child.returncode == 0, err[-3000:]
    out_folder = work.root / "bulk_convert_out"
    failed = [row[0] for row in summary_rows(out_folder)[1:] if row[-2]]
    assert failed[0] == "f2.mp4" and "f7.mp4" not in failed, failed
    drawn = saved_contents(out_folder)
    shutil.rmtree(out_folder)
    for name in failed:
        (work.root / name).unlink()
        (work.root / name).write_bytes(b"no video in here\n" * 50)
    in_turn = work.run(*names, env=dict(SAVING_BATCH, VELGRIN_PROBE="quick", VELGRIN_DRAWERS="0"))
    assert in_turn.error is None, in_turn.stderr
    assert drawn["summary.png"] == saved_contents(out_folder)["summary.png"]


@pytest.mark.parametrize("sent, ended", [
    pytest.param(signal.SIGINT, ("KeyboardInterrupt", -signal.SIGINT), id="ctrl-c"),
    pytest.param(signal.SIGTERM, (None, -signal.SIGTERM), id="sigterm"),
])
def test_a_batch_ended_ends_every_drawer(work, sent, ended):
    child, _ = start_held_batch(work, 6, 2)
    try:
        wait_for(lambda: len(pids(work.root, "held")) == 2, "both drawers to hold a chart")
        drawers = pids(work.root, "started")
        child.send_signal(sent)
        out, err = child.communicate(timeout=HANG)
        left = [pid for pid in drawers if alive(pid)]
    finally:
        (work.root / "go").touch()
        end_group_left(child)
    error, status = ended
    assert child.returncode == status, err[-3000:]
    if error:
        import pickle
        assert pickle.loads(work.dump.read_bytes())["error"][0] == error
    assert len(drawers) == 2 and left == [], (drawers, left)


# How many drawers a batch starts: none for one or two files, never more
# than the files, with auto one for every eight files at most.
@pytest.mark.parametrize("setting, files, started", [
    pytest.param("2", 2, 0, id="two-files-none"),
    pytest.param("5", 3, 3, id="no-more-than-the-files"),
    pytest.param("auto", 7, 0, id="auto-none-for-seven"),
    pytest.param("auto", 16, 2, id="auto-one-for-every-eight"),
    # Started with the early start for the 17 entries of a folder, of which
    # 7 are videos: ended once the batch knows.
    pytest.param("auto", ("folder", 7, 10), 2, id="auto-ended-once-a-folder-holds-fewer-videos"),
])
def test_the_drawers_started_are_those_that_pay(work, setting, files, started):
    if setting == "auto" and len(os.sched_getaffinity(0)) < started:
        pytest.skip("fewer usable cores than the drawers asked for")
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc2=duration=2:size=64x48:rate=10",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    words = names = [f"f{n}.mp4" for n in range(files if isinstance(files, int) else files[1])]
    if not isinstance(files, int):
        (work.root / "folder").mkdir()
        for n in range(files[2]):
            (work.root / "folder" / f"notes{n}.txt").write_text("no video\n")
        names = [f"folder/{name}" for name in names]
        words = ["folder"]
    for name in names:
        os.link(work.root / "clip.mp4", work.root / name)
    run = work.run(*words, env=with_drawer_site(work, dict(SAVING_BATCH, VELGRIN_PROBE="quick",
                                                          VELGRIN_DRAWERS=setting)))
    assert run.error is None, run.stderr
    assert len(pids(work.root, "started")) == started
    assert not any(alive(pid) for pid in pids(work.root, "started"))
    assert f"velgrin: saved {2 * len(names) + 2} files in bulk_convert_out" in run.stderr
