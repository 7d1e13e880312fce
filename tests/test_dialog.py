"""Nothing given on the command line: the videos chosen in Tk's file dialog
under Xvfb, by typing their names as a user would, then run as if dropped."""
import concurrent.futures
import os
import subprocess
import time

import pytest

from conftest import HANG
from test_chart import display  # noqa: F401  (the fixture: an Xvfb display of the test's own)

SOME_FRAMES = ([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [1024, 2048, 3072, 4096, 5120, 6144])
RECORD = ("result['argv'] = list(__import__('sys').argv)\n"
          "result['runs'] = [r.get('error') is None for r in getattr(velgrin, 'runs', [])]\n")


def home_at(folder):
    """The environment of a user whose home folder is `folder`; Matplotlib's
    font list stays where it is."""
    return dict(HOME=str(folder), XDG_CACHE_HOME=os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"))


def visible_window(display, title, run):
    """The window's id once it is on the screen; fails if the run ends first."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline and not run.done():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True,
                               text=True, env=env, timeout=HANG)
        if found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.2)
    ended = run.result(timeout=HANG)
    raise AssertionError(f"no window titled {title!r} appeared; the run printed:\n{ended.stdout}\n{ended.stderr}")


def visible_windows(display):
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], capture_output=True, text=True,
                           env=env, timeout=HANG)
    return set(found.stdout.split())


def type_a_name(display, window, name, run):
    """Types a name into the dialog and presses Return. Keys that come while
    Tk still sets the dialog up are lost; Tk then says, in a box of its
    own, that no file has what was left of the name: the box is closed, the
    name typed again over the whole entry."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + HANG
    for _ in range(5):
        before = visible_windows(display)
        answer(display, window, ("type", name), ("key", "Return"))
        while time.monotonic() < deadline and not run.done():
            if window not in visible_windows(display):
                return
            if visible_windows(display) - before:
                break
            time.sleep(0.2)
        else:
            return
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=HANG)  # the box's OK
        answer(display, window, ("key", "ctrl+slash"))  # the entry's text selected, to be typed over


def answer(display, window, *keys):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=HANG)
    for kind, what in keys:
        subprocess.run(["xdotool", kind, *(["--delay", "5"] if kind == "type" else []), what], env=env, check=True,
                       timeout=HANG)


@pytest.mark.parametrize("settings, title, typed, chosen", [
    pytest.param({}, "choose a video", "{root}/my clip.mp4", ["my clip.mp4"], id="one-video"),
    pytest.param({"VELGRIN_ALL": "1"}, "choose the videos", '"b.mkv" "my clip.mp4"', ["b.mkv", "my clip.mp4"],
                 id="several-videos"),
    pytest.param({}, "choose a video", None, [], id="cancelled"),
])
def test_the_videos_are_chosen_in_a_dialog(work, display, settings, title, typed, chosen):  # noqa: F811
    work.tool_frames(*SOME_FRAMES)
    for name in ("my clip.mp4", "b.mkv"):
        (work.root / name).write_bytes(b"")
    # MPLBACKEND unset, as for a user; Matplotlib's own settings file keeps
    # the chart off the screen, so that the run ends by itself. The dialog
    # opens in the home folder, here the working folder, where names typed
    # alone are found.
    (work.root / "matplotlibrc").write_text("backend: agg\n")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(work.run, env=dict(settings, **home_at(work.root), DISPLAY=display,
                                             MATPLOTLIBRC=str(work.root)),
                          backend=None, after=RECORD, unset=("XDG_CONFIG_HOME",))
        window = visible_window(display, title, run)
        if typed is None:
            # Bound on the dialog itself, not on its entry: never lost.
            answer(display, window, ("key", "Escape"))
        else:
            type_a_name(display, window, typed.format(root=work.root), run)
        done = run.result(timeout=HANG)
    paths = [str(work.root / name) for name in chosen]
    if not chosen:
        assert done.error[:2] == ("IndexError", "no video file was given: drop a video file onto launch.py, or "
                                                "run: python launch.py VIDEO")
        assert work.tool_calls == [] and done.stdout == ""
        return
    assert done.returncode == 0, done.stderr
    # As if dropped: the program's arguments, and every name made of them.
    assert done.extra["argv"] == ["launch.py", *paths]
    assert done["droppedFile"] == paths[0] and done["droppedName"] == chosen[0]
    assert done["originalfiles"] == paths and done["arguments"] == paths
    assert done["joined"] == " ".join(paths)
    assert done["listed"] == paths
    # A batch starts its tools side by side, in no set order.
    assert sorted(call[4] for call in work.tool_calls) == sorted(paths)
    assert done.extra["runs"] == ([True] * len(paths) if settings else [])


@pytest.mark.parametrize("backend", ["Agg", "svg"])
def test_no_dialog_when_the_back_end_draws_no_window(work, display, backend):  # noqa: F811
    work.tool_frames(*SOME_FRAMES)
    done = work.run(env={"DISPLAY": display}, backend=backend)
    assert done.error[:2] == ("IndexError", "no video file was given: drop a video file onto launch.py, or run: "
                                            "python launch.py VIDEO")
    assert work.tool_calls == []


@pytest.mark.parametrize("dirs, folder", [
    pytest.param('XDG_VIDEOS_DIR="$HOME/Filme"\n', "Filme", id="the-desktop-s-videos-folder"),
    pytest.param('XDG_DESKTOP_DIR="$HOME/Desktop"\n', "", id="none-named-the-home-folder"),
    pytest.param(None, "", id="no-user-folders-the-home-folder"),
    pytest.param('XDG_VIDEOS_DIR="$HOME/gone"\n', "", id="a-missing-one-the-home-folder"),
])
def test_the_dialog_opens_in_the_user_s_videos_folder(work, display, dirs, folder):  # noqa: F811
    work.tool_frames(*SOME_FRAMES)
    home = work.root / "home"
    (home / ".config").mkdir(parents=True)
    if dirs is not None:
        (home / ".config" / "user-dirs.dirs").write_text(dirs)
    opened = home / folder
    opened.mkdir(exist_ok=True)
    # The same name in the launcher's folder, where the dialog must not open.
    for place in (opened, work.root):
        (place / "film.mp4").write_bytes(b"")
    (work.root / "matplotlibrc").write_text("backend: agg\n")
    env = dict(home_at(home), DISPLAY=display, MATPLOTLIBRC=str(work.root))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        run = pool.submit(work.run, env=env, backend=None, after=RECORD, unset=("XDG_CONFIG_HOME",))
        window = visible_window(display, "choose a video", run)
        type_a_name(display, window, "film.mp4", run)
        done = run.result(timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done["listed"] == [str(opened / "film.mp4")]
