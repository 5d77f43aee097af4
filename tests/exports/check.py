#!/usr/bin/env python3
"""The export boundary shows in the name: every symbol named dorv_... that a
library defines must be declared in a public header (include/dorv/*.h).
Internal helpers live in namespace dorv without the prefix, so nm shows them
mangled and they never pass for entry points.

usage: check.py INCLUDE_DIR LIBRARY..."""
import pathlib
import re
import subprocess
import sys


def declared_names(include_dir):
    names = set()
    for header in sorted(pathlib.Path(include_dir).glob("*.h")):
        text = header.read_text()
        # A name that only a comment mentions is not declared.
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        names.update(re.findall(r"\bdorv_\w+", text))
    return names


def defined_dorv_symbols(library):
    out = subprocess.run(["nm", "--defined-only", "--extern-only", library],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].startswith("dorv_"):
            yield fields[2]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    declared = declared_names(sys.argv[1])
    if not declared:
        sys.exit(f"no dorv_ declarations found under {sys.argv[1]}")
    strays = sorted({(pathlib.Path(lib).name, name)
                     for lib in sys.argv[2:]
                     for name in defined_dorv_symbols(lib) if name not in declared})
    for lib, name in strays:
        print(f"{lib}: {name} is defined but no public header declares it")
    sys.exit(1 if strays else 0)


if __name__ == "__main__":
    main()
