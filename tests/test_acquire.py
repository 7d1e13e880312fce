"""The dropped-file arguments, the rebuilt video path, the output folder, the
probe run and the parse of the tool's frame records."""
import os
import random
import shutil
import subprocess

import pytest

import reference
from conftest import RECORDS, Workplace, video_clip

ENTRIES = "stream=duration:frame=pkt_size,pkt_pts_time,pts_time"
NO_PRESENTATION_TIME = (
    "a frame of the video has no presentation time (pts_time=N/A), as in AVI files, MPEG program streams and "
    "raw streams; chart this file with the packet probe: set VELGRIN_PROBE=packets, or drop the file onto "
    "launch_quick.py")
SOME_FRAMES = ([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [1024, 2048, 3072, 4096, 5120, 6144])


@pytest.mark.parametrize("words, listed, i", [
    pytest.param(["C:\\My", "Videos\\a", "b.mp4"], ["C:\\My Videos\\a b.mp4"],
                 "C:\\My Videos\\a b.mp4", id="spaces"),
    pytest.param(["C:\\x.mkv", "C:\\y.mp4"], ["C:\\x.mkv", "C:\\y.mp4"], " C:\\y.mp4", id="two"),
    pytest.param(["C:\\x.mp4", "C:\\y.mkv"], ["C:\\x.mp4", "C:\\y.mkv"], " C:\\y.mkv",
                 id="two-other-order"),
    pytest.param(["C:\\mkvfolder\\a.mp4"], ["C:\\mkvfolder\\a.mp4"], None, id="mkv-in-folder"),
    pytest.param(["C:\\Videos\\movie.mp4"], ["C:\\Videos\\movie.mp4"], None, id="mov-in-name"),
    pytest.param(["D:\\remove.mkv"], ["D:\\remove.mkv"], None, id="mov-inside-word"),
    pytest.param(["C:\\movies\\a.mp4"], ["C:\\movies\\a.mp4"], None, id="mov-in-folder"),
    pytest.param(["C:\\clip.MP4"], ["C:\\clip.MP4"], None, id="upper-case"),
    pytest.param(["C:\\clip.avi"], ["C:\\clip.avi"], None, id="other-type"),
    pytest.param(["C:\\a.mp4", "extra"], ["C:\\a.mp4", "extra"], " extra", id="trailing-word"),
    pytest.param(["clip.Mov", "b.mp4"], ["clip.Mov", "b.mp4"], " b.mp4", id="mixed-case-two"),
])
def test_video_paths_are_rebuilt_from_the_command_line(work, words, listed, i):
    work.tool_frames(*SOME_FRAMES)
    run = work.run(*words)
    assert run.returncode == 0, run.stderr
    assert run["originalfiles"] == words
    assert run["joined"] == " ".join(words)
    assert run["listed"] == listed
    assert run["i"] == (i if i is not None else listed[-1])
    assert run["droppedFile"] == words[0]
    assert run["droppedName"] == os.path.basename(words[0])
    assert run["arguments"] == words
    assert run.lines[0] == f'./ffprobe -select_streams v:0 -show_streams -i "{listed[0]}" -show_entries {ENTRIES}'
    assert work.tool_calls == [["-select_streams", "v:0", "-show_streams", "-i", listed[0],
                                "-show_entries", ENTRIES]]


NAME_255 = "x" * 120 + " " + "y" * 131 + ".ts"
assert len(NAME_255) == 255


# The existing file wins over the cut at a video name.
@pytest.mark.parametrize("files, words, listed", [
    pytest.param(["holiday.mp4", "holiday.mp4 copy.mp4"], ["holiday.mp4 copy.mp4"], ["holiday.mp4 copy.mp4"],
                 id="one-word-that-exists"),
    pytest.param(["holiday.mp4", "holiday.mp4 copy.mp4"], ["holiday.mp4", "copy.mp4"], ["holiday.mp4 copy.mp4"],
                 id="split-words-joined-again"),
    pytest.param(["intro.mp4 final.webm"], ["intro.mp4", "final.webm"], ["intro.mp4 final.webm"],
                 id="other-type-after-a-video-name"),
    pytest.param(["x.mp4 y.mp4 z.mkv"], ["x.mp4", "y.mp4", "z.mkv"], ["x.mp4 y.mp4 z.mkv"], id="joined-twice"),
    pytest.param(["a.mp4", "b.mp4", "a.mp4 b.mp4"], ["a.mp4", "b.mp4"], ["a.mp4", "b.mp4"],
                 id="every-word-exists"),
    pytest.param(["holiday.mp4 copy.mp4", "other.mkv"], ["holiday.mp4", "copy.mp4", "other.mkv"],
                 ["holiday.mp4 copy.mp4", "other.mkv"], id="two-dropped-files"),
    pytest.param([], ["holiday.mp4", "copy.mp4"], ["holiday.mp4", "copy.mp4"], id="nothing-exists"),
    pytest.param(["holiday.mp4 copy.mp4"], ["holiday.mp4", "extra"], ["holiday.mp4", "extra"],
                 id="joined-text-does-not-exist"),
    # Each word names a file, though their join does too, and the cut (no
    # video name) is that join: the words as given.
    pytest.param(["a.webm", "b.webm", "a.webm b.webm"], ["a.webm", "b.webm"], ["a.webm", "b.webm"],
                 id="every-word-exists-and-so-does-their-join"),
    # No split into files is possible (extra names none): the longest join
    # that names a file, not the first one found.
    pytest.param(["x.mp4 y.mp4", "x.mp4 y.mp4 z.mkv"], ["x.mp4", "y.mp4", "z.mkv", "extra"],
                 ["x.mp4 y.mp4 z.mkv", "extra"], id="longest-join-wins"),
    pytest.param(["holiday.mp4 copy.mp4"], ["holiday.mp4", "copy.mp4", "extra.mkv"],
                 ["holiday.mp4 copy.mp4", "extra.mkv"], id="no-split-into-files-then-joins"),
    # The cut glues files of other types to the next video name: the words
    # are split into runs that each name a file.
    pytest.param(["my clip.ts", "trailer.mp4"], ["my", "clip.ts", "trailer.mp4"], ["my clip.ts", "trailer.mp4"],
                 id="ts-with-a-space-beside-an-mp4"),
    pytest.param(["my videos/a.mp4", "my videos/notes.txt", "my videos/b.mp4"],
                 ["my", "videos/a.mp4", "my", "videos/notes.txt", "my", "videos/b.mp4"],
                 ["my videos/a.mp4", "my videos/notes.txt", "my videos/b.mp4"], id="other-type-among-videos"),
    pytest.param(["my clip.ts", "my clip.ts part.ts", "part.ts", "x.mp4"], ["my", "clip.ts", "part.ts", "x.mp4"],
                 ["my clip.ts part.ts", "x.mp4"], id="longest-run-wins"),
    # The longest run from the first word (a b.ts c) leaves d.ts alone,
    # which names no file: the run before it is shorter.
    pytest.param(["a b.ts", "a b.ts c", "c d.ts"], ["a", "b.ts", "c", "d.ts"], ["a b.ts", "c d.ts"],
                 id="longest-run-that-lets-the-rest-split"),
    pytest.param(["in/a b.ts", "c.webm"], ["in/a", "b.ts", "c.webm"], ["in/a b.ts", "c.webm"],
                 id="in-a-folder"),
    # Once every piece names a file the join stops, though c.mp4 d.mp4
    # would name one too.
    pytest.param(["a.mp4 b.mp4", "c.mp4", "d.mp4", "c.mp4 d.mp4"], ["a.mp4", "b.mp4 c.mp4 d.mp4"],
                 ["a.mp4 b.mp4", "c.mp4", "d.mp4"], id="the-join-stops-once-every-piece-is-a-file"),
    # A name as long as a file system allows (255 characters) is a name.
    pytest.param([NAME_255, "trailer.mp4"], [*NAME_255.split(" "), "trailer.mp4"], [NAME_255, "trailer.mp4"],
                 id="a-name-of-255-characters"),
])
def test_an_existing_file_wins_over_the_cut(work, files, words, listed):
    work.tool_frames(*SOME_FRAMES)
    for name in files:
        (work.root / name).parent.mkdir(parents=True, exist_ok=True)
        (work.root / name).write_bytes(b"")
    run = work.run(*words)
    assert run.returncode == 0, run.stderr
    assert run["listed"] == listed
    assert work.tool_calls[0][4] == listed[0]
    assert run["joined"] == " ".join(words) and run["originalfiles"] == words


@pytest.mark.parametrize("launcher, args, message", [
    pytest.param("launch.py", [], "no video file was given: drop a video file onto launch.py, or run: "
                                  "python launch.py VIDEO", id="no-argument"),
    pytest.param("tools/bitrate chart.py", [], "no video file was given: drop a video file onto tools/bitrate "
                 "chart.py, or run: python tools/bitrate chart.py VIDEO", id="no-argument-other-launcher"),
    pytest.param("launch.py", [""], "no video path was found on the command line: name a video file that "
                                    "exists (any name will do), or a path ending in .mp4, .mkv or .mov",
                 id="empty-argument"),
])
def test_a_missing_video_is_reported_clearly(work, launcher, args, message):
    work.tool_frames(*SOME_FRAMES)
    # Without a display no dialog can ask for the video.
    run = work.run(*args, launcher=launcher, unset=("DISPLAY", "WAYLAND_DISPLAY"))
    assert run.returncode != 0
    assert run.error[:2] == ("IndexError", message)
    assert "init velgrin" in run.error[2]
    assert run.stdout == ""
    assert work.tool_calls == []


@pytest.mark.parametrize("launcher, output_path, folder", [
    pytest.param("launch.py", "", "bulk_convert_out", id="no-folder"),
    pytest.param("tools/launch.py", "tools", "tools/bulk_convert_out", id="with-folder"),
    pytest.param("a b/c$d/launch.py", "a b/c$d", "a b/c$d/bulk_convert_out", id="odd-folder"),
])
def test_output_folder_is_made_beside_the_launcher(work, launcher, output_path, folder):
    work.tool_frames(*SOME_FRAMES)
    first = work.run("clip.mp4", launcher=launcher)
    assert first.returncode == 0, first.stderr
    assert first["head_tail"] == os.path.split(launcher)
    assert first["output_path"] == output_path
    assert first["output_folder_name"] == "/bulk_convert_out/"
    assert first["isExist"] is False
    assert (work.root / folder).is_dir()
    second = work.run("clip.mp4", launcher=launcher)
    assert second.returncode == 0, second.stderr
    assert second["isExist"] is True


def test_an_output_folder_that_cannot_be_made_fails_the_run(work):
    work.tool_frames(*SOME_FRAMES)
    # A dangling link: the folder does not exist, and nothing can be made there.
    os.symlink("missing/target", work.root / "bulk_convert_out")
    run = work.run("clip.mp4")
    assert run.error[0] == "FileExistsError"
    assert "bulk_convert_out" in run.error[1]
    assert run.stdout == ""


@pytest.mark.parametrize("clip", ["audio_first_30s.mp4", "offset_start.mkv"])
def test_both_tool_generations_give_the_same_frames(work, clip):
    runs = {}
    for generation in ("ff4", "ff5"):
        work.tool_record(f"{clip}.{generation}.txt")
        runs[generation] = work.run(clip)
        assert runs[generation].returncode == 0, runs[generation].stderr
    assert runs["ff4"]["time_list"] == runs["ff5"]["time_list"]
    assert runs["ff4"]["size_list"] == runs["ff5"]["size_list"]
    text = (RECORDS / f"{clip}.ff5.txt").read_text()
    times, sizes, _ = reference.parse(text)
    assert runs["ff5"]["time_list"] == times and len(times) > 100  # no NaN in real records
    assert runs["ff5"]["size_list"] == sizes


def same(a, b):
    """Equal values, NaN and the sign of zero included."""
    return repr(a) == repr(b)


def expect_as_reference(run, output: bytes):
    """The run's lists and loop names equal the line-by-line procedure's,
    also when the procedure fails part way."""
    state = {}
    try:
        reference.parse(output.decode("utf-8"), state=state)
    except UnicodeDecodeError as error:
        assert run.error[0] == "UnicodeDecodeError" and run.error[1].endswith(error.reason)
        # What the run read before the bad byte is what the lines before it
        # give, as far as the run got (it stops at the block that holds it).
        before = output[:error.start]
        times, sizes, _ = reference.parse(before[:before.rfind(b"\n") + 1].decode("utf-8"))
        assert run["time_list"] == times[:len(run["time_list"])]
        assert run["size_list"] == sizes[:len(run["size_list"])]
        return
    except ValueError as error:
        if state["converting"] == "time" and state["names"]["each"] == "N/A":
            assert run.error[:2] == ("ValueError", NO_PRESENTATION_TIME)
        else:
            assert run.error[:2] == ("ValueError", str(error))
        assert "init velgrin" in run.error[2]
    else:
        # The parse went through: the run charts the frames, or a later step
        # refuses them with its own message.
        if run.error is None:
            assert len(run.lines) == 7
        elif run.error[0] == "IndexError":
            assert not state["times"] and len(run.lines) == 1, run.error
            assert run.error[1].startswith("no video frames were read from 'clip.mp4'"), run.error
        else:
            assert run.error[0] == "ValueError", run.error
            too_short = run.error[1].startswith("the clip is too short to chart") and len(run.lines) == 7
            implausible = "is not a plausible video length" in run.error[1] and len(run.lines) == 4
            assert too_short or implausible, run.error
    assert same(run["time_list"], state["times"])
    assert same(run["size_list"], state["sizes"])
    for name in ("line", "time_in", "size_in", "each"):
        assert same(run.attrs.get(name, "<unbound>"), state["names"].get(name, "<unbound>")), name


VALID_FORMS = "\n".join([
    "pts_time=0.033367", "pkt_size=512",
    "pkt_pts_time=1.25", "pkt_size=+2048",
    "pts_time= 1.5 ", "pkt_size=1e3",
    "pts_time=1_000.5", "pkt_size=\u0661\u0662",
    "pts_time=-0", "pkt_size=inf",
    "pts_time=nan", "pkt_size=0.1e-5",
    "pts_time=00012.500000000000000000000000001", "pkt_size=1" + "0" * 30,
    "pts_time=2.", "pkt_size=.5",
    "xx pts_time=3.0", "[FRAME] pkt_size=7",
    "pts_time=3.5\r\npkt_size=9\rpts_time=4.0\r\r\npkt_size=11",
]).encode()


@pytest.mark.parametrize("output", [
    pytest.param(VALID_FORMS, id="number-forms-and-line-ends"),
    pytest.param(b"pts_time=1.0\npkt_size=100", id="last-line-without-end"),
    pytest.param(b"pts_time=1.0\npkt_size=100\nother line\n", id="last-line-not-a-frame"),
    pytest.param(b"pts_time=0.5\npts_time=1.5\npkt_size=10\n", id="more-times-than-sizes"),
    pytest.param(b"pkt_size=\n", id="empty-match"),
    pytest.param(b"pts_time=0.5\npkt_size=1 pkt_size=2\n", id="two-on-one-line"),
    pytest.param(b"pts_time=0.5\npkt_size=8 pkt_size=\n", id="line-ending-with-key"),
    pytest.param(b"pts_time=", id="output-ending-with-key"),
    pytest.param(b"12", id="no-key-at-all"),
    pytest.param(b"pts_time=0.5\npkt_size=N/A\npts_time=0.6\n", id="not-available"),
    pytest.param(b"pts_time=0.5 pkt_size=3\n", id="both-keys-on-one-line"),
    pytest.param(b"pts_time=0.5\npkt_size=3\n\xff\xfe\n", id="invalid-utf8"),
    pytest.param(b"pts_time=0.5\r\n" * 40000 + b"pkt_size=3\r", id="crlf-across-blocks"),
    pytest.param(b"pts_time=1\r" + b"x" * 65534 + b"\r\npkt_size=4\r\n" + b"y" * 200000
                 + b" pkt_size=5\n", id="long-lines-across-blocks"),
    pytest.param("pts_time=0.5\npkt_size=3\n\u00e9\u20ac\U0001F600" * 5000, id="multibyte-text"),
])
def test_parse_equals_the_line_by_line_procedure(work, output):
    if isinstance(output, str):
        output = output.encode()
    work.tool_output(output)
    run = work.run("clip.mp4")
    expect_as_reference(run, output)


def random_output(seed):
    rng = random.Random(seed)
    keys = ["pts_time=", "pkt_pts_time=", "pkt_size=", "pts_time", "size=", "[FRAME]"]
    values = ["0.5", "12", "-3.25", "1e2", " 7", "", "N/A", "0x10", "4.000000", "1_0"]
    ends = ["\n", "\r\n", "\r", "\n\n"]
    lines = []
    for _ in range(rng.randint(1, 60)):
        parts = [rng.choice(["", "x ", "  "])]
        for _ in range(rng.choice([0, 1, 1, 1, 2])):
            parts += [rng.choice(keys), rng.choice(values)]
        lines.append("".join(parts) + rng.choice(ends))
    return "".join(lines).encode()


@pytest.mark.parametrize("seed", range(12))
def test_parse_equals_the_procedure_on_random_lines(work, seed):
    output = random_output(seed)
    work.tool_output(output)
    expect_as_reference(work.run("clip.mp4"), output)


# Frame records of every kind the scan tells apart: the tool's usual lines,
# lines that need the general scan, a line end split between writes, a
# non-ASCII line and \r line ends between plain stretches.
CUT_OUTPUT = ("[FRAME]\npts_time=0.033367\npkt_size=512\n[/FRAME]\n" * 12
              + "pts_time=1_000.5\npkt_size= 7 \npts_time=00012.5000000000000000001\n"
              + "pkt_size=8 pkt_size=\nx pts_time=2.\npkt_size=1e3\n"
              + "[FRAME]\npts_time=3.25\npkt_size=90\n" * 8
              + "title=caf\u00e9 \U0001F600\npts_time=4.5\npkt_size=3\n"
              + "pts_time=5.5\r\npkt_size=4\rpts_time=6.5\r"
              + "[FRAME]\npts_time=7.125\npkt_size=65536\n" * 8 + "pts_time=8").encode()


BAD_BYTE_INSIDE = CUT_OUTPUT[:200] + b"comment=\xff\n" + CUT_OUTPUT[200:]


# A line end of \r\n whose halves come in different reads is one line end.
SPLIT_LINE_ENDS = [b"pts_time=0.5\r", b"\npkt_size=1024\r", b"\npts_time=1.5\r", b"\r\npkt_size=2048\r",
                   b"\npts_time=2.5\r\n", b"pkt_size=512\r"]


def test_line_ends_split_between_reads(work):
    output = b"".join(SPLIT_LINE_ENDS)
    cuts = [sum(map(len, SPLIT_LINE_ENDS[:n])) for n in range(1, len(SPLIT_LINE_ENDS))]
    work.tool_output(output, cuts=cuts, pause=0.1)  # each piece read on its own
    run = work.run("clip.mp4")
    expect_as_reference(run, output)
    assert run["time_list"] == [0.5, 1.5, 2.5] and run["size_list"] == [1.0, 2.0, 0.5]


@pytest.mark.parametrize("output, chunk", [
    *[pytest.param(CUT_OUTPUT, n, id=f"writes-of-{n}") for n in (1, 5, 16, 37, 1 << 16)],
    *[pytest.param(BAD_BYTE_INSIDE, n, id=f"invalid-utf8-inside-writes-of-{n}") for n in (16, 1 << 16)],
])
def test_parse_is_the_same_wherever_the_output_is_cut(work, output, chunk):
    work.tool_output(output, chunk=chunk, pause=0.0002 if chunk < 100 else 0)
    expect_as_reference(work.run("clip.mp4"), output)


def test_a_flood_on_standard_error_does_not_stall_the_read(work):
    times = [i / 30 for i in range(3000)]
    work.tool_frames(times, [1000] * len(times), stderr_bytes=20_000_000, chunk=4096,
                     stderr_line="the last word")
    run = work.run("clip.mp4")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run["time_list"] == times
    assert run.returncode == 0 and run.extra["returncode"] == 0


@pytest.mark.parametrize("exit_status, stderr_line, said", [
    pytest.param(1, "clip.mp4: Invalid data found when processing input",
                 " and said: clip.mp4: Invalid data found when processing input", id="tool-error"),
    pytest.param(0, "Stream #0:0: Audio: aac", "", id="tool-that-succeeded"),
])
def test_no_frames_read_names_the_path_status_and_tool_message(work, exit_status, stderr_line, said):
    if exit_status == 0:
        said = " (a file without a video stream gives no frames)"
    work.tool_output(b"[STREAM]\nduration=N/A\n[/STREAM]\n", exit=exit_status, stderr_line=stderr_line)
    run = work.run("clip.mp4")
    assert run.error[:2] == ("IndexError", "no video frames were read from 'clip.mp4': the probe "
                             f"tool exited with status {exit_status}{said}")
    assert len(run.lines) == 1


def test_a_tool_that_fails_half_way_keeps_the_frames_it_wrote(work):
    times = [i / 25 for i in range(100)]
    work.tool_frames(times, [2048] * 100, exit=1, stderr_line="decode error")
    run = work.run("clip.mp4")
    assert run.returncode == 0, run.stderr
    assert run["time_list"] == times
    assert run.extra["returncode"] == 1


@pytest.fixture(scope="module")
def real_clip(tmp_path_factory):
    return video_clip(tmp_path_factory.mktemp("clips") / "clip.mp4")


def test_real_tool_on_a_path_with_shell_characters(work, real_clip):
    name = "My clip $HOME 'q' \"dq\" ;(x) ünï 🎬.mp4"
    shutil.copyfile(real_clip, work.root / name)
    run = work.run(*name.split(" "))
    assert run.returncode == 0, run.stderr
    assert run["listed"] == [name]
    assert run.lines[0] == f'ffprobe -select_streams v:0 -show_streams -i "{name}" -show_entries {ENTRIES}'
    probed = subprocess.run(["ffprobe", "-select_streams", "v:0", "-show_streams", "-i", str(real_clip),
                             "-show_entries", ENTRIES], capture_output=True, text=True, check=True)
    times, sizes, names = reference.parse(probed.stdout)
    assert len(times) == 80
    assert run["time_list"] == times
    assert run["size_list"] == sizes
    assert run["line"] == names["line"]
    assert run.extra["returncode"] == 0


@pytest.fixture(scope="module")
def other_clip(tmp_path_factory):
    return video_clip(tmp_path_factory.mktemp("others") / "other.mp4", 5.2)


@pytest.fixture(scope="module")
def plain_runs(tmp_path_factory, real_clip):
    """Each probe's run of the same clip under a plain name, made once for
    the rows that compare with it."""
    made = {}

    def plain(probe):
        if probe not in made:
            work = Workplace(tmp_path_factory.mktemp(f"plain-{probe}"))
            shutil.copyfile(real_clip, work.root / "plain.mp4")
            made[probe] = work.run("plain.mp4", env={"VELGRIN_PROBE": probe})
        return made[probe]
    return plain


# Names the tool and libavformat would take for a protocol, each beside the
# files that protocol would read instead (concat: reads a and b.mp4,
# subfile: reads ,,x.mp4), and how the tool is given the name.
@pytest.mark.parametrize("name, given", [
    pytest.param("pipe:0.mp4", "./pipe:0.mp4", id="pipe"),
    pytest.param("concat:a|b.mp4", "./concat:a|b.mp4", id="concat"),
    pytest.param("http:x.mp4", "./http:x.mp4", id="http"),
    pytest.param("subfile:,,x.mp4", "./subfile:,,x.mp4", id="subfile"),
    pytest.param("in/pipe:0.mp4", "in/pipe:0.mp4", id="colon-after-a-folder"),
    pytest.param("ABSOLUTE/pipe:0.mp4", "ABSOLUTE/pipe:0.mp4", id="absolute"),
])
@pytest.mark.parametrize("probe", ["frames", "packets", "native"])
def test_a_name_that_looks_like_a_protocol_is_read_as_the_file(work, real_clip, other_clip, plain_runs, name, given,
                                                               probe):
    name, given = (text.replace("ABSOLUTE", str(work.root)) for text in (name, given))
    for decoy in ("a", "b.mp4", ",,x.mp4"):
        shutil.copyfile(other_clip, work.root / decoy)
    (work.root / "in").mkdir()
    shutil.copyfile(real_clip, work.root / name)
    run, plain = work.run(name, env={"VELGRIN_PROBE": probe}), plain_runs(probe)
    assert run.error is None and plain.error is None, (run.error, plain.error)
    assert run["listed"] == [name]
    assert (run["time_list"], run["size_list"]) == (plain["time_list"], plain["size_list"])
    assert run.lines[1:] == plain.lines[1:]
    if probe == "native":
        assert run.lines[0] == plain.lines[0].replace('"plain.mp4"', f'"{name}"')
    else:
        assert run.lines[0] == plain.lines[0].replace('-i "plain.mp4"', f'-i "{given}"')
