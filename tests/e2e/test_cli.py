"""The command-line client against the device: a rule's whole life, and
faults shown clearly."""

import os
import subprocess
import tempfile
import unittest

import harness

CLI = os.path.join(harness.BUILD, "tools", "cli", "onvif-analytics")
CELL_PARAMS = ["AlarmOnDelay=100", "AlarmOffDelay=100", "ActiveCells=0P8A8A=="]

RULE_FILE = """<?xml version="1.0"?>
<Rules xmlns:onvif="http://www.onvif.org/ver10/schema">
  <Rule Name="cli-rule" Type="onvif:CellMotionDetector">
    <onvif:Parameters>
      <onvif:SimpleItem Name="MinCount" Value="9"/>
      <onvif:SimpleItem Name="AlarmOnDelay" Value="100"/>
      <onvif:SimpleItem Name="AlarmOffDelay" Value="100"/>
      <onvif:SimpleItem Name="ActiveCells" Value="0P8A8A=="/>
    </onvif:Parameters>
  </Rule>
</Rules>
"""


class CliTest(harness.DeviceCase):
    def run_cli(self, *args, user="admin", password="admin"):
        env = dict(os.environ)
        env.pop("ONVIF_PASSWORD", None)
        cmd = [CLI, "--address", self.dev.url]
        if user:
            cmd += ["--user", user]
            env["ONVIF_PASSWORD"] = password
        r = subprocess.run(cmd + list(args), env=env, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr

    def test_rule_life(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(RULE_FILE)
        try:
            code, out = self.run_cli("create", "--name", "cli-rule", "--type", "tt:CellMotionDetector",
                                     "MinCount=5", *CELL_PARAMS)
            self.assertEqual(code, 0, out)
            code, out = self.run_cli("list")
            self.assertEqual(code, 0, out)
            self.assertIn("cli-rule (tt:CellMotionDetector)", out)
            self.assertIn('Name="MinCount" Value="5"', out)
            # The file's own prefix for the ONVIF schema is taken as tt.
            code, out = self.run_cli("modify", f.name)
            self.assertEqual(code, 0, out)
            code, out = self.run_cli("list", user="user", password="user")
            self.assertIn('Name="MinCount" Value="9"', out)
            code, out = self.run_cli("delete", "cli-rule")
            self.assertEqual(code, 0, out)
            code, out = self.run_cli("list")
            self.assertNotIn("cli-rule", out)
        finally:
            os.unlink(f.name)

    def test_faults_shown_clearly(self):
        cases = [
            ("unknown token", ("--token", "99", "create", "--name", "x", "--type", "tt:CellMotionDetector",
                               "MinCount=5", *CELL_PARAMS), "admin", ["env:Sender", "ter:InvalidArgVal", "ter:NoConfig"]),
            ("rule not there", ("delete", "no-such-rule"), "admin", ["ter:RuleNotExistent"]),
            ("level too low", ("delete", "no-such-rule"), "user", ["env:Sender", "ter:NotAuthorized"]),
            ("wrong password", ("list",), "wrong", ["ter:NotAuthorized"]),
            ("no credentials", ("list",), None, ["401", "ONVIF_PASSWORD"]),
        ]
        for label, args, who, expected in cases:
            with self.subTest(label):
                if who is None:
                    code, out = self.run_cli(*args, user=None)
                elif who == "wrong":
                    code, out = self.run_cli(*args, user="admin", password="nimda")
                else:
                    code, out = self.run_cli(*args, user=who, password=who)
                self.assertNotEqual(code, 0, out)
                for text in expected:
                    self.assertIn(text, out)

    def test_usage(self):
        code, out = self.run_cli("--help", user=None)
        self.assertEqual(code, 0)
        for text in ("ONVIF_PASSWORD", "--token", "create", "Exit status"):
            self.assertIn(text, out)
        # (arguments, what the message names); each is wrong usage (status 2)
        for args, expected in ((["frobnicate"], "unknown command frobnicate"),
                               (["list", "extra"], "list takes no arguments"),
                               (["create", "--name", "only-name"], "--name given without --type"),
                               (["modify", "--type", "tt:LineDetector"], "--type given without --name"),
                               (["create"], "give one rule file, or --name and --type"),
                               (["rule-options", "--name", "x"], "--name does not apply to rule-options"),
                               (["list", "--type", "tt:LineDetector"], "--type does not apply to list"),
                               (["delete"], "delete needs at least one rule name"),
                               ([], "usage:")):
            with self.subTest(args=args):
                code, out = self.run_cli(*args, user=None)
                self.assertEqual(code, 2, out)
                self.assertIn(expected, out)
        code, out = self.run_cli("rule-options", "--type", "tt:LineDetector")
        self.assertEqual(code, 0, out)

    def test_unreachable_address_is_named(self):
        address = "http://127.0.0.1:%d/onvif/services" % harness.free_port()
        r = subprocess.run([CLI, "--address", address, "capabilities"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot reach %s: Connection refused" % address, r.stderr)


if __name__ == "__main__":
    unittest.main()
