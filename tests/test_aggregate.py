"""Frame statistics, sum_seconds, the per-second totals and the summary lines."""
import math
import random
import textwrap

import pytest

import reference
from conftest import make_clip

KIB = [1024, 2048, 3072, 4096, 5120, 6144]


@pytest.mark.parametrize("times, sizes, expected", [
    pytest.param([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], KIB,
                 dict(duration=2.5, seconds_list=[3, 5, None], summed_list=[6.0, 9.0],
                      a=None, x=4, outp=None, length=2, tail=["2", "15.0", "21.0"]),
                 id="half-seconds"),
    pytest.param([0.0, 0.5, 1.0, 1.5, 2.0], KIB[:5],
                 dict(duration=2.0, seconds_list=[3, None], summed_list=[6.0],
                      a=None, x=3, outp=None, length=1, tail=["1", "6.0", "15.0"]),
                 id="last-frame-on-a-whole-second"),
    pytest.param([0.0, 0.04, 3.5], [1024] * 3,
                 dict(duration=3.5, seconds_list=[2, 2, 2, None], summed_list=[2.0, 0, 0],
                      a=None, x=5, outp=None, length=3, tail=["3", "2.0", "3.0"]),
                 id="empty-seconds-are-integer-zero"),
    pytest.param([0.0, 1.5, 0.5, 2.5, 1.5, 3.2], KIB,
                 dict(duration=3.2, seconds_list=[1, 3, 5, None], summed_list=[1.0, 5.0, 9.0],
                      a=None, x=5, outp=None, length=3, tail=["3", "15.0", "21.0"]),
                 id="out-of-order-with-repeat"),
])
def test_per_second_totals(work, times, sizes, expected):
    work.tool_frames(times, sizes)
    run = work.run("clip.mp4")
    assert run.returncode == 0, run.stderr
    tail = expected.pop("tail")
    for name, value in expected.items():
        assert run[name] == value, name
    assert type(run["duration"]) is float
    assert [type(v) for v in run["summed_list"]] == [type(v) for v in expected["summed_list"]]
    assert run["b"] == run["num_time"] == len(times)
    assert run["num_size"] == len(sizes)
    assert run["newl"] == range(expected["length"])
    assert run.lines[1:] == [f"('duration: ', {times[-1]!r})", f"('time length: ', {len(times)})",
                             f"('size length:', {len(sizes)})", *tail]


def test_a_single_frame_makes_no_pass(work):
    work.tool_frames([0.0], [1024])
    run = work.run("clip.mp4")
    assert run.lines[1:] == ["('duration: ', 0.0)", "('time length: ', 1)", "('size length:', 1)",
                             "0", "0", "1.0"]
    assert (run["a"], run["x"], run["seconds_list"], run["summed_list"]) == (0, 1, [], [])
    assert "outp" not in run.attrs


def test_counts_of_different_lengths_are_both_reported(work):
    work.tool_output("pts_time=0.5\npts_time=1.5\npts_time=2.5\npkt_size=1024\n")
    run = work.run("clip.mp4")
    assert run.lines[2:4] == ["('time length: ', 3)", "('size length:', 1)"]
    assert run["summed_list"] == [1.0, 0]


@pytest.mark.parametrize("last, shown", [("inf", "inf"), ("1e15", "1000000000000000.0"),
                                         ("2e7", "20000000.0")])
def test_an_implausible_last_time_is_refused_before_the_loop(work, last, shown):
    work.tool_output(f"pts_time=0.0\npkt_size=10\npts_time={last}\npkt_size=10\n")
    run = work.run("clip.mp4")
    assert run.error[0] == "ValueError"
    assert f"presentation time, {shown} s," in run.error[1]
    assert len(run.lines) == 4
    assert run["seconds_list"] == []


def test_a_nan_last_time_makes_no_pass(work):
    work.tool_output("pts_time=0.0\npkt_size=10\npts_time=nan\npkt_size=10\n")
    run = work.run("clip.mp4")
    assert run.lines[1] == "('duration: ', nan)"
    assert run["seconds_list"] == [] and run["x"] == 1


def generated(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 400)
    kind = seed % 4
    if kind == 0:    # rising, 25 to 60 frames a second
        step = 1 / rng.choice([25, 30, 59.94, 60])
        times = [round(i * step, 6) for i in range(n)]
    elif kind == 1:  # rising with gaps and repeats
        times = sorted(round(rng.uniform(0, n / 10), rng.choice([0, 1, 3])) for _ in range(n))
    elif kind == 2:  # B-frame order: small local swaps
        times = [round(i / 24, 4) for i in range(n)]
        for i in range(0, n - 2, 3):
            times[i + 1], times[i + 2] = times[i + 2], times[i + 1]
    else:            # any order, repeats and negative zero
        times = [rng.choice([rng.randint(0, 20) / 2, rng.uniform(-1, 15), -0.0, 0.0]) for _ in range(n)]
        times[-1] = abs(times[-1]) + rng.choice([0, 0.5, 3])
    sizes = [rng.randint(1, 300_000) for _ in range(n + rng.choice([0, 0, -1, 2]))]
    return times, sizes


@pytest.mark.parametrize("seed", range(24))
def test_totals_equal_the_slicing_procedure(work, seed):
    expect_the_slicing_procedure(work, *generated(seed))


# Frames the generated ones rarely give, in one run each.
@pytest.mark.parametrize("times, sizes", [
    pytest.param([4.0], [1], id="one-frame-after-the-first-seconds"),
])
def test_totals_of_chosen_frames_equal_the_slicing_procedure(work, times, sizes):
    expect_the_slicing_procedure(work, times, sizes)


def expect_the_slicing_procedure(work, times, sizes):
    work.tool_frames(times, sizes)
    run = work.run("clip.mp4")
    expected = reference.aggregate(run["time_list"], run["size_list"])
    for name in ("seconds_list", "summed_list", "a", "x", "length"):
        assert repr(run[name]) == repr(expected[name]), name
    assert run.attrs.get("outp", "<unbound>") == expected.get("outp", "<unbound>")
    assert run.lines[4:] == [str(expected["length"]), str(sum(expected["summed_list"])),
                             str(sum(s / 1024 for s in sizes[:len(times)]))]


# sum_seconds is checked in one run: each case is a call and what it gives.
CALLS = {
    "first-above": "sum_seconds([0.5, 1.0, 1.5], 1)",
    "all-within": "sum_seconds([0.5, 1.0], 1)",
    "empty": "sum_seconds([], 1)",
    "keywords": "sum_seconds(list=[0.5, 1.0, 1.5], x=1)",
    "keyword-x": "sum_seconds([0.5, 1.0, 1.5], x=1)",
    "tuple": "sum_seconds((0.5, 2.5), 2)",
    "iterator": "sum_seconds(iter([0.5, 2.5]), 2)",
    "position-in-whole-list": "sum_seconds([2.5], 2)",
    "not-in-time-list": "sum_seconds([7.25], 1)",
    "not-iterable": "sum_seconds(5, 1)",
    "bad-comparison": "sum_seconds(['a'], 1)",
    "no-argument": "sum_seconds()",
    "one-argument": "sum_seconds([1.5])",
    "three-arguments": "sum_seconds([1.5], 1, 2)",
    "only-x": "sum_seconds(x=1)",
    "list-only-keyword": "sum_seconds(list=[1.5])",
    "three-with-keyword": "sum_seconds([1.5], 1, 2, x=3)",
    "repeated": "sum_seconds([1.5], list=[1.5])",
    "repeated-x": "sum_seconds([1.5], 1, x=1)",
    "unknown": "sum_seconds([1.5], y=1)",
    "unknown-with-both": "sum_seconds([1.5], 1, y=1)",
    # The interpreter refuses such keywords in most calls; a vectorcall with
    # keyword names straight from the C API reaches the function.
    "keyword-not-text": "_testcapi.pyobject_vectorcall(sum_seconds, ([1.5], 2), (1,))",
}

EXPECTED = {
    "first-above": 3, "all-within": None, "empty": None, "keywords": 3, "keyword-x": 3,
    "tuple": 4, "iterator": 4, "position-in-whole-list": 4,
    "not-in-time-list": ("ValueError", "7.25 is not in list"),
    "not-iterable": ("TypeError", "'int' object is not iterable"),
    "bad-comparison": ("TypeError", "'<=' not supported between instances of 'str' and 'int'"),
    "no-argument": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (0 given)"),
    "one-argument": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (1 given)"),
    "three-arguments": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (3 given)"),
    "only-x": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (0 given)"),
    "list-only-keyword": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (1 given)"),
    "three-with-keyword": ("TypeError", "sum_seconds() takes exactly 2 positional arguments (3 given)"),
    "repeated": ("TypeError", "sum_seconds() got multiple values for keyword argument 'list'"),
    "repeated-x": ("TypeError", "sum_seconds() got multiple values for keyword argument 'x'"),
    "unknown": ("TypeError", "sum_seconds() got an unexpected keyword argument 'y'"),
    "unknown-with-both": ("TypeError", "sum_seconds() got an unexpected keyword argument 'y'"),
    "keyword-not-text": ("TypeError", "sum_seconds() keywords must be strings"),
}

CALLER = textwrap.dedent("""
    import _testcapi, traceback
    sum_seconds = velgrin.sum_seconds

    outcomes = {}
    for case, expression in CALLS.items():
        try:
            outcomes[case] = eval(expression)
        except Exception as error:
            names = [f.name for f in traceback.extract_tb(error.__traceback__)]
            outcomes[case] = (type(error).__name__, str(error), names)
    result['outcomes'] = outcomes
    result['function'] = (type(sum_seconds).__name__, sum_seconds.__name__,
                          sum_seconds.__module__, sum_seconds.__self__)
""")


@pytest.fixture(scope="module")
def sum_seconds_outcomes(tmp_path_factory):
    from conftest import Workplace
    work = Workplace(tmp_path_factory.mktemp("sum_seconds"))
    work.tool_frames([0.0, 0.5, 1.0, 1.5, 2.5, 3.5], [1024] * 6)
    run = work.run("clip.mp4", after=f"CALLS = {CALLS!r}\n" + CALLER)
    assert run.returncode == 0, run.stderr
    return run.extra


@pytest.mark.parametrize("case", list(CALLS))
def test_sum_seconds(sum_seconds_outcomes, case):
    outcome = sum_seconds_outcomes["outcomes"][case]
    expected = EXPECTED[case]
    if isinstance(expected, tuple):
        assert outcome[:2] == expected
        assert outcome[2][-1] == "velgrin.sum_seconds"
    else:
        assert outcome == expected and type(outcome) is type(expected)


def test_sum_seconds_is_a_plain_builtin_of_the_module(sum_seconds_outcomes):
    assert sum_seconds_outcomes["function"] == (
        "builtin_function_or_method", "sum_seconds", "velgrin", None)


def test_sum_seconds_reads_time_list_at_each_call(work):
    work.tool_frames([0.0, 0.5, 1.5], [1024] * 3)
    run = work.run("clip.mp4", after=textwrap.dedent("""
        velgrin.time_list = [9.0, 8.0, 1.5]
        result['moved'] = velgrin.sum_seconds([0.5, 1.5], 1)
        del velgrin.time_list
        try:
            velgrin.sum_seconds([1.5], 1)
        except NameError as error:
            result['gone'] = str(error)
    """))
    assert run.extra["moved"] == 2
    assert run.extra["gone"] == "name 'time_list' is not defined"


# The per-second totals are sum()'s in every case: sizes that are whole
# bytes are added without the interpreter, and anything else (a fractional
# size, a total too large to stay exact, a sum() the program put in place
# of the interpreter's) goes through sum() on the slice.
SUM_REPLACED = textwrap.dedent("""
    import builtins
    real_sum = builtins.sum
    def program_sum(items, start=0):
        items = list(items)
        total = real_sum(items, start)
        return total + 0.25 if len(items) > 1 and isinstance(total, float) else total
    builtins.sum = program_sum
""")


@pytest.mark.parametrize("sizes, before", [
    pytest.param(["1", "1023", "3", "7", "0", "5"], None, id="whole-bytes"),
    pytest.param(["1.5", "0.1", "3", "1e-3", "2", "0.3"], None, id="fractional-bytes"),
    pytest.param([str(2 ** 52), str(2 ** 52), "1", "3", str(2 ** 53), "1"], None, id="totals-beyond-exact"),
    pytest.param(["1", "1023", "3", "7", "0", "5"], SUM_REPLACED, id="sum-replaced-by-the-program"),
])
def test_per_second_totals_are_those_of_sum(work, sizes, before):
    times = [0.0, 0.4, 0.8, 1.2, 1.6, 3.5]
    work.tool_frames(times, sizes)
    run = work.run("clip.mp4", before=before)
    assert run.returncode == 0, run.stderr
    kib = [float(s) / 1024 for s in sizes]
    slices = [kib[0:3], kib[3:5], [], []][:len(run["summed_list"])]
    expected = [sum(part) for part in slices]
    if before:
        expected = [sum(part) + 0.25 if len(part) > 1 else sum(part) for part in slices]
    assert repr(run["summed_list"]) == repr(expected)
    assert run["seconds_list"] == [3, 5, 5, None]


# At exit the frame lists leave the cycle collector, unless they hold
# something it tracks: an object put in time_list that refers back to it is
# still freed (its __del__ runs) by a collection once the list is unbound.
AT_EXIT = textwrap.dedent("""
    import atexit, gc, os, sys
    def seen():  # registered before the run's own handler, so run after it
        v = sys.modules["velgrin"]
        with open("tracked.txt", "w") as out:
            out.write(f"{gc.is_tracked(v.time_list)} {gc.is_tracked(v.size_list)}")
        del v.time_list
        gc.collect()
    atexit.register(seen)
""")
CYCLE = textwrap.dedent("""
    class Holder:
        def __del__(self):
            open("freed.txt", "w").write("freed")
    holder = Holder()
    holder.lists = velgrin.time_list
    velgrin.time_list.append(holder)
    del holder
""")


@pytest.mark.parametrize("after, tracked, freed", [
    pytest.param(None, "False False", False, id="plain-lists-leave"),
    pytest.param(CYCLE, "True False", True, id="a-cycle-through-a-list-is-still-collected"),
])
def test_the_frame_lists_leave_the_cycle_collector_at_exit(work, after, tracked, freed):
    work.tool_frames([0.0, 0.5, 1.0, 1.5], [1024] * 4)
    run = work.run("clip.mp4", before=AT_EXIT, after=after)
    assert run.returncode == 0, run.stderr
    assert (work.root / "tracked.txt").read_text() == tracked
    assert (work.root / "freed.txt").exists() == freed


# Films whose first frame is over a second before 0 (as a transport stream
# that crossed its timestamps' 33-bit wrap gives them) are summed from that
# frame's second: what the plain loop gives for the same times moved on by
# a whole number of seconds, the seconds named as they are. A frame less
# than a second before 0 stays in the first second, the loop the plain one.
STEPS = [(i - 1058) / 25 for i in range(1500)]


@pytest.mark.parametrize("times, first", [
    pytest.param(STEPS, -43, id="across-the-wrap"),
    pytest.param([t / 2 for t in range(-6, 9)], -4, id="first-frame-on-a-whole-second"),
    pytest.param([-1.04, -0.5, 0.0, 0.7, 1.3, 2.2, 3.1], -2, id="a-little-over-a-second-before"),
    pytest.param([-2.5, -3.2, -2.0, -1.0, 0.5, 1.5, 2.0, 3.0], -3, id="earlier-frames-after-the-first"),
    pytest.param([0.0, 0.04, -2.5, 0.08, 1.5, 2.0, 3.0], 0, id="an-early-frame-after-the-first"),
    pytest.param([-1.0, -0.5, 0.0, 0.5, 1.0, 2.5], 0, id="a-second-before"),
    pytest.param([-0.08, -0.04, 0.0, 0.04, 1.2, 2.6], 0, id="a-fraction-before"),
])
def test_a_film_that_starts_over_a_second_before_0_is_summed_from_its_first_second(work, times, first):
    sizes = [1024 * (1 + i % 7) for i in range(len(times))]
    work.tool_frames(times, sizes)
    run = work.run("clip.ts", after="result['drawn'] = list(map(float, velgrin.ax.get_lines()[0].get_xdata()))")
    assert run.error is None, run.error
    moved = [t - first for t in run["time_list"]]
    expected = reference.aggregate(moved, run["size_list"])
    for name in ("seconds_list", "summed_list", "a", "length"):
        assert repr(run[name]) == repr(expected[name]), name
    assert run["x"] == expected["x"] + first
    assert run.attrs.get("outp", "<unbound>") == expected.get("outp", "<unbound>")
    assert run["newl"] == range(first, first + expected["length"])
    assert run.extra["drawn"][0] == first
    assert run.lines[1] == f"('duration: ', {times[-1]!r})"
    assert run.lines[4:6] == [str(expected["length"]), str(sum(expected["summed_list"]))]


def test_a_transport_stream_across_the_wrap_is_charted_whole(work):
    make_clip(work.root / "wrap.ts", "-f", "lavfi", "-i", "testsrc2=size=96x72:rate=25", "-t", "60", "-c:v",
              "libx264", "-g", "50", "-output_ts_offset", "95400")
    for probe in ("frames", "packets", "native"):
        run = work.run("wrap.ts", env={"VELGRIN_PROBE": probe, "VELGRIN_SAVE": "1"})
        assert run.error is None, (probe, run.error)
        earliest = min(run["time_list"])
        assert earliest < -40, probe  # the demuxer's times before the wrap
        first = math.ceil(earliest) - 1
        expected = reference.aggregate([t - first for t in run["time_list"]], run["size_list"])
        assert run["summed_list"] == expected["summed_list"], probe
        assert run["newl"] == range(first, first + expected["length"])
        assert 59 <= run["length"] <= 61, probe
        with open(work.root / "bulk_convert_out" / "wrap.bitrate.csv", encoding="utf-8") as saved:
            rows = saved.read().splitlines()
        assert rows[1].split(",")[0] == str(first) and len(rows) == 1 + run["length"]


def test_the_seconds_before_0_are_charted_where_they_are(work):
    # Sizes that make one window of three seconds the highest.
    sizes = [4096 if -20 < t <= -17 else 1024 for t in STEPS]
    work.tool_frames(STEPS, sizes)
    after = ("ax = velgrin.ax\n"
             "result['xlim'] = tuple(map(float, ax.get_xlim()))\n"
             "result['readout'] = [ax.format_coord(x, 1.0) for x in (-43.0, -18.2, 16.0)]\n")
    run = work.run("clip.ts", env={"VELGRIN_PEAK": "3", "VELGRIN_VIEW": "seconds"}, after=after)
    assert run.error is None, run.error
    totals = run["summed_list"]
    assert run.extra["xlim"] == (-43.0, -43.0 + len(totals) - 1)
    assert run["peak"] == (-20, sum(totals[23:26]) / 3)
    assert run.extra["readout"] == [f"-43 s  {totals[0]:.1f} KBps", f"-18 s  {totals[25]:.1f} KBps",
                                    f"16 s  {totals[-1]:.1f} KBps"]
