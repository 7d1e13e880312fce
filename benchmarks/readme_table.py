"""Prints the README's benchmark table from one recorded run of run.py (its
JSON), so that every figure there can be traced to that run.

    python benchmarks/readme_table.py benchmarks/results/README-run.json
"""
import json
from pathlib import Path
import statistics
import sys


def relative(path):
    """A path of the machine the run was recorded on, named from the repository."""
    repo = Path(__file__).resolve().parent.parent
    try:
        return str(Path(path).relative_to(repo))
    except ValueError:
        # Recorded in another clone: named from its virtual environment on.
        parts = Path(path).parts
        venv = next((i for i, part in enumerate(parts) if part.startswith(".venv")), None)
        return str(Path(*parts[venv:])) if venv is not None else path

def spread(values, digits=2, unit=""):
    values = list(values)
    return (f"{statistics.median(values):.{digits}f}{unit} "
            f"({min(values):.{digits}f} to {max(values):.{digits}f}, {len(values)} runs)")


def main(path):
    r = json.load(open(path))
    fig = r["figures"]
    rows = []
    per_round = r["module_work_per_round"]
    rows.append(("module work on 2 h of 60 fps output (432,000 frames): the import beyond a 1 s output's, "
                 "chart not drawn", spread(per_round["2h"], 3, " s"), ""))
    if "against" in r:
        a = r["against"]
        rows.append((f"the same with another build ({relative(a['python'])}), in the same rounds",
                     f"{a['module_work_2h']['median']:.3f} s ({a['module_work_2h']['min']:.3f} to "
                     f"{a['module_work_2h']['max']:.3f}); this build against it per round: "
                     + spread(a["this_vs_other_per_round"], 2, "x"), ""))
    draw = r["full_runs"]["2h"]["chart_draw"]
    rows.append(("the chart's first drawing of that output (as a window draws it)",
                 f"{draw['median']:.3f} s ({draw['min']:.3f} to {draw['max']:.3f}, {draw['runs']} runs)", ""))
    if r.get("plain_2h"):
        p = r["plain_2h"]
        rows.append(("plain Python procedure on the same output",
                     f"{p['median']:.1f} s ({p['min']:.1f} to {p['max']:.1f}, {p['runs']} runs)", ""))
        rows.append(("speed-up over the plain procedure (medians)",
                     f"{fig['speedup_vs_plain_2h']['value']:.0f}x", fig["speedup_vs_plain_2h"]["goal"]))
    rows.append(("module work against reading the output through a pipe (both less a 1 s output's run), per round",
                 spread(r["work_vs_pipe_per_round"], 2, "x"), fig["work_vs_pipe_read_2h"]["goal"]))
    rows.append(("growth from 2 h to 12 h (3x the frames, 6x the seconds), per round",
                 spread(r["growth_per_round"], 2, "x"), fig["growth_12h_vs_2h"]["goal"]))
    rows.append(("peak memory beyond a 1 s run (chart drawn), against the frame lists (medians)",
                 f"{fig['memory_vs_lists_2h']['value']:.2f}x", fig["memory_vs_lists_2h"]["goal"]))
    if "real_clip" in r:
        c = r["real_clip"]
        rows.append(("whole run on a real 10-minute 720p clip (chart drawn) against ffprobe alone, per pair",
                     spread(c["pair_ratios"], 3, "x"), fig["real_clip_vs_ffprobe"]["goal"]))
        rows.append(("the same run against its own probe (velgrin adds: the interpreter's start, the numpy "
                     "and Matplotlib imports, the chart's drawing)", spread(c["velgrin_vs_own_probe"], 3, "x"), ""))
        rows.append(("two probes of the same clip alone, one after the other",
                     spread(c["alone_vs_next_alone"], 3, "x") if c["alone_vs_next_alone"] else "-", ""))
    if "packet_probe" in r:
        k = r["packet_probe"]
        rows.append(("VELGRIN_PROBE=packets: whole run on the same clip against a frame-probe run, per round",
                     spread(k["speedup_per_round"], 1, "x faster"), fig["packet_run_speedup"]["goal"] + " faster"))
        rows.append(("the packet run less the interpreter's start and imports, against the tool's packet "
                     "probe alone, per round", spread(k["run_less_imports_vs_probe_per_round"], 2, "x"),
                     fig["packet_run_less_imports_vs_probe"]["goal"]))
        rows.append(("  (whole packet run; frame run; packet probe alone; start and imports)",
                     f"{k['packet_run']['median']:.3f} s; {k['frame_run']['median']:.1f} s; "
                     f"{k['packet_probe_alone']['median']:.3f} s; {k['start_and_imports']['median']:.3f} s", ""))
    print(f"Recorded at {r.get('commit', '?')} on {r['cores']} cores, CPython {r['python']}, with "
          f"`{r.get('command', 'benchmarks/run.py')}`:")
    print()
    print("| figure | median (spread) | goal |")
    print("|---|---|---|")
    for label, value, goal in rows:
        print(f"| {label} | {value} | {goal} |")


if __name__ == "__main__":
    main(sys.argv[1])
