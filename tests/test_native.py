"""The native packet reader (VELGRIN_PROBE=native): real clips read in-process
with libavformat give what the packet probe gives, list for list."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter

import pytest

from conftest import HANG, REPO, make_clip, terminal_reads

NATIVE = {"VELGRIN_PROBE": "native"}
PACKETS = {"VELGRIN_PROBE": "packets"}
TESTSRC = ["-f", "lavfi", "-i", "testsrc2=duration=4:size=160x90:rate=25"]
SINE = ["-f", "lavfi", "-i", "sine=duration=4"]
LINE_ONE = re.compile(r'libavformat \d+\.\d+\.\d+ read the packets of stream (\S+) of "(.*)"')
# The names that stand for the tool and its text, which a native run does
# not have.
TOOL_NAMES = {"ffprobe_args", "ffprobe", "line", "time_in", "size_in", "each"}


def encoder(name):
    done = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True, timeout=HANG)
    return re.search(rf"^ \S+ {re.escape(name)} ", done.stdout, re.M) is not None


def av1_encoder():
    for name in ("libsvtav1", "libaom-av1", "librav1e"):
        if encoder(name):
            return name
    pytest.skip("this ffmpeg has no AV1 encoder")


def read_both_ways(work, words, env=None):
    runs = []
    for probe in (PACKETS, NATIVE):
        shutil.rmtree(work.root / "bulk_convert_out", ignore_errors=True)  # each run makes it anew
        run = work.run(*words, env={**probe, **(env or {})})
        assert run.returncode == 0, run.stderr
        runs.append(run)
    return runs


def assert_same_run(packets, native, stream="v:0", video=None, typed_apart=False):
    found = LINE_ONE.fullmatch(native.lines[0])
    assert found and found.group(1) == stream, native.lines[0]
    if video is not None:
        assert found.group(2) == video
    assert native["ffprobe_args"] == native.lines[0]
    assert native.lines[1:] == packets.lines[1:]
    assert native["num_time"] > 20
    names = set(packets.attrs) - TOOL_NAMES
    assert names == set(native.attrs) - TOOL_NAMES
    if typed_apart:
        names -= {"type_list", "typed_totals"}
    differ = {name for name in names if packets[name] != native[name]}
    assert differ == set(), {name: (packets[name], native[name]) for name in differ}
    assert all(native[name] is None for name in TOOL_NAMES - {"ffprobe_args"})


# Containers that carry times differently (decode times only, presentation
# times out of order, an edit list, streams that wrap their clocks), and the
# codecs whose parsers split the packets.
CLIPS = [
    pytest.param("h264 b-frames.mp4", [*TESTSRC, *SINE, "-c:v", "libx264", "-bf", "3", "-c:a", "aac"],
                 id="h264-b-frames-audio"),
    pytest.param("hevc.mkv", [*TESTSRC, "-c:v", "libx265", "-x265-params", "log-level=error"], id="hevc"),
    pytest.param("vp9.webm", [*TESTSRC, "-c:v", "libvpx-vp9", "-auto-alt-ref", "1", "-lag-in-frames", "16",
                              "-b:v", "200k", "-deadline", "realtime", "-cpu-used", "8"], id="vp9-alt-ref"),
    pytest.param("av1.mkv", None, id="av1"),
    pytest.param("mpeg2.ts", [*TESTSRC, *SINE, "-c:v", "mpeg2video", "-bf", "2", "-c:a", "mp2"], id="mpeg2-ts"),
    pytest.param("mpeg4.avi", [*TESTSRC, "-c:v", "mpeg4", "-bf", "2"], id="avi"),
    pytest.param("program.mpg", [*TESTSRC, *SINE, "-c:v", "mpeg2video", "-bf", "2", "-c:a", "mp2"], id="mpeg-ps"),
    pytest.param("raw.h264", [*TESTSRC, "-c:v", "libx264", "-bf", "2", "-f", "h264"], id="raw-h264"),
    pytest.param("late start.mkv", [*TESTSRC, "-vf", "setpts=PTS+1.4/TB", "-c:v", "libx264", "-bf", "2"],
                 id="late-first-frame"),
]


@pytest.mark.parametrize("name, arguments", CLIPS)
def test_native_and_packet_runs_are_the_same(work, name, arguments):
    if arguments is None:
        arguments = [*TESTSRC, "-c:v", av1_encoder(), "-g", "25"]
    make_clip(work.root / name, *arguments)
    packets, native = read_both_ways(work, name.split(" "))
    assert_same_run(packets, native, video=name)


def test_an_edit_listed_copy_reads_the_same(work):
    source = make_clip(work.root / "source.mp4", *TESTSRC, "-c:v", "libx264", "-bf", "2")
    # A copy cut off its start keeps the frames it needs in an edit list.
    make_clip(work.root / "cut.mp4", "-ss", "1.3", "-i", str(source), "-c", "copy")
    packets, native = read_both_ways(work, ["cut.mp4"])
    assert_same_run(packets, native)
    # The packets before the cut are in the file, marked to be discarded.
    counted = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                              "stream=nb_read_packets", "-of", "csv=p=0", "cut.mp4"], cwd=work.root,
                             capture_output=True, text=True, check=True, timeout=HANG)
    assert native["num_time"] < int(counted.stdout)


@pytest.mark.parametrize("stream, env", [
    pytest.param("a:0", {"VELGRIN_STREAM": "a:0"}, id="audio"),
    pytest.param("v:0", {"VELGRIN_TYPES": "1"}, id="types"),
    pytest.param("a:0", {"VELGRIN_STREAM": "a:0", "VELGRIN_TYPES": "1"}, id="audio-types"),
])
def test_settings_read_the_same(work, stream, env):
    make_clip(work.root / "clip.mkv", *TESTSRC, *SINE, "-c:v", "libx264", "-bf", "3", "-g", "12", "-c:a", "aac")
    packets, native = read_both_ways(work, ["clip.mkv"], env)
    # H.264's parser gives the native reader each frame's picture type.
    pictures = "VELGRIN_TYPES" in env and stream == "v:0"
    assert_same_run(packets, native, stream=stream, typed_apart=pictures)
    if pictures:
        assert set(native["type_list"]) == {"I", "P", "B"}
        assert [t == "I" for t in native["type_list"]] == [t == "key" for t in packets["type_list"]]
    elif "VELGRIN_TYPES" in env:
        assert set(native["type_list"]) == {"key"}


def test_saved_files_are_the_same(work):
    # VP9's packets are typed by their flags alone, both ways.
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8")
    folder = work.root / "bulk_convert_out"
    saved = []
    for probe in (PACKETS, NATIVE):
        run = work.run("clip.mp4", env={**probe, "VELGRIN_SAVE": "1", "VELGRIN_TYPES": "1"})
        assert run.returncode == 0, run.stderr
        files = sorted(folder.iterdir())
        assert [f.name for f in files] == ["clip.bitrate.csv", "clip.bitrate.png"]
        saved.append({f.name: f.read_bytes() for f in files})
        shutil.rmtree(folder)
    assert saved[0] == saved[1]


def test_a_batch_reads_in_process_what_the_tool_reads(work):
    names = []
    for at, extra in enumerate((["-bf", "2"], ["-bf", "0"], ["-bf", "3", "-g", "8"], ["-bf", "1"])):
        names.append(f"clip {at}.mp4")
        make_clip(work.root / names[-1], "-f", "lavfi", "-i", f"testsrc2=duration={2 + at}:size=160x90:rate=25",
                  "-c:v", "libx264", *extra)
    names.append("not a video.mp4")
    (work.root / names[-1]).write_text("plain text\n")
    listed = [part for name in names for part in name.split(" ")]
    packets = work.run(*listed, env={**PACKETS, "VELGRIN_ALL": "1", "VELGRIN_SAVE": "1"})
    summary = (work.root / "bulk_convert_out" / "summary.csv").read_text()
    shutil.rmtree(work.root / "bulk_convert_out")
    # A stand-in tool in the working folder: the native batch must not run it.
    work.tool_output("")
    native = work.run(*listed, env={**NATIVE, "VELGRIN_ALL": "1", "VELGRIN_SAVE": "1"})
    assert work.tool_calls == []
    assert native.returncode == packets.returncode
    packet_rows, native_rows = summary.splitlines(), (work.root / "bulk_convert_out" / "summary.csv").read_text().splitlines()
    # Every clip's row, but for the probe named; the last is the file that is not a video.
    assert native_rows[0] == packet_rows[0]
    assert [row.replace(",native,", ",packets,", 1) for row in native_rows[1:-1]] == packet_rows[1:-1]
    assert all(row.split(",")[1] == "native" for row in native_rows[1:-1])
    assert native_rows[-1].startswith('not a video.mp4,native,') and "Invalid data found" in native_rows[-1]
    assert len(native_rows) == 6


@pytest.mark.parametrize("content, env, message", [
    pytest.param(b"plain text\n", {}, ": libavformat \\S+ could not read it: Invalid data found when processing input$",
                 id="not-a-video"),
    pytest.param(None, {}, ": libavformat \\S+ could not read it: No such file or directory$", id="missing"),
    pytest.param("audio", {}, " \\(a file without a video stream gives no frames; this file has sound: chart it "
                              "with VELGRIN_STREAM=a:0\\)$", id="no-video-stream"),
    pytest.param("video", {"VELGRIN_STREAM": "v:1"}, " \\(a file without such a stream gives no frames\\)$",
                 id="no-such-stream"),
])
def test_a_file_the_library_cannot_read_gives_its_reason(work, content, env, message):
    clip = work.root / "clip.mkv"
    if content == "audio":
        make_clip(clip, *SINE, "-c:a", "aac")
    elif content == "video":
        make_clip(clip, *TESTSRC, "-c:v", "libx264")
    elif content is not None:
        clip.write_bytes(content)
    run = work.run("clip.mkv", env={**NATIVE, **env})
    assert run.error[0] == "IndexError"
    what = "frames of stream v:1" if env else "video frames"
    assert re.fullmatch(f"no {what} were read from 'clip.mkv'{message}", run.error[1]), run.error[1]
    assert LINE_ONE.fullmatch(run.lines[0]) and len(run.lines) == 1
    assert run["time_list"] == [] and run["size_list"] == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes are POSIX's")
def test_a_ctrl_c_ends_a_read_the_system_holds_up(tmp_path):
    # Opening a named pipe that no one writes blocks the reader's thread in
    # the system, where no stop reaches it: the run still ends at once.
    os.mkfifo(tmp_path / "clip.h264")
    shutil.copyfile(REPO / "launch.py", tmp_path / "launch.py")
    child = subprocess.Popen([sys.executable, "launch.py", "clip.h264"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, **NATIVE, MPLBACKEND="Agg", PYTHONUNBUFFERED="1"),
                             # Ctrl-C raises there however the suite was started (a background
                             # job starts with SIGINT ignored, and the run rightly leaves that alone).
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        first = child.stdout.readline()
        assert LINE_ONE.fullmatch(first.rstrip("\n")), first
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=HANG)
    finally:
        child.kill()
        child.wait()
    assert child.returncode != 0
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", err


# Before the launcher's import: a thread writes the first half of a stream
# into the named pipe the run reads, and once the run's lists hold some of
# it, sends a Ctrl-C; the rest is never written.
HALF_THEN_CTRL_C = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
def feed():
    data = open("long.ts", "rb").read()
    end = os.open("clip.ts", os.O_WRONLY)
    os.write(end, data[:len(data) // 2])
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not getattr(sys.modules.get("velgrin"), "size_list", None):
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(3600)  # the pipe held open: the read waits for more
threading.Thread(target=feed, daemon=True).start()
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes are POSIX's")
@pytest.mark.parametrize("probe", [pytest.param(PACKETS, id="packets"), pytest.param(NATIVE, id="native")])
def test_a_read_ended_by_ctrl_c_leaves_each_time_beside_its_size(work, probe):
    make_clip(work.root / "long.ts", "-f", "lavfi", "-i", "testsrc2=duration=400:size=64x36:rate=25",
              "-c:v", "mpeg2video", "-f", "mpegts")
    os.mkfifo(work.root / "clip.ts")
    run = work.run("clip.ts", env=probe, before=HALF_THEN_CTRL_C)
    assert run.error[0] == "KeyboardInterrupt", (run.error, run.stderr[-2000:])
    assert 0 < len(run["time_list"]) == len(run["size_list"]) < 10000, (len(run["time_list"]), len(run["size_list"]))


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads Linux's /proc/self/maps")
def test_ffmpegs_libraries_are_loaded_only_by_a_native_read(work):
    # They bring in a hundred libraries, which a run without the native
    # reader would wait for at its start.
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libx264")
    after = "result['maps'] = open('/proc/self/maps').read()"
    for probe, loaded in ((PACKETS, False), ({}, False), (NATIVE, True)):
        run = work.run("clip.mp4", env=probe, after=after)
        assert run.returncode == 0, run.stderr
        assert ("/libavformat.so" in run.extra["maps"]) == loaded, probe


# Before the launcher's import: once numpy's import starts, notes whether
# FFmpeg's libraries are in the process already, then sets and removes
# variables of the environment, as numpy's own import does, many times over.
NUMPY_WATCH = """
import importlib.abc, os, sys
seen = {}
class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "numpy" and not seen:
            seen["loaded"] = "/libavformat.so" in open("/proc/self/maps").read()
            for at in range(20000):
                os.environ["VELGRIN_TEST_CHURN"] = str(at)
                del os.environ["VELGRIN_TEST_CHURN"]
            open("numpy-seen.txt", "w").write(str(seen["loaded"]))
        return None
sys.meta_path.insert(0, Watch())
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads Linux's /proc/self/maps")
def test_the_libraries_start_before_the_imports_change_the_environment(work):
    # The libraries' start-up code reads the environment, which numpy's
    # import changes: a read of it beside a change can crash the process.
    # So the libraries are loaded before the imports, on the importing
    # thread, in a single run as in a batch.
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libx264")
    for words, env in ((["clip.mp4"], NATIVE), (["clip.mp4", "clip.mp4"], {**NATIVE, "VELGRIN_ALL": "1"})):
        run = work.run(*words, env=env, before=NUMPY_WATCH)
        assert run.returncode == 0, run.stderr
        assert (work.root / "numpy-seen.txt").read_text() == "True", words


def test_a_songs_cover_picture_is_refused_as_a_packet_run_refuses_it(work):
    make_clip(work.root / "song.mp3", *SINE, "-f", "lavfi", "-i", "color=size=64x64:duration=0.04", "-map", "0",
              "-map", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic")
    packets, native = (work.run("song.mp3", env=probe) for probe in (PACKETS, NATIVE))
    assert packets.error[0] == "ValueError" and "VELGRIN_STREAM" in packets.error[1], packets.error
    assert native.error[:2] == packets.error[:2]
    assert native.lines[1:] == packets.lines[1:]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes are POSIX's")
def test_the_status_line_counts_a_native_read_until_its_end(tmp_path):
    # The packets reach the lists only once the file is closed; meanwhile
    # the status line shows what the reader has read. The clip comes
    # through a named pipe, held after its first half until the test has
    # seen a count on the terminal.
    import pty
    import threading

    import pyte

    whole = make_clip(tmp_path / "long.ts", "-f", "lavfi", "-i", "testsrc2=duration=400:size=64x36:rate=25",
                      "-c:v", "mpeg2video", "-f", "mpegts").read_bytes()
    os.mkfifo(tmp_path / "clip.ts")
    shutil.copyfile(REPO / "launch.py", tmp_path / "launch.py")
    seen = threading.Event()

    def write():
        with open(tmp_path / "clip.ts", "wb") as pipe:
            pipe.write(whole[:len(whole) // 2])
            pipe.flush()
            seen.wait(HANG)
            pipe.write(whole[len(whole) // 2:])

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    screen = pyte.Screen(200, 30)
    stream = pyte.ByteStream(screen)
    main, child_end = pty.openpty()
    child = subprocess.Popen([sys.executable, "launch.py", "clip.ts"], cwd=tmp_path, stdin=child_end,
                             stdout=child_end, stderr=child_end, close_fds=True,
                             env=dict(os.environ, **NATIVE, MPLBACKEND="Agg"))
    os.close(child_end)
    counts = []
    try:
        for data in terminal_reads(main, child, time.monotonic() + HANG):
            if not data:
                continue
            stream.feed(data)
            counts += [int(found.group(1)) for line in screen.display
                       if (found := re.search(r"reached, (\d+) packets read", line))]
            if counts:
                seen.set()
    finally:
        seen.set()
        os.close(main)
        child.wait(timeout=HANG)
        writer.join(HANG)
    assert child.returncode == 0
    assert counts and counts[0] > 0, "no count was shown while the read was held"
    shown = [line.rstrip() for line in screen.display if line.strip()]
    assert shown[2] == "('time length: ', 10000)" and counts[-1] <= 10000, shown
    assert not any("probing" in line for line in screen.display)


FRAMES_TYPED = {"VELGRIN_PROBE": "frames", "VELGRIN_TYPES": "1"}
NATIVE_TYPED = {**NATIVE, "VELGRIN_TYPES": "1"}
LONGER = ["-f", "lavfi", "-i", "testsrc2=duration=6:size=160x90:rate=25"]
X265 = ["-c:v", "libx265", "-x265-params", "log-level=error:keyint=25:open-gop=1:bframes=3"]

# The codecs whose parsers give the picture type, each with B-frames and
# groups of pictures of more than one length.
PICTURE_CLIPS = [
    pytest.param("x264 g25.mp4", [*LONGER, "-c:v", "libx264", "-bf", "3", "-g", "25"], id="h264-g25-mp4"),
    pytest.param("x264 g50.mkv", [*LONGER, "-c:v", "libx264", "-bf", "3", "-g", "50"], id="h264-g50-mkv"),
    pytest.param("x264.ts", [*LONGER, "-c:v", "libx264", "-bf", "2", "-g", "25", "-f", "mpegts"], id="h264-ts"),
    pytest.param("hevc.mp4", [*LONGER, *X265], id="hevc-open-gop"),
    pytest.param("mpeg2.ts", [*LONGER, "-c:v", "mpeg2video", "-bf", "2", "-g", "12"], id="mpeg2-ts"),
    pytest.param("mpeg2.mkv", [*LONGER, "-c:v", "mpeg2video", "-bf", "2", "-g", "15"], id="mpeg2-mkv"),
    pytest.param("asp.mkv", [*LONGER, "-c:v", "mpeg4", "-bf", "2", "-g", "30"], id="mpeg4-asp-mkv"),
    pytest.param("asp.mp4", [*LONGER, "-c:v", "mpeg4", "-bf", "1", "-g", "20"], id="mpeg4-asp-mp4"),
]


@pytest.mark.parametrize("name, arguments", PICTURE_CLIPS)
def test_picture_types_are_the_frame_probes_without_decoding(work, name, arguments):
    make_clip(work.root / name, *arguments)
    words = name.split(" ")
    frames, native, packets = (work.run(*words, env=env) for env in (FRAMES_TYPED, NATIVE_TYPED, PACKETS))
    for run in (frames, native, packets):
        assert run.returncode == 0, run.stderr
    assert set(frames["type_list"]) >= {"I", "P", "B"}
    assert native["type_list"] == frames["type_list"]
    # The records are still the packet probe's, the types aside.
    assert native["time_list"] == packets["time_list"] and native["size_list"] == packets["size_list"]


def test_a_copy_cut_at_an_open_gops_key_frame_keeps_its_leading_pictures(work):
    # The pictures before an open group's key frame in presentation order
    # refer to the group before it, which a copy cut there left out: the
    # decoder drops them, the packets are still in the file.
    make_clip(work.root / "source.mkv", *LONGER, *X265)
    make_clip(work.root / "cut.mkv", "-ss", "1.2", "-i", str(work.root / "source.mkv"), "-c", "copy")
    frames, native = (work.run("cut.mkv", env=env) for env in (FRAMES_TYPED, NATIVE_TYPED))
    assert frames.returncode == 0 and native.returncode == 0, (frames.stderr, native.stderr)
    listed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts",
                             "-of", "csv=p=0", "cut.mkv"], cwd=work.root, capture_output=True, text=True,
                            check=True, timeout=HANG).stdout.split()
    leading = listed.count("N/A")
    assert leading > 0 and native["type_list"][0] == frames["type_list"][0] == "I"
    assert len(native["type_list"]) == len(frames["type_list"]) + leading
    assert Counter(native["type_list"]) - Counter(frames["type_list"]) == {"B": leading}


def test_vp9s_frames_are_typed_by_their_key_flags(work):
    # VP9's parser gives no picture type: the key frames are the frame
    # probe's I frames, the rest "other"; a hidden frame travels in the
    # packet of the frame shown after it, so the counts agree.
    make_clip(work.root / "vp9.webm", *LONGER, "-c:v", "libvpx-vp9", "-auto-alt-ref", "1", "-lag-in-frames", "16",
              "-g", "50", "-b:v", "200k", "-deadline", "good", "-cpu-used", "8")
    frames, native = (work.run("vp9.webm", env=env) for env in (FRAMES_TYPED, NATIVE_TYPED))
    assert frames.returncode == 0 and native.returncode == 0, (frames.stderr, native.stderr)
    assert set(native["type_list"]) == {"key", "other"}
    assert [t == "key" for t in native["type_list"]] == [t == "I" for t in frames["type_list"]]


def test_the_gop_view_groups_a_native_reads_pictures_as_the_frame_probes(work):
    make_clip(work.root / "clip.mp4", *LONGER, "-c:v", "libx264", "-bf", "3", "-g", "25")
    gop = {"VELGRIN_VIEW": "gop"}
    frames, native = (work.run("clip.mp4", env={**env, **gop}) for env in (FRAMES_TYPED, NATIVE_TYPED))
    assert frames.returncode == 0 and native.returncode == 0, (frames.stderr, native.stderr)
    assert len(native["gop_list"]) == 6
    assert native["gop_list"] == frames["gop_list"]


# A libavformat of the same major version that opens nothing: it depends on
# no other library, so a function of libavcodec or libavutil looked up
# through it is not found.
STUB_LIBAVFORMAT = r"""
#include <stdlib.h>
#include <libavformat/avformat.h>
unsigned avformat_version(void) { return AV_VERSION_INT(LIBAVFORMAT_VERSION_MAJOR, 99, 7); }
AVFormatContext *avformat_alloc_context(void) { return calloc(1, sizeof(AVFormatContext)); }
int avformat_open_input(AVFormatContext **s, const char *url, const AVInputFormat *f, AVDictionary **o) {
    free(*s);
    *s = NULL;
    return AVERROR_INVALIDDATA;
}
int avformat_find_stream_info(AVFormatContext *s, AVDictionary **o) { return 0; }
int avformat_match_stream_specifier(AVFormatContext *s, AVStream *st, const char *specifier) { return 0; }
void avformat_close_input(AVFormatContext **s) { free(*s); *s = NULL; }
#ifndef WITHOUT_READ_FRAME
int av_read_frame(AVFormatContext *s, AVPacket *pkt) { return AVERROR_EOF; }
#endif
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="loads a library built here, on Linux's loader")
@pytest.mark.parametrize("defines, message", [
    pytest.param([], "Invalid data found when processing input", id="libavutils-error-text"),
    pytest.param(["-DWITHOUT_READ_FRAME"], r"av_read_frame is not in libavformat\.so\.\d+", id="missing-function"),
])
def test_each_function_comes_from_its_own_library_and_the_version_from_the_one_loaded(work, defines, message):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or shutil.which("pkg-config") is None:
        pytest.skip("needs a C compiler and pkg-config")
    flags = subprocess.run(["pkg-config", "--cflags", "libavformat"], capture_output=True, text=True, check=True,
                           timeout=HANG).stdout.split()
    major = subprocess.run(["pkg-config", "--modversion", "libavformat"], capture_output=True, text=True, check=True,
                           timeout=HANG).stdout.split(".")[0]
    stub = work.root / "stub"
    stub.mkdir()
    (stub / "stub.c").write_text(STUB_LIBAVFORMAT)
    subprocess.run([compiler, "-shared", "-fPIC", *defines, *flags, "-o", str(stub / f"libavformat.so.{major}"),
                    str(stub / "stub.c")], check=True, timeout=HANG)
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libx264")
    run = work.run("clip.mp4", env={**NATIVE, "LD_LIBRARY_PATH": str(stub)})
    assert run.lines[0] == f'libavformat {major}.99.7 read the packets of stream v:0 of "clip.mp4"'
    assert run.error[0] == "IndexError"
    assert re.fullmatch(f"no video frames were read from 'clip.mp4': libavformat {major}\\.99\\.7 could not read it: "
                        f"{message}", run.error[1]), run.error[1]


# After the import: garbage a launcher leaves to the exit, whose finalizer
# must still run, and an object it makes that the collector still walks.
LAUNCHER_GARBAGE = """
import gc
mine = [[]]
result['walked'] = any(o is mine for o in gc.get_objects())
class Last:
    def __del__(self):
        open('finalized.txt', 'w').write('yes')
last = Last()
last.me = last
del last
"""


@pytest.mark.parametrize("env", [pytest.param(NATIVE, id="native"), pytest.param(PACKETS, id="packets"),
                                 pytest.param({**NATIVE, "VELGRIN_ALL": "1"}, id="native-batch")])
def test_the_imports_frozen_leave_a_launchers_garbage_collected(work, env):
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libx264")
    run = work.run("clip.mp4", env=env, after=LAUNCHER_GARBAGE)
    assert run.returncode == 0, run.stderr
    assert run.extra["walked"]
    assert (work.root / "finalized.txt").read_text() == "yes"



# A cycle the launcher holds when it imports velgrin and lets go of after.
HELD_BEFORE = """
import gc, sys
sys.velgrin_test_frozen = gc.get_freeze_count()  # 3.12 starts with some frozen
class Held:
    def __del__(self):
        open('held.txt', 'w').write('finalized')
held = Held()
held.me = held
sys.velgrin_test_held = held
"""
HELD_AFTER = """
import gc, sys
result['frozen'] = gc.get_freeze_count() - sys.velgrin_test_frozen
del sys.velgrin_test_held
gc.collect()
"""


@pytest.mark.parametrize("env, frozen", [pytest.param({}, False, id="frame-probe-freezes-nothing"),
                                         pytest.param(PACKETS, True, id="packets-freeze-the-imports")])
def test_only_the_quick_probes_freeze_what_the_launcher_held(work, env, frozen):
    make_clip(work.root / "clip.mp4", *TESTSRC, "-c:v", "libx264")
    run = work.run("clip.mp4", env=env, before=HELD_BEFORE, after=HELD_AFTER)
    assert run.returncode == 0, run.stderr
    assert (run.extra["frozen"] > 0) is frozen
    collected = (work.root / "held.txt").exists()
    assert collected is not frozen

# Audio the reader reads as stored (every stream of MP4, Matroska, NUT but
# MPEG audio) and audio that keeps the parser (MPEG audio, AVI's chunks).
AUDIO_CLIPS = [
    pytest.param("opus.mkv", ["-c:v", "libx264", "-c:a", "libopus"], id="opus-mkv"),
    pytest.param("ac3.mkv", ["-c:v", "libx264", "-c:a", "ac3"], id="ac3-mkv"),
    pytest.param("flac.mkv", ["-c:v", "ffv1", "-c:a", "flac"], id="flac-mkv-intra-only-video"),
    pytest.param("alac.mov", ["-c:v", "mjpeg", "-c:a", "alac"], id="alac-mov-intra-only-video"),
    pytest.param("pcm.nut", ["-c:v", "mpeg4", "-c:a", "pcm_s16le"], id="pcm-nut"),
    pytest.param("mp3.mp4", ["-c:v", "libx264", "-c:a", "libmp3lame"], id="mp3-mp4-parsed"),
    pytest.param("mp3.avi", ["-c:v", "libx264", "-c:a", "libmp3lame"], id="mp3-avi-parsed"),
    pytest.param("pcm.avi", ["-c:v", "mpeg4", "-c:a", "pcm_s16le"], id="pcm-avi-parsed"),
]


@pytest.mark.parametrize("name, codecs", AUDIO_CLIPS)
@pytest.mark.parametrize("stream", ["v:0", "a:0"])
def test_every_stream_reads_the_same_as_stored_or_parsed(work, name, codecs, stream):
    make_clip(work.root / name, *TESTSRC, *SINE, *codecs)
    packets, native = read_both_ways(work, [name], {"VELGRIN_STREAM": stream, "VELGRIN_TYPES": "1"}
                                     if stream == "a:0" else {"VELGRIN_STREAM": stream})
    assert_same_run(packets, native, stream=stream)



# Before the launcher's import: a machine of four usable cores, so that the
# batch begins two reads early; once numpy's import starts (both reads are
# under way by then), the program's own code gives the launcher another
# second word.
# A thread waits for line 1 of the file the run charts (the run knows its
# files by then), writes a whole stream into the named pipe that the
# discarded read opened, and notes what became of it: a read that runs on
# takes all of it; a read that was ended has closed its end, and the write
# breaks (or finds no reader, if the read ended before it opened the pipe).
# Only then does it feed the file the run charts.
DISCARDED_READ_FED = """
import errno, importlib.abc, os, sys, threading
os.cpu_count = os.process_cpu_count = lambda: 4
os.sched_getaffinity = lambda pid: set(range(4))
class Change(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "numpy":
            sys.argv[1:] = ["feed.mp4", "other.mp4"]
        return None
sys.meta_path.insert(0, Change())
shown = threading.Event()
class Watch:
    def __init__(self, out):
        self.out = out
    def write(self, text):
        if "feed.mp4" in text:
            shown.set()
        return self.out.write(text)
    def __getattr__(self, name):
        return getattr(self.out, name)
sys.stdout = Watch(sys.stdout)
def write_whole(name):
    data = memoryview(open("whole.ts", "rb").read())
    end = os.open(name, os.O_WRONLY | os.O_NONBLOCK)
    os.set_blocking(end, True)
    try:
        while data:
            data = data[os.write(end, data):]
    finally:
        os.close(end)
def feed():
    shown.wait(60)
    try:
        write_whole("stale.mp4")
        what = "taken whole"
    except BrokenPipeError:
        what = "closed"
    except OSError as e:
        what = "no reader" if e.errno == errno.ENXIO else repr(e)
    open("stale.txt", "w").write(what)
    write_whole("feed.mp4")
threading.Thread(target=feed, daemon=True).start()
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes are POSIX's")
def test_a_read_begun_on_words_the_batch_then_discards_is_ended_at_once(work):
    # Both names are named pipes, each read early; the batch charts the
    # first, which the launcher still names, then other.mp4, and ends the
    # read of stale.mp4 as soon as it knows its files, not when it comes to
    # its second file.
    make_clip(work.root / "whole.ts", "-f", "lavfi", "-i", "testsrc2=duration=60:size=160x90:rate=25",
              "-c:v", "mpeg2video", "-f", "mpegts")
    assert (work.root / "whole.ts").stat().st_size > 1 << 20  # far more than a pipe holds
    os.mkfifo(work.root / "feed.mp4")
    os.mkfifo(work.root / "stale.mp4")
    make_clip(work.root / "other.mp4", *TESTSRC, "-c:v", "libx264")
    run = work.run("feed.mp4", "stale.mp4", env={**NATIVE, "VELGRIN_ALL": "1"}, before=DISCARDED_READ_FED,
                   after="result['stale'] = open('stale.txt').read()\n"
                         "result['runs'] = [(r['path'], r['error'], len(r['time_list'])) for r in velgrin.runs]")
    assert run.returncode == 0, run.stderr
    assert run.error is None, run.error
    assert run.extra["runs"] == [("feed.mp4", None, 1500), ("other.mp4", None, 100)], run.lines
    assert run.extra["stale"] in ("closed", "no reader"), run.extra
