"""A small Debug Adapter Protocol client, standard library only: it starts
`dorv-host dap`, frames requests with Content-Length headers, and collects
responses and events as they come on a reader thread."""
import json
import os
import queue
import signal
import subprocess
import threading
import time


class DapClient:
    def __init__(self, host, env):
        self.proc = subprocess.Popen([host, "dap"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.seq = 1
        self.messages = queue.Queue()
        self.events = []  # every event, in order
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        out = self.proc.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    self.messages.put(None)
                    return
                line = line.strip()
                if not line:
                    break
                name, _, value = line.partition(b":")
                if name.lower() == b"content-length":
                    length = int(value)
            message = json.loads(out.read(length))
            if message["type"] == "event":
                self.events.append(message)
            self.messages.put(message)

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.stderr += chunk

    def send(self, command, **arguments):
        seq = self.seq
        self.seq += 1
        body = json.dumps({"seq": seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()
        return seq

    def next(self, timeout=20):
        message = self.messages.get(timeout=timeout)
        if message is None:
            raise AssertionError("the adapter closed its output")
        return message

    def request(self, command, timeout=20, **arguments):
        """Sends a request and returns its response; events that come first stay in self.events."""
        seq = self.send(command, **arguments)
        end = time.monotonic() + timeout
        while True:
            message = self.next(max(0.1, end - time.monotonic()))
            if message["type"] == "response" and message["request_seq"] == seq:
                return message

    def wait_event(self, name, timeout=20, after=0):
        """The first event called name at or past index after of self.events."""
        end = time.monotonic() + timeout
        while True:
            for k, e in enumerate(self.events[after:], after):
                if e["event"] == name:
                    return k, e
            if time.monotonic() > end:
                raise AssertionError(f"no {name} event; got {[e['event'] for e in self.events]}")
            try:
                if self.next(0.05) is None:
                    pass
            except queue.Empty:
                pass

    def output(self, category=None):
        return "".join(e["body"]["output"] for e in self.events
                       if e["event"] == "output" and (category is None or e["body"]["category"] == category))

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass
