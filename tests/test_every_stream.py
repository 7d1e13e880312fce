"""Every stream of a file in one packet run (VELGRIN_STREAM=all), stacked by
stream, and the stream's facts beside the measured figures (VELGRIN_FACTS=1),
against what the probe tool itself says of the same clips in JSON."""
import csv
import json
import math
import re
import subprocess
from collections import defaultdict
from fractions import Fraction

import pytest

from conftest import HANG, make_clip

PACKETS = {"VELGRIN_PROBE": "packets"}
ALL = {"VELGRIN_PROBE": "packets", "VELGRIN_STREAM": "all"}
PICTURE = ["-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=25"]
SECOND_PICTURE = ["-f", "lavfi", "-i", "testsrc2=duration=4:size=160x120:rate=25"]
SOUND = ["-f", "lavfi", "-i", "sine=frequency=440:duration=4"]
OTHER_SOUND = ["-f", "lavfi", "-i", "sine=frequency=880:duration=4"]
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"]
SUBTITLES = """1
00:00:00,500 --> 00:00:01,500
Hello

2
00:00:02,000 --> 00:00:03,200
pts_time=9 size=99999

"""

STREAMS = """
result['stream_totals'] = {k: list(v) for k, v in velgrin.stream_totals.items()}
result['stream_list'] = list(velgrin.stream_list)
"""


@pytest.fixture(scope="module")
def subtitles(tmp_path_factory):
    # A cue whose text looks like packet keys: it must count as its bytes.
    path = tmp_path_factory.mktemp("subtitles") / "cues.srt"
    path.write_text(SUBTITLES)
    return path


def film_with_tracks(path, subtitles):
    """H.264, AAC and AC-3 sound, SRT subtitles, in Matroska."""
    return make_clip(path, *PICTURE, *SOUND, *OTHER_SOUND, "-i", str(subtitles), "-map", "0", "-map", "1",
                     "-map", "2", "-map", "3", *H264, "-c:a:0", "aac", "-c:a:1", "ac3", "-c:s", "srt")


def two_programs(path, _):
    """An MPEG-TS with two programs, each a picture and its sound."""
    return make_clip(path, *PICTURE, *SOUND, *SECOND_PICTURE, *OTHER_SOUND, "-map", "0", "-map", "1", "-map", "2",
                     "-map", "3", *H264, "-c:a", "mp2", "-program", "title=one:st=0:st=1",
                     "-program", "title=two:st=2:st=3")


def data_track(path, _):
    """An MP4 with a timecode (data) track beside its picture."""
    return make_clip(path, *PICTURE, *H264, "-timecode", "00:00:10:00", "-write_tmcd", "1")


CLIPS = [
    pytest.param(film_with_tracks, "film.mkv", ["v:0 h264", "a:0 aac", "a:1 ac3", "s:0 subrip"], id="mkv-4-tracks"),
    pytest.param(two_programs, "two.ts", ["v:0 h264", "a:0 mp2", "v:1 h264", "a:1 mp2"], id="ts-two-programs"),
    pytest.param(data_track, "timecode.mp4", ["v:0 h264", "d:0 unknown"], id="mp4-data-track"),
]


def tool_json(path, *entries):
    done = subprocess.run(["ffprobe", "-v", "error", *entries, "-of", "json", str(path)], check=True,
                          capture_output=True, text=True, timeout=HANG)
    return json.loads(done.stdout)


def tool_packets(path):
    """The tool's packets of every stream, each (time, bytes, stream label), in
    presentation order; the label as the legend names the stream."""
    described = tool_json(path, "-show_packets", "-show_streams")
    kinds = {"video": "v", "audio": "a", "subtitle": "s", "data": "d", "attachment": "t"}
    labels, among = {}, defaultdict(int)
    for stream in sorted(described["streams"], key=lambda s: s["index"]):
        kind = kinds[stream["codec_type"]]
        labels[stream["index"]] = f"{kind}:{among[kind]} {stream.get('codec_name', 'unknown')}"
        among[kind] += 1
    packets, previous = [], 0.0
    for packet in described["packets"]:
        time = float(packet.get("pts_time", packet.get("dts_time", previous)))
        previous = time + float(packet.get("duration_time", 0.0))
        if "D" not in packet["flags"]:
            packets.append((time, int(packet["size"]), labels[packet["stream_index"]]))
    packets.sort(key=lambda p: p[0])  # stable: equal times keep the tool's order
    return packets, labels


def bytes_per_second(packets):
    """Each charted second's bytes, by stream: second k holds the times above
    k - 1 up to k (the first also those before), and only the seconds that end
    before the last packet are charted."""
    last = packets[-1][0]
    seconds = [defaultdict(int) for _ in range(max(0, math.ceil(last) - 1))]
    for time, size, label in packets:
        k = max(1, math.ceil(time))
        if k - 1 < len(seconds):
            seconds[k - 1][label] += size
    return seconds


@pytest.mark.parametrize("make, name, labels", CLIPS)
def test_every_stream_is_read_in_one_run_and_each_second_is_the_sum_of_its_packets(work, subtitles, make, name,
                                                                                    labels):
    make(work.root / name, subtitles)
    run = work.run(name, env=ALL, after=STREAMS)
    assert run.returncode == 0, run.stderr
    assert run.lines[0] == (f'ffprobe -show_streams -i "{name}" -show_entries stream=index,codec_type,codec_name,'
                            "duration:packet=stream_index,pts_time,dts_time,duration_time,size,flags")
    packets, _ = tool_packets(work.root / name)
    assert run["time_list"] == [t for t, _, _ in packets]
    assert run["size_list"] == [s / 1024 for _, s, _ in packets]
    assert run.extra["stream_list"] == [label for _, _, label in packets]
    totals = run.extra["stream_totals"]
    assert list(totals) == labels
    seconds = bytes_per_second(packets)
    assert len(run["summed_list"]) == len(seconds)
    for at, second in enumerate(seconds):
        assert run["summed_list"][at] == sum(second.values()) / 1024
        assert {label: totals[label][at] for label in labels} == {label: second[label] / 1024 for label in labels}
        assert sum(totals[label][at] for label in labels) == run["summed_list"][at]
    # Lines 2 to 7 are the whole file's.
    assert run.lines[1:] == [f"('duration: ', {packets[-1][0]!r})", f"('time length: ', {len(packets)})",
                             f"('size length:', {len(packets)})", str(len(seconds)),
                             repr(sum(run["summed_list"])), repr(sum(s for _, s, _ in packets) / 1024)]


STACK = """
import matplotlib.patches as mp
fig, ax = velgrin.fig, velgrin.ax
fig.canvas.draw()
steps = [p for p in ax.patches if isinstance(p, mp.StepPatch)]  # a step a second, the outline unfilled
result['legend'] = [t.get_text() for t in ax.get_legend().get_texts()]
result['fills'] = [tuple(map(float, s.get_facecolor())) for s in steps if s.get_fill()]
result['title'] = ax.get_title()
result['ylabel'] = ax.get_ylabel()
result['lines'] = [(list(map(float, s.get_data().values)), s.get_linestyle()) for s in steps if not s.get_fill()] + \
    [(list(map(float, l.get_ydata())), l.get_linestyle()) for l in ax.get_lines()]
result['xlim'] = tuple(map(float, ax.get_xlim()))
"""


@pytest.mark.parametrize("unit, factor, rate", [
    pytest.param({}, 1, "KBps", id="KiB"),
    pytest.param({"VELGRIN_UNIT": "kbit"}, 8.192, "kbit/s", id="kbit"),
])
def test_the_chart_stacks_each_stream_in_its_own_colour_under_the_total_and_its_average(work, subtitles, unit,
                                                                                        factor, rate):
    film_with_tracks(work.root / "film.mkv", subtitles)
    run = work.run("film.mkv", env={**ALL, **unit, "VELGRIN_SAVE": "1"}, after=STACK + STREAMS)
    assert run.returncode == 0, run.stderr
    totals = run.extra["stream_totals"]
    charted = sum(run["summed_list"])
    shares = [f"{label} ({100 * sum(values) / charted:.1f}%)" for label, values in totals.items()]
    average = sum(run["summed_list"]) / len(run["summed_list"]) * factor
    assert run.extra["legend"] == [*shares, f"Avg: {round(average)}{rate}"]
    assert len(set(run.extra["fills"])) == len(totals) == 4
    assert run.extra["title"] == "film.mkv (every stream)"
    (outline, _), (mean, dashes) = run.extra["lines"]
    assert outline == pytest.approx([t * factor for t in run["summed_list"]])
    assert mean == pytest.approx([average] * 2) and dashes == "--"
    with open(work.root / "bulk_convert_out" / "film.all.bitrate.csv", newline="") as saved:
        rows = list(csv.reader(saved))
    assert rows[0] == ["second", "KiB" if not unit else "kbit", *totals]
    for at, row in enumerate(rows[1:]):
        assert float(row[1]) == pytest.approx(run["summed_list"][at] * factor)
        assert [float(v) for v in row[2:]] == pytest.approx([v[at] * factor for v in totals.values()])
    assert (work.root / "bulk_convert_out" / "film.all.bitrate.png").stat().st_size > 0


def test_the_peak_is_over_the_total_and_the_range_shows_a_stretch(work, subtitles):
    film_with_tracks(work.root / "film.mkv", subtitles)
    run = work.run("film.mkv", env={**ALL, "VELGRIN_PEAK": "2", "VELGRIN_RANGE": "1-3"}, after=STACK)
    assert run.returncode == 0, run.stderr
    summed = run["summed_list"]
    pairs = [(summed[at] + summed[at + 1]) / 2 for at in range(len(summed) - 1)]
    best = max(range(len(pairs)), key=lambda at: (pairs[at], -at))
    assert run["peak"] == (best, pytest.approx(pairs[best]))
    assert run.extra["xlim"] == (1.0, 3.0)
    assert any(text.startswith("Peak over 2 s:") for text in run.extra["legend"])


@pytest.mark.parametrize("env, message", [
    pytest.param({"VELGRIN_STREAM": "all"},
                 "VELGRIN_STREAM=all reads the packets of every stream, which the frame probe cannot (it decodes "
                 "one stream): use the packet probe, VELGRIN_PROBE=packets (or native), or drop the file onto "
                 "launch_quick.py", id="frame-probe"),
    pytest.param({**ALL, "VELGRIN_TYPES": "1"},
                 "VELGRIN_STREAM=all stacks each second by stream, and VELGRIN_TYPES=1 by frame type", id="types"),
    pytest.param({**ALL, "VELGRIN_VIEW": "gop"},
                 "VELGRIN_STREAM=all charts the seconds of every stream stacked, and VELGRIN_VIEW=gop draws one "
                 "stream's groups of pictures", id="gop-view"),
])
def test_what_every_stream_cannot_do_is_refused_before_the_tool_runs(work, env, message):
    work.tool_frames([0.0, 1.0, 2.0], [100, 100, 100])
    run = work.run("clip.mp4", env=env)
    assert run.error[0] == "ValueError" and message in run.error[1]
    assert work.tool_calls == []


@pytest.mark.parametrize("make, name", [pytest.param(c.values[0], c.values[1], id=c.id) for c in CLIPS])
def test_a_batch_of_every_stream_stacks_each_file_and_compares_the_totals(work, subtitles, make, name):
    make(work.root / name, subtitles)
    film_with_tracks(work.root / "other.mkv", subtitles)
    run = work.run(name, "other.mkv", env={**ALL, "VELGRIN_ALL": "1", "VELGRIN_SAVE": "1"}, after=STACK)
    assert run.returncode == 0, run.stderr
    out = work.root / "bulk_convert_out"
    stem = name.rsplit(".", 1)[0]
    for saved in (f"{stem}.all.bitrate.png", f"{stem}.all.bitrate.csv", "other.all.bitrate.png", "summary.all.png",
                  "summary.all.csv"):
        assert (out / saved).exists(), saved
    # The comparison chart draws each file's total.
    lines = [values for values, style in run.extra["lines"] if style != "--"]
    assert len(lines) == 2


def declared_facts(path, stream=None):
    """What the tool's JSON says of the stream (or of the file)."""
    described = tool_json(path, "-show_streams", "-show_format", *(["-select_streams", stream] if stream else []))
    return described["streams"][0], described["format"]


def kbit(bits):
    return f"{math.floor(float(bits) / 1000 + 0.5):,} kbit/s"


def clock(seconds):
    centis = round(float(seconds) * 100)
    return f"{centis // 360000}:{centis // 6000 % 60:02}:{centis // 100 % 60:02}.{centis % 100:02}"


def measured(run):
    """The chart's average in kbit/s."""
    summed = run["summed_list"]
    return sum(summed) / len(summed) * 8.192


FACTS = {"VELGRIN_FACTS": "1"}
MP4 = [*PICTURE, *SOUND, *H264, "-b:v", "300k", "-c:a", "aac"]


@pytest.mark.parametrize("probe", [pytest.param({}, id="frames"), pytest.param(PACKETS, id="packets")])
@pytest.mark.parametrize("name, making, declares", [
    pytest.param("declared.mp4", MP4, "stream", id="mp4-stream-declares"),
    pytest.param("tagged.mkv", [*MP4, "-metadata:s:v:0", "BPS=4512000"], "tag", id="mkv-bps-tag"),
    pytest.param("bare.mkv", MP4, "file", id="mkv-only-the-file-declares"),
    # A tag past any real rate is no declaration (it once printed "-0 kbit/s").
    pytest.param("absurd.mkv", [*MP4, "-metadata:s:v:0", "BPS=1e40"], "file", id="mkv-bps-tag-past-any-rate"),
])
def test_the_facts_line_names_the_stream_and_the_last_line_sets_the_measured_beside_the_declared(
        work, probe, name, making, declares):
    make_clip(work.root / name, *making)
    run = work.run(name, env={**probe, **FACTS})
    assert run.returncode == 0, run.stderr
    entries = run.lines[0].split("-show_entries ")[1]
    assert entries.startswith("stream=index,codec_type,codec_name,profile,width,height,r_frame_rate,"
                              "avg_frame_rate,bit_rate,duration:") and entries.endswith(":format=duration,bit_rate")
    stream, container = declared_facts(work.root / name, "v:0")
    rate = Fraction(stream["avg_frame_rate"])
    said = [line for line in run.stderr.splitlines() if line.startswith(f"{name}: ")]
    opening = (f"{name}: {stream['codec_name']} {stream['profile']}, {stream['width']}x{stream['height']}, "
               f"{float(rate):g} fps, {clock(container['duration'])}")
    figure = {"stream": stream.get("bit_rate"), "tag": stream.get("tags", {}).get("BPS")}.get(declares)
    average = measured(run)
    if figure:
        assert said[0] == f"{opening}, declares {kbit(figure)}"
        percent = 100 * (average * 1000 - float(figure)) / float(figure)
        assert said[1] == f"{name}: measured {kbit(average * 1000)} on average, declared {kbit(figure)}: {percent:+.1f}%"
    else:
        whole = kbit(container["bit_rate"])
        assert said[0] == f"{opening}, the file declares {whole} for all its streams"
        assert said[1] == (f"{name}: measured {kbit(average * 1000)} on average; the stream declares no bit rate "
                           f"(the file declares {whole} for all its streams)")
    assert len(said) == 2
    assert run.lines[1:] == work.run(name, env=probe).lines[1:]


def test_every_stream_with_the_facts_compares_with_the_file_s_own_rate(work, subtitles):
    film_with_tracks(work.root / "film.mkv", subtitles)
    run = work.run("film.mkv", env={**ALL, **FACTS})
    assert run.returncode == 0, run.stderr
    _, container = declared_facts(work.root / "film.mkv")
    said = [line for line in run.stderr.splitlines() if line.startswith("film.mkv: ")]
    assert said[0] == ("film.mkv: 4 streams: v:0 h264 High 160x120 25 fps, a:0 aac LC, a:1 ac3, s:0 subrip; "
                       f"{clock(container['duration'])}, declares {kbit(container['bit_rate'])}")
    average = measured(run)
    percent = 100 * (average * 1000 - float(container["bit_rate"])) / float(container["bit_rate"])
    assert said[1] == (f"film.mkv: measured {kbit(average * 1000)} on average, declared "
                       f"{kbit(container['bit_rate'])}: {percent:+.1f}%")


def test_a_batch_with_the_facts_gains_their_columns_after_the_rest(work):
    make_clip(work.root / "declared.mp4", *MP4)
    make_clip(work.root / "bare.mkv", *MP4)
    (work.root / "broken.mp4").write_bytes(b"not a video")
    run = work.run("declared.mp4", "bare.mkv", "broken.mp4",
                   env={**PACKETS, **FACTS, "VELGRIN_ALL": "1", "VELGRIN_SAVE": "1", "VELGRIN_PEAK": "2"})
    assert run.returncode == 0, run.stderr
    with open(work.root / "bulk_convert_out" / "summary.csv", newline="") as saved:
        rows = list(csv.reader(saved))
    assert rows[0][-7:] == ["peak_2s_KBps", "peak_2s_start", "codec", "width", "height", "fps", "declared_kbps"]
    stream, _ = declared_facts(work.root / "declared.mp4", "v:0")
    assert rows[1][-5:] == ["h264", "160", "120", "25.0", repr(int(stream["bit_rate"]) / 1000)]
    assert rows[2][-5:] == ["h264", "160", "120", "25.0", ""]
    assert rows[3][-5:] == [""] * 5


def test_without_the_settings_the_run_is_the_plain_one(work, subtitles):
    film_with_tracks(work.root / "film.mkv", subtitles)
    run = work.run("film.mkv", env=PACKETS)
    assert run.lines[0] == ('ffprobe -select_streams v:0 -show_streams -i "film.mkv" -show_entries '
                            "stream=duration:packet=pts_time,dts_time,duration_time,size,flags")
    assert "stream_totals" not in run.attrs and "stream_list" not in run.attrs
    assert not [line for line in run.stderr.splitlines() if line.startswith("film.mkv: ")]


RUNS = """
result['runs'] = [{k: (dict(v) if isinstance(v, dict) else v) for k, v in entry.items() if k != 'error'}
                  for entry in velgrin.runs]
"""


def test_a_batch_of_every_stream_takes_the_unit_the_peak_and_the_range_over_the_totals(work, subtitles):
    film_with_tracks(work.root / "film.mkv", subtitles)
    two_programs(work.root / "two.ts", subtitles)
    env = {**ALL, "VELGRIN_ALL": "1", "VELGRIN_SAVE": "1", "VELGRIN_UNIT": "kbit", "VELGRIN_PEAK": "2",
           "VELGRIN_RANGE": "1-3"}
    run = work.run("film.mkv", "two.ts", env=env, after=STACK + RUNS)
    assert run.returncode == 0, run.stderr
    with open(work.root / "bulk_convert_out" / "summary.all.csv", newline="") as saved:
        rows = list(csv.DictReader(saved))
    runs = run.extra["runs"]
    assert [entry["path"] for entry in runs] == ["film.mkv", "two.ts"]
    for entry, row in zip(runs, rows):
        summed = entry["summed_list"]
        # Each second's total is the sum of its streams'.
        assert [sum(parts) for parts in zip(*entry["stream_totals"].values())] == summed
        drawn = summed[1:] if row["file"] == "two.ts" else summed  # the transport stream starts at 1.4 s
        pairs = [(drawn[at] + drawn[at + 1]) / 2 for at in range(len(drawn) - 1)]
        assert float(row["peak_2s_kbps"]) == pytest.approx(max(pairs) * 8.192)
        assert float(row["kbit_charted"]) == pytest.approx(sum(summed) * 8.192)
    assert run.extra["xlim"] == (1.0, 3.0)
    drawn_lines = [values for values, style in run.extra["lines"] if style != "--"]
    assert drawn_lines[0] == pytest.approx([t * 8.192 for t in runs[0]["summed_list"]])


NATIVE = {"VELGRIN_PROBE": "native"}


@pytest.mark.parametrize("make, name, labels", CLIPS)
def test_the_native_reader_reads_every_stream_as_the_packet_probe_does(work, subtitles, make, name, labels):
    make(work.root / name, subtitles)
    packets = work.run(name, env=ALL, after=STREAMS)
    native = work.run(name, env={**ALL, **NATIVE}, after=STREAMS)
    assert native.returncode == 0, native.stderr
    assert re.fullmatch(rf'libavformat [\d.]+ read the packets of every stream of "{re.escape(name)}"', native.lines[0])
    for listed in ("time_list", "size_list", "summed_list"):
        assert native[listed] == packets[listed], listed
    assert native.extra["stream_list"] == packets.extra["stream_list"]
    assert native.extra["stream_totals"] == packets.extra["stream_totals"]
    assert list(native.extra["stream_totals"]) == labels
    assert native.lines[1:] == packets.lines[1:]


def facts_said(run, name):
    return [line for line in run.stderr.splitlines() if line.startswith(f"{name}: ")]


@pytest.mark.parametrize("name, making, every", [
    pytest.param("declared.mp4", MP4, False, id="mp4"),
    pytest.param("tagged.mkv", [*MP4, "-metadata:s:v:0", "BPS=4512000"], False, id="mkv-bps-tag"),
    pytest.param("bare.mkv", MP4, False, id="mkv"),
    pytest.param("bare.mkv", MP4, True, id="mkv-every-stream"),
])
def test_the_native_reader_says_the_facts_the_tool_says(work, name, making, every):
    make_clip(work.root / name, *making)
    stream = {"VELGRIN_STREAM": "all"} if every else {}
    packets = work.run(name, env={**PACKETS, **FACTS, **stream})
    native = work.run(name, env={**NATIVE, **FACTS, **stream})
    assert native.returncode == 0, native.stderr
    assert len(facts_said(packets, name)) == 2
    assert facts_said(native, name) == facts_said(packets, name)
