"""Chooses the tests the sanitizer leg can leave to the plain legs, from one
run of the suite on a build with coverage counters (scripts/sanitizer-leg.sh
makes that run).

    python scripts/sanitizer_leaves.py COVERAGE_FOLDER BUILD_FOLDER > tests/sanitizer_leg_leaves.txt

Each test's counters give the lines and branches of velgrin's C++ (src/) its
runs reached. The leg keeps every test whose runs wrote no counters or were
ended by a signal (what they reached is not known), then, until every line
and branch the suite reaches is reached by a kept test, the test that adds
the most of them for its time; then it leaves, longest first, each chosen
test whose every line and branch the other kept tests reach. The others are
printed, one node id a line: every line and branch they reach is reached by
a test the leg keeps.
"""
import json
import os
import subprocess
import sys
import tempfile
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
from conftest import LEFT_TO_THE_PLAIN_LEGS  # noqa: E402


def reached(folder: Path, build: Path):
    """The (file, line) and (file, line, branch) the test's runs reached."""
    counters = sorted((folder / "counters").rglob("*.gcda"))
    if not counters:
        return None
    items = set()
    with tempfile.TemporaryDirectory() as work:
        for gcda in counters:
            # The notes file lies in the build beside the object.
            relative = gcda.relative_to(folder / "counters")
            notes = Path("/") / relative.with_suffix(".gcno")
            if not notes.exists():
                notes = build / relative.name
            target = Path(work) / relative.name
            os.symlink(gcda, target)
            os.symlink(notes, target.with_suffix(".gcno"))
        done = subprocess.run(["gcov", "--json-format", "--stdout", "--branch-probabilities",
                               *[p.name for p in Path(work).glob("*.gcda")]],
                              cwd=work, capture_output=True, text=True, check=True)
    for document in done.stdout.splitlines():
        if not document.strip():
            continue
        for source in json.loads(document)["files"]:
            name = source["file"]
            if not name.startswith("src/"):
                continue
            for line in source["lines"]:
                if line["count"] > 0:
                    items.add((name, line["line_number"]))
                for index, branch in enumerate(line.get("branches", [])):
                    if branch["count"] > 0:
                        items.add((name, line["line_number"], index))
    return items


def main():
    coverage, build = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    tests = []
    for record in sorted(coverage.glob("*/test.json")):
        test = json.loads(record.read_text())
        name = test["nodeid"].split("/")[-1]
        if name in LEFT_TO_THE_PLAIN_LEGS or name.split("[")[0] in LEFT_TO_THE_PLAIN_LEGS:
            continue
        test["folder"] = record.parent
        tests.append(test)
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        for test, items in zip(tests, pool.map(lambda t: reached(t["folder"], build), tests)):
            test["items"] = items
    kept = [t for t in tests if t["items"] is None or t["signalled"]]
    candidates = [t for t in tests if t not in kept]
    universe = set().union(*(t["items"] for t in candidates))
    covered = set().union(*(t["items"] or set() for t in kept))
    while universe - covered:
        best = max(candidates, key=lambda t: len(t["items"] - covered) / max(t["seconds"], 0.05))
        covered |= best["items"]
        kept.append(best)
        candidates.remove(best)
    # A test chosen early can be wholly reached by those chosen after it: the
    # longest such tests are left too, one at a time, while what the rest
    # reach still covers everything.
    reached_by = Counter(item for t in kept for item in t["items"] or ())
    chosen = [t for t in kept if t["items"] is not None and not t["signalled"]]
    for test in sorted(chosen, key=lambda t: -t["seconds"]):
        if all(reached_by[item] > 1 for item in test["items"]):
            reached_by.subtract(test["items"])
            kept.remove(test)
            candidates.append(test)
    seconds = sum(t["seconds"] for t in tests)
    left = sum(t["seconds"] for t in candidates)
    print("# Tests the sanitizer leg leaves to the plain legs: every line and branch of src/ they reach is"
          " reached by a test it keeps (made by scripts/sanitizer-leg.sh).")
    print(f"# {len(candidates)} of {len(tests)} tests, {left:.0f} of {seconds:.0f} s of the suite's test time"
          f" ({len(universe)} lines and branches of src/ reached)")
    for test in sorted(candidates, key=lambda t: t["nodeid"]):
        print(test["nodeid"])


if __name__ == "__main__":
    main()
