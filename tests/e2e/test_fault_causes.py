"""A fault says whose failure it was: a full disk, a read-only state folder
(the provider's or the daemon's), a provider stopped or not answering are
the device's (env:Receiver, the reason naming the cause), a provider
holding as many rules as it may answers TooManyRules; each time a later
request succeeds once the cause is gone."""

import os
import shutil
import signal
import unittest

import harness
from harness import fault_codes, q
from test_stress import call, daemon_rules, delete_body, rule_body, segments

RECEIVER = q("env", "Receiver")
ACTION = [q("ter", "Action")]
TOO_MANY_RULES = [q("ter", "Action"), q("ter", "TooManyRules")]


def p_name(dev):
    return dev.providers[0].bus_name


def create(name, token="0"):
    return rule_body("CreateRules", token, name, segments(name))


def modify(name, token="0"):
    return rule_body("ModifyRules", token, name, segments(name + "'"))


class FaultCausesTest(unittest.TestCase):
    def assertFault(self, dev, body, subcodes, *said):
        status, text = call(dev, body, timeout=60)
        self.assertEqual(status, 500, text)
        code, subs, reason = fault_codes(text)
        self.assertEqual((code, subs), (RECEIVER, subcodes), reason)
        for words in said:
            self.assertIn(words, reason)
        if os.environ.get("WSD_SHOW_REASONS"):
            print("\n  %s: %s" % (subs[-1].split("}")[1], reason))
        return reason

    def assertServed(self, dev, body):
        status, text = call(dev, body)
        self.assertEqual(status, 200, text)

    def test_provider_full(self):
        with harness.Device(providers=({"name": "Sample", "max_rules": 2},)) as dev:
            self.assertServed(dev, create("a"))
            self.assertServed(dev, create("b", "1"))
            self.assertFault(dev, create("c"), TOO_MANY_RULES, "at most 2")
            self.assertEqual(sorted(daemon_rules(dev, "0")), ["a"])
            self.assertServed(dev, modify("a"))  # a change of a held rule still fits
            self.assertServed(dev, delete_body("1", "b"))
            self.assertServed(dev, create("c"))

    def test_provider_stopped_or_not_answering(self):
        with harness.Device() as dev:
            p = dev.providers[0]
            self.assertServed(dev, create("kept"))
            # Not answering: stopped with SIGSTOP, it keeps its bus name.
            p.proc.send_signal(signal.SIGSTOP)
            try:
                self.assertFault(dev, create("late"), ACTION, p.bus_name, "did not answer")
            finally:
                p.proc.send_signal(signal.SIGCONT)
            # Not running: its rule types are gone with it.
            p.stop()
            harness.wait_for(lambda: not dev.bus.name_has_owner(p.bus_name), what="the provider gone")
            for body in (create("new"), modify("kept")):
                self.assertFault(dev, body, ACTION, p.bus_name, "is not running")
            status, text = call(dev, delete_body("0", "kept"))
            code, subs, reason = fault_codes(text)
            self.assertEqual((code, subs), (RECEIVER, ACTION), reason)
            self.assertIn("is not running", reason)
            # A type no provider ever served stays the client's mistake.
            status, text = call(dev, create("x").replace("tt:LineDetector", "tt:NoSuchDetector"))
            self.assertEqual(fault_codes(text)[:2],
                             (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "InvalidRule")]), text)
            p.start()
            dev.wait_providers()
            harness.wait_for(lambda: call(dev, create("new"))[0] == 200, what="a rule created again")
            self.assertServed(dev, modify("kept"))
            # ("late" is held when the provider took it after SIGCONT.)
            held = sorted(r[1] for r in p.list_rules() if r[0] == 0)
            self.assertEqual(sorted(daemon_rules(dev, "0")), held)
            self.assertLessEqual({"kept", "new"}, set(held))

    def test_state_folder_read_only_or_full(self):
        dev = harness.Device()
        state_dir = os.path.join(dev.folder, "state-tmpfs")
        try:
            with harness.small_tmpfs(self, state_dir):
                dev.providers[0].state = os.path.join(state_dir, "provider.state")
                with dev:
                    self.assertServed(dev, create("a"))
                    for how, cause in (("read-only", "Read-only file system"), ("full", "No space left on device")):
                        with self.subTest(how):
                            with harness.unwritable(state_dir, how):
                                for body in (create("b"), modify("a")):
                                    reason = self.assertFault(dev, body, ACTION, p_name(dev), "store")
                                    self.assertTrue(cause in reason or "no room" in reason, reason)
                                self.assertEqual(sorted(daemon_rules(dev, "0")), ["a"])
                            self.assertServed(dev, create("b"))
                            self.assertServed(dev, delete_body("0", "b"))
        finally:
            shutil.rmtree(dev.folder, ignore_errors=True)

    def test_daemon_state_folder_read_only_or_full(self):
        dev = harness.Device()
        state_dir = os.path.join(dev.folder, "state")

        def set_scopes(where):
            body = ("<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/location/%s</tds:Scopes></tds:SetScopes>"
                    % where)
            return dev.post(harness.envelope(body, "admin", "admin"), path="/onvif/device_service")
        try:
            with harness.small_tmpfs(self, state_dir), dev:
                self.assertEqual(set_scopes("first")[0], 200)
                for how, cause in (("read-only", "read-only file system"), ("full", "no space left")):
                    with self.subTest(how):
                        with harness.unwritable(state_dir, how):
                            status, text = set_scopes("lost")
                            self.assertEqual(status, 500, text)
                            code, subs, reason = fault_codes(text)
                            self.assertEqual((code, subs), (RECEIVER, ACTION), reason)
                            self.assertIn("state folder: ", reason)
                            self.assertIn(cause, reason)
                            self.assertNotIn(state_dir, reason)
                        self.assertEqual(set_scopes(how)[0], 200)
        finally:
            shutil.rmtree(dev.folder, ignore_errors=True)

if __name__ == "__main__":
    unittest.main()
