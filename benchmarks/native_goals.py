"""The native reader's goals, as per-round ratios of one run whose rounds
alternate every measurement, each figure a median with its spread.

    python benchmarks/native_goals.py [--rounds N] [--pairs N] [--cores 11-14] [--batch-files 1000] [--before DIR]
                                      [--out FILE]

The script holds itself and everything it starts to the cores given
(taskset's list form; all usable cores when left out). Whole runs are the
launcher's (Agg back end: no window drawn).

- 10 hours of 160x90 (900,000 packets): the native run against a plain C
  loop over libavformat's av_read_frame summing the first video stream's
  bytes per second (benchmarks/plain_loop.c, built here with the system's
  cc and pkg-config; goal: at most 0.75x); the loop's totals must be the
  native run's, second for second (velgrin's seconds end with the last
  whole second before the last frame);
- 2 hours of 160x90: the native run against the interpreter's start and
  the numpy and Matplotlib imports alone (goal: at most 1.05x), the pair
  taken --pairs times a round (5 unless told), each pair a figure: a pair
  takes a second or so, and its ratio wanders more than any other;
- 10 minutes of 1080p x264 with B-frames: the native run with
  VELGRIN_TYPES=1 against the frame probe's (goal: at most 0.05x), with the
  same type_list;
- a batch of two-second files (1,000 unless told) through launch_bulk.py,
  its own probe (native where the build can), as benchmarks/bulk_goal.py
  measures it: against the packet batch of the build the goal was set at
  (--before DIR, a worktree of 0f174c9 built in its .venv310; goal: at most
  0.2x), against the packet batch of this build (VELGRIN_PROBE=packets),
  and the processor time of the same batches without the saves
  (VELGRIN_ALL=1 alone);
- memory: peak resident bytes of the 10-hour run beyond a 1.5 s run's, per
  packet, for either probe (goal: at most 80).

Each ratio is given of wall seconds and (cpu_...) of processor seconds,
the runs' children included.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bulk_goal import BulkGoal, timed  # noqa: E402
from early_start import clip  # noqa: E402
from native import packet_count, ten_hours  # noqa: E402
from run import summary  # noqa: E402

NATIVE = {"VELGRIN_PROBE": "native"}
PACKETS = {"VELGRIN_PROBE": "packets"}
FRAMES = {"VELGRIN_PROBE": "frames"}
# The run, its peak resident bytes on standard error, and the names asked
# for (VELGRIN_GOAL_NAMES) written as JSON to VELGRIN_GOAL_FILE.
LAUNCHER = """import velgrin, json, os, sys
names = os.environ.get("VELGRIN_GOAL_NAMES")
if names:
    with open(os.environ["VELGRIN_GOAL_FILE"], "w") as out:
        json.dump({name: getattr(velgrin, name) for name in names.split(",")}, out)
peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]
print(int(peak) * 1024, file=sys.stderr)
"""


def full_hd_clip():
    """10 minutes of 1080p, x264 with up to 3 B-frames, groups of 50."""
    path = HERE / "clips" / "10min-1080p-bf3.mp4"
    if not path.exists():
        path.parent.mkdir(exist_ok=True)
        print("making 10min-1080p-bf3.mp4", flush=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25:duration=600", "-c:v", "libx264", "-preset", "veryfast",
                        "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p", str(path)], check=True)
    return path


def plain_loop(work):
    program = work / "plain_loop"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libavutil"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", str(HERE / "plain_loop.c"), "-o", str(program), *flags, "-lm"], check=True)
    return program


def launcher_run(work, videos, env, names=None):
    """Wall seconds, processor seconds, peak bytes and the names asked for."""
    dumped = work / "names.json"
    extra = {"VELGRIN_GOAL_NAMES": ",".join(names), "VELGRIN_GOAL_FILE": str(dumped)} if names else {}
    took, cpu, err = timed([sys.executable, "goal_launcher.py", *videos], work, {**env, **extra})
    values = json.loads(dumped.read_text()) if names else {}
    return took, cpu, int(err.strip().splitlines()[-1]), values


def imports_alone(folder):
    return timed([sys.executable, "-c", "import numpy, matplotlib.pyplot"], folder)[:2]


def loop_totals(program, video):
    done = subprocess.run([str(program), str(video)], capture_output=True, text=True, check=True)
    return [int(line.split()[1]) for line in done.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=5, help="2-hour runs against the imports alone, a round")
    parser.add_argument("--cores", help="the cores to hold the runs to, as taskset lists them (11-14)")
    parser.add_argument("--batch-files", type=int, default=1000)
    parser.add_argument("--before", type=Path,
                        help="for the batch: a worktree of the commit its goal is measured against (0f174c9), "
                             "built in its .venv310")
    parser.add_argument("--out", type=Path)
    options = parser.parse_args()
    if options.cores:
        cores = set()
        for part in options.cores.split(","):
            low, _, high = part.partition("-")
            cores.update(range(int(low), int(high or low) + 1))
        os.sched_setaffinity(0, cores)
    work = Path(tempfile.mkdtemp(prefix="velgrin-goals-"))
    try:
        measure(work, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(work, options):
    two, ten, short, full_hd = clip("2h-160x90.mp4"), ten_hours(), clip("1s.mp4"), full_hd_clip()
    for video in (two, ten, short, full_hd):
        (work / video.name).symlink_to(video)
    (work / "goal_launcher.py").write_text(LAUNCHER)
    bulk = BulkGoal(work, options.batch_files, options.before.resolve() if options.before else None)
    program = plain_loop(work)
    packets = packet_count(ten)

    # The same results, checked once: the loop's totals are the native
    # run's, and the typed native run's types the frame probe's.
    totals = loop_totals(program, ten)
    native_sums = launcher_run(work, [ten.name], NATIVE, ["summed_list"])[3]["summed_list"]
    # velgrin's seconds end with the last whole one before the last frame.
    same_totals = [round(kib * 1024) for kib in native_sums] == totals[:len(native_sums)]
    print(f"10 h: the loop's {len(totals)} seconds' totals are the native run's: {same_totals}", flush=True)

    typed = {"VELGRIN_TYPES": "1"}
    f = {name: [] for name in (
        "native_10h_against_plain_loop", "native_2h_against_imports", "native_typed_1080p_against_frames",
        "native_bytes_per_packet", "packet_bytes_per_packet",
        "plain_loop_10h_seconds", "native_10h_seconds", "native_10h_cpu_seconds", "plain_loop_10h_cpu_seconds",
        "native_2h_seconds", "imports_seconds", "native_typed_1080p_seconds", "frames_typed_1080p_seconds",
        # Processor seconds, the runs' children included: on a machine
        # shared with other work, the wall's ratios carry its waits.
        "cpu_native_10h_against_plain_loop", "cpu_native_2h_against_imports",
        "cpu_native_typed_1080p_against_frames")}
    same_types = []
    for round_ in range(options.rounds):
        loop, loop_cpu, _ = timed([str(program), ten.name], work)
        native_ten, native_cpu, native_peak, _ = launcher_run(work, [ten.name], NATIVE)
        f["native_10h_against_plain_loop"].append(native_ten / loop)
        f["plain_loop_10h_seconds"].append(loop)
        f["plain_loop_10h_cpu_seconds"].append(loop_cpu)
        f["native_10h_seconds"].append(native_ten)
        f["native_10h_cpu_seconds"].append(native_cpu)
        f["cpu_native_10h_against_plain_loop"].append(native_cpu / loop_cpu)

        for _ in range(options.pairs):
            imports, imports_cpu = imports_alone(work)
            native_two, native_two_cpu = launcher_run(work, [two.name], NATIVE)[:2]
            f["native_2h_against_imports"].append(native_two / imports)
            f["cpu_native_2h_against_imports"].append(native_two_cpu / imports_cpu)
            f["native_2h_seconds"].append(native_two)
            f["imports_seconds"].append(imports)

        native_typed, typed_cpu, _, native_types = launcher_run(work, [full_hd.name], {**NATIVE, **typed},
                                                                ["type_list"])
        frames_typed, frames_cpu, _, frame_types = launcher_run(work, [full_hd.name], {**FRAMES, **typed},
                                                                ["type_list"])
        f["cpu_native_typed_1080p_against_frames"].append(typed_cpu / frames_cpu)
        same_types.append(native_types["type_list"] == frame_types["type_list"])
        f["native_typed_1080p_against_frames"].append(native_typed / frames_typed)
        f["native_typed_1080p_seconds"].append(native_typed)
        f["frames_typed_1080p_seconds"].append(frames_typed)

        batch = bulk.round()

        packet_peak = launcher_run(work, [ten.name], PACKETS)[2]
        f["native_bytes_per_packet"].append((native_peak - launcher_run(work, [short.name], NATIVE)[2]) / packets)
        f["packet_bytes_per_packet"].append((packet_peak - launcher_run(work, [short.name], PACKETS)[2]) / packets)
        twos = f["native_2h_against_imports"][-options.pairs:]
        print(f"round {round_ + 1}: 10 h native {native_ten:.2f} s, loop {loop:.2f} s; 2 h native against imports "
              f"{' '.join(f'{ratio:.2f}' for ratio in twos)}; 1080p typed native {native_typed:.2f} s, frames "
              f"{frames_typed:.2f} s (same types: {same_types[-1]}); {batch}; bytes a packet native "
              f"{f['native_bytes_per_packet'][-1]:.1f}, packets {f['packet_bytes_per_packet'][-1]:.1f}", flush=True)
    result = {"rounds": options.rounds, "pairs_2h_a_round": options.pairs, "cores": sorted(os.sched_getaffinity(0)),
              "machine_cores": os.cpu_count(),
              "load_average_at_end": os.getloadavg(), "packets_10h": packets, "batch_files": len(bulk.videos),
              "plain_loop_totals_are_native_totals": same_totals, "typed_lists_the_same": all(same_types),
              **{name: summary(values) for name, values in f.items() if values}, **bulk.figures()}
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
