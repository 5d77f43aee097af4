#!/usr/bin/env python3
"""Runs the benchmark binary and prints one Markdown table:
operation | unit | dorv | peer | peer's | dorv/peer.

Rows are named "OPERATION|IMPLEMENTATION"; the implementation "dorv" is ours
and every other one is a peer of the same operation. A row's quantity is its
time in nanoseconds, or, when it has the counter "value", that number in the
unit its label names (bytes per entry, a rate in %)."""
import json
import os
import subprocess
import sys
import tempfile


def measure(binary, extra):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    try:
        subprocess.run([binary, f"--benchmark_out={path}", "--benchmark_out_format=json",
                        "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                        *extra], check=True, stdout=sys.stderr)
        with open(path) as f:
            return json.load(f)["benchmarks"]
    finally:
        os.unlink(path)


def per_op(runs):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    rows = {}
    for run in runs:
        if run.get("aggregate_name") not in (None, "median"):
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
        row = rows.setdefault(op, {"unit": unit, "impls": {}})
        if row["unit"] != unit:
            sys.exit(f"report: {op} is measured in both {row['unit']} and {unit}")
        row["impls"][impl] = value
    return rows


def main():
    bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench"
    rows = per_op(measure(os.path.join(bench_dir, "dorv_bench"), sys.argv[2:]))
    print("| operation | unit | dorv | peer | peer's | dorv/peer |")
    print("|---|---|---:|---|---:|---:|")
    for op, row in rows.items():
        unit, impls = row["unit"], row["impls"]
        ours = impls.get("dorv")
        ours_text = f"{ours:.1f}" if ours is not None else "n/a"
        for peer, theirs in impls.items():
            if peer == "dorv":
                continue
            ratio = f"{ours / theirs:.2f}" if ours is not None and theirs else "n/a"
            print(f"| {op} | {unit} | {ours_text} | {peer} | {theirs:.1f} | {ratio} |")
        if len(impls) == 1 and ours is not None:
            print(f"| {op} | {unit} | {ours_text} | (none) | | |")

if __name__ == "__main__":
    main()
