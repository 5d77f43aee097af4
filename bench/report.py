#!/usr/bin/env python3
"""Runs the benchmark binary and prints one Markdown table:
operation | unit | dorv | peer | peer's | dorv/peer | spread.

    report.py [BENCH_DIR] [--cpu N] [--repetitions N] [BENCHMARK FLAGS...]

Rows are named "OPERATION|IMPLEMENTATION"; the implementation "dorv" is ours
and every other one is a peer of the same operation. A row's quantity is its
time in nanoseconds, or, when it has the counter "value", that number in the
unit its label names (bytes per entry, a rate in %).

Every benchmark runs --repetitions times (5 unless told), the repetitions of
all benchmarks shuffled together (random interleaving), so that a drift of
the machine while the binary runs falls on every row alike rather than on
whichever rows ran during it. A row's figure is the median of its
repetitions; "spread" gives, for ours and for the peer, the distance from
the fastest to the slowest repetition as a share of the median. With --cpu
the binary runs pinned to that core through taskset, when taskset is there.
The core and the load average are printed before and after the table: a
ratio means something only on a core nothing else used meanwhile."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def parse_args(argv):
    bench_dir, cpu, repetitions, extra = "build/release/bench", None, 5, []
    args = list(argv)
    if args and not args[0].startswith("-"):
        bench_dir = args.pop(0)
    while args:
        arg = args.pop(0)
        name, _, value = arg.partition("=")
        if name in ("--cpu", "--repetitions"):
            if not value:
                if not args:
                    sys.exit(f"report: {name} needs a value")
                value = args.pop(0)
            if name == "--cpu":
                cpu = value if value.strip() else None
            else:
                repetitions = int(value)
        else:
            extra.append(arg)
    return bench_dir, cpu, repetitions, extra


def pinned(command, cpu):
    """The command pinned to cpu when taskset exists, and how it will run."""
    if cpu is None:
        return command, "not pinned"
    taskset = shutil.which("taskset")
    if taskset is None:
        return command, f"not pinned (no taskset for core {cpu})"
    return [taskset, "-c", str(cpu), *command], f"core {cpu}"


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def measure(command, repetitions, extra):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    try:
        subprocess.run([*command, f"--benchmark_out={path}", "--benchmark_out_format=json",
                        f"--benchmark_repetitions={repetitions}",
                        "--benchmark_enable_random_interleaving=true", *extra],
                       check=True, stdout=sys.stderr)
        with open(path) as f:
            return json.load(f)["benchmarks"]
    finally:
        os.unlink(path)


def per_op(runs):
    """{operation: {"unit": unit, "impls": {impl: [one figure per repetition]}}}.
    Google Benchmark's own aggregates are skipped: the figures are kept
    whole, so that the median and the spread come from the same numbers."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    rows = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration" or "aggregate_name" in run:
            continue
        if run.get("error_occurred"):  # skipped: its message is on stderr
            continue
        name = run.get("run_name", run["name"])
        if "|" not in name:
            continue
        op, impl = name.split("|", 1)
        impl = impl.split("/")[0]
        value = run.get("value")
        if value is None:
            value, unit = run["real_time"] * scale[run.get("time_unit", "ns")], "ns"
        else:
            unit = run.get("label") or "value"
        row = rows.setdefault(op, {"unit": unit, "impls": {}, "order": float("inf")})
        row["order"] = min(row["order"], run.get("family_index", float("inf")))
        if row["unit"] != unit:
            sys.exit(f"report: {op} is measured in both {row['unit']} and {unit}")
        row["impls"].setdefault(impl, []).append(value)
    # In the order the rows were registered, not the shuffled order they ran in.
    return dict(sorted(rows.items(), key=lambda item: item[1]["order"]))


def spread(figures):
    middle = statistics.median(figures)
    if len(figures) < 2 or not middle:
        return "-"
    return f"{100 * (max(figures) - min(figures)) / middle:.0f}%"


def table(rows):
    lines = ["| operation | unit | dorv | peer | peer's | dorv/peer | spread |",
             "|---|---|---:|---|---:|---:|---|"]
    for op, row in rows.items():
        unit, impls = row["unit"], row["impls"]
        ours = impls.get("dorv")
        ours_median = statistics.median(ours) if ours else None
        ours_text = f"{ours_median:.1f}" if ours else "n/a"
        ours_spread = spread(ours) if ours else "-"
        for peer, figures in impls.items():
            if peer == "dorv":
                continue
            theirs = statistics.median(figures)
            ratio = f"{ours_median / theirs:.2f}" if ours and theirs else "n/a"
            lines.append(f"| {op} | {unit} | {ours_text} | {peer} | {theirs:.1f} | {ratio} "
                         f"| {ours_spread} / {spread(figures)} |")
        if len(impls) == 1 and ours:
            lines.append(f"| {op} | {unit} | {ours_text} | (none) | | | {ours_spread} |")
    return "\n".join(lines)


def main():
    bench_dir, cpu, repetitions, extra = parse_args(sys.argv[1:])
    command, where = pinned([os.path.join(bench_dir, "dorv_bench")], cpu)
    print(f"bench: {where}, {repetitions} repetitions interleaved; "
          f"load average {load_average()} at the start")
    runs = measure(command, repetitions, extra)
    print()
    print(table(per_op(runs)))
    print()
    print(f"bench: load average {load_average()} at the end")


if __name__ == "__main__":
    main()
