#!/usr/bin/python3
"""The page's profile panel under Debian's chromium headless (Selenium from
python3-selenium): the flame graph of tests/host/work.c, whose main spends
60/30/10 % of each round in work/a, work/b and work/c, and its reset. Run by
ctest with Debian's python3:
    /usr/bin/python3 test_flame.py WebProfile.test_name"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_host import Hosted, wait_for  # noqa: E402
from test_web import browser, page_address  # noqa: E402

WORK = os.environ.get("DORV_WORK", "")
ARTEFACTS = os.environ.get("DORV_ARTEFACTS", "")

# The frames the flame graph drew: name -> (x, y, width), from the SVG itself
# (each frame's group holds its final width; its rectangle may be mid-transition).
FRAMES = """
const out = {};
for (const g of document.querySelectorAll('#flame g.frame')) {
  const m = /translate\\(([-\\d.e]+),\\s*([-\\d.e]+)\\)/.exec(g.getAttribute('transform') || '');
  out[g.getAttribute('name')] = [m ? +m[1] : 0, m ? +m[2] : 0, +(g.getAttribute('width') || 0)];
}
return out;
"""


class WebProfile(unittest.TestCase):
    def test_flame_graph_shows_work_a_widest_under_main_and_reset_empties_it(self):
        h = Hosted([WORK, "60"], host_args=("--web",))
        self.addCleanup(h.close)
        url, _, _ = page_address(h)
        b = browser()
        self.addCleanup(b.quit)
        b.get(url)
        wait_for("the page to connect", lambda: b.find_element("id", "link").text == "live")
        self.assertEqual(b.execute_script(FRAMES), {})  # nothing is sampled until the box is ticked
        b.find_element("id", "flame-on").click()
        wait_for("a second of samples", lambda: (b.execute_script(
            "return window.dorvFlame.profile && window.dorvFlame.profile.kept") or 0) > 800, timeout=30)
        # The frames drawn and the profile they were drawn from, read at once.
        frames, profile = wait_for("the flame graph", lambda: (lambda r: r if "work/c" in r[0] else None)(
            b.execute_script(FRAMES.replace("return out;", "return [out, window.dorvFlame.profile];"))))
        if ARTEFACTS:
            os.makedirs(ARTEFACTS, exist_ok=True)
            b.save_screenshot(os.path.join(ARTEFACTS, "flame.png"))
        # main's children sit one row above it, side by side within its width.
        main = frames["main"]
        children = {n: f for n, f in frames.items() if n.startswith("work/")}
        self.assertEqual(set(children), {"work/a", "work/b", "work/c"})
        for name, (x, y, width) in children.items():
            self.assertLess(y, main[1], name)
            self.assertGreaterEqual(x, main[0] - 0.5, name)
            self.assertLessEqual(x + width, main[0] + main[2] + 0.5, name)
        widest = max(children, key=lambda n: children[n][2])
        self.assertEqual(widest, "work/a", frames)
        # work/b and work/c are drawn in the order of the samples the profile
        # holds for them: nominally 30 and 10 %, but on a loaded machine a
        # frame can outlast its share (b and c were seen drawn level).
        counts = {}
        for stack in profile["stacks"]:
            if len(stack["frames"]) > 1:
                counts[stack["frames"][1]] = counts.get(stack["frames"][1], 0) + stack["count"]
        self.assertEqual(children["work/b"][2] > children["work/c"][2], counts["work/b"] > counts["work/c"],
                         (counts, children))
        self.assertRegex(b.find_element("id", "flame-counts").text,
                         r"^\d+ samples in \d+\.\d s at 1000 Hz: \d+ kept, \d+ dropped$")

        # Sampling off, then reset: the graph is empty and stays so.
        b.find_element("id", "flame-on").click()
        b.find_element("id", "flame-reset").click()
        wait_for("the reset", lambda: b.execute_script(FRAMES) == {} and
                 b.find_element("id", "flame-counts").text == "no samples")
        time.sleep(1.5)
        self.assertEqual(b.execute_script(FRAMES), {})
        self.assertEqual(b.find_element("id", "flame-counts").text, "no samples")
        h.send_line()
        self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
