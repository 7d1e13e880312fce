"""The chart: what is drawn (Agg back end), its failures, and the whole job in
a real window under Xvfb."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import xvfb_display
from conftest import HANG, REPO, need

DESCRIBE = textwrap.dedent("""
    ax = velgrin.ax
    velgrin.fig.canvas.draw()
    line, average = ax.get_lines()
    result['chart'] = dict(
        same_axes=velgrin.fig.axes == [ax],
        line=(list(line.get_xdata()), list(line.get_ydata()), line.get_label()),
        average=(list(average.get_ydata()), average.get_color(), average.get_linestyle(),
                 average.get_label()),
        fills=[[tuple(map(float, v)) for v in c.get_paths()[0].vertices] for c in ax.collections],
        labels=(ax.get_xlabel(), ax.get_ylabel(), ax.get_label()),
        offsets=(ax.xaxis.get_offset_text().get_text(), ax.yaxis.get_offset_text().get_text()),
        margins=ax.margins(),
        grid=(any(g.get_visible() for g in ax.get_xgridlines()),
              any(g.get_visible() for g in ax.get_ygridlines())),
        legend=[t.get_text() for t in ax.get_legend().get_texts()],
        title=ax.get_title(),
    )
""")


@pytest.mark.parametrize("times, sizes, totals, mean, label", [
    pytest.param([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [1024, 2048, 3072, 4096, 5120, 6144],
                 [6.0, 9.0], 7.5, "Avg: 8KBps", id="half-rounds-to-even"),
    pytest.param([0.0, 0.04, 3.5], [1024] * 3, [2.0, 0, 0], 2 / 3, "Avg: 1KBps",
                 id="empty-seconds-count-as-zero"),
    pytest.param([0.0, 0.5, 1.5, 2.5], [2_000_000_000] * 4,
                 [3906250.0, 1953125.0], 2929687.5, "Avg: 2929688KBps", id="plain-large-numbers"),
    pytest.param([0.0, 0.5, 1.5, 2.5, 3.5], [1024, "nan", 2048, 3072, 1024], [float("nan"), 2.0, 3.0], 2.5,
                 "Avg: 2KBps", id="a-not-a-number-second-left-out-of-the-average"),
])
def test_chart_draws_the_totals_and_their_average(work, times, sizes, totals, mean, label):
    work.tool_frames(times, sizes)
    name = "My Videos/clip one.mp4"
    run = work.run(*name.split(" "), after=DESCRIBE)
    assert run.returncode == 0, run.stderr
    chart = run.extra["chart"]
    positions = list(range(len(totals)))
    assert chart["same_axes"]
    assert chart["line"][0] == positions
    assert [repr(float(v)) for v in chart["line"][1]] == [repr(float(v)) for v in totals]
    assert chart["line"][2].startswith("_")          # the data line carries no legend label
    assert chart["average"] == ([mean, mean], "red", "--", label)
    # The fill runs under the line, from the axis up to each total and back.
    (fill,) = chart["fills"]
    drawn = [(float(x), float(y)) for x, y in zip(positions, totals) if y == y]  # NaN is not drawn
    assert set(drawn) <= set(fill)
    assert {(x, 0.0) for x, _ in drawn} <= set(fill)
    assert chart["labels"] == ("time", "KBps", "test")
    assert chart["offsets"] == ("", "")
    assert chart["margins"] == (0, 0)
    assert chart["grid"] == (True, True)
    assert chart["legend"] == [label]
    assert chart["title"] == run["listed"][0] == name


# Draws the chart, then the same chart with its title given as literal text
# the other way Matplotlib knows (every dollar sign escaped), and compares.
LITERAL_TITLE = textwrap.dedent("""
    import numpy as np
    fig, ax = velgrin.fig, velgrin.ax
    fig.canvas.draw()
    drawn = np.asarray(fig.canvas.buffer_rgba()).copy()
    title = ax.get_title()
    ax.set_title(title.replace("$", "\\\\$"), parse_math=True)
    fig.canvas.draw()
    result['title'] = (title, bool((np.asarray(fig.canvas.buffer_rgba()) == drawn).all()))
""")


@pytest.mark.parametrize("name", [
    pytest.param("cost $5 to $10.mp4", id="dollar-pairs"),
    pytest.param("50% off $$.mp4", id="empty-mathematics"),
    pytest.param("C:\\clips\\a_b^2 {x} $y$.mp4", id="tex-characters"),
])
def test_the_title_is_the_path_character_for_character(work, name):
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    run = work.run(*name.split(" "), after=LITERAL_TITLE)
    assert run.returncode == 0, run.stderr
    assert run.extra["title"] == (name, True)
    assert run["listed"] == [name]


def test_a_clip_without_a_whole_second_is_refused_clearly(work):
    work.tool_frames([0.0, 0.04, 0.08], [1024] * 3)
    run = work.run("short.mp4")
    assert run.error[:2] == (
        "ValueError", "the clip is too short to chart: its last frame is at 0.08 s, and the "
                      "chart needs at least one whole second before it")
    assert len(run.lines) == 7
    assert "Warning" not in run.stderr


@pytest.mark.parametrize("result, error", [
    pytest.param("(1, 2, 3)", ("ValueError", "too many values to unpack (expected 2)"), id="three"),
    pytest.param("(1,)", ("ValueError", "need more than 1 value to unpack"), id="one"),
    pytest.param("()", ("ValueError", "need more than 0 values to unpack"), id="none"),
    pytest.param("5", ("TypeError", "'int' object is not iterable"), id="not-iterable"),
])
def test_the_figure_call_must_give_two_values(work, result, error):
    work.tool_frames([0.0, 1.5, 2.5], [1024] * 3)
    run = work.run("clip.mp4", before=f"import matplotlib.pyplot\nmatplotlib.pyplot.subplots = lambda: {result}\n")
    assert run.error[:2] == error
    assert run.error[2][-1] == "init velgrin"


# --- the whole job in a real window ---------------------------------------------------------

def start_display():
    """An Xvfb server of the test's own: Xvfb picks a free display number
    itself (-displayfd) and writes it once it takes connections, so that no
    other test's (or program's) server is ever used; a server that does not
    answer in time is replaced by another."""
    said = []
    for _ in range(5):
        log = tempfile.TemporaryFile("w+")
        server, name = xvfb_display.start(log, HANG / 5)
        server.log = log
        if name and subprocess.run(
                ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=name),
                capture_output=True, timeout=HANG).returncode == 0:
            return server, name
        log.seek(0)
        said.append(f"{name}: {log.read()[-500:]}")
        stop_display(server)
    raise RuntimeError("no Xvfb display answered:\n" + "\n".join(said))


def stop_display(server):
    server.terminate()  # lets it remove its lock and socket
    try:
        server.wait(timeout=HANG)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    server.log.close()


@pytest.fixture
def display():
    need("Xvfb", package="xvfb")
    need("xdotool", package="xdotool")
    server, name = start_display()
    yield name
    stop_display(server)
    server.wait()


def end_run(run):
    if run.poll() is None:
        run.kill()
    return run.communicate()


def find_window(display, title, deadline, run):
    env = dict(os.environ, DISPLAY=display)
    while time.monotonic() < deadline and run.poll() is None:
        found = subprocess.run(["xdotool", "search", "--name", title], capture_output=True,
                               text=True, env=env, timeout=HANG)
        ids = found.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    out, err = end_run(run)
    raise AssertionError(f"no window titled {title!r} appeared; the run printed:\n{out}\n{err}")


def chart_colours(display):
    """The colours on the screen, and whether they hold the chart: the filled
    area in the first colour of the cycle and the red average line."""
    from PIL import ImageGrab
    shot = ImageGrab.grab(xdisplay=display).convert("RGB")
    colours = {colour for _, colour in shot.getcolors(maxcolors=1 << 20)}
    fill = any(abs(r - 0x1f) < 40 and abs(g - 0x77) < 40 and abs(b - 0xb4) < 40 for r, g, b in colours)
    average = any(r > 200 and g < 60 and b < 60 for r, g, b in colours)
    return shot, fill and average


def test_real_window_shows_the_chart_and_closes(display, tmp_path):
    # A name Matplotlib would read as mathematics, and fail to draw, if the
    # title were not taken literally.
    name = "50% off $$.mp4"
    shutil.copyfile(REPO / "samples" / "sample.mp4", tmp_path / name)
    shutil.copyfile(REPO / "launch.py", tmp_path / "launch.py")
    env = dict(os.environ, DISPLAY=display, MPLBACKEND="TkAgg", VELGRIN_SAVE="1")
    saved = tmp_path / "bulk_convert_out" / "50% off $$.bitrate.png"
    # Matplotlib falls back to no window when its own probe of the display
    # fails: wait until that probe, run as the launcher will run, passes.
    probe = "import sys; from matplotlib import _c_internal_utils as u; sys.exit(not u.display_is_valid())"
    deadline = time.monotonic() + HANG
    while subprocess.run([sys.executable, "-c", probe], env=env, timeout=HANG).returncode != 0:
        assert time.monotonic() < deadline, f"Matplotlib never found the display {display}"
        time.sleep(0.2)
    # Matplotlib's probe has also been seen to fail inside the run just after
    # it passed here (its TkAgg then refuses: "'headless' is currently
    # running"); that is the display's doing, and the run is tried again.
    for attempt in range(3):
        run = subprocess.Popen([sys.executable, "launch.py", *name.split(" ")], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
        try:
            # The window is named for the file (xdotool takes a regular expression).
            window = find_window(display, re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", name),
                                 time.monotonic() + HANG, run)
            break
        except AssertionError as failure:
            if attempt == 2 or "as 'headless' is currently running" not in str(failure):
                raise
    try:
        deadline = time.monotonic() + HANG
        # The chart was saved before the window opened, not when it closes.
        assert saved.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        # Tk paints the canvas some time after the window maps.
        shot, drawn = chart_colours(display)
        while not drawn and time.monotonic() < deadline and run.poll() is None:
            time.sleep(0.2)
            shot, drawn = chart_colours(display)
        shot.save(tmp_path / "screenshot.png")
        if not drawn:
            out, err = end_run(run)
            raise AssertionError(f"the window never showed the chart; the run printed:\n{out}\n{err}")
        xenv = dict(os.environ, DISPLAY=display)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=xenv, check=True, timeout=HANG)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "q"], env=xenv, check=True, timeout=HANG)
        out, err = run.communicate(timeout=HANG)
    finally:
        end_run(run)
    assert run.returncode == 0, err
    assert "Traceback" not in err, err
    lines = out.splitlines()
    assert len(lines) == 7
    assert lines[0].startswith(f'ffprobe -select_streams v:0 -show_streams -i "{name}"')
