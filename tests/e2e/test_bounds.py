"""What one client may make the device hold with its rules: names, values
and counts over their bounds are refused with a fault that names the
bound, and nothing of them is stored; refused 1 MB names leave the
daemon's and the provider's memory as it was."""

import unittest

import harness
from harness import fault_codes, q
from test_stress import call, daemon_rules, delete_body, rule_body, segments

SENDER = q("env", "Sender")
INVALID_RULE = [q("ter", "InvalidArgVal"), q("ter", "InvalidRule")]
INVALID_ARGS = [q("ter", "InvalidArgs")]


def cells(name, params):
    """A CreateRules of one CellMotionDetector rule."""
    return rule_body("CreateRules", "0", name, "<tt:Parameters>%s</tt:Parameters>" % params).replace(
        "tt:LineDetector", "tt:CellMotionDetector")


def item(name="MinCount", value="5"):
    return '<tt:SimpleItem Name="%s" Value="%s"/>' % (name, value)


def instrumented(pid):
    """True when a sanitizer's runtime is loaded in the process."""
    with open("/proc/%d/maps" % pid) as f:
        return any(lib in line for line in f for lib in ("libasan", "libtsan", "libubsan"))


class BoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Room in a request for a string past the daemon's own bound.
        cls.dev = harness.class_device(cls, wsd_settings={"max_request_bytes": 1 << 21})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def held(self):
        return sorted(daemon_rules(self.dev, "0")), sorted(r[1] for r in self.dev.providers[0].list_rules())

    def test_names_values_and_counts_over_their_bounds_are_refused(self):
        extension = "<tt:Extension>%s</tt:Extension>" % ("<x:e xmlns:x=\"urn:x\"/>" * 65)
        cases = [
            # (label, body, subcodes, what the reason says)
            ("rule name of 257 characters", cells("n" * 257, ""), INVALID_RULE, "at most 256 characters"),
            ("rule name of 257 characters beyond ASCII", cells("\u00e9" * 257, ""), INVALID_RULE,
             "at most 256 characters"),
            # Past the bound of a rule document, the provider refuses a rule
            # before it reads it.
            ("rule name of 1000000 characters", cells("n" * 1000000, ""), INVALID_RULE, "at most 16384 bytes"),
            ("parameter name of 300 characters", cells("p", item("P" * 300)), INVALID_RULE,
             "at most 256 characters"),
            ("parameter value of 4097 bytes", cells("v", item("ActiveCells", "A" * 4097)), INVALID_RULE,
             "at most 4096 bytes"),
            ("element value of 5000 bytes", rule_body(
                "CreateRules", "0", "e", "<tt:Parameters><tt:ElementItem Name=\"Segments\"><tt:Polyline>"
                "<tt:Point x=\"0%s\" y=\"0\"/><tt:Point x=\"1\" y=\"1\"/></tt:Polyline></tt:ElementItem>"
                "</tt:Parameters>" % ("0" * 5000)), INVALID_RULE, "at most 4096 bytes"),
            ("65 items", cells("i", item() * 65), INVALID_RULE, "at most 64 items"),
            ("5000 items", cells("i", item() * 5000), INVALID_RULE, "at most 16384 bytes"),
            ("65 elements inside the items", cells("x", extension), INVALID_RULE, "at most 64 elements"),
            ("rule document of 20 KiB", cells("d", item("ActiveCells", "A" * 4000) * 5), INVALID_RULE,
             "at most 16384 bytes"),
            # The daemon's own bound of any string.
            ("rule name of 1048577 characters", cells("n" * 1048577, ""), INVALID_ARGS,
             "at most 1048576 characters"),
        ]
        before = self.held()
        for label, body, subcodes, bound in cases:
            with self.subTest(label):
                status, text = call(self.dev, body)
                self.assertEqual(status, 400, text[:500])
                code, subs, reason = fault_codes(text)
                self.assertEqual((code, subs), (SENDER, subcodes), reason)
                self.assertIn(bound, reason)
                self.assertLess(len(reason), 1000)
                self.assertEqual(self.held(), before)

    def test_within_the_bounds_is_served(self):
        cases = [
            ("64-character name", cells("a" * 64, item())),
            ("256-character name", cells("b" * 256, item())),
            ("256-character name beyond ASCII", cells("\u00e9" * 256, item())),
            ("value of 4096 bytes", cells("c", item("ActiveCells", "A" * 4096))),
        ]
        for label, body in cases:
            with self.subTest(label):
                status, text = call(self.dev, body)
                self.assertEqual(status, 200, text[:500])
        names = [c[1].split('Name="')[1].split('"')[0] for c in cases]
        self.assertEqual(self.held(), (sorted(names), sorted(names)))
        # A change over a bound is refused and leaves the rule as it was.
        status, text = call(self.dev, cells("c", item("ActiveCells", "A" * 4100)).replace("Create", "Modify"))
        self.assertEqual(fault_codes(text)[:2], (SENDER, INVALID_RULE), text)
        self.assertIn("A" * 4096, [r[3] for r in self.dev.providers[0].list_rules() if r[1] == "c"][0])
        for name in names:
            self.assertEqual(call(self.dev, delete_body("0", name))[0], 200)

    def test_provider_log_shows_a_name_cut(self):
        name = "L" * 200
        self.assertEqual(call(self.dev, cells(name, item()))[0], 200)
        self.assertEqual(call(self.dev, cells(name, item()))[0], 400)  # exists: refused, logged at debug level
        with open(self.dev.providers[0].log, errors="replace") as f:
            log = f.read()
        self.assertIn("L" * 64 + "...", log)
        self.assertNotIn("L" * 65, log)
        self.assertEqual(call(self.dev, delete_body("0", name))[0], 200)


class MemoryTest(unittest.TestCase):
    def test_refused_megabyte_names_leave_memory_as_it_was(self):
        # The names reach the provider, which refuses them on their size.
        with harness.Device() as dev:
            wsd, provider = dev.wsd.proc.pid, dev.providers[0].proc.pid
            self.assertEqual(call(dev, cells("warm", item()))[0], 200)
            before = harness.rss_kib(wsd), harness.rss_kib(provider)
            for i in range(11):
                status, text = call(dev, cells(chr(ord("a") + i) * 1000000, item()), timeout=60)
                self.assertEqual(status, 400, text[:300])
            after = harness.rss_kib(wsd), harness.rss_kib(provider)
            print("\nVmRSS wsd %.1f -> %.1f MiB, provider %.1f -> %.1f MiB" % (
                before[0] / 1024, after[0] / 1024, before[1] / 1024, after[1] / 1024))
            self.assertEqual(sorted(daemon_rules(dev, "0")), ["warm"])
            # A sanitizer's allocator keeps what is freed for a while, a
            # wrapper's process is not the daemon: their figures say nothing
            # of the daemon's. (bench/run measures the same as a goal.)
            if not (harness.WRAPPER or instrumented(wsd) or instrumented(provider)):
                self.assertLess(after[0] - before[0], 8 * 1024)
                self.assertLess(after[1] - before[1], 4 * 1024)

if __name__ == "__main__":
    unittest.main()
