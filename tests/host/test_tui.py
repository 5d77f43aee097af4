#!/usr/bin/env python3
"""The terminal view and recording with replay, driven as a user drives
them: `dorv-host tui` inside a tmux server of the test's own (its socket in
the test's folder, the server ended by its pid), the screen read with
capture-pane; `run --record` and `replay` as processes, replay's page read
by headless chromium. Run by ctest with Debian's python3:

    /usr/bin/python3 test_tui.py Tui.test_name"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host import HOST, Hosted, HostedCase, Stream, example, wait_for  # noqa: E402


class Tmux:
    """A tmux server of its own with one window running argv."""

    def __init__(self, folder, argv, env):
        self.sock = os.path.join(folder, "tmux.sock")
        self.base = ["tmux", "-S", self.sock, "-f", "/dev/null"]
        command = " ".join(["env"] + [f"{k}={v}" for k, v in env.items()] + argv)
        subprocess.run(self.base + ["new-session", "-d", "-x", "200", "-y", "45", command], check=True)
        self.pid = int(subprocess.run(self.base + ["display-message", "-p", "#{pid}"], capture_output=True,
                                      text=True, check=True).stdout)

    def screen(self):
        done = subprocess.run(self.base + ["capture-pane", "-p"], capture_output=True, text=True)
        return done.stdout

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", *keys], check=True)

    def alive(self):
        return subprocess.run(self.base + ["has-session"], capture_output=True).returncode == 0

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_for("the tmux server to end", lambda: not os.path.exists(f"/proc/{self.pid}"), timeout=10)


def watch_line(screen, name):
    match = re.search(rf"^\s+{re.escape(name)}\s+(.*?)\s*$", screen, re.M)
    return match.group(1) if match else None


def stats_columns(screen, name):
    """A statistics watch's figures on the screen: n, min, max, last, mean."""
    line = watch_line(screen, name)
    return line.split() if line else None


def read_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class Tui(HostedCase):
    def tmux(self, h, *args):
        t = Tmux(h.dir, [HOST, "tui", *args], {"XDG_RUNTIME_DIR": h.dir, "TERM": "xterm-256color"})
        self.addCleanup(t.close)
        return t

    def test_tui_shows_the_counter_rising_and_the_reset_key_restarts_statistics(self):
        h = self.hosted([example("ticker"), "wait", "ticks", "50", "60", "wait", "ticks", "1", "0", "wait"])
        h.connected()
        t = self.tmux(h)
        # The ticks start once the view is up, so that it sees them rise
        # however long it took to start.
        wait_for("the view on the screen", lambda: "ticker" in t.screen(), timeout=20)
        h.send_line()
        first = int(wait_for("the tick watch on the screen", lambda: watch_line(t.screen(), "tick")))
        wait_for("the tick watch to rise", lambda: int(watch_line(t.screen(), "tick")) > first)
        screen = wait_for("the first ticks to end",
                          lambda: (s := t.screen()) and watch_line(s, "tick") == "50" and "50. tick 50" in s and s)
        self.assertEqual(stats_columns(screen, "frame-ms")[0], "50", screen)
        t.keys("r")
        wait_for("the reset to be answered", lambda: "statistics reset" in t.screen())
        h.send_line()  # one more tick: the first sample of the new epoch
        # The tick's watch and the sample are set one after the other, so a
        # screen may show the new tick beside the statistics before it.
        screen = wait_for("the sample after the reset",
                          lambda: (s := t.screen()) and watch_line(s, "tick") == "51" and
                          (stats_columns(s, "frame-ms") or ["50"])[0] != "50" and s)
        n, low, high, last, mean = stats_columns(screen, "frame-ms")
        self.assertEqual(n, "1", screen)
        self.assertTrue(low == high == last == mean and low.isdigit(), screen)
        h.send_line()
        self.assertEqual(h.finish(), 0)
        wait_for("the end on the screen", lambda: "ended with status 0" in t.screen())
        t.keys("q")
        wait_for("the view to quit", lambda: not t.alive(), timeout=10)

    def test_tui_heap_groups_and_a_bad_argument(self):
        h = self.hosted([example("allocs"), "wait"])
        h.connected()
        t = self.tmux(h)
        screen = wait_for("heap groups on the screen",
                          lambda: (s := t.screen()) and re.search(r"blocks\s+\d+ bytes\s+Map<i64,f64>", s) and s)
        self.assertRegex(screen, r"\s2 blocks\s+384 bytes\s+Vec<i64>")
        self.assertRegex(screen, r"\s1 blocks\s+128 bytes\s+Vec<Point>")
        bad = subprocess.run([HOST, "tui", "--bogus"], env=h.env, capture_output=True, text=True, timeout=10)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("dorv-host tui: unknown option --bogus", bad.stderr)
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def record(self, folder):
        path = os.path.join(folder, "run.jsonl")
        h = self.hosted([example("ticker"), "ticks", "12", "150"], host_args=("--record", path))
        self.assertEqual(h.finish(), 0)
        events = read_events(path)
        self.assertEqual(events[0]["method"], "record/start")
        seventh = [e for e in events if e["method"] == "result/new" and e["params"]["number"] == 7]
        self.assertEqual(len(seventh), 1)
        self.assertEqual(seventh[0]["params"]["text"], "tick 7")
        return path, events, seventh[0]["t_ms"]

    def replay(self, h, *args):
        proc = subprocess.Popen([HOST, "replay", *args], env=h.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and os.kill(proc.pid, signal.SIGKILL), proc.wait()))
        return proc

    def test_replay_shows_result_7_at_its_recorded_time_in_json(self):
        h = self.hosted([example("ticker"), "ticks", "1", "0"])
        h.finish()
        path, events, t7 = self.record(h.dir)
        started = time.monotonic()
        proc = self.replay(h, path, "--json")
        arrivals = []
        for line in proc.stdout:
            arrivals.append((time.monotonic() - started, json.loads(line)))
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual([e for _, e in arrivals], events)  # every event, as recorded
        at, seventh = next((at, e) for at, e in arrivals if e["method"] == "result/new" and e["params"]["number"] == 7)
        self.assertEqual(seventh["params"]["text"], "tick 7")
        self.assertGreaterEqual(at, t7 / 1000 - 0.05)
        self.assertLess(at, t7 / 1000 + 0.6)

        fast = subprocess.run([HOST, "replay", path, "--speed", "0"], env=h.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(fast.returncode, 0)
        self.assertRegex(fast.stdout, r"\[\s*%.3f\] result 7: tick 7\n" % (t7 / 1000))
        self.assertRegex(fast.stdout, r"the program ended with status 0\n")

        stepped = self.replay(h, path, "--step", "--json")
        stepped.stdin.write(b"\n\n")
        stepped.stdin.flush()
        got = [json.loads(stepped.stdout.readline()) for _ in range(2)]
        self.assertEqual(got, events[:2])
        # The end of the input ends the replay, after the events stepped to.
        stepped.stdin.close()
        self.assertEqual(stepped.wait(timeout=10), 0)
        self.assertEqual(stepped.stdout.read(), b"")
        self.assertIn(f"the input ended after 2 of {len(events)} events", stepped.stderr.read().decode())

    def test_replay_of_a_bad_file_names_the_line(self):
        h = self.hosted([example("ticker"), "ticks", "1", "0"])
        h.finish()
        bad = os.path.join(h.dir, "bad.jsonl")
        start = '{"jsonrpc":"2.0","method":"record/start","params":{},"t_ms":0}\n'
        # (file, the line named, the lines played when bad ones are skipped)
        cases = [
            (start + '{oops\n', ":2: not JSON", 1),
            ('[1]\n' + start, ":1: not a JSON object", 1),
            (start + '{"method":"output","params":{},"t_ms":-4}\n' + start, ":2: no \"t_ms\" of zero or more", 2),
            (start + '{"t_ms":3}\n', ":2: no \"method\"", 1),
            (start + '{"method":"output","params":[],"t_ms":4}\n', ":2: \"params\" is not an object", 1),
            ('{"t_ms":3}\n', ":1: no \"method\"", 0),
        ]
        for text, why, played in cases:
            with self.subTest(why=why):
                with open(bad, "w") as f:
                    f.write(text)
                done = subprocess.run([HOST, "replay", bad, "--json", "--speed", "0"], env=h.env,
                                      capture_output=True, text=True, timeout=10)
                self.assertIn(bad + why, done.stderr)
                self.assertEqual(len(done.stdout.splitlines()), played)
                self.assertEqual(done.returncode, 0 if played else 1, done.stderr)
                if played:
                    self.assertIn("bad line was skipped", done.stderr)
                strict = subprocess.run([HOST, "replay", bad, "--json", "--strict"], env=h.env,
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(strict.returncode, 1)
                self.assertIn(bad + why, strict.stderr)
                self.assertEqual(strict.stdout, "")
        done = subprocess.run([HOST, "replay", os.path.join(h.dir, "missing")], env=h.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot read", done.stderr)

    def test_replay_of_a_record_cut_short_plays_every_whole_line(self):
        h = self.hosted([example("ticker"), "ticks", "1", "0"])
        h.finish()
        path, events, _ = self.record(h.dir)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:-10])  # the last line ten bytes short
        done = subprocess.run([HOST, "replay", path, "--json", "--speed", "0"], env=h.env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([json.loads(line) for line in done.stdout.splitlines()], events[:-1])
        self.assertIn(f"{path}:{len(events)}: not JSON; the line is skipped", done.stderr)
        strict = subprocess.run([HOST, "replay", path, "--strict"], env=h.env, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(strict.returncode, 1)
        self.assertEqual(strict.stdout, "")
        self.assertIn(f"{path}:{len(events)}: not JSON", strict.stderr)

    def test_web_replay_shows_result_7_at_its_recorded_time_on_the_page(self):
        from test_web import browser, page_address
        h = self.hosted([example("ticker"), "ticks", "1", "0"])
        h.finish()
        path, events, t7 = self.record(h.dir)
        proc = self.replay(h, path, "--web")
        err = Stream(proc.stderr)
        address, _, _ = page_address(type("P", (), {"err": err})())
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(address)
        wait_for("the replay to start", lambda: "replaying" in err.text())
        started = time.monotonic()
        shown = lambda: driver.execute_script(
            "return [...document.querySelectorAll('#results li')].map(i => [i.value, i.textContent]);")
        before = t7 / 1000 - 0.3
        while time.monotonic() - started < before:
            self.assertNotIn([7, "tick 7"], shown())
            time.sleep(0.05)
        wait_for("result 7 on the page", lambda: [7, "tick 7"] in shown(), timeout=3)
        self.assertLess(time.monotonic() - started, t7 / 1000 + 0.8)
        self.assertTrue(driver.find_element("id", "replay").is_displayed())
        wait_for("the end of the replay", lambda: "replay ended" in err.text(), timeout=20)
        wait_for("the end on the page", lambda: "ended, status 0" in driver.find_element("id", "state").text)
        clock = driver.execute_script("return dorvPage.replayClock;")
        self.assertEqual(clock, events[-1]["t_ms"])
        os.kill(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
