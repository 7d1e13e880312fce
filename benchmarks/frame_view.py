"""The frame view's first draw (VELGRIN_VIEW=frames) on a 2-hour clip of
180,000 frames, against the seconds view's first draw of the same run; each
figure a median over the rounds with its spread. Agg back end, packet probe.

    python benchmarks/frame_view.py [--rounds N]

The goal: the frame view's first draw under a second (one collection of
lines, not a bar a frame).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

# Imports velgrin (the run ends at once on Agg), then times the figure's
# first full draw.
TIMED = ("import time, velgrin\n"
         "started = time.perf_counter()\n"
         "velgrin.fig.canvas.draw()\n"
         "print('drawn', time.perf_counter() - started, len(velgrin.time_list))\n")


def make_clip(folder):
    path = Path(folder) / "two hours.mp4"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=7200:size=32x32:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "50", "-bf", "2", str(path)], check=True)
    return path


def first_draw(folder, clip, view):
    env = dict(os.environ, MPLBACKEND="Agg", VELGRIN_PROBE="packets", VELGRIN_VIEW=view)
    done = subprocess.run([sys.executable, "timed.py", *clip.name.split(" ")], cwd=folder, env=env,
                          capture_output=True, text=True, check=True)
    line = [l for l in done.stdout.splitlines() if l.startswith("drawn ")][-1]
    _, seconds, frames = line.split()
    return float(seconds), int(frames)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    with tempfile.TemporaryDirectory() as folder:
        clip = make_clip(folder)
        (Path(folder) / "timed.py").write_text(TIMED)
        frames_view, seconds_view, count = [], [], 0
        for _ in range(rounds):
            seconds, count = first_draw(folder, clip, "frames")
            frames_view.append(seconds)
            seconds_view.append(first_draw(folder, clip, "seconds")[0])
    ratios = [f / s for f, s in zip(frames_view, seconds_view)]

    def shown(values):
        return f"{statistics.median(values):.3f} (spread {min(values):.3f}-{max(values):.3f})"
    print(f"frames: {count}, rounds: {rounds}")
    print(f"frame view, first draw, s:   {shown(frames_view)}")
    print(f"seconds view, first draw, s: {shown(seconds_view)}")
    print(f"frame view / seconds view:   {shown(ratios)}")
    print(f"frame view / the goal of 1 s: {statistics.median(frames_view):.2f}")


if __name__ == "__main__":
    main()
