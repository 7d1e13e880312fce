"""Every view with every probe, in a single run and in a batch, on one
clip: each charts, and where two probes read the same packets (the packet
probe and the native reader) the values and the chart are the same; the
frame probe's frames of this clip are its packets, so its totals agree too.
The frame view colours by type: picture types where the probe reads them.
The table is made from the views and probes --help lists, so a new one has
its rows."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import HANG, Workplace, make_clip

VIEWS = ["seconds", "gop", "frames"]
PROBES = ["frames", "packets", "native"]
MODES = ["single", "batch"]
# The views a batch refuses: one file's frames only.
SINGLE_ONLY = {"frames"}

CLIP = ["-f", "lavfi", "-i", "testsrc2=duration=6:size=160x120:rate=25", "-c:v", "libx264", "-pix_fmt", "yuv420p",
        "-bf", "2", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0"]

# The chart's data as drawn, whichever view drew it, and each run's values.
CHART = """
import matplotlib.collections as mc
import matplotlib.patches as mp
ax = velgrin.ax
result['chart'] = dict(
    lines=[(list(map(float, l.get_xdata())), list(map(float, l.get_ydata())), l.get_label())
           for l in ax.get_lines()],
    steps=[(list(map(float, s.get_data().values)), list(map(float, s.get_data().edges)), s.get_label())
           for s in ax.patches if isinstance(s, mp.StepPatch)],
    segments=[[[list(map(float, p)) for p in s] for s in c.get_segments()]
              for c in ax.collections if isinstance(c, mc.LineCollection)],
    legend=[t.get_text() for t in ax.get_legend().get_texts()] if ax.get_legend() else [],
)
result['runs'] = [{k: (list(v) if isinstance(v, (list, tuple)) else v) for k, v in run.items() if k != 'error'}
                  for run in getattr(velgrin, 'runs', [])]
"""

VALUES = ["time_list", "size_list", "summed_list", "seconds_list", "duration", "gop_list"]


def test_the_table_names_every_view_and_probe_that_help_lists():
    done = subprocess.run([sys.executable, "-c", "import sys; sys.argv = ['launch.py', '--help']; import velgrin"],
                          capture_output=True, text=True, timeout=HANG)
    usage = done.stdout + done.stderr
    for setting, table in (("VELGRIN_VIEW", VIEWS), ("VELGRIN_PROBE", PROBES)):
        line = next(line for line in usage.splitlines() if setting in line)
        named = {word for word in re.findall(r"[a-z]+", line.split(setting, 1)[1])}
        assert set(table) <= named, (setting, line)


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("every_view") / "clip.mp4"
    make_clip(path, *CLIP)
    return path


def charted(work, clip, view, probe, mode):
    names = ["clip.mp4"] if mode == "single" else ["a.mp4", "b.mp4"]
    for name in names:
        shutil.copyfile(clip, work.root / name)
    env = {"VELGRIN_VIEW": view, "VELGRIN_PROBE": probe}
    if mode == "batch":
        env["VELGRIN_ALL"] = "1"
    return work.run(*names, env=env, after=CHART)


@pytest.fixture(scope="module")
def packet_runs(tmp_path_factory, clip):
    """The packet probe's run of each view and mode, made once for the rows
    that compare with it."""
    made = {}

    def reference(view, mode):
        if (view, mode) not in made:
            made[view, mode] = charted(Workplace(tmp_path_factory.mktemp("packets")), clip, view, "packets", mode)
        return made[view, mode]
    return reference


def figures(run):
    return [line for line in run.lines if not re.search(r'"(clip|a|b)\.mp4"', line)]


def values(run):
    return {name: run[name] for name in VALUES if name in run.attrs}


ROWS = [pytest.param(view, probe, mode, id=f"{view}-{probe}-{mode}")
        for view in VIEWS for probe in PROBES for mode in MODES]


@pytest.mark.parametrize("view, probe, mode", ROWS)
def test_every_view_charts_with_every_probe_as_the_packet_probe_does(work, clip, packet_runs, view, probe, mode):
    run = charted(work, clip, view, probe, mode)
    if mode == "batch" and view in SINGLE_ONLY:
        assert run.error is not None and run.error[0] == "ValueError", run.error
        assert f"VELGRIN_VIEW={view}" in run.error[1]
        return
    assert run.error is None, (run.error, run.stderr)
    assert run.stderr == ""
    chart = run.extra["chart"]
    assert chart["lines"] or chart["steps"] or chart["segments"]
    if view == "gop":
        assert run["gop_list"] and len(run["gop_list"]) == 6  # a key frame a second
    if mode == "batch":
        assert [r["path"] for r in run.extra["runs"]] == ["a.mp4", "b.mp4"]
    reference = packet_runs(view, mode)
    assert reference.error is None, reference.error
    # All but line 1 of each file: the length, the counts and the totals.
    assert figures(run) == figures(reference)
    assert values(run) == values(reference)
    assert run.extra["runs"] == reference.extra["runs"]
    if probe != "packets" and view == "frames":
        # The frame probe, and the native reader with the parser's picture
        # types, colour by picture type (I, P, B) where the packet probe
        # has the key flag: the same frames at the same sizes.
        assert chart["segments"] == reference.extra["chart"]["segments"]
        assert chart["legend"] == ["I", "P", "B"]
        return
    assert chart == reference.extra["chart"]
