#!/usr/bin/env python3
"""The live profiler, driven as a user drives it: dorv-host run with a
program, then dorv-host profile from another process, real sockets and
processes throughout, each ended by its pid. ctest runs one test per process:

    python3 test_profile.py Profile.test_name

DORV_HOST, DORV_WORK (tests/host/work.c: rounds of work/a, work/b, work/c
for 6, 3 and 1 ms) and DORV_SPIN (tests/host/spin.c: frames pushed and
popped at full speed) come from the environment CMake sets."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host import HOST, Hosted, wait_for  # noqa: E402

WORK = os.environ.get("DORV_WORK", "")
SPIN = os.environ.get("DORV_SPIN", "")


def shares(profile):
    return {f["name"]: (f["self_share"], f["total_share"]) for f in profile["functions"]}


def read_folded(text):
    stacks = {}
    for line in text.splitlines():
        frames, _, count = line.rpartition(" ")
        stacks[tuple(frames.split(";"))] = int(count)
    return stacks


class Profile(unittest.TestCase):
    def hosted(self, argv, **kw):
        h = Hosted(argv, **kw)
        self.addCleanup(h.close)
        h.connected()
        return h

    def lasted(self, h):
        """The nanoseconds work/a, work/b and work/c have lasted so far, by the program's clock."""
        watches = {w["name"]: int(w["text"]) for w in h.view_json("watch")["watches"]}
        return [watches[f"ns work/{x}"] for x in "abc"]

    def test_profile_of_60_30_10_rounds_is_within_5_points_with_main_above_every_stack(self):
        h = self.hosted([WORK, "60"])
        h.watch("ns work/c")
        before = self.lasted(h)
        got = json.loads(h.view("profile", "--seconds", "2", "--rate", "1000", "--json", timeout=30).stdout)
        after = self.lasted(h)
        self.assertGreaterEqual(got["span_ms"], 2000)
        # 2 s at 1 kHz; a loaded machine may tick late (654 were seen with
        # the suite at -j12 beside it), never in bursts: held to a tenth of
        # the rate, as the safety test is.
        self.assertGreater(got["samples"], 200)
        self.assertLessEqual(got["samples"], 2300)
        self.assertEqual(got["kept"] + got["dropped"], got["samples"])
        # 60/30/10 of each round, as the program's clock measured the window
        # (on a loaded machine a frame can outlast its share).
        spent = [b - a for a, b in zip(before, after)]
        truth = {f"work/{x}": t / sum(spent) for x, t in zip("abc", spent)}
        s = shares(got)
        for name, nominal in (("work/a", 0.60), ("work/b", 0.30), ("work/c", 0.10)):
            self.assertAlmostEqual(s[name][0], truth[name], delta=0.05,
                                   msg=f"{name}: profile {s}, program's clock {truth} (nominal {nominal})")
        for stack in got["stacks"]:
            self.assertEqual(stack["frames"][0], "main", stack)
        self.assertEqual(s["main"][1], 1.0)
        self.assertEqual(got["locations"]["work/a"], "tests/host/work.c:30")
        print(f"profile {[round(s[f'work/{x}'][0], 3) for x in 'abc']}, "
              f"program's clock {[round(truth[f'work/{x}'], 3) for x in 'abc']}, {got['samples']} samples")

        # The text view: the same functions, hottest first.
        text = h.view("profile", "--seconds", "1").stdout.decode()
        lines = text.splitlines()
        self.assertRegex(lines[0], r"^\d+ samples in 1\.\d\d s at 1000 Hz: \d+ kept, \d+ dropped \(\d+\.\d %\)$")
        self.assertEqual(lines[1].split(), ["self", "total", "function"])
        self.assertEqual(lines[2].split()[-1], "work/a")
        self.assertEqual({line.split()[-1] for line in lines[2:]}, {"work/a", "work/b", "work/c", "main"})
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_folded_speedscope_and_reset(self):
        h = self.hosted([WORK, "60"])
        h.watch("ns work/c")  # inside main's frame: no sample finds the chain empty
        folded = read_folded(h.view("profile", "--seconds", "1", "--folded").stdout.decode())
        self.assertEqual(set(folded) - {("main",)}, {("main", "work/a"), ("main", "work/b"), ("main", "work/c")})
        self.assertGreater(folded[("main", "work/a")], folded[("main", "work/b")])

        path = os.path.join(h.dir, "work.speedscope.json")
        h.view("profile", "--seconds", "1", "--speedscope", path)
        with open(path) as f:
            doc = json.load(f)
        self.assertEqual(doc["$schema"], "https://www.speedscope.app/file-format-schema.json")
        names = [fr["name"] for fr in doc["shared"]["frames"]]
        profile = doc["profiles"][0]
        self.assertEqual(profile["type"], "sampled")
        self.assertEqual(len(profile["samples"]), len(profile["weights"]))
        self.assertEqual(profile["endValue"], sum(profile["weights"]))
        by_leaf = {}
        for stack, weight in zip(profile["samples"], profile["weights"]):
            self.assertEqual(names[stack[0]], "main")
            by_leaf[names[stack[-1]]] = by_leaf.get(names[stack[-1]], 0) + weight
        self.assertGreater(by_leaf["work/a"], by_leaf["work/c"])
        frame_a = doc["shared"]["frames"][names.index("work/a")]
        self.assertEqual((frame_a["file"], frame_a["line"]), ("tests/host/work.c", 30))

        # The host kept both windows (however many samples a loaded machine
        # let each take); a reset empties it for every view.
        kept = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)
        self.assertGreaterEqual(kept["kept"], sum(folded.values()) + profile["endValue"])
        self.assertEqual(h.view("profile", "--reset").stderr.decode(), "dorv-host: profile: the counts start again\n")
        after = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)
        self.assertEqual((after["samples"], after["stacks"]), (0, []))
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_sampling_runs_only_while_a_view_asks(self):
        h = self.hosted([WORK, "60"])
        h.view("profile", "--seconds", "1")
        first = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"]
        time.sleep(1.0)  # no view follows the profile: the agent samples nothing
        self.assertEqual(json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"], first)
        h.view("profile", "--seconds", "1")
        self.assertGreater(json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"], first)
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_bad_arguments_and_requests_are_refused_and_the_program_goes_on(self):
        h = self.hosted([WORK, "60"])
        cases = [
            (("--rate", "5"), "--rate: takes samples a second from 10 to 10000, not 5"),
            (("--rate", "20000"), "--rate: takes samples a second from 10 to 10000, not 20000"),
            (("--seconds", "-1"), "--seconds: takes whole seconds from 0 to 86400, not -1"),
            (("--seconds", "two"), "--seconds: takes whole seconds from 0 to 86400, not two"),
            (("--seconds",), "--seconds needs a value (N)"),
            (("--flame",), "unknown option --flame"),
        ]
        for args, why in cases:
            done = h.view("profile", *args, check=False)
            self.assertEqual((done.returncode, done.stderr.decode()),
                             (2, f"dorv-host profile: {why} (see dorv-host profile --help)\n"), args)
        done = h.view("run", "--profile", "5", "--", WORK, check=False)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (2, "dorv-host run: --profile takes samples a second from 10 to 10000, not 5"
                             " (see dorv-host run --help)\n"))
        # A view's own subscribe with a rate out of bounds.
        done = subprocess.run([sys.executable, "-c", SUBSCRIBE_CLIENT, h.status()["host_socket"]],
                              capture_output=True, text=True, timeout=15)
        answer = json.loads(done.stdout)
        self.assertEqual(answer["error"]["code"], -32602, answer)
        self.assertIn("profile_rate_hz is 10 to 10000", answer["error"]["message"])
        self.assertEqual(h.status()["program"]["state"], "running")
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_a_recorded_profile_replays_at_its_time(self):
        scratch = tempfile.mkdtemp(prefix="dorv-profile-test-")
        self.addCleanup(shutil.rmtree, scratch, True)
        record = os.path.join(scratch, "run.jsonl")
        h = Hosted([WORK, "1.5"], host_args=("--profile", "1000", "--record", record))
        self.addCleanup(h.close)
        h.proc.wait(timeout=30)  # work ends by itself (its input stays open)
        self.assertEqual(h.finish(), 0)
        with open(record) as f:
            events = [json.loads(line) for line in f]
        batches = [e for e in events if e["method"] == "profile/samples"]
        self.assertGreater(len(batches), 3)
        self.assertEqual(batches, sorted(batches, key=lambda e: e["t_ms"]))
        replay = subprocess.run([HOST, "replay", record, "--speed", "0"], env=h.env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertRegex(replay.stdout, r"\] profile: \d+ samples in \d+ ms, \d+ dropped; hottest work/a \(\d+\)\n")


class ProfileTui(unittest.TestCase):
    def test_the_terminal_view_shows_the_top_functions_while_p_has_profiling_on(self):
        from test_tui import Tmux
        h = Hosted([WORK, "60"])
        self.addCleanup(h.close)
        h.connected()
        t = Tmux(h.dir, [HOST, "tui"], {"XDG_RUNTIME_DIR": h.dir, "TERM": "xterm-256color"})
        self.addCleanup(t.close)
        wait_for("the terminal view", lambda: "(p samples the program's frames)" in t.screen())
        self.assertEqual(json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"], 0)
        t.keys("p")

        def top(screen):
            rows = re.findall(r"^\s+(\d+\.\d)%\s+(\d+\.\d)%\s+(\S+)\s*$", screen, re.M)
            return rows if len(rows) >= 4 and rows[0][2] == "work/a" else None
        rows = wait_for("the top functions", lambda: top(t.screen()), timeout=20)
        self.assertIn("Profile (sampling)", t.screen())
        self.assertEqual({r[2] for r in rows}, {"work/a", "work/b", "work/c", "main"})
        self.assertEqual(dict((r[2], r[1]) for r in rows)["main"], "100.0")
        # p again: the program is no longer sampled.
        t.keys("p")
        wait_for("sampling off", lambda: "Profile (sampling)" not in t.screen())
        first = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"]
        time.sleep(1.0)
        self.assertEqual(json.loads(h.view("profile", "--seconds", "0", "--json").stdout)["samples"], first)
        t.keys("x")
        wait_for("the reset", lambda: "(p samples the program's frames)" in t.screen())
        t.keys("q")
        wait_for("the view to quit", lambda: not t.alive())
        h.send_line()
        self.assertEqual(h.finish(), 0)


class ProfileReload(unittest.TestCase):
    def test_a_profile_across_a_reload_keeps_the_two_versions_apart(self):
        resident, modules = os.environ["DORV_RESIDENT"], os.environ["DORV_MODULES"]
        h = Hosted([resident, os.path.join(modules, "score.v1.so"), "1", "0", "100000"], host_args=("--profile", "1000"))
        self.addCleanup(h.close)
        h.connected()

        def leaves():
            got = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)
            return {s["frames"][-1]: s["count"] for s in got["stacks"]}
        wait_for("ticks of version 1", lambda: leaves().get("tick [score.v1]", 0) > 100)
        done = h.view("reload", os.path.join(modules, "score.v2.so"), "--wait", timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_for("ticks of version 2", lambda: leaves().get("tick [score.v2]", 0) > 100)
        self.assertGreater(leaves()["tick [score.v1]"], 100)
        got = json.loads(h.view("profile", "--seconds", "0", "--json").stdout)
        self.assertEqual(got["locations"]["tick [score.v2]"], "examples/modules/score.h:tick")
        os.kill(h.status()["program"]["pid"], 15)
        h.finish()


# A view that asks for the profile at a rate the host does not take.
SUBSCRIBE_CLIENT = r"""
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "subscribe",
                      "params": {"topics": ["profile"], "profile_rate_hz": 20000}}).encode() + b"\n")
print(s.makefile().readline())
"""


class ProfileConcurrency(unittest.TestCase):
    def test_frames_pushed_at_full_speed_sampled_at_10khz_keep_only_real_stacks(self):
        # spin's stacks are main, main;outer and main;outer;inner, and the
        # empty chain before main's frame and after it. Sanitized builds
        # (DORV_PROFILE_SECONDS) run shorter.
        seconds = int(os.environ.get("DORV_PROFILE_SECONDS", "10"))
        h = Hosted([SPIN, str(seconds + 20), "stdin"])
        self.addCleanup(h.close)
        h.connected()
        got = json.loads(h.view("profile", "--seconds", str(seconds), "--rate", "10000", "--json",
                                timeout=seconds + 30).stdout)
        real = {("main",), ("main", "outer"), ("main", "outer", "inner"), ("(no frame)",)}
        for stack in got["stacks"]:
            self.assertIn(tuple(stack["frames"]), real)
        self.assertEqual(got["kept"] + got["dropped"], got["samples"])
        # With cores to spare the program runs while samples are read, and
        # frames changing at full speed tear some; on two cores shared with
        # other tests the agent and the program may only take turns.
        if len(os.sched_getaffinity(0)) >= 4:
            self.assertGreater(got["dropped"], 0, "frames changing at full speed tear some samples")
        self.assertGreater(got["kept"], 0)
        # 10 kHz asked; a loaded machine (or a sanitizer) ticks late, never in bursts.
        self.assertGreater(got["samples"], seconds * 1000)
        self.assertLessEqual(got["samples"], (seconds + 1) * 10000)
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertRegex(h.out.text(), r"^spun \d+\n$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
