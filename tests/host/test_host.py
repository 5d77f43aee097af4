#!/usr/bin/env python3
"""dorv-host and the agent, driven as a user drives them: real processes, real
Unix sockets, each test starting the host (or playing it) itself and ending
what it started by pid. ctest runs one test per process:

    python3 test_host.py Host.test_name

Paths come from the environment that CMake sets: DORV_HOST, DORV_EXAMPLES,
DORV_PROGRAM (the plain build) and DORV_PROGRAM_DEV (its development build).
Every host gets a runtime directory of its own (XDG_RUNTIME_DIR), so tests
running side by side never find each other's hosts."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = os.environ.get("DORV_HOST", "")
EXAMPLES = os.environ.get("DORV_EXAMPLES", "")
PLAIN = os.environ.get("DORV_PROGRAM", "")
DEV = os.environ.get("DORV_PROGRAM_DEV", "")
SEVEN_LINES = "10\n5\n287454020\n17\n34\n51\n68\n"


def example(name):
    return os.path.join(EXAMPLES, name)


def wait_for(what, predicate, timeout=15.0, every=0.02):
    """predicate's first true value; a predicate that fails (a host not yet
    listening, say) counts as not yet, until the time is up."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except (AssertionError, ValueError, KeyError) as e:
            last = e
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last})")


def largest_first(group):
    """The order of heap groups and leak lines: bytes descending, then the type name."""
    return (-group["bytes"], group["type"].encode())


def end_process(proc, folder):
    """Ends proc by its pid if it still runs, closes its pipes and removes
    the scratch folder the test made for it. A host is asked first
    (SIGTERM, which it passes to its program and then follows it out), so
    that no program it started outlives the test holding the test's pipes;
    after a bound it is killed."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        pipe.close()
    shutil.rmtree(folder, ignore_errors=True)


class Stream(threading.Thread):
    """Collects a pipe's bytes as they come."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.data, self.lock = pipe, b"", threading.Lock()
        self.start()

    def run(self):
        for chunk in iter(lambda: self.pipe.read1(65536), b""):
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")


class Hosted:
    """`dorv-host run [host_args] -- argv` in a runtime directory of its own."""

    def __init__(self, argv, host_args=(), env=None, preexec=None):
        self.dir = tempfile.mkdtemp(prefix="dorv-host-test-")
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        self.env.pop("DORV_DEV_SOCK", None)
        self.env.update(env or {})
        self.proc = subprocess.Popen([HOST, "run", *host_args, "--", *argv], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec)
        self.out, self.err = Stream(self.proc.stdout), Stream(self.proc.stderr)

    def view(self, *args, check=True, timeout=15):
        done = subprocess.run([HOST, *args], env=self.env, capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            # A host that has gone says why in its own words.
            gone = self.proc.poll()
            host = "" if gone is None else f" (the host ended with {gone}; it said: {self.err.text()!r})"
            raise AssertionError(f"dorv-host {' '.join(args)} failed: {done.stderr.decode()}{host}")
        return done

    def view_json(self, *args):
        return json.loads(self.view(*args, "--json").stdout)

    def status(self):
        return self.view_json("status")

    def watch(self, name, until=lambda w: True):
        """The watch entry named name, once the program has set it (and until holds)."""
        return wait_for(f"the watch {name}",
                        lambda: (lambda w: w if w is not None and until(w) else None)(
                            watch_named(self.view_json("watch"), name)))

    def connected(self):
        return wait_for("the agent to connect", lambda: "connected" in self.err.text())

    def send_line(self, text="go"):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=30):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.proc.wait(timeout=timeout)
        self.out.join(5)
        self.err.join(5)
        return rc

    def close(self):
        end_process(self.proc, self.dir)


class Lines:
    """Whole lines off a socket, as bytes; None once the peer has ended."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def next(self):
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line


class FakeHost:
    """Plays the host's side of the program socket, to feed the agent bad input."""

    def __init__(self, argv):
        self.dir = tempfile.mkdtemp(prefix="dorv-agent-test-")
        os.chmod(self.dir, 0o700)
        self.path = os.path.join(self.dir, "agent.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.listener.settimeout(15)
        env = dict(os.environ, DORV_DEV_SOCK=self.path)
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out, self.err = Stream(self.proc.stdout), Stream(self.proc.stderr)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(15)
        self.lines = Lines(self.conn)
        hello = self.read()
        assert hello["method"] == "hello", hello

    def send(self, data):
        self.conn.sendall(data if isinstance(data, bytes) else data.encode())

    def read(self):
        line = self.lines.next()
        return None if line is None else json.loads(line)

    def reply(self, request):
        """Sends one line and returns the first message that is not a notification."""
        self.send(request + "\n")
        while True:
            message = self.read()
            if message is None or "method" not in message:
                return message

    def close(self):
        self.conn.close()
        self.listener.close()
        end_process(self.proc, self.dir)


def rpc(method, id=1, **params):
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params})


def watch_named(watches, name):
    for w in watches["watches"]:
        if w.get("name") == name:
            return w
    return None


class HostedCase(unittest.TestCase):
    """A case whose programs run under dorv-host, each ended with the case."""

    def hosted(self, argv, **kw):
        h = Hosted(argv, **kw)
        self.addCleanup(h.close)
        return h


class Host(HostedCase):

    def test_run_passes_the_program_through(self):
        h = self.hosted([DEV])
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), SEVEN_LINES)
        self.assertRegex(h.err.text(), r"dorv-host: program \d+ connected\n")

    def test_exit_status_and_stdin_pass_through(self):
        h = self.hosted([example("ticker"), "wait", "exit", "3"])
        h.connected()
        follower = subprocess.Popen([HOST, "status", "--follow", "--json"], env=h.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (follower.poll() is None and (follower.kill(), follower.wait()),
                                 follower.stdout.close(), follower.stderr.close()))
        fout = Stream(follower.stdout)
        wait_for("the first status", lambda: fout.text().endswith("\n"))
        h.send_line()
        self.assertEqual(h.finish(), 3)
        self.assertEqual(follower.wait(timeout=15), 0)
        fout.join(5)
        first, last = [json.loads(line) for line in fout.text().splitlines()]
        self.assertEqual(first["program"]["state"], "running")
        self.assertEqual((last["method"], last["params"]["code"]), ("exited", 3))

    def test_run_replaces_no_file_that_is_not_a_socket(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        precious = os.path.join(scratch, "precious")
        with open(precious, "w") as f:
            f.write("keep me")
        done = subprocess.run([HOST, "run", "--socket", precious, "--", DEV], capture_output=True, text=True,
                              env=dict(os.environ, XDG_RUNTIME_DIR=scratch))
        self.assertEqual(done.returncode, 125)  # the host's own failure, not the program's
        self.assertIn("exists and is not a socket", done.stderr)
        self.assertEqual(done.stdout, "")  # the program was not started
        self.assertEqual(open(precious).read(), "keep me")

    def test_development_build_without_a_host_equals_the_plain_one(self):
        plain = subprocess.run([PLAIN], capture_output=True)
        for env in ({}, {"DORV_DEV_SOCK": ""}):
            dev = subprocess.run([DEV], capture_output=True,
                                 env={k: v for k, v in dict(os.environ, **env).items()
                                      if k != "DORV_DEV_SOCK" or env})
            self.assertEqual((dev.returncode, dev.stdout, dev.stderr),
                             (plain.returncode, plain.stdout, plain.stderr))
        self.assertEqual(plain.stdout.decode(), SEVEN_LINES)

    def test_help_lists_every_subcommand(self):
        done = subprocess.run([HOST, "--help"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0)
        commands = ("run", "watch", "results", "heap", "status", "stack", "pause", "continue", "restart",
                    "reload", "tui", "replay", "dap")
        for command in commands:
            self.assertRegex(done.stdout, rf"\n  {command}\b")
        self.assertIn("exit status", done.stdout)
        for command in commands:  # each its own help, with its exit statuses
            own = subprocess.run([HOST, command, "--help"], capture_output=True, text=True)
            self.assertEqual((own.returncode, own.stderr), (0, ""), command)
            self.assertTrue(own.stdout.startswith(f"usage: dorv-host {command}"), own.stdout)
            self.assertIn("exit status:", own.stdout)
            self.assertEqual(subprocess.run([HOST, "help", command], capture_output=True, text=True).stdout,
                             own.stdout)
        version = subprocess.run([HOST, "--version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^dorv-host \d+\.\d+\.\d+\n$")

    def test_usage_errors_say_what_is_wrong_with_status_2_and_change_nothing(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        env = dict(os.environ, XDG_RUNTIME_DIR=scratch)
        cases = [
            (["frobnicate"], "dorv-host: unknown command frobnicate"),
            (["--frobnicate"], "dorv-host: unknown option --frobnicate"),
            ([], "usage: dorv-host COMMAND"),
            (["run", "--record"], "dorv-host run: --record needs a value (FILE)"),
            (["run", "--record", "--", "/bin/true"], "dorv-host run: --record needs a value (FILE)"),
            (["run", "--socket", "--keep", "/bin/true"], "dorv-host run: --socket needs a value (PATH)"),
            (["run", "--frobnicate", "/bin/true"], "dorv-host run: unknown option --frobnicate"),
            (["run"], "dorv-host run: no program given"),
            (["run", "--web=http", "--", "/bin/true"], "--web takes a port from 1 to 65535, not http"),
            (["watch", "--interval"], "dorv-host watch: --interval needs a value (MS)"),
            (["watch", "--interval=0"], "takes milliseconds from 1 to 5000, not 0"),
            (["watch", "extra"], "dorv-host watch: unexpected argument extra"),
            (["pause", "--follow"], "dorv-host pause: unknown option --follow"),
            (["restart"], "dorv-host restart: NAME|N is required"),
            (["restart", "a", "b"], "dorv-host restart: unexpected argument b"),
            (["reload", "--wait"], "dorv-host reload: MODULE.vN.so is required"),
            (["replay", "--speed", "-1", "x.jsonl"], "takes a factor from 0 (no waiting) to 1000, not -1"),
            (["dap", "x"], "dorv-host dap: unexpected argument x"),
            (["tui", "--json"], "dorv-host tui: unknown option --json"),
        ]
        for argv, said in cases:
            done = subprocess.run([HOST, *argv], capture_output=True, text=True, cwd=scratch, env=env, timeout=10)
            self.assertEqual((done.returncode, done.stdout), (2, ""), argv)
            self.assertIn(said, done.stderr, argv)
        self.assertEqual(os.listdir(scratch), [])  # no file "--", no socket, nothing started

    def test_options_end_at_the_program_or_at_the_double_dash(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        env = dict(os.environ, XDG_RUNTIME_DIR=scratch)
        record = os.path.join(scratch, "run.jsonl")
        cases = [  # the host's words, then what echo printed
            (["--record=" + record, "/bin/echo", "--break", "--", "-x"], "--break -- -x\n"),
            (["--record", record, "--", "/bin/echo", "x", "--help"], "x --help\n"),
            (["--", "/bin/echo", "--record"], "--record\n"),
        ]
        for argv, printed in cases:
            done = subprocess.run([HOST, "run", *argv], capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual((done.returncode, done.stdout), (0, printed), argv)
        self.assertEqual(json.loads(open(record).readline())["params"]["argv"], ["/bin/echo", "x", "--help"])
        missing = subprocess.run([HOST, "run", "--", os.path.join(scratch, "missing")], capture_output=True,
                                 text=True, env=env, timeout=30)
        self.assertEqual(missing.returncode, 127)  # the program could not be started
        self.assertIn("cannot start", missing.stderr)

    def test_statistics_watch_and_its_reset(self):
        h = self.hosted([example("ticker"), "sample", "1", "2", "4", "text", "mood", "héllo",
                         "wait", "sample", "7", "wait"])
        h.connected()
        mood = h.watch("mood")  # set after the samples
        self.assertEqual((mood["kind"], mood["text"]), ("text", '"héllo"'))
        samples = watch_named(h.view_json("watch"), "samples")
        self.assertEqual(samples["kind"], "stats")
        self.assertEqual((samples["n"], samples["min"], samples["max"], samples["last"]), (3, 1, 4, 4))
        self.assertEqual(samples["mean"], 7 / 3)  # the line rounds it; the number does not
        self.assertEqual(samples["text"], "n=3  min=1  max=4  last=4  mean=2.3333")

        h.view("watch", "--reset")
        h.send_line()
        after = h.watch("samples", until=lambda w: w["n"] == 1)
        self.assertEqual([after[k] for k in ("n", "min", "max", "last", "mean")], [1, 7, 7, 7, 7])
        text = h.view("watch").stdout.decode()
        self.assertRegex(text, r"samples +n=1  min=7  max=7  last=7  mean=7\n")
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_statistics_reach_the_views_as_the_numbers_the_program_gathered(self):
        # The statistics line rounds to four decimals (min=0.0000) and a text
        # form would cap the magnitude; the numbers travel as they are.
        h = self.hosted([example("ticker"), "sample", "1.5e-5", "1e300", "wait"])
        h.connected()
        samples = watch_named(h.view_json("watch"), "samples")
        self.assertEqual(samples["kind"], "stats")
        self.assertEqual([samples[k] for k in ("n", "min", "max", "last", "sum", "mean")],
                         [2, 1.5e-5, 1e300, 1e300, 1.5e-5 + 1e300, (1.5e-5 + 1e300) / 2])
        self.assertIn("min=0.0000", samples["text"])
        self.assertIsInstance(samples["read_ms"], int)
        self.assertLessEqual(abs(samples["read_ms"] / 1000 - time.time()), 60)
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_watch_text_that_is_not_utf8_travels_as_base64(self):
        h = self.hosted([example("ticker"), "text", "raw", "caf\udce9", "wait"],
                        env={"PYTHONIOENCODING": "utf-8"})
        h.connected()
        raw = h.watch("raw")
        self.assertNotIn("text", raw)
        import base64
        self.assertEqual(base64.b64decode(raw["text_base64"]), b'"caf\xe9"')
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_results_followed_as_they_come(self):
        h = self.hosted([example("ticker"), "wait", "results", "100", "wait"])
        h.connected()
        follower = subprocess.Popen([HOST, "results", "--follow", "--json", "--interval", "1"], env=h.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (follower.poll() is None and (follower.kill(), follower.wait()),
                                 follower.stdout.close(), follower.stderr.close()))
        fout, ferr = Stream(follower.stdout), Stream(follower.stderr)
        wait_for("the follower to subscribe", lambda: "following results" in ferr.text())
        h.send_line()
        wait_for("the hundredth result", lambda: h.view_json("results")["number"] == 100)
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertEqual(follower.wait(timeout=15), 0)
        fout.join(5)
        messages = [json.loads(line) for line in fout.text().splitlines()]
        results = [m["params"] for m in messages if m["method"] == "result/new"]
        self.assertEqual(messages[-1]["method"], "exited")
        self.assertTrue(results)
        numbers = [r["number"] for r in results]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(numbers[-1], 100)
        for r in results:
            self.assertEqual(r["text"], f"result {r['number']}")
        self.assertEqual(sum(r["missed"] for r in results) + len(results), 100)

    def test_watches_and_heap_followed_until_the_end(self):
        h = self.hosted([example("ticker"), "wait", "ticks", "40", "10"])
        h.connected()
        watcher = subprocess.Popen([HOST, "watch", "--follow", "--json", "--interval", "5"], env=h.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        heap = subprocess.Popen([HOST, "heap", "--follow"], env=h.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        for p in (watcher, heap):
            self.addCleanup(lambda p=p: (p.poll() is None and (p.kill(), p.wait()), p.stdout.close(),
                                         p.stderr.close()))
        wout, hout = Stream(watcher.stdout), Stream(heap.stdout)
        wait_for("both views to start", lambda: wout.text() and "in all" in hout.text())
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertEqual((watcher.wait(timeout=15), heap.wait(timeout=15)), (0, 0))
        wout.join(5)
        messages = [json.loads(line) for line in wout.text().splitlines()]
        self.assertEqual(messages[-1]["method"], "exited")
        self.assertEqual(messages[-1]["params"]["code"], 0)
        ticks = [int(w["text"]) for m in messages if m["method"] == "watch/changed"
                 for w in m["params"]["watches"] if w["name"] == "tick"]
        self.assertGreater(len(ticks), 3)  # 40 ticks 10 ms apart, read every 5 ms
        self.assertEqual(ticks, sorted(ticks))
        self.assertEqual(ticks[-1], 40)
        last = watch_named(messages[-1]["params"], "frame-ms")
        self.assertEqual((last["n"], last["min"], last["max"]), (40, 16, 20))
        hout.join(5)
        self.assertIn(" blocks       bytes  type\n", hout.text())

    def test_a_termination_reaches_the_program(self):
        h = self.hosted([example("ticker"), "ticks", "100000", "10"])
        h.connected()
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 128 + signal.SIGTERM)
        self.assertIn("ended with status 143", h.err.text())

    def test_a_long_result_arrives_clipped_as_the_runtime_clips_it(self):
        h = self.hosted([example("ticker"), "result-bytes", "5000", "wait"])
        h.connected()
        r = wait_for("the result", lambda: (lambda r: r if r["number"] == 1 else None)(h.view_json("results")))
        self.assertEqual((r["number"], r["len"], r["clipped"]), (1, 4096, True))
        self.assertEqual(r["text"], "x" * 4093 + "...")
        self.assertEqual(h.view("results").stdout.decode(), "[1] " + "x" * 4093 + "...\n")
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_heap_groups_match_what_was_allocated_and_the_leak_report(self):
        h = self.hosted([example("allocs"), "wait"], env={"DORV_DEV_LEAKS": "1"})
        h.connected()
        wait_for("the allocations", lambda: h.out.text().count("freed") == 2)
        held = {}  # type -> [count, bytes or None]
        for line in h.out.text().splitlines():
            what, type_name, size = line.split()
            entry = held.setdefault(type_name, [0, 0])
            step = 1 if what == "noted" else -1
            entry[0] += step
            entry[1] = None if size == "map" else entry[1] + step * int(size)
        listing = h.view_json("heap")["groups"]
        self.assertEqual(listing, sorted(listing, key=largest_first))
        live = {g["type"]: g for g in listing}
        self.assertEqual(set(live), set(held))
        for type_name, (count, size) in held.items():
            self.assertEqual(live[type_name]["count"], count, type_name)
            if size is not None:
                self.assertEqual(live[type_name]["bytes"], size, type_name)
        every_listing = h.view_json("heap", "--all")["groups"]
        self.assertEqual(every_listing, sorted(every_listing, key=largest_first))
        every = {g["type"]: g["count"] for g in every_listing}
        self.assertEqual(every, {"Vec<i64>": 3, "Vec<Point>": 1, "Map<i64,f64>": 2})

        h.send_line()
        self.assertEqual(h.finish(), 0)
        err = h.err.text().splitlines()
        runtime = [line[len("dorv: "):] for line in err if line.startswith("dorv: ")]
        ours = [line[len("dorv-host: "):] for line in err
                if line.startswith("dorv-host: ") and "connected" not in line]
        self.assertTrue(runtime)
        # The same lines; the runtime's in the registry's order, the host's
        # largest first, in the order of the heap view.
        self.assertEqual(ours[0], runtime[0])
        self.assertEqual(sorted(ours[1:]), sorted(runtime[1:]))
        self.assertEqual([line.split()[2] for line in ours[1:]], [g["type"] for g in listing])
        self.assertEqual(len(runtime), 1 + len(held))

    def test_a_trap_is_reported_with_the_last_watches(self):
        record = os.path.join(tempfile.mkdtemp(), "record.jsonl")
        self.addCleanup(shutil.rmtree, os.path.dirname(record), True)
        h = self.hosted([example("trap")], host_args=("--keep", "--record", record))
        status = wait_for("the trap", lambda: (lambda s: s if s["program"]["state"] == "trapped" else None)(h.status()))
        self.assertEqual(status["program"]["code"], 134)
        self.assertEqual(status["program"]["trap"]["name"], "NoFreeAll")
        self.assertFalse(os.path.exists(status["agent"]["socket"]))  # removed by the runtime
        err = wait_for("the host's report", lambda: (lambda e: e if "attempts = 1" in e else None)(h.err.text()))
        self.assertIn("dorv-host: the program trapped: NoFreeAll\n", err)
        self.assertIn('dorv-host:   stage = "about to release the heap"\n', err)
        self.assertIn("dorv-host:   attempts = 1\n", err)
        self.assertIn("this allocator does not offer free-all", err)  # the runtime's own report
        # After the crash the host still answers from what it kept.
        self.assertEqual(watch_named(h.view_json("watch"), "attempts")["text"], "1")
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 134)
        self.assertEqual(h.out.text(), "releasing\n")
        events = [json.loads(line)["method"] for line in open(record)]
        self.assertIn("hello", events)
        self.assertLess(events.index("trap"), events.index("exited"))

    def test_a_record_that_cannot_be_written_is_said_and_the_run_goes_on(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        limited = os.path.join(folder, "limited.jsonl")

        def limit_file_size():
            # A file size limit, as a nearly full disk: the record's writes
            # stop part-way through a line. The host ignores the signal
            # that comes with it, as it would inherit that disposition.
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))

        for record, preexec, why in (("/dev/full", None, "No space left on device"),
                                     (limited, limit_file_size, "File too large")):
            with self.subTest(record=record):
                h = Hosted([example("ticker"), "ticks", "40", "0", "wait"], host_args=("--record", record),
                           preexec=preexec)
                self.addCleanup(h.close)
                said = f"cannot write the record {record}: {why}; the run goes on without it"
                # Said at once, while the program still waits for its line.
                wait_for("the write error", lambda: said in h.err.text())
                self.assertIsNone(h.proc.poll())
                h.send_line()
                self.assertEqual(h.finish(), 0)
                self.assertIn("ticked 40", h.out.text())
                last = h.err.text().splitlines()[-1]
                self.assertEqual(last, f"dorv-host: the record {record} is incomplete: it ends where writing it "
                                       f"failed ({why})")
                if record == limited:
                    # What was written ends with its last whole line, and replays as it is.
                    with open(limited, "rb") as f:
                        data = f.read()
                    self.assertTrue(data.endswith(b"\n") and 0 < len(data) <= 600, data[-80:])
                    for line in data.splitlines():
                        json.loads(line)
                    done = subprocess.run([HOST, "replay", limited, "--strict", "--speed", "0"], env=h.env,
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_program_keeps_its_terminal_unless_its_output_is_wanted(self):
        import pty
        probe = ["sh", "-c", "for fd in 0 1 2; do if [ -t $fd ]; then printf 't'; else printf 'p'; fi; done; echo"]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, XDG_RUNTIME_DIR=folder)
        os.chmod(folder, 0o700)
        # (the host's options, what the program finds on fds 0, 1 and 2)
        for options, seen in (((), "ttt"), (("--record", os.path.join(folder, "r.jsonl")), "tpp")):
            with self.subTest(options=options):
                master, slave = pty.openpty()
                proc = subprocess.Popen([HOST, "run", *options, "--", *probe], env=env, stdin=slave, stdout=slave,
                                        stderr=slave)
                os.close(slave)
                self.addCleanup(lambda p=proc: p.poll() is None and (os.kill(p.pid, signal.SIGKILL), p.wait()))
                said = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the terminal's last writer has gone
                        break
                    if not chunk:
                        break
                    said += chunk
                os.close(master)
                self.assertEqual(proc.wait(timeout=30), 0, said)
                self.assertIn(seen, said.decode().split(), said)

    def test_a_reader_that_goes_away_ends_the_run_at_once(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, XDG_RUNTIME_DIR=folder)
        os.chmod(folder, 0o700)
        for options in ((), ("--record", os.path.join(folder, "r.jsonl"))):
            with self.subTest(options=options):
                started = time.monotonic()
                done = subprocess.run(["sh", "-c", '"$@" | head -1', "sh", HOST, "run", *options, "--", "yes"],
                                      env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.stdout, "y\n")
                self.assertLess(time.monotonic() - started, 20)
                self.assertIn("ended with status 141", done.stderr)  # as yes | head -1 ends yes

    def test_short_programs_run_side_by_side_are_each_heard(self):
        """A program that ends at once, its connection accepted in the same
        turn of the host's loop as its streams' end is read: the host still
        takes its hello and its leak report before it says the end (it once
        said the program never connected). Many side by side on a loaded
        machine make that turn likely; alone it is rare."""
        for round in range(2):
            hosts = [Hosted([example("allocs")]) for _ in range(24)]
            for h in hosts:
                self.addCleanup(h.close)
            for k, h in enumerate(hosts):
                self.assertEqual(h.finish(), 0, k)
                err = h.err.text()
                self.assertNotIn("never connected", err, (round, k))
                self.assertRegex(err, r"program \d+ connected", (round, k))
                self.assertRegex(err, r"\d+ blocks still held at exit", (round, k))

    def test_the_hosts_death_leaves_the_program_its_output_and_its_status(self):
        import ctypes
        # Orphans of the host come to this test, which can then wait for them.
        self.assertEqual(ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0), 0)  # PR_SET_CHILD_SUBREAPER
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        report = "examples/bounds.c:lookup: index 5 is out of bounds for length 3\n"
        for options in ((), ("--record", os.path.join(folder, "r.jsonl"))):
            with self.subTest(options=options):
                h = Hosted([example("bounds")], host_args=("--break", *options))
                self.addCleanup(h.close)
                wait_for("the stop", lambda: "restart? (a name or number" in h.err.text())
                pid = h.status()["program"]["pid"]
                os.kill(h.proc.pid, signal.SIGKILL)  # the host dies while the program is stopped
                h.proc.wait()
                # The program finds its link gone, goes on without a restart,
                # and the runtime reports the error and ends as it would alone.
                _, status = os.waitpid(pid, 0)
                self.assertTrue(os.WIFEXITED(status), f"the program ended with signal {os.WTERMSIG(status)}")
                self.assertEqual(os.WEXITSTATUS(status), 134)
                h.err.join(30)
                self.assertIn(report, h.err.text())
                self.assertIn("looking up 5 in 3 elements\n", h.out.text())
        # The keeper of a recorded run's output ends once the streams drained.
        def no_child_left():
            try:
                os.waitpid(-1, os.WNOHANG)  # reaps one that has ended
                return False
            except ChildProcessError:
                return True
        wait_for("no child left", no_child_left)

    def test_a_normal_exit_leaves_the_socket_to_the_host(self):
        h = self.hosted([example("ticker"), "ticks", "2", "0"], host_args=("--keep",))
        status = wait_for("the exit", lambda: (lambda s: s if s["program"]["state"] == "exited" else None)(h.status()))
        self.assertEqual(status["program"]["code"], 0)
        self.assertTrue(os.path.exists(status["agent"]["socket"]))
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 0)
        self.assertFalse(os.path.exists(os.path.dirname(status["agent"]["socket"])))

    def test_a_full_watch_table_is_still_said_after_the_end(self):
        names = [arg for k in range(65) for arg in ("text", f"w{k}", str(k))]
        h = self.hosted([example("ticker"), *names, "wait"], host_args=("--keep",))
        h.connected()
        running = h.view_json("watch")
        self.assertEqual((len(running["watches"]), running["overflowed"]), (64, True))
        h.send_line()
        wait_for("the exit", lambda: h.status()["program"]["state"] == "exited")
        ended = h.view_json("watch")  # answered by the host from what it kept
        self.assertEqual((len(ended["watches"]), ended["overflowed"]), (64, True))
        os.kill(h.proc.pid, signal.SIGTERM)
        self.assertEqual(h.finish(), 0)

    def test_peers_other_than_the_program_are_refused(self):
        h = self.hosted([example("ticker"), "wait"])
        h.connected()
        status = h.status()
        agent_path, host_path = status["agent"]["socket"], status["host_socket"]
        # Same user, another pid: the host closes the connection.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(agent_path)
        self.assertEqual(s.recv(100), b"")
        s.close()
        wait_for("the refusal", lambda: f"refused a connection from pid {os.getpid()}" in h.err.text())
        if os.getuid() == 0:
            # Another uid: with the directories opened up the kernel lets it
            # connect, and the credential check refuses it.
            opened = [h.dir, os.path.dirname(host_path), os.path.dirname(agent_path)]
            for d in opened:
                os.chmod(d, 0o711)
            os.chmod(agent_path, 0o777)
            os.chmod(host_path, 0o777)
            for path in (agent_path, host_path):
                self.assertEqual(self.connect_as_nobody(path), "closed")
            wait_for("both refusals", lambda: "(uid 65534)" in h.err.text() and
                     "refused a view of uid 65534" in h.err.text())
            for d in opened:
                os.chmod(d, 0o700)
        self.assertTrue(h.status()["agent"]["connected"])
        h.send_line()
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "ticked 0\n")

    @staticmethod
    def connect_as_nobody(path):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(path)
                s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"status"}\n')
                answer = b"closed" if s.recv(100) == b"" else b"answered"
            except (ConnectionResetError, BrokenPipeError):
                answer = b"closed"  # closed while the request was on its way
            except OSError as e:
                answer = f"error {e}".encode()
            os.write(w, answer)
            os._exit(0)
        os.close(w)
        answer = os.read(r, 200).decode()
        os.close(r)
        os.waitpid(pid, 0)
        return answer

    def test_bad_input_to_the_agent_gets_errors_and_the_program_goes_on(self):
        fake = FakeHost([example("ticker"), "wait"])
        self.addCleanup(fake.close)
        cases = [
            ("not json", None, -32700),
            ("[1, 2]", None, -32600),
            ('{"jsonrpc": "1.0", "id": 4, "method": "status"}', 4, -32600),
            ('{"jsonrpc": "2.0", "id": {"a": 1}, "method": "status"}', None, -32600),
            ('{"jsonrpc": "2.0", "id": 5, "method": 7}', 5, -32600),
            ('{"jsonrpc": "2.0", "id": 6, "method": "status", "params": [1]}', 6, -32600),
            (rpc("no/such", id=7), 7, -32601),
            (rpc("heap/get", id=8, live="yes"), 8, -32602),
            (rpc("subscribe", id=9, topics="watches"), 9, -32602),
            (rpc("subscribe", id=10, topics=["everything"]), 10, -32602),
            (rpc("subscribe", id=11, topics=["watches"], watch_interval_ms="fast"), 11, -32602),
        ]
        for line, id, code in cases:
            answer = fake.reply(line)
            self.assertEqual((answer["id"], answer["error"]["code"]), (id, code), line)
        self.assertEqual(fake.reply(rpc("status", id=12))["result"]["pid"], fake.proc.pid)
        fake.send(b"x" * 200000)  # no newline: past the line cap
        answer = fake.read()
        self.assertEqual(answer["error"]["code"], -32001)
        self.assertIsNone(fake.read())  # and the connection closes
        fake.proc.stdin.write(b"go\n")
        fake.proc.stdin.close()
        self.assertEqual(fake.proc.wait(timeout=15), 0)
        fake.out.join(5)
        self.assertEqual(fake.out.text(), "ticked 0\n")

    def test_requests_still_coming_as_the_program_exits_do_no_harm(self):
        """The agent's thread may be answering a request while the program's
        exit handlers run; what it uses then must still be there (under the
        sanitizers a freed table was read this way, and the program ended
        with status 1)."""
        for round in range(10):
            fake = FakeHost([example("ticker"), "wait"])
            self.addCleanup(fake.close)
            stop = threading.Event()

            def flood(fake=fake, stop=stop):
                line = (rpc("status", id=1) + "\n").encode() * 50
                end = time.monotonic() + 20
                try:
                    while not stop.is_set() and time.monotonic() < end:
                        fake.conn.sendall(line)
                except OSError:
                    pass  # the program has gone

            def drain(fake=fake):
                try:
                    while fake.conn.recv(1 << 20):
                        pass
                except OSError:
                    pass

            self.assertEqual(fake.reply(rpc("status", id=2))["result"]["pid"], fake.proc.pid)
            threads = [threading.Thread(target=flood, daemon=True), threading.Thread(target=drain, daemon=True)]
            for t in threads:
                t.start()
            fake.proc.stdin.write(b"go\n")
            fake.proc.stdin.close()
            code = fake.proc.wait(timeout=30)
            stop.set()
            for t in threads:
                t.join(30)
            fake.err.join(5)
            self.assertEqual((code, fake.err.text()), (0, ""), round)

    def test_every_method_of_the_protocols_table_has_its_handler(self):
        # describe gives protocol/methods.h's table; each request in it is
        # answered by its side with something other than "no such method".
        h = self.hosted([example("ticker"), "wait"])
        h.connected()
        v = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        v.settimeout(10)
        v.connect(h.status()["host_socket"])
        reader = v.makefile("rb")

        def ask(method, id):
            v.sendall((rpc(method, id=id) + "\n").encode())
            while "method" in (message := json.loads(reader.readline())):
                pass
            return message

        table = ask("describe", 0)["result"]["messages"]
        self.assertIn({"name": "watch_interval_ms", "min": 5, "max": 1000, "default": 33},
                      next(m for m in table if m["name"] == "subscribe" and m["role"] == "agent")["params"])
        fake = FakeHost([example("ticker"), "wait"])
        self.addCleanup(fake.close)
        for k, m in enumerate(table, 1):
            if m["role"] == "agent":
                answer = fake.reply(rpc(m["name"], id=k))
            elif m["role"] in ("host", "relayed") and m["name"] != "replay/step":  # that one: a replay's page
                answer = ask(m["name"], k)
            else:
                continue
            self.assertNotEqual(answer.get("error", {}).get("code"), -32601, m)
        v.close()
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_a_host_that_never_reads_costs_the_program_nothing(self):
        fake = FakeHost([example("ticker"), "for", "3"])
        self.addCleanup(fake.close)
        fake.send(rpc("subscribe", topics=["watches", "results", "heap"], watch_interval_ms=5,
                      result_interval_ms=1, heap_interval_ms=50) + "\n")
        started = time.monotonic()
        self.assertEqual(fake.proc.wait(timeout=30), 0)  # nothing was read
        self.assertLess(time.monotonic() - started, 3 + 5)
        fake.out.join(5)
        lines = fake.out.text().splitlines()
        self.assertEqual(lines[:-1], [f"line {k}" for k in range(1, len(lines))])
        self.assertRegex(lines[-1], r"ticked \d+")

    def test_bad_input_to_the_host_and_a_view_that_never_reads(self):
        h = self.hosted([example("ticker"), "wait", "for", "2"])
        h.connected()
        path = h.status()["host_socket"]
        v = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        v.settimeout(10)
        v.connect(path)
        buf = b""

        def answer(line):
            nonlocal buf
            v.sendall(line.encode() + b"\n")
            while True:
                while b"\n" not in buf:
                    chunk = v.recv(65536)
                    if not chunk:
                        return None
                    buf += chunk
                raw, buf = buf.split(b"\n", 1)
                message = json.loads(raw)
                if "method" not in message:
                    return message

        for line, code in [("{", -32700), ('{"jsonrpc":"2.0","id":1}', -32600), (rpc("nope"), -32601),
                           (rpc("subscribe", topics=[1]), -32602), (rpc("heap/get", live=3), -32602),
                           (rpc("result/history", after=-1), -32602),
                           (rpc("subscribe", topics=["watches"], watch_interval_ms=0), -32602)]:
            self.assertEqual(answer(line)["error"]["code"], code, line)
        self.assertEqual(answer(rpc("result/get"))["result"]["number"], 0)
        # A view that subscribes to everything and never reads again.
        lazy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lazy.connect(path)
        lazy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        lazy.sendall((rpc("subscribe", topics=["watches", "results", "heap", "output"], watch_interval_ms=5,
                          result_interval_ms=1) + "\n").encode())
        h.send_line()
        self.assertEqual(h.finish(), 0)
        lines = h.out.text().splitlines()
        self.assertEqual(lines[:-1], [f"line {k}" for k in range(1, len(lines))])
        # The huge line to the host: an error, then the connection closes.
        lazy.close()
        v.close()


class HostConcurrency(unittest.TestCase):
    def test_stress(self):
        """The ticker writes as fast as it can while a client subscribes,
        unsubscribes and asks for everything in a loop."""
        h = Hosted([example("ticker"), "for", "4"])
        self.addCleanup(h.close)
        h.connected()
        path = h.status()["host_socket"]
        rss = []
        pid = h.status()["program"]["pid"]

        def sample_rss():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            rss.append(int(line.split()[1]))
            except OSError:
                pass

        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        f = s.makefile("rwb")
        requests = [rpc("subscribe", topics=["watches", "results", "heap", "output"], watch_interval_ms=5,
                        result_interval_ms=1, heap_interval_ms=50),
                    rpc("watch/get"), rpc("result/get"), rpc("heap/get", live=False), rpc("status"),
                    rpc("watch/reset"), rpc("unsubscribe")]
        answered = 0
        queued = []
        end = time.monotonic() + 3.5
        next_sample = time.monotonic() + 1
        closed = False
        # The program's 4 s began before the loop's 3.5 s: on a loaded machine
        # it may end first, and the host with it, closing this connection.
        while time.monotonic() < end and not closed:
            try:
                for line in requests:
                    f.write(line.encode() + b"\n")
                    f.flush()
                    while True:
                        raw = f.readline()
                        if not raw:
                            closed = True
                            break
                        message = json.loads(raw)
                        if "method" in message:
                            continue
                        answered += 1
                        result = message.get("result") or {}
                        if "agent_status" in result:
                            queued.append(result["agent_status"]["agent"])
                        break
                    if closed:
                        break
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            if closed:
                # Only the end closes a view: the host has reaped its program by then.
                state = ""
                try:
                    with open(f"/proc/{pid}/stat") as stat:
                        state = stat.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    state = "gone"
                self.assertIn(state, ("gone", "Z"), "the host closed a view while its program ran")
            if time.monotonic() > next_sample:
                sample_rss()
                next_sample += 1
        try:
            s.close()
        except OSError:
            pass
        self.assertEqual(h.finish(), 0)
        err = h.err.text()
        self.assertNotIn("ThreadSanitizer", err)
        self.assertNotIn("ERROR", err)
        lines = h.out.text().splitlines()
        self.assertEqual(lines[:-1], [f"line {k}" for k in range(1, len(lines))])
        self.assertRegex(lines[-1], r"ticked \d+")
        self.assertGreater(answered, 50)
        for q in queued:
            self.assertLessEqual(q["queued_bytes"], q["queue_cap"] + 65536)
        if len(rss) >= 2:
            self.assertLess(rss[-1] - rss[0], 64 * 1024, rss)  # KiB: no history in the program


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
