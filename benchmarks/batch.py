"""The batch (VELGRIN_ALL=1) against single runs: per-round ratios, each
figure a median with its spread. Whole runs are the launcher's (launch.py,
Agg back end).

    python benchmarks/batch.py [--rounds N] [--out FILE]

- 8 ten-minute 720p clips (copies of one), packet probe: the batch's whole
  run against one clip's whole run (one interpreter start and one set of
  imports; the probes side by side);
- 4 copies of a 60 s 720p clip, frame probe: the batch against its slowest
  single run (needs at least 4 cores);
- memory: the batch's peak resident size beyond a 1 s run's, against the
  size of the batch's frame lists (two floats and two list slots a frame).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from early_start import clip  # noqa: E402
from run import summary  # noqa: E402

FRAME_BYTES = 2 * (24 + 8)  # a float object and a list slot, in each of the two lists


# The launcher, then the interpreter's own peak resident size (the tools'
# are not counted, as a wait for the process would count them).
PEAK_LAUNCHER = ("import velgrin, sys\n"
                 "peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]\n"
                 "print(int(peak) * 1024, file=sys.stderr)\n")


def whole(folder, videos, env=None):
    """Wall seconds and the interpreter's peak resident bytes of one launcher run."""
    (Path(folder) / "peak_launcher.py").write_text(PEAK_LAUNCHER)
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "peak_launcher.py", *videos], cwd=folder, capture_output=True, text=True,
                          env=dict(os.environ, MPLBACKEND="Agg", **(env or {})))
    took = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"the run failed in {folder}: {done.stderr[-2000:]}")
    return took, int(done.stderr.strip().splitlines()[-1]), done.stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path)
    options = parser.parse_args()
    ten, minute, second = clip("10min-720p.mp4"), clip("60s-720p.mp4"), clip("1s.mp4")
    work = Path(tempfile.mkdtemp(prefix="velgrin-batch-"))
    shutil.copyfile(HERE.parent / "launch.py", work / "launch.py")
    tens = [f"ten{i}.mp4" for i in range(8)]
    minutes = [f"minute{i}.mp4" for i in range(4)]
    for name in tens:
        (work / name).symlink_to(ten)
    for name in minutes:
        (work / name).symlink_to(minute)
    (work / "short.mp4").symlink_to(second)
    packets = {"VELGRIN_PROBE": "packets"}

    packet_ratio, frame_ratio, memory_ratio = [], [], []
    for round_ in range(options.rounds):
        one = whole(work, [tens[0]], packets)[0]
        batch, peak, lines = whole(work, tens, dict(packets, VELGRIN_ALL="1"))
        packet_ratio.append(batch / one)
        frames = sum(int(line.split(", ")[1].rstrip(")")) for line in lines if line.startswith("('time length: '"))
        base = whole(work, ["short.mp4"])[1]
        memory_ratio.append((peak - base) / (frames * FRAME_BYTES))
        slowest = max(whole(work, [name])[0] for name in minutes)
        frame_batch = whole(work, minutes, {"VELGRIN_ALL": "1"})[0]
        frame_ratio.append(frame_batch / slowest)
        print(f"round {round_ + 1}: 8 x 10 min packets {batch:.2f} s against one {one:.2f} s "
              f"({packet_ratio[-1]:.2f}x), memory beyond a 1 s run {(peak - base) / 1e6:.0f} MB for {frames} "
              f"frames ({memory_ratio[-1]:.2f}x their lists); 4 x 60 s frames {frame_batch:.2f} s against the "
              f"slowest single {slowest:.2f} s ({frame_ratio[-1]:.2f}x)", flush=True)
    result = {"rounds": options.rounds, "cores": os.cpu_count(),
              "packets_8x10min_against_one": summary(packet_ratio),
              "frames_4x60s_against_slowest_single": summary(frame_ratio),
              "memory_beyond_1s_against_frame_lists": summary(memory_ratio)}
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
