"""WS-Discovery of the device, inside a private network namespace that the
test creates (unshare --net): daemon, bus, provider and clients all live in
it, so no multicast reaches the machine's interfaces. Skipped where no
namespace can be made."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
UNSHARE = ["unshare", "--net", "--map-root-user"]


def namespace_problem():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip (iproute2) is not installed"
    r = subprocess.run(UNSHARE + ["ip", "link", "set", "lo", "multicast", "on"], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot create a private network namespace here: " + (r.stderr.strip() or "unshare failed")
    return None


class WsDiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = namespace_problem()
        if problem:
            raise unittest.SkipTest(problem)
        harness.need_reference_set()  # the run inside asks with zeep's device client
        r = subprocess.run(UNSHARE + [sys.executable, os.path.join(HERE, "ws_discovery_netns.py")],
                           capture_output=True, text=True, timeout=240, cwd=HERE, env=dict(os.environ))
        lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
        if r.returncode != 0 or not lines:
            raise AssertionError("discovery run failed (%d): %s %s" % (r.returncode, r.stdout, r.stderr))
        cls.seen = json.loads(lines[-1])

    def matches(self, replies, kind="ProbeMatches"):
        return [r for r in replies if ":%s>" % kind in r or "<%s" % kind in r]

    def test_hello_names_the_device_service(self):
        hello = self.seen["hello"]
        self.assertIsNotNone(hello, "no Hello at start")
        self.assertIn(self.seen["device_url"], hello)
        self.assertIn("onvif://www.onvif.org/name/DemoCam", hello)
        self.assertTrue(self.seen["endpoint"].startswith("urn:uuid:"))
        self.assertEqual(self.seen["endpoint_reference"], self.seen["endpoint"])

    def test_npm_onvif_probe_finds_the_device(self):
        answer = self.seen["npm_probe"]
        if answer is None:
            self.skipTest("node or the npm clients are not installed")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(len(answer["found"]), 1, answer)
        found = answer["found"][0]
        self.assertEqual(found["address"], self.seen["endpoint"])
        self.assertIn(self.seen["device_url"], found["xaddrs"])
        for scope in self.seen["endpoint_scopes"]:
            self.assertIn(scope, found["scopes"])

    def test_probe_matching(self):
        expected = {"types only": 1, "device type": 1, "unknown type": 0, "scope prefix": 1, "scope lacking": 0,
                    "scope exact strcmp0": 1, "prefix under strcmp0": 0, "repeated": 1}
        for case, count in expected.items():
            with self.subTest(case):
                replies = self.seen["probes"][case]
                self.assertEqual(len(self.matches(replies)), count, replies)
        reply = self.matches(self.seen["probes"]["types only"])[0]
        harness.parse(reply)  # well-formed
        self.assertIn(self.seen["device_url"], reply)

    def test_resolve(self):
        self.assertEqual(len(self.matches(self.seen["resolve"], "ResolveMatches")), 1, self.seen["resolve"])
        self.assertIn(self.seen["device_url"], self.seen["resolve"][0])
        self.assertEqual(self.seen["resolve_other"], [])

    def test_non_discoverable(self):
        self.assertIsNotNone(self.seen["bye_on_hiding"], "no Bye when the device became non-discoverable")
        self.assertEqual((self.seen["mode_shown"], self.seen["mode_hidden"]), ("Discoverable", "NonDiscoverable"))
        self.assertEqual(self.seen["hidden_probe"], [])
        if self.seen["hidden_npm_probe"] is not None:
            self.assertEqual(self.seen["hidden_npm_probe"]["found"], [])
        self.assertIsNotNone(self.seen["hello_on_showing"], "no Hello when the device became discoverable")

    def test_probe_flood_gets_the_rate_of_answers(self):
        # 20 at once and 20 a second to one address (the defaults): every
        # answer was decided between the first Probe and the last answer.
        flood = self.seen["flood"]
        self.assertGreaterEqual(flood["answers"], 20, flood)
        self.assertLessEqual(flood["answers"], 20 + 20 * flood["seconds"], flood)
        self.assertGreaterEqual(flood["other"], 1, "another address is answered")
        log = self.seen["log"]
        self.assertIn("from 127.0.0.2 not answered: over 20 answers a second (at once 20) to one address", log)
        self.assertRegex(log, r"\d+ more unanswered discovery requests from 127\.0\.0\.2")
        self.assertRegex(log, r"discovery: \d+ answers; unanswered over the rate: (\d+) to one address")
        unanswered = int(re.search(r"unanswered over the rate: (\d+) to one address", log).group(1))
        # (The kernel drops what the daemon's socket has no room for.)
        self.assertGreater(unanswered, 0)
        self.assertLessEqual(unanswered + flood["answers"], 5000)

    def test_bye_at_stop(self):
        bye = self.seen["bye_at_stop"]
        self.assertIsNotNone(bye, "no Bye when the daemon stopped")
        self.assertIn(self.seen["endpoint"], bye)


if __name__ == "__main__":
    unittest.main()
