"""Speed and memory of velgrin, measured side by side in one run.

Makes its inputs (probe output synthesised in the tool's format and replayed
by a stand-in tool, and a real clip probed by the real ffprobe), prints a
table of medians with their spread and the ratios against their goals, and
writes them as JSON to benchmarks/results/.

    python benchmarks/run.py [--runs N] [--quick]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
ENTRIES = "stream=duration:frame=pkt_size,pkt_pts_time,pts_time"


def synthesise(path: Path, seconds: float, fps: int, seed=7):
    """Frame records as the 5.x tool prints them, rising times, sizes with a
    large key frame every two seconds."""
    rng = random.Random(seed)
    frames = int(seconds * fps)
    with path.open("w") as out:
        out.write("[STREAM]\nindex=0\ncodec_name=h264\ncodec_type=video\n")
        out.write(f"duration={seconds:.6f}\n[/STREAM]\n")
        batch = []
        for i in range(frames):
            size = rng.randint(60_000, 140_000) if i % (2 * fps) == 0 else rng.randint(3_000, 25_000)
            batch.append(f"[FRAME]\npts_time={i / fps:.6f}\npkt_size={size}\n"
                         "[SIDE_DATA]\n[/SIDE_DATA]\n[/FRAME]\n")
            if len(batch) == 10_000:
                out.write("".join(batch))
                batch.clear()
        out.write("".join(batch))
    return frames


def stand_in(folder: Path, output: Path):
    folder.mkdir(parents=True, exist_ok=True)
    tool = folder / "ffprobe"
    tool.write_text(f"#!/bin/sh\nexec cat '{output}'\n")
    tool.chmod(0o755)
    return folder


def velgrin_run(folder, video="clip.mp4"):
    """A full run (Agg back end): the seconds of velgrin's import alone, the
    wall seconds of the whole process, and its peak resident memory in bytes."""
    shutil.copyfile(HERE / "timed_launcher.py", Path(folder) / "timed_launcher.py")
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "timed_launcher.py", video], cwd=folder,
                             env=dict(os.environ, MPLBACKEND="Agg"), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"velgrin failed in {folder}: {err[-2000:]}")
    return float(err.strip().splitlines()[-1]), wall, usage.ru_maxrss * 1024


def pipe_read(folder):
    start = time.perf_counter()
    child = subprocess.Popen(["./ffprobe"], cwd=folder, stdout=subprocess.PIPE)
    while child.stdout.read(1 << 16):
        pass
    child.wait()
    return time.perf_counter() - start


def plain_procedure(folder):
    done = subprocess.run([sys.executable, str(HERE / "plain_procedure.py"), "clip.mp4"], cwd=folder,
                          capture_output=True, text=True, check=True)
    return float(done.stdout.strip())


def lists_size(frames):
    """Bytes held by the two frame lists: the lists and their float objects."""
    sample = [float(i) for i in range(frames)]
    one = sys.getsizeof(sample) + sum(sys.getsizeof(v) for v in sample)
    return 2 * one


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values)}


def measure(fn, runs):
    return summary([fn() for _ in range(runs)])


def real_clip(work, pairs):
    """A full velgrin run on a real 10-minute 720p clip against ffprobe alone
    with the same arguments. Each pair runs back to back, so that a change in
    the machine's load falls on both; the figure is the median of the pairs'
    ratios (one probe takes most of a minute, and the load drifts more than
    that between pairs)."""
    real = work / "real"
    real.mkdir()
    clip = real / "clip.mp4"
    print("making the 10-minute 720p clip", flush=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30:duration=600", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(clip)], check=True)
    probe_args = ["ffprobe", "-select_streams", "v:0", "-show_streams", "-i", "clip.mp4",
                  "-show_entries", ENTRIES]

    def probe_alone():
        start = time.perf_counter()
        subprocess.run(probe_args, cwd=real, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        return time.perf_counter() - start

    alone_times, velgrin_times = [], []
    for _ in range(pairs):
        alone_times.append(probe_alone())
        velgrin_times.append(velgrin_run(real)[1])
        print(f"real clip pair: ffprobe {alone_times[-1]:.1f} s, velgrin {velgrin_times[-1]:.1f} s",
              flush=True)
    ratios = [v / a for a, v in zip(alone_times, velgrin_times)]
    entry = {"ffprobe_alone": summary(alone_times), "velgrin": summary(velgrin_times),
             "pair_ratios": ratios,
             "ratio_of_medians": statistics.median(velgrin_times) / statistics.median(alone_times)}
    return entry, (statistics.median(ratios), "<= 1.10")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--quick", action="store_true", help="fewer runs, no 10-minute real clip")
    parser.add_argument("--real-runs", type=int, default=5,
                        help="alternating pairs of runs on the real clip (default 5); each pair "
                             "takes two probes of the whole clip")
    parser.add_argument("--no-plain", action="store_true",
                        help="skip the plain procedure (it takes a minute or more a run)")
    parser.add_argument("--real-only", action="store_true",
                        help="only the figure on the real clip")
    args = parser.parse_args()
    runs = 3 if args.quick else args.runs
    if args.real_only:
        work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
        entry, (value, goal) = real_clip(work, args.real_runs)
        print(f"real_clip_vs_ffprobe {value:.3f}   goal {goal}; pair ratios "
              + ", ".join(f"{r:.3f}" for r in entry["pair_ratios"])
              + f"; ratio of medians {entry['ratio_of_medians']:.3f}")
        shutil.rmtree(work, ignore_errors=True)
        return

    work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
    print(f"inputs in {work}; {os.cpu_count()} cores; Python {sys.version.split()[0]}", flush=True)
    inputs = {"1s": (1.5, 30), "10min": (600, 30), "2h": (7200, 60), "12h": (43200, 30)}
    frames, folders = {}, {}
    for name, (seconds, fps) in inputs.items():
        output = work / f"{name}.txt"
        frames[name] = synthesise(output, seconds, fps)
        folders[name] = stand_in(work / name, output)
    print("inputs made", flush=True)

    results = {"cores": os.cpu_count(), "python": sys.version.split()[0], "frames": frames}
    full = {}
    rss = {}
    for name in inputs:
        samples = [velgrin_run(folders[name]) for _ in range(runs)]
        full[name] = {"median": statistics.median(s[0] for s in samples),
                      "min": min(s[0] for s in samples), "max": max(s[0] for s in samples),
                      "wall_median": statistics.median(s[1] for s in samples)}
        rss[name] = statistics.median(s[2] for s in samples)
        print(f"velgrin import {name}: {full[name]['median']:.3f} s", flush=True)
    # Module work: the import's time beyond that of a one-second output, which
    # holds the fixed costs (the figure's first drawing, the tool's start).
    base = full["1s"]["median"]
    work_time = {name: full[name]["median"] - base for name in ("10min", "2h", "12h")}

    pipe = measure(lambda: pipe_read(folders["2h"]), runs)
    plain = None if args.no_plain else measure(lambda: plain_procedure(folders["2h"]),
                                               1 if args.quick else 3)
    if plain:
        print(f"plain procedure 2h: {plain['median']:.2f} s", flush=True)

    memory_extra = rss["2h"] - rss["1s"]
    memory_lists = lists_size(frames["2h"])

    figures = {} if plain is None else {
        "speedup_vs_plain_2h": (plain["median"] / work_time["2h"], ">= 100")}
    figures.update({
        "work_vs_pipe_read_2h": (work_time["2h"] / pipe["median"], "<= 5"),
        "growth_12h_vs_2h": (work_time["12h"] / work_time["2h"], "about 3 (plain: about 18)"),
        "memory_vs_lists_2h": (memory_extra / memory_lists, "<= 2"),
    })

    if not args.quick and shutil.which("ffmpeg") and shutil.which("ffprobe"):
        results["real_clip"], figures["real_clip_vs_ffprobe"] = real_clip(work, args.real_runs)

    results.update(full_runs=full, module_work=work_time, pipe_read_2h=pipe, plain_2h=plain,
                   rss=rss, lists_bytes_2h=memory_lists,
                   figures={k: {"value": v, "goal": g} for k, (v, g) in figures.items()})

    print()
    print(f"{'figure':<26} {'median (s)':>11} {'spread (s)':>19}")
    for name in ("1s", "10min", "2h", "12h"):
        f = full[name]
        print(f"{'velgrin import ' + name:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    for label, f in (("pipe read 2h", pipe), ("plain procedure 2h", plain or {})):
        if not f:
            continue
        print(f"{label:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    if "real_clip" in results:
        for label in ("ffprobe_alone", "velgrin"):
            f = results["real_clip"][label]
            print(f"{'real clip ' + label:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    print(f"module work: " + ", ".join(f"{k} {v:.3f} s" for k, v in work_time.items()))
    print(f"peak memory 2h minus 1s: {memory_extra / 2**20:.1f} MiB; frame lists {memory_lists / 2**20:.1f} MiB")
    print()
    for name, (value, goal) in figures.items():
        print(f"{name:<26} {value:>9.2f}   goal {goal}")

    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=REPO, capture_output=True,
                            text=True).stdout.strip() or "unknown"
    for target in (out_dir / f"{commit}.json", out_dir / "latest.json"):
        target.write_text(json.dumps(results, indent=2))
    print(f"\nwritten to {out_dir / (commit + '.json')}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
