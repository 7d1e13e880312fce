"""The native packet reader (VELGRIN_PROBE=native) against the packet probe:
per-round ratios, the runs of a round alternating, each figure a median
with its spread.

    python benchmarks/native.py [--rounds N] [--baseline-python PY] [--out FILE] [--memory-only | --packets-only]

Whole runs are the launcher's (launch.py, Agg back end: no window drawn).

- a 2-hour 160x90 clip: the native run against the interpreter's start and
  imports alone (goal: within 1.15x);
- a 10-hour 160x90 clip: the native run against the packet run (goal: at
  most 0.40x); the packet run against the tool alone writing into
  /dev/null; each run's processor seconds;
- 64 copies of a 1.5 s clip, VELGRIN_ALL=1: the native batch against the
  packet batch (goal: at most 0.5x), and each batch's milliseconds a file
  beyond the imports; the same two batches held to two of the machine's
  cores (the size of this project's machines), where the packet batch's
  tools cannot all run at once;
- the replay: the packet run on 10 h fed the tool's saved output by a
  stand-in tool, velgrin's own work (with --baseline-python, the same run
  of another build alternating with this one, as a ratio; goal: no slower);
- memory: peak resident bytes beyond a 1.5 s run's, per packet of the
  10-hour clip, for either probe (goal: at most 80); --memory-only runs
  only these, --packets-only only the packet run against the tool alone
  and the packet probe's bytes a packet.
"""
import argparse
import atexit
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
from early_start import PACKET_ENTRIES, clip, imports_alone  # noqa: E402
from run import summary  # noqa: E402

NATIVE = {"VELGRIN_PROBE": "native"}
PACKETS = {"VELGRIN_PROBE": "packets"}
PEAK_LAUNCHER = ("import velgrin, sys\n"
                 "peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]\n"
                 "print(int(peak) * 1024, file=sys.stderr)\n")


def ten_hours():
    """Five copies of the 2-hour clip one after the other, copied, not encoded."""
    path = HERE / "clips" / "10h-160x90.mp4"
    if not path.exists():
        two = clip("2h-160x90.mp4")
        listing = HERE / "clips" / "10h-160x90.txt"
        listing.write_text(f"file '{two}'\n" * 5)
        print("making 10h-160x90.mp4", flush=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", str(listing),
                        "-c", "copy", str(path)], check=True)
        listing.unlink()
    return path


def run(folder, videos, env=None, python=sys.executable, cores=None):
    """Wall seconds, processor seconds (the tools' included) and the
    interpreter's peak resident bytes of one launcher run; `cores`, a set of
    processor numbers the run and its tools are held to."""
    (Path(folder) / "peak_launcher.py").write_text(PEAK_LAUNCHER)
    start = time.perf_counter()
    child = subprocess.Popen([python, "peak_launcher.py", *videos], cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, MPLBACKEND="Agg", **(env or {})),
                             preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"the run failed in {folder}: {err[-2000:]}")
    return took, usage.ru_utime + usage.ru_stime, int(err.strip().splitlines()[-1])


def tool_alone(folder, video):
    start = time.perf_counter()
    subprocess.run([shutil.which("ffprobe"), "-select_streams", "v:0", "-show_streams", "-i", video,
                    "-show_entries", PACKET_ENTRIES], cwd=folder, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def packet_count(video):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                           "stream=nb_read_packets", "-of", "csv=p=0", str(video)], capture_output=True, text=True,
                          check=True)
    return int(done.stdout.strip())


def replay_folder(work, video):
    """A folder whose ./ffprobe replays the tool's output on `video`."""
    folder = work / "replay"
    folder.mkdir()
    saved = folder / "ffprobe.out"
    with saved.open("wb") as out:
        subprocess.run([shutil.which("ffprobe"), "-select_streams", "v:0", "-show_streams", "-i", str(video),
                        "-show_entries", PACKET_ENTRIES], stdout=out, stderr=subprocess.DEVNULL, check=True)
    tool = folder / "ffprobe"
    tool.write_text(f"#!/bin/sh\nexec cat '{saved}'\n")
    tool.chmod(0o755)
    (folder / "clip.mp4").write_bytes(b"")
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline-python", help="the interpreter of another build, for the replay's ratio")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--memory-only", action="store_true", help="only the bytes a packet of either probe")
    parser.add_argument("--packets-only", action="store_true",
                        help="only the packet run on 10 h against the tool alone, and its bytes a packet")
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="velgrin-native-"))
    atexit.register(shutil.rmtree, work, True)  # the replay's text alone is some 90 MB
    two, ten, short = clip("2h-160x90.mp4"), ten_hours(), clip("1s.mp4")
    for video in (two, ten, short):
        (work / video.name).symlink_to(video)
    smalls = [f"small{i}.mp4" for i in range(64)]
    for name in smalls:
        (work / name).symlink_to(short)
    replay = replay_folder(work, ten)
    packets = packet_count(ten)
    usable = sorted(os.sched_getaffinity(0))
    two_cores = set(usable[-2:]) if len(usable) > 2 else None

    f = {name: [] for name in ("native_2h_against_imports", "native_10h_against_packets",
                               "packets_10h_against_tool_alone", "native_batch64_against_packet_batch",
                               "native_batch64_against_packet_batch_on_two_cores",
                               "native_batch_ms_per_file_beyond_imports", "packet_batch_ms_per_file_beyond_imports",
                               "replay_10h_seconds", "replay_10h_against_baseline", "native_bytes_per_packet",
                               "packet_bytes_per_packet", "native_10h_seconds", "packet_10h_seconds",
                               "native_10h_cpu_seconds", "packet_10h_cpu_seconds")}
    for round_ in range(options.rounds):
        if options.memory_only:
            for probe, name in ((NATIVE, "native"), (PACKETS, "packet")):
                peak = run(work, [ten.name], probe)[2]
                f[f"{name}_bytes_per_packet"].append((peak - run(work, [short.name], probe)[2]) / packets)
            print(f"round {round_ + 1}: native {f['native_bytes_per_packet'][-1]:.1f} B, packets "
                  f"{f['packet_bytes_per_packet'][-1]:.1f} B a packet", flush=True)
            continue
        if options.packets_only:
            packet_ten, packet_cpu, packet_peak = run(work, [ten.name], PACKETS)
            alone = tool_alone(work, ten.name)
            f["packets_10h_against_tool_alone"].append(packet_ten / alone)
            f["packet_10h_seconds"].append(packet_ten)
            f["packet_10h_cpu_seconds"].append(packet_cpu)
            f["packet_bytes_per_packet"].append((packet_peak - run(work, [short.name], PACKETS)[2]) / packets)
            print(f"round {round_ + 1}: 10 h packets {packet_ten:.2f} s, tool alone {alone:.2f} s "
                  f"({packet_ten / alone:.3f}x)", flush=True)
            continue
        imports = imports_alone(work)
        native_two = run(work, [two.name], NATIVE)[0]
        f["native_2h_against_imports"].append(native_two / imports)

        native_ten, native_cpu, native_peak = run(work, [ten.name], NATIVE)
        packet_ten, packet_cpu, packet_peak = run(work, [ten.name], PACKETS)
        alone = tool_alone(work, ten.name)
        f["native_10h_against_packets"].append(native_ten / packet_ten)
        f["packets_10h_against_tool_alone"].append(packet_ten / alone)
        f["native_10h_seconds"].append(native_ten)
        f["packet_10h_seconds"].append(packet_ten)
        f["native_10h_cpu_seconds"].append(native_cpu)
        f["packet_10h_cpu_seconds"].append(packet_cpu)
        f["native_bytes_per_packet"].append((native_peak - run(work, [short.name], NATIVE)[2]) / packets)
        f["packet_bytes_per_packet"].append((packet_peak - run(work, [short.name], PACKETS)[2]) / packets)

        native_batch = run(work, smalls, dict(NATIVE, VELGRIN_ALL="1"))[0]
        packet_batch = run(work, smalls, dict(PACKETS, VELGRIN_ALL="1"))[0]
        f["native_batch64_against_packet_batch"].append(native_batch / packet_batch)
        if two_cores:
            f["native_batch64_against_packet_batch_on_two_cores"].append(
                run(work, smalls, dict(NATIVE, VELGRIN_ALL="1"), cores=two_cores)[0] /
                run(work, smalls, dict(PACKETS, VELGRIN_ALL="1"), cores=two_cores)[0])
        f["native_batch_ms_per_file_beyond_imports"].append(1000 * (native_batch - imports) / len(smalls))
        f["packet_batch_ms_per_file_beyond_imports"].append(1000 * (packet_batch - imports) / len(smalls))

        replayed = run(replay, ["clip.mp4"], PACKETS)[0]
        f["replay_10h_seconds"].append(replayed)
        if options.baseline_python:
            f["replay_10h_against_baseline"].append(
                replayed / run(replay, ["clip.mp4"], PACKETS, python=options.baseline_python)[0])
        print(f"round {round_ + 1}: 2 h native {native_two:.2f} s, imports {imports:.2f} s; 10 h native "
              f"{native_ten:.2f} s, packets {packet_ten:.2f} s, tool alone {alone:.2f} s; 64 files native "
              f"{native_batch:.2f} s, packets {packet_batch:.2f} s; replay {replayed:.2f} s", flush=True)
    result = {"rounds": options.rounds, "packets_10h": packets, "machine_cores": os.cpu_count(),
              **{name: summary(values) for name, values in f.items() if values}}
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
