#!/usr/bin/env python3
"""Runs the benchmark binary and prints one Markdown table:
operation | dorv ns | peer | peer ns | dorv/peer.

Rows are named "OPERATION|IMPLEMENTATION"; the implementation "dorv" is ours
and every other one is a peer of the same operation. A row with the counter
"value" reports that number instead of a time (bytes per entry, a rate)."""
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
            value = run["real_time"] * scale[run.get("time_unit", "ns")]
        rows.setdefault(op, {})[impl] = value
    return rows


def main():
    bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench"
    rows = per_op(measure(os.path.join(bench_dir, "dorv_bench"), sys.argv[2:]))
    print("| operation | dorv ns | peer | peer ns | dorv/peer |")
    print("|---|---:|---|---:|---:|")
    for op, impls in rows.items():
        ours = impls.get("dorv")
        for peer, theirs in impls.items():
            if peer == "dorv":
                continue
            ratio = f"{ours / theirs:.2f}" if ours is not None and theirs else "n/a"
            ours_text = f"{ours:.1f}" if ours is not None else "n/a"
            print(f"| {op} | {ours_text} | {peer} | {theirs:.1f} | {ratio} |")
        if len(impls) == 1 and ours is not None:
            print(f"| {op} | {ours:.1f} | (none) | | |")


if __name__ == "__main__":
    main()
