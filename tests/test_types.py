"""Frame types (VELGRIN_TYPES=1) and other streams (VELGRIN_STREAM): each
second split by I, P and B frames (or key and other packets), checked on
real clips against a plain reading of the tool's own JSON output, the plain
run's values left as they are, the stacked chart, the saved columns, the
batch summary and the settings' errors."""
import csv
import json
import math
import shutil
import subprocess

import pytest

from conftest import HANG, make_clip

TYPES = {"VELGRIN_TYPES": "1"}
SMALL = "duration=6:size=160x120:rate=25"
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"]
HEVC = ["-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:keyint=25:min-keyint=25:bframes=2"]
VP9 = ["-c:v", "libvpx-vp9", "-g", "25", "-deadline", "realtime", "-cpu-used", "8"]

# name, how ffmpeg makes it, the stream charted
CLIPS = [
    pytest.param("h264.mp4", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", *H264], "v:0", id="h264-b-frames-fixed-gop"),
    pytest.param("hevc.mp4", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", *HEVC], "v:0", id="hevc"),
    pytest.param("vp9.webm", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", *VP9], "v:0", id="vp9"),
    pytest.param("audio.mp4", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", "-f", "lavfi", "-i", "sine=duration=6",
                               *H264, "-c:a", "aac", "-shortest"], "a:0", id="aac-audio-track"),
    pytest.param("two.mkv", ["-f", "lavfi", "-i", f"testsrc2={SMALL}", "-f", "lavfi", "-i",
                             "testsrc=duration=6:size=320x240:rate=30", "-map", "0", "-map", "1", *H264], "v:1",
                 id="second-video-stream"),
]

CHART = """
import matplotlib.collections as mc
import matplotlib.patches as mp
ax = velgrin.ax
steps = [p for p in ax.patches if isinstance(p, mp.StepPatch)]
if steps:  # each type a filled step a second, the total's outline over them
    fills = [s for s in steps if s.get_fill()]
    (outline,) = [s for s in steps if not s.get_fill()]
    assert all(list(s.get_data().edges) == list(outline.get_data().edges) for s in fills)
    edges = list(outline.get_data().edges)
    assert all(b - a == 1.0 for a, b in zip(edges, edges[1:]))  # a second wide
    xs = [e + 0.5 for e in edges[:-1]]
    tops = [dict(zip(xs, map(float, s.get_data().values))) for s in fills]
    bottoms = [dict(zip(xs, map(float, s.get_data().baseline))) for s in fills]
    assert all(b == dict.fromkeys(xs, 0.0) if n == 0 else b == tops[n - 1] for n, b in enumerate(bottoms))
    drawn = list(map(float, outline.get_data().values))
else:  # the plain chart: a line and the fill under it
    fills = [c for c in ax.collections if isinstance(c, mc.PolyCollection)]
    def top(fill):
        vertices = fill.get_paths()[0].vertices
        best = {}
        for x, y in vertices:
            best[float(x)] = max(best.get(float(x), -1.0), float(y))
        return best
    tops = [top(f) for f in fills]
    xs = list(ax.get_lines()[0].get_xdata())
    drawn = [float(y) for y in ax.get_lines()[0].get_ydata()]
result['typed'] = {k: list(v) for k, v in getattr(velgrin, 'typed_totals', {}).items()}
result['chart'] = dict(fills=tops, labels=[f.get_label() for f in fills], drawn=drawn,
                       xs=[int(x) for x in xs], steps=bool(steps),
                       legend=[t.get_text() for t in ax.get_legend().get_texts()], title=ax.get_title())
"""

def tool_json(path, stream, entries, section):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries,
                           "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=HANG)
    return json.loads(done.stdout)[section]


def plain_reading(path, stream, probe):
    """(time, KiB, type) of each frame or packet, as the run orders them."""
    if probe == "frames":
        return [(float(f["pts_time"]), int(f["pkt_size"]) / 1024, f.get("pict_type", "?"))
                for f in tool_json(path, stream, "frame=pts_time,pkt_size,pict_type", "frames")]
    records, previous, step = [], 0.0, 0.0
    for p in tool_json(path, stream, "packet=pts_time,dts_time,duration_time,size,flags", "packets"):
        time = float(p.get("pts_time", p.get("dts_time", previous + step)))
        previous, step = time, float(p.get("duration_time", 0.0))
        if "D" not in p["flags"]:  # marked to be discarded: left out
            records.append((time, int(p["size"]) / 1024, "key" if "K" in p["flags"] else "other"))
    return sorted(records, key=lambda r: r[0])


def per_second(records, seconds):
    """Each type's KiB in each second (s, s+1], the first second from 0."""
    totals = {}
    for time, kib, kind in records:
        second = max(0, math.ceil(time) - 1)
        totals.setdefault(kind, [0.0] * seconds)
        if second < seconds:
            totals[kind][second] += kib
    return totals


def in_type_order(kinds):
    fixed = ["I", "P", "B", "key", "other"]
    return sorted(kinds, key=lambda k: (fixed.index(k) % 3 if k in fixed else 3, k))


@pytest.mark.parametrize("probe", ["frames", "packets"])
@pytest.mark.parametrize("name, making, stream", CLIPS)
def test_each_second_is_split_by_type_as_the_tool_lists_them(work, name, making, stream, probe):
    make_clip(work.root / name, *making)
    settings = {"VELGRIN_PROBE": probe}
    if stream != "v:0":
        settings["VELGRIN_STREAM"] = stream
    typed = work.run(name, env=dict(settings, **TYPES), after=CHART)
    shutil.rmtree(work.root / "bulk_convert_out")  # each run makes the folder anew
    plain = work.run(name, env=settings, after=CHART)
    assert typed.error is None and plain.error is None, (typed.error, plain.error)

    records = plain_reading(work.root / name, stream, probe)
    assert typed["time_list"] == pytest.approx([r[0] for r in records], abs=1e-9) and len(records) > 100
    assert typed["type_list"] == [r[2] for r in records]
    seconds = len(typed["summed_list"])
    expected = per_second(records, seconds)
    assert list(typed.extra["typed"]) == in_type_order(expected)
    assert typed.extra["typed"] == expected
    for second, total in enumerate(typed["summed_list"]):
        assert sum(parts[second] for parts in typed.extra["typed"].values()) == total

    # A typed run's lines and values are the plain run's, but for line 1 and the names it adds.
    assert typed.lines[1:] == plain.lines[1:]
    assert typed.lines[0] == plain.lines[0] + ("" if probe == "packets" else ",pict_type")  # flags always
    added = {"type_list", "typed_totals"}
    differ = {"ffprobe_args", "ffprobe"}
    assert set(typed.attrs) - set(plain.attrs) == added
    assert {k: v for k, v in typed.attrs.items() if k not in added | differ} == \
        {k: v for k, v in plain.attrs.items() if k not in differ}

    # The chart: one fill a type, stacked, the top one at each second's total,
    # a step a second where the plain chart has its point.
    chart, drawn = typed.extra["chart"], typed.extra["chart"]["drawn"]
    assert chart["steps"] and not plain.extra["chart"]["steps"]
    assert drawn == plain.extra["chart"]["drawn"] and chart["xs"] == plain.extra["chart"]["xs"]
    start = chart["xs"][0]
    charted = sum(drawn)
    shares = {kind: sum(parts[start:]) / charted for kind, parts in expected.items()}
    assert chart["labels"] == [f"{kind} ({100 * shares[kind]:.1f}%)" for kind in in_type_order(expected)]
    assert [chart["fills"][-1][float(x)] for x in chart["xs"]] == pytest.approx(drawn, rel=1e-12)
    assert chart["legend"][-1] == plain.extra["chart"]["legend"][-1]  # the average
    assert chart["title"] == (name if stream == "v:0" else f"{name} (stream {stream})")


@pytest.mark.parametrize("name, making", [CLIPS[0].values[:2], CLIPS[1].values[:2]], ids=["h264", "hevc"])
def test_the_i_frames_are_the_key_packets(work, name, making):
    make_clip(work.root / name, *making)
    frames = work.run(name, env=dict(TYPES, VELGRIN_PROBE="frames"))
    packets = work.run(name, env=dict(TYPES, VELGRIN_PROBE="packets"))
    assert frames.error is None and packets.error is None
    i_frames = [t for t, kind in zip(frames["time_list"], frames["type_list"]) if kind == "I"]
    key_packets = [t for t, kind in zip(packets["time_list"], packets["type_list"]) if kind == "key"]
    assert i_frames == pytest.approx(key_packets) and len(i_frames) == 6  # a key frame a second
    assert set(frames["type_list"]) == {"I", "P", "B"}


# What the tool's records give: frame types other than I, P and B counted
# under their own letters, a frame without a type as "?", packets told key or
# other by their flags and sorted into presentation order with their types.
RECORDS = [
    pytest.param("frames", "[FRAME]\npts_time=0.5\npkt_size=1024\npict_type=I\n[/FRAME]\n"
                           "[FRAME]\npts_time=0.9\npkt_size=2048\npict_type=S\n[/FRAME]\n"
                           "[FRAME]\npts_time=1.5\npkt_size=512\n[/FRAME]\n"
                           "[FRAME]\npts_time=1.7\npkt_size=1024\npict_type=?\n[/FRAME]\n"
                           "[FRAME]\npts_time=2.5\npkt_size=1024\npict_type=B\n[/FRAME]\n",
                 ["I", "S", "?", "?", "B"], {"I": [1.0, 0.0], "B": [0.0, 0.0], "?": [0.0, 1.5], "S": [2.0, 0.0]},
                 id="other-letters-and-no-type"),
    pytest.param("packets", "[PACKET]\npts_time=0.0\ndts_time=-0.1\nsize=2048\nflags=K__\n[/PACKET]\n"
                            "[PACKET]\npts_time=1.2\ndts_time=0.0\nsize=1024\nflags=___\n[/PACKET]\n"
                            "[PACKET]\npts_time=0.6\ndts_time=0.1\nsize=512\nflags=__C\n[/PACKET]\n"
                            "[PACKET]\npts_time=2.0\ndts_time=0.2\nsize=1024\nflags=K_\n[/PACKET]\n"
                            "[PACKET]\npts_time=2.6\ndts_time=0.3\nsize=1024\nflags=__\n[/PACKET]\n",
                 ["key", "other", "other", "key", "other"], {"key": [2.0, 1.0], "other": [0.5, 1.0]},
                 id="packets-sorted-with-their-flags"),
]


@pytest.mark.parametrize("probe, output, types, totals", RECORDS)
def test_types_from_the_records(work, probe, output, types, totals):
    work.tool_output(output)
    run = work.run("clip.mp4", env=dict(TYPES, VELGRIN_PROBE=probe, VELGRIN_SAVE="1"), after=CHART)
    assert run.error is None, run.error
    assert run["type_list"] == types
    assert run.extra["typed"] == totals
    # The saved totals gain a column a type, each row's parts adding up to its total.
    with open(work.root / "bulk_convert_out" / "clip.bitrate.csv", encoding="utf-8") as saved:
        rows = list(csv.reader(saved))
    assert rows[0] == ["second", "KiB", *totals]
    assert len(rows) == 1 + len(run["summed_list"])
    for second, row in enumerate(rows[1:]):
        assert [float(v) for v in row[1:]] == [run["summed_list"][second], *(t[second] for t in totals.values())]
        assert sum(float(v) for v in row[2:]) == float(row[1])


def test_a_batch_splits_every_file_and_sums_up_the_shares(work):
    make_clip(work.root / "one.mp4", *CLIPS[0].values[1])
    make_clip(work.root / "two.mp4", "-f", "lavfi", "-i", f"testsrc={SMALL}", "-c:v", "libx264", "-bf", "0",
              "-g", "50")
    (work.root / "broken.mp4").write_bytes(b"no video in here\n" * 50)
    run = work.run("one.mp4", "broken.mp4", "two.mp4", env=dict(TYPES, VELGRIN_ALL="1", VELGRIN_SAVE="1"),
                   after="result['runs'] = [{k: v for k, v in r.items() if k != 'error'} for r in velgrin.runs]")
    assert run.error is None, run.error
    with open(work.root / "bulk_convert_out" / "summary.csv", encoding="utf-8") as saved:
        rows = list(csv.DictReader(saved))
    assert list(rows[0])[-5:] == ["error", "share_I", "share_P", "share_B", "drawn_seconds"]
    one, broken, two = rows
    assert broken["share_I"] == broken["share_B"] == "" and broken["error"]
    assert two["share_B"] == "0.0"  # no B-frames in it
    for row, entry in ((one, run.extra["runs"][0]), (two, run.extra["runs"][2])):
        assert set(entry["type_list"]) <= {"I", "P", "B"} and len(entry["type_list"]) == len(entry["time_list"])
        kib = {kind: sum(parts) for kind, parts in entry["typed_totals"].items()}
        total = sum(entry["summed_list"])  # both clips start at 0: every second is charted
        assert {kind: float(row[f"share_{kind}"]) for kind in kib} == pytest.approx(
            {kind: value / total for kind, value in kib.items()}, rel=1e-12)
        assert sum(float(row[f"share_{kind}"]) for kind in "IPB") == pytest.approx(1.0)


@pytest.mark.parametrize("name, value, known", [
    pytest.param("VELGRIN_TYPES", "yes", "set it to 1 to split each second by frame type", id="types-yes"),
    pytest.param("VELGRIN_STREAM", "audio", "set it to a stream as the probe tool's -select_streams", id="a-word"),
    pytest.param("VELGRIN_STREAM", "x:0", "set it to a stream", id="unknown-kind"),
    pytest.param("VELGRIN_STREAM", "a:", "set it to a stream", id="no-index"),
    pytest.param("VELGRIN_STREAM", "a10", "set it to a stream", id="no-colon"),
    pytest.param("VELGRIN_STREAM", "v;0", "set it to a stream", id="another-mark-for-the-colon"),
    pytest.param("VELGRIN_STREAM", "v:-1", "set it to a stream", id="negative-index"),
    pytest.param("VELGRIN_STREAM", "a:0 -show_format", "set it to a stream", id="a-second-word"),
])
def test_a_setting_velgrin_does_not_know_stops_the_run(work, name, value, known):
    work.tool_frames([0.5, 1.5], [100, 100])
    run = work.run("clip.mp4", env={name: value})
    assert run.error[0] == "ValueError"
    assert run.error[1].startswith(f"{name} is set to '{value}', which velgrin does not know: {known}")
    assert run.lines == [] and work.tool_calls == []


def test_a_file_without_the_stream_says_which_stream(work):
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", f"testsrc2={SMALL}", *H264)
    for probe in ("frames", "packets"):
        run = work.run("clip.mp4", env={"VELGRIN_STREAM": "a:0", "VELGRIN_PROBE": probe})
        assert run.lines[0].startswith("ffprobe -select_streams a:0 -show_streams -i \"clip.mp4\"")
        assert run["ffprobe_args"] == run.lines[0]
        assert run.error[:2] == ("IndexError", "no frames of stream a:0 were read from 'clip.mp4': the probe "
                                               "tool exited with status 0 (a file without such a stream gives "
                                               "no frames)")
