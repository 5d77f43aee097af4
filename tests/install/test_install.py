#!/usr/bin/env python3
"""The installed package as a compiler writer and a Dorv programmer use it,
from outside this repository:

- the build is installed into a folder under the build directory, which is
  then moved (the prefix is relocatable) and searched for paths of the
  build or the clone;
- an outside project builds a development build of the worked example and
  two versions of the worked module: through CMake, through pkg-config, and
  through a plain cc line, each as README.md shows it (the test runs the
  README's blocks as they are printed);
- each development build runs under the installed dorv-host run --break,
  stops on its unhandled error and takes the restart give-up;
- each first module version runs under the installed dorv-resident, and
  dorv-host reload loads the second into it, the count carried over;
- moved again, a development build finds no agent where it was linked,
  and DORV_AGENT_LIBRARY names it;
- a missing component is named by find_package;
- the man pages hold every command, and the bash completion completes them.

    python3 test_install.py Install.test_name   (BUILD and SOURCE from the environment)

Every process is started here and ended here by its pid."""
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from test_host import Stream  # noqa: E402

BUILD = os.environ.get("DORV_BUILD", "")
SOURCE = os.environ.get("DORV_SOURCE", "")


def wait_for(what, predicate, process=None, timeout=30.0, every=0.05):
    """predicate's first true value; on a timeout, what process said."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    said = f": {process.out.text()}{process.err.text()}" if process else ""
    raise AssertionError(f"timed out waiting for {what}{said}")


class Process:
    """A process with its output collected, ended by its pid at the latest
    when the test ends."""

    def __init__(self, case, argv, env, cwd=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.out, self.err = Stream(self.proc.stdout), Stream(self.proc.stderr)
        case.addCleanup(self.end)

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        self.out.join(5)
        self.err.join(5)
        return code

    def end(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


def readme_block(marker):
    """The body of the fenced block after <!-- marker --> in README.md."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    at = text.index(f"<!-- {marker} -->")
    start = text.index("\n", text.index("```", at)) + 1
    return text[start:text.index("```", start)]


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="install-", dir=BUILD)
        first = os.path.join(cls.scratch, "first")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", first], check=True, capture_output=True)
        cls.prefix = os.path.join(cls.scratch, "moved", "dorv")
        os.makedirs(os.path.dirname(cls.prefix))
        os.rename(first, cls.prefix)
        cls.host = os.path.join(cls.prefix, "bin", "dorv-host")
        cls.resident = os.path.join(cls.prefix, "bin", "dorv-resident")
        cls.example = os.path.join(cls.prefix, "share", "doc", "dorv", "example")
        rundir = os.path.join(cls.scratch, "run")
        os.mkdir(rundir, 0o700)
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("DORV_DEV_SOCK", "DORV_AGENT_LIBRARY", "PKG_CONFIG_PATH")}
        cls.env.update(XDG_RUNTIME_DIR=rundir, PREFIX=cls.prefix,
                       PKG_CONFIG_PATH=os.path.join(cls.prefix, "lib", "pkgconfig"))
        cls.builds = {}
        for how in ("cmake", "pkg-config", "plain"):
            cls.builds[how] = cls.build(how)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def sources(cls, folder):
        """The outside project's sources: the worked example as my_program.c,
        the module's two versions as counter.c and counter_v2.c."""
        os.makedirs(folder)
        shutil.copy(os.path.join(cls.example, "backend_example.c"), os.path.join(folder, "my_program.c"))
        shutil.copy(os.path.join(cls.example, "backend_module.c"), os.path.join(folder, "counter.c"))
        with open(os.path.join(folder, "counter_v2.c"), "w") as f:
            f.write('#define COUNTER_VERSION 2\n#define COUNTER_STEP 10\n#include "counter.c"\n')

    @classmethod
    def shell(cls, script, cwd):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=cls.env,
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError(f"in {cwd}:\n{script}\nfailed:\n{done.stdout}{done.stderr}")

    @classmethod
    def build(cls, how):
        """Builds the program and both module versions the way `how`; their
        paths."""
        folder = os.path.join(cls.scratch, how)
        cls.sources(folder)
        if how == "cmake":
            with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.25)\nproject(outside LANGUAGES C CXX)\n")
                f.write(readme_block("install test: cmake"))
                f.write("dorv_add_module(counter VERSION 2 SOURCES counter_v2.c)\n")
            cls.shell(f'cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="{cls.prefix}"  && '
                      "cmake --build build", folder)
            out = os.path.join(folder, "build")
        else:
            block = readme_block(f"install test: {how}")
            # The module's lines again for version 2, from its own source.
            module_lines = [line for line in block.splitlines() if "counter" in line]
            v2 = "\n".join(line.replace("counter.c", "counter_v2.c").replace(".v1.", ".v2.")
                           for line in module_lines)
            cls.shell(block + "\n" + v2 + "\n", folder)
            out = folder
        return {"program": os.path.join(out, "my_program"),
                "v1": os.path.join(out, "counter.v1.so"), "v2": os.path.join(out, "counter.v2.so")}

    def test_nothing_installed_points_back_into_the_build_or_the_clone(self):
        """No file that is read at run or build time names the build or the
        clone: the text files whole, and of programs and libraries what the
        dynamic linker reads (debug information may name the sources)."""
        needles = [os.path.realpath(p) for p in (BUILD, SOURCE)]
        for root, _, files in os.walk(self.prefix):
            for name in files:
                path = os.path.join(root, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if data.startswith(b"\x7fELF"):
                    data = subprocess.run(["readelf", "-d", path], capture_output=True).stdout
                elif data.startswith(b"!<arch>"):
                    continue  # archives: their members' debug information only
                for needle in needles:
                    self.assertFalse(needle.encode() in data, f"{path} names {needle}")
        # The installed programs run from the moved prefix.
        for program in ("dorv-host", "dorv-resident"):
            done = subprocess.run([os.path.join(self.prefix, "bin", program), "--version"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        plain = subprocess.run([os.path.join(self.prefix, "bin", "raylib-imported")], capture_output=True,
                               text=True)
        self.assertEqual((plain.returncode, plain.stdout.splitlines()[0]), (0, "10"), plain.stderr)

    def test_each_build_stops_under_break_and_takes_the_restart(self):
        for how, built in self.builds.items():
            alone = subprocess.run([built["program"]], capture_output=True, text=True, env=self.env)
            self.assertEqual((alone.returncode, alone.stderr), (0, ""), how)
            self.assertIn("answer: 42\n", alone.stdout)
            h = Process(self, [self.host, "run", "--break", "--", built["program"], "unhandled"], self.env)
            wait_for(f"the stop ({how})", lambda: "restart?" in h.err.text(), h)
            said = h.err.text()
            self.assertIn("the program stopped: BoundsError: index 7 is out of bounds for length 5", said)
            self.assertRegex(said, r"slot 0 = Vec<i64>, live")
            self.assertIn("[0] give-up", said)
            h.send("give-up")
            self.assertEqual(h.finish(), 0, (how, h.err.text()))
            self.assertEqual(h.out.text(), "gave up on numbers[7]\n", how)

    def test_each_module_reloads_its_second_version_under_the_resident(self):
        for how in ("cmake", "plain"):
            built = self.builds[how]
            socket = os.path.join(self.scratch, f"host-{how}.sock")
            h = Process(self, [self.host, "run", "--socket", socket, "--", self.resident, built["v1"], "0", "20"],
                        self.env)
            wait_for(f"three ticks ({how})", lambda: "tick 3 count 3 v1" in h.out.text(), h)
            reload = subprocess.run([self.host, "reload", "--wait", "--socket", socket, built["v2"]],
                                    capture_output=True, text=True, env=self.env, timeout=60)
            self.assertEqual(reload.returncode, 0, reload.stderr)
            self.assertIn("switched to counter.v2.so", reload.stdout)
            wait_for(f"ticks of version 2 ({how})", lambda: h.out.text().count(" v2\n") >= 2, h)
            ticks = [tuple(map(int, m)) for m in re.findall(r"tick (\d+) count (\d+) v(\d)", h.out.text())]
            for (t0, c0, v0), (t1, c1, v1) in zip(ticks, ticks[1:]):
                self.assertEqual(t1, t0 + 1, ticks)  # ticks and count carried over the switch
                self.assertEqual(c1, c0 + (10 if v1 == 2 else 1), ticks)
            status = subprocess.run([self.host, "status", "--json", "--socket", socket], capture_output=True,
                                    text=True, env=self.env, timeout=30)
            pid = json.loads(status.stdout)["program"]["pid"]
            os.kill(pid, signal.SIGTERM)
            self.assertEqual(h.finish(), 128 + signal.SIGTERM)

    def test_moved_after_the_build_the_agent_is_found_through_dorv_agent_library(self):
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.rename(self.prefix, elsewhere)
        self.addCleanup(os.rename, elsewhere, self.prefix)
        host = os.path.join(elsewhere, "bin", "dorv-host")
        program = self.builds["cmake"]["program"]
        lost = subprocess.run([host, "run", "--", program], capture_output=True, text=True, env=self.env,
                              timeout=60)
        self.assertEqual(lost.returncode, 0)
        self.assertIn("dorv_agent: cannot load the agent", lost.stderr)
        self.assertIn("the program never connected", lost.stderr)
        env = dict(self.env, DORV_AGENT_LIBRARY=os.path.join(elsewhere, "lib", "libdorv_agent.so"))
        found = subprocess.run([host, "run", "--", program], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(found.returncode, 0)
        self.assertRegex(found.stderr, r"program \d+ connected")
        self.assertIn("answer: 42\n", found.stdout)

    def test_a_missing_component_is_named(self):
        folder = os.path.join(self.scratch, "component")
        os.makedirs(folder)
        with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(p LANGUAGES C)\n"
                    "find_package(dorv REQUIRED COMPONENTS rt agent frobnicate)\n")
        done = subprocess.run(["cmake", "-S", folder, "-B", os.path.join(folder, "build"),
                               f"-DCMAKE_PREFIX_PATH={self.prefix}"], capture_output=True, text=True, env=self.env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn('dorv has no component "frobnicate": its components are rt, dev, shim and agent',
                      re.sub(r"\s+", " ", done.stderr))

    def test_man_pages_and_completion_come_from_the_programs_help(self):
        commands = re.findall(r"^  ([a-z]+) ", subprocess.run([self.host, "--help"], capture_output=True,
                                                               text=True).stdout, flags=re.M)
        self.assertIn("reload", commands)
        man = os.path.join(self.prefix, "share", "man", "man1")
        with open(os.path.join(man, "dorv-host.1")) as f:
            page = f.read()
        for command in commands:
            self.assertIn(f".SS {command}\n", page)
        with open(os.path.join(man, "dorv-resident.1")) as f:
            self.assertIn("exit status", f.read())
        completion = os.path.join(self.prefix, "share", "bash-completion", "completions", "dorv-host")
        cases = [("dorv-host re", "reload replay restart results"), ("dorv-host run --re", "--record"),
                 ("dorv-resident --ve", "--version")]
        for line, want in cases:
            words = line.split(" ")
            script = (f'PATH="{self.prefix}/bin:$PATH"; source "{completion}"; '
                      f'COMP_WORDS=({" ".join(words)}); COMP_CWORD={len(words) - 1}; '
                      f'_dorv_{words[0].split("-")[1]}; echo "${{COMPREPLY[*]}}"')
            done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=self.env)
            self.assertEqual(" ".join(sorted(done.stdout.split())), want, (line, done.stderr))


if __name__ == "__main__":
    unittest.main()
