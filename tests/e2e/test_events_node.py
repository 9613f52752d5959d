"""A real ONVIF client on Node.js (npm onvif, installed by scripts/test into
tests/e2e/node) receives the rule events of the demo's scene through
createPullPointSubscription and pullMessages."""

import json
import os
import shutil
import subprocess
import unittest

import harness
from test_rules import Client as RulesClient

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")
WANTED = ["tns1:RuleEngine/LineDetector/Crossed", "tns1:RuleEngine/FieldDetector/ObjectsInside"]


@unittest.skipUnless(shutil.which("node") and os.path.isdir(os.path.join(NODE_DIR, "node_modules", "onvif")),
                     "node or npm onvif missing (scripts/test installs it)")
class NodeOnvifEventsTest(unittest.TestCase):
    def test_demo_scene_events_reach_npm_onvif(self):
        scene = os.path.join(harness.REPO, "demo", "scene")
        with harness.Device(providers=({"name": "Sample", "scene": scene},)) as dev:
            rules = RulesClient(dev, "admin")
            status, content = rules.call("CreateRules", ConfigurationToken="0", Rule=[
                rules.line("Centre line", points=((0, -1), (0, 1))),
                rules.field("Centre square", points=((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)))])
            self.assertEqual(status, 200, content)
            r = subprocess.run(["node", os.path.join(NODE_DIR, "pull_events.js"), "127.0.0.1", str(dev.port),
                                "user", "user", "60"] + WANTED, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
            messages = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
            crossed = [m for m in messages if m["topic"] == WANTED[0]]
            self.assertTrue(crossed, messages)
            self.assertEqual(crossed[0]["source"]["Rule"], "Centre line")
            self.assertEqual(str(crossed[0]["source"]["VideoAnalyticsConfigurationToken"]), "0")
            inside = [m for m in messages if m["topic"] == WANTED[1]]
            self.assertTrue(inside, messages)
            self.assertEqual(inside[0]["source"]["Rule"], "Centre square")


if __name__ == "__main__":
    unittest.main()
