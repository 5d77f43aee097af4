#!/usr/bin/env python3
"""bench/report.py on a fixed set of runs, as Google Benchmark writes them:
time rows come out in ns whatever unit they were measured in, value rows in
the unit of their label, only medians count, and each row's ratio is ours
over the peer's."""
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import report  # noqa: E402

runs = [
    {"name": "map get|dorv", "run_name": "map get|dorv", "aggregate_name": "median", "real_time": 12.5, "time_unit": "ns"},
    {"name": "map get|absl", "run_name": "map get|absl", "aggregate_name": "median", "real_time": 0.025, "time_unit": "us"},
    {"name": "map get|absl", "run_name": "map get|absl", "aggregate_name": "mean", "real_time": 99.0, "time_unit": "us"},
    {"name": "memory|dorv", "run_name": "memory|dorv", "aggregate_name": "median", "real_time": 1.0, "time_unit": "ns",
     "value": 18.0, "label": "bytes per entry"},
    {"name": "memory|std", "run_name": "memory|std", "aggregate_name": "median", "real_time": 1.0, "time_unit": "ns",
     "value": 36.0, "label": "bytes per entry"},
    {"name": "reads accepted|dorv", "run_name": "reads accepted|dorv", "aggregate_name": "median", "real_time": 1.0,
     "time_unit": "ns", "value": 97.5, "label": "%"},
]
want = """| operation | unit | dorv | peer | peer's | dorv/peer |
|---|---|---:|---|---:|---:|
| map get | ns | 12.5 | absl | 25.0 | 0.50 |
| memory | bytes per entry | 18.0 | std | 36.0 | 0.50 |
| reads accepted | % | 97.5 | (none) | | |
"""

report.measure = lambda binary, extra: runs
sys.argv = ["report.py", "unused"]
out = io.StringIO()
with contextlib.redirect_stdout(out):
    report.main()
if out.getvalue() != want:
    print("report printed:\n" + out.getvalue() + "\nwanted:\n" + want)
    sys.exit(1)
print("bench report: 1 passed, 0 failed")
