#!/usr/bin/env python3
"""A program that speaks for its own agent, run under `dorv-host run`, so that
the host's peer check passes and the host reads whatever it is sent:

    python3 fake_agent.py SCRIPT

SCRIPT is a JSON file: {"bad": [LINE, ...], "answers": {METHOD: RESULT},
"status": N, "hold": B}. The program connects to DORV_DEV_SOCK, says hello
and answers every request of the host (with answers[METHOD] as its result,
written as it is: a text is sent raw, anything else as JSON). Once the host
has subscribed it to watches and results (and, with hold, a line has come
on standard input) it writes each bad line, then a good result and a good
watch, and waits for a line on standard input; then it writes its exit and
ends with status N."""
import json
import os
import socket
import sys
import threading

script = json.load(open(sys.argv[1]))
conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(os.environ["DORV_DEV_SOCK"])
lock = threading.Lock()
subscribed = threading.Event()
topics = set()

STATUS = {"pid": os.getpid(), "protocol": 1, "watching": True, "watch_count": 1, "watch_overflowed": False,
          "result_number": 1, "registry": True, "registry_overflowed": False, "blocks_live": 0, "agent": {}}
GOOD = {"status": STATUS, "subscribe": {"topics": ["watches", "results"], "result_number": 0},
        "unsubscribe": {"topics": []}, "watch/get": {"watches": [], "overflowed": False},
        "result/get": {"number": 0, "text": ""}, "heap/get": {"live": True, "groups": [], "blocks": 0, "bytes": 0},
        "break/set": {"unhandled": False, "idle_ms": 15000}, "ping": {}}


def send(text):
    with lock:
        conn.sendall(text.encode() + b"\n")


def answer(request):
    method = request.get("method")
    if method == "subscribe":
        topics.update(request.get("params", {}).get("topics", []))
        if {"watches", "results"} <= topics:
            subscribed.set()
    result = script.get("answers", {}).get(method, GOOD.get(method, {}))
    body = result if isinstance(result, str) else json.dumps(result)
    send('{"jsonrpc":"2.0","id":%s,"result":%s}' % (json.dumps(request["id"]), body))


def serve():
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            request = json.loads(line)
            if "id" in request:
                answer(request)


threading.Thread(target=serve, daemon=True).start()
send(json.dumps({"jsonrpc": "2.0", "method": "hello", "params": {"protocol": 1, "pid": os.getpid()}}))
subscribed.wait(30)
if script.get("hold"):
    sys.stdin.readline()
for line in script["bad"]:
    send(line)
send(json.dumps({"jsonrpc": "2.0", "method": "result/new",
                 "params": {"number": 1, "len": 10, "clipped": False, "text": "still here", "missed": 0}}))
send(json.dumps({"jsonrpc": "2.0", "method": "watch/changed",
                 "params": {"watches": [{"index": 0, "name": "alive", "kind": "text", "text": "yes"}]}}))
print("bad lines sent", flush=True)
sys.stdin.readline()
send(json.dumps({"jsonrpc": "2.0", "method": "exited", "params": {"status": script["status"], "watches": [],
                                                                  "leaks": None}}))
conn.shutdown(socket.SHUT_WR)
sys.exit(script["status"])
