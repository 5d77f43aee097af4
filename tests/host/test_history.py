#!/usr/bin/python3
"""Nothing the host was shown is lost: results and watches kept from the
moment the program connects, the last result and watches at the end reaching
every view and the record, the post-mortem of an error or a trap that nothing
stopped for, and watches caught mid-write. Real processes and sockets; each
test ends what it started by pid. Run by ctest with Debian's python3 (the
page's case drives chromium through its python3-selenium):

    /usr/bin/python3 test_history.py History.test_name

DORV_HELD is tests/host/held.c built as a development build."""
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dap_client import DapClient  # noqa: E402
from test_host import FakeHost, HOST, Hosted, HostedCase, Stream, example, rpc, wait_for, watch_named  # noqa: E402

HELD = os.environ.get("DORV_HELD", "")
BOUNDS_REPORT = "examples/bounds.c:lookup: index 5 is out of bounds for length 3\n"


def scratch(test):
    d = tempfile.mkdtemp(prefix="dorv-history-test-")
    os.chmod(d, 0o700)
    test.addCleanup(shutil.rmtree, d, True)
    return d


def record_lines(path):
    return [json.loads(line) for line in open(path)]


def results_cover(test, results, total):
    """Numbers rise, each text is its tick, and what was not seen is counted."""
    numbers = [r["number"] for r in results]
    test.assertEqual(numbers, sorted(set(numbers)))
    test.assertEqual(numbers[-1], total)
    test.assertEqual(sum(r["missed"] for r in results) + len(results), total)


def ended(h, state="exited"):
    return wait_for(f"the program {state}", lambda: (lambda s: s if s["program"]["state"] == state else None)(h.status()))


def dap(test):
    d = scratch(test)
    env = dict(os.environ, XDG_RUNTIME_DIR=d)
    env.pop("DORV_DEV_SOCK", None)
    client = DapClient(HOST, env)
    test.addCleanup(client.close)
    client.request("initialize", adapterID="dorv", linesStartAt1=True)
    client.wait_event("initialized")
    return client


def dap_launch(client, program, args=(), filters=("unhandled",)):
    for command, arguments in (("launch", {"program": program, "args": list(args)}),
                               ("setExceptionBreakpoints", {"filters": list(filters)}), ("configurationDone", {})):
        answer = client.request(command, **arguments)
        assert answer["success"], answer


class View:
    """One raw view on the host's socket: subscribes, then keeps every message."""

    def __init__(self, path, topics):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(path)
        self.buf, self.messages, self.closed = b"", [], False
        self.sock.sendall((rpc("subscribe", topics=topics) + "\n").encode())
        while not any(m.get("id") == 1 for m in self.messages):
            self.take(self.sock.recv(65536))
        self.sock.setblocking(False)

    def take(self, chunk):
        if not chunk:
            self.closed = True
            return
        self.buf += chunk
        *lines, self.buf = self.buf.split(b"\n")
        self.messages += [json.loads(line) for line in lines if line]

    def notifications(self, method):
        return [m["params"] for m in self.messages if m.get("method") == method]


# A program that takes nothing more from its host once it has said hello
# (as one that has ended, its last lines still on their way), then says
# how it ended: the host must read those lines to their end.
DEAF_PROGRAM = r"""
import json, os, socket, time
s = socket.socket(socket.AF_UNIX)
s.connect(os.environ["DORV_DEV_SOCK"])
s.shutdown(socket.SHUT_RD)
def line(method, params):
    s.sendall((json.dumps({"jsonrpc": "2.0", "method": method, "params": params}) + "\n").encode())
line("hello", {"protocol": 1, "pid": os.getpid()})
time.sleep(0.3)
line("exited", {"status": 0, "watches": [], "result": {"number": 9, "len": 6, "clipped": False, "text": "last 9",
                                                       "missed": 8},
                "leaks": {"live": True, "registry": True, "overflowed": False, "blocks": 1, "bytes": 32,
                          "groups": [{"type": "Vec<i64>", "count": 1, "bytes": 32}]}})
s.close()
"""


class History(HostedCase):
    def test_results_and_watches_from_the_first_moment_reach_the_record_and_a_late_reader(self):
        record = os.path.join(scratch(self), "record.jsonl")
        h = self.hosted([example("ticker"), "ticks", "3", "200"], host_args=("--keep", "--record", record))
        ended(h)
        # A reader that comes after the end sees the whole run.
        history = h.view_json("results", "--history")["results"]
        self.assertEqual([(r["number"], r["text"], r["missed"]) for r in history],
                         [(1, "tick 1", 0), (2, "tick 2", 0), (3, "tick 3", 0)])
        self.assertEqual(h.view("results").stdout.decode(), "[3] tick 3\n")
        self.assertEqual(watch_named(h.view_json("watch"), "tick")["text"], "3")
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 0)
        lines = record_lines(record)
        recorded = [m["params"] for m in lines if m["method"] == "result/new"]
        self.assertEqual([(r["number"], r["missed"]) for r in recorded], [(1, 0), (2, 0), (3, 0)])
        ticks = [w["text"] for m in lines if m["method"] == "watch/changed" for w in m["params"]["watches"]
                 if w["name"] == "tick"]
        self.assertEqual(ticks[0], "1")
        host_end = [m["params"] for m in lines if m["method"] == "exited" and "code" in m["params"]]
        self.assertEqual(host_end[0]["result"]["number"], 3)

    def test_a_dap_client_sees_every_result_or_its_count(self):
        c = dap(self)
        dap_launch(c, example("ticker"), ["ticks", "25", "0"])
        c.wait_event("terminated")
        console = c.output("console")
        seen = [(int(n), text) for n, text in re.findall(r"^result (\d+): (.*)$", console, re.M)]
        missed = sum(int(n) for n in re.findall(r"^\((\d+) missed\)$", console, re.M))
        self.assertTrue(seen, console)
        self.assertEqual(seen[-1], (25, "tick 25"))
        self.assertEqual(missed + len(seen), 25, console)
        self.assertTrue(c.request("disconnect")["success"])

    def test_the_end_of_a_run_carries_the_latest_result_and_watches(self):
        """Straight from the agent, to a host that never subscribed."""
        fake = FakeHost([example("ticker"), "results", "5", "text", "mood", "done"])
        self.addCleanup(fake.close)
        messages = []
        while True:
            message = fake.read()
            self.assertIsNotNone(message, messages)
            messages.append(message)
            if message.get("method") == "exited":
                break
        params = messages[-1]["params"]
        self.assertEqual([m.get("method") for m in messages], ["exited"])  # nothing was polled
        self.assertEqual((params["result"]["number"], params["result"]["text"], params["result"]["missed"]),
                         (5, "result 5", 4))
        self.assertEqual(watch_named(params, "mood")["text"], '"done"')
        self.assertEqual(fake.proc.wait(timeout=15), 0)

    def test_the_last_lines_of_a_program_that_takes_nothing_more_are_read(self):
        """The host's writes to it fail; what it wrote is read all the same
        (the leak report at exit once went missing this way under load)."""
        script = os.path.join(scratch(self), "deaf.py")
        with open(script, "w") as f:
            f.write(DEAF_PROGRAM)
        h = self.hosted([sys.executable, script])
        self.assertEqual(h.finish(), 0)
        self.assertIn("dorv-host: 1 block still held at exit, 32 bytes\n", h.err.text())
        self.assertRegex(h.err.text(), r"dorv-host: +1 +32  Vec<i64>\n")

        c = dap(self)
        dap_launch(c, sys.executable, [script])
        _, exited = c.wait_event("exited")
        self.assertEqual(exited["body"]["exitCode"], 0)
        self.assertIn("(8 missed)\nresult 9: last 9\n", c.output("console"))
        self.assertTrue(c.output("important").startswith("1 block still held at exit, 32 bytes\n"))
        self.assertTrue(c.request("disconnect")["success"])

    def test_a_follower_that_loses_the_end_exits_1_and_says_so(self):
        h = self.hosted([example("ticker"), "text", "phase", "before", "wait"])
        h.connected()
        # One watch is held before the followers come, so that the watch
        # follower prints its first snapshot.
        wait_for("the first watch", lambda: h.status()["watch_count"] == 1)
        followers = []
        for view in (["results", "--follow"], ["watch", "--follow"], ["heap", "--follow"], ["status", "--follow"]):
            p = subprocess.Popen([HOST, *view], env=h.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda p=p: (p.poll() is None and (p.kill(), p.wait()), p.stdout.close(),
                                         p.stderr.close()))
            followers.append((view[0], p, Stream(p.stdout), Stream(p.stderr)))
        # A follower is connected before its subscription is answered; each
        # says it follows only after its calls are answered: results on its
        # standard error, the others by printing their first state.
        for name, p, out, err in followers:
            shows = err if name == "results" else out
            wait_for(name + " to follow", lambda shows=shows: shows.text() != "", timeout=30)
        os.kill(h.proc.pid, signal.SIGKILL)  # the host dies; its program goes on alone
        for name, p, out, err in followers:
            self.assertEqual(p.wait(timeout=15), 1, name)
            err.join(5)
            self.assertIn("the host closed the connection before the program ended", err.text(), name)
        h.send_line()  # the program, left without its host, ends at its next line


class HistoryConcurrency(unittest.TestCase):
    def test_the_last_result_and_watches_reach_fifty_followers_at_full_speed(self):
        h = Hosted([example("ticker"), "wait", "for", "1.5"])
        self.addCleanup(h.close)
        h.connected()
        path = h.status()["host_socket"]
        views = [View(path, ["results", "watches"]) for _ in range(50)]
        for v in views:
            self.addCleanup(v.sock.close)
        chooser = selectors.DefaultSelector()
        for v in views:
            chooser.register(v.sock, selectors.EVENT_READ, v)
        h.send_line()
        deadline = time.monotonic() + 60
        while not all(v.closed for v in views) and time.monotonic() < deadline:
            for key, _ in chooser.select(timeout=1):
                try:
                    key.data.take(key.fileobj.recv(1 << 20))
                except (BlockingIOError, InterruptedError):
                    continue
                if key.data.closed:
                    chooser.unregister(key.fileobj)
        self.assertEqual(h.finish(), 0)
        total = int(re.search(r"ticked (\d+)\n$", h.out.text()).group(1))
        self.assertGreater(total, 1000)
        for k, v in enumerate(views):
            self.assertTrue(v.closed, k)
            self.assertEqual(v.messages[-1]["method"], "exited", k)
            end = v.messages[-1]["params"]
            self.assertEqual((end["code"], end["result"]["number"]), (0, total), k)
            results_cover(self, v.notifications("result/new"), total)
            ticks = [int(w["text"]) for n in v.notifications("watch/changed") for w in n["watches"]
                     if w["name"] == "tick"]
            self.assertEqual(ticks[-1], total, k)
        err = h.err.text()
        self.assertNotIn("ThreadSanitizer", err)
        self.assertNotIn("ERROR", err)


class PostMortem(HostedCase):
    def test_run_prints_the_postmortem_before_the_report_and_keeps_it_for_the_views(self):
        record = os.path.join(scratch(self), "record.jsonl")
        h = self.hosted([example("bounds")], host_args=("--keep", "--record", record))
        ended(h)
        err = wait_for("the end", lambda: (lambda e: e if "ended with status 134" in e else None)(h.err.text()))
        head = "dorv-host: the program ended on an unhandled error: BoundsError: index 5 is out of bounds for length 3\n"
        self.assertIn(head, err)
        self.assertIn("dorv-host:   #0 lookup  examples/bounds.c:48\n", err)
        self.assertRegex(err, r"dorv-host:       slot 3 = dead: was \[2\] of Vec<f64>, freed at step \d+  \(0x[0-9a-f]+\)\n")
        self.assertLess(err.index(head), err.index(BOUNDS_REPORT))  # the runtime's report follows as ever

        stack = h.view_json("stack")
        self.assertEqual((stack["state"], stack["postmortem"], stack["reason"]), ("ended", True, "exception"))
        condition = stack["condition"]
        self.assertEqual((condition["kind"], condition["start"], condition["end"], condition["length"]),
                         ("bounds", 5, 5, 3))
        self.assertEqual([f["name"] for f in stack["frames"]], ["lookup", "fetch", "main"])
        main = stack["frames"][2]
        self.assertEqual([s["kind"] for s in main["slots"]], ["int", "float", "ref", "ref"])
        self.assertEqual(main["slots"][3]["ref"]["state"], "dead")
        self.assertEqual([r["name"] for r in stack["restarts"]], ["use-value", "give-up"])
        text = h.view("stack").stdout.decode()
        self.assertTrue(text.startswith("ended on an unhandled error: BoundsError: index 5 is out of bounds"), text)
        self.assertIn("  #2 main  examples/bounds.c:92\n", text)
        self.assertEqual({g["type"]: g["count"] for g in h.view_json("heap")["groups"]}, {"Vec<i64>": 1})
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 134)
        methods = [m["method"] for m in record_lines(record)]
        self.assertLess(methods.index("postmortem"), methods.index("exited"))

    def test_the_agent_sends_it_unasked_and_without_waiting_for_an_answer(self):
        """To a host that says nothing after hello and reads nothing until
        the program has ended: an error's post-mortem, and a trap with its frames."""
        cases = [([example("bounds")], "postmortem"), ([example("trap")], "trap")]
        for argv, method in cases:
            fake = FakeHost(argv)
            self.addCleanup(fake.close)
            started = time.monotonic()
            self.assertEqual(fake.proc.wait(timeout=15), 134, method)
            self.assertLess(time.monotonic() - started, 5, method)
            message = fake.read()
            self.assertEqual(message["method"], method)
            params = message["params"]
            if method == "postmortem":
                self.assertEqual((params["condition"]["name"], params["condition"]["length"]), ("BoundsError", 3))
                self.assertEqual([f["name"] for f in params["frames"]], ["lookup", "fetch", "main"])
                self.assertEqual(params["frames"][0]["slots"][0]["value"], 5)
                self.assertIsNone(params["result"])
                self.assertEqual([g["type"] for g in params["heap"]["groups"]], ["Vec<i64>"])
                fake.err.join(5)
                self.assertTrue(fake.err.text().endswith(BOUNDS_REPORT), fake.err.text())
            else:
                self.assertEqual((params["name"], params["frame_count"]), ("NoFreeAll", 1))
                self.assertEqual(params["frames"][0]["name"], "main")
                self.assertEqual(params["frames"][0]["slots"][0]["value"], 1)
                self.assertEqual((params["result"]["number"], params["result"]["text"]), (1, "ready"))
                self.assertEqual(watch_named(params, "attempts")["text"], "1")
            self.assertIsNone(fake.read())  # and nothing after it

    def test_dap_shows_the_postmortem_and_its_stack_after_the_end(self):
        c = dap(self)
        dap_launch(c, example("bounds"), filters=())
        _, exited = c.wait_event("exited")
        self.assertEqual(exited["body"]["exitCode"], 134)
        important = c.output("important")
        self.assertIn("the program ended on an unhandled error: BoundsError: index 5 is out of bounds for length 3\n",
                      important)
        self.assertIn("  #1 fetch  examples/bounds.c:63\n", important)
        self.assertEqual(c.output("stderr"), BOUNDS_REPORT)
        trace = c.request("stackTrace", threadId=1)["body"]
        self.assertEqual([f["name"] for f in trace["stackFrames"]], ["lookup", "fetch", "main"])
        info = c.request("exceptionInfo", threadId=1)["body"]
        self.assertEqual(info["exceptionId"], "BoundsError")
        self.assertTrue(c.request("disconnect")["success"])
        self.assertEqual(c.proc.wait(timeout=15), 0)

    def test_the_page_shows_the_end_an_error_or_a_trap_left(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from test_web import browser, page_address
        for argv, what, state in (([example("bounds")], "BoundsError", "ended, status 134"),
                                  ([example("trap")], "trap NoFreeAll", "trapped: NoFreeAll, status 134")):
            h = self.hosted(argv, host_args=("--web", "--keep"))
            address, _, _ = page_address(h)
            ended(h, "trapped" if "trap" in what else "exited")
            driver = browser()
            self.addCleanup(driver.quit)
            driver.get(address)
            wait_for("the end on the page", lambda: driver.find_element("id", "stopped-panel").is_displayed())
            self.assertEqual(driver.find_element("id", "stopped-what").text, what)
            wait_for("the status", lambda: driver.find_element("id", "state").text == state)
            frames = driver.execute_script("return [...document.querySelectorAll('#frames li')].map(li => li.innerText);")
            self.assertTrue(frames, what)
            self.assertFalse(driver.find_elements("css selector", "#restarts button"), what)
            os.kill(h.proc.pid, signal.SIGTERM)
            self.assertEqual(h.finish(), 134)


class WatchFresh(unittest.TestCase):
    def test_a_watch_mid_write_shows_its_last_whole_value_marked_not_fresh(self):
        h = Hosted([HELD])
        self.addCleanup(h.close)
        h.connected()
        counter = h.watch("counter")
        self.assertEqual((counter["text"], counter.get("fresh", True)), ("1", True))
        self.assertEqual(watch_named(h.view_json("watch"), "never")["kind"], "busy")  # never read whole
        self.assertRegex(h.view("watch").stdout.decode(), r"never +\(being written\)\n")
        h.send_line()
        held = h.watch("counter", until=lambda w: w.get("fresh") is False)
        self.assertEqual((held["kind"], held["text"]), ("text", "1"))
        self.assertEqual(h.watch("never")["text"], "x")
        self.assertRegex(h.view("watch").stdout.decode(), r"counter +1  \(not fresh\)\n")
        from test_tui import Tmux
        tui = Tmux(h.dir, [HOST, "tui"], {"XDG_RUNTIME_DIR": h.dir, "TERM": "xterm-256color"})
        self.addCleanup(tui.close)
        wait_for("the terminal view", lambda: re.search(r"counter +1  \(not fresh\)", tui.screen()), timeout=20)
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "held\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
