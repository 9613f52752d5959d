"""The layers ARCHITECTURE.md draws are the ones the code has: every
include of a product folder's code names a header of its own folder or of
a folder its row of the "Layers" table lists, and each row's folders lie
below it (an include never goes up)."""

import os
import re
import subprocess
import unittest

import harness

ARCHITECTURE = os.path.join(harness.REPO, "ARCHITECTURE.md")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYERS = ("program", "module", "library", "contract")
# Headers the build makes: gSOAP's from the interface headers of bindings/,
# the provider contract's from dbus/.
GENERATED = ((re.compile(r"^(soap|\w+H|\w+Stub)\.h$"), "bindings/"),
             (re.compile(r"^rule_provider_dbus\.h$"), "dbus/"))

# The libraries' headers some files include in quotes.
EXTERNAL = {"stdsoap2.h"}


def layer_table(text):
    """{folder: (layer, set of folders it may include)} from the table under
    the "Layers" heading."""
    section = text.split("\n## Layers\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[1] not in LAYERS:
            continue
        folders = re.findall(r"`([^`]+/)`", cells[0])
        allowed = set(re.findall(r"`([^`]+/)`", cells[2]))
        for folder in folders:
            rows[folder] = (cells[1], allowed)
    return rows


def folder_of(path, rows):
    """The table's folder holding path (the longest that matches)."""
    best = None
    for folder in rows:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def include_problems(rows, files, read):
    """What breaks the table: an include of a folder a row does not list, a
    listed folder not below its row, or a header found nowhere."""
    headers = {}
    for path in files:
        if path.endswith(".h") or path.endswith(".h.in"):
            name = os.path.basename(path).replace(".h.in", ".h")
            headers.setdefault(name, set()).add(folder_of(path, rows))
    problems = []
    for folder, (layer, allowed) in sorted(rows.items()):
        for other in sorted(allowed):
            if other not in rows:
                problems.append("%s lists %s, which has no row" % (folder, other))
            elif LAYERS.index(rows[other][0]) < LAYERS.index(layer):
                problems.append("%s (%s) includes up, from %s (%s)" % (folder, layer, other, rows[other][0]))
    for path in files:
        own = folder_of(path, rows)
        if own is None or not path.endswith((".h", ".c", ".cc", ".cpp")):
            continue
        for name in INCLUDE.findall(read(path)):
            base = os.path.basename(name)
            if base in EXTERNAL:
                continue
            found = set(headers.get(base, ()))
            for pattern, folder in GENERATED:
                if pattern.match(base):
                    found.add(folder)
            if own in found:
                continue
            if not found:
                problems.append("%s: \"%s\" is no header of a listed folder" % (path, name))
            elif not found & rows[own][1]:
                problems.append("%s: \"%s\" is in %s, which %s may not include"
                                % (path, name, ", ".join(sorted(f or "?" for f in found)), own))
    return problems


class LayersTest(unittest.TestCase):
    def test_the_check_finds_what_breaks_the_layers(self):
        rows = {"app/": ("program", {"lib/"}), "lib/": ("library", set()),
                "low/": ("contract", {"lib/"})}
        cases = (({"app/a.cc": '#include "l.h"\n', "lib/l.h": ""}, []),
                 ({"lib/l.cc": '#include "a.h"\n', "app/a.h": ""}, ['"a.h" is in app/']),
                 ({"app/a.cc": '#include "gone.h"\n'}, ['"gone.h" is no header']),
                 ({"app/a.cc": '#include "soapH.h"\n'}, ['"soapH.h" is in bindings/']))
        for files, expected in cases:
            with self.subTest(files=files):
                problems = include_problems(rows, sorted(files), files.get)
                self.assertEqual(len(expected) + 1, len(problems), problems)  # + low/ includes up
                self.assertIn("low/ (contract) includes up", "\n".join(problems))
                for text in expected:
                    self.assertIn(text, "\n".join(problems))

    def test_every_include_follows_the_layers(self):
        with open(ARCHITECTURE, encoding="utf-8") as f:
            rows = layer_table(f.read())
        self.assertIn("platform/", rows)
        files = subprocess.run(["git", "-C", harness.REPO, "ls-files"], capture_output=True, text=True,
                               check=True).stdout.split()

        def read(path):
            with open(os.path.join(harness.REPO, path), encoding="utf-8", errors="replace") as f:
                return f.read()

        self.assertEqual([], include_problems(rows, files, read))


if __name__ == "__main__":
    unittest.main()
