"""Files as they come from cameras, DVDs, TV recorders and downloads: real
clips made by ffmpeg, charted by both probes and compared with a plain
reading of the tool's own output (its JSON writer, not the text the run
scans)."""
import json
import math
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import HANG, make_clip, need

FRAMES = {"VELGRIN_PROBE": "frames"}
PACKETS = {"VELGRIN_PROBE": "packets"}
SMALL = ["-f", "lavfi", "-i", "testsrc2=duration=4:size=160x120:rate=25"]
NO_PRESENTATION_TIME = (
    "a frame of the video has no presentation time (pts_time=N/A), as in AVI files, MPEG program streams and "
    "raw streams; chart this file with the packet probe: set VELGRIN_PROBE=packets, or drop the file onto "
    "launch_quick.py")
ZERO_SIZES = (
    "the probe tool gave every frame a size of 0 bytes (pkt_size=0), which it does for some codecs, such as "
    "AV1; chart this file with the packet probe: set VELGRIN_PROBE=packets, or drop the file onto "
    "launch_quick.py")

CHART = """
velgrin.fig.canvas.draw()
line = velgrin.ax.get_lines()[0]
result['drawn'] = ([int(x) for x in line.get_xdata()], [float(y) for y in line.get_ydata()],
                   velgrin.ax.get_legend().get_texts()[0].get_text())
"""


def encoder_exists(name):
    need("ffmpeg", package="ffmpeg")
    listed = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True,
                            timeout=HANG).stdout
    return any(line.split()[1:2] == [name] for line in listed.splitlines())


# name, how ffmpeg makes it, what the frame probe gives ("charts" or its
# refusal); the packet probe charts them all.
CLIPS = [
    pytest.param("camera.avi", [*SMALL, "-c:v", "mpeg4", "-bf", "2"], NO_PRESENTATION_TIME, id="avi-b-frames"),
    pytest.param("dvd.mpg", ["-f", "lavfi", "-i", "testsrc2=duration=10:size=160x120", "-c:v", "mpeg2video",
                             "-f", "vob"], NO_PRESENTATION_TIME, id="mpeg-program-stream"),
    pytest.param("raw.h264", [*SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "h264"],
                 NO_PRESENTATION_TIME, id="raw-h264"),
    pytest.param("recording.ts", [*SMALL, "-c:v", "mpeg2video", "-b:v", "2M", "-f", "mpegts"], "charts",
                 id="mpeg2-transport-stream"),
    pytest.param("late.mp4", [*SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", "100"],
                 "charts", id="starts-at-100-s"),
    pytest.param("av1.mp4", [*SMALL, "-c:v", "libsvtav1", "-preset", "10"], ZERO_SIZES, id="av1",
                 marks=pytest.mark.skipif("not encoder_exists('libsvtav1')", reason="ffmpeg without libsvtav1")),
]


def tool_json(path, entries, section):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                           "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=HANG)
    return json.loads(done.stdout)[section]


def plain_packet_reading(path):
    """Times as the packet probe takes them, those marked to be discarded
    left out, then put in presentation order."""
    pairs, previous, step = [], 0.0, 0.0
    for packet in tool_json(path, "packet=pts_time,dts_time,duration_time,size,flags", "packets"):
        time = float(packet.get("pts_time", packet.get("dts_time", previous + step)))
        previous, step = time, float(packet.get("duration_time", 0.0))
        if "D" not in packet["flags"]:
            pairs.append((time, int(packet["size"]) / 1024))
    pairs.sort(key=lambda pair: pair[0])
    return [t for t, _ in pairs], [s for _, s in pairs]


def first_drawn_second(first_time):
    """The position of the second (p, p+1] that holds the first frame."""
    return max(0, math.ceil(first_time) - 1)


@pytest.mark.parametrize("name, making, frame_probe", CLIPS)
def test_files_from_the_wild_chart_or_say_how_to(work, name, making, frame_probe):
    make_clip(work.root / name, *making)
    frames = tool_json(work.root / name, "frame=pts_time,pkt_size", "frames")

    framed = work.run(name, env=FRAMES, after=CHART)
    if frame_probe == "charts":
        assert framed.error is None, framed.error
        assert framed["time_list"] == [float(f["pts_time"]) for f in frames]
        assert framed["size_list"] == [int(f["pkt_size"]) / 1024 for f in frames]
    else:
        assert framed.error[:2] == ("ValueError", frame_probe)
        assert len(framed.lines) == 1
        assert any("pts_time" not in f for f in frames) if frame_probe == NO_PRESENTATION_TIME else \
            all(int(f["pkt_size"]) == 0 for f in frames)

    packeted = work.run(name, env=PACKETS, after=CHART)
    assert packeted.error is None, packeted.error
    times, sizes = plain_packet_reading(work.root / name)
    assert packeted["time_list"] == pytest.approx(times, abs=1e-9) and len(times) >= 100
    assert packeted["size_list"] == sizes
    assert len(packeted.lines) == 7 and packeted.lines[6] == repr(sum(sizes))

    # The chart starts at the second of the first frame; the run's values keep every second.
    xs, ys, legend = packeted.extra["drawn"]
    start = first_drawn_second(min(times))
    assert len(packeted["summed_list"]) == len(packeted["newl"]) == start + len(ys)
    assert xs == list(range(start, len(packeted["summed_list"])))
    assert ys == packeted["summed_list"][start:]
    assert legend == f"Avg: {round(sum(ys) / len(ys))}KBps"
    if name == "late.mp4":
        assert start == 99 and all(total == 0 for total in packeted["summed_list"][:99])
        every_second = packeted["summed_list"]
        assert sum(ys) / len(ys) > 10 * sum(every_second) / len(every_second)


@pytest.mark.parametrize("options", [["-u"], ["-X", "importtime"], ["-O"], ["-W", "error::DeprecationWarning"]],
                         ids=["unbuffered", "import-times", "optimised", "warning-option"])
def test_interpreter_options_before_the_launcher_are_not_the_video(work, options):
    make_clip(work.root / "my clip.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run("my", "clip.mp4", options=options)
    assert run.error is None, run.error
    assert run["originalfiles"] == ["my", "clip.mp4"]
    assert run["listed"] == ["my clip.mp4"] and len(run.lines) == 7


def test_without_a_display_the_run_says_why_no_window_opens(work):
    make_clip(work.root / "clip.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run("clip.mp4", backend=None, unset=("DISPLAY", "WAYLAND_DISPLAY"))
    assert run.returncode == 0 and len(run.lines) == 7
    assert "velgrin: the chart cannot be shown: no display was found (DISPLAY is not set)" in run.stderr
    chosen = work.run("clip.mp4", unset=("DISPLAY", "WAYLAND_DISPLAY"))  # MPLBACKEND=Agg set on purpose
    assert chosen.returncode == 0 and chosen.stderr == ""


def test_the_window_is_named_for_the_file_and_a_long_title_fits(work):
    folder = "a folder with a long name/" * 6
    (work.root / folder).mkdir(parents=True)
    make_clip(work.root / folder / "clip one.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run(*f"{folder}clip one.mp4".split(" "), after="""
fig = velgrin.fig
fig.canvas.draw()
title = velgrin.ax.title
result['window'] = fig.canvas.manager.get_window_title()
result['title'] = (velgrin.ax.get_title(), title.get_window_extent().x0, title.get_window_extent().x1,
                   fig.bbox.width, title.get_fontsize())
""")
    assert run.error is None, run.error
    assert run.extra["window"] == "clip one.mp4"
    text, left, right, width, size = run.extra["title"]
    assert text == f"{folder}clip one.mp4"
    assert 0 <= left and right <= width and size < 12


def test_a_short_title_keeps_its_size(work):
    make_clip(work.root / "clip.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run("clip.mp4", after="result['size'] = velgrin.ax.title.get_fontsize()")
    assert run.error is None and run.extra["size"] == 12.0


def test_letters_the_default_font_lacks_come_from_a_system_font(work):
    fallback = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"
    if not os.path.exists(fallback):
        if os.environ.get("CI") == "true":
            pytest.fail("install the Debian package fonts-droid-fallback (scripts/setup.sh does)")
        pytest.skip("no CJK font: install the Debian package fonts-droid-fallback")
    make_clip(work.root / "Übung 日本 clip.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run("Übung", "日本", "clip.mp4", after="""
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("error")  # a missing glyph warns
    velgrin.fig.canvas.draw()
result['title'] = (velgrin.ax.get_title(), velgrin.ax.title.get_fontfamily())
""")
    assert run.error is None, run.error
    title, families = run.extra["title"]
    assert title == "Übung 日本 clip.mp4"
    assert families[0] == "sans-serif" and "Droid Sans Fallback" in families[1:]


@pytest.fixture(scope="session")
def songs_and_cuts(tmp_path_factory):
    """Files with nothing to chart as a video, made once: a song with its
    cover picture, a sound-only .m4a, and an MP4 whose index is at the end,
    cut in half."""
    folder = tmp_path_factory.mktemp("no-video")
    make_clip(folder / "song.mp3", "-f", "lavfi", "-i", "sine=duration=4", "-f", "lavfi", "-i",
              "testsrc=size=64x64:duration=1", "-frames:v", "1", "-map", "0", "-map", "1", "-c:a", "libmp3lame",
              "-c:v", "mjpeg", "-disposition:v", "attached_pic")
    make_clip(folder / "voice.m4a", "-f", "lavfi", "-i", "sine=duration=4", "-c:a", "aac")
    whole = make_clip(folder / "whole.mp4", *SMALL, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    data = whole.read_bytes()
    (folder / "cut.mp4").write_bytes(data[: len(data) // 2])
    return folder


def streams_of(path):
    return tool_json_all(path, "stream=codec_type:stream_disposition=attached_pic")


def tool_json_all(path, entries):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "json", str(path)],
                          capture_output=True, text=True, check=True, timeout=HANG)
    return json.loads(done.stdout)["streams"]


COVER = ("the only video stream of 'song.mp3' is a cover picture (a still image attached to the file), which has no "
         "bitrate to chart; chart its sound with VELGRIN_STREAM=a:0")
SOUND_ONLY = ("no video frames were read from 'voice.m4a': the probe tool exited with status 0 (a file without a "
              "video stream gives no frames; this file has sound: chart it with VELGRIN_STREAM=a:0)")


@pytest.mark.parametrize("name, error", [
    pytest.param("song.mp3", ("ValueError", COVER), id="cover-picture"),
    pytest.param("voice.m4a", ("IndexError", SOUND_ONLY), id="sound-only"),
])
@pytest.mark.parametrize("probe", [FRAMES, PACKETS], ids=["frames", "packets"])
def test_a_file_without_a_video_names_the_stream_to_chart(work, songs_and_cuts, name, error, probe):
    shutil.copyfile(songs_and_cuts / name, work.root / name)
    kinds = [(s["codec_type"], s.get("disposition", {}).get("attached_pic", 0)) for s in streams_of(work.root / name)]
    assert ("audio", 0) in kinds and [k for k in kinds if k[0] == "video"] == ([("video", 1)] if "cover" in
                                                                               error[1] else [])
    run = work.run(name, env=probe)
    assert run.error[:2] == error
    assert len(run.lines) == 1
    # The way it names charts the file.
    sound = work.run(name, env=dict(probe, VELGRIN_STREAM="a:0"))
    assert sound.error is None, sound.error
    assert sound["num_time"] > 100 and len(sound.lines) == 7


def test_a_cut_off_mp4_keeps_the_reason_the_tool_gave_first(work, songs_and_cuts):
    shutil.copyfile(songs_and_cuts / "cut.mp4", work.root / "cut.mp4")
    said = subprocess.run(["ffprobe", "cut.mp4"], cwd=work.root, capture_output=True, text=True,
                          timeout=HANG).stderr.splitlines()
    reason = next(line for line in said if "moov atom not found" in line)  # the tool's own words
    assert said[-1] == "cut.mp4: Invalid data found when processing input" and reason != said[-1]
    run = work.run("cut.mp4")
    assert run.error[0] == "IndexError"
    shown = run.error[1].split(" and said: ", 1)[1]
    # The tool's first error lines and its last, without the banner, its
    # context's address left out, so that two runs say the same.
    assert shown == f"{reason.split(' @ 0x')[0]}]{reason.split(']', 1)[1]} / {said[-1]}"
    assert "ffprobe version" not in shown and "configuration" not in shown
    again = work.run("cut.mp4")
    assert again.error == run.error


def test_a_traceback_names_the_source_file_within_the_project(work):
    done = subprocess.run([sys.executable, "-c", "import sys; sys.argv = ['launch.py', 'nothing here.mp4']; "
                           "sys.orig_argv = [sys.executable] + sys.argv; import velgrin"], cwd=work.root,
                          capture_output=True, text=True, timeout=HANG, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert done.returncode == 1
    entries = [line.strip() for line in done.stderr.splitlines() if line.strip().startswith("File ")]
    assert re.fullmatch(r'File "src/[a-z_]+\.cpp", line \d+, in init velgrin', entries[-1]), entries


# What a failing tool said, as the message keeps it: its first three error
# lines and its last, each cut to 300 bytes, however much it wrote.
@pytest.mark.parametrize("pieces, line_bytes, kept", [
    pytest.param(100, 200, ["e" * 199] * 3, id="many-lines"),
    pytest.param(3, 1000, ["e" * 300] * 3, id="long-lines"),
    pytest.param(1, 100_000, [], id="a-first-line-past-the-bound"),
])
def test_what_a_failing_tool_said_is_kept_within_a_bound(work, pieces, line_bytes, kept):
    output = "x\n" * (5 * pieces)
    # The stand-in writes its error bytes in lines of an equal share.
    work.tool_output(output, chunk=10, stderr_bytes=(len(output) // 10 + 1) * line_bytes,
                     stderr_line="clip.mp4: gave up", exit=1)
    run = work.run("clip.mp4")
    assert run.error[0] == "IndexError"
    assert run.error[1] == ("no video frames were read from 'clip.mp4': the probe tool exited with status 1 and "
                            "said: " + " / ".join([*kept, "clip.mp4: gave up"]))


# A stand-in tool for a file whose streams are listed in STREAMS: the probe
# of v:0 gives one frame (a picture's), the listing gives the streams.
LISTING_TOOL = """
import json, os, sys
if "-of" in sys.argv:
    kinds = json.loads(os.environ["STREAMS"])
    print(json.dumps({"streams": [{"codec_type": kind, "disposition": {"attached_pic": int(picture)}}
                                  for kind, picture in kinds]}))
else:
    print("[STREAM]\\nindex=0\\ncodec_type=video\\nduration=N/A\\n[/STREAM]\\n"
          "[FRAME]\\npts_time=0.0\\npkt_size=40960\\n[/FRAME]")
"""


@pytest.mark.parametrize("streams, way", [
    pytest.param([("video", True), ("video", False), ("audio", False)],
                 "the first video stream of 'clip.mp4' is a cover picture (a still image attached to the file), "
                 "which has no bitrate to chart; chart its video with VELGRIN_STREAM=v:1, or chart its sound with "
                 "VELGRIN_STREAM=a:0", id="cover-video-sound"),
    pytest.param([("video", True), ("video", True), ("video", False)],
                 "the first video stream of 'clip.mp4' is a cover picture (a still image attached to the file), "
                 "which has no bitrate to chart; chart its video with VELGRIN_STREAM=v:2", id="two-covers-a-video"),
    pytest.param([("audio", False), ("video", True)],
                 "the only video stream of 'clip.mp4' is a cover picture (a still image attached to the file), "
                 "which has no bitrate to chart; chart its sound with VELGRIN_STREAM=a:0", id="sound-and-cover"),
])
def test_a_cover_picture_first_names_the_stream_of_the_real_video(work, streams, way):
    tool = work.root / "ffprobe"
    tool.write_text(f"#!{sys.executable}\n" + LISTING_TOOL)
    tool.chmod(0o755)
    (work.root / "clip.mp4").write_bytes(b"")
    run = work.run("clip.mp4", env={"STREAMS": json.dumps(streams)})
    assert run.error[:2] == ("ValueError", way)
