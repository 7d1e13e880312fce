"""What rebuilding the video paths from many words costs: the whole run with
many words against the same run with the first video alone, each figure a
median over the rounds with its spread.

    python benchmarks/words.py [--rounds N] [--against PYTHON] [--out FILE]

Whole runs are the launcher's (launch.py, Agg back end: no window drawn),
with Debian's ffprobe on a 1.5 s clip, the first of the words; the other
files are empty (only the first is probed). --against runs the same with
another interpreter that has velgrin installed (an earlier build, say).

Cases:
- notes.txt among 800 videos in "my videos/": 801 paths, 1,602 words;
- 1,000 made-up video names (a.mp4 ...) after the clip, none of them a file;
- 1,000 words of .ts recordings in "my videos/" (no video name for the cut);
- 1,000 one-letter words after the clip.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from early_start import clip  # noqa: E402
from run import timed  # noqa: E402


def case_folder(root, case):
    """The words of the case, made in `root`; the clip is the first path."""
    videos = root / "my videos"
    videos.mkdir()
    first = videos / "clip 000.mp4"
    first.write_bytes(clip("1s.mp4").read_bytes())
    if case == "notes-among-800-videos":
        names = [f"clip {n:03}.mp4" for n in range(800)]
        names.insert(400, "notes.txt")
    elif case == "1000-ts-recordings":
        names = ["clip 000.mp4"] + [f"rec{n:03}.ts" for n in range(999)]
    else:
        names = ["clip 000.mp4"]
    for name in names[1:]:
        (videos / name).write_bytes(b"")
    words = " ".join(f"my videos/{name}" for name in names).split(" ")
    if case == "1000-made-up-videos":
        words += [f"v{n}.mp4" for n in range(1000)]
    elif case == "1000-one-letter-words":
        words += ["a"] * 1000
    return words


CASES = ["notes-among-800-videos", "1000-made-up-videos", "1000-ts-recordings", "1000-one-letter-words"]


def module_work(python, folder, words):
    """Seconds of the import of velgrin itself, its nested imports (numpy,
    Matplotlib, ...) left out, as the interpreter's -X importtime counts
    them: the rebuild, the probe and the chart, without the imports' noise."""
    done = subprocess.run([python, "-X", "importtime", "launch.py", *words], cwd=folder, capture_output=True,
                          text=True, env=dict(os.environ, MPLBACKEND="Agg"), check=True)
    for line in done.stderr.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 3 and fields[2] == "velgrin":
            return int(fields[0].split()[-1]) / 1e6
    raise RuntimeError("no import time for velgrin:\n" + done.stderr[-2000:])


def whole_run(python, folder, words):
    return timed([python, "launch.py", *words], folder, env=dict(os.environ, MPLBACKEND="Agg"),
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", help="another interpreter with velgrin installed")
    parser.add_argument("--out")
    args = parser.parse_args()
    pythons = {"this build": sys.executable}
    if args.against:
        pythons["against"] = args.against
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for case in CASES:
            folder = Path(scratch) / case
            folder.mkdir()
            (folder / "launch.py").write_bytes((HERE.parent / "launch.py").read_bytes())
            words = case_folder(folder, case)
            alone = "my videos/clip 000.mp4".split(" ")
            for label, python in pythons.items():
                extra, whole = [], []
                for _ in range(args.rounds):
                    extra.append(module_work(python, folder, words) - module_work(python, folder, alone))
                    whole.append(whole_run(python, folder, words) - whole_run(python, folder, alone))
                results.setdefault(case, {})[label] = {"words": len(words), "module_seconds": extra,
                                                       "whole_run_seconds": whole}
                print(f"{case}: {len(words)} words, {label}: the module's own work "
                      f"{statistics.median(extra):.3f} s more than with the clip alone "
                      f"({min(extra):.3f} to {max(extra):.3f}); the whole run {statistics.median(whole):.3f} s "
                      f"more ({min(whole):.3f} to {max(whole):.3f})", flush=True)
    if args.out:
        Path(args.out).write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
