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
  whether both give the same lists;
- the reader of the tool's output (alone with --reader-only), with
  stand-in tools: the delay from a record's write to its frame in
  time_list, for a tool that writes a record every 10 ms while the run
  reads, against the reader's gather pause (20 ms); and the memory that
  the reader's queue holds once 12 MB of packet output waits in it while
  numpy loads (a stand-in numpy in front of the real one waits for the
  tool's end: the growth of the run's resident memory meanwhile), against
  the size of that output.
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


# --- the reader ------------------------------------------------------------

# Writes a record every 10 ms once the run has loaded Matplotlib (it then
# reads), each write's wall time kept in writes.json.
PACED_TOOL = """
import json, os, sys, time
deadline = time.monotonic() + 600
while time.monotonic() < deadline and "ft2font" not in open(f"/proc/{os.getppid()}/maps").read():
    time.sleep(0.01)
written = []
for i in range(300):
    os.write(1, b"pts_time=%d.%02d\\npkt_size=1000\\n" % (i // 25, i % 25 * 4))
    written.append(time.time())
    time.sleep(0.01)
json.dump(written, open("writes.json", "w"))
"""

# Looks at time_list from a thread of its own while the run reads.
WATCHING_LAUNCHER = """
import json, sys, threading, time
seen, done = [], False
def watch():
    while not done:
        module = sys.modules.get("velgrin")
        seen.append((time.time(), len(getattr(module, "time_list", None) or ())))
        time.sleep(0.001)
watcher = threading.Thread(target=watch)
watcher.start()
try:
    import velgrin
finally:
    done = True
    watcher.join()
json.dump(seen, open("seen.json", "w"))
"""

# 12 MB of packet records as fast as the pipe takes them, then tool.end:
# with their pre-scan values, within the reader's queue.
FLOOD_TOOL = """
import os
records = b"".join(b"[PACKET]\\npts_time=%d.%03d\\ndts_time=%d.%03d\\nduration_time=0.040\\nsize=%d\\n"
                   b"flags=K__\\n[/PACKET]\\n" % (i // 25, i % 25 * 40, i // 25, i % 25 * 40, 1000 + i % 97)
                   for i in range(125000))
for start in range(0, len(records), 1 << 16):
    os.write(1, records[start:start + (1 << 16)])
open("tool.end", "w").close()
"""

# In front of the real numpy: waits for the tool's end (or a bound), so
# that the whole output waits in the queue, and keeps the run's resident
# bytes before and after in rss.json.
WAITING_NUMPY = """
import json, os, sys, time
def resident():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
before = resident()
deadline = time.monotonic() + 600
while not os.path.exists("tool.end") and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.2)  # the reader takes in the pipe's last bytes
json.dump(dict(before=before, after=resident(), ended=os.path.exists("tool.end")), open("rss.json", "w"))
del sys.modules["numpy"]
sys.path.remove(os.path.dirname(__file__))
import numpy
sys.modules["numpy"] = numpy
"""


def reader_folder(work, name, tool):
    folder = work / name
    folder.mkdir()
    (folder / "ffprobe").write_text(f"#!{sys.executable}\n" + tool)
    (folder / "ffprobe").chmod(0o755)
    return folder


def record_delay(work, round_):
    """The median delay, in seconds, from a record's write to its frame in time_list."""
    folder = reader_folder(work, f"paced-{round_}", PACED_TOOL)
    (folder / "launch.py").write_text(WATCHING_LAUNCHER)
    subprocess.run([sys.executable, "launch.py", "clip.mp4"], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, MPLBACKEND="Agg"))
    writes = json.loads((folder / "writes.json").read_text())
    seen = json.loads((folder / "seen.json").read_text())
    delays, at = [], 0
    for index, written in enumerate(writes):
        while at < len(seen) and seen[at][1] <= index:
            at += 1
        delays.append(seen[at][0] - written)
    return statistics.median(delays)


def queued_memory(work, name):
    """The growth of the run's resident bytes while the flood waits in the
    queue, and the flood's size."""
    folder = reader_folder(work, name, FLOOD_TOOL)
    (folder / "fake").mkdir()
    (folder / "fake" / "numpy.py").write_text(WAITING_NUMPY)
    (folder / "launch.py").write_text("import os, sys\nsys.path.insert(0, os.path.abspath('fake'))\nimport velgrin\n")
    subprocess.run([sys.executable, "launch.py", "clip.mp4"], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, MPLBACKEND="Agg", VELGRIN_PROBE="packets"))
    rss = json.loads((folder / "rss.json").read_text())
    if not rss["ended"]:
        raise RuntimeError("the flood's tool did not end while numpy waited: the queue filled")
    flood = subprocess.run([sys.executable, "-c", FLOOD_TOOL + "\n"], cwd=folder, capture_output=True,
                           check=True).stdout
    return rss["after"] - rss["before"], len(flood)

def reader_figures(work, rounds):
    delay, memory = [], []
    for round_ in range(rounds):
        delay.append(record_delay(work, round_) / 0.020)
        queued, flood = queued_memory(work, f"flood-{round_}")
        memory.append(queued / flood)
        print(f"round {round_ + 1}: record to time_list {delay[-1] * 20:.1f} ms ({delay[-1]:.2f}x the gather "
              f"pause); the queue holds {queued / 2**20:.1f} MiB for {flood / 2**20:.1f} MiB of output "
              f"({memory[-1]:.2f}x)", flush=True)
    return {"record_delay_against_gather_pause": summary(delay),
            "queued_memory_against_output": summary(memory)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--reader-only", action="store_true")
    parser.add_argument("--out", type=Path)
    options = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="velgrin-bench-"))
    if options.reader_only:
        result = {"rounds": options.rounds, **reader_figures(work, options.rounds)}
        print(json.dumps(result, indent=2))
        if options.out:
            options.out.write_text(json.dumps(result, indent=2) + "\n")
        return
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
        **reader_figures(work, options.rounds),
    }
    print(json.dumps(result, indent=2))
    if options.out:
        options.out.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
