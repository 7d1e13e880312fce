"""The README's commands, run as written on a fresh clone of the repository,
so that none of them can go stale."""
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import HANG, REPO

README = (REPO / "README.md").read_text(encoding="utf-8")
MARKED = re.compile(r"^<!-- tested: (clone|ci) -->\n```sh\n(.*?)^```\n", re.S | re.M)
VIDEO = re.compile(r"\.(mp4|mkv|mov)$")
# The environment the clone's commands set up is kept here between runs of
# the test; the set-up's own stamp decides whether it is built again.
KEPT = REPO / "build" / "readme-test"


def marked_blocks():
    return [(kind, [line for line in body.splitlines() if line.strip()]) for kind, body in MARKED.findall(README)]


def without_comment(line):
    return " ".join(shlex.split(line, comments=True))


def test_every_code_block_of_the_readme_is_marked_and_tested():
    # Every opening fence follows a mark; no indented block slips past.
    fences = re.findall(r"^```", README, re.M)
    assert len(fences) == 2 * len(marked_blocks())
    assert not re.findall(r"^(    |\t)", README, re.M)
    kinds = {kind for kind, _ in marked_blocks()}
    assert kinds == {"clone", "ci"}


def test_the_commands_ci_runs_are_those_of_ci_run():
    ci = {line.strip() for line in (REPO / ".ci" / "run").read_text().splitlines()}
    for kind, lines in marked_blocks():
        if kind == "ci":
            for line in lines:
                assert without_comment(line) in ci


def runs_a_launcher(line):
    return ("launch" in line or line.startswith("./run.sh")) and "--help" not in line and "--version" not in line


def named_videos(line):
    return [word for word in shlex.split(line, comments=True) if VIDEO.search(word)]


@pytest.mark.skipif(sys.version_info[:2] != (3, 10) or "asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the README's commands bring their own interpreter; they run once, in the plain 3.10 leg")
def test_the_readme_commands_work_as_written_on_a_fresh_clone(tmp_path):
    clone, home = tmp_path / "clone", tmp_path / "home"
    home.mkdir()
    subprocess.run(["git", "clone", "-q", str(REPO), str(clone)], check=True, timeout=HANG)
    KEPT.mkdir(parents=True, exist_ok=True)
    kept_venv = KEPT / "venv310"
    (clone / ".venv310").symlink_to(kept_venv, target_is_directory=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELGRIN_", "PYTEST", "VIRTUAL_ENV"))}
    # The set-up keeps its environment where the next run of the test finds
    # it, and the clone's .venv310, which the commands name, leads there.
    env.update(MPLBACKEND="Agg", HOME=str(home), VELGRIN_VENV=str(kept_venv))
    pyenv = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv")
    if pyenv.is_dir():
        env["PYENV_ROOT"] = str(pyenv)  # the interpreters stay where they are
    commands = [line for kind, lines in marked_blocks() if kind == "clone" for line in lines]
    assert commands[0].startswith("./run.sh")
    stamp = kept_venv / ".velgrin-installed"
    with open(KEPT / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one user of the kept environment at a time
        for number, line in enumerate(commands):
            for name in named_videos(line):
                if not (clone / name).exists():  # a user's own video: the sample clip stands in
                    shutil.copyfile(REPO / "samples" / "sample.mp4", clone / name)
            before = stamp.read_text() if stamp.exists() else None
            # ./run.sh as on a machine without a display, Matplotlib left
            # to choose its back end.
            line_env = env
            if line.startswith("./run.sh"):
                line_env = {k: v for k, v in env.items() if k not in ("MPLBACKEND", "DISPLAY", "WAYLAND_DISPLAY")}
            done = subprocess.run(["bash", "-c", line], cwd=clone, env=line_env, capture_output=True, text=True,
                                  timeout=HANG, stdin=subprocess.DEVNULL)
            said = f"{line}\nstatus {done.returncode}\n{done.stdout}\n{done.stderr}"
            assert done.returncode == 0, said
            if runs_a_launcher(line):
                # Seven lines a charted file, and nothing else on standard output.
                out = done.stdout.splitlines()
                assert out and len(out) == 7 * max(1, len(named_videos(line))), said
                # Line 1: the tool's command, or what the native reader read.
                assert all(first.startswith(("ffprobe ", "libavformat ")) for first in out[::7]), said
                assert "('time length: '" in done.stdout, said
            if number == 0:
                # The first run sets up (saying so, step by step, on standard
                # error) unless the kept environment is up to date, and then
                # it says nothing.
                built = before != stamp.read_text()
                assert ("setup: the dependencies and the build" in done.stderr) == built, said
                assert ("setup:" in done.stderr) == built, said
            if line.startswith("./run.sh"):
                # Why no window opens is said once, by velgrin.
                notes = [said for said in done.stderr.splitlines() if "display" in said and "setup:" not in said]
                assert len(notes) == 1 and notes[0].startswith("velgrin: the chart cannot be shown"), said
            if "--help" in line:
                assert done.stdout.startswith("usage: python launch"), said
            if "--version" in line:
                version = re.search(r'^version = "(.*)"$', (REPO / "pyproject.toml").read_text(), re.M)[1]
                assert done.stdout == f"velgrin {version}\n", said
            if "VELGRIN_SAVE=1" in line or "launch_bulk.py" in line:
                for name in named_videos(line):
                    saved = clone / "bulk_convert_out" / (Path(name).stem + ".bitrate.png")
                    assert saved.stat().st_size > 0, said
    # A later set-up says nothing and still ends with the interpreter.
    again = subprocess.run(["scripts/setup.sh", "3.10"], cwd=clone, env=env, capture_output=True, text=True,
                           timeout=HANG, stdin=subprocess.DEVNULL)
    assert again.returncode == 0 and again.stderr == "", again.stderr
    assert again.stdout.splitlines() == [str(kept_venv / "bin" / "python")]


def slug(heading):
    """The anchor a heading gets on the rendered page."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("page", ["README.md", *sorted(p.name for p in (REPO / "docs").glob("*.md"))])
def test_the_pages_links_lead_to_files_and_headings_that_exist(page):
    path = REPO / page if page == "README.md" else REPO / "docs" / page
    text = path.read_text(encoding="utf-8")
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    assert links
    for link in links:
        if re.match(r"\w+://", link):
            continue
        target, _, anchor = link.partition("#")
        linked = (path.parent / target).resolve() if target else path
        assert linked.is_file(), link
        if anchor:
            headings = re.findall(r"^#+ (.*)$", linked.read_text(encoding="utf-8"), re.M)
            assert anchor in {slug(h) for h in headings}, link
