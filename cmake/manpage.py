#!/usr/bin/env python3
"""Writes a man page (section 1) for PROGRAM from its own --help and
--version, so that the page says what the program does and cannot drift
from it: the usage lines become the synopsis, the text after them the
description, an "environment:" block the ENVIRONMENT section; for a program with commands (a "commands:" section in its
help) each command's own --help becomes a subsection of COMMANDS.

    manpage.py PROGRAM NAME "ONE-LINE SUMMARY" OUT [SEE-ALSO...]"""
import os
import re
import subprocess
import sys


def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"manpage: {' '.join(argv)} exited with {done.returncode}: {done.stderr}")
    return done.stdout


def roff(text):
    """Text as roff: backslashes and leading dots or quotes escaped."""
    lines = []
    for line in text.replace("\\", "\\e").split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line.replace("-", "\\-"))
    return "\n".join(lines)


def verbatim(text):
    return ".nf\n" + roff(text.rstrip("\n")) + "\n.fi\n"


def main():
    program, name, summary, out = sys.argv[1:5]
    see_also = sys.argv[5:]
    help_text = run(program, "--help")
    version = run(program, "--version").split()[-1]
    blocks = help_text.split("\n\n")
    usage = blocks[0]
    # No date: the page is the same from build to build of one version.
    page = [f'.TH {name.upper()} 1 "" "dorv {version}" "User Commands"',
            ".SH NAME", f"{roff(name)} \\- {roff(summary)}",
            ".SH SYNOPSIS", verbatim(re.sub(r"^(usage: *| {7})", "", usage, flags=re.M)),
            ".SH DESCRIPTION"]
    commands, environment = [], None
    for block in blocks[1:]:
        if block.startswith("commands:"):
            commands = re.findall(r"^  ([a-z]+)\b", block, flags=re.M)
        if block.startswith("environment:"):
            environment = block.split("\n", 1)[1]
            continue
        page.append(verbatim(block))
    if commands:
        page.append(".SH COMMANDS")
        for command in commands:
            page.append(f".SS {command}")
            page.append(verbatim(run(program, command, "--help")))
    if environment:
        page.append(".SH ENVIRONMENT")
        page.append(verbatim(environment))
    if see_also:
        page.append(".SH SEE ALSO")
        page.append(", ".join(f"\\fB{s.split('(')[0]}\\fR({s.split('(')[1]}" for s in see_also))
        page.append("")
        page.append("The guide for compiler writers, the worked example and the host's protocol are in "
                    "share/doc/dorv of the installation.")
    text = "\n".join(page) + "\n"
    with open(out + ".part", "w") as f:
        f.write(text)
    os.replace(out + ".part", out)


main()
