"""The chart's views and settings: the GOP view and gop_list against the
tool's own JSON output on clips with fixed GOPs, the frame view, the range,
the peak, the readout under the cursor, the units against the KiB run, and
the long chart's clock labels, colours and legend, read from the figure."""
import csv
import json
import math
import statistics
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import HANG, REPO, make_clip, need, run_python
from test_chart import display  # noqa: F401  (the fixture)

SMALL = "duration=8:size=160x120:rate=25"
X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-keyint_min", "25", "-sc_threshold", "0"]
CLIPS = [
    pytest.param("g25.mp4", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", *X264, "-g", "25"], id="x264-g25-b-frames"),
    pytest.param("g50.mp4", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", *X264, "-g", "50", "-keyint_min", "50"],
                 id="x264-g50-b-frames"),
    pytest.param("open.mkv", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", "-c:v", "libx265", "-pix_fmt", "yuv420p",
                              "-x265-params", "log-level=error:keyint=50:min-keyint=50:open-gop=1:bframes=3:scenecut=0"],
                 id="hevc-open-gop"),
    pytest.param("vp9.webm", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", "-c:v", "libvpx-vp9", "-g", "25",
                              "-deadline", "realtime", "-cpu-used", "8"], id="vp9"),
]

FIGURE = """
import matplotlib.collections as mc
import matplotlib.patches as mp
fig, ax = velgrin.fig, velgrin.ax
fig.canvas.draw()
legend = ax.get_legend()
def box(b):
    return (b.x0, b.y0, b.x1, b.y1)
result['figure'] = dict(
    xlim=tuple(map(float, ax.get_xlim())), ylim=tuple(map(float, ax.get_ylim())),
    xlabel=ax.get_xlabel(), ylabel=ax.get_ylabel(),
    ticks=[(float(t.get_loc()), t.label1.get_text()) for t in ax.xaxis.get_major_ticks()
           if ax.get_xlim()[0] <= t.get_loc() <= ax.get_xlim()[1]],
    legend=[t.get_text() for t in legend.get_texts()] if legend else [],
    legend_box=box(legend.get_window_extent()) if legend else None, axes_box=box(ax.get_window_extent()),
    lines=[(list(map(float, l.get_xdata())), list(map(float, l.get_ydata())), l.get_color(), l.get_label())
           for l in ax.get_lines()],
    steps=[(list(map(float, s.get_data().values)), list(map(float, s.get_data().edges)), s.get_label())
           for s in ax.patches if isinstance(s, mp.StepPatch)],
    step_colours=[(s.get_fill(), tuple(map(float, s.get_facecolor() if s.get_fill() else s.get_edgecolor())),
                   s.get_zorder()) for s in ax.patches if isinstance(s, mp.StepPatch)],
    spans=[(s.get_label(), s.get_x(), s.get_width()) for s in ax.patches if isinstance(s, mp.Rectangle)
           and s.get_label() and not s.get_label().startswith('_')],
    span_zorders=[s.get_zorder() for s in ax.patches if isinstance(s, mp.Rectangle)
                  and s.get_label() and not s.get_label().startswith('_')],
    data_zorders=[a.get_zorder() for a in [*ax.get_lines()[:1], *ax.collections,
                                           *[p for p in ax.patches if isinstance(p, mp.StepPatch)]]],
    collections=[type(c).__name__ for c in ax.collections],
    fills=[(c.get_label(), tuple(map(float, c.get_facecolor()[0]))) for c in ax.collections
           if isinstance(c, mc.PolyCollection)],
    size=tuple(map(float, fig.get_size_inches() * fig.dpi)),
)
lines = [c for c in ax.collections if isinstance(c, mc.LineCollection)]
if lines:
    opening = [float(s[0][0]) for s in lines[0].get_segments()]
    ax.set_xlim(-1000, 1000)  # as the toolbar zooms out
    segments = lines[0].get_segments()
    result['frames'] = dict(x=[float(s[0][0]) for s in segments], top=[float(s[1][1]) for s in segments],
                            colours=[tuple(map(float, c)) for c in lines[0].get_colors()], opening=opening)
probe = result.setdefault('readout', {})
for x in __import__('json').loads(__import__('os').environ.get('READ_AT', '[]')):
    probe[x] = ax.format_coord(x, 1.0)
    result.setdefault('matplotlib_readout', {})[x] = type(ax).format_coord(ax, x, 1.0)
"""


def tool_json(path, probe):
    section = "frame=pts_time,pkt_size,pict_type" if probe == "frames" else "packet=pts_time,size,flags"
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", section, "-of", "json",
                           str(path)], capture_output=True, text=True, check=True, timeout=HANG)
    records = json.loads(done.stdout)[probe]
    if probe == "frames":
        return [(float(r["pts_time"]), int(r["pkt_size"]) / 1024, r["pict_type"] == "I") for r in records]
    return sorted(((float(r["pts_time"]), int(r["size"]) / 1024, "K" in r["flags"]) for r in records),
                  key=lambda r: r[0])


def plain_gops(records):
    """(start, duration, frames, KiB, KBps) of each group, the frames before
    the first key frame a group of their own."""
    starts = [i for i, r in enumerate(records) if r[2]]
    if not starts or starts[0] != 0:
        starts.insert(0, 0)
    times = [r[0] for r in records]
    interval = statistics.median_low([b - a for a, b in zip(times, times[1:]) if b > a]) if len(times) > 1 else 0
    gops = []
    for n, start in enumerate(starts):
        upto = starts[n + 1] if n + 1 < len(starts) else len(records)
        end = times[upto] if upto < len(records) else times[-1] + interval
        kib = sum(r[1] for r in records[start:upto])
        gops.append((times[start], end - times[start], upto - start, kib, kib / (end - times[start])))
    return gops


@pytest.mark.parametrize("probe", ["frames", "packets"])
@pytest.mark.parametrize("name, making", CLIPS)
def test_each_gop_starts_at_a_key_frame_and_the_sums_are_exact(work, name, making, probe):
    make_clip(work.root / name, *making)
    run = work.run(name, env={"VELGRIN_VIEW": "gop", "VELGRIN_PROBE": probe, "VELGRIN_SAVE": "1"}, after=FIGURE)
    assert run.error is None, run.error
    records = tool_json(work.root / name, probe)
    expected = plain_gops(records)
    gops = run["gop_list"]
    keys = [r[0] for r in records if r[2]]
    assert [g[0] for g in gops] == pytest.approx(keys if keys[0] == records[0][0] else [records[0][0], *keys])
    assert len(gops) >= 4
    assert [g[2] for g in gops] == [g[2] for g in expected] and sum(g[2] for g in gops) == len(records)
    assert [g[3] for g in gops] == [g[3] for g in expected]
    assert [g[1] for g in gops] == pytest.approx([g[1] for g in expected], abs=1e-9)
    assert [g[4] for g in gops] == pytest.approx([g[4] for g in expected], rel=1e-9)
    assert sum(g[3] for g in gops) == float(run.lines[6])  # line 7, exactly
    # One step a GOP on the chart; dashed, the film's average: the KiB of
    # all the GOPs over the time they cover, not the mean of their rates.
    figure = run.extra["figure"]
    values, edges, _ = figure["steps"][0]
    assert values == pytest.approx([g[4] for g in gops]) and edges[:-1] == pytest.approx([g[0] for g in gops])
    average = sum(g[3] for g in expected) / sum(g[1] for g in expected)
    (line,) = [l for l in figure["lines"] if l[2] == "red"]
    assert line[1] == pytest.approx([average, average], rel=1e-9)
    assert figure["legend"] == [f"Avg weighted by duration: {round(average)}KBps"]
    with open(work.root / "bulk_convert_out" / f"{name.rsplit('.', 1)[0]}.gop.csv", encoding="utf-8") as saved:
        rows = list(csv.reader(saved))
    assert rows[0] == ["start", "duration", "frames", "KiB", "KBps"]
    # The times as the tool writes them, the sums in full.
    assert [(r[0], r[1], int(r[2]), float(r[3]), float(r[4])) for r in rows[1:]] == [
        (f"{g[0]:.6f}", f"{g[1]:.6f}", g[2], g[3], g[4]) for g in gops]


LEADING = ("[FRAME]\npts_time=0.0\npkt_size=1024\npict_type=B\n[/FRAME]\n"
           "[FRAME]\npts_time=0.5\npkt_size=2048\npict_type=P\n[/FRAME]\n"
           "[FRAME]\npts_time=1.0\npkt_size=4096\npict_type=I\n[/FRAME]\n"
           "[FRAME]\npts_time=1.5\npkt_size=1024\npict_type=P\n[/FRAME]\n"
           "[FRAME]\npts_time=2.5\npkt_size=3072\npict_type=I\n[/FRAME]\n")


def test_the_frames_before_the_first_key_frame_are_a_gop_of_their_own(work):
    work.tool_output(LEADING)
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": "gop"}, after=FIGURE)
    assert run.error is None, run.error
    assert run["gop_list"] == [(0.0, 1.0, 2, 3.0, 3.0), (1.0, 1.5, 2, 5.0, 5.0 / 1.5), (2.5, 0.5, 1, 3.0, 6.0)]
    steps = run.extra["figure"]["steps"]
    assert [s[2] for s in steps if s[2] and not s[2].startswith("_")] == ["before the first key frame"]
    assert run.extra["figure"]["legend"] == ["before the first key frame",
                                             f"Avg weighted by duration: {round(11 / 3)}KBps"]


# The last group ends one usual frame step after its last frame: the median
# step (0.5 s here), whatever a short step among them (0.1 s).
UNEVEN = "".join(f"[FRAME]\npts_time={t}\npkt_size=1024\npict_type={kind}\n[/FRAME]\n"
                 for t, kind in ((0.0, "I"), (0.4, "P"), (0.5, "P"), (1.0, "I"), (1.5, "P"), (2.0, "P")))


def test_the_last_gop_lasts_one_usual_frame_step_past_its_last_frame(work):
    work.tool_output(UNEVEN)
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": "gop"})
    assert run.error is None, run.error
    assert run["gop_list"] == [(0.0, 1.0, 3, 3.0, 3.0), (1.0, 1.5, 3, 3.0, 2.0)]


FRAMES = "".join(f"[FRAME]\npts_time={t / 10}\npkt_size={1024 * (1 + t % 7)}\npict_type={'IPB'[t % 3]}\n[/FRAME]\n"
                 for t in range(1500))


def test_the_frame_view_draws_every_frame_in_one_collection_from_the_first_minute(work):
    work.tool_output(FRAMES)
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": "frames", "READ_AT": "[12.04, 12.26, 12.34, 0.0]"}, after=FIGURE)
    assert run.error is None, run.error
    figure, frames = run.extra["figure"], run.extra["frames"]
    assert figure["collections"] == ["LineCollection"]
    assert frames["x"] == run["time_list"] and frames["top"] == run["size_list"]
    # Drawn at first: the frames of the first minute (and a little beyond).
    assert frames["opening"] == [t for t in run["time_list"] if t <= 60.6]
    colours = {"I": frames["colours"][0], "P": frames["colours"][1], "B": frames["colours"][2]}
    assert len(set(colours.values())) == 3
    assert [colours[t] for t in run["type_list"]] == frames["colours"]
    assert figure["legend"] == ["I", "P", "B"]
    assert figure["xlim"] == (0.0, 60.0) and figure["ylim"][1] >= max(run["size_list"])
    assert figure["ylabel"] == "KiB"
    # The nearest frame, its type and size.
    assert run.extra["readout"] == {12.04: "12.000 s  I  2.00 KiB", 12.26: "12.300 s  I  5.00 KiB",
                                    12.34: "12.300 s  I  5.00 KiB", 0.0: "0.000 s  I  1.00 KiB"}


def test_the_frame_view_is_refused_in_a_batch(work):
    work.tool_output(FRAMES)
    run = work.run("a.mp4", "b.mp4", env={"VELGRIN_VIEW": "frames", "VELGRIN_ALL": "1"})
    assert run.error[:2] == ("ValueError", "VELGRIN_VIEW=frames charts the frames of one file, and VELGRIN_ALL=1 asks "
                                           "for a batch: set VELGRIN_VIEW to seconds or gop for a batch, or drop one "
                                           "file without VELGRIN_ALL")
    assert work.tool_calls == []


def test_a_batch_in_the_gop_view_draws_a_step_line_a_file(work):
    for name, gop in (("one.mp4", "25"), ("two.mp4", "50")):
        make_clip(work.root / name, "-f", "lavfi", "-i", f"testsrc2={SMALL}", *X264, "-g", gop, "-keyint_min", gop)
    run = work.run("one.mp4", "two.mp4", env={"VELGRIN_VIEW": "gop", "VELGRIN_ALL": "1"}, after=FIGURE)
    assert run.error is None, run.error
    steps = run.extra["figure"]["steps"]
    assert [len(s[0]) for s in steps] == [8, 4]  # a GOP a second, a GOP every two
    assert [s[2].split(" (")[0] for s in steps] == ["one.mp4", "two.mp4"]


# Two hours of frames, two a second, every size 1 KiB but a busy stretch.
LONG = [t / 2 for t in range(2 * 7200 + 1)]
LONG_SIZES = [4096 if 3000 <= t < 3020 else 1024 for t in range(len(LONG))]


@pytest.mark.parametrize("env, legend_beside", [
    pytest.param({}, True, id="plain"),
    pytest.param({"VELGRIN_TYPES": "1"}, True, id="types"),
])
def test_a_long_chart_reads_in_hours_minutes_and_seconds(work, env, legend_beside):
    env = dict(env, VELGRIN_CLOCK="1")
    work.tool_frames(LONG, LONG_SIZES)
    run = work.run("film.mp4", env=env, after=FIGURE)
    assert run.error is None, run.error
    figure = run.extra["figure"]
    assert figure["xlabel"] == "time (h:mm:ss)"
    ticks = figure["ticks"]
    assert len(ticks) >= 4
    for at, text in ticks:
        assert text == f"{int(at) // 3600}:{int(at) // 60 % 60:02d}:{int(at) % 60:02d}" and at == int(at)
    # The data and the namespace stay in seconds: a point a second, or with
    # the types a step a second around it.
    if "VELGRIN_TYPES" in env:
        assert {tuple(edges) for _, edges, _ in figure["steps"]} == {tuple(x - 0.5 for x in range(7200))}
        outline = [colour for filled, colour, _ in figure["step_colours"] if not filled]
        fills = [colour for filled, colour, _ in figure["step_colours"] if filled]
        assert len(outline) == 1 and len(fills) == 1  # the records name no type: one, "?"
        outline = outline[0]
    else:
        assert figure["lines"][0][0] == list(map(float, range(7199)))
        outline = figure["lines"][0][2]
        fills = [colour for label, colour in figure["fills"]]
    assert run["newl"] == range(7199)
    # A window larger than the default, and a legend beside the axes.
    assert figure["size"][0] > 640 and figure["size"][1] > 480
    assert (figure["legend_box"][0] >= figure["axes_box"][2]) == legend_beside
    import matplotlib.colors as mc
    assert fills and all(mc.to_rgba(outline) != fill for fill in fills)


# Every call the run makes on pyplot and on the figure's artists (the axes,
# their axis, lines and fills, the figure itself), leaving out Matplotlib's
# calls to itself and the queries (get_*): what changes the chart.
RECORD_CALLS = """
import functools, os, sys, types
import matplotlib, matplotlib.artist, matplotlib.pyplot as plt
own = os.path.dirname(matplotlib.__file__)
record = sys.modules['chart_calls'] = types.ModuleType('chart_calls')
record.calls = []
def shown(value):
    return value if isinstance(value, (int, float, str, bool, type(None))) else type(value).__name__
def recording(owner, name, function, method):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        if not sys._getframe(1).f_code.co_filename.startswith(own) and not name.startswith('get_'):
            record.calls.append((owner, name, [shown(a) for a in args[method:]],
                                 [(k, shown(v)) for k, v in kwargs.items()]))
        return function(*args, **kwargs)
    return wrapper
for name in dir(plt):
    function = getattr(plt, name)
    if not name.startswith('_') and isinstance(function, types.FunctionType):
        setattr(plt, name, recording('plt', name, function, 0))
classes, seen = [matplotlib.artist.Artist], set()
while classes:
    cls = classes.pop()
    if cls in seen:
        continue
    seen.add(cls)
    classes += cls.__subclasses__()
    for name, function in list(vars(cls).items()):
        if not name.startswith('_') and isinstance(function, types.FunctionType):
            setattr(cls, name, recording(cls.__name__, name, function, 1))
"""
CALLS = "import chart_calls\nresult['calls'] = chart_calls.calls\n"

# Twelve minutes of frames: a chart longer than ten.
MINUTES = [t / 2 for t in range(2 * 720 + 1)]


@pytest.mark.parametrize("env", [
    pytest.param({}, id="unset"),
    pytest.param({"VELGRIN_CLOCK": ""}, id="nothing"),
    pytest.param({"VELGRIN_CLOCK": "0"}, id="0"),
])
def test_a_plain_long_chart_makes_only_the_chart_s_own_calls(work, env):
    work.tool_frames(MINUTES, [1024] * len(MINUTES))
    run = work.run("film.mp4", env=env, before=RECORD_CALLS, after=CALLS)
    assert run.error is None, run.error
    mean = statistics.fmean(run["summed_list"])
    assert run.extra["calls"] == [
        ("plt", "subplots", [], []),
        ("Axes", "plot", ["range", "list"], []),
        ("Axes", "set", [], [("xlabel", "time"), ("ylabel", "KBps"), ("label", "test")]),
        ("plt", "fill_between", ["range", "list"], []),
        ("plt", "ticklabel_format", [], [("style", "plain")]),
        ("plt", "title", ["film.mp4"], [("parse_math", False)]),
        ("plt", "axhline", [], [("y", mean), ("color", "red"), ("linestyle", "--"),
                                ("label", f"Avg: {round(mean)}KBps")]),
        ("plt", "grid", [], []),
        ("plt", "margins", [0], []),
        ("plt", "legend", [], []),
        ("plt", "show", [], []),
    ]
    assert len(run["newl"]) - 1 > 600  # a chart longer than ten minutes


@pytest.mark.parametrize("files", [["film.mp4"], ["film.mp4", "again.mp4"]], ids=["single", "batch"])
def test_velgrin_clock_labels_a_long_chart_in_minutes_in_a_larger_window(work, files):
    work.tool_frames(MINUTES, [1024] * len(MINUTES))
    env = {"VELGRIN_ALL": "1"} if len(files) > 1 else {}
    plain = work.run(*files, env=env, after=FIGURE)
    clock = work.run(*files, env=dict(env, VELGRIN_CLOCK="1"), after=FIGURE)
    assert plain.error is None and clock.error is None, (plain.error, clock.error)
    shown, figure = plain.extra["figure"], clock.extra["figure"]
    # A batch's files each from their own start, its legend always beside.
    title = "time" if len(files) == 1 else "time since each file's start"
    assert shown["xlabel"] == title and figure["xlabel"] == f"{title} (m:ss)"
    assert all(text == f"{at:g}" for at, text in shown["ticks"])
    assert len(figure["ticks"]) >= 4
    for at, text in figure["ticks"]:
        assert text == f"{int(at) // 60}:{int(at) % 60:02d}" and at == int(at)
    assert shown["size"] == (640.0, 480.0) and figure["size"] == (1280.0, 720.0)
    if len(files) == 1:
        assert shown["legend_box"][2] <= shown["axes_box"][2] < figure["legend_box"][0]
    else:
        assert shown["axes_box"][2] < shown["legend_box"][0] and figure["axes_box"][2] < figure["legend_box"][0]
    # The data stays in seconds.
    assert figure["lines"][0][:2] == shown["lines"][0][:2]


@pytest.mark.parametrize("setting, shown", [
    pytest.param("1:00:00-1:10:00", (3600.0, 4200.0), id="h-mm-ss"),
    pytest.param("50:00-", (3000.0, 7198.0), id="m-ss-to-the-end"),
    pytest.param("-90", (0.0, 90.0), id="from-the-start"),
    pytest.param("1495.5-1510", (1495.5, 1510.0), id="seconds"),
])
def test_a_range_shows_that_stretch_and_keeps_the_whole_film(work, setting, shown):
    work.tool_frames(LONG, LONG_SIZES)
    run = work.run("film.mp4", env={"VELGRIN_RANGE": setting, "VELGRIN_SAVE": "1"}, after=FIGURE)
    assert run.error is None, run.error
    figure = run.extra["figure"]
    assert figure["xlim"] == shown
    totals = run["summed_list"]
    assert figure["ylim"][1] == max(t for s, t in enumerate(totals) if shown[0] <= s <= shown[1])
    assert len(totals) == 7199 and len(run.lines) == 7
    with open(work.root / "bulk_convert_out" / "film.bitrate.csv", encoding="utf-8") as saved:
        assert len(saved.readlines()) == 1 + 7199


@pytest.fixture
def comma_locale(tmp_path):
    """A locale whose numbers have a decimal comma (German), compiled from
    the system's locale sources into the test's folder."""
    need("localedef", package="libc-bin")
    folder = tmp_path / "locales"
    folder.mkdir()
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                          capture_output=True, text=True, timeout=HANG)
    if not (folder / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef could not make de_DE.UTF-8: {made.stderr[-300:]}")
    return folder


def test_a_range_reads_the_same_under_a_decimal_comma_locale(work, comma_locale):
    work.tool_frames(LONG, LONG_SIZES)
    # As a launcher or a library of the process may set it.
    before = "import locale\nlocale.setlocale(locale.LC_NUMERIC, 'de_DE.UTF-8')\n"
    after = FIGURE + "\nresult['point'] = __import__('locale').localeconv()['decimal_point']\n"
    run = work.run("film.mp4", env={"VELGRIN_RANGE": "24:55.5-1510.25", "LOCPATH": str(comma_locale)},
                   before=before, after=after)
    assert run.error is None, run.error
    assert run.extra["point"] == ","
    assert run.extra["figure"]["xlim"] == (1495.5, 1510.25)


@pytest.mark.parametrize("name, value, message", [
    pytest.param("VELGRIN_RANGE", "2:00:00-3:00:00",
                 "VELGRIN_RANGE is set to '2:00:00-3:00:00', which velgrin does not know: the film is 1:59:59.500 "
                 "long (7199.5 s), and the range must hold some of it", id="range-after-the-film"),
    pytest.param("VELGRIN_PEAK", "3600", None, id="peak-fits"),
    pytest.param("VELGRIN_PEAK", "2", None, id="peak-as-long-as-the-film"),
    pytest.param("VELGRIN_RANGE", "-90",
                 "VELGRIN_RANGE is set to '-90', which velgrin does not know: the film is 0:02:12.500 long "
                 "(132.5 s), and the range must hold some of it", id="range-before-a-late-start"),
    pytest.param("VELGRIN_PEAK", "5", "VELGRIN_PEAK is set to '5', which velgrin does not know: the film has 2 "
                                      "whole seconds charted; set it to a window no longer than that",
                 id="peak-longer-than-the-film"),
])
def test_a_setting_outside_the_film_names_its_length(work, name, value, message):
    if value in ("5", "2"):
        work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    elif value == "-90":
        work.tool_frames([100.0 + t / 2 for t in range(66)], [1024] * 66)
    else:
        work.tool_frames(LONG[:-1], LONG_SIZES[:-1])
    run = work.run("film.mp4", env={name: value})
    if message is None:
        assert run.error is None, run.error
    else:
        assert run.error[:2] == ("ValueError", message)
        assert len(run.lines) == 7


@pytest.mark.parametrize("name, value", [
    ("VELGRIN_RANGE", "10"), ("VELGRIN_RANGE", "20-10"), ("VELGRIN_RANGE", "1:60-2:00"), ("VELGRIN_RANGE", "a-b"),
    ("VELGRIN_RANGE", "1:60-3:00"), ("VELGRIN_RANGE", "10-10"), ("VELGRIN_STREAM", "v:12345"),
    ("VELGRIN_RANGE", "-"), ("VELGRIN_RANGE", "1:2:3:4-"), ("VELGRIN_PEAK", "0"), ("VELGRIN_PEAK", "3601"),
    ("VELGRIN_PEAK", "1.5"), ("VELGRIN_UNIT", "kB"), ("VELGRIN_VIEW", "gops"), ("VELGRIN_CLOCK", "2"),
    ("VELGRIN_CLOCK", "yes"),
])
def test_a_value_velgrin_does_not_know_stops_the_run(work, name, value):
    work.tool_frames([0.5, 1.5, 2.5], [1024] * 3)
    run = work.run("clip.mp4", env={name: value})
    assert run.error[0] == "ValueError"
    assert run.error[1].startswith(f"{name} is set to '{value}', which velgrin does not know: set it to")
    assert run.lines == []


def plain_peak(totals, window):
    sums = [sum(totals[s:s + window]) for s in range(len(totals) - window + 1)]
    best = max(sums)
    return sums.index(best), best / window


@pytest.mark.parametrize("window", [1, 7, 60])
def test_the_peak_is_the_highest_average_over_the_window(work, window):
    work.tool_frames(LONG, LONG_SIZES)
    run = work.run("film.mp4", env={"VELGRIN_PEAK": str(window)}, after=FIGURE)
    assert run.error is None, run.error
    start, rate = plain_peak(run["summed_list"], window)
    assert run["peak"] == (start, rate)
    ((label, x, width),) = run.extra["figure"]["spans"]
    assert (x, width) == (start - 0.5, window)
    assert label.startswith(f"Peak over {window} s: {rate:.0f}KBps at ")
    assert label in run.extra["figure"]["legend"]


def test_the_peak_goes_into_a_batch_summary(work):
    for name, seconds in (("one.mp4", 6), ("two.mp4", 9)):
        make_clip(work.root / name, "-f", "lavfi", "-i", f"testsrc2=duration={seconds}:size=160x120:rate=25", *X264)
    (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)
    run = work.run("one.mp4", "broken.mp4", "two.mp4", env={"VELGRIN_PEAK": "3", "VELGRIN_ALL": "1",
                                                            "VELGRIN_SAVE": "1"},
                   after="result['runs'] = [r['summed_list'] for r in velgrin.runs]")
    assert run.error is None, run.error
    with open(work.root / "bulk_convert_out" / "summary.csv", encoding="utf-8") as saved:
        rows = list(csv.reader(saved))
    assert rows[0][-4:] == ["error", "drawn_seconds", "peak_3s_KBps", "peak_3s_start"]
    for row, totals in zip(rows[1:], run.extra["runs"]):
        if not totals:
            assert row[-2:] == ["", ""]
            continue
        start, rate = plain_peak(totals, 3)
        assert (float(row[-2]), int(row[-1])) == (rate, start)


def batch_of_three(work):
    """short.mp4 (3 s), long.mp4 (12 s) and late.mkv (4 s from 5 s on)."""
    for name, seconds, *extra in (("short.mp4", 3), ("long.mp4", 12), ("late.mkv", 4, "-output_ts_offset", "5")):
        make_clip(work.root / name, "-f", "lavfi", "-i", f"testsrc2=duration={seconds}:size=96x72:rate=25", *X264,
                  *extra)
    return ["short.mp4", "long.mp4", "late.mkv"]


def summary_rows(work):
    with open(work.root / "bulk_convert_out" / "summary.csv", encoding="utf-8") as saved:
        return list(csv.DictReader(saved))


# A view setting that suits some files of a batch and not others: the others
# are charted as always, each with one line saying what it lacks.
@pytest.mark.parametrize("env, told, alone", [
    pytest.param({"VELGRIN_RANGE": "8-10"},
                 ["velgrin: short.mp4: VELGRIN_RANGE=8-10 holds none of this film, which is 0:00:02.960 long "
                  "(2.96 s): its chart shows none of it"], (8.0, 10.0), id="range-after-a-short-film"),
    pytest.param({"VELGRIN_RANGE": "-3"},
                 ["velgrin: late.mkv: VELGRIN_RANGE=-3 holds none of this film, which is 0:00:08.960 long "
                  "(8.96 s): its chart shows none of it"], None, id="range-before-a-late-start"),
    pytest.param({"VELGRIN_PEAK": "5"},
                 ["velgrin: short.mp4: no peak: VELGRIN_PEAK=5 is longer than its 2 whole seconds charted"], None,
                 id="peak-longer-than-a-short-film"),
])
def test_a_view_setting_never_fails_a_file_of_a_batch(work, env, told, alone):
    names = batch_of_three(work)
    plain = work.run(*names, env={"VELGRIN_ALL": "1", "VELGRIN_SAVE": "1"})
    saved = "velgrin: saved 8 files in bulk_convert_out"
    assert plain.error is None and plain.stderr == saved + "\n", (plain.error, plain.stderr)
    plain_rows = summary_rows(work)
    run = work.run(*names, env=dict(env, VELGRIN_ALL="1", VELGRIN_SAVE="1"),
                   after="result['runs'] = [r['summed_list'] for r in velgrin.runs]")
    assert run.error is None, run.error
    # Each file that has a peak has its line too.
    lines = run.stderr.splitlines()
    peaks = [line for line in lines if re.match(r"velgrin: [^:]+: peak over 5 s: ", line)]
    assert len(peaks) == (2 if "VELGRIN_PEAK" in env else 0)
    assert [line for line in lines if line not in peaks] == told + [saved]
    rows = summary_rows(work)
    assert [row["file"] for row in rows] == names
    assert [{k: v for k, v in row.items() if not k.startswith("peak_5s")} for row in rows] == plain_rows
    assert sorted(p.name for p in (work.root / "bulk_convert_out").glob("*.bitrate.png")) == sorted(
        f"{name[:-4]}.bitrate.png" for name in names)
    if "VELGRIN_PEAK" in env:
        for row, totals in zip(rows, run.extra["runs"]):
            if row["file"] in " ".join(told):
                assert (row["peak_5s_KBps"], row["peak_5s_start"]) == ("", "")
            else:
                start, rate = plain_peak(totals, 5)
                assert (float(row["peak_5s_KBps"]), int(row["peak_5s_start"])) == (rate, start)
    if alone is not None:
        # A batch of the one file: its chart is the stretch asked for, told once.
        missed = told[0].split(": ")[1]
        one = work.run(missed, env=dict(env, VELGRIN_ALL="1", VELGRIN_SAVE="1"), after=FIGURE)
        assert one.error is None, one.error
        assert one.stderr.splitlines() == told + ["velgrin: saved 3 files in bulk_convert_out"]
        assert one.extra["figure"]["xlim"] == alone


@pytest.mark.parametrize("env, frames, at, text", [
    pytest.param({}, "short", 1.2, "1 s  1.0 KBps", id="seconds-short"),
    pytest.param({"VELGRIN_UNIT": "kbit"}, "short", 0.9, "1 s  8.2 kbit/s", id="seconds-kbit"),
    pytest.param({"VELGRIN_TYPES": "1"}, "short", 0.1, "0 s  7.0 KBps  I 71.4%  P 28.6%", id="seconds-types"),
    pytest.param({}, "long", 1505.2, "0:25:05  8.0 KBps", id="seconds-long"),
    pytest.param({"VELGRIN_VIEW": "gop"}, "short", 1.2, "GOP 1.000 s (1.500 s, 2 frames)  3.3 KBps", id="gop"),
    # Only the first group is before the first key frame.
    pytest.param({"VELGRIN_VIEW": "gop"}, "leading", 0.2,
                 "before the first key frame 0.000 s (1.000 s, 2 frames)  3.0 KBps", id="gop-before-the-first-key"),
    pytest.param({"VELGRIN_VIEW": "gop"}, "leading", 1.2, "GOP 1.000 s (1.500 s, 2 frames)  3.3 KBps",
                 id="gop-after-a-leading-group"),
])
def test_the_readout_says_the_time_and_the_value_under_the_cursor(work, env, frames, at, text):
    if frames == "leading":
        work.tool_output(LEADING)
    elif frames == "short":
        work.tool_output(LEADING.replace("pict_type=B", "pict_type=I"))
    else:
        work.tool_frames(LONG, LONG_SIZES)
    env = dict(env, READ_AT=json.dumps([at]))
    env.setdefault("VELGRIN_VIEW", "seconds")
    run = work.run("clip.mp4", env=env, after=FIGURE)
    assert run.error is None, run.error
    assert run.extra["readout"] == {at: text}


BAD_READOUT = """
ax = velgrin.ax
for args in (("one", 1.0), (1.0,)):
    try:
        ax.format_coord(*args)
    except Exception as error:
        result.setdefault('raised', []).append((type(error).__name__, str(error)))
result['after'] = ax.format_coord(1.0, 1.0)
"""


def test_a_readout_that_fails_raises_the_interpreter_s_error(work):
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": "seconds"}, after=BAD_READOUT)
    assert run.error is None, run.error
    assert run.extra["raised"] == [("TypeError", "must be real number, not str"),
                                   ("TypeError", "format_coord takes x and y")]
    assert run.extra["after"] == "1 s  1.0 KBps"


def test_a_plain_run_reads_out_the_data_and_keeps_its_names(work):
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    run = work.run("clip.mp4", env={"READ_AT": "[1.0]"}, after=FIGURE)
    viewed = work.run("clip.mp4", env={"READ_AT": "[1.0]", "VELGRIN_VIEW": "seconds"}, after=FIGURE)
    assert run.extra["readout"] == viewed.extra["readout"] == {1.0: "1 s  1.0 KBps"}
    assert run.extra["readout"] != run.extra["matplotlib_readout"]


@pytest.mark.parametrize("unit, factor, rate, amount, column", [
    pytest.param("kbit", 8.192, "kbit/s", "kbit", "kbps", id="kbit"),
    pytest.param("Mbit", 0.008192, "Mbit/s", "Mbit", "Mbps", id="Mbit"),
])
def test_a_unit_multiplies_the_chart_and_the_files_out_and_leaves_the_run_in_kib(work, unit, factor, rate, amount,
                                                                                column):
    times, sizes = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.5], [1000, 2048, 3072, 4095, 5120, 6144, 777]
    work.tool_frames(times, sizes)
    batch = {"VELGRIN_SAVE": "1", "VELGRIN_ALL": "1", "VELGRIN_PEAK": "2"}
    kib = work.run("a.mp4", "b.mp4", env=batch, after=FIGURE)
    (work.root / "bulk_convert_out").rename(work.root / "kib_out")
    other = work.run("a.mp4", "b.mp4", env=dict(batch, VELGRIN_UNIT=unit), after=FIGURE)
    assert kib.error is None and other.error is None, (kib.error, other.error)
    assert other.lines == kib.lines and other.attrs.keys() == kib.attrs.keys()
    assert {k: v for k, v in other.attrs.items() if k not in ("ffprobe",)} == \
        {k: v for k, v in kib.attrs.items() if k not in ("ffprobe",)}
    line, plain = other.extra["figure"]["lines"][0], kib.extra["figure"]["lines"][0]
    exact = [v * 8192 / (1000 if unit == "kbit" else 1_000_000) for v in plain[1]]
    assert line[1] == exact and exact == pytest.approx([v * factor for v in plain[1]], rel=1e-15)
    assert other.extra["figure"]["ylabel"] == rate
    mean = statistics.fmean(exact)
    shown = round(mean, 2) if unit == "Mbit" else round(mean)
    assert line[3] == f"a.mp4 (Avg: {shown}{rate})"

    def read(folder, name):
        with open(work.root / folder / name, encoding="utf-8") as saved:
            return list(csv.reader(saved))
    kib_rows, rows = read("kib_out", "a.bitrate.csv"), read("bulk_convert_out", "a.bitrate.csv")
    assert rows[0] == ["second", amount] and kib_rows[0] == ["second", "KiB"]
    assert [float(r[1]) for r in rows[1:]] == [float(r[1]) * 8192 / (1000 if unit == "kbit" else 1e6)
                                               for r in kib_rows[1:]]
    kib_summary, summary = read("kib_out", "summary.csv"), read("bulk_convert_out", "summary.csv")
    assert summary[0][5:9] == [f"{amount}_charted", f"{amount}_all", f"average_{column}", f"peak_{column}"]
    assert summary[0][-2:] == [f"peak_2s_{column}", "peak_2s_start"]
    for at in (5, 6, 8, -2):
        assert float(summary[1][at]) == pytest.approx(float(kib_summary[1][at]) * factor, rel=1e-15)


WINDOW = """
fig = velgrin.fig
window = fig.canvas.manager.window
result['window'] = (tuple(map(float, fig.get_size_inches() * fig.dpi)),
                    (window.winfo_screenwidth(), window.winfo_screenheight()))
"""


@pytest.mark.parametrize("long", [True, False], ids=["long-suits-the-screen", "short-as-matplotlib-opens-it"])
def test_the_window_of_a_long_chart_suits_the_screen(work, display, long):
    work.tool_frames(LONG if long else [0.0, 0.5, 1.5, 2.5], LONG_SIZES if long else [1024] * 4)
    env = {"DISPLAY": display, "VELGRIN_CLOCK": "1"}
    probe = "import sys; from matplotlib import _c_internal_utils as u; sys.exit(not u.display_is_valid())"
    deadline = time.monotonic() + HANG
    while subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, **env), timeout=HANG).returncode:
        assert time.monotonic() < deadline, f"Matplotlib never found the display {display}"
        time.sleep(0.2)
    # The window is measured, not shown: show returns at once.
    before = "import matplotlib.pyplot as plt\nplt.show = lambda *args, **kwargs: None\n"
    for attempt in range(3):
        run = work.run("film.mp4", env=env, backend="TkAgg", before=before, after=WINDOW)
        if run.error is None or attempt == 2 or "headless" not in run.error[1]:
            break
    assert run.error is None, run.error
    (width, height), (screen_width, screen_height) = run.extra["window"]
    if long:
        assert (width, height) == pytest.approx((0.85 * screen_width, 0.75 * screen_height), abs=1)
    else:
        assert (width, height) == (640, 480)


@pytest.mark.parametrize("view", ["frames", "gop"])
def test_a_range_shows_that_stretch_in_every_view(work, view):
    work.tool_output(FRAMES)
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": view, "VELGRIN_RANGE": "0:30-45"}, after=FIGURE)
    assert run.error is None, run.error
    figure = run.extra["figure"]
    assert figure["xlim"] == (30.0, 45.0)
    if view == "frames":
        within = [s for t, s in zip(run["time_list"], run["size_list"]) if 30 <= t <= 45]
    else:
        within = [g[4] for g in run["gop_list"] if g[0] + g[1] > 30 and g[0] < 45]
    assert figure["ylim"] == (0.0, max(within))


def typed_records(frames):
    """Frame records in the tool's layout: (time, bytes, type) each."""
    return "".join(f"[FRAME]\npts_time={t}\npkt_size={size}\npict_type={kind}\n[/FRAME]\n" for t, size, kind in frames)


@pytest.mark.parametrize("frames, differs", [
    # Four seconds of one GOP, then a quarter-second GOP twenty times as busy.
    pytest.param([(t / 4, 1024, "I" if t == 0 else "P") for t in range(16)] +
                 [(4.0, 20480, "I"), (4.25, 1024, "I"), (4.5, 1024, "P")], True, id="a-long-gop-and-a-short"),
    pytest.param([(t / 2, 2048 if t % 4 == 0 else 1024, "I" if t % 4 == 0 else "P") for t in range(16)], False,
                 id="gops-of-one-length"),
    pytest.param([(0.0, 1024, "B"), (0.5, 1024, "P"), (1.0, 1024, "P"), (1.5, 1024, "P"), (2.0, 16384, "I"),
                  (2.5, 1024, "P")], True, id="frames-before-the-first-key-frame"),
])
def test_the_gop_average_is_the_kib_of_all_gops_over_their_duration(work, frames, differs):
    work.tool_output(typed_records(frames))
    run = work.run("clip.mp4", env={"VELGRIN_VIEW": "gop"}, after=FIGURE)
    assert run.error is None, run.error
    gops = plain_gops([(t, size / 1024, kind == "I") for t, size, kind in frames])
    weighted = sum(g[3] for g in gops) / sum(g[1] for g in gops)
    (average,) = [line for line in run.extra["figure"]["lines"] if line[2] == "red"]
    assert average[1] == pytest.approx([weighted, weighted], rel=1e-12)
    assert average[3] == f"Avg weighted by duration: {round(weighted)}KBps" == run.extra["figure"]["legend"][-1]
    # Where the GOPs differ in length, the mean of their rates is another number.
    assert (abs(statistics.fmean(g[4] for g in gops) - weighted) > 0.5) == differs


# Every drawn artist's area under the x axis' seconds, by type: a step a
# second gives each second's KiB a second's width.
AREAS = """
import matplotlib.patches as mp
ax = velgrin.ax
def area(path):
    v = path.vertices
    return abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(v, list(v[1:]) + [v[0]]))) / 2
result['areas'] = {p.get_label().split(' ')[0]: area(p.get_path()) for p in ax.patches
                   if isinstance(p, mp.StepPatch) and p.get_fill()}
result['typed'] = {k: list(v) for k, v in velgrin.typed_totals.items()}
result['widths'] = sorted({round(float(b - a), 9) for p in ax.patches if isinstance(p, mp.StepPatch)
                           for a, b in zip(p.get_data().edges, p.get_data().edges[1:])})
"""


@pytest.mark.parametrize("frames", [
    # A key frame of 103 KiB in the first second, small frames after it.
    pytest.param([(0.0, 103 * 1024, "I")] + [(t / 4, 2048, "P") for t in range(1, 20)], id="a-first-second-key-frame"),
    pytest.param([(t / 5, 8192 if t % 10 == 0 else 1024, "I" if t % 10 == 0 else "PB"[t % 2]) for t in range(40)],
                 id="a-key-frame-every-two-seconds"),
    pytest.param([(t / 2, 1024, "P") for t in range(4)] + [(2.0, 50 * 1024, "I"), (2.5, 1024, "P"), (3.5, 1024, "P")],
                 id="one-key-frame-mid-film"),
])
def test_typed_seconds_are_steps_a_second_wide(work, frames):
    work.tool_output(typed_records(frames))
    run = work.run("clip.mp4", env={"VELGRIN_TYPES": "1"}, after=AREAS)
    assert run.error is None, run.error
    assert run.extra["widths"] == [1.0]
    # Each type's area is its KiB of the charted seconds times one second.
    for kind, per_second in run.extra["typed"].items():
        assert run.extra["areas"][kind] == pytest.approx(sum(per_second), rel=1e-9), kind


@pytest.mark.parametrize("env, outside", [
    pytest.param({}, False, id="the-whole-film"),
    pytest.param({"VELGRIN_RANGE": "20:00-30:00"}, False, id="a-range-that-holds-the-peak"),
    pytest.param({"VELGRIN_RANGE": "-10:00"}, True, id="a-range-before-the-peak"),
    pytest.param({"VELGRIN_RANGE": "40:00-"}, True, id="a-range-after-the-peak"),
    pytest.param({"VELGRIN_RANGE": "40:00-", "VELGRIN_TYPES": "1"}, True, id="typed-a-range-after-the-peak"),
    pytest.param({"VELGRIN_CLOCK": "1"}, False, id="clock"),
])
def test_the_peak_band_lies_behind_the_data_and_says_when_the_range_leaves_it_out(work, env, outside):
    work.tool_frames(LONG, LONG_SIZES)
    run = work.run("film.mp4", env=dict(env, VELGRIN_PEAK="5"), after=FIGURE)
    assert run.error is None, run.error
    figure = run.extra["figure"]
    ((label, x, width),) = figure["spans"]
    assert x == run["peak"][0] - 0.5 and width == 5.0
    assert label.endswith(" (outside the range shown)") == outside
    assert figure["span_zorders"][0] < min(figure["data_zorders"])


# A film of 25 frames a second lasting m:ss, its last frame one frame
# before its end.
def film_of(minutes, seconds):
    return [t / 25 for t in range(25 * (60 * minutes + seconds))]


@pytest.mark.parametrize("times, long", [
    pytest.param(film_of(9, 59), False, id="9:59"),
    pytest.param(film_of(10, 0), True, id="10:00"),
    pytest.param(film_of(10, 1), True, id="10:01"),
])
def test_a_chart_of_ten_minutes_or_more_is_a_long_one(work, times, long):
    work.tool_frames(times, [1024] * len(times))
    run = work.run("film.mp4", env={"VELGRIN_CLOCK": "1", "READ_AT": "[75.0]"}, after=FIGURE)
    assert run.error is None, run.error
    figure = run.extra["figure"]
    assert figure["xlabel"] == ("time (m:ss)" if long else "time")
    assert run.extra["readout"] == {75.0: ("1:15" if long else "75 s") + "  25.0 KBps"}


@pytest.mark.parametrize("launcher", ["launch_quick.py", "launch_bulk.py"])
def test_the_quick_launchers_label_a_long_film_in_clock_times(work, launcher):
    make_clip(work.root / "film.mp4", "-f", "lavfi", "-i", "testsrc=duration=660:size=32x32:rate=1",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    (work.root / launcher).write_text((REPO / launcher).read_text())
    done = run_python(f"import runpy, sys; sys.argv = [{launcher!r}, 'film.mp4']; "
                      f"sys.orig_argv = [sys.executable, {launcher!r}, 'film.mp4']; "
                      f"runpy.run_path({launcher!r}, run_name='__main__'); "
                      "import velgrin; print(velgrin.ax.get_xlabel())", work.root)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "time (m:ss)"
