#!/usr/bin/env python3
"""check_exports.py NM LIBRARY LIST: the library's dynamic symbols (nm -D
--defined-only, demangled, a function by its name alone) are exactly the
names LIST keeps: each exported name is kept (by name or by a pattern with
*), each kept name is exported, each pattern matches one at least. Run by
ctest (exports_<target>, cmake/wsd_exports.cmake)."""
import fnmatch
import re
import subprocess
import sys


def kept(path):
    names = set()
    for line in open(path):
        name = line.split("#", 1)[0].strip()
        if name:
            names.add(name)
    return names


def exported(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", "-C", library], capture_output=True, text=True, check=True)
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[1] == "A":  # the version node itself
            continue
        name = re.sub(r"@@?\S+$", "", parts[2])
        name = name.split("(", 1)[0]
        names.add(re.sub(r"\[abi:[^]]*\]", "", name))
    return names


def main():
    nm, library, listed = sys.argv[1:4]
    want, have = kept(listed), exported(nm, library)
    patterns = {w for w in want if "*" in w}
    names = want - patterns
    extra = {h for h in have - names if not any(fnmatch.fnmatchcase(h, p) for p in patterns)}
    missing = (names - have) | {p for p in patterns if not any(fnmatch.fnmatchcase(h, p) for h in have)}
    ok = True
    if extra:
        ok = False
        print("%s exports names %s does not keep (add them there, or hide them):\n  %s"
              % (library, listed, "\n  ".join(sorted(extra))))
    if missing:
        ok = False
        print("%s keeps names %s does not export (a removed or renamed call?):\n  %s"
              % (listed, library, "\n  ".join(sorted(missing))))
    if ok:
        print("%s: %d exported names, as %s keeps them" % (library, len(have), listed))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
