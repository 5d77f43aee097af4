#!/usr/bin/python3
"""The web page of dorv-host, driven as a user drives it: the host started
with --web, Debian's chromium headless (through chromedriver and Selenium)
loading the printed address, and a small WebSocket client of our own for the
bad input a browser would never send. Every connection goes to 127.0.0.1.
Run by ctest with Debian's python3 (Selenium is its python3-selenium):

    /usr/bin/python3 test_web.py Web.test_name

Screenshots go to DORV_ARTEFACTS (a folder under the build tree)."""
import base64
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host import HOST, Hosted, example, wait_for  # noqa: E402

ARTEFACTS = os.environ.get("DORV_ARTEFACTS", "")


def page_address(hosted):
    line = wait_for("the page's address", lambda: re.search(r"page at (http://127\.0\.0\.1:(\d+)/\?token=(\w+))",
                                                             hosted.err.text()))
    return line.group(1), int(line.group(2)), line.group(3)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def get(port, target, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", target, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body


class WebSocket:
    """Just enough of a WebSocket client to send what browsers never would."""

    def __init__(self, port, token, origin=None, host=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET /ws?token={token} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}",
                 "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                 "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split(b" ", 2)[1]) if head else 0
        self.buf = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""

    def send_frame(self, payload, opcode=1, fin=True, rsv=0):
        first = (0x80 if fin else 0) | (rsv << 4) | opcode
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", first, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", first, 0x80 | 127, n)
        mask = os.urandom(4)
        body = bytes(b ^ mask[k % 4] for k, b in enumerate(payload))
        try:
            self.sock.sendall(head + mask + body)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def send(self, obj):
        return self.send_frame((obj if isinstance(obj, str) else json.dumps(obj)).encode())

    def _read(self, n):
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        """(opcode, payload), or None once the connection is closed."""
        head = self._read(2)
        if head is None:
            return None
        opcode, n = head[0] & 15, head[1] & 127
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        payload = self._read(n)
        return None if payload is None else (opcode, payload)

    def reply(self, id):
        """The response with this id, skipping notifications; None when closed."""
        while True:
            f = self.frame()
            if f is None:
                return None
            if f[0] == 1:
                message = json.loads(f[1])
                if message.get("id") == id:
                    return message

    def closed(self):
        """True when the server ends the connection (a close frame or EOF) within the timeout."""
        while True:
            f = self.frame()
            if f is None or f[0] == 8:
                return True

    def close(self):
        self.sock.close()


def listening_sockets(pid):
    """(address, port) of every TCP socket in LISTEN state that pid holds, read from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for row in f:
                fields = row.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in inodes:
                    address, port = local.split(":")
                    found.append((address, int(port, 16)))
    return found


class Web(unittest.TestCase):
    def hosted(self, argv, host_args=("--web",), **kw):
        h = Hosted(argv, host_args=host_args, **kw)
        self.addCleanup(h.close)
        return h

    def browse(self, address):
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(address)
        return driver

    def screenshot(self, driver, name):
        if ARTEFACTS:
            os.makedirs(ARTEFACTS, exist_ok=True)
            driver.save_screenshot(os.path.join(ARTEFACTS, name))

    @staticmethod
    def watch_text(driver, name):
        return driver.execute_script(
            "const row = document.querySelector(`#watches tr[data-name='${arguments[0]}']`);"
            "return row ? row.cells[1].textContent : null;", name)

    @staticmethod
    def view_count(ws):
        ws.send({"jsonrpc": "2.0", "id": "n", "method": "status"})
        return ws.reply("n")["result"]["views"]

    def test_web_page_shows_live_watches_and_statistics_charts(self):
        h = self.hosted([example("ticker"), "ticks", "400", "50"])
        address, _, _ = page_address(h)
        driver = self.browse(address)
        first = int(wait_for("the tick watch on the page", lambda: self.watch_text(driver, "tick"), timeout=20))
        time.sleep(1.0)
        second = int(self.watch_text(driver, "tick"))
        self.assertGreater(second, first)
        self.assertIn(self.watch_text(driver, "phase"), ('"load"', '"update"', '"draw"'))
        points = wait_for("points on the frame-ms chart", lambda: driver.execute_script(
            "const c = dorvPage.charts.get('frame-ms'); return c && c.data[0].length >= 5 ? c.data[1] : null;"))
        self.assertTrue(all(16 <= y <= 20 for y in points), points)
        self.assertEqual(driver.execute_script("return document.querySelectorAll('#charts canvas').length"), 1)
        results = wait_for("results on the page", lambda: driver.execute_script(
            "const items = [...document.querySelectorAll('#results li')];"
            "return items.length >= 3 ? items.map(i => [i.value, i.textContent]) : null;"))
        for number, text in results:
            self.assertEqual(text, f"tick {number}")
        self.screenshot(driver, "web-ticker.png")

    def test_web_statistics_are_the_numbers_the_program_gathered(self):
        h = self.hosted([example("ticker"), "sample", "1.5e-5", "1e300", "wait"])
        address, _, _ = page_address(h)
        driver = self.browse(address)
        cells = wait_for("the samples row of the statistics table", lambda: driver.execute_script(
            "const row = document.querySelector(\"#stats tr[data-name='samples']\");"
            "return row ? [...row.cells].map(c => c.textContent) : null;"), timeout=20)
        self.assertEqual(cells, ["samples", "2", "0.000015", "1e+300", "1e+300", "5e+299"])
        entry = driver.execute_script(
            "const e = [...dorvPage.watches.values()].find(w => w.name === 'samples');"
            "return [e.min, e.max, e.mean, e.min === 1.5e-5, e.max === 1e300, typeof e.read_ms];")
        self.assertEqual(entry, [1.5e-5, 1e300, 5e299, True, True, "number"])
        # The chart's time is the agent's read time, counted from the first sample.
        self.assertEqual(driver.execute_script("return dorvPage.charts.get('samples').data[0][0]"), 0)
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_web_heap_chart_shows_the_allocation_groups(self):
        h = self.hosted([example("allocs"), "wait"])
        address, _, _ = page_address(h)
        driver = self.browse(address)
        rows = wait_for("heap groups on the page", lambda: driver.execute_script(
            "const rows = [...document.querySelectorAll('#heap tbody tr')];"
            "return rows.length >= 3 ? rows.map(r => [...r.cells].map(c => c.textContent)) : null;"), timeout=20)
        by_type = {row[0]: (int(row[1]), int(row[2])) for row in rows}
        self.assertEqual(set(by_type), {"Vec<i64>", "Vec<Point>", "Map<i64,f64>"})
        self.assertEqual(by_type["Vec<i64>"][0], 2)  # small and large; middle was freed
        self.assertEqual(by_type["Map<i64,f64>"][0], 1)  # prices; ages was freed
        chart = driver.execute_script("return [dorvPage.heapChart.data, dorvPage.heapTypes];")
        self.assertEqual(chart[1], [row[0] for row in rows])
        self.assertEqual(chart[0][1], [int(row[2]) for row in rows])
        cli = {g["type"]: (g["count"], g["bytes"]) for g in h.view_json("heap")["groups"]}
        self.assertEqual(by_type, cli)
        self.screenshot(driver, "web-heap.png")
        h.send_line()
        self.assertEqual(h.finish(), 0)
        wait_for("the end on the page", lambda: "ended, status 0" in driver.find_element("id", "state").text)

    def test_web_stopped_shows_the_stack_and_a_restart_button_resumes(self):
        h = self.hosted([example("bounds")], host_args=("--web", "--break"))
        address, _, _ = page_address(h)
        wait_for("the stop", lambda: "restart? (a name or number" in h.err.text())
        driver = self.browse(address)
        wait_for("the stop on the page", lambda: driver.find_element("id", "stopped-panel").is_displayed())
        self.assertEqual(driver.find_element("id", "stopped-what").text, "BoundsError")
        self.assertEqual(driver.find_element("id", "stopped-detail").text, "index 5 is out of bounds for length 3")
        frames = driver.execute_script("return [...document.querySelectorAll('#frames li')].map(li => li.innerText);")
        self.assertTrue(frames[0].startswith("lookup examples/bounds.c:48"), frames)
        self.assertTrue(any("dead: was [2] of Vec<f64>, freed at step" in f for f in frames), frames)
        self.assertTrue(any("0.5" in f for f in frames), frames)
        buttons = driver.find_elements("css selector", "#restarts button")
        self.assertEqual([b.text for b in buttons], ["0: use-value", "1: give-up"])
        self.screenshot(driver, "web-stopped.png")
        buttons[0].click()
        # finish() closes the host's input, and the end of input answers the
        # terminal's prompt with "continue": the click must be taken first.
        wait_for("use-value taken", lambda: "done\n" in h.out.text(), timeout=30)
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "looking up 5 in 3 elements\nelement 5 is -1 (use-value)\ndone\n")
        wait_for("the stop to leave the page", lambda: not driver.find_element("id", "stopped-panel").is_displayed())

    def test_web_token_origin_and_loopback_only(self):
        h = self.hosted([example("ticker"), "wait"])
        address, port, token = page_address(h)
        h.connected()
        own = f"http://127.0.0.1:{port}"
        cases = [
            ("/", {}, 403),
            (f"/?token={token[:-1]}", {}, 403),
            (f"/?token={token}x", {}, 403),
            (f"/app.js", {}, 403),
            (f"/?token={token}", {"Origin": "http://evil.example"}, 403),
            (f"/?token={token}", {"Origin": f"http://127.0.0.1:{port + 1}"}, 403),
            (f"/?token={token}", {"Host": "evil.example:80"}, 403),
            (f"/?token={token}", {}, 200),
            (f"/?token={token}", {"Origin": own}, 200),
            (f"/app.js?token={token}", {}, 200),
            (f"/nothing?token={token}", {}, 404),
        ]
        for target, headers, status in cases:
            with self.subTest(target=target, headers=headers):
                self.assertEqual(get(port, target, headers)[0], status)
        for origin, status in (("http://evil.example", 403), (None, 101), (own, 101)):
            ws = WebSocket(port, token, origin=origin)
            self.assertEqual(ws.status, status, origin)
            ws.close()
        self.assertEqual(WebSocket(port, "0" * 32).status, 403)
        host_sockets = listening_sockets(h.proc.pid)
        self.assertTrue(host_sockets)
        self.assertEqual({address for address, _ in host_sockets}, {"0100007F"}, host_sockets)
        self.assertIn(("0100007F", port), host_sockets)
        program = h.status()["program"]["pid"]
        self.assertEqual(listening_sockets(program), [])  # the program holds none of the host's sockets
        h.send_line()
        self.assertEqual(h.finish(), 0)

    def test_web_bad_input_gets_errors_or_a_closed_connection_and_the_program_goes_on(self):
        h = self.hosted([example("ticker"), "for", "6", "wait"])
        _, port, token = page_address(h)
        h.connected()
        ws = WebSocket(port, token)
        self.assertEqual(ws.status, 101)
        errors = [
            ("{not json", -32700),
            (json.dumps([1, 2]), -32600),
            (json.dumps({"jsonrpc": "2.0", "id": 5, "method": "no/such"}), -32601),
            (json.dumps({"jsonrpc": "2.0", "id": 6, "method": "subscribe", "params": {"topics": ["x"]}}), -32602),
        ]
        for k, (text, code) in enumerate(errors):
            with self.subTest(text=text):
                ws.send(text)
                message = ws.reply(None if code in (-32700, -32600) else json.loads(text)["id"])
                self.assertEqual(message["error"]["code"], code)
        ws.send_frame(b'{"jsonrpc":"2.0","id":7,"method":"status"}', opcode=2)
        self.assertEqual(ws.reply(None)["error"]["code"], -32600)  # a binary frame
        ws.send({"jsonrpc": "2.0", "id": 8, "method": "status"})
        self.assertEqual(ws.reply(8)["result"]["program"]["state"], "running")
        ws.close()

        for name, frame in (("too big", dict(payload=b"x" * (65 * 1024))),
                            ("reserved bits", dict(payload=b"{}", rsv=1)),
                            ("unknown opcode", dict(payload=b"{}", opcode=3)),
                            ("a control frame in pieces", dict(payload=b"", opcode=9, fin=False))):
            with self.subTest(frame=name):
                ws = WebSocket(port, token)
                ws.send_frame(**frame)
                self.assertTrue(ws.closed())
                ws.close()

        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        raw.sendall(b"GET /?token=" + token.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * 10000 + b"\r\n\r\n")
        self.assertIn(b" 431 ", raw.recv(4096))
        raw.close()
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        raw.sendall(b"NOT HTTP AT ALL\r\n\r\n")
        self.assertIn(b" 400 ", raw.recv(4096))
        raw.close()

        # A page that asks and asks and never reads its answers is dropped
        # once what is queued for it passes the cap, while the program goes on.
        wait_for("some output", lambda: len(h.out.text()) > 4000)
        slow = WebSocket(port, token)
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for k in range(30000):  # some 150 MB of answers at the least, sent until the host hangs up
            if not slow.send({"jsonrpc": "2.0", "id": k, "method": "output/get"}):
                break
        fresh = WebSocket(port, token)
        wait_for("the slow page to be dropped", lambda: self.view_count(fresh) == 1, timeout=30, every=0.5)
        fresh.close()
        slow.close()

        h.send_line()  # the ticker waits after its ticks, so that a slow build keeps the host up throughout
        self.assertEqual(h.finish(), 0)
        lines = h.out.text().splitlines()
        self.assertEqual(lines[:-1], [f"line {k}" for k in range(1, len(lines))])
        self.assertRegex(lines[-1], r"ticked \d+")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
