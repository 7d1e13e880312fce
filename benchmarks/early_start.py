"""The whole run against its parts, now that the tool starts before numpy
and Matplotlib load, and the frame probe's threads: per-round ratios, each
figure a median with its spread.

    python benchmarks/early_start.py [--rounds N] [--cores N] [--out FILE]

Whole runs are the launcher's (launch.py, Agg back end: no window drawn).

- a 2-hour 160x90 clip, packet probe: the whole run against (the
  interpreter's start and imports alone + the tool's packet probe alone);
  1.0 is the two one after the other, as before the early start;
- a 60 s 720p clip, frame probe: the whole run against ffprobe alone;
- the same clip on --cores cores (taskset): a frame run with
  VELGRIN_THREADS=auto against the default frame run (the speed-up), and
  whether both give the same lists.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import summary, timed  # noqa: E402

FRAME_ENTRIES = "stream=duration:frame=pkt_size,pkt_pts_time,pts_time"
PACKET_ENTRIES = "stream=duration:packet=pts_time,dts_time,duration_time,size,flags"


# The clips the benchmarks share, made once into benchmarks/clips/: the
# lavfi source and the codec's options of each.
X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p"]
CLIPS = {
    "2h-160x90.mp4": ("testsrc2=size=160x90:rate=25:duration=7200", [*X264, "-preset", "ultrafast"]),
    "10min-720p.mp4": ("testsrc2=size=1280x720:rate=30:duration=600", [*X264, "-preset", "ultrafast"]),
    "60s-720p.mp4": ("testsrc2=size=1280x720:rate=30:duration=60", [*X264, "-preset", "ultrafast", "-bf", "2"]),
    "1s.mp4": ("testsrc=size=160x120:rate=25:duration=1.5", X264),
}


def clip(name):
    folder = HERE / "clips"
    folder.mkdir(exist_ok=True)
    path = folder / name
    if not path.exists():
        print(f"making {name}", flush=True)
        source, codec = CLIPS[name]
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", source, *codec, str(path)], check=True)
    return path


def tool_alone(folder, video, entries, prefix=()):
    args = [*prefix, shutil.which("ffprobe"), "-select_streams", "v:0", "-show_streams", "-i", video,
            "-show_entries", entries]
    return timed(args, folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)[0]


def imports_alone(folder, prefix=()):
    return timed([*prefix, sys.executable, "-c", "import numpy, matplotlib.pyplot"], folder,
                 env=dict(os.environ, MPLBACKEND="Agg"))[0]


def whole_run(folder, video, env=None, prefix=()):
    """A whole run as a user's launcher makes it (its imports inside the
    import of velgrin, where the tool's start can overlap them)."""
    return timed([*prefix, sys.executable, "launch.py", video], folder,
                 env=dict(os.environ, MPLBACKEND="Agg", **(env or {})), stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)[0]


def lists(folder, video, env, prefix=()):
    code = ("import sys, json; sys.argv=['launch.py', %r]; sys.orig_argv=[sys.executable, 'launch.py', %r]\n"
            "import velgrin; print(json.dumps([velgrin.time_list, velgrin.size_list]))" % (video, video))
    done = subprocess.run([*prefix, sys.executable, "-c", code], cwd=folder, capture_output=True, text=True,
                          env=dict(os.environ, MPLBACKEND="Agg", **env), check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--out", type=Path)
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
    long_clip, minute = clip("2h-160x90.mp4"), clip("60s-720p.mp4")
    for video in (long_clip, minute):
        (work / video.name).symlink_to(video)
    shutil.copyfile(HERE.parent / "launch.py", work / "launch.py")
    usable = sorted(os.sched_getaffinity(0))[:options.cores]  # the first cores this process may use
    taskset = ["taskset", "-c", ",".join(map(str, usable))]

    overlap, frame_share, speedup = [], [], []
    for round_ in range(options.rounds):
        whole = whole_run(work, long_clip.name, {"VELGRIN_PROBE": "packets"})
        parts = imports_alone(work) + tool_alone(work, long_clip.name, PACKET_ENTRIES)
        overlap.append(whole / parts)
        frame_whole = whole_run(work, minute.name)
        frame_share.append(frame_whole / tool_alone(work, minute.name, FRAME_ENTRIES))
        plain = whole_run(work, minute.name, prefix=taskset)
        threaded = whole_run(work, minute.name, {"VELGRIN_THREADS": "auto"}, prefix=taskset)
        speedup.append(plain / threaded)
        print(f"round {round_ + 1}: 2 h packet run {whole:.2f} s against its parts {parts:.2f} s "
              f"({overlap[-1]:.2f}x); 60 s frame run against ffprobe alone {frame_share[-1]:.3f}x; "
              f"threads on {options.cores} cores {plain:.2f} s -> {threaded:.2f} s ({speedup[-1]:.2f}x)", flush=True)
    same = lists(work, minute.name, {}) == lists(work, minute.name, {"VELGRIN_THREADS": "auto"}, taskset)
    result = {
        "rounds": options.rounds, "cores": options.cores, "machine_cores": os.cpu_count(),
        "packet_2h_whole_against_imports_plus_probe": summary(overlap),
        "frame_60s_whole_against_ffprobe_alone": summary(frame_share),
        "threads_auto_speedup": summary(speedup),
        "threads_same_lists": same,
    }
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
