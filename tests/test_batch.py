"""Several dropped files (VELGRIN_ALL=1): each charted exactly as its single
run, in the order dropped, one comparison chart, the saved files and the
summary, failures told and passed over, Ctrl-C ending the whole batch."""
import csv
import json
import re
import os
import shutil
import signal
import statistics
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
    labels=(ax.get_xlabel(), ax.get_ylabel()), title=ax.get_title(),
    window=velgrin.fig.canvas.manager.get_window_title())
result['runs'] = [{k: (type(v).__name__ if k == 'error' and v is not None else v) for k, v in r.items()}
                  for r in getattr(velgrin, 'runs', [])]
"""


def clips(work):
    make_clip(work.root / "first clip.mp4", *SOURCE, "testsrc=duration=3.5:size=160x120:rate=25", *CODEC)
    make_clip(work.root / "late.mkv", *SOURCE, "testsrc2=duration=4:size=160x120:rate=30", *CODEC,
              "-output_ts_offset", "2")
    make_clip(work.root / "third.mp4", *SOURCE, "testsrc=duration=5:size=320x240:rate=25", *CODEC)
    (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)


# The single runs the rows compare their batches with: each file's is the
# same in every row that drops it (the same clips, the same settings), so it
# is run once in a worker and kept, with the files it saved.
_single_runs = {}


def saved_single_run(work, name, probe):
    if (name, probe) not in _single_runs:
        shutil.rmtree(work.root / "bulk_convert_out", ignore_errors=True)
        single = work.run(*name.split(" "), env={"VELGRIN_PROBE": probe, "VELGRIN_SAVE": "1"}, after=CHART)
        single.saved = {p.name: p.read_bytes() for p in (work.root / "bulk_convert_out").glob("*.csv")}
        _single_runs[name, probe] = single
    return _single_runs[name, probe]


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
    singles = [saved_single_run(work, name, probe) for name in files]
    # The console: each file's lines as its single run prints them, in order.
    assert batch.lines == [line for single in singles for line in single.lines]
    failed = [i for i in range(len(files)) if i not in charted]
    told = batch.stderr.splitlines()
    # The last line says where the files went: each file's chart and totals,
    # the summary, and the comparison where there is one.
    saved = 2 * len(charted) + 1 + (len(charted) > 1)
    assert told.pop() == f"velgrin: saved {saved} files in bulk_convert_out"
    for i in failed:
        # The path once, where the message names it, not again in front.
        assert f"velgrin: IndexError: no video frames were read from '{files[i]}'" in batch.stderr
        assert not any(line.startswith(f"velgrin: {files[i]}") for line in told)
    if failed:
        assert told[-1] == f"velgrin: {len(failed)} of {len(files)} file{'s' * (len(files) > 1)} failed"
    else:
        assert not any(line.endswith("failed") for line in told)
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
        # The file's own chart, the window saying how many were charted.
        window = os.path.basename(files[charted[0]])
        if len(files) > 1:
            window += f" (1 of {len(files)} files charted)"
        assert chart == dict(first.extra["chart"], window=window)
    else:
        assert chart["labels"] == ("time since each file's start", "KBps")
        assert len({colour for *_, colour in chart["lines"]}) == len(charted)
        for (xs, ys, label, _), i in zip(chart["lines"], charted):
            own = singles[i].extra["chart"]["lines"][0]
            # Each file from its own first charted second (late.mkv's is 2).
            assert (xs, ys) == ([x - own[0][0] for x in own[0]], own[1])
            average = singles[i].extra["chart"]["legend"][0]  # "Avg: NKBps"
            assert label == f"{os.path.basename(files[i])} ({average})"
        assert chart["legend"] == [label for _, _, label, _ in chart["lines"]]
        assert chart["title"] == chart["window"] == f"{len(charted)} of {len(files)} files charted"
    # The comparison is saved beside the summary, when there is one.
    assert (folder / "summary.png").exists() == (len(charted) > 1)
    if len(charted) > 1:
        assert (folder / "summary.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Saved: each file's CSV as its single run saves it, and the summary.
    for i in charted:
        for name, data in singles[i].saved.items():
            assert (folder / name).read_bytes() == data
    with open(folder / "summary.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["file", "probe", "duration", "frames", "seconds", "KiB_charted", "KiB_all", "average_KBps",
                       "peak_KBps", "peak_second", "min_KBps", "error", "drawn_seconds"]
    assert [row[0] for row in rows[1:]] == files
    for row, i in zip(rows[1:], range(len(files))):
        assert row[1] == probe
        if i in charted:
            s = singles[i]
            # The duration as the tool writes a time; the seconds those
            # its chart draws, from the one that holds the first frame.
            xs, ys = s.extra["chart"]["lines"][0][:2]
            assert row[2:5] == [f"{s['duration']:.6f}", repr(s["num_time"]), repr(len(ys))]
            assert row[5:7] == [repr(sum(s["summed_list"])), repr(sum(s["size_list"]))]
            # The average, peak and least over the seconds its own chart draws.
            xs, ys = s.extra["chart"]["lines"][0][:2]
            peak = max(ys)
            assert float(row[7]) == pytest.approx(statistics.fmean(ys), rel=1e-12)
            assert row[8:11] == [repr(peak), repr(xs[ys.index(peak)]), repr(min(ys))]
            assert row[12] == repr(len(ys))
            if files[i] == "late.mkv":
                assert int(row[12]) < s["length"]  # the seconds before its first frame are not drawn
            assert row[11] == ""
        else:
            assert row[2:11] == [""] * 9 and row[11].startswith("IndexError: no video frames")
            assert row[12] == ""


def test_when_every_file_fails_the_import_fails_with_the_first_error(work):
    (work.root / "broken.mp4").write_bytes(b"no video\n" * 50)
    (work.root / "empty.mp4").write_bytes(b"")
    run = work.run("broken.mp4", "empty.mp4", env=ALL)
    assert run.error[0] == "IndexError"
    assert run.error[1].startswith("no video frames were read from 'broken.mp4'")
    told = run.stderr.splitlines()
    assert any(line.startswith("velgrin: IndexError: no video frames were read from 'empty.mp4': the probe tool "
                               "exited with status 1 and said: ")
               and line.endswith(" empty.mp4: Invalid data found when processing input") for line in told)
    assert "velgrin: 2 of 2 files failed" in told


CTRL_C = textwrap.dedent("""
    import builtins, json, os, signal, sys, threading, time
    # Ctrl-C raises here however the suite was started (a background job
    # starts with SIGINT ignored, and the run rightly leaves that alone).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.argv = ["launch.py", "a.mp4", "slow.mp4", "b.mp4"]
    sys.orig_argv = [sys.executable] + sys.argv
    os.environ["VELGRIN_ALL"] = "1"
    # The Ctrl-C comes once the first file's seven lines and the slow file's
    # first are out and the slow tool has said who it is: the batch then
    # waits on that tool.
    printed = []
    at_the_slow_file = threading.Event()
    plain_print = builtins.print
    def counting_print(*args, **kwargs):
        plain_print(*args, **kwargs)
        printed.append(args)
        if len(printed) == 8:
            at_the_slow_file.set()
    builtins.print = counting_print
    def interrupt():
        at_the_slow_file.wait()
        while not os.path.exists("slow.pid"):
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        import velgrin
        error = None
    except BaseException as e:
        error = type(e).__name__
    builtins.print = plain_print
    pids = [int(open(p).read()) for p in ("a.pid", "slow.pid", "b.pid") if os.path.exists(p)]
    reaped = []
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
            reaped.append(False)
        except ChildProcessError:
            reaped.append(True)
    # On a line of its own: a Ctrl-C may land between a console line and its newline.
    print("\\n" + json.dumps(dict(error=error, reaped=reaped, lines=len(printed))))
""")


def test_ctrl_c_ends_the_whole_batch_every_tool_reaped(work):
    real = shutil.which("ffprobe")
    # The slow tool writes one frame and then nothing, and never ends by
    # itself: the run ends only because it looks for the Ctrl-C while it
    # waits on the tool. Each pid is written whole (renamed into place), as
    # a tool may be ended at any point.
    (work.root / "ffprobe").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        name=$(basename "$5" .mp4)  # the word after -i
        echo $$ > "$name.pid.part" && mv "$name.pid.part" "$name.pid"
        if [ "$name" = slow ]; then
          echo "pts_time=0.0"; echo "pkt_size=100"
          exec sleep 100000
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
    # The first file charted, the slow one begun, nothing after.
    assert report["lines"] == 8, done.stdout
    assert len(report["reaped"]) >= 2 and all(report["reaped"]), report


def test_the_bulk_launcher_sets_all_three(work):
    clips(work)
    shutil.copyfile(REPO / "launch_bulk.py", work.root / "launch_bulk.py")
    done = subprocess.run([sys.executable, "launch_bulk.py", "first", "clip.mp4", "third.mp4"], cwd=work.root,
                          env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, text=True, timeout=HANG,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # The quick probe: read in-process where the build has the reader.
    assert len(lines) == 14 and lines[0] == 'libavformat ' + lines[0].split(" ")[1] + \
        ' read the packets of stream v:0 of "first clip.mp4"', lines[0]
    assert sorted(p.name for p in (work.root / "bulk_convert_out").iterdir()) == [
        "first clip.bitrate.csv", "first clip.bitrate.png", "summary.csv", "summary.png", "third.bitrate.csv",
        "third.bitrate.png"]


# The probe a batch was asked for, and the one its summary must name: the
# quick probe reads in-process where the build has the reader, as line 1 says.
@pytest.mark.parametrize("probe, named, line_one", [
    pytest.param("frames", "frames", "ffprobe ", id="frames"),
    pytest.param("packets", "packets", "ffprobe ", id="packets"),
    pytest.param("native", "native", "libavformat ", id="native"),
    pytest.param("quick", "native", "libavformat ", id="quick-reads-natively"),
    pytest.param(None, "native", "libavformat ", id="bulk-launcher"),
])
def test_the_summary_names_the_probe_that_read_each_file(work, probe, named, line_one):
    clips(work)
    listed = ["first", "clip.mp4", "broken.mp4", "third.mp4"]
    if probe is None:
        shutil.copyfile(REPO / "launch_bulk.py", work.root / "launch_bulk.py")
        done = subprocess.run([sys.executable, "launch_bulk.py", *listed], cwd=work.root,
                              env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, text=True,
                              timeout=HANG, stdin=subprocess.DEVNULL)
        returncode, stdout, stderr = done.returncode, done.stdout, done.stderr
    else:
        run = work.run(*listed, env=dict(ALL, VELGRIN_PROBE=probe, VELGRIN_SAVE="1"))
        returncode, stdout, stderr = run.returncode, run.stdout, run.stderr
    assert returncode == 0, stderr
    firsts = [line for line in stdout.splitlines() if line.startswith(("ffprobe ", "libavformat "))]
    # Line 1 of every file, the one that failed too.
    assert len(firsts) == 3 and all(line.startswith(line_one) for line in firsts), firsts
    with open(work.root / "bulk_convert_out" / "summary.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    # The file that failed was read by the same probe.
    assert [(row[0], row[1]) for row in rows[1:]] == [(name, named) for name in
                                                       ("first clip.mp4", "broken.mp4", "third.mp4")]


@pytest.fixture(scope="session")
def small_clip(tmp_path_factory):
    """A small real clip, made once, copied where a test needs it."""
    return make_clip(tmp_path_factory.mktemp("small") / "small.mp4", *SOURCE,
                     "testsrc=duration=2.5:size=64x48:rate=10", *CODEC)


SIDE_BY_SIDE = textwrap.dedent("""
    import os, sys
    # The cores the run may use: CORES as each way of counting them says,
    # or the CPU affinity set to the first AFFINITY of them.
    if "CORES" in os.environ:
        os.cpu_count = os.process_cpu_count = lambda: int(os.environ["CORES"])
        os.sched_getaffinity = lambda pid: set(range(int(os.environ["CORES"])))
    if "AFFINITY" in os.environ:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(os.environ["AFFINITY"])])
    sys.argv = ["launch.py"] + os.environ["FILES"].split()
    sys.orig_argv = [sys.executable] + sys.argv
    os.environ["VELGRIN_ALL"] = "1"
    import velgrin
""")


@pytest.mark.parametrize("cores, limit", [
    pytest.param(1, {"CORES": "1"}, id="1-core"),
    pytest.param(2, {"CORES": "2"}, id="2-cores"),
    pytest.param(8, {"CORES": "8"}, id="8-cores"),
    # The machine's other cores are not the run's: the tools follow the
    # CPU affinity (taskset), not the machine's count.
    pytest.param(1, {"AFFINITY": "1"}, id="affinity-of-1-core",
                 marks=pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")),
])
def test_a_batch_runs_as_many_tools_side_by_side_as_the_machine_has_cores(work, small_clip, cores, limit):
    # Each tool notes, as it starts, how many console lines the run had
    # printed: a file's seven lines are printed before its tool is ended.
    real = shutil.which("ffprobe")
    (work.root / "ffprobe").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        echo "$(basename "$5") $(wc -l < console.txt)" >> starts.txt
        exec {real} "$@"
        """))
    (work.root / "ffprobe").chmod(0o755)
    files = ["a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"]
    for name in files:
        shutil.copyfile(small_clip, work.root / name)
    with open(work.root / "console.txt", "w") as console:
        done = subprocess.run([sys.executable, "-u", "-c", SIDE_BY_SIDE], cwd=work.root, stdout=console,
                              stderr=subprocess.PIPE, text=True, timeout=HANG, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, MPLBACKEND="Agg", FILES=" ".join(files), **limit))
    assert done.returncode == 0, done.stderr
    assert len((work.root / "console.txt").read_text().splitlines()) == 7 * len(files)
    starts = sorted(line.split() for line in (work.root / "starts.txt").read_text().splitlines())
    assert [name for name, _ in starts] == files  # one tool a file
    # The first `cores` tools start at once; each other one once the file
    # `cores` places before it has ended. A tool notes before it writes,
    # so its own file's second line is not printed yet.
    for at, (name, printed) in enumerate(starts):
        assert 7 * max(0, at - cores + 1) <= int(printed) <= 7 * at + 1, (name, printed)


def soft_descriptor_limit(limit):
    def set_limit():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return set_limit


@pytest.mark.skipif(sys.platform == "win32", reason="no descriptor limit to set")
@pytest.mark.parametrize("limit", [64, 30])
def test_a_batch_keeps_three_quarters_of_the_descriptors_free(work, small_clip, limit):
    # Forty files at a low soft limit of descriptors, on as many cores as
    # files: a tool a core would take the descriptors numpy's import needs.
    files = [f"clip{n:02}.mp4" for n in range(40)]
    for name in files:
        shutil.copyfile(small_clip, work.root / name)
    done = subprocess.run([sys.executable, "-c", SIDE_BY_SIDE], cwd=work.root, capture_output=True, text=True,
                          timeout=HANG, stdin=subprocess.DEVNULL, preexec_fn=soft_descriptor_limit(limit),
                          env=dict(os.environ, MPLBACKEND="Agg", CORES="40", FILES=" ".join(files)))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert len(done.stdout.splitlines()) == 7 * len(files)


@pytest.fixture(scope="session")
def with_sound(tmp_path_factory):
    """Two real clips with a video and a sound stream, made once: `one.mp4`
    and a copy of another length into Matroska."""
    folder = tmp_path_factory.mktemp("with-sound")
    for name, seconds in (("one.mp4", 3.5), ("two.mkv", 4.5)):
        make_clip(folder / name, *SOURCE, f"testsrc=duration={seconds}:size=96x72:rate=25", *SOURCE,
                  f"sine=duration={seconds}", *CODEC, "-c:a", "aac")
    return folder


# The dropped files (name: which clip), the setting, and the name each
# file's saved files take.
@pytest.mark.parametrize("files, env, saved", [
    pytest.param({"trailer.mp4": "one.mp4", "trailer.mkv": "two.mkv"}, {}, ["trailer.mp4", "trailer.mkv"],
                 id="one-stem-two-files"),
    pytest.param({"Clip.mp4": "one.mp4", "clip.mkv": "two.mkv", "other.mp4": "one.mp4"}, {},
                 ["Clip.mp4", "clip.mkv", "other"], id="stems-equal-but-for-case"),
    # The whole names are the same to a case-blind file system too.
    pytest.param({"Clip.mp4": "one.mp4", "sub/clip.MP4": "two.mkv"}, {}, ["Clip.mp4", "clip.MP4 (2)"],
                 id="whole-names-equal-but-for-case"),
    pytest.param({"a.mp4": "one.mp4", "sub/a.mp4": "two.mkv", "a.mp4 (2).mkv": "two.mkv"}, {},
                 ["a.mp4", "a.mp4 (2)", "a.mp4 (2) (2)"], id="whole-names-equal"),
    pytest.param({"trailer.mp4": "one.mp4", "other.mkv": "two.mkv"}, {"VELGRIN_STREAM": "a:0"},
                 ["trailer.a0", "other.a0"], id="a-stream-asked-for"),
    pytest.param({"trailer.mp4": "one.mp4", "other.mkv": "two.mkv"}, {"VELGRIN_STREAM": "v:0"},
                 ["trailer", "other"], id="the-first-video-stream-asked-for"),
])
def test_saved_files_of_a_batch_never_share_a_name(work, with_sound, files, env, saved):
    for name, clip in files.items():
        (work.root / name).parent.mkdir(exist_ok=True)
        shutil.copyfile(with_sound / clip, work.root / name)
    batch = work.run(*files, env=dict(env, VELGRIN_ALL="1", VELGRIN_SAVE="1"))
    assert batch.error is None, batch.error
    folder = work.root / "batch_out"
    (work.root / "bulk_convert_out").rename(folder)
    mark = ".a0" if env.get("VELGRIN_STREAM") == "a:0" else ""
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        [f"{name}.bitrate.{ending}" for name in saved for ending in ("csv", "png")]
        + [f"summary{mark}.csv", f"summary{mark}.png"])
    # Each file's totals are those its single run saves under its stem.
    for (name, _), as_saved in zip(files.items(), saved):
        shutil.rmtree(work.root / "bulk_convert_out", ignore_errors=True)
        single = work.run(name, env=dict(env, VELGRIN_SAVE="1"))
        assert single.error is None, single.error
        (own,) = (work.root / "bulk_convert_out").glob("*.csv")
        assert own.name == f"{os.path.splitext(os.path.basename(name))[0]}{mark}.bitrate.csv"
        assert (folder / f"{as_saved}.bitrate.csv").read_bytes() == own.read_bytes(), name


def test_a_stream_asked_for_keeps_the_video_streams_files(work, with_sound):
    shutil.copyfile(with_sound / "one.mp4", work.root / "clip.mp4")
    video = work.run("clip.mp4", env={"VELGRIN_SAVE": "1"})
    sound = work.run("clip.mp4", env={"VELGRIN_SAVE": "1", "VELGRIN_STREAM": "a:0"})
    assert video.error is None and sound.error is None, (video.error, sound.error)
    folder = work.root / "bulk_convert_out"
    assert sorted(p.name for p in folder.iterdir()) == [
        "clip.a0.bitrate.csv", "clip.a0.bitrate.png", "clip.bitrate.csv", "clip.bitrate.png"]
    for run, table in ((video, "clip.bitrate.csv"), (sound, "clip.a0.bitrate.csv")):
        rows = (folder / table).read_text().splitlines()[1:]
        assert [float(row.split(",")[1]) for row in rows] == run["summed_list"]
    assert video["summed_list"] != sound["summed_list"]


def folder_of_videos(work, with_sound):
    """videos/: three video files of three endings (one in capitals), and
    what is no video to chart: a text, a picture, a folder named like a
    video, and a video in a subfolder. Beside it: more/ and "my videos/"
    with a video each, an empty folder, and two files."""
    videos = work.root / "videos"
    (videos / "sub").mkdir(parents=True)
    (videos / "e.mp4").mkdir()
    for name, clip in (("B.mp4", "one.mp4"), ("a.MKV", "two.mkv"), ("c.mov", "one.mp4"), ("sub/d.mp4", "one.mp4")):
        shutil.copyfile(with_sound / clip, videos / name)
    (videos / "notes.txt").write_text("not a video\n")
    (videos / "cover.jpg").write_bytes(b"\xff\xd8\xff")
    for folder, clip in (("more", "one.mp4"), ("my videos", "two.mkv")):
        (work.root / folder).mkdir()
        shutil.copyfile(with_sound / clip, work.root / folder / f"x{clip[-4:]}")
    (work.root / "empty").mkdir()
    shutil.copyfile(with_sound / "two.mkv", work.root / "first.mp4")
    make_clip(work.root / "first.ts", *SOURCE, "testsrc=duration=3:size=96x72:rate=25", *CODEC)


# A plain run of one file of folder_of_videos(), the same in every test and
# row that drops it there: run once in a worker and kept.
_plain_runs = {}


def plain_run_among_the_videos(work, path):
    if path not in _plain_runs:
        _plain_runs[path] = work.run(path)
    return _plain_runs[path]


VIDEOS = ["videos/a.MKV", "videos/B.mp4", "videos/c.mov"]


# The words as a drop gives them: a folder is a name of the drop wherever
# it stands, never glued to the word after it.
@pytest.mark.parametrize("dropped, charted, failed", [
    pytest.param(["videos"], VIDEOS, [], id="a-folder"),
    pytest.param(["first.mp4", "videos"], ["first.mp4", *VIDEOS], [], id="a-file-and-a-folder"),
    pytest.param(["first.mp4", "empty"], ["first.mp4"], ["empty"], id="a-folder-without-videos"),
    pytest.param(["videos", "first.mp4"], [*VIDEOS, "first.mp4"], [], id="a-folder-and-a-file"),
    pytest.param(["videos", "more"], [*VIDEOS, "more/x.mp4"], [], id="two-folders"),
    pytest.param(["empty", "first.ts"], ["first.ts"], ["empty"], id="an-empty-folder-and-a-ts"),
    pytest.param(["videos", "first.ts"], [*VIDEOS, "first.ts"], [], id="a-folder-and-a-ts"),
    pytest.param(["my", "videos", "first.mp4"], ["my videos/x.mkv", "first.mp4"], [],
                 id="a-folder-with-a-space-and-a-file"),
])
def test_a_dropped_folder_charts_the_video_files_in_it(work, with_sound, dropped, charted, failed):
    folder_of_videos(work, with_sound)
    batch = work.run(*dropped, env=ALL, after=CHART)
    assert batch.error is None, batch.error
    runs = batch.extra["runs"]
    assert [r["path"] for r in runs if r["error"] is None] == charted
    assert [r["path"] for r in runs if r["error"] is not None] == failed
    for run in runs:
        if run["error"] is None:
            single = plain_run_among_the_videos(work, run["path"])
            assert single.error is None, single.error
            assert (run["time_list"], run["summed_list"]) == (single["time_list"], single["summed_list"])
    told = batch.stderr.splitlines()
    for name in failed:
        assert f"velgrin: FileNotFoundError: the folder '{name}' holds no video file: velgrin charts the files " \
               f"in it (not in its subfolders) that end in .3gp .asf .avi .flv .m2ts .m4v .mkv .mov .mp4 .mpeg " \
               f".mpg .mts .mxf .ogv .ts .vob .webm .wmv" in told
        assert told[-1] == f"velgrin: {len(failed)} of {len(runs)} files failed"
    assert not any("Is a directory" in line for line in told)


@pytest.mark.parametrize("dropped, charted", [
    pytest.param(["videos", "first.mp4"], [*VIDEOS, "first.mp4"], id="a-folder-and-a-file"),
    pytest.param(["first.mp4", "videos"], ["first.mp4", *VIDEOS], id="a-file-and-a-folder"),
])
def test_the_bulk_launcher_takes_folders_wherever_they_stand(work, with_sound, dropped, charted):
    folder_of_videos(work, with_sound)
    shutil.copyfile(REPO / "launch_bulk.py", work.root / "launch_bulk.py")
    done = subprocess.run([sys.executable, "launch_bulk.py", *dropped], cwd=work.root,
                          env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True, text=True, timeout=HANG,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    # Each file's chart and totals, the summary and the comparison.
    assert done.stderr == f"velgrin: saved {2 * len(charted) + 2} files in bulk_convert_out\n"
    with open(work.root / "bulk_convert_out" / "summary.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(row["file"], row["error"]) for row in rows] == [(name, "") for name in charted]


@pytest.mark.parametrize("dropped, told", [
    pytest.param(["first.mp4"], None, id="one-file"),
    pytest.param(["first.mp4", "videos/B.mp4"], "1 more file was dropped", id="two-files"),
    pytest.param(["first.mp4", "videos/B.mp4", "videos/c.mov", "videos"], "3 more files were dropped",
                 id="files-and-a-folder"),
    pytest.param(["first.mp4", "missing.mp4"], None, id="a-path-that-does-not-exist"),
])
def test_a_plain_run_of_several_files_charts_the_first_and_says_how_to_chart_them_all(work, with_sound, dropped,
                                                                                       told):
    folder_of_videos(work, with_sound)
    run = work.run(*dropped)
    alone = plain_run_among_the_videos(work, "first.mp4")
    assert run.error is None and alone.error is None, (run.error, alone.error)
    assert run.lines == alone.lines and run["summed_list"] == alone["summed_list"]
    assert run["listed"] == dropped
    if told is None:
        assert run.stderr == ""
    else:
        assert run.stderr.splitlines() == [
            f"velgrin: {told} and not charted: set VELGRIN_ALL=1, or drop the files onto launch_bulk.py, to chart "
            "them all"]


# The comparison chart as drawn: each line's colour, dash, marker and x, the
# legend's entries and box against the axes', the y axis' lower limit.
COMPARED = """
import matplotlib.colors as mc
fig, ax = velgrin.fig, velgrin.ax
fig.canvas.draw()
legend = ax.get_legend()
def box(b):
    return (b.x0, b.y0, b.x1, b.y1)
result['compared'] = dict(
    lines=[(l.get_label(), mc.to_hex(l.get_color()), l.get_linestyle(), l.get_marker(),
            list(map(float, l.get_xdata()))) for l in ax.get_lines()],
    legend=[t.get_text() for t in legend.get_texts()], legend_box=box(legend.get_window_extent()),
    axes_box=box(ax.get_window_extent()), figure_box=box(fig.bbox), ylim=tuple(map(float, ax.get_ylim())),
    xlabel=ax.get_xlabel(), readout=ax.format_coord(0.2, 1e9))
"""


def compared_clip(work, name, seconds, offset=0):
    make_clip(work.root / name, *SOURCE, f"testsrc=duration={seconds}:size=64x48:rate=10", *CODEC,
              *(["-output_ts_offset", str(offset)] if offset else []))


@pytest.mark.parametrize("clips, one_second", [
    pytest.param([("a.mp4", 3), ("b.mp4", 5)], 0, id="two-clips"),
    pytest.param([("short.mp4", 1.5), ("clip.mp4", 4)], 1, id="a-clip-of-one-charted-second"),
    pytest.param([("tv.mkv", 3, 3600), ("clip.mp4", 3)], 0, id="a-late-start-beside-one-at-zero"),
    pytest.param([(f"clip_{n:02d}.mp4", 3 + n % 3) for n in range(1, 42)], 0, id="forty-one-clips"),
])
def test_the_comparison_tells_every_file_apart_and_keeps_its_legend_off_the_data(work, clips, one_second):
    for clip in clips:
        compared_clip(work, *clip)
    names = [clip[0] for clip in clips]
    run = work.run(*names, env=ALL, after=COMPARED)
    assert run.error is None, run.error
    chart = run.extra["compared"]
    lines = chart["lines"]
    assert [label.split(" (Avg: ")[0] for label, *_ in lines] == names
    # Every file its own colour and dash, drawn from its own start, from 0.
    assert len({(colour, dash) for _, colour, dash, _, _ in lines}) == len(names)
    assert all(xs[0] == 0.0 for *_, xs in lines)
    assert chart["xlabel"] == "time since each file's start"
    assert chart["ylim"][0] == 0.0
    # One charted second is a marker; a line of several is a line alone.
    assert [marker for *_, marker, xs in lines if len(xs) == 1] == ["o"] * one_second
    assert all(marker == "None" for *_, marker, xs in lines if len(xs) > 1)
    # The legend beside the axes, inside the figure; past forty files the
    # first ones and how many more.
    legend, axes = chart["legend_box"], chart["axes_box"]
    assert axes[2] < legend[0] and legend[2] <= chart["figure_box"][2] + 1
    labels = [label for label, *_ in lines]
    if len(names) <= 40:
        assert chart["legend"] == labels
    else:
        assert chart["legend"] == labels[:39] + [
            f"and {len(names) - 39} more (each in summary.csv with VELGRIN_SAVE=1)"]
    # The readout names the file nearest the cursor, and its value there.
    assert re.fullmatch(r"0 s  (\S+)  \d+\.\d KBps", chart["readout"]).group(1) in names
