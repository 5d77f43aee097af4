#!/usr/bin/env python3
"""bench/report.py on a fixed set of runs, as Google Benchmark writes them:
time rows come out in ns whatever unit they were measured in, value rows in
the unit of their label, rows in the order they were registered (not the
shuffled order they ran in), a row's figure is the median of its repetitions
(Google Benchmark's own aggregates and skipped runs are left out), each
ratio is ours over the peer's, and the spread is each side's range over its
median. The pinning and repetition flags are the report's own; every other
argument goes to the binary."""
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import report  # noqa: E402


def rep(name, time, unit="ns", **more):
    """One repetition; its family index (registration order) from its operation."""
    order = {"map get": 1, "memory": 4}.get(name.split("|")[0])
    return {"name": name, "run_name": name, "run_type": "iteration", "real_time": time,
            "time_unit": unit, **({"family_index": order} if order else {}), **more}


runs = [
    rep("reads accepted|dorv", 1.0, value=97.5, label="%", family_index=9),
    rep("map get|dorv", 12.0), rep("map get|dorv", 12.5), rep("map get|dorv", 14.5),
    rep("map get|absl", 0.025, "us"), rep("map get|absl", 0.024, "us"), rep("map get|absl", 0.026, "us"),
    {"name": "map get|absl_median", "run_name": "map get|absl", "run_type": "aggregate",
     "aggregate_name": "median", "real_time": 99.0, "time_unit": "us"},
    rep("map get|std", 50.0, error_occurred=True),
    rep("memory|dorv", 1.0, value=18.0, label="bytes per entry"),
    rep("memory|std", 1.0, value=36.0, label="bytes per entry"),
]
want_table = """| operation | unit | dorv | peer | peer's | dorv/peer | spread |
|---|---|---:|---|---:|---:|---|
| map get | ns | 12.5 | absl | 25.0 | 0.50 | 20% / 8% |
| memory | bytes per entry | 18.0 | std | 36.0 | 0.50 | - / - |
| reads accepted | % | 97.5 | (none) | | | - |
"""
seen = {}


def fake_measure(command, repetitions, extra):
    seen.update(command=command, repetitions=repetitions, extra=extra)
    return runs


report.measure = fake_measure
report.load_average = lambda: "0.10 0.20 0.30"
report.shutil.which = lambda name: "/usr/bin/taskset" if name == "taskset" else None
sys.argv = ["report.py", "somewhere", "--cpu", "13", "--benchmark_filter=map", "--repetitions=7"]
out = io.StringIO()
with contextlib.redirect_stdout(out):
    report.main()
want = ("bench: core 13, 7 repetitions interleaved; load average 0.10 0.20 0.30 at the start\n\n" +
        want_table + "\nbench: load average 0.10 0.20 0.30 at the end\n")
failed = []
if out.getvalue() != want:
    failed.append("report printed:\n" + out.getvalue() + "\nwanted:\n" + want)
if seen != {"command": ["/usr/bin/taskset", "-c", "13", "somewhere/dorv_bench"], "repetitions": 7,
            "extra": ["--benchmark_filter=map"]}:
    failed.append(f"the binary was run as {seen}")
# Without taskset (or without a core) the binary runs unpinned and says so.
report.shutil.which = lambda name: None
if report.pinned(["b"], "13") != (["b"], "not pinned (no taskset for core 13)"):
    failed.append("without taskset: " + repr(report.pinned(["b"], "13")))
if report.pinned(["b"], None) != (["b"], "not pinned"):
    failed.append("without a core: " + repr(report.pinned(["b"], None)))
for failure in failed:
    print(failure)
print(f"bench report: {4 - len(failed)} passed, {len(failed)} failed")
sys.exit(1 if failed else 0)
