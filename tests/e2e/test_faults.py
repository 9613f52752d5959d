"""Faults around the daemon: providers killed or stuck, the daemon killed,
the bus restarted, the provider's state file unwritable. The daemon keeps
serving and loses no rule."""

import os
import signal
import threading
import time
import unittest

import harness
from harness import fault_codes
from test_stress import (call, daemon_rules, delete_body, get_rules_body, provider_rules, rule_body,
                         segments, assert_rules_served)

TIMEOUT_MS = 1000
BOUND_S = TIMEOUT_MS / 1000 + 5

FIELD = ('<tt:Parameters><tt:ElementItem Name="Field"><tt:Polygon><tt:Point x="0" y="0"/><tt:Point x="1" y="0"/>'
         '<tt:Point x="1" y="1"/></tt:Polygon></tt:ElementItem></tt:Parameters>')


def field_body(op, token, name):
    return rule_body(op, token, name, FIELD).replace("tt:LineDetector", "tt:FieldDetector")


def timed(dev, body):
    start = time.monotonic()
    status, text = call(dev, body, timeout=60)
    return status, text, time.monotonic() - start


_saved_timeout = None


# The short provider timeout holds for this module's devices only: the other
# tests, loaded into the same process, keep the harness's own.
def setUpModule():
    global _saved_timeout
    _saved_timeout = os.environ.get("ANALYTICS_DBUS_TIMEOUT_MS")
    os.environ["ANALYTICS_DBUS_TIMEOUT_MS"] = str(TIMEOUT_MS)


def tearDownModule():
    if _saved_timeout is None:
        os.environ.pop("ANALYTICS_DBUS_TIMEOUT_MS", None)
    else:
        os.environ["ANALYTICS_DBUS_TIMEOUT_MS"] = _saved_timeout


class FaultsTest(unittest.TestCase):
    def assertInStep(self, dev, timeout=15):
        """GetRules lists, per token, what the providers hold (waits for a resync)."""
        deadline = time.monotonic() + timeout
        while True:
            got = [(daemon_rules(dev, t), provider_rules([p for p in dev.providers if p.proc], t)) for t in "01"]
            if all(a == b for a, b in got) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for a, b in got:
            self.assertEqual(a, b)

    def create(self, dev, token, name):
        status, text = call(dev, rule_body("CreateRules", token, name, segments(name)))
        self.assertEqual(status, 200, text)

    def test_provider_killed_during_create(self):
        with harness.Device() as dev:
            assert_rules_served(self, dev)
            self.create(dev, "0", "kept")
            p = dev.providers[0]
            p.proc.send_signal(signal.SIGSTOP)
            result = []
            t = threading.Thread(target=lambda: result.append(timed(dev, rule_body(
                "CreateRules", "0", "lost", segments(1)))))
            t.start()
            time.sleep(0.3)
            p.proc.kill()
            p.proc.wait()
            t.join(BOUND_S + 30)
            self.assertFalse(t.is_alive())
            status, text, seconds = result[0]
            self.assertNotEqual(status, 200, text)
            self.assertIsNotNone(fault_codes(text))
            self.assertLess(seconds, BOUND_S)
            # Served meanwhile, and back in step once the provider is.
            self.assertEqual(call(dev, get_rules_body("1"))[0], 200)
            p.start()
            self.assertInStep(dev)

    def test_stuck_provider_does_not_stop_other_rule_types(self):
        providers = ({"name": "Lines", "types": ["tt:LineDetector"]},
                     {"name": "Fields", "types": ["tt:FieldDetector"]})
        with harness.Device(providers=providers) as dev:
            assert_rules_served(self, dev)
            lines = dev.providers[0]
            lines.proc.send_signal(signal.SIGSTOP)
            try:
                stuck = []
                t = threading.Thread(target=lambda: stuck.append(timed(dev, rule_body(
                    "CreateRules", "0", "l1", segments(2)))))
                t.start()
                time.sleep(0.1)
                waits = []
                for i in range(3):
                    status, text, seconds = timed(dev, field_body("CreateRules", "1", "f%d" % i))
                    self.assertEqual(status, 200, text)
                    waits.append(seconds)
                t.join(BOUND_S + 30)
                status, text, seconds = stuck[0]
                self.assertNotEqual(status, 200, text)
                self.assertLess(seconds, BOUND_S)
                # Other rule operations queue behind the stuck call: at most about one timeout.
                print("\nother rule operations waited %s s behind a stuck provider (timeout %d ms)"
                      % (", ".join("%.2f" % w for w in waits), TIMEOUT_MS))
                self.assertLess(max(waits), BOUND_S)
            finally:
                lines.proc.send_signal(signal.SIGCONT)
            self.assertInStep(dev)

    def test_daemon_killed_and_restarted_lists_every_rule(self):
        with harness.Device() as dev:
            assert_rules_served(self, dev)
            for i in range(5):
                self.create(dev, str(i % 2), "r%d" % i)
            dev.wsd.stop(signal.SIGKILL)
            dev.wsd.start()
            dev.wait_providers()
            self.assertInStep(dev)

    def test_bus_restarted(self):
        with harness.Device() as dev:
            assert_rules_served(self, dev)
            self.create(dev, "0", "before")
            for p in dev.providers:
                p.stop()
            dev.bus.stop()
            dev.bus.start()
            for p in dev.providers:
                p.start()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                status, _ = call(dev, rule_body("CreateRules", "1", "after", segments(3)))
                if status == 200:
                    break
                time.sleep(0.5)
            self.assertEqual(status, 200, "no reconnection to the restarted bus")
            self.assertInStep(dev)

    def test_unwritable_state_loses_no_rule(self):
        # The state lives on a small tmpfs that is remounted read-only, or
        # filled.
        dev = harness.Device()
        state_dir = os.path.join(dev.folder, "state")
        try:
            with harness.small_tmpfs(self, state_dir):
                dev.providers[0].state = os.path.join(state_dir, "provider.state")
                with dev:
                    assert_rules_served(self, dev)
                    self.create(dev, "0", "a")
                    self.create(dev, "1", "b")
                    for how in ("read-only", "full"):
                        with self.subTest(how):
                            with open(dev.providers[0].state, "rb") as f:
                                before = f.read()
                            with harness.unwritable(state_dir, how):
                                for body in (rule_body("CreateRules", "0", "c", segments(4)),
                                             rule_body("ModifyRules", "0", "a", segments(5))):
                                    status, text = call(dev, body)
                                    self.assertNotEqual(status, 200, text)
                                # The provider keeps the rule it could not delete:
                                # so does the cache, and the client is told.
                                status, text = call(dev, delete_body("1", "b"))
                                self.assertNotEqual(status, 200, text)
                                self.assertEqual(["b"], sorted(daemon_rules(dev, "1")))
                                with open(dev.providers[0].state, "rb") as f:
                                    self.assertEqual(f.read(), before)
                                self.assertInStep(dev, timeout=2)
                                self.assertEqual(sorted(daemon_rules(dev, "0")) + sorted(daemon_rules(dev, "1")),
                                                 ["a", "b"])
        finally:
            import shutil
            shutil.rmtree(dev.folder, ignore_errors=True)

if __name__ == "__main__":
    unittest.main()
