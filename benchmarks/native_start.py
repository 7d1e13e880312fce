"""The native reader's start and memory, alternating builds: the native run
on 2 hours against the interpreter's start and imports alone, and the peak
bytes a packet of the 10-hour clip, each a per-round ratio or figure.

    python benchmarks/native_start.py [--rounds N] [--python PY ...] [--memory-rounds N]

Each --python is the interpreter of a build (default: this one); the runs
of a round alternate between them and the imports alone. The runs are
native.py's (the launcher, Agg back end).
"""
import argparse
import atexit
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from early_start import clip  # noqa: E402
from native import NATIVE, packet_count, run, ten_hours  # noqa: E402
from run import summary, timed  # noqa: E402


def imports_alone(folder, python):
    return timed([python, "-c", "import numpy, matplotlib.pyplot"], folder,
                 env=dict(os.environ, MPLBACKEND="Agg"))[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--python", action="append", help="a build's interpreter (repeatable)")
    options = parser.parse_args()
    pythons = options.python or [sys.executable]
    work = Path(tempfile.mkdtemp(prefix="velgrin-native-start-"))
    atexit.register(shutil.rmtree, work, True)
    two, ten, short = clip("2h-160x90.mp4"), ten_hours(), clip("1s.mp4")
    for video in (two, ten, short):
        (work / video.name).symlink_to(video)
    packets = packet_count(ten)
    ratios = {py: [] for py in pythons}
    bytes_a_packet = {py: [] for py in pythons}
    for round_ in range(options.rounds):
        for py in pythons:
            imports = imports_alone(work, py)
            ratios[py].append(run(work, [two.name], NATIVE, python=py)[0] / imports)
        print(f"round {round_ + 1}: " + ", ".join(f"{ratios[py][-1]:.3f}" for py in pythons), flush=True)
    for round_ in range(options.memory_rounds):
        for py in pythons:
            peak = run(work, [ten.name], NATIVE, python=py)[2]
            bytes_a_packet[py].append((peak - run(work, [short.name], NATIVE, python=py)[2]) / packets)
        print(f"memory round {round_ + 1}: " + ", ".join(f"{bytes_a_packet[py][-1]:.1f} B" for py in pythons),
              flush=True)
    result = {"rounds": options.rounds, "packets_10h": packets, "load_average": os.getloadavg(),
              "builds": {py: {"native_2h_against_imports": summary(ratios[py]),
                              **({"native_bytes_per_packet": summary(bytes_a_packet[py])}
                                 if bytes_a_packet[py] else {})} for py in pythons}}
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
