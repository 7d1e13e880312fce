"""Runs velgrin inside a Windows CPython under Wine and compares it with the
Linux build: real clips made by ffmpeg, both probes, a path split at its
spaces with letters outside ASCII, the errors, the saved files, a stop while
the tool runs (stand-in tools built as .exe), and the Tk window under Xvfb.

    python tests/windows/wine_run.py WINDOWS_PYTHON_EXE FFPROBE_EXE

Run by scripts/windows-run.sh with the Linux build's interpreter, which
gives the expected lines. Prints one line a check; exits non-zero when any
fails. Wine differs from Windows in ways noted where they matter: it is not
a real console (no Ctrl-C from a keyboard, no pause at the end), and its
output must go through pipes (it cannot start the interpreter with its
output sent straight to a file).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
import xvfb_display  # noqa: E402
HANG = 600
WINE = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEPREFIX=os.environ.get("WINEPREFIX", str(REPO / "build" / "wine")))
failures = []


def check(ok, what, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok else f"\n     {detail}"), flush=True)
    if not ok:
        failures.append(what)


def windows(python, folder, *args, env=None, timeout=HANG):
    environment = dict(WINE, MPLBACKEND="Agg")
    environment.pop("PYTHONIOENCODING", None)
    environment.update(env or {})
    return subprocess.run(["wine", str(python), *args], cwd=folder, env=environment, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def linux(folder, *args, env=None):
    environment = dict(os.environ, MPLBACKEND="Agg")
    environment.update(env or {})
    return subprocess.run([sys.executable, "launch.py", *args], cwd=folder, env=environment, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=HANG)


def lines(done):
    return done.stdout.decode("utf-8", "replace").splitlines()


def last_error(done):
    text = done.stderr.decode("utf-8", "replace").strip().splitlines()
    return text[-1] if text else ""


def make_clip(path, *arguments):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=4:size=160x120:rate=25", *arguments, str(path)], check=True, timeout=HANG)


def folder_with(root, name, ffprobe=None):
    folder = root / name
    folder.mkdir()
    shutil.copyfile(REPO / "launch.py", folder / "launch.py")
    if ffprobe:
        shutil.copyfile(ffprobe, folder / "ffprobe.exe")
    return folder


def same_lines_as_linux(python, ffprobe, root):
    clips = {
        "h264 b-frames audio.mp4": ["-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-bf", "3",
                                    "-pix_fmt", "yuv420p", "-c:a", "aac"],
        "vp9.mkv": ["-c:v", "libvpx-vp9", "-b:v", "200k", "-deadline", "realtime", "-cpu-used", "8"],
    }
    for name, arguments in clips.items():
        here = folder_with(root, f"win {name}", ffprobe)
        there = folder_with(root, f"linux {name}")
        make_clip(here / name, *arguments)
        shutil.copyfile(here / name, there / name)
        for probe in ("frames", "packets"):
            words = name.split(" ")
            got = windows(python, here, "launch.py", *words, env={"VELGRIN_PROBE": probe})
            want = linux(there, *words, env={"VELGRIN_PROBE": probe})
            ok = got.returncode == 0 and len(lines(got)) == 7 and lines(got)[1:] == lines(want)[1:]
            check(ok, f"{name}, {probe}: lines 2 to 7 as on Linux",
                  f"windows: {lines(got)} {last_error(got)}\n     linux: {lines(want)}")
            check(lines(got)[:1] and lines(got)[0].startswith('.\\ffprobe.exe -select_streams v:0 -show_streams -i "'
                                                            + name + '"'), f"{name}, {probe}: line 1 is the command",
                  f"{lines(got)[:1]}")


def a_path_outside_ascii(python, ffprobe, root):
    name = "Übung 日本 clip.mp4"
    here = folder_with(root, "unicode", ffprobe)
    there = folder_with(root, "unicode linux")
    make_clip(here / name, "-c:v", "libx264", "-pix_fmt", "yuv420p")
    shutil.copyfile(here / name, there / name)
    got = windows(python, here, "launch.py", *name.split(" "), env={"VELGRIN_SAVE": "1"})
    want = linux(there, *name.split(" "))
    # Output through a pipe is the ANSI code page: the letters it lacks are escaped in line 1.
    check(got.returncode == 0 and lines(got)[1:] == lines(want)[1:] and len(lines(got)) == 7,
          "a path with letters outside ASCII, split at its spaces, charts as on Linux",
          f"{lines(got)} {last_error(got)}")
    check(bool(lines(got)) and "\\u65e5\\u672c" in lines(got)[0], "line 1 escapes what the console cannot show",
          f"{lines(got)[:1]}")
    saved = here / "bulk_convert_out"
    check((saved / "Übung 日本 clip.bitrate.png").exists() and (saved / "Übung 日本 clip.bitrate.csv").exists(),
          "VELGRIN_SAVE=1 writes the chart and its totals", f"{sorted(p.name for p in saved.glob('*'))}")


def errors(python, ffprobe, root):
    here = folder_with(root, "errors", ffprobe)
    (here / "not a video.mp4").write_bytes(b"this is no video\n" * 100)
    cases = [
        ([], "IndexError: no video file was given: drop a video file onto launch.py"),
        (["not", "a", "video.mp4"], "IndexError: no video frames were read from 'not a video.mp4': the probe tool "
                                    "exited with status"),
    ]
    for args, start in cases:
        got = windows(python, here, "launch.py", *args)
        check(got.returncode != 0 and last_error(got).startswith(start), f"error: {start[:40]}...",
              last_error(got))
    bare = folder_with(root, "no tool")
    make_clip(bare / "clip.mp4", "-c:v", "libx264", "-pix_fmt", "yuv420p")
    got = windows(python, bare, "launch.py", "clip.mp4")  # Wine's own PATH holds only its system folders
    check(got.returncode != 0 and "FileNotFoundError" in last_error(got) and "beside the launcher" in
          last_error(got) and "on the PATH" in last_error(got), "no ffprobe.exe: every place looked is named",
          last_error(got))
    beside = folder_with(root, "beside")
    shutil.copyfile(ffprobe, beside / "ffprobe.exe")
    work = beside / "elsewhere"
    work.mkdir()
    make_clip(work / "clip.mp4", "-c:v", "libx264", "-pix_fmt", "yuv420p")
    got = windows(python, work, "..\\launch.py", "clip.mp4")
    check(got.returncode == 0 and len(lines(got)) == 7 and lines(got)[0].endswith(
        "stream=duration:frame=pkt_size,pkt_pts_time,pts_time") and "ffprobe.exe" in lines(got)[0],
        "ffprobe.exe beside the launcher is found from another working folder", f"{lines(got)} {last_error(got)}")
    # The Windows wheel has no native reader: asked for, it says so and
    # names the packet probe; the quick launcher reads with the tool.
    quick = folder_with(root, "quick", ffprobe)
    shutil.copyfile(REPO / "launch_quick.py", quick / "launch_quick.py")
    make_clip(quick / "clip.mp4", "-c:v", "libx264", "-pix_fmt", "yuv420p")
    got = windows(python, quick, "launch.py", "clip.mp4", env={"VELGRIN_PROBE": "native"})
    said = last_error(got)
    check(got.returncode != 0 and said.startswith("ValueError: ") and "Windows wheel" in said and
          "VELGRIN_PROBE=packets" in said and "apt-get" not in said, "native asked for: the Windows wheel has none",
          said)
    got = windows(python, quick, "launch_quick.py", "clip.mp4")
    check(got.returncode == 0 and len(lines(got)) == 7 and lines(got)[0].endswith(
        "packet=pts_time,dts_time,duration_time,size,flags"), "the quick launcher falls back to the packet probe",
        f"{lines(got)} {last_error(got)}")


STOP = textwrap.dedent("""
    import _thread, ctypes, json, os, sys, threading, time
    delay = float(sys.argv[1])
    when = sys.argv[2:]
    sys.argv, sys.orig_argv = ["launch.py", "clip.mp4"], [sys.executable, "launch.py", "clip.mp4"]
    started, asked = [], []
    during_imports = when == ["imports"]
    def watch():
        # From the probe phase's start (the tool itself starts before numpy
        # and Matplotlib load, which take seconds under Wine), or, for a stop
        # during those imports, from the tool's start.
        while not os.path.exists("tool.pid"):
            time.sleep(0.01)
        while not during_imports and not hasattr(sys.modules.get("velgrin"), "ffprobe"):
            time.sleep(0.01)
        started.append(time.monotonic())
        if delay > 0:
            time.sleep(delay)
            asked.append(time.monotonic())
            _thread.interrupt_main()  # what Ctrl-C does in a console
    threading.Thread(target=watch, daemon=True).start()
    error, child = None, None
    try:
        import velgrin
    except BaseException as e:
        error = type(e).__name__ + ": " + str(e)
        tb = e.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_name == "init velgrin":
                child = tb.tb_frame.f_globals.get("ffprobe")
            tb = tb.tb_next
    ended = time.monotonic()
    pid = int(open("tool.pid").read())
    kernel = ctypes.windll.kernel32
    process = kernel.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
    code = ctypes.c_ulong(0)
    running = bool(process) and kernel.GetExitCodeProcess(process, ctypes.byref(code)) and code.value == 259
    since = ended - (asked or started or [ended])[0]
    print(json.dumps(dict(error=error, since=since, running=running,
                          reaped=child is not None and child.returncode is not None)))
""")


def stops(python, root):
    tool = root / "stand_in.exe"
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++20", "-O2", "-static",
                    str(REPO / "tests" / "windows" / "stand_in_tool.cpp"), "-o", str(tool)], check=True, timeout=HANG)
    for mode, delay, when, error in (
            ("slow", 0.5, "probe", "KeyboardInterrupt"), ("silent", 0.5, "probe", "KeyboardInterrupt"),
            ("silent", 0.05, "imports", "KeyboardInterrupt"),
            ("linger", 0.0, "probe", "IndexError: no video frames were read from 'clip.mp4': the probe tool closed "
                                     "its output without a frame")):
        here = folder_with(root, f"stop {mode} {when}")
        shutil.copyfile(tool, here / "ffprobe.exe")
        (here / "mode.txt").write_text(mode)
        (here / "stop.py").write_text(STOP)
        try:
            got = windows(python, here, "stop.py", str(delay), when, timeout=180)
        except subprocess.TimeoutExpired:
            check(False, f"stop in the {when}, {mode} tool", "the run did not end within 3 minutes")
            continue
        try:
            row = json.loads(lines(got)[-1])
        except (IndexError, ValueError):
            check(False, f"stop in the {when}, {mode} tool", f"{lines(got)} {last_error(got)}")
            continue
        # A stop during the imports ends the tool before the run has bound
        # it: that it no longer runs is what can be seen. (A Ctrl-C that lands
        # inside numpy's own import may come out as numpy's ImportError.)
        if when == "imports" and row["error"] and row["error"].startswith("ImportError: Error importing numpy"):
            error = "ImportError"
        check(row["error"] is not None and row["error"].startswith(error) and row["since"] < (2.0 if mode == "linger"
              else 1.0) and not row["running"] and (row["reaped"] or when == "imports"),
              f"stop in the {when}, {mode} tool: ends promptly, the tool ended and reaped", json.dumps(row))


def the_window(python, ffprobe, root):
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            check(False, "the window", f"{tool} is missing: scripts/setup.sh installs it")
            return
    here = folder_with(root, "window", ffprobe)
    make_clip(here / "clip.mp4", "-c:v", "libx264", "-pix_fmt", "yuv420p")
    # CI runs this beside the test suite, whose windows take display
    # numbers too: Xvfb picks a free number itself (-displayfd) and writes
    # it once it takes connections, so no other server's display is used.
    server, display = xvfb_display.start(subprocess.DEVNULL, 60)
    if display is None:
        server.terminate()
        server.wait()
        check(False, "the window", "Xvfb did not answer")
        return
    x = dict(os.environ, DISPLAY=display)
    try:
        environment = dict(WINE, MPLBACKEND="TkAgg", DISPLAY=display)
        run = subprocess.Popen(["wine", str(python), "launch.py", "clip.mp4"], cwd=here, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        window, drawn = None, False
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline and run.poll() is None and not drawn:
            found = subprocess.run(["xdotool", "search", "--name", r"^clip\.mp4$"], env=x, capture_output=True,
                                   text=True).stdout.split()
            if found:
                window = found[0]
                from PIL import ImageGrab
                colours = {c for _, c in ImageGrab.grab(xdisplay=display).convert("RGB").getcolors(1 << 20)}
                drawn = any(abs(r - 0x1f) < 40 and abs(g - 0x77) < 40 and abs(b - 0xb4) < 40 for r, g, b in colours) \
                    and any(r > 200 and g < 60 and b < 60 for r, g, b in colours)
            time.sleep(0.3)
        check(drawn, "the Tk window, named for the file, shows the chart under Xvfb",
              "" if run.poll() is None else run.stderr.read().decode("utf-8", "replace")[-2000:])
        if window:
            subprocess.run(["xdotool", "windowfocus", window], env=x, capture_output=True)
            subprocess.run(["xdotool", "key", "--window", window, "q"], env=x, capture_output=True)
        try:
            out, _ = run.communicate(timeout=60)
            check(run.returncode == 0 and len(out.decode().splitlines()) == 7, "closing the window ends the run")
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            check(False, "closing the window ends the run", "still running a minute after q")
    finally:
        server.terminate()
        server.wait()


def main():
    python, ffprobe = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    root = Path(tempfile.mkdtemp(prefix="velgrin-wine-"))
    started = time.monotonic()
    try:
        same_lines_as_linux(python, ffprobe, root)
        a_path_outside_ascii(python, ffprobe, root)
        errors(python, ffprobe, root)
        stops(python, root)
        the_window(python, ffprobe, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed, in {time.monotonic() - started:.0f} s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
