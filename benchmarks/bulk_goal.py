"""The batch through launch_bulk.py against the packet batch of the build
the goal was set at: per-round ratios of one run whose rounds alternate
every measurement, each figure a median with its spread.

    python benchmarks/bulk_goal.py --before DIR [--rounds N] [--cores 8-11] [--batch-files 1000] [--out FILE]

DIR is a worktree of the commit the goal is measured against, with its own
build, made once:

    git worktree add --detach DIR 0f174c9 && (cd DIR && scripts/setup.sh 3.10 test)

Each round runs, on the same two-second 160x90 clip linked under as many
names as --batch-files (1,000 unless told), Agg back end, no window drawn:

- before: DIR's launch_bulk.py with DIR's build and VELGRIN_PROBE=packets
  (that launcher reads with the packet probe and saves every file's chart
  and totals, the summary and the comparison chart);
- quick: this tree's launch_bulk.py with this build, its own probe (the
  native reader where the build has it) and its own saves, the charts
  drawn by its drawers (VELGRIN_DRAWERS=auto);
- packets: the same with VELGRIN_PROBE=packets;
- in turn: quick with VELGRIN_DRAWERS=0, each chart drawn in turn on the
  importing thread (what the drawers save);
- the quick and the packet batch without the saves (launch.py with
  VELGRIN_ALL=1 alone), processor time.

The figures: quick against before (the goal, at most 0.2x), quick against
packets on the same build, quick against in turn, and the processor time of the unsaved batches,
native against packets. Each ratio is given of wall seconds and (cpu_...)
of processor seconds, the runs' children included. Odd rounds run before
first, even rounds this build first.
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
REPO = HERE.parent
sys.path.insert(0, str(HERE))
from run import summary  # noqa: E402

NATIVE = {"VELGRIN_PROBE": "native"}
IN_TURN = {"VELGRIN_DRAWERS": "0"}
PACKETS = {"VELGRIN_PROBE": "packets"}


def two_second_clip():
    path = HERE / "clips" / "2s-160x90.mp4"
    if not path.exists():
        path.parent.mkdir(exist_ok=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)], check=True)
    return path


def timed(args, folder, env=None):
    """Wall and processor seconds of a command, its standard error."""
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, MPLBACKEND="Agg", **(env or {})), stdin=subprocess.DEVNULL)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{args[:3]} failed in {folder}: {err[-2000:]}")
    return took, usage.ru_utime + usage.ru_stime, err


def bulk_folder(folder, launchers, count):
    """A folder of `count` names of the two-second clip and the launchers
    (name to source file); the names, in order."""
    folder.mkdir()
    for name, source in launchers.items():
        shutil.copyfile(source, folder / name)
    small = two_second_clip()
    names = [f"small{i:04}.mp4" for i in range(count)]
    for name in names:
        (folder / name).symlink_to(small)
    return names


def bulk_run(folder, videos, env, save=True, python=sys.executable):
    """Wall and processor seconds of a batch through launch_bulk.py (with
    `save` false, the same batch through launch.py with VELGRIN_ALL=1 alone:
    what the saves cost)."""
    shutil.rmtree(folder / "bulk_convert_out", ignore_errors=True)
    if save:
        took, cpu, err = timed([python, "launch_bulk.py", *videos], folder, env)
        # Each file's chart and totals, the summary and the comparison chart.
        saved = len(list((folder / "bulk_convert_out").iterdir()))
        if saved != 2 * len(videos) + 2:
            raise RuntimeError(f"the batch in {folder} saved {saved} files: {err[-2000:]}")
        return took, cpu
    return timed([python, "launch.py", *videos], folder, {**env, "VELGRIN_ALL": "1"})[:2]


class BulkGoal:
    """The batch's figures, a round at a time."""

    def __init__(self, work, count, before=None):
        self.before = before
        self.videos = bulk_folder(work / "bulk", {"launch_bulk.py": REPO / "launch_bulk.py",
                                                  "launch.py": REPO / "launch.py"}, count)
        self.folder = work / "bulk"
        if before is not None:
            self.before_python = str(before / ".venv310" / "bin" / "python")
            self.before_folder = work / "bulk_before"
            bulk_folder(self.before_folder, {"launch_bulk.py": before / "launch_bulk.py"}, count)
        self.f = {name: [] for name in (
            "bulk_quick_against_before_packets", "cpu_bulk_quick_against_before_packets",
            "bulk_native_against_bulk_packets", "cpu_bulk_native_against_bulk_packets",
            "cpu_batch_unsaved_native_against_packets",
            "bulk_quick_against_in_turn", "cpu_bulk_quick_against_in_turn", "bulk_in_turn_seconds",
            "bulk_in_turn_cpu_seconds",
            "before_packets_seconds", "before_packets_cpu_seconds", "bulk_native_seconds", "bulk_native_cpu_seconds",
            "bulk_packets_seconds", "bulk_packets_cpu_seconds", "batch_unsaved_native_cpu_seconds",
            "batch_unsaved_packets_cpu_seconds")}
        self.rounds = 0

    def round(self):
        f = self.f
        self.rounds += 1
        before = before_cpu = None
        if self.before is not None and self.rounds % 2 == 1:
            before, before_cpu = bulk_run(self.before_folder, self.videos, PACKETS, python=self.before_python)
        quick, quick_cpu = bulk_run(self.folder, self.videos, {})
        packets, packets_cpu = bulk_run(self.folder, self.videos, PACKETS)
        in_turn, in_turn_cpu = bulk_run(self.folder, self.videos, IN_TURN)
        if self.before is not None and before is None:
            before, before_cpu = bulk_run(self.before_folder, self.videos, PACKETS, python=self.before_python)
        unsaved_native = bulk_run(self.folder, self.videos, NATIVE, save=False)[1]
        unsaved_packets = bulk_run(self.folder, self.videos, PACKETS, save=False)[1]
        if before is not None:
            f["bulk_quick_against_before_packets"].append(quick / before)
            f["cpu_bulk_quick_against_before_packets"].append(quick_cpu / before_cpu)
            f["before_packets_seconds"].append(before)
            f["before_packets_cpu_seconds"].append(before_cpu)
        f["bulk_native_against_bulk_packets"].append(quick / packets)
        f["cpu_bulk_native_against_bulk_packets"].append(quick_cpu / packets_cpu)
        f["bulk_quick_against_in_turn"].append(quick / in_turn)
        f["cpu_bulk_quick_against_in_turn"].append(quick_cpu / in_turn_cpu)
        f["bulk_in_turn_seconds"].append(in_turn)
        f["bulk_in_turn_cpu_seconds"].append(in_turn_cpu)
        f["bulk_native_seconds"].append(quick)
        f["bulk_native_cpu_seconds"].append(quick_cpu)
        f["bulk_packets_seconds"].append(packets)
        f["bulk_packets_cpu_seconds"].append(packets_cpu)
        f["cpu_batch_unsaved_native_against_packets"].append(unsaved_native / unsaved_packets)
        f["batch_unsaved_native_cpu_seconds"].append(unsaved_native)
        f["batch_unsaved_packets_cpu_seconds"].append(unsaved_packets)
        shown = f"before (packets) {before:.2f} s, " if before is not None else ""
        return (f"{len(self.videos)} files {shown}quick {quick:.2f} s, packets {packets:.2f} s, in turn "
                f"{in_turn:.2f} s; unsaved cpu native "
                f"{unsaved_native:.2f} s, packets {unsaved_packets:.2f} s")

    def figures(self):
        return {name: summary(values) for name, values in self.f.items() if values}


def hold_to_cores(listed):
    cores = set()
    for part in listed.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    os.sched_setaffinity(0, cores)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", type=Path, required=True,
                        help="a worktree of the commit the goal is measured against, built in its .venv310")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", help="the cores to hold the runs to, as taskset lists them (8-11)")
    parser.add_argument("--batch-files", type=int, default=1000)
    parser.add_argument("--out", type=Path)
    options = parser.parse_args()
    if options.cores:
        hold_to_cores(options.cores)
    before = options.before.resolve()
    commit = subprocess.run(["git", "-C", str(before), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, check=True).stdout.strip()
    work = Path(tempfile.mkdtemp(prefix="velgrin-bulk-"))
    try:
        goal = BulkGoal(work, options.batch_files, before)
        for _ in range(options.rounds):
            print(f"round {goal.rounds + 1}: {goal.round()}", flush=True)
        result = {"rounds": options.rounds, "before_commit": commit, "cores": sorted(os.sched_getaffinity(0)),
                  "machine_cores": os.cpu_count(), "load_average_at_end": os.getloadavg(),
                  "batch_files": options.batch_files, **goal.figures()}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
