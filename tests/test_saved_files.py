"""The saved files (VELGRIN_SAVE=1): written whole or not at all, the CSVs
read back (header, rows, line ends, values as the tool and repr write them),
and the lines on standard error that say where they went."""
import csv
import io
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import HANG, make_clip

SAVE = {"VELGRIN_SAVE": "1"}
CODEC = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12"]
SHORT = ([0.0, 0.04, 0.5, 1.5, 2.5, 3.25], [1000, 1500, 3333, 777, 10, 1])
# A TV recording's times: 20 s starting at 3601.4 s.
LATE = ([3601.4 + n * 0.04 for n in range(500)], [1000 + 7 * (n % 13) for n in range(500)])
# Enough seconds that their totals take more room than the chart.
LONG = ([0.5 + n for n in range(30000)], [1000 + 37 * (n % 101) for n in range(30000)])
LONG_NAMES = [("a clip with a name as long as some people give them " * 3)[:150] + f" {n}.mp4" for n in range(8)]


def lf_rows(path):
    """The rows of a saved CSV, after checking that every line ends in \\n alone."""
    data = path.read_bytes()
    assert data.endswith(b"\n") and b"\r" not in data, data[:200]
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def saved_order(files, batch):
    """The files a run saves, in the order it saves them."""
    stems = [os.path.splitext(name)[0] for name in files]
    own = [f"{stem}.bitrate.{ending}" for stem in stems for ending in ("png", "csv")]
    return own + (["summary.csv", "summary.png"] if batch else [])


@pytest.mark.parametrize("files, batch, frames, rc, target, what", [
    pytest.param(["clip.mp4"], False, SHORT, None, "clip.bitrate.png", "the chart", id="chart"),
    pytest.param(["clip.mp4"], False, LONG, None, "clip.bitrate.csv", "the totals", id="totals"),
    # Tiny charts (Matplotlib's settings file in the working folder), so that
    # the summary of eight long names is the largest file.
    pytest.param(LONG_NAMES, True, SHORT, "figure.figsize: 1, 1\nsavefig.dpi: 30\n", "summary.csv", "the summary",
                 id="summary"),
    pytest.param(["a.mp4", "b.mp4"], True, SHORT, None, "summary.png", "the chart", id="comparison"),
])
def test_a_save_that_fails_leaves_the_old_file_whole_and_nothing_beside_it(work, files, batch, frames, rc, target,
                                                                          what):
    work.tool_frames(*frames)
    for name in files:
        (work.root / name).write_bytes(b"")
    if rc:
        (work.root / "matplotlibrc").write_text(rc)
    words = [word for name in files for word in name.split(" ")]
    env = dict(SAVE, VELGRIN_ALL="1") if batch else SAVE
    whole = work.run(*words, env=env)
    assert whole.error is None, whole.error
    folder = work.root / "bulk_convert_out"
    order = saved_order(files, batch)
    assert sorted(os.listdir(folder)) == sorted(order)
    new = {name: (folder / name).read_bytes() for name in order}
    # A limit on the size of a file the process writes: the target is the
    # first file that does not fit.
    limit = len(new[target]) - 1
    saved_before = order[:order.index(target)]
    assert all(len(new[name]) <= limit for name in saved_before)
    old = {name: f"an older {name}\n".encode() for name in order}
    for name in order:
        (folder / name).write_bytes(old[name])

    cut = work.run(*words, env=dict(env, VELGRIN_TEST_WRITE_LIMIT=str(limit)))
    assert cut.error[:2] == ("OSError", f"cannot write {what} to './bulk_convert_out/{target}': "
                                        "[Errno 27] File too large")
    assert sorted(os.listdir(folder)) == sorted(order)  # no new file left beside them
    for name in order:
        assert (folder / name).read_bytes() == (new[name] if name in saved_before else old[name]), name
    assert cut.lines == whole.lines


def tool_frames_text(path, entries):
    """The tool's own text of each frame's entries, in its order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", f"frame={entries}",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=HANG).stdout
    return [[str(frame[name]) for name in entries.split(",")] for frame in json.loads(out)["frames"]]


def late_clip(work):
    return make_clip(work.root / "late.mkv", "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=25",
                     "-vf", "setpts=PTS+5/TB", *CODEC)


def plain_clip(work):
    return make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=24",
                     *CODEC)


def check_late_start_totals(work, run, plain):
    rows = lf_rows(work.root / "bulk_convert_out" / "clip.bitrate.csv")
    assert rows[0] == ["second", "KiB"]
    # The first charted second is the one that holds the first frame; the
    # run keeps every second, the empty ones before it included.
    first = 3601
    assert run["length"] == 3621 and run.lines[4] == "3621" and not any(run["summed_list"][:first])
    assert rows[1:] == [[str(s), repr(run["summed_list"][s])] for s in range(first, run["length"])]


def check_late_start_typed(work, run, plain):
    rows = lf_rows(work.root / "bulk_convert_out" / "late.bitrate.csv")
    typed = run.extra["typed_totals"]
    assert rows[0] == ["second", "KiB", *typed]
    assert rows[1][0] == "4"  # the first frame is at 5 s, the end of the second charted at 4
    assert rows[1:] == [[str(s), repr(run["summed_list"][s]), *(repr(typed[t][s]) for t in typed)]
                        for s in range(4, run["length"])]


def check_frames(work, run, plain):
    folder = work.root / "bulk_convert_out"
    assert sorted(os.listdir(folder)) == ["clip.frames.csv", "clip.frames.png"]
    rows = lf_rows(folder / "clip.frames.csv")
    assert rows[0] == ["time", "KiB", "type"]
    told = tool_frames_text(work.root / "clip.mp4", "pts_time,pkt_size,pict_type")
    told.sort(key=lambda frame: float(frame[0]))
    assert rows[1:] == [[time, repr(int(size) / 1024), kind] for time, size, kind in told]


def check_gop(work, run, plain):
    rows = lf_rows(work.root / "bulk_convert_out" / "clip.gop.csv")
    assert rows[0] == ["start", "duration", "frames", "KiB", "KBps"]
    keys = [time for time, kind in tool_frames_text(work.root / "clip.mp4", "pts_time,pict_type") if kind == "I"]
    gops = run["gop_list"]
    assert [row[0] for row in rows[1:]] == keys  # the key frames' times, as the tool wrote them
    assert [row[1] for row in rows[1:]] == [f"{gop[1]:.6f}" for gop in gops]
    assert all(re.fullmatch(r"\d+\.\d{6}", row[1]) for row in rows[1:])
    assert [(int(r[2]), r[3], r[4]) for r in rows[1:]] == [(g[2], repr(g[3]), repr(g[4])) for g in gops]


def check_summary(work, run, plain):
    rows = lf_rows(work.root / "bulk_convert_out" / "summary.csv")
    header = rows[0]
    late = dict(zip(header, rows[2]))
    own = lf_rows(work.root / "bulk_convert_out" / "late.bitrate.csv")
    # Its seconds are those from the first frame, as its own file's rows.
    assert late["seconds"] == late["drawn_seconds"] == str(len(own) - 1)
    told = tool_frames_text(work.root / "late.mkv", "pts_time")
    assert late["duration"] == max(told, key=lambda t: float(t[0]))[0]


TYPED = "result['typed_totals'] = dict(getattr(velgrin, 'typed_totals', {}))\n"


@pytest.mark.parametrize("files, making, env, check", [
    pytest.param(["clip.mp4"], None, {}, check_late_start_totals, id="late-start-totals"),
    pytest.param(["late.mkv"], late_clip, {"VELGRIN_TYPES": "1"}, check_late_start_typed, id="late-start-typed"),
    pytest.param(["clip.mp4"], plain_clip, {"VELGRIN_VIEW": "frames"}, check_frames, id="frame-view"),
    pytest.param(["clip.mp4"], plain_clip, {"VELGRIN_VIEW": "gop"}, check_gop, id="gop-view"),
    pytest.param(["clip.mp4", "late.mkv"], lambda w: (plain_clip(w), late_clip(w)), {"VELGRIN_ALL": "1"},
                 check_summary, id="summary"),
])
def test_the_saved_csvs_read_back(work, files, making, env, check):
    if making is None:
        work.tool_frames(*LATE)
        (work.root / "clip.mp4").write_bytes(b"")
    else:
        making(work)
    plain = work.run(*files, env=env, after=TYPED)
    shutil.rmtree(work.root / "bulk_convert_out")
    run = work.run(*files, env=dict(env, **SAVE), after=TYPED)
    assert run.error is None, run.error
    # Saving changes none of the lines or the values.
    assert run.lines == plain.lines and run.attrs == plain.attrs and run.extra == plain.extra
    check(work, run, plain)


@pytest.mark.parametrize("files, env, told", [
    pytest.param(["clip.mp4"], SAVE,
                 ["velgrin: saved bulk_convert_out/clip.bitrate.png", "velgrin: saved bulk_convert_out/clip.bitrate.csv"],
                 id="single"),
    pytest.param(["clip.mp4"], dict(SAVE, VELGRIN_VIEW="gop"),
                 ["velgrin: saved bulk_convert_out/clip.gop.png", "velgrin: saved bulk_convert_out/clip.gop.csv"],
                 id="gop-view"),
    pytest.param(["clip.mp4"], dict(SAVE, VELGRIN_VIEW="frames"),
                 ["velgrin: saved bulk_convert_out/clip.frames.png",
                  "velgrin: saved bulk_convert_out/clip.frames.csv"], id="frame-view"),
    pytest.param(["a.mp4", "b.mp4", "c.mp4"], dict(SAVE, VELGRIN_ALL="1"),
                 ["velgrin: saved 8 files in bulk_convert_out"], id="batch"),
    # The real tool, which fails on a file that holds no video.
    pytest.param(["a.mp4", "broken.mp4"], dict(SAVE, VELGRIN_ALL="1"),
                 ["velgrin: IndexError: no video frames were read from 'broken.mp4'", "velgrin: 1 of 2 files failed",
                  "velgrin: saved 3 files in bulk_convert_out"], id="batch-one-failed"),
    pytest.param(["clip.mp4"], {}, [], id="plain"),
])
def test_each_save_says_where_it_went(work, files, env, told):
    if "broken.mp4" in files:
        make_clip(work.root / "a.mp4", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", *CODEC)
        (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)
    else:
        work.tool_frames(*SHORT)
        for name in files:
            (work.root / name).write_bytes(b"")
    plain = work.run(*files, env={k: v for k, v in env.items() if k != "VELGRIN_SAVE"})
    shutil.rmtree(work.root / "bulk_convert_out")
    run = work.run(*files, env=env)
    lines = run.stderr.splitlines()
    assert len(lines) == len(told)
    # A failed file's line goes on to say what the tool said.
    assert [line[:len(start)] for line, start in zip(lines, told)] == told
    assert run.lines == plain.lines and run.attrs == plain.attrs


@pytest.mark.parametrize("env, hint", [
    pytest.param({}, True, id="not-saved"),
    pytest.param(SAVE, False, id="saved"),
])
def test_without_a_display_the_note_names_the_save_only_when_it_is_not_made(work, env, hint):
    work.tool_frames(*SHORT)
    (work.root / "clip.mp4").write_bytes(b"")
    run = work.run("clip.mp4", env=env, backend=None, unset=("DISPLAY", "WAYLAND_DISPLAY"))
    assert run.error is None, run.error
    notes = [line for line in run.stderr.splitlines() if "cannot be shown" in line]
    assert len(notes) == 1
    assert notes[0].startswith("velgrin: the chart cannot be shown: no display was found (DISPLAY is not set)")
    assert notes[0].endswith("(VELGRIN_SAVE=1 saves the chart as a file)") == hint


def batch_sources(long_middle):
    sources = ["testsrc2=duration=3:size=160x90:rate=25", "testsrc=duration=5:size=128x96:rate=10",
               "testsrc2=duration=4.5:size=160x90:rate=30"]
    if long_middle:
        sources[1] = "testsrc=duration=620:size=64x48:rate=2"
    return sources


def batch_clips(work, long_middle, middle_name):
    """Three files of different lengths and rates, the middle one ten
    minutes long when asked (a chart in clock times, in a larger figure)."""
    names = ["one.mp4", middle_name or "two.mkv", "three.mp4"]
    for name, source in zip(names, batch_sources(long_middle)):
        make_clip(work.root / name, "-f", "lavfi", "-i", source, *CODEC, "-bf", "2")
    return names


def saved_contents(folder):
    """Each saved file of a folder: a chart by its pixels, a CSV by its bytes."""
    from PIL import Image
    import numpy
    saved = {}
    for path in sorted(folder.iterdir()):
        if path.suffix == ".png":
            with Image.open(path) as image:
                saved[path.name] = (image.size, image.mode, numpy.asarray(image).tobytes())
        else:
            saved[path.name] = path.read_bytes()
    return saved


# What a single run of one file saves, the same in every row that charts that
# file from the same clip with the same settings and Matplotlib settings
# file: run once in a worker and kept.
_saved_by_single_runs = {}


def saved_single_run(work, name, source, env, rc):
    key = (name, source, tuple(sorted(env.items())), rc)
    if key not in _saved_by_single_runs:
        single = work.run(*name.split(" "), env=dict(SAVE, **env))
        assert single.error is None, single.stderr
        _saved_by_single_runs[key] = saved_contents(work.root / "bulk_convert_out")
        shutil.rmtree(work.root / "bulk_convert_out")
    return _saved_by_single_runs[key]


WIDE_NAME = "a title wider than the figure, which the chart sets in a smaller size " * 2 + "two.mkv"
CJK_NAME = "日本 two.mkv"
CJK_FONT = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"


# A batch draws its files' saved charts on one figure, renewed for each file
# where it is still as it was made: each must be the chart its single run
# saves, pixel for pixel, whether the figure before it was kept or not.
@pytest.mark.parametrize("env, long_middle, broken, middle_name, rc", [
    pytest.param({}, False, False, None, None, id="plain"),
    pytest.param({"VELGRIN_PROBE": "quick"}, False, False, None, None, id="quick"),
    pytest.param({}, False, True, None, None, id="a-file-failing-between"),
    pytest.param({"VELGRIN_CLOCK": "1"}, True, False, None, None, id="a-long-chart-between"),
    pytest.param({}, False, False, WIDE_NAME, None, id="a-smaller-title-between"),
    pytest.param({}, False, False, CJK_NAME, None, id="a-title-in-other-fonts-between"),
    pytest.param({}, False, False, None, "axes.grid: True\naxes.prop_cycle: cycler('color', ['g', 'k'])\n",
                 id="matplotlib-settings"),
    pytest.param({"VELGRIN_CLOCK": "1", "VELGRIN_PEAK": "2"}, False, False, None, None, id="legend-beside"),
    pytest.param({"VELGRIN_PROBE": "packets", "VELGRIN_TYPES": "1"}, False, False, None, None, id="types"),
    pytest.param({"VELGRIN_RANGE": "1-3", "VELGRIN_UNIT": "kbit"}, False, False, None, None, id="range-and-unit"),
    pytest.param({"VELGRIN_VIEW": "gop", "VELGRIN_PROBE": "packets"}, False, False, None, None, id="gop-view"),
])
def test_a_batch_saves_each_chart_as_its_single_run_saves_it(work, env, long_middle, broken, middle_name, rc):
    if middle_name == CJK_NAME and not os.path.exists(CJK_FONT):
        if os.environ.get("CI") == "true":
            pytest.fail("install the Debian package fonts-droid-fallback (scripts/setup.sh does)")
        pytest.skip("no CJK font: install the Debian package fonts-droid-fallback")
    names = batch_clips(work, long_middle, middle_name)
    sources = dict(zip(names, batch_sources(long_middle)))
    if broken:
        names.insert(1, "broken.mp4")
        (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)
    if rc:
        (work.root / "matplotlibrc").write_text(rc)
    words = [word for name in names for word in name.split(" ")]
    batch = work.run(*words, env=dict(SAVE, VELGRIN_ALL="1", **env))
    assert batch.error is None, batch.stderr
    batch_out = work.root / "batch_out"
    (work.root / "bulk_convert_out").rename(batch_out)
    in_batch = saved_contents(batch_out)
    singles = {}
    for name in names:
        if name == "broken.mp4":
            continue
        singles.update(saved_single_run(work, name, sources[name], env, rc))
    assert len(singles) == 6
    for name, content in singles.items():
        assert in_batch[name] == content, name



# The second file's chart cannot be written: savefig raises once, with the
# error the row names (an OSError as a full disk gives, or a Ctrl-C that
# lands there); at the interpreter's exit, the figures left open are
# written down by their titles.
SECOND_CHART_FAILS = """
import atexit, json, os
import matplotlib.figure
real_savefig = matplotlib.figure.Figure.savefig
calls = []
def savefig(self, *args, **kwargs):
    calls.append(1)
    if len(calls) == 2 and os.environ.get("SAVE_RAISES"):
        raise {"OSError": OSError, "KeyboardInterrupt": KeyboardInterrupt}[os.environ["SAVE_RAISES"]](
            "the disk is full")
    return real_savefig(self, *args, **kwargs)
matplotlib.figure.Figure.savefig = savefig
@atexit.register
def figures_left():
    import matplotlib.pyplot as plt
    titles = [plt.figure(n).axes[0].get_title() for n in plt.get_fignums()]
    open("figures.json", "w").write(json.dumps(titles))
"""


@pytest.mark.parametrize("env", [
    pytest.param({}, id="plain"),
    pytest.param({"VELGRIN_PROBE": "packets", "VELGRIN_TYPES": "1"}, id="types"),
])
@pytest.mark.parametrize("raised, error, figures", [
    # The batch shows one window, the comparison of the files charted.
    pytest.param("OSError", None, ["2 of 3 files charted"], id="the-file-fails"),
    # The batch ends there, and leaves no figure of its own.
    pytest.param("KeyboardInterrupt", "KeyboardInterrupt", [], id="the-batch-ends"),
])
def test_a_file_whose_chart_fails_leaves_no_figure_behind(work, env, raised, error, figures):
    names = batch_clips(work, False, None)
    whole = work.run(*names, env=dict(SAVE, VELGRIN_ALL="1", **env), before=SECOND_CHART_FAILS)
    assert whole.error is None, whole.stderr
    assert json.loads((work.root / "figures.json").read_text()) == ["3 of 3 files charted"]
    failing = work.run(*names, env=dict(SAVE, VELGRIN_ALL="1", SAVE_RAISES=raised, **env),
                       before=SECOND_CHART_FAILS)
    assert (failing.error or [None])[0] == error, failing.stderr
    if error is None:
        assert "velgrin: two.mkv: OSError: cannot write the chart to './bulk_convert_out/two.bitrate.png': " \
               "the disk is full" in failing.stderr
        assert "velgrin: 1 of 3 files failed" in failing.stderr
    assert json.loads((work.root / "figures.json").read_text()) == figures
