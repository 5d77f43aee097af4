#!/usr/bin/env python3
"""Stopping on unhandled errors, the stack with its values, restarts, pause,
and the Debug Adapter Protocol adapter, driven as users and editors drive
them: real processes and sockets, each test starting what it needs and
ending it by pid. ctest runs one test per process:

    python3 test_break.py Dap.test_dap_name

DORV_HOST, DORV_EXAMPLES and DORV_SPIN (tests/host/spin.c, built as a
development build) come from the environment CMake sets."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dap_client import DapClient  # noqa: E402
from test_host import FakeHost, Hosted, example, rpc, wait_for  # noqa: E402

HOST = os.environ.get("DORV_HOST", "")
SPIN = os.environ.get("DORV_SPIN", "")
BOUNDS_REPORT = "examples/bounds.c:lookup: index 5 is out of bounds for length 3\n"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def private_dir():
    d = tempfile.mkdtemp(prefix="dorv-break-test-")
    os.chmod(d, 0o700)
    return d


def frames_by_name(frames):
    return {f["name"]: f for f in frames}


class Dap(unittest.TestCase):
    def dap(self):
        d = private_dir()
        self.addCleanup(shutil.rmtree, d, True)
        env = dict(os.environ, XDG_RUNTIME_DIR=d)
        env.pop("DORV_DEV_SOCK", None)
        client = DapClient(HOST, env)
        self.addCleanup(client.close)
        self.runtime_dir = d
        init = client.request("initialize", adapterID="dorv", linesStartAt1=True)
        self.assertTrue(init["success"])
        self.assertEqual([f["filter"] for f in init["body"]["exceptionBreakpointFilters"]], ["unhandled"])
        client.wait_event("initialized")
        return client

    def launch(self, client, program, args=(), filters=("unhandled",), **settings):
        self.assertTrue(client.request("launch", program=program, args=list(args), **settings)["success"])
        self.assertTrue(client.request("setExceptionBreakpoints", filters=list(filters))["success"])
        self.assertTrue(client.request("configurationDone")["success"])

    def finish(self, client, code):
        _, exited = client.wait_event("exited")
        self.assertEqual(exited["body"]["exitCode"], code)
        client.wait_event("terminated")
        self.assertTrue(client.request("disconnect")["success"])
        self.assertEqual(client.proc.wait(timeout=15), 0)

    def test_dap_bounds_error_stops_with_its_record_restarts_frames_and_slots(self):
        c = self.dap()
        self.launch(c, example("bounds"), sourceRoot=SOURCE)
        _, stopped = c.wait_event("stopped")
        self.assertEqual(stopped["body"]["reason"], "exception")
        self.assertEqual(stopped["body"]["threadId"], 1)

        info = c.request("exceptionInfo", threadId=1)["body"]
        self.assertEqual(info["exceptionId"], "BoundsError")
        self.assertEqual(info["breakMode"], "unhandled")
        condition = info["details"]["condition"]
        self.assertEqual((condition["start"], condition["end"], condition["length"]), (5, 5, 3))
        self.assertIn("index 5 is out of bounds for length 3", info["description"])
        self.assertEqual([r["name"] for r in info["details"]["restarts"]], ["use-value", "give-up"])
        self.assertIn("use-value, give-up", info["description"])

        self.assertEqual(c.request("threads")["body"]["threads"], [{"id": 1, "name": "main"}])
        trace = c.request("stackTrace", threadId=1)["body"]
        self.assertEqual(trace["totalFrames"], 3)
        bounds_c = os.path.join(SOURCE, "examples", "bounds.c")
        self.assertTrue(os.path.isfile(bounds_c))
        self.assertEqual([(f["name"], f["source"]["path"], f["line"]) for f in trace["stackFrames"]],
                         [("lookup", bounds_c, 48), ("fetch", bounds_c, 63), ("main", bounds_c, 92)])
        main_id = trace["stackFrames"][2]["id"]
        scopes = {s["name"]: s["variablesReference"] for s in c.request("scopes", frameId=main_id)["body"]["scopes"]}
        self.assertEqual(list(scopes), ["Slots", "Globals", "Watches", "Heap", "Restarts"])
        slots = c.request("variables", variablesReference=scopes["Slots"])["body"]["variables"]
        self.assertEqual([(v["name"], v["type"]) for v in slots],
                         [("slot 0", "int"), ("slot 1", "float"), ("slot 2", "ref Vec<i64>"),
                          ("slot 3", "ref Vec<f64>")])
        self.assertEqual(slots[0]["value"], "3")
        self.assertEqual(slots[1]["value"], "0.5")
        self.assertEqual(slots[2]["value"], "Vec<i64>, live")
        self.assertRegex(slots[3]["value"], r"^dead: was \[2\] of Vec<f64>, freed at step \d+$")
        detail = {v["name"]: v["value"]
                  for v in c.request("variables", variablesReference=slots[3]["variablesReference"])["body"]["variables"]}
        self.assertEqual((detail["state"], detail["type"], detail["index"], detail["offset"]), ("dead", "Vec<f64>", "2", "16"))
        self.assertIn(f"freed at step {detail['freed_at']}", slots[3]["value"])
        lookup_slots = c.request("variables", variablesReference=c.request(
            "scopes", frameId=trace["stackFrames"][0]["id"])["body"]["scopes"][0]["variablesReference"])["body"]["variables"]
        self.assertEqual([(v["value"], v["type"]) for v in lookup_slots[:2]], [("5", "int"), ("3", "int")])
        restarts = c.request("variables", variablesReference=scopes["Restarts"])["body"]["variables"]
        self.assertEqual([v["value"] for v in restarts], ["(restart use-value)", "(restart give-up)"])
        heap = c.request("variables", variablesReference=scopes["Heap"])["body"]["variables"]
        self.assertEqual([(v["name"], v["value"]) for v in heap], [("Vec<i64>", "1 live, 32 bytes")])

        # A restart that is not there: an error, and the program stays stopped.
        nope = c.request("evaluate", expression="(restart nope)", context="repl")
        self.assertFalse(nope["success"])
        self.assertEqual(nope["message"], "no restart named nope is active")
        for bad in ("(frobnicate)", "restart use-value", "(restart)"):
            self.assertFalse(c.request("evaluate", expression=bad, context="repl")["success"], bad)
        time.sleep(0.3)
        self.assertNotIn("continued", [e["event"] for e in c.events])
        self.assertEqual(c.request("stackTrace", threadId=1)["body"]["totalFrames"], 3)

        chosen = c.request("evaluate", expression="(restart use-value)", context="repl")
        self.assertTrue(chosen["success"], chosen)
        c.wait_event("continued")
        self.finish(c, 0)
        self.assertEqual(c.output("stdout"), "looking up 5 in 3 elements\nelement 5 is -1 (use-value)\ndone\n")
        self.assertEqual(c.output("stderr"), "")

    def test_dap_without_the_filter_the_runtime_reports_and_the_socket_is_gone(self):
        c = self.dap()
        self.launch(c, example("bounds"), filters=())
        _, exited = c.wait_event("exited")
        self.assertEqual(exited["body"]["exitCode"], 134)
        self.assertNotIn("stopped", [e["event"] for e in c.events])
        self.assertEqual(c.output("stdout"), "looking up 5 in 3 elements\n")
        self.assertEqual(c.output("stderr"), BOUNDS_REPORT)
        # The adapter is still there and keeps its run directory: the socket
        # inside it was removed by the runtime's fatal exit.
        runs = glob.glob(os.path.join(self.runtime_dir, "dorv", "run-*"))
        self.assertEqual(len(runs), 1)
        self.assertFalse(os.path.exists(os.path.join(runs[0], "agent.sock")))
        c.wait_event("terminated")
        self.assertTrue(c.request("disconnect")["success"])
        self.assertEqual(c.proc.wait(timeout=15), 0)

    def test_dap_divide_by_zero_retried_by_number_and_continue_lets_the_report_follow(self):
        c = self.dap()
        self.launch(c, example("divide"))
        _, stopped = c.wait_event("stopped")
        info = c.request("exceptionInfo", threadId=1)["body"]
        self.assertEqual(info["exceptionId"], "ArithError")
        self.assertEqual(info["details"]["condition"]["arith_kind"], 0)
        self.assertEqual(info["details"]["condition"]["a"], 84)
        self.assertEqual(info["details"]["message"], "divide by zero: (/ 84 0)")
        names = [f["name"] for f in c.request("stackTrace", threadId=1)["body"]["stackFrames"]]
        self.assertEqual(names, ["divide", "average"])
        self.assertTrue(c.request("evaluate", expression="(restart 0)", context="repl")["success"])
        self.finish(c, 0)
        self.assertEqual(c.output("stdout"), "84 / 0\nretry\n84 / 4\n84 / 4 = 21\n")

        # Continuing without a restart: the runtime's own report and 134.
        c = self.dap()
        self.launch(c, example("divide"))
        c.wait_event("stopped")
        answer = c.request("continue", threadId=1)
        self.assertTrue(answer["success"], answer)
        self.finish(c, 134)
        self.assertEqual(c.output("stderr"), "examples/divide.c:divide: divide by zero: (/ 84 0)\n")

    def test_dap_pause_shows_the_stack_and_no_restart_can_be_taken(self):
        c = self.dap()
        self.launch(c, SPIN, args=["30"])
        c.wait_event("process")
        time.sleep(0.3)
        self.assertFalse(c.request("stackTrace", threadId=1)["success"])  # running
        self.assertTrue(c.request("pause", threadId=1)["success"])
        _, stopped = c.wait_event("stopped")
        self.assertEqual(stopped["body"]["reason"], "pause")
        self.assertIn("stops at its next poll point", c.output("console"))
        frames = c.request("stackTrace", threadId=1)["body"]["stackFrames"]
        self.assertEqual([f["name"] for f in frames], ["inner", "outer", "main"])
        no = c.request("evaluate", expression="(restart anything)", context="repl")
        self.assertFalse(no["success"])
        self.assertIn("paused", no["message"])
        self.assertFalse(c.request("exceptionInfo", threadId=1)["success"])
        self.assertTrue(c.request("continue", threadId=1)["success"])
        c.wait_event("continued")
        # Disconnecting ends the program the adapter launched.
        self.assertTrue(c.request("disconnect", terminateDebuggee=True)["success"])
        self.assertEqual(c.proc.wait(timeout=15), 0)

    def test_dap_results_and_the_leak_report_come_as_output(self):
        c = self.dap()
        self.launch(c, example("ticker"), args=["ticks", "3", "100"])
        self.finish(c, 0)
        console = c.output("console")
        self.assertIn("result 3: tick 3\n", console)
        self.assertEqual(c.output("stdout"), "ticked 3\n")

        c = self.dap()
        self.launch(c, example("allocs"))
        self.finish(c, 0)
        report = c.output("important").splitlines()
        self.assertRegex(report[0], r"^\d+ blocks still held at exit, \d+ bytes$")
        self.assertEqual(sorted(line.split()[-1] for line in report[1:]), ["Map<i64,f64>", "Vec<Point>", "Vec<i64>"])

    def test_dap_bad_messages_get_errors_and_the_session_goes_on(self):
        c = self.dap()
        self.assertFalse(c.request("launch")["success"])  # no program
        self.assertFalse(c.request("launch", program=example("bounds"), args="x")["success"])
        self.assertFalse(c.request("frobnicate")["success"])
        self.assertFalse(c.request("scopes", frameId="one")["success"])
        self.assertFalse(c.request("stackTrace", threadId=1)["success"])  # nothing runs yet
        body = b"{not json"
        c.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        c.proc.stdin.flush()
        self.launch(c, example("bounds"))
        c.wait_event("stopped")
        self.assertTrue(c.request("evaluate", expression="(restart give-up)", context="repl")["success"])
        self.finish(c, 1)
        self.assertEqual(c.output("stdout"), "looking up 5 in 3 elements\ngave up\n")


class Break(unittest.TestCase):
    def hosted(self, argv, host_args=("--break",)):
        h = Hosted(argv, host_args=host_args)
        self.addCleanup(h.close)
        return h

    def test_break_run_takes_a_restart_by_name_or_number_from_the_terminal(self):
        h = self.hosted([example("bounds")])
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        err = h.err.text()
        self.assertIn("dorv-host: the program stopped: BoundsError: index 5 is out of bounds for length 3\n", err)
        self.assertIn("dorv-host:   #0 lookup  examples/bounds.c:48\n", err)
        self.assertIn("dorv-host:       slot 1 = 0.5\n", err)
        self.assertRegex(err, r"dorv-host:       slot 3 = dead: was \[2\] of Vec<f64>, freed at step \d+  \(0x[0-9a-f]+\)\n")
        self.assertIn("dorv-host:   [0] use-value\ndorv-host:   [1] give-up\n", err)
        h.send_line("use-value")
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "looking up 5 in 3 elements\nelement 5 is -1 (use-value)\ndone\n")

        h = self.hosted([example("divide")])
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        h.send_line("nope")
        wait_for("the refusal", lambda: "dorv-host: no restart named nope is active\n" in h.err.text())
        h.send_line("0")
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "84 / 0\nretry\n84 / 4\n84 / 4 = 21\n")

        # An empty line: no restart, and the runtime's own report.
        h = self.hosted([example("divide")])
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        h.send_line("")
        self.assertEqual(h.finish(), 134)
        self.assertIn("examples/divide.c:divide: divide by zero: (/ 84 0)\n", h.err.text())

    def test_break_the_stack_in_json_shows_a_dead_slot_and_a_running_program_says_running(self):
        h = self.hosted([example("bounds")], host_args=("--break", "--keep"))
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        stack = h.view_json("stack")
        self.assertEqual(stack["state"], "stopped")
        self.assertEqual(stack["condition"]["kind"], "bounds")
        main = frames_by_name(stack["frames"])["main"]
        slot = main["slots"][3]
        self.assertEqual(slot["kind"], "ref")
        ref = slot["ref"]
        self.assertEqual((ref["state"], ref["type"], ref["index"], ref["offset"]), ("dead", "Vec<f64>", 2, 16))
        self.assertEqual(slot["text"], f"dead: was [2] of Vec<f64>, freed at step {ref['freed_at']}")
        self.assertEqual(main["slots"][1], {"index": 1, "word": "0x3fe0000000000000", "kind": "float",
                                            "value": 0.5, "text": "0.5"})
        self.assertEqual(h.status()["program"]["state"], "stopped")
        text = h.view("stack").stdout.decode()
        self.assertIn("stopped: BoundsError: index 5 is out of bounds for length 3\n", text)
        h.send_line("give-up")
        wait_for("the end", lambda: h.status()["program"]["state"] == "exited")
        self.assertEqual(h.view_json("stack"), {"state": "ended"})
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 1)

        h = self.hosted([SPIN, "30"], host_args=())
        h.connected()
        self.assertEqual(h.view("stack").stdout.decode(), "running (pause to see the stack)\n")

    def test_break_pause_continue_and_restart_from_another_terminal(self):
        h = self.hosted([SPIN, "60", "stdin"], host_args=())
        h.connected()
        self.assertEqual(h.view("pause").stdout.decode(), "pausing\n")
        wait_for("the pause", lambda: h.status()["program"]["state"] == "stopped")
        text = h.view("stack").stdout.decode()
        self.assertTrue(text.startswith("stopped: paused at a poll point\n  #0 inner  tests/host/spin.c:44\n"), text)
        refused = h.view("restart", "anything", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the program is paused, not stopped on an error", refused.stderr.decode())
        self.assertEqual(h.view("continue").stdout.decode(), "running\n")
        wait_for("the program to go on", lambda: h.status()["program"]["state"] == "running")
        self.assertEqual(h.finish(), 0)

        # Stopped on an error with the terminal asking: a restart taken from
        # elsewhere ends the question, and the terminal's input stays the program's.
        h = self.hosted([example("divide")])
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        self.assertEqual(h.view("restart", "retry").stdout.decode(), "restarting with retry\n")
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "84 / 0\nretry\n84 / 4\n84 / 4 = 21\n")

    def test_break_a_stack_too_big_for_one_answer_is_cut_and_the_program_stays(self):
        h = self.hosted([SPIN, "deep", "300"], host_args=())
        h.connected()
        h.view("pause")
        wait_for("the pause", lambda: h.status()["program"]["state"] == "stopped")
        stack = h.view_json("stack")
        self.assertEqual(stack["count"], 300)
        self.assertTrue(stack["truncated"])
        self.assertLess(len(stack["frames"]), 64)
        slot = stack["frames"][0]["slots"][5]
        self.assertEqual(slot["ref"]["state"], "live")
        self.assertEqual(slot["ref"]["type"], "T" * 512)  # cut
        self.assertEqual(slot["ref"]["index"], 5)
        self.assertTrue(h.status()["agent"]["connected"])
        h.view("continue")
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "deep 300\n")

    def test_break_a_host_that_goes_away_or_stops_answering_lets_the_program_go_on(self):
        for how in ("close", "silent"):
            fake = FakeHost([example("bounds")])
            self.addCleanup(fake.close)
            answer = fake.reply(rpc("break/set", unhandled=True, idle_ms=300))
            self.assertEqual(answer["result"], {"unhandled": True, "idle_ms": 300})
            stopped = fake.read()
            self.assertEqual((stopped["method"], stopped["params"]["reason"]), ("stopped", "exception"))
            started = time.monotonic()
            if how == "close":
                fake.conn.close()
            self.assertEqual(fake.proc.wait(timeout=15), 134, how)
            self.assertLess(time.monotonic() - started, 5)
            fake.out.join(5)
            fake.err.join(5)
            self.assertEqual(fake.out.text(), "looking up 5 in 3 elements\n")
            self.assertTrue(fake.err.text().endswith(BOUNDS_REPORT), fake.err.text())
            self.assertIn("it goes on without a restart", fake.err.text())

    def test_break_protocol_errors_while_running_and_stopped(self):
        fake = FakeHost([SPIN, "30"])
        self.addCleanup(fake.close)
        self.assertEqual(fake.reply(rpc("frames/get"))["result"]["state"], "running")
        self.assertEqual(fake.reply(rpc("restart/choose", name="x"))["error"]["code"], -32002)
        self.assertEqual(fake.reply(rpc("continue"))["result"]["state"], "running")
        for bad in (rpc("break/set", unhandled="yes"), rpc("break/set", idle_ms=1.5), rpc("frames/get", count=-1)):
            self.assertEqual(fake.reply(bad)["error"]["code"], -32602, bad)
        self.assertEqual(fake.reply(rpc("pause"))["result"]["state"], "pausing")
        while True:
            message = fake.read()
            if message.get("method") == "stopped":
                break
        self.assertEqual(message["params"]["reason"], "pause")
        self.assertEqual(message["params"]["can_restart"], False)
        self.assertEqual([f["name"] for f in message["params"]["frames"]], ["inner", "outer", "main"])
        self.assertEqual(fake.reply(rpc("restart/choose", name="x"))["error"]["code"], -32002)
        self.assertEqual(fake.reply(rpc("pause"))["result"]["state"], "stopped")
        self.assertEqual(fake.reply(rpc("continue"))["result"]["state"], "running")
        os.kill(fake.proc.pid, signal.SIGTERM)
        fake.proc.wait(timeout=15)


class BreakConcurrency(unittest.TestCase):
    def test_break_stack_asked_for_1000_times_while_frames_change_at_full_speed(self):
        """Every answer is a parked stack that holds together, or "running"."""
        h = Hosted([SPIN, "120", "stdin"])
        self.addCleanup(h.close)
        h.connected()
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(h.status()["host_socket"])
        self.addCleanup(s.close)
        f = s.makefile("rwb")
        next_id = [0]

        def call(method, **params):
            next_id[0] += 1
            f.write((json.dumps({"jsonrpc": "2.0", "id": next_id[0], "method": method, "params": params}) + "\n").encode())
            f.flush()
            while True:
                message = json.loads(f.readline())
                if message.get("id") == next_id[0]:
                    return message

        parked = running = 0
        for k in range(1000):
            if k % 20 == 0:
                self.assertIn("result", call("pause"))
            answer = call("frames/get")["result"]
            if answer["state"] == "running":
                self.assertEqual(answer["message"], "running (pause to see the stack)")
                running += 1
                continue
            parked += 1
            frames = answer["frames"]
            self.assertEqual([fr["name"] for fr in frames], ["inner", "outer", "main"])
            inner, outer, main = frames
            self.assertEqual(inner["slots"][0]["value"], outer["slots"][0]["value"])
            self.assertEqual(main["slots"][0]["value"], outer["slots"][0]["value"])
            self.assertEqual(inner["slots"][1]["value"], inner["slots"][0]["value"] / 2)
            call("continue")
        # A pause not reached yet is taken back by a continue, and never
        # slips past it.
        self.assertEqual(call("continue")["result"]["state"], "running")
        self.assertGreater(parked, 0)
        self.assertGreater(running, 0)
        self.assertEqual(parked + running, 1000)
        self.assertEqual(h.finish(timeout=60), 0)
        err = h.err.text()
        self.assertNotIn("ThreadSanitizer", err)
        self.assertNotIn("ERROR", err)
        self.assertRegex(h.out.text(), r"^spun \d+\n$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
