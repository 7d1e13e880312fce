"""The opt-in settings: the packet probe (VELGRIN_PROBE=packets) and the saved
chart and totals (VELGRIN_SAVE=1)."""
import csv
import json
import math
import random
import re
import shutil
import subprocess
import sys

import pytest

from conftest import HANG, REPO, make_clip, run_python

PACKETS = {"VELGRIN_PROBE": "packets"}
PACKET_ENTRIES = "stream=duration:packet=pts_time,dts_time,duration_time,size,flags"
TESTSRC = ["-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=25"]


# Clips where decode order and presentation order differ, frames are hidden
# or dropped, or the first frame is late. VP9's hidden alt-ref frames travel
# in one packet with the next frame shown: the packet probe counts their
# bytes there, while the frame probe counts only the shown frame's part.
@pytest.mark.parametrize("name, arguments", [
    pytest.param("h264 b-frames audio.mp4", [*TESTSRC, "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264",
                                             "-bf", "3", "-pix_fmt", "yuv420p", "-c:a", "aac"], id="h264-b-frames-audio"),
    pytest.param("vp9 alt-ref.mkv", [*TESTSRC, "-c:v", "libvpx-vp9", "-auto-alt-ref", "1", "-lag-in-frames", "16",
                                     "-b:v", "200k", "-deadline", "realtime", "-cpu-used", "8"], id="vp9-alt-ref"),
    pytest.param("variable rate.mp4", [*TESTSRC, "-vf", "select='lt(mod(n\\,10)\\,6)'", "-vsync", "vfr",
                                       "-c:v", "libx264", "-pix_fmt", "yuv420p"], id="variable-frame-rate"),
    pytest.param("late start.mkv", [*TESTSRC, "-vf", "setpts=PTS+1.4/TB", "-c:v", "libx264", "-bf", "2",
                                    "-pix_fmt", "yuv420p"], id="late-first-frame"),
    pytest.param("hevc.mp4", [*TESTSRC, "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"],
                 id="hevc"),
])
def test_both_probes_give_the_same_frames_and_lines(work, name, arguments):
    make_clip(work.root / name, *arguments)
    words = name.split(" ")
    frames = work.run(*words)
    packets = work.run(*words, env=PACKETS)
    assert frames.returncode == 0, frames.stderr
    assert packets.returncode == 0, packets.stderr
    assert packets.lines[0] == (f'ffprobe -select_streams v:0 -show_streams -i "{name}" '
                                f"-show_entries {PACKET_ENTRIES}")
    assert packets["ffprobe_args"] == packets.lines[0]
    assert work.tool_calls == []  # the real tool, not a stand-in
    assert frames["num_time"] > 50
    assert packets["time_list"] == frames["time_list"]
    if name.startswith("vp9"):
        pairs = list(zip(packets["size_list"], frames["size_list"]))
        assert all(p >= f for p, f in pairs) and any(p > f for p, f in pairs)
        assert packets.lines[1:5] == frames.lines[1:5]
    else:
        assert packets["size_list"] == frames["size_list"]
        assert packets.lines[1:] == frames.lines[1:]


def test_packets_are_put_in_presentation_order_keeping_equal_times_in_order(work):
    records = [(0.0, 1024), (0.12, 4096), (0.04, 2048), (0.04, 3072), (1.5, 512), (1.2, 256), (2.5, 128)]
    work.tool_output("".join(f"[PACKET]\npts_time={t}\nsize={s}\n[/PACKET]\n" for t, s in records)
                     + "[STREAM]\nduration=2.52\n[/STREAM]\n")
    run = work.run("clip.mp4", env=PACKETS)
    assert run.returncode == 0, run.stderr
    assert run["time_list"] == [0.0, 0.04, 0.04, 0.12, 1.2, 1.5, 2.5]
    assert run["size_list"] == [1.0, 2.0, 3.0, 4.0, 0.25, 0.5, 0.125]
    assert work.tool_calls[0][-1] == PACKET_ENTRIES
    assert run["line"] == "[/STREAM]\n"


def packet_records(records):
    """Packet records in the tool's layout: (pts_time, dts_time, duration_time, size)."""
    return "".join(f"[PACKET]\npts_time={p}\ndts_time={d}\nduration_time={u}\nsize={s}\n[/PACKET]\n"
                   for p, d, u, s in records)


# A packet without a presentation time takes its decode time, and one
# without either the time of the packet before it plus that one's duration.
@pytest.mark.parametrize("records, times", [
    pytest.param([("N/A", "0.000000", "0.04", 100), ("N/A", "0.040000", "0.04", 200),
                  ("0.120000", "0.080000", "0.04", 300), ("0.080000", "0.120000", "0.04", 400)],
                 [0.0, 0.04, 0.12, 0.08], id="avi-decode-times"),
    pytest.param([("N/A", "N/A", "0.04", 100), ("N/A", "N/A", "0.04", 200), ("N/A", "N/A", "0.05", 300),
                  ("N/A", "N/A", "N/A", 400), ("N/A", "N/A", "0.04", 500)],
                 [0.0, 0.04, 0.08, 0.13, 0.13], id="raw-stream-durations"),
    pytest.param([("0.5", "0.4", "0.25", 100), ("N/A", "N/A", "N/A", 200), ("2.0", "N/A", "0.25", 300)],
                 [0.5, 0.75, 2.0], id="a-gap-after-a-timed-packet"),
])
def test_packets_without_presentation_times_take_decode_times_or_durations(work, records, times):
    records, times = records + [("3.0", "3.0", "0.04", 1024)], times + [3.0]  # a clip long enough to chart
    work.tool_output(packet_records(records) + "[STREAM]\nduration=N/A\n[/STREAM]\n")
    run = work.run("clip.mp4", env=PACKETS)
    assert run.error is None, run.error
    expected = sorted(zip(times, [r[3] / 1024 for r in records]), key=lambda pair: pair[0])  # stable
    assert run["time_list"] == pytest.approx([t for t, _ in expected], abs=1e-12)
    assert run["size_list"] == [s for _, s in expected]


RNG = random.Random(7)


@pytest.mark.parametrize("times", [
    # Long enough that an unstable sort would reorder equal times; the last out of place.
    pytest.param([RNG.choice(["0.5", "0.04", "1.5", "2.25", "nan"]) for _ in range(300)] + ["3.0", "0.0"],
                 id="many-repeated-times"),
    # In order but for a NaN between two that are not: no check that skips the sort may miss it.
    pytest.param(["1.0", "nan", "0.0", "2.5"], id="nan-between-two-out-of-order"),
])
def test_packets_keep_the_tool_order_at_equal_times_nan_last(work, times):
    work.tool_output("".join(f"pts_time={t}\nsize={i}\n" for i, t in enumerate(times)))
    run = work.run("clip.mp4", env=PACKETS)
    order = sorted(range(len(times)), key=lambda i: (times[i] == "nan", 0.0 if times[i] == "nan" else float(times[i])))
    assert run["size_list"] == [i / 1024 for i in order]
    assert [repr(t) for t in run["time_list"]] == [repr(float(times[i])) for i in order]


@pytest.mark.parametrize("env, entries, saved", [
    pytest.param({"VELGRIN_PROBE": "", "VELGRIN_SAVE": ""}, "frame=pkt_size,pkt_pts_time,pts_time", False,
                 id="set-to-nothing"),
    pytest.param({"VELGRIN_PROBE": "frames", "VELGRIN_SAVE": "0"}, "frame=pkt_size,pkt_pts_time,pts_time", False,
                 id="frames-and-save-0"),
    pytest.param({"VELGRIN_PROBE": "packets", "VELGRIN_SAVE": "1"},
                 "packet=pts_time,dts_time,duration_time,size,flags", True, id="packets-and-save-1"),
])
def test_the_settings_values(work, env, entries, saved):
    work.tool_output("pts_time=0.0\nsize=1024\npkt_size=1024\npts_time=1.5\nsize=1024\npkt_size=1024\n"
                     "pts_time=2.5\nsize=1024\npkt_size=1024\n")
    run = work.run("clip.mp4", env=env)
    assert run.error is None, run.error
    assert run.lines[0].endswith(f"-show_entries stream=duration:{entries}")
    assert run["time_list"] == [0.0, 1.5, 2.5] and run["size_list"] == [1.0, 1.0, 1.0]
    assert sorted(p.name for p in (work.root / "bulk_convert_out").iterdir()) == (
        ["clip.bitrate.csv", "clip.bitrate.png"] if saved else [])


def test_packet_keys_count_only_at_the_start_of_a_line(work):
    # An MPEG-TS stream lists its buffer's size in the stream section.
    work.tool_output("[STREAM]\n[SIDE_DATA]\nbuffer_size=1835008\nvbv_delay=N/A\n[/SIDE_DATA]\n"
                     "duration=2.5\n[/STREAM]\n" + packet_records([("1.4", "1.36", "0.04", 2048),
                                                                     ("2.9", "2.86", "0.04", 1024)])
                     + "x size=7\n x pts_time=3.0\n")
    run = work.run("clip.mp4", env=PACKETS)
    assert run.error is None, run.error
    assert run["time_list"] == [1.4, 2.9] and run["size_list"] == [2.0, 1.0]


@pytest.mark.parametrize("output, message, read", [
    pytest.param("pts_time=0.0\nsize=10\npts_time=1.5\n",
                 "the probe tool listed 2 packet times but 1 packet sizes; chart this file with the frame "
                 "probe: leave VELGRIN_PROBE unset, or set it to frames", [0.0], id="time-without-size"),
    pytest.param("pts_time=0.0\nsize=10\nsize=20\npts_time=1.5\nsize=30\n",
                 "the probe tool listed 2 packet times but 3 packet sizes; chart this file with the frame "
                 "probe: leave VELGRIN_PROBE unset, or set it to frames", [0.0, 0.0, 1.5], id="size-without-time"),
    pytest.param("pts_time=-0.04\nsize=10\nflags=_D\npts_time=0.0\nsize=20\nsize=30\n",
                 "the probe tool listed 2 packet times but 3 packet sizes; chart this file with the frame "
                 "probe: leave VELGRIN_PROBE unset, or set it to frames", [0.0, 0.0], id="a-discarded-size-counts"),
])
def test_packet_records_that_cannot_be_ordered_are_refused_clearly(work, output, message, read):
    work.tool_output(output)
    run = work.run("clip.mp4", env=PACKETS)
    assert run.error[:2] == ("ValueError", message)
    assert run["time_list"] == read and len(run.lines) == 1  # what was read stays, in the tool's order


@pytest.mark.parametrize("name, value, known", [
    pytest.param("VELGRIN_PROBE", "fast", "set it to frames (the default), packets, native or quick, or leave it unset",
                 id="probe"),
    pytest.param("VELGRIN_SAVE", "yes", "set it to 1 to save the chart and its totals, or 0 or nothing not to",
                 id="save"),
])
def test_an_unknown_setting_is_refused_before_anything_runs(work, name, value, known):
    work.tool_frames([0.0, 1.5, 2.5], [1024] * 3)
    run = work.run("clip.mp4", env={name: value})
    assert run.error[:2] == ("ValueError", f"{name} is set to '{value}', which velgrin does not know: {known}")
    assert run.stdout == "" and work.tool_calls == []
    assert not (work.root / "bulk_convert_out").exists()


def saved(work, stem):
    folder = work.root / "bulk_convert_out"
    return folder / f"{stem}.bitrate.png", folder / f"{stem}.bitrate.csv"


def test_saved_chart_and_totals(work):
    work.tool_frames([0.0, 0.04, 0.5, 1.5, 3.5, 4.25], [1000, 1500, 3333, 777, 10, 1])
    png, table = saved(work, "My clip.v2")
    plain = work.run("My", "clip.v2.mp4")
    assert plain.returncode == 0, plain.stderr
    assert list((work.root / "bulk_convert_out").iterdir()) == []  # nothing without the setting

    table.write_text("an older file\n")
    run = work.run("My", "clip.v2.mp4", env={"VELGRIN_SAVE": "1"})
    assert run.returncode == 0, run.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with table.open(newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["second", "KiB"]
    assert [(int(s), float(v)) for s, v in rows[1:]] == list(zip(range(run["length"]), run["summed_list"]))
    assert run["summed_list"][2] == 0 and rows[3] == ["2", "0"]  # an empty second as charted
    assert all(repr(v) == text for v, (_, text) in zip(run["summed_list"], rows[1:]))  # full precision
    assert not math.isclose(run["summed_list"][0], round(run["summed_list"][0], 3))


def test_a_file_that_cannot_be_written_is_named(work):
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    png, table = saved(work, "clip")
    table.mkdir(parents=True)  # a folder in the way of the file
    run = work.run("clip.mp4", env={"VELGRIN_SAVE": "1"})
    assert run.error[0] in ("IsADirectoryError", "OSError"), run.error
    assert run.error[1].startswith("cannot write the totals to './bulk_convert_out/clip.bitrate.csv': ")
    assert png.exists() and len(run.lines) == 7


def libavformat_major():
    done = subprocess.run(["pkg-config", "--modversion", "libavformat"], capture_output=True, text=True,
                          timeout=HANG)
    if done.returncode != 0:
        pytest.skip("needs pkg-config and libavformat's development files")
    return done.stdout.split(".")[0]


@pytest.mark.parametrize("env, native", [
    pytest.param({}, True, id="native-where-the-libraries-load"),
    pytest.param({"VELGRIN_PROBE": "packets"}, False, id="a-users-probe-wins"),
    pytest.param({"LD_LIBRARY_PATH": "broken"}, False, id="packets-where-the-libraries-do-not-load"),
])
def test_the_quick_launcher_reads_natively_where_it_can(work, env, native):
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc2=duration=2:size=64x48:rate=25", "-c:v", "libx264")
    if "LD_LIBRARY_PATH" in env:
        if sys.platform != "linux":
            pytest.skip("Linux's loader")
        # A file of libavformat's name that is no library: it fails to load.
        (work.root / "broken").mkdir()
        (work.root / "broken" / f"libavformat.so.{libavformat_major()}").write_bytes(b"not a library\n")
        env = {"LD_LIBRARY_PATH": str(work.root / "broken")}
    work.tool_output(packet_records([(t, t, "0.5", 1024) for t in ("0.0", "0.5", "1.5", "2.5")]))
    (work.root / "launch_quick.py").write_text((REPO / "launch_quick.py").read_text())
    done = run_python("import runpy, sys; sys.argv = ['launch_quick.py', 'clip.mp4']; "
                      "sys.orig_argv = [sys.executable, 'launch_quick.py', 'clip.mp4']; "
                      "runpy.run_path('launch_quick.py', run_name='__main__')", work.root, env=env)
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert len(done.stdout.splitlines()) == 7
    if native:
        assert re.fullmatch(r'libavformat \d+\.\d+\.\d+ read the packets of stream v:0 of "clip.mp4"', first), first
        assert work.tool_calls == []
    else:
        assert first.endswith(PACKET_ENTRIES)
        assert work.tool_calls[0][-1] == PACKET_ENTRIES


def test_the_chart_and_totals_are_saved_before_the_window_opens(work):
    # A window may stay open for as long as the user likes, or the
    # interpreter be ended while it is: the files are there when it opens.
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    png, table = saved(work, "clip")
    run = work.run("clip.mp4", env={"VELGRIN_SAVE": "1"}, before=f"""
import json, os
import matplotlib.pyplot
def show(*args, **kwargs):
    with open("at-show.json", "w") as out:
        json.dump([os.path.exists({str(png)!r}), os.path.exists({str(table)!r})], out)
matplotlib.pyplot.show = show
""")
    assert run.error is None, run.error
    assert json.loads((work.root / "at-show.json").read_text()) == [True, True]


@pytest.fixture(scope="session")
def edit_listed(tmp_path_factory):
    """A quick trim by stream copy of an x264 clip without B-frames: the
    packets from the key frame before the cut stay in the file, marked to be
    discarded by its edit list."""
    folder = tmp_path_factory.mktemp("edit-list")
    source = make_clip(folder / "source.mp4", "-f", "lavfi", "-i", "testsrc=duration=5:size=160x120:rate=25",
                       "-c:v", "libx264", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p")
    return make_clip(folder / "trimmed.mp4", "-ss", "1.3", "-i", str(source), "-c", "copy")


@pytest.mark.parametrize("types", [{}, {"VELGRIN_TYPES": "1"}], ids=["plain", "typed"])
def test_packets_marked_to_be_discarded_are_left_out_as_the_frame_probe_leaves_them(work, edit_listed, types):
    shutil.copyfile(edit_listed, work.root / "trimmed.mp4")
    listed = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,size,flags",
         "-of", "json", "trimmed.mp4"], cwd=work.root, capture_output=True, text=True, check=True,
        timeout=HANG).stdout)["packets"]
    discarded = [p for p in listed if "D" in p["flags"]]
    kept = [p for p in listed if "D" not in p["flags"]]
    assert len(discarded) >= 5 and all(float(p["pts_time"]) < 0 for p in discarded)  # what a trim leaves
    frames = work.run("trimmed.mp4", env=types)
    packets = work.run("trimmed.mp4", env=dict(types, **PACKETS))
    assert frames.error is None and packets.error is None, (frames.error, packets.error)
    assert packets["time_list"] == [float(p["pts_time"]) for p in kept]
    assert packets["size_list"] == [int(p["size"]) / 1024 for p in kept]
    assert packets["time_list"] == frames["time_list"] and packets["size_list"] == frames["size_list"]
    assert packets["summed_list"] == frames["summed_list"]
    assert packets.lines[1:] == frames.lines[1:]
    if types:
        assert packets["type_list"] == ["key" if "K" in p["flags"] else "other" for p in kept]


# A packet's flags belong to the record before them that has none yet; flags
# with no such record wait for the next one.
@pytest.mark.parametrize("output, times, kinds", [
    pytest.param("pts_time=-0.5\nsize=1\nflags=KD\npts_time=0.0\nsize=2\nflags=K_\n"
                 "pts_time=1.5\nsize=3\nflags=_D\n", [0.0], ["key"], id="after-each-size"),
    pytest.param("flags=_D\npts_time=-0.5\nsize=1\npts_time=0.0\nsize=2\nflags=K_\n", [0.0], ["key"],
                 id="before-the-first-record"),
    pytest.param("pts_time=0.0\nsize=1\nflags=K_\nflags=_D\npts_time=0.5\nsize=2\npts_time=1.5\nsize=3\n",
                 [0.0, 1.5], ["key", "other"], id="a-second-flags-waits-for-the-next"),
    pytest.param("pts_time=-0.5\nsize=1\nflags=KD\npts_time=0.0\nsize=2\n", [0.0], ["other"],
                 id="a-record-without-flags-is-kept"),
])
@pytest.mark.parametrize("types", [{}, {"VELGRIN_TYPES": "1"}], ids=["plain", "typed"])
def test_the_discard_flag_goes_with_its_packet(work, output, times, kinds, types):
    work.tool_output(output + "pts_time=2.5\nsize=1024\nflags=__\n")
    run = work.run("clip.mp4", env=dict(types, **PACKETS))
    assert run.error is None, run.error
    assert run["time_list"] == times + [2.5]
    if types:
        assert run["type_list"] == kinds + ["other"]
    assert work.tool_calls[0][-1] == PACKET_ENTRIES
