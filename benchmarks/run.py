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


def velgrin_run(folder, video="clip.mp4", python=sys.executable, env=None):
    """A full run (Agg back end): the seconds of velgrin's import alone (the
    run up to the chart's show, which draws nothing on Agg), the wall seconds
    of the whole process (the chart's first drawing included), its peak
    resident memory in bytes, its processor seconds, and the seconds of the
    chart's first drawing alone."""
    shutil.copyfile(HERE / "timed_launcher.py", Path(folder) / "timed_launcher.py")
    start = time.perf_counter()
    child = subprocess.Popen([python, "timed_launcher.py", video], cwd=folder,
                             env=dict(os.environ, MPLBACKEND="Agg", **(env or {})), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"velgrin failed in {folder}: {err[-2000:]}")
    imported, drawn = map(float, err.strip().splitlines()[-1].split())
    return imported, wall, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime, drawn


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


TIMED_TOOL = """#!{python} -IS
# Runs the real probe tool for velgrin and records its own wall time and
# processor time, so that a run can be split into the tool's part and velgrin's.
import json, os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen([{tool!r}, *sys.argv[1:]])
_, status, usage = os.wait4(child.pid, 0)
with open({record!r}, "w") as out:
    json.dump({{"wall": time.perf_counter() - start, "user": usage.ru_utime,
               "sys": usage.ru_stime}}, out)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def timed(args, cwd, **kwargs):
    """Wall seconds and (user, system) processor seconds of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, **kwargs)
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{args[0]} failed in {cwd}")
    return time.perf_counter() - start, usage.ru_utime, usage.ru_stime


def the_real_clip(work, given=None):
    """The real clip: `given`, or a 10-minute 720p clip made once per run."""
    if given:
        return Path(given).resolve()
    clip = work / "real-10min-720p.mp4"
    if not clip.exists():
        print("making the 10-minute 720p clip", flush=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=600", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(clip)], check=True)
    return clip


def packet_probe(work, rounds, given=None):
    """The packet probe (VELGRIN_PROBE=packets) on the real clip, in rounds of
    four runs: a whole velgrin run with the frame probe, one with the packet
    probe, the tool's packet probe alone, and the interpreter's start with
    the numpy and Matplotlib imports alone (what a run costs besides the probe
    and velgrin's own work)."""
    folder = work / "packets"
    folder.mkdir()
    (folder / "clip.mp4").symlink_to(the_real_clip(work, given))
    tool = shutil.which("ffprobe")
    alone_args = [tool, "-select_streams", "v:0", "-show_streams", "-i", "clip.mp4", "-show_entries",
                  "stream=duration:packet=pts_time,dts_time,duration_time,size,flags"]
    imports_args = [sys.executable, "-c", "import numpy, matplotlib.pyplot"]
    frames, packets, alone, imports = [], [], [], []
    # Whole runs as the launcher makes them: its imports happen inside the
    # import of velgrin, where the tool's early start overlaps them.
    shutil.copyfile(HERE.parent / "launch.py", folder / "launch.py")
    launcher = [sys.executable, "launch.py", "clip.mp4"]
    agg = dict(os.environ, MPLBACKEND="Agg")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(rounds):
        frames.append(timed(launcher, folder, env=agg, **quiet)[0])
        packets.append(timed(launcher, folder, env=dict(agg, VELGRIN_PROBE="packets"), **quiet)[0])
        alone.append(timed(alone_args, folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)[0])
        imports.append(timed(imports_args, folder, env=dict(os.environ, MPLBACKEND="Agg"))[0])
        print(f"packet probe round: frame run {frames[-1]:.2f} s, packet run {packets[-1]:.3f} s, "
              f"packet probe alone {alone[-1]:.3f} s, start and imports {imports[-1]:.3f} s", flush=True)
    speedup = [f / p for f, p in zip(frames, packets)]
    share = [(p - i) / a for p, i, a in zip(packets, imports, alone)]
    entry = {"frame_run": summary(frames), "packet_run": summary(packets), "packet_probe_alone": summary(alone),
             "start_and_imports": summary(imports), "speedup_per_round": speedup,
             "run_less_imports_vs_probe_per_round": share}
    return entry, {"packet_run_speedup": (statistics.median(speedup), ">= 28"),
                   "packet_run_less_imports_vs_probe": (statistics.median(share), "<= 1.5")}


def real_clip(work, pairs, given=None):
    """A full velgrin run on a real 10-minute 720p clip against ffprobe alone
    with the same arguments. Each pair runs back to back, so that a change in
    the machine's load falls on both, and which runs first alternates; the
    figure is the median of the pairs' ratios (one probe takes most of a
    minute, and the load drifts more than that between pairs).

    Two probes of the same clip can differ by a fifth on a shared machine,
    even when run at the same time, so each run also records its own tool's
    wall and processor time (a small wrapper stands in the working folder as
    ./ffprobe and runs the real one): velgrin's run against its own probe
    shows what velgrin adds, and the tool's processor time under velgrin
    against alone shows whether reading its output slows the tool."""
    real = work / "real"
    real.mkdir()
    clip = real / "clip.mp4"
    clip.symlink_to(the_real_clip(work, given))
    tool = shutil.which("ffprobe")
    probe_args = [tool, "-select_streams", "v:0", "-show_streams", "-i", "clip.mp4",
                  "-show_entries", ENTRIES]
    record = real / "tool-time.json"
    wrapper = real / "ffprobe"
    wrapper.write_text(TIMED_TOOL.format(python=sys.executable, tool=tool, record=str(record)))
    wrapper.chmod(0o755)

    alone, runs = [], []
    def probe_alone():
        alone.append(timed(probe_args, real, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL))

    def velgrin_whole():
        _, wall, _, cpu, _ = velgrin_run(real)
        runs.append((wall, json.loads(record.read_text()), cpu))

    for i in range(pairs):
        # Which of the two runs first alternates, so that a pair's second run
        # being faster or slower falls on both sides equally.
        for step in (probe_alone, velgrin_whole) if i % 2 == 0 else (velgrin_whole, probe_alone):
            step()
        print(f"real clip pair: ffprobe {alone[-1][0]:.1f} s, velgrin {runs[-1][0]:.1f} s "
              f"(its probe {runs[-1][1]['wall']:.1f} s)", flush=True)
    alone_walls = [a[0] for a in alone]
    velgrin_walls = [r[0] for r in runs]
    ratios = [v / a for a, v in zip(alone_walls, velgrin_walls)]
    own = [wall / probe["wall"] for wall, probe, _ in runs]
    tool_cpu = [(probe["user"] + probe["sys"]) / (a[1] + a[2])
                for a, (_, probe, _) in zip(alone, runs)]
    entry = {"ffprobe_alone": summary(alone_walls), "velgrin": summary(velgrin_walls),
             "velgrin_probe": summary([r[1]["wall"] for r in runs]),
             "pair_ratios": ratios,
             "ratio_of_medians": statistics.median(velgrin_walls) / statistics.median(alone_walls),
             "velgrin_vs_own_probe": own,
             "tool_cpu_under_velgrin_vs_alone": tool_cpu,
             "tool_sys_alone": [a[2] for a in alone],
             "tool_sys_under_velgrin": [r[1]["sys"] for r in runs],
             # velgrin's own processor time (all its threads, the interpreter's
             # start and imports included), the tool's taken out
             "velgrin_cpu": [cpu - probe["user"] - probe["sys"] for _, probe, cpu in runs],
             # The same tool on the same clip, one pair after the next: how far
             # apart two probes fall here with nothing changed.
             "alone_vs_next_alone": [b / a for a, b in zip(alone_walls, alone_walls[1:])]}
    return entry, (statistics.median(ratios), "<= 1.10")


def print_real(entry):
    def row(label, values):
        print(f"  {label:<34} median {statistics.median(values):.3f}  "
              + ", ".join(f"{v:.3f}" for v in values))
    row("velgrin run / ffprobe alone", entry["pair_ratios"])
    row("velgrin run / its own probe", entry["velgrin_vs_own_probe"])
    row("tool processor time, velgrin/alone", entry["tool_cpu_under_velgrin_vs_alone"])
    row("tool system time alone (s)", entry["tool_sys_alone"])
    row("tool system time under velgrin (s)", entry["tool_sys_under_velgrin"])
    row("velgrin's own processor time (s)", entry["velgrin_cpu"])
    if entry["alone_vs_next_alone"]:
        row("ffprobe alone / the one before", entry["alone_vs_next_alone"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--quick", action="store_true", help="fewer runs, no 10-minute real clip")
    parser.add_argument("--real-runs", type=int, default=5,
                        help="alternating pairs of runs on the real clip (default 5); each pair "
                             "takes two probes of the whole clip")
    parser.add_argument("--no-plain", action="store_true",
                        help="skip the plain procedure (it takes a minute or more a run)")
    parser.add_argument("--no-real", action="store_true",
                        help="skip the real clip (it takes some minutes a pair)")
    parser.add_argument("--real-only", action="store_true",
                        help="only the figure on the real clip")
    parser.add_argument("--real-clip", metavar="VIDEO",
                        help="probe this video instead of making the 10-minute clip")
    parser.add_argument("--packet-rounds", type=int, default=3,
                        help="rounds of the packet probe figures on the real clip (default 3; 0 skips them)")
    parser.add_argument("--packets-only", action="store_true", help="only the packet probe figures")
    parser.add_argument("--against", metavar="PYTHON",
                        help="also run the velgrin installed for this interpreter (another "
                             "build) on the 1 s and 2 h outputs, in the same rounds")
    args = parser.parse_args()
    runs = 3 if args.quick else args.runs
    if args.packets_only:
        work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
        entry, figures = packet_probe(work, max(1, args.packet_rounds), args.real_clip)
        print(json.dumps(entry, indent=2))
        for name, (value, goal) in figures.items():
            print(f"{name:<34} {value:>9.2f}   goal {goal}")
        shutil.rmtree(work, ignore_errors=True)
        return
    if args.real_only:
        work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
        entry, (value, goal) = real_clip(work, args.real_runs, args.real_clip)
        print_real(entry)
        print(f"real_clip_vs_ffprobe {value:.3f}   goal {goal}; ratio of medians "
              f"{entry['ratio_of_medians']:.3f}")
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
    # The inputs take turns, one run of each a round, so that the machine's
    # load drifting over the runs falls on all of them alike.
    samples = {name: [] for name in inputs}
    against = {"1s": [], "2h": []}
    pipe_times, pipe_base = [], []
    for _ in range(runs):
        for name in inputs:
            samples[name].append(velgrin_run(folders[name]))
        if args.against:
            for name, taken in against.items():
                taken.append(velgrin_run(folders[name], python=args.against))
        pipe_times.append(pipe_read(folders["2h"]))
        pipe_base.append(pipe_read(folders["1s"]))
    full, rss = {}, {}
    for name, taken in samples.items():
        imports = [s[0] for s in taken]
        full[name] = {**summary(imports), "wall_median": statistics.median(s[1] for s in taken),
                      "chart_draw": summary([s[4] for s in taken])}
        rss[name] = statistics.median(s[2] for s in taken)
        print(f"velgrin import {name}: {full[name]['median']:.3f} s", flush=True)
    # Module work: the import's time beyond that of a one-second output in the
    # same round, which holds the fixed costs (the figure's first drawing, the
    # tool's start).
    round_work = {name: [s[0] - b[0] for s, b in zip(samples[name], samples["1s"])]
                  for name in ("10min", "2h", "12h")}
    work_time = {name: statistics.median(w) for name, w in round_work.items()}
    growth = [w12 / w2 for w12, w2 in zip(round_work["12h"], round_work["2h"])]
    if args.against:
        other_work = [s[0] - b[0] for s, b in zip(against["2h"], against["1s"])]
        results["against"] = {"python": args.against, "module_work_2h": summary(other_work),
                              "this_vs_other_per_round": [
                                  w / o for w, o in zip(round_work["2h"], other_work)]}

    # The pipe read has the start of sh and cat taken out the same way: the
    # read of the one-second output in the same round.
    pipe_work = [p - b for p, b in zip(pipe_times, pipe_base)]
    pipe = summary(pipe_work)
    work_vs_pipe = [w / p for w, p in zip(round_work["2h"], pipe_work)]
    plain = None if args.no_plain else measure(lambda: plain_procedure(folders["2h"]),
                                               1 if args.quick else 3)
    if plain:
        print(f"plain procedure 2h: {plain['median']:.2f} s", flush=True)

    memory_extra = rss["2h"] - rss["1s"]
    memory_lists = lists_size(frames["2h"])

    figures = {} if plain is None else {
        "speedup_vs_plain_2h": (plain["median"] / work_time["2h"], ">= 100")}
    figures.update({
        "work_vs_pipe_read_2h": (statistics.median(work_vs_pipe), "<= 5"),
        "growth_12h_vs_2h": (statistics.median(growth), "about 3"),
        "memory_vs_lists_2h": (memory_extra / memory_lists, "<= 2"),
    })

    if not (args.quick or args.no_real) and shutil.which("ffmpeg") and shutil.which("ffprobe"):
        results["real_clip"], figures["real_clip_vs_ffprobe"] = real_clip(
            work, args.real_runs, args.real_clip)
        figures["real_clip_vs_own_probe"] = (
            statistics.median(results["real_clip"]["velgrin_vs_own_probe"]), "<= 1.10")
    if not (args.quick or args.no_real) and args.packet_rounds > 0 and shutil.which("ffprobe"):
        results["packet_probe"], packet_figures = packet_probe(work, args.packet_rounds, args.real_clip)
        figures.update(packet_figures)

    results.update(full_runs=full, module_work=work_time, growth_per_round=growth,
                   pipe_read_2h=pipe, pipe_read_2h_raw=summary(pipe_times), plain_2h=plain,
                   module_work_per_round=round_work, work_vs_pipe_per_round=work_vs_pipe,
                   rss=rss, lists_bytes_2h=memory_lists,
                   figures={k: {"value": v, "goal": g} for k, (v, g) in figures.items()})

    print()
    print(f"{'figure':<26} {'median (s)':>11} {'spread (s)':>19}")
    for name in ("1s", "10min", "2h", "12h"):
        f = full[name]
        print(f"{'velgrin import ' + name:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    for name in ("1s", "10min", "2h", "12h"):
        f = full[name]["chart_draw"]
        print(f"{'chart first draw ' + name:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    for label, f in (("pipe read 2h (less 1 s)", pipe), ("plain procedure 2h", plain or {})):
        if not f:
            continue
        print(f"{label:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    if "real_clip" in results:
        for label in ("ffprobe_alone", "velgrin", "velgrin_probe"):
            f = results["real_clip"][label]
            print(f"{'real clip ' + label:<26} {f['median']:>11.3f} {f['min']:>9.3f}-{f['max']:<9.3f}")
    print(f"module work: " + ", ".join(f"{k} {v:.3f} s" for k, v in work_time.items()))
    if args.against:
        other = results["against"]
        print(f"module work 2h with {args.against}: {other['module_work_2h']['median']:.3f} s "
              f"({other['module_work_2h']['min']:.3f}-{other['module_work_2h']['max']:.3f}); "
              f"this build against it, per round: median "
              f"{statistics.median(other['this_vs_other_per_round']):.3f}")
    print(f"peak memory 2h minus 1s: {memory_extra / 2**20:.1f} MiB; frame lists {memory_lists / 2**20:.1f} MiB")
    if "real_clip" in results:
        print("real clip, per pair:")
        print_real(results["real_clip"])
    print()
    for name, (value, goal) in figures.items():
        print(f"{name:<26} {value:>9.2f}   goal {goal}")

    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=REPO, capture_output=True,
                            text=True).stdout.strip() or "unknown"
    results["commit"] = commit
    results["command"] = " ".join(["benchmarks/run.py", *sys.argv[1:]])
    for target in (out_dir / f"{commit}.json", out_dir / "latest.json"):
        target.write_text(json.dumps(results, indent=2))
    print(f"\nwritten to {out_dir / (commit + '.json')}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
