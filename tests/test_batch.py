"""Several dropped files (VELGRIN_ALL=1): each charted exactly as its single
run, in the order dropped, one comparison chart, the saved files and the
summary, failures told and passed over, Ctrl-C ending the whole batch."""
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import HANG, REPO, make_clip

ALL = {"VELGRIN_ALL": "1"}
SOURCE = ["-f", "lavfi", "-i"]
CODEC = ["-c:v", "libx264", "-pix_fmt", "yuv420p"]
CHART = """
ax = velgrin.ax
result['chart'] = dict(
    lines=[(list(map(int, l.get_xdata())), [float(v) for v in l.get_ydata()], l.get_label(), l.get_color())
           for l in ax.get_lines()],
    legend=[t.get_text() for t in ax.get_legend().get_texts()],
    labels=(ax.get_xlabel(), ax.get_ylabel()), title=ax.get_title())
result['runs'] = [{k: (type(v).__name__ if k == 'error' and v is not None else v) for k, v in r.items()}
                  for r in getattr(velgrin, 'runs', [])]
"""


def clips(work):
    make_clip(work.root / "first clip.mp4", *SOURCE, "testsrc=duration=3.5:size=160x120:rate=25", *CODEC)
    make_clip(work.root / "late.mkv", *SOURCE, "testsrc2=duration=4:size=160x120:rate=30", *CODEC,
              "-output_ts_offset", "2")
    make_clip(work.root / "third.mp4", *SOURCE, "testsrc=duration=5:size=320x240:rate=25", *CODEC)
    (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)


@pytest.mark.parametrize("files, charted", [
    pytest.param(["first clip.mp4", "late.mkv", "third.mp4"], [0, 1, 2], id="three"),
    pytest.param(["first clip.mp4", "broken.mp4", "third.mp4"], [0, 2], id="broken-in-the-middle"),
    pytest.param(["broken.mp4", "late.mkv"], [1], id="broken-first-one-charted"),
    pytest.param(["first clip.mp4"], [0], id="one-file"),
])
@pytest.mark.parametrize("probe", ["frames", "packets"])
def test_each_file_is_charted_as_its_single_run(work, files, charted, probe):
    clips(work)
    words = [word for name in files for word in name.split(" ")]
    batch = work.run(*words, env=dict(ALL, VELGRIN_PROBE=probe, VELGRIN_SAVE="1"), after=CHART)
    assert batch.error is None, batch.error
    folder = work.root / "batch_out"
    (work.root / "bulk_convert_out").rename(folder)
    singles = []
    for name in files:
        shutil.rmtree(work.root / "bulk_convert_out", ignore_errors=True)
        singles.append(work.run(*name.split(" "), env={"VELGRIN_PROBE": probe, "VELGRIN_SAVE": "1"}, after=CHART))
        singles[-1].saved = {p.name: p.read_bytes() for p in (work.root / "bulk_convert_out").glob("*.csv")}
    # The console: each file's lines as its single run prints them, in order.
    assert batch.lines == [line for single in singles for line in single.lines]
    failed = [i for i in range(len(files)) if i not in charted]
    for i in failed:
        assert f"velgrin: {files[i]}: IndexError: no video frames were read from '{files[i]}'" in batch.stderr
    # The names: the first charted file's, as its single run leaves them.
    first = singles[charted[0]]
    # (listed holds every dropped path, as the command line gave them.)
    for name in ("time_list", "size_list", "summed_list", "seconds_list", "duration", "ffprobe_args",
                 "length", "newl", "num_time", "line", "each"):
        assert batch[name] == first[name], name
    runs = batch.extra["runs"]
    assert [r["path"] for r in runs] == files
    for i, run in enumerate(runs):
        if i in charted:
            assert run["error"] is None
            for name in ("time_list", "size_list", "summed_list", "duration"):
                assert run[name] == singles[i][name], (files[i], name)
        else:
            assert run["error"] == "IndexError"
    # One chart: a line a charted file, or the single chart itself for one.
    chart = batch.extra["chart"]
    if len(charted) == 1:
        assert chart == first.extra["chart"]
    else:
        assert chart["labels"] == ("time", "KBps")
        assert len({colour for *_, colour in chart["lines"]}) == len(charted)
        for (xs, ys, label, _), i in zip(chart["lines"], charted):
            own = singles[i].extra["chart"]["lines"][0]
            assert (xs, ys) == (own[0], own[1])
            average = singles[i].extra["chart"]["legend"][0]  # "Avg: NKBps"
            assert label == f"{os.path.basename(files[i])} ({average})"
        assert chart["legend"] == [label for _, _, label, _ in chart["lines"]]
    # Saved: each file's CSV as its single run saves it, and the summary.
    for i in charted:
        for name, data in singles[i].saved.items():
            assert (folder / name).read_bytes() == data
    with open(folder / "summary.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["file", "probe", "duration", "frames", "seconds", "KiB_charted", "KiB_all", "average_KBps",
                       "peak_KBps", "peak_second", "min_KBps", "error"]
    assert [row[0] for row in rows[1:]] == files
    for row, i in zip(rows[1:], range(len(files))):
        assert row[1] == probe
        if i in charted:
            s = singles[i]
            assert row[2:5] == [repr(s["duration"]), repr(s["num_time"]), repr(s["length"])]
            assert row[5:7] == [repr(sum(s["summed_list"])), repr(sum(s["size_list"]))]
            assert row[11] == ""
        else:
            assert row[2:11] == [""] * 9 and row[11].startswith("IndexError: no video frames")


def test_when_every_file_fails_the_import_fails_with_the_first_error(work):
    (work.root / "broken.mp4").write_bytes(b"no video\n" * 50)
    (work.root / "empty.mp4").write_bytes(b"")
    run = work.run("broken.mp4", "empty.mp4", env=ALL)
    assert run.error[0] == "IndexError"
    assert run.error[1].startswith("no video frames were read from 'broken.mp4'")
    assert "velgrin: empty.mp4: IndexError" in run.stderr


CTRL_C = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    # Ctrl-C raises here however the suite was started (a background job
    # starts with SIGINT ignored, and the run rightly leaves that alone).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.argv = ["launch.py", "a.mp4", "slow.mp4", "b.mp4"]
    sys.orig_argv = [sys.executable] + sys.argv
    os.environ["VELGRIN_ALL"] = "1"
    sent = []
    def interrupt():
        while not os.path.exists("slow.pid"):
            time.sleep(0.01)
        time.sleep(0.5)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        import velgrin
        error = None
    except BaseException as e:
        error = type(e).__name__
    since = time.monotonic() - sent[0] if sent else None
    pids = [int(open(p).read()) for p in ("a.pid", "slow.pid", "b.pid") if os.path.exists(p)]
    reaped = []
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
            reaped.append(False)
        except ChildProcessError:
            reaped.append(True)
    # On a line of its own: a Ctrl-C may land between a console line and its newline.
    print("\\n" + json.dumps(dict(error=error, reaped=reaped, since=since)))
""")


def test_ctrl_c_ends_the_whole_batch_every_tool_reaped(work):
    real = shutil.which("ffprobe")
    (work.root / "ffprobe").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        name=$(basename "$5" .mp4)  # the word after -i
        echo $$ > "$name.pid"
        if [ "$name" = slow ]; then
          i=0; while :; do echo "pts_time=$i.0"; echo "pkt_size=100"; i=$((i+1)); sleep 0.1; done
        fi
        exec {real} "$@"
        """))
    (work.root / "ffprobe").chmod(0o755)
    for name in ("a.mp4", "slow.mp4", "b.mp4"):
        make_clip(work.root / name, *SOURCE, "testsrc=duration=2.5:size=64x48:rate=10", *CODEC)
    done = subprocess.run([sys.executable, "-c", CTRL_C], cwd=work.root, env=dict(os.environ, MPLBACKEND="Agg"),
                          capture_output=True, text=True, timeout=HANG, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["error"] == "KeyboardInterrupt"
    assert len(report["reaped"]) >= 2 and all(report["reaped"]), report
    assert report["since"] < 1.0, report  # prompt: the signal is checked every 40 ms


def test_the_bulk_launcher_sets_all_three(work):
    clips(work)
    shutil.copyfile(REPO / "launch_bulk.py", work.root / "launch_bulk.py")
    done = subprocess.run([sys.executable, "launch_bulk.py", "first", "clip.mp4", "third.mp4"], cwd=work.root,
                          env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, text=True, timeout=HANG,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 14 and lines[0].endswith("packet=pts_time,dts_time,duration_time,size")
    assert sorted(p.name for p in (work.root / "bulk_convert_out").iterdir()) == [
        "first clip.bitrate.csv", "first clip.bitrate.png", "summary.csv", "third.bitrate.csv", "third.bitrate.png"]
