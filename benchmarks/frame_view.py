"""The frame view's first draw (VELGRIN_VIEW=frames) on a 2-hour clip of
180,000 frames, against the seconds view's first draw of the same run; each
figure a median over the rounds with its spread. Agg back end, packet probe.
A first draw is the chart stage (from the seventh console line to the end of
the import) and the figure's first full draw.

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

# Imports velgrin (the run ends at once on Agg), noting when the seventh
# console line came (the chart stage starts then), then times the figure's
# first full draw: the chart stage and the draw are what a window waits for.
TIMED = ("import sys, time\n"
         "class Noting:\n"
         "    def __init__(self, out): self.out, self.lines, self.at = out, 0, None\n"
         "    def write(self, text):\n"
         "        self.lines += text.count('\\n')\n"
         "        if self.lines >= 7 and self.at is None: self.at = time.perf_counter()\n"
         "        return self.out.write(text)\n"
         "    def flush(self): self.out.flush()\n"
         "sys.stdout = noting = Noting(sys.stdout)\n"
         "import velgrin\n"
         "started = time.perf_counter()\n"
         "velgrin.fig.canvas.draw()\n"
         "ended = time.perf_counter()\n"
         "print('drawn', ended - noting.at, len(velgrin.time_list))\n")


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
