"""A module's start and stop as the daemon calls them (the test-only module
of tests/module_entry, loaded under several names): a start that fails
stops the daemon with the module's reason, and the modules started before
it are stopped; at the daemon's stop every module is stopped once, in the
reverse order of loading."""

import os
import shutil
import signal
import tempfile
import unittest
from unittest import mock

import harness


class ModuleEntryTest(unittest.TestCase):
    def run_daemon(self, folder, fail=None):
        """Starts wsd with copies a.so, b.so, c.so of the module (the one
        named `fail` refusing to start); returns the daemon, whether it got
        ready, and the module stops it recorded."""
        paths = []
        for name in ("a.so", "b.so", "c.so"):
            path = os.path.join(folder, name)
            shutil.copy(harness.binary("tests", "module_entry", "entry_test_module.so"), path)
            paths.append(path)
        stops = os.path.join(folder, "stops")
        env = {"ENTRY_TEST_STOPS": stops, "ENTRY_TEST_FAIL": fail or ""}
        wsd = harness.Wsd(folder, "unix:path=" + os.path.join(folder, "no-bus"),
                          extra_settings={"modules": ";".join(paths)})
        with mock.patch.dict(os.environ, env):
            wsd.start(wait=False)
        harness.wait_for(lambda: os.path.exists(os.path.join(folder, "wsd.ready")) or wsd.proc.poll() is not None,
                         timeout=60, what="wsd")
        ready = wsd.proc.poll() is None
        status = wsd.stop(signal.SIGTERM) if ready else wsd.proc.wait()
        with open(stops) if os.path.exists(stops) else open(os.devnull) as f:
            return wsd, status, ready, f.read().split()

    def test_every_module_is_stopped_once_in_reverse_order(self):
        with tempfile.TemporaryDirectory() as folder:
            wsd, status, ready, stops = self.run_daemon(folder)
            self.assertTrue(ready, wsd.read_log())
            self.assertEqual(status, 0, wsd.read_log())
            self.assertEqual(stops, ["c.so", "b.so", "a.so"])

    def test_a_failed_start_is_reported_and_ends_the_daemon(self):
        with tempfile.TemporaryDirectory() as folder:
            wsd, status, ready, stops = self.run_daemon(folder, fail="b.so")
            log = wsd.read_log()
            self.assertFalse(ready, log)
            self.assertNotEqual(status, 0)
            self.assertIn("b.so cannot start (7): b.so was told to fail", log)
            # c.so is never loaded; a.so, started, is stopped; b.so undid itself.
            self.assertEqual(stops, ["a.so"])


if __name__ == "__main__":
    unittest.main()
