"""The launcher's words: where they come from, the cut at video names against
the interpreter's own regular-expression split, each file asked about once,
a batch of real files of any kind, and -h/--help."""
import re
import shutil

import pytest

from conftest import HARNESS_LAUNCHER, REPO, make_clip

SOME_FRAMES = ([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [1024, 2048, 3072, 4096, 5120, 6144])
# What the run's cut stands for: the interpreter's split on this pattern,
# the empty pieces left out and each piece stripped on the left.
VIDEO_PATH = re.compile(r"(.+?\.(?i:mkv|mov|mp4)(?= |\Z))")


def cut(words):
    return [piece.lstrip() for piece in VIDEO_PATH.split(" ".join(words)) if piece]


@pytest.mark.parametrize("options, before, launcher, args, words", [
    pytest.param((), "import sys; sys.argv.remove('--quick')", "wrap.py", ["--quick", "clip.mp4"], ["clip.mp4"],
                 id="launcher-takes-its-own-option"),
    pytest.param(("-m",), None, "pkg.launcher", ["My", "clip.mp4"], ["My", "clip.mp4"], id="launcher-run-as-a-module"),
    pytest.param(("-u", "-X", "importtime"), None, "launch.py", ["a.mp4", "b.mkv"], ["a.mp4", "b.mkv"],
                 id="interpreter-options"),
    pytest.param((), "import sys; sys.argv[1:] = ['given.mp4']", "launch.py", ["other.mp4"], ["given.mp4"],
                 id="launcher-sets-the-video"),
])
def test_the_words_are_the_launchers_own_arguments(work, options, before, launcher, args, words):
    work.tool_frames(*SOME_FRAMES)
    if options[:1] == ("-m",):
        (work.root / "pkg").mkdir()
        (work.root / "pkg" / "__init__.py").write_text("")
        shutil.copyfile(HARNESS_LAUNCHER, work.root / "pkg" / "launcher.py")
    run = work.run(*args, launcher=launcher, options=options, before=before)
    assert run.returncode == 0, run.stderr
    assert run["originalfiles"] == words and run["arguments"] == words
    assert run["droppedFile"] == words[0]
    assert run["listed"] == cut(words)
    assert [call[4] for call in work.tool_calls] == [cut(words)[0]]


# Texts where the cut is easy to get wrong: line ends (the pattern's dot
# takes anything but \n), letter case (the Kelvin sign is a capital K to the
# interpreter's case-blind match), a video name with nothing before it,
# names inside words, runs of spaces, and long stretches with no video name.
@pytest.mark.parametrize("words", [
    pytest.param(["a\nb.mp4", "c.mkv"], id="line-end-before-a-name"),
    pytest.param(["a.mp4\n.mp4", "x\n", "y.MOV"], id="line-ends-around-names"),
    pytest.param(["\n\n.mp4", ".mp4", "z.mK\u212av"], id="names-with-nothing-before-them"),
    pytest.param(["clip.m\u212a\u0306v", "b.MkV", "c.mP4", "d.mOv", "e.mp4x", "f.mp44", "g.mkv."], id="letter-case"),
    pytest.param(["clip.m\u212av", "next.mp4"], id="the-kelvin-sign-is-a-k"),
    pytest.param(["", "", "a.mp4", "", "b.mov", ""], id="empty-words"),
    pytest.param([".mp4.mp4", "..mov", "x.mp4.mp4"], id="names-in-a-row"),
    pytest.param(["  lead.mp4", "\tx.mkv", "\u3000y.mov"], id="white-space-before-names"),
    pytest.param(["notes.txt"] * 40 + ["end.mp4"] + ["tail\n"] * 20, id="long-stretches-without-a-name"),
])
def test_the_cut_is_the_interpreters_split(work, words):
    work.tool_frames(*SOME_FRAMES)
    run = work.run(*words)
    expected = cut(words)
    assert run["listed"] == expected
    pieces = [piece for piece in VIDEO_PATH.split(" ".join(words)) if piece]
    assert run["i"] == pieces[-1]
    assert run.returncode == 0, run.stderr


COUNT_CHECKS = """
import collections, os.path, sys
asked = collections.Counter()
def counting(test):
    def asking(path):
        asked[(test.__name__, path)] += 1
        return test(path)
    return asking
os.path.isfile, os.path.isdir = counting(os.path.isfile), counting(os.path.isdir)
sys.modules['__main__'].asked = asked
"""
READ_CHECKS = "result['asked'] = list(__import__('sys').modules['__main__'].asked.items())\n"


@pytest.mark.parametrize("videos", [40, 200])
def test_each_text_is_asked_about_once(work, videos):
    # One other file among the videos: the cut glues it to the next video's
    # path, so the words are split into runs of files.
    folder = work.root / "my videos"
    folder.mkdir()
    names = [f"clip {n:03}.mp4" for n in range(videos)]
    names.insert(videos // 2, "notes.txt")
    for name in names:
        (folder / name).write_bytes(b"")
    paths = [f"my videos/{name}" for name in names]
    words = " ".join(paths).split(" ")
    work.tool_frames(*SOME_FRAMES)
    run = work.run(*words, before=COUNT_CHECKS, after=READ_CHECKS)
    assert run.returncode == 0, run.stderr
    assert run["listed"] == paths
    asked = {key: count for key, count in run.extra["asked"] if key[1].startswith(("my", "videos", "clip"))}
    repeated = {key: count for key, count in asked.items() if count > 1}
    assert not repeated
    # The early start's answers served the rebuild, and the texts asked
    # about are few for each word, however many words there are.
    assert len(asked) <= 4 * len(words), len(asked)


# A drop of files of every kind, split at its spaces: the one path glued by
# the cut becomes the files it holds, each charted.
DROPS = {
    "ts-with-a-space-beside-an-mp4": ["my clip.ts", "trailer.mp4"],
    "seven-files": ["trailer.mp4", "interlaced.ts", "my vp9 clip.webm", "notes.mp4", "old film.avi",
                    "holiday clip.mkv", "phone video.mov"],
}
CLIP = ["-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25"]
CODECS = {".mp4": ["-c:v", "libx264", "-pix_fmt", "yuv420p"], ".ts": ["-c:v", "mpeg2video", "-flags", "+ildct"],
          ".webm": ["-c:v", "libvpx-vp9", "-deadline", "realtime"], ".avi": ["-c:v", "mpeg4"],
          ".mkv": ["-c:v", "libx264", "-pix_fmt", "yuv420p"], ".mov": ["-c:v", "libx264", "-pix_fmt", "yuv420p"]}
RECORD_RUNS = "result['runs'] = [r.get('error') is None for r in getattr(velgrin, 'runs', [])]\n"


@pytest.fixture(scope="module")
def drop_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("drop")
    for name in sorted({name for names in DROPS.values() for name in names}):
        make_clip(folder / name, *CLIP, *CODECS[name[name.rfind("."):]])
    return folder


@pytest.mark.parametrize("drop", list(DROPS))
def test_a_batch_of_files_of_any_kind_charts_each(work, drop_files, drop):
    names = DROPS[drop]
    for name in names:
        shutil.copyfile(drop_files / name, work.root / name)
    words = " ".join(names).split(" ")
    assert cut(words) != names  # the cut alone glues files together
    run = work.run(*words, env={"VELGRIN_ALL": "1", "VELGRIN_PROBE": "packets"}, after=RECORD_RUNS)
    assert run.returncode == 0, run.stderr
    assert run["listed"] == names
    assert run.extra["runs"] == [True] * len(names)
    assert run.stderr == ""


USAGE_START = "usage: python launch.py VIDEO [VIDEO ...]"


@pytest.mark.parametrize("words, file, answered", [
    pytest.param(["--version"], None, True, id="version"),
    pytest.param(["--version"], "--version", False, id="a-file-named---version"),
    pytest.param(["--version", "clip.mp4"], None, False, id="not-the-only-word"),
])
def test_the_version_is_answered_when_it_is_the_only_word(work, words, file, answered):
    work.tool_frames(*SOME_FRAMES)
    if file:
        (work.root / file).write_bytes(b"")
    run = work.run(*words)
    assert run.returncode == 0, run.stderr
    if not answered:
        assert run["listed"] == cut(words) and len(run.lines) == 7
        return
    version = re.search(r'^version = "(.*)"$', (REPO / "pyproject.toml").read_text(), re.M)[1]
    assert run.error[:2] == ("SystemExit", "0")
    assert run.stdout == f"velgrin {version}\n" and run.stderr == ""
    assert work.tool_calls == [] and not (work.root / "bulk_convert_out").exists()


@pytest.mark.parametrize("words, file, asks", [
    pytest.param(["-h"], None, True, id="h"),
    pytest.param(["--help"], None, True, id="help"),
    pytest.param(["--help"], "--help", False, id="a-file-named---help"),
    pytest.param(["-h", "clip.mp4"], None, False, id="not-the-only-word"),
    pytest.param(["-help"], None, False, id="other-word"),
])
def test_help_is_answered_when_it_is_the_only_word(work, words, file, asks):
    work.tool_frames(*SOME_FRAMES)
    if file:
        (work.root / file).write_bytes(b"")
    run = work.run(*words)
    if not asks:
        assert run.returncode == 0, run.stderr
        assert run["listed"] == cut(words) and len(run.lines) == 7
        assert [call[4] for call in work.tool_calls] == [cut(words)[0]]
        return
    assert run.returncode == 0, run.stderr
    assert run.error[:2] == ("SystemExit", "0")
    assert run.stdout.startswith(USAGE_START + "\n")
    for text in ("launch_quick.py", "launch_bulk.py", "VELGRIN_PROBE", "VELGRIN_SAVE", "VELGRIN_ALL",
                 "VELGRIN_THREADS", "VELGRIN_TYPES", "VELGRIN_STREAM", "VELGRIN_FFPROBE", "bulk_convert_out"):
        assert text in run.stdout
    assert run.stderr == ""
    # Nothing was started or made.
    assert work.tool_calls == []
    assert not (work.root / "bulk_convert_out").exists()
    assert "originalfiles" not in run.attrs
