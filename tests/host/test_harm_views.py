#!/usr/bin/python3
"""The page and the terminal view while the program's side sends malformed
lines of every kind: both go on showing what comes after them, and the end.
The program is fake_agent.py under `dorv-host run`; the page is read by
Debian's chromium headless, the terminal view inside tmux. Run by ctest
with Debian's python3 (Selenium is its python3-selenium):

    /usr/bin/python3 test_harm_views.py HarmViews.test_name"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_harm import fake_agent_script  # noqa: E402
from test_host import HOST, Hosted, wait_for  # noqa: E402
from test_tui import Tmux, watch_line  # noqa: E402
from test_web import browser, page_address  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class HarmViews(unittest.TestCase):
    def test_the_page_and_the_terminal_view_go_on_past_malformed_lines(self):
        script = fake_agent_script({}, 7, hold=True)
        h = Hosted([sys.executable, os.path.join(HERE, "fake_agent.py"), script], host_args=("--web", "--keep"))
        self.addCleanup(h.close)
        address, _, _ = page_address(h)
        h.connected()
        driver = browser()
        self.addCleanup(driver.quit)
        driver.get(address)
        tui = Tmux(h.dir, [HOST, "tui"], {"XDG_RUNTIME_DIR": h.dir, "TERM": "xterm-256color"})
        self.addCleanup(tui.close)
        # The page shows the program running once its subscription and its
        # snapshots are answered.
        wait_for("the page's subscription", lambda: driver.execute_script(
            "const s = document.querySelector('#state'); return s ? s.textContent : '';") == "running", timeout=20)
        wait_for("the terminal view", lambda: "fake_agent.py" in tui.screen(), timeout=20)
        h.send_line()  # the bad lines, then a good result and a good watch
        wait_for("the good watch on the page", lambda: driver.execute_script(
            "const row = document.querySelector(\"#watches tr[data-name='alive']\");"
            "return row ? row.cells[1].textContent : null;"), timeout=20)
        wait_for("the good result on the page", lambda: driver.execute_script(
            "return [...document.querySelectorAll('#results li')].some(i => i.textContent === 'still here');"))
        wait_for("the good watch in the terminal view", lambda: watch_line(tui.screen(), "alive"), timeout=20)
        # The result and the watch are two notifications; either may be drawn first.
        wait_for("the good result in the terminal view", lambda: "still here" in tui.screen(), timeout=20)
        h.send_line()  # the end
        wait_for("the end in the terminal view", lambda: "ended with status 7" in tui.screen(), timeout=20)
        wait_for("the end on the page", lambda: "status 7" in (driver.execute_script(
            "const s = document.querySelector('#state'); return s ? s.textContent : '';") or ""), timeout=20)
        self.assertTrue(tui.alive())
        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(errors, [])
        self.assertIn("ignored a malformed stopped", h.err.text())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
