"""The harness itself: a device whose daemon or provider reports a sanitizer
error, or exits non-zero when asked to stop, fails the test that used it
(and keeps its folder); a clean one passes; a test class whose setUpClass
fails after starting its device leaves no process behind."""

import io
import os
import shutil
import sys
import unittest

import harness

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_sanitizer.py")


def run_case(case):
    """Runs the tests of a TestCase class; returns the result and its output."""
    out = io.StringIO()
    result = unittest.TextTestRunner(stream=out, verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(case))
    return result, out.getvalue()


class HarnessTest(unittest.TestCase):
    def run_device(self, wsd=None, provider=None):
        """Runs one test that starts a device (the daemon and the provider
        wrapped by the fake sanitizer as given: (report, status)) and asks it
        a question; returns the result, the output and the device's folder."""
        folders = []

        class Inner(unittest.TestCase):
            def test_device(self):
                with harness.Device() as dev:
                    folders.append(dev.folder)
                    status, text = dev.post(harness.envelope("<tds:GetServices><tds:IncludeCapability>false"
                                                             "</tds:IncludeCapability></tds:GetServices>"),
                                            path="/onvif/device_service")
                    self.assertEqual(status, 200, text)

        saved = harness.WRAPPER, harness.PROVIDER_WRAPPER
        harness.WRAPPER = [sys.executable, FAKE] + [str(a) for a in wsd] if wsd else []
        harness.PROVIDER_WRAPPER = [sys.executable, FAKE] + [str(a) for a in provider] if provider else []
        try:
            result, output = run_case(Inner)
        finally:
            harness.WRAPPER, harness.PROVIDER_WRAPPER = saved
        self.assertEqual(len(folders), 1, output)
        self.addCleanup(shutil.rmtree, folders[0], True)
        return result, output, folders[0]

    def test_a_report_or_a_bad_exit_fails_the_test_and_keeps_its_folder(self):
        for wsd, provider, expected in (
                (("asan", 0), None, "wsd: ==4242==ERROR: AddressSanitizer: heap-use-after-free"),
                (("asan", 99), None, "wsd exited with status 99 after SIGTERM"),
                (("tsan", -1), None, "wsd: WARNING: ThreadSanitizer: data race"),
                (("ubsan", -1), None, "runtime error: signed integer overflow"),
                (("none", 99), None, "wsd exited with status 99 after SIGTERM"),
                (None, ("asan", -1), "provider Sample: ==4242==ERROR: AddressSanitizer"),
                (None, ("none", 3), "provider Sample exited with status 3 after SIGTERM")):
            with self.subTest(wsd=wsd, provider=provider):
                result, output, folder = self.run_device(wsd, provider)
                self.assertFalse(result.wasSuccessful(), output)
                self.assertIn(expected, output)
                self.assertIn("its folder is kept: " + folder, output)
                self.assertTrue(os.path.exists(os.path.join(folder, harness.KEPT_MARK)), output)

    def test_a_clean_device_passes_and_its_folder_goes(self):
        for wrapper in (None, ("none", -1)):
            with self.subTest(wrapper=wrapper):
                result, output, folder = self.run_device(wrapper, wrapper)
                self.assertTrue(result.wasSuccessful(), output)
                if not os.environ.get("WSD_KEEP_TEST_DIRS"):
                    self.assertFalse(os.path.exists(folder), output)

    def test_failed_set_up_class_stops_its_device(self):
        started = []

        class Inner(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                cls.dev = harness.class_device(cls)
                started.append(cls.dev)
                raise RuntimeError("set-up failed after the device started")

            def test_nothing(self):
                pass

        procs = []
        saved = harness._stop

        def record(proc, *args, **kwargs):
            procs.append(proc)
            return saved(proc, *args, **kwargs)
        harness._stop = record
        try:
            result, output = run_case(Inner)
        finally:
            harness._stop = saved
        self.assertFalse(result.wasSuccessful(), output)
        self.assertIn("set-up failed after the device started", output)
        self.assertEqual(len(started), 1, output)
        dev = started[0]
        self.assertEqual(len([p for p in procs if p is not None]), 3, output)  # wsd, the provider, the bus
        self.assertTrue(all(p.poll() is not None for p in procs if p is not None), output)
        self.assertFalse(os.path.exists(dev.folder), output)


if __name__ == "__main__":
    unittest.main()
