#!/usr/bin/env python3
"""What an attacker or a careless user sends to the host and the agent, and
what must come of it: the program goes on, the host answers every request
with its own error and keeps its link to the program, and nothing the
program sends can end the host. Real processes and sockets, as in
test_host.py, whose helpers these tests share:

    python3 test_harm.py Harm.test_name
"""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host import FakeHost, Hosted, HostedCase, Lines, example, rpc, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class View:
    """A raw connection to the host's socket (or the agent's, for FakeHost)."""

    def __init__(self, path=None, sock=None):
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
        self.sock, self.lines = sock, Lines(sock)
        self.sock.settimeout(20)

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def raw_line(self):
        """The next line as bytes, or None when the connection ends."""
        return self.lines.next()

    def answers(self, count):
        """The next count answers (notifications skipped), raw."""
        got = []
        while len(got) < count:
            line = self.raw_line()
            if line is None:
                break
            if b'"method"' not in line[:200] or b'"id"' in line[:12]:
                got.append(line)
        return got

    def close(self):
        self.sock.close()


def bad_agent_lines():
    """Lines of every kind the program's side sends, each malformed in one way."""
    big = "x" * (900 * 1024)

    def note(method, params):
        return json.dumps({"jsonrpc": "2.0", "method": method, "params": params})

    frame = {"index": 0, "name": "main", "loc": "m.c:1", "nslots": 1, "slots": [
        {"index": 0, "word": "0x1", "kind": "int", "value": 1, "text": "1"}]}
    stopped = {"stop": 1, "reason": "exception", "condition": {"name": "BoundsError"}, "restarts": [],
               "can_restart": True, "frame_count": 1, "frames": [frame]}
    bad = [
        note("stopped", {k: v for k, v in stopped.items() if k != "frames"}),
        note("stopped", dict(stopped, frame_count="one")),
        note("stopped", dict(stopped, frames=[dict(frame, slots=[{"index": -1, "word": "0x1", "kind": "int"}])])),
        note("stopped", dict(stopped, condition={"name": big})),
        note("exited", {"status": "seven", "watches": [], "leaks": None}),
        note("exited", {"status": 1, "leaks": {"groups": [{"type": "T", "count": "many", "bytes": 1}],
                                               "blocks": 1, "bytes": 1}}),
        note("exited", {"status": 2 ** 64}),
        note("exited", {"status": 1, "leaks": {"groups": [{"type": "T", "count": 1, "bytes": 1}]}}),
        note("trap", {"name": big}),
        note("result/new", {"number": -1, "text": "r"}),
        '{"jsonrpc":"2.0","method":"result/new","params":{"number":1e400,"text":"r"}}',
        note("watch/changed", {"watches": [{"index": 0, "name": "w", "kind": "stats", "text": "t",
                                            "mean": "high"}]}),
        '{"jsonrpc":"2.0","method":"watch/changed","params":{"watches":[{"index":0,"kind":"stats",'
        '"text":"t","mean":-1e400}]}}',
        note("heap/groups", {"live": True, "groups": "none"}),
        note("hello", {"protocol": "one"}),
        note("no/such", {}),
        "[1, 2]",
        "not json",
    ]
    return bad


def fake_agent_script(answers, status, hold=False):
    """The script file fake_agent.py plays: the bad lines, the answers, the status."""
    path = os.path.join(tempfile.mkdtemp(prefix="dorv-harm-"), "script.json")
    with open(path, "w") as f:
        json.dump({"bad": bad_agent_lines(), "answers": answers, "status": status, "hold": hold}, f)
    return path


class Harm(HostedCase):
    def view(self, h):
        v = View(h.status()["host_socket"])
        self.addCleanup(v.close)
        return v

    # Request bursts: every request of a burst far past the agent's queue
    # caps is answered, once, and the program ends as it would alone.
    def test_request_bursts_past_every_cap_are_answered_and_the_program_goes_on(self):
        long_texts = []
        for k in range(60):
            long_texts += ["text", f"long-{k:02}", chr(ord("a") + k % 26) * 190]
        for argv, request, count, check in [
            ([example("ticker"), "ticks", "5", "0", "wait"], "status", 5000,
             lambda r: r["result"]["agent_status"]["pid"] > 0),
            ([example("ticker"), *long_texts, "wait"], "watch/get", 100,
             lambda r: len(r["result"]["watches"]) == 60),
        ]:
            with self.subTest(request=request):
                h = self.hosted(argv)
                h.connected()
                if request == "watch/get":
                    h.watch("long-59")
                v = self.view(h)
                v.send(b"".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": request}).encode() + b"\n"
                                for i in range(count)))
                answers = [json.loads(line) for line in v.answers(count)]
                self.assertEqual(sorted(a["id"] for a in answers), list(range(count)))
                self.assertTrue(all(check(a) for a in answers), answers[0])
                self.assertEqual(h.status()["agent"]["connected"], True)
                h.send_line()
                self.assertEqual(h.finish(), 0, h.err.text())
                self.assertNotIn("corruption", h.err.text())

    def test_a_host_that_pipelines_and_stops_reading_is_served_as_it_reads(self):
        texts = []
        for k in range(60):
            texts += ["text", f"long-{k:02}", "x" * 190]
        fake = FakeHost([example("ticker"), *texts, "wait"])
        self.addCleanup(fake.close)
        time.sleep(0.2)
        v = View(sock=fake.conn)
        # 3000 answers of about 15 KiB: 45 MB, while nothing is read for a second.
        v.send(b"".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "watch/get"}).encode() + b"\n"
                        for i in range(3000)))
        time.sleep(1)
        self.assertIsNone(fake.proc.poll())
        answers = [json.loads(line) for line in v.answers(3000)]
        self.assertEqual([a["id"] for a in answers], list(range(3000)))
        v.send(rpc("status", id="last") + "\n")
        last = json.loads(v.answers(1)[0])
        self.assertEqual(last["id"], "last")
        self.assertLessEqual(last["result"]["agent"]["queued_bytes"], last["result"]["agent"]["queue_cap"])
        fake.proc.stdin.write(b"go\n")
        fake.proc.stdin.close()
        self.assertEqual(fake.proc.wait(timeout=30), 0)

    # The connection ends while a write of a burst's answers is under way:
    # the host resets it (the write fails), or the program ends and the
    # agent closes it at exit (the close comes while the write waits).
    def test_a_connection_ended_mid_write_leaves_the_program_whole(self):
        texts = []
        for k in range(60):
            texts += ["text", f"long-{k:02}", "x" * 190]
        burst = b"".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "watch/get"}).encode() + b"\n"
                         for i in range(2000))
        for ending in ("reset", "exit"):
            with self.subTest(ending=ending):
                fake = FakeHost([example("ticker"), *texts, "wait"])
                self.addCleanup(fake.close)
                time.sleep(0.2)
                fake.send(burst)
                time.sleep(0.3)  # answers pile up unread
                if ending == "reset":
                    fake.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    fake.conn.close()
                    time.sleep(0.3)
                    self.assertIsNone(fake.proc.poll())
                started = time.monotonic()
                fake.proc.stdin.write(b"go\n")
                fake.proc.stdin.close()
                status = fake.proc.wait(timeout=30)
                fake.err.join(5)
                self.assertEqual(status, 0, fake.err.text())
                self.assertLess(time.monotonic() - started, 5)
                self.assertNotIn("corruption", fake.err.text())

    # A request whose params grow past the agent's line cap as the host
    # writes them again: refused, and the link to the program stays.
    def test_a_request_the_host_cannot_pass_on_is_refused_and_the_link_stays(self):
        h = self.hosted([example("ticker"), "ticks", "3", "0", "wait"])
        h.connected()
        v = self.view(h)
        line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "frames/get", "params": {"pad": [1.5] * 12000}})
        self.assertLess(len(line), 64 * 1024)
        v.send(line + "\n")
        answer = json.loads(v.answers(1)[0])
        self.assertEqual(answer["error"]["code"], -32602, answer)
        self.assertIn("more than the 65536", answer["error"]["message"])
        v.send(rpc("status", id=2) + "\n")
        answer = json.loads(v.answers(1)[0])
        self.assertTrue(answer["result"]["agent"]["connected"])
        self.assertIn("agent_status", answer["result"])
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertNotIn("line too long", h.err.text())

    # Type names are the program's own, of any length: 200 of 12 KiB would
    # make a heap listing longer than the line the host reads from its
    # agent, and the host would close the link for good. The agent lists
    # what fits and counts the rest; the link stays to the end.
    def test_a_heap_of_long_type_names_is_listed_in_part_and_the_link_stays(self):
        h = self.hosted([os.environ["DORV_LONG_NAMES"]])
        h.connected()
        wait_for("the blocks", lambda: h.out.text() == "noted\n")
        for args in (("heap",), ("heap", "--all")):
            heap = h.view_json(*args)
            listed = heap["groups"]
            self.assertGreater(len(listed), 0, args)
            self.assertGreater(heap["more"], 0, args)
            self.assertEqual(len(listed) + heap["more"], 200, args)
            self.assertEqual([g["type"][:8] for g in listed], [f"Type{k:03d}<" for k in range(len(listed))])
            self.assertTrue(all(len(g["type"]) == 12 * 1024 and g["count"] == 1 for g in listed), args)
        self.assertTrue(h.status()["agent"]["connected"])
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertNotIn("line too long", h.err.text())
        self.assertNotIn("malformed", h.err.text())

    # Ids come back byte for byte, whatever their number's size; a number
    # out of range in params is refused; no line holds Infinity or NaN.
    def test_ids_come_back_as_written_and_no_line_holds_infinity(self):
        ids = ["1e400", "-1e400", "18446744073709551616", "-0", "1.0", "1E2", '"\\u0041b"', "null", "7"]

        def check(v, method_ids):
            for method, raw in method_ids:
                v.send('{"jsonrpc":"2.0","method":"%s","id":%s}\n' % (method, raw))
                line = v.answers(1)[0]
                self.assertTrue(line.startswith(b'{"id":' + raw.encode() + b","), (method, raw, line[:80]))
                self.assertNotIn(b"Infinity", line)
                self.assertNotIn(b"NaN", line)

        record = os.path.join(tempfile.mkdtemp(prefix="dorv-harm-"), "run.rec")
        h = self.hosted([example("ticker"), "ticks", "3", "0", "wait"], host_args=("--record", record))
        h.connected()
        v = self.view(h)
        check(v, [(m, raw) for raw in ids for m in ("status", "result/get", "no/such")])
        v.send('{"jsonrpc":"1.0","method":"status","id":1e400}\n')
        self.assertTrue(v.answers(1)[0].startswith(b'{"id":1e400,'))
        v.send('{"jsonrpc":"2.0","method":"subscribe","id":5,"params":{"topics":["watches"],'
               '"watch_interval_ms":1e400}}\n')
        answer = v.answers(1)[0]
        self.assertEqual(json.loads(answer)["error"]["code"], -32602)
        h.send_line()
        self.assertEqual(h.finish(), 0)
        with open(record, "rb") as f:
            recorded = f.read()
        self.assertNotIn(b"Infinity", recorded)
        self.assertNotIn(b"NaN", recorded)

        fake = FakeHost([example("ticker"), "wait"])
        self.addCleanup(fake.close)
        check(View(sock=fake.conn), [(m, raw) for raw in ids for m in ("status", "no/such")])

    # The line caps hold to the byte, wherever the newline falls in a read.
    def test_line_caps_are_exact_on_both_sockets(self):
        cap = 64 * 1024
        head = '{"jsonrpc":"2.0","id":1,"method":"status"}'

        def exactly(n):
            return (head + " " * (n - len(head))).encode()

        h = self.hosted([example("ticker"), "ticks", "3", "0", "wait"])
        h.connected()
        fake = FakeHost([example("ticker"), "wait"])
        self.addCleanup(fake.close)
        for name, v in [("host", self.view(h)), ("agent", View(sock=fake.conn))]:
            with self.subTest(socket=name):
                v.send(exactly(cap) + b"\n" + rpc("status", id=2).encode() + b"\n")
                self.assertEqual([json.loads(a)["id"] for a in v.answers(2)], [1, 2])
                v.send(exactly(cap + 1) + b"\n" + rpc("status", id=3).encode() + b"\n")
                answer = json.loads(v.answers(1)[0])
                self.assertEqual(answer["error"]["code"], -32001)
                self.assertEqual(v.answers(1), [])  # and the connection closes
        h.send_line()
        self.assertEqual(h.finish(), 0)
        fake.proc.stdin.write(b"go\n")
        fake.proc.stdin.close()
        self.assertEqual(fake.proc.wait(timeout=15), 0)

    # Malformed lines from the program's side: each kind said once on
    # stderr and dropped; the followers go on to the end; the host ends
    # with the program's own status and removes its sockets.
    def test_malformed_agent_lines_are_said_once_and_the_host_ends_with_the_programs_status(self):
        script = fake_agent_script({"code/versions": {"loader": "yes", "versions": []},
                                    "frames/get": '{"state":5}'}, 7)
        record = script + ".rec"
        h = self.hosted([sys.executable, os.path.join(HERE, "fake_agent.py"), script],
                        host_args=("--keep", "--break", "--record", record))
        h.connected()
        followers = [subprocess.Popen([os.environ["DORV_HOST"], *args], env=h.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                     for args in (["watch", "-f"], ["results", "-f"], ["results", "-f", "--json"],
                                  ["heap", "-f"], ["status", "-f"], ["watch", "-f", "--json"])]
        for p in followers:
            self.addCleanup(lambda p=p: (p.poll() is None and p.kill(), p.wait()))
        wait_for("the bad lines", lambda: "bad lines sent" in h.out.text(), timeout=30)
        v = self.view(h)
        for method, code in [("code/versions", -32603), ("frames/get", -32603), ("status", None)]:
            v.send(rpc(method) + "\n")
            answer = json.loads(v.answers(1)[0])
            self.assertEqual(answer.get("error", {}).get("code"), code, answer)
        wait_for("the good result", lambda: h.status()["result_number"] == 1)
        h.send_line()
        wait_for("the end", lambda: h.status()["program"]["state"] == "exited")
        status = h.status()
        self.assertEqual(status["program"]["code"], 7)
        history = h.view_json("results", "--history")["results"]
        self.assertEqual([r["number"] for r in history], [1])
        self.assertEqual(h.view_json("watch")["watches"][0]["text"], "yes")
        for p in followers:
            out, err = p.communicate(timeout=15)
            self.assertEqual(p.returncode, 0, (p.args, err.decode()))
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 7)
        err = h.err.text()
        for kind in ("stopped", "exited", "trap", "result/new", "watch/changed", "heap/groups", "hello",
                     "no/such", "line", "answer to code/versions", "answer to frames/get"):
            self.assertEqual(err.count(f"ignored a malformed {kind} from"), 1, (kind, err))
        self.assertLess(len(err), 20000)  # no 900 KB string repeated on stderr
        self.assertNotIn("internal error", err)
        with open(record, "rb") as f:
            recorded = f.read()
        self.assertNotIn(b"Infinity", recorded)
        self.assertNotIn(b"x" * (900 * 1024), recorded)
        for path in (status["host_socket"], status["agent"]["socket"], os.path.dirname(status["agent"]["socket"])):
            self.assertFalse(os.path.exists(path), path)


class HarmWeb(unittest.TestCase):
    """The page's server, spoken to over plain TCP: no browser is needed to
    hold connections open."""

    def start(self):
        h = Hosted([example("ticker"), "ticks", "3", "0", "wait"], host_args=("--web",))
        self.addCleanup(h.close)
        m = wait_for("the page's address", lambda: re.search(r"page at http://127\.0\.0\.1:(\d+)/\?token=(\w+)",
                                                             h.err.text()))
        return h, int(m.group(1)), m.group(2)

    @staticmethod
    def get(port, token, keep=False):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET /?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Connection: {'keep-alive' if keep else 'close'}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                break
            head += chunk
        return s, head.split(b"\r\n", 1)[0].decode()

    def test_page_slots_are_held_only_by_connections_that_showed_the_token(self):
        h, port, token = self.start()
        idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(100)]
        self.addCleanup(lambda: [s.close() for s in idle])
        started = time.monotonic()
        s, status = self.get(port, token)
        s.close()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertLess(time.monotonic() - started, 1.5)
        # Each connection that sent nothing is closed within its 2 s (or
        # earlier, for a newer one); a head sent slowly past them is too.
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)
        slow.sendall(b"GET /?tok")
        for s in idle + [slow]:
            s.settimeout(6)
            self.assertEqual(s.recv(100), b"")
        self.assertLess(time.monotonic() - started, 8)
        slow.close()
        # 32 keep-alive connections that showed the token hold the 32 slots.
        held = [self.get(port, token, keep=True) for _ in range(32)]
        self.addCleanup(lambda: [s.close() for s, _ in held])
        self.assertEqual({status for _, status in held}, {"HTTP/1.1 200 OK"})
        s, status = self.get(port, token)
        s.close()
        self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
        held.pop()[0].close()
        s, status = wait_for("a free slot", lambda: (lambda r: r if r[1].endswith("200 OK") else r[0].close())(
            self.get(port, token)))
        s.close()
        h.send_line()
        self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
    else:
        unittest.main(verbosity=2)
