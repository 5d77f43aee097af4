#!/usr/bin/env python3
"""Code reload, driven as a user drives it: dorv-host runs dorv-resident with
a module version, and `dorv-host reload` loads new ones while it runs. Real
processes and sockets; each test starts the host itself and ends what it
started by pid. ctest runs one test per process:

    python3 test_reload.py Reload.test_name

Besides test_host.py's paths, the environment gives DORV_RESIDENT and
DORV_MODULES (the built module versions and their manifests)."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_break import Dap  # noqa: E402
from test_host import Hosted, wait_for  # noqa: E402

RESIDENT = os.environ.get("DORV_RESIDENT", "")
MODULES = os.environ.get("DORV_MODULES", "")
TICK = re.compile(r"tick (\d+) score (\d+) step (\d+) v(\d+)")


def module(name):
    return os.path.join(MODULES, name)


def ticks(text):
    return [tuple(int(g) for g in m.groups()) for m in TICK.finditer(text)]


def object_line(path):
    """The line the build ends a manifest with: the object's size and SHA-256."""
    with open(path, "rb") as f:
        data = f.read()
    return f"object {len(data)} {hashlib.sha256(data).hexdigest()}\n"


def section_text(built):
    """The built version's manifest as its object carries it: without the object line."""
    with open(module(built + ".manifest")) as f:
        lines = f.read().splitlines(keepends=True)
    assert lines[-1].startswith("object "), lines
    return "".join(lines[:-1])


class Versions:
    """A directory of module versions for one test, copied from the build
    under the names the test gives them, manifests beside."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dorv-reload-test-")

    def add(self, built, as_name, manifest=None):
        """Copies the built NAME.vN (without .so) as as_name (NAME.vN.so)
        and its manifest beside; or, as the build step would write it for
        that object, the given manifest text and the object line."""
        so = os.path.join(self.dir, as_name)
        shutil.copyfile(module(built + ".so"), so)
        beside = so[:-3] + ".manifest"
        if manifest is None:
            shutil.copyfile(module(built + ".manifest"), beside)
        elif manifest is not False:
            with open(beside, "w") as f:
                f.write(manifest + object_line(so))
        return so

    def write(self, as_name, data, manifest=None):
        """data as as_name; beside it the given manifest text as is, or,
        with none given, score's manifest as the build would write it for
        data (so that only the object's own structure is wrong)."""
        so = os.path.join(self.dir, as_name)
        with open(so, "wb") as f:
            f.write(data)
        with open(so[:-3] + ".manifest", "w") as f:
            f.write(manifest if manifest is not None else section_text("score.v2") + object_line(so))
        return so

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ReloadCase(unittest.TestCase):
    def ticker(self, *args, version="score.v1"):
        h = Hosted([RESIDENT, module(version + ".so"), *map(str, args)])
        self.addCleanup(h.close)
        h.connected()
        return h

    def versions(self):
        v = Versions()
        self.addCleanup(v.close)
        return v

    def reload(self, h, path, *flags, check=True):
        done = h.view("reload", *flags, path, check=False, timeout=30)
        if check and done.returncode != 0:
            raise AssertionError(f"reload {path} failed: {done.stderr.decode()}")
        return done

    def assert_score_never_drops(self, seen):
        for (t0, s0, _, _), (t1, s1, _, _) in zip(seen, seen[1:]):
            self.assertEqual(t1, t0 + 1, seen)
            self.assertGreater(s1, s0, seen)


class Reload(ReloadCase):
    def test_resident_command_line_help_version_and_the_module_s_own_words(self):
        host_version = subprocess.run([os.environ["DORV_HOST"], "--version"], capture_output=True, text=True)
        score = module("score.v1.so")
        cases = [  # argv, status, a text in stdout, a text in stderr
            (["--help"], 0, "usage: dorv-resident [OPTIONS] [--] MODULE.vN.so [ARGS...]", ""),
            (["--version"], 0, host_version.stdout.replace("dorv-host", "dorv-resident"), ""),
            ([], 2, "", "dorv-resident: no module given"),
            (["--frobnicate", score], 2, "", "dorv-resident: unknown option --frobnicate"),
            (["--", score, "0", "3", "1", "0"], 0, "tick 3 score 3 step 1 v1", ""),
            ([score, "0", "2", "1", "0", "--help"], 0, "tick 2 score 2 step 1 v1", ""),  # the module's words
            ([module("absent.v1.so")], 127, "", "absent.v1.so"),
        ]
        env = {k: v for k, v in os.environ.items() if k != "DORV_DEV_SOCK"}
        for argv, status, out, err in cases:
            done = subprocess.run([RESIDENT, *argv], capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual(done.returncode, status, (argv, done.stderr))
            self.assertIn(out, done.stdout, argv)
            self.assertIn(err, done.stderr, argv)
            if status == 2:
                self.assertEqual(done.stdout, "")

    def test_a_reloaded_ticker_keeps_its_score_and_takes_the_new_step(self):
        h = self.ticker(50, 0, 1, 20)
        wait_for("five ticks", lambda: len(ticks(h.out.text())) >= 5)
        pid = h.status()["program"]["pid"]
        self.reload(h, module("score.v2.so"))
        at_load = ticks(h.out.text())[-1][0]
        wait_for("ticks after the reload", lambda: ticks(h.out.text())[-1][0] >= at_load + 4)
        seen = ticks(h.out.text())
        self.assert_score_never_drops(seen)
        for tick, score, step, version in seen:
            if tick > at_load + 2:
                self.assertEqual((step, version), (10, 2), seen)
        # Values carried: the first ten-step tick adds ten to the last one-step score.
        first_new = next(i for i, t in enumerate(seen) if t[2] == 10)
        self.assertEqual(seen[first_new][1], seen[first_new - 1][1] + 10)
        self.assertEqual(seen[first_new][0], seen[first_new - 1][0] + 1)
        with open(f"/proc/{pid}/maps") as f:
            maps = f.read()
        self.assertIn("memfd:score.v1.so", maps)
        self.assertIn("memfd:score.v2.so", maps)
        status = h.view_json("status")
        self.assertEqual(status["program"]["pid"], pid)
        self.assertEqual(status["code"]["running"], "score.v2.so")
        self.assertIn("\ncode      score.v2.so\n", h.view("status").stdout.decode())
        os.kill(pid, 15)
        h.finish()

    def test_a_global_of_another_size_is_refused_and_the_program_goes_on(self):
        h = self.ticker(20, 0, 1, 20)
        wait_for("three ticks", lambda: len(ticks(h.out.text())) >= 3)
        pid = h.status()["program"]["pid"]
        done = self.reload(h, module("score.v3.so"), check=False)
        self.assertEqual(done.returncode, 1)
        said = done.stderr.decode()
        self.assertIn("the global score is 8 bytes in score.v1.so and 16 bytes here", said)
        before = ticks(h.out.text())[-1][0]
        wait_for("more ticks", lambda: ticks(h.out.text())[-1][0] >= before + 3)
        self.assertEqual(h.status()["program"]["pid"], pid)
        self.assertTrue(all(t[3] == 1 for t in ticks(h.out.text())))
        os.kill(pid, 15)
        h.finish()
        self.assertNotIn("dorv_dev:", h.err.text())

    def test_bad_versions_are_refused_with_a_clear_message(self):
        v = self.versions()
        v1 = section_text("score.v1")
        with open(module("score.v2.so"), "rb") as f:
            v2 = f.read()
        v2_manifest = section_text("score.v2") + object_line(module("score.v2.so"))
        fifo = os.path.join(v.dir, "score.v26.manifest")
        os.mkfifo(fifo)
        shutil.copyfile(module("score.v2.so"), os.path.join(v.dir, "score.v26.so"))
        os.mkfifo(os.path.join(v.dir, "score.v27.so"))
        with open(os.path.join(v.dir, "score.v27.manifest"), "w") as f:
            f.write(v2_manifest)
        flipped = bytearray(v2)
        flipped[0x2a] ^= 0x10  # inside the ELF header: the program headers' entry size
        cases = [
            ("a missing file", os.path.join(v.dir, "score.v10.so"), "cannot read"),
            ("a file without an ELF header", v.write("score.v11.so", b"not a module\n" * 50),
             "score.v11.so is not a loadable object: it has no ELF header"),
            ("a corrupt object", v.write("score.v12.so", b"\x7fELF" + b"\x02\x01\x01" + b"\0" * 200),
             "score.v12.so is not a loadable object: it is not a shared object"),
            ("no manifest beside it", v.add("score.v2", "score.v13.so", manifest=False),
             "score.v13.so has no manifest beside it"),
            ("no entry symbol", v.add("noentry.v1", "score.v14.so"), "score.v14.so has no entry symbol dorv.main"),
            ("another manifest format", v.add("score.v2", "score.v15.so", manifest=v1.replace(
                "dorv-manifest 2", "dorv-manifest 3")),
             "built for manifest format 3; this host reads format 2"),
            ("a corrupt manifest", v.add("score.v2", "score.v16.so",
                                         manifest="dorv-manifest 2\nmodule score\nglobal eight score\n"),
             "manifest line 3: the size is not a number of bytes"),
            ("a name of the other kind", v.add("score.v2", "score.v17.so", manifest=v1.replace(
                "global 8 ticks", "cell ticks")),
             "the name ticks is a global in score.v1.so and a cell here"),
            ("a manifest beside it that the object does not carry",
             v.add("score.v2", "score.v18.so", manifest=v1 + "cell extra\n"),
             "score.v18.so carries another manifest than the one beside it"),
            ("a name that is not NAME.vN.so", v.add("score.v2", "score-new.so"), "is not named NAME.vN.so"),
            ("another module", v.add("divide.v1", "divide.v3.so"),
             "divide.v3.so is a version of divide, and the program runs score"),
            ("another module under this module's name", v.add("divide.v1", "score.v19.so"),
             "score.v19.so is a version of divide (its manifest says so), not of score"),
            ("a manifest the build step did not finish", v.add("score.v2", "score.v28.so", manifest=False),
             "records no object line"),
            ("a manifest that is a FIFO", os.path.join(v.dir, "score.v26.so"), "score.v26.manifest is not a regular file"),
            ("an object that is a FIFO", os.path.join(v.dir, "score.v27.so"), "score.v27.so is not a regular file"),
            ("one flipped byte in the headers", v.write("score.v29.so", bytes(flipped), v2_manifest),
             "score.v29.so does not match its manifest: its SHA-256 is"),
        ]
        with open(os.path.join(v.dir, "score.v28.manifest"), "w") as f:
            f.write(v1)
        for percent in (10, 25, 50):
            cut = v2[:len(v2) * percent // 100]
            cases.append((f"the object cut to {percent} %", v.write(f"score.v3{percent}.so", cut, v2_manifest),
                          f"score.v3{percent}.so does not match its manifest: it holds {len(cut)} bytes and the "
                          f"manifest records {len(v2)}"))
            # A manifest written for the cut object: its own structure refuses it.
            cases.append((f"the object cut to {percent} % with a manifest for it",
                          v.write(f"score.v4{percent}.so", cut), f"score.v4{percent}.so is not a loadable object: "))
        h = self.ticker(20, 0, 1, 60)
        wait_for("three ticks", lambda: len(ticks(h.out.text())) >= 3)
        pid = h.status()["program"]["pid"]
        for what, path, message in cases:
            with self.subTest(what):
                started = time.monotonic()
                done = self.reload(h, path, check=False)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(message, done.stderr.decode())
                self.assertLess(time.monotonic() - started, 10)
        # A version rewritten in place after it was loaded is not loaded again.
        path = v.add("score.v2", "score.v20.so")
        self.reload(h, path, "--wait")
        shutil.copyfile(module("score.v1.so"), path)
        done = self.reload(h, path, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("score.v20.so does not match its manifest", done.stderr.decode())
        shutil.copyfile(module("score.v1.manifest"), path[:-3] + ".manifest")
        done = self.reload(h, path, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("score.v20.so was rewritten since it was loaded", done.stderr.decode())
        before = ticks(h.out.text())[-1][0]
        wait_for("more ticks", lambda: ticks(h.out.text())[-1][0] >= before + 3)
        self.assertEqual(h.status()["program"]["pid"], pid)
        self.assertEqual(ticks(h.out.text())[-1][2:], (10, 2))
        self.assert_score_never_drops(ticks(h.out.text()))
        os.kill(pid, 15)
        h.finish()
        self.assertNotIn("dorv_dev:", h.err.text())

    def test_run_watch_loads_each_new_version_written_to_the_directory(self):
        v = self.versions()
        first = v.add("score.v1", "score.v1.so")
        h = Hosted([RESIDENT, first, "50", "0", "1", "20"], host_args=["--watch", v.dir])
        self.addCleanup(h.close)
        h.connected()
        wait_for("three ticks", lambda: len(ticks(h.out.text())) >= 3)
        v.add("divide.v1", "divide.v2.so")  # another module: not looked at
        v.add("score.v2", "score.v2.so")
        wait_for("the switch", lambda: ticks(h.out.text())[-1][2:] == (10, 2))
        # The load is answered on the agent's thread, the switch made on the
        # program's: the new version's ticks may be read before the answer.
        wait_for("the load to be said", lambda: "watch: loaded score.v2.so" in h.err.text())
        v.add("score.v3", "score.v3.so")
        wait_for("the refusal", lambda: "watch: score.v3.so is refused" in h.err.text())
        self.assertIn("the global score is 8 bytes in score.v1.so and 16 bytes here", h.err.text())
        before = ticks(h.out.text())[-1][0]
        wait_for("more ticks", lambda: ticks(h.out.text())[-1][0] >= before + 3)
        self.assertEqual(ticks(h.out.text())[-1][2:], (10, 2))
        self.assertNotIn("divide", h.err.text())
        self.assert_score_never_drops(ticks(h.out.text()))
        os.kill(h.status()["program"]["pid"], 15)
        h.finish()

    def test_run_watch_waits_for_an_object_written_after_its_manifest(self):
        v = self.versions()
        first = v.add("score.v1", "score.v1.so")
        h = Hosted([RESIDENT, first, "20", "0", "1", "60"], host_args=["--watch", v.dir])
        self.addCleanup(h.close)
        h.connected()
        wait_for("three ticks", lambda: len(ticks(h.out.text())) >= 3)
        pid = h.status()["program"]["pid"]
        with open(module("score.v2.so"), "rb") as f:
            whole = f.read()
        # The manifest first, as cp *.manifest *.so into the directory does,
        # then the object in pieces, each closed and left for longer than
        # the watch lets files settle.
        shutil.copyfile(module("score.v2.manifest"), os.path.join(v.dir, "score.v2.manifest"))
        so = os.path.join(v.dir, "score.v2.so")
        written = 0
        for percent in (10, 25, 50):
            with open(so, "ab") as f:
                f.write(whole[written:len(whole) * percent // 100])
                written = len(whole) * percent // 100
            wait_for(f"the watch to wait at {percent} %",
                     lambda: f"score.v2.so does not match its manifest: it holds {written} bytes" in h.err.text())
            self.assertEqual(h.status()["program"]["state"], "running")
        time.sleep(0.3)
        self.assertNotIn("watch: loaded", h.err.text())
        self.assertTrue(all(t[3] == 1 for t in ticks(h.out.text())))
        with open(so, "ab") as f:
            f.write(whole[written:])
        wait_for("the switch", lambda: ticks(h.out.text())[-1][2:] == (10, 2))
        # The load is answered on the agent's thread, the switch made on the
        # program's: the new version's ticks may be read before the answer.
        wait_for("the load to be said", lambda: "watch: loaded score.v2.so" in h.err.text())
        self.assertEqual(h.status()["program"]["pid"], pid)
        self.assert_score_never_drops(ticks(h.out.text()))
        os.kill(pid, 15)
        h.finish()

    def test_a_name_table_near_full_is_warned_of_and_one_that_would_overflow_refused(self):
        v = self.versions()
        h = self.ticker(20, 0, 1, 30)
        wait_for("three ticks", lambda: len(ticks(h.out.text())) >= 3)
        done = self.reload(h, v.add("crowd.v1", "score.v2.so"), "--wait")
        self.assertIn("warning: the program's name table will be 3694 of 4096 full", done.stderr.decode())
        wait_for("the crowd's ticks", lambda: ticks(h.out.text())[-1][3] == 4)
        many = section_text("score.v1") + "".join(f"cell more {k}\n" for k in range(500))
        done = self.reload(h, v.add("score.v2", "score.v3.so", manifest=many), check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("it adds 500 names and the program's name table has room for 402 of its 4096",
                      done.stderr.decode())
        before = ticks(h.out.text())[-1][0]
        wait_for("more ticks", lambda: ticks(h.out.text())[-1][0] >= before + 3)
        self.assert_score_never_drops(ticks(h.out.text()))
        os.kill(h.status()["program"]["pid"], 15)
        h.finish()
        self.assertNotIn("dorv_dev:", h.err.text())

    def test_fix_and_continue_a_stopped_error_in_the_new_code(self):
        h = Hosted([RESIDENT, module("divide.v1.so")], host_args=["--break"])
        self.addCleanup(h.close)
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        err = h.err.text()
        self.assertIn("dorv-host: the program stopped: ArithError", err)
        self.assertIn("dorv-host:   [0] retry\ndorv-host:   [1] reload\n", err)
        # A refused version leaves the stopped program as it was.
        v = self.versions()
        with open(module("divide.v2.so"), "rb") as f:
            fix = f.read()
        cut = v.write("divide.v2.so", fix[:len(fix) // 4], section_text("divide.v2") + object_line(module("divide.v2.so")))
        done = self.reload(h, cut, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("divide.v2.so does not match its manifest", done.stderr.decode())
        self.assertEqual(h.status()["program"]["state"], "stopped")
        done = self.reload(h, module("divide.v2.so"))
        self.assertIn("loaded divide.v2.so", done.stdout.decode())
        h.send_line("retry")
        self.assertEqual(h.finish(), 0)
        self.assertEqual(h.out.text(), "step 0: 60 / 3 = 20\nstep 1: 60 / 2 = 30\nstep 2: 60 / 1 = 60\n"
                                       "step 3: 60 / 1 = 60\nstep 4: 60 / 4 = 15\nstep 5: 60 / 5 = 12\ndivided\n")
        self.assertNotIn("unhandled", h.err.text())

        # Going on without a restart while the fix waits: the program leaves
        # the error through the loader's restart and runs the new version,
        # instead of ending with the report.
        h = Hosted([RESIDENT, module("divide.v1.so")], host_args=["--break"])
        self.addCleanup(h.close)
        wait_for("the prompt", lambda: "restart? (a name or number" in h.err.text())
        self.reload(h, module("divide.v2.so"))
        h.send_line("")
        self.assertEqual(h.finish(), 0)
        self.assertTrue(h.out.text().endswith("step 3: 60 / 1 = 60\nstep 4: 60 / 4 = 15\nstep 5: 60 / 5 = 12\ndivided\n"),
                        h.out.text())

    def test_a_plain_program_has_no_code_to_replace(self):
        h = Hosted([os.path.join(os.environ["DORV_EXAMPLES"], "ticker"), "wait"])
        self.addCleanup(h.close)
        h.connected()
        done = self.reload(h, module("score.v2.so"), check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not started by dorv-resident", done.stderr.decode())
        h.send_line()
        self.assertEqual(h.finish(), 0)


class ReloadDap(Dap):
    """The adapter's custom request reload; the Dap case's helpers start it."""

    def test_dap_reload_request_then_retry_goes_on_in_the_new_code(self):
        c = self.dap()
        self.launch(c, RESIDENT, args=[module("divide.v1.so")])
        c.wait_event("stopped")
        refused = c.request("reload", path=module("score.v2.so"))
        self.assertFalse(refused["success"])
        self.assertIn("score.v2.so is a version of score, and the program runs divide", refused["message"])
        loaded = c.request("reload", path=module("divide.v2.so"))
        self.assertTrue(loaded["success"], loaded)
        self.assertEqual((loaded["body"]["module"], loaded["body"]["version"]), ("divide", 2))
        self.assertTrue(c.request("evaluate", expression="(restart retry)", context="repl")["success"])
        _, switched = c.wait_event("module")
        self.assertEqual(switched["body"]["module"]["name"], "divide.v2.so")
        self.finish(c, 0)
        self.assertEqual(c.output("stdout"), "step 0: 60 / 3 = 20\nstep 1: 60 / 2 = 30\nstep 2: 60 / 1 = 60\n"
                                             "step 3: 60 / 1 = 60\nstep 4: 60 / 4 = 15\nstep 5: 60 / 5 = 12\ndivided\n")


class ReloadConcurrency(ReloadCase):
    def test_fifty_reloads_while_the_ticker_runs_at_full_speed(self):
        v = self.versions()
        paths = [v.add("score.v2" if k % 2 else "score.v1", f"score.v{k + 2}.so") for k in range(50)]
        h = self.ticker(0, 0, 20000, 120)
        wait_for("a first line", lambda: ticks(h.out.text()))
        pid = h.status()["program"]["pid"]
        for path in paths:
            self.reload(h, path, "--wait")
        seen = ticks(h.out.text())
        with open(f"/proc/{pid}/maps") as f:
            mapped = set(re.findall(r"memfd:(score\.v\d+\.so)", f.read()))
        os.kill(pid, 15)
        h.finish()
        err = h.err.text()
        self.assertNotIn("ThreadSanitizer", err)
        self.assertNotIn("ERROR", err)
        self.assertNotIn("dorv_dev:", err)
        self.assertGreater(len(seen), 1)
        for (t0, s0, _, _), (t1, s1, _, _) in zip(seen, seen[1:]):
            self.assertEqual(t1, t0 + 20000)
            self.assertGreater(s1, s0)
        # The first version and each of the fifty are still mapped.
        self.assertEqual(mapped, {"score.v1.so"} | {os.path.basename(p) for p in paths})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
