"""The lines on standard error after line 7: a file that looks cut short or
damaged (real files cut with head -c), and the peak with VELGRIN_PEAK."""
import re
import shutil

import pytest

from conftest import make_clip

SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "20", "-c:v", "libx264", "-g", "50",
          "-pix_fmt", "yuv420p"]
PROBES = {"frames": {}, "packets": {"VELGRIN_PROBE": "packets"}, "native": {"VELGRIN_PROBE": "native"}}
CUT = re.compile(r"velgrin: '(?P<name>[^']+)' looks cut short or damaged: its frames cover (?P<covered>[\d.]+) s, "
                 r"its container says (?P<container>[\d.]+) s(?P<said>; the probe tool said: .*)?; "
                 r"the chart shows the frames that were read")


@pytest.fixture(scope="module")
def films(tmp_path_factory):
    """A faststart MP4 and an MPEG-TS of 20 s, whole, and each cut at half
    its bytes as a download or a copy that stopped would leave it."""
    folder = tmp_path_factory.mktemp("cut")
    made = {}
    for name, extra in (("film.mp4", ["-movflags", "+faststart"]), ("film.ts", ["-f", "mpegts"])):
        whole = make_clip(folder / name, *SOURCE, *extra)
        data = whole.read_bytes()
        cut = folder / f"cut {name}"
        cut.write_bytes(data[:len(data) // 2])
        made[name], made[f"cut {name}"] = whole, cut
    return made


def covered(run):
    return max(run["time_list"]) - min(run["time_list"])


@pytest.mark.parametrize("name, probe, said", [
    # The container's index names 20 s; the tool finds the file end first.
    pytest.param("cut film.mp4", "frames", "partial file", id="mp4-frames"),
    pytest.param("cut film.mp4", "packets", "partial file", id="mp4-packets"),
    pytest.param("cut film.mp4", "native", None, id="mp4-native"),
    # A transport stream has no index: the decoder meets the cut frame.
    pytest.param("cut film.ts", "frames", "error while decoding", id="ts-frames"),
])
def test_a_file_cut_short_is_said_so_and_charted(work, films, name, probe, said):
    shutil.copyfile(films[name], work.root / name)
    run = work.run(*name.split(" "), env=PROBES[probe])
    assert run.error is None, run.error
    assert len(run.lines) == 7
    lines = run.stderr.splitlines()
    assert len(lines) == 1, run.stderr
    found = CUT.fullmatch(lines[0])
    assert found, lines[0]
    assert found["name"] == name
    assert float(found["covered"]) == pytest.approx(covered(run), abs=5e-4)
    assert float(found["container"]) == pytest.approx(20.0 if name.endswith(".mp4") else covered(run), abs=0.1)
    if said is None:
        assert found["said"] is None
    else:
        assert said in found["said"]


@pytest.mark.parametrize("probe", sorted(PROBES))
@pytest.mark.parametrize("name", ["film.mp4", "film.ts"])
def test_a_whole_file_gets_no_such_line(work, films, name, probe):
    shutil.copyfile(films[name], work.root / name)
    run = work.run(name, env=PROBES[probe])
    assert run.error is None, run.error
    assert run.stderr == "" and len(run.lines) == 7


@pytest.mark.parametrize("probe", sorted(PROBES))
def test_a_slide_shows_long_last_frame_is_no_cut(work, probe):
    # Frames at 0, 5 and 10 s of a film of 15 s: the last slide fills the end.
    make_clip(work.root / "slides.mp4", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1/5", "-t", "15",
              "-c:v", "libx264", "-pix_fmt", "yuv420p")
    run = work.run("slides.mp4", env=PROBES[probe])
    assert run.error is None, run.error
    assert sorted(run["time_list"]) == [0.0, 5.0, 10.0]
    assert run.stderr == "", run.stderr

@pytest.mark.parametrize("unit, window, decimals, rate", [
    pytest.param("KiB", 1, 0, "KBps", id="kib-one-second"),
    pytest.param("Mbit", 2, 2, "Mbit/s", id="mbit-two-seconds"),
    pytest.param("kbit", 3, 0, "kbit/s", id="kbit-three-seconds"),
])
def test_the_peak_is_told_after_line_7(work, unit, window, decimals, rate):
    make_clip(work.root / "clip.mp4", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "8",
              "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p")
    plain = work.run("clip.mp4", env={"VELGRIN_UNIT": unit})
    run = work.run("clip.mp4", env={"VELGRIN_UNIT": unit, "VELGRIN_PEAK": str(window)})
    assert run.error is None, run.error
    assert run.lines == plain.lines
    start, kib = run["peak"]
    totals = run["summed_list"]
    best = max(range(len(totals) - window + 1), key=lambda s: (sum(totals[s:s + window]), -s))
    assert start == best and kib == pytest.approx(sum(totals[best:best + window]) / window)
    value = kib * {"KiB": 1, "kbit": 8.192, "Mbit": 0.008192}[unit]
    clock = f"{start // 3600}:{start // 60 % 60:02d}:{start % 60:02d}"
    assert run.stderr.splitlines() == [f"velgrin: peak over {window} s: {value:.{decimals}f} {rate} from {clock}"]
