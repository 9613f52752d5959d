"""Access classes come from the policy file beside each module: a module
whose policy file is missing or has a bad line is loaded, but every one of
its operations is refused (NotAuthorized), and the log names the file and
the line; the others, and the device service, are served as before."""

import os
import shutil
import tempfile
import unittest

import harness
from harness import envelope, fault_codes, q

NOT_AUTHORIZED = (q("env", "Sender"), [q("ter", "NotAuthorized")])
TAN_CAPS = "<tan:GetServiceCapabilities/>"
TAN_RULES = "<tan:GetSupportedRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetSupportedRules>"
TRT_CAPS = '<trt:GetServiceCapabilities xmlns:trt="http://www.onvif.org/ver10/media/wsdl"/>'
TRT_PROFILES = '<trt:GetProfiles xmlns:trt="http://www.onvif.org/ver10/media/wsdl"/>'
DEVICE_TIME = "<tds:GetSystemDateAndTime/>"
MEDIA_PATH = "/onvif/media_service"


class PolicyFileTest(unittest.TestCase):
    """Copies of the analytics and media modules: the analytics one without
    its policy file, the media one with its policy broken at line 5; then
    the same copies with their policy files as shipped."""

    def modules(self, folder, tan_policy, trt_policy):
        mods = os.path.join(folder, "mods")
        os.makedirs(mods, exist_ok=True)
        paths = []
        for part, name, policy in (("analytics_service", "tan_service", tan_policy), ("media", "trt_service", trt_policy)):
            path = os.path.join(mods, name + ".so")
            shutil.copy(harness.binary(part, name + ".so"), path)
            if policy is not None:
                with open(os.path.join(mods, name + ".policy"), "w") as f:
                    f.write(policy)
            paths.append(path)
        return paths

    def shipped(self, folder, name):
        with open(os.path.join(harness.REPO, folder, name + ".policy")) as f:
            return f.read()

    def device(self, folder, tan_policy, trt_policy):
        paths = self.modules(folder, tan_policy, trt_policy)
        settings = {"modules": ";".join(paths), "failure_delay_ms": 0, "log_period_s": 0}
        return harness.Device(folder=folder, providers=(), wsd_settings=settings)

    def answer(self, dev, body, user=None, path="/onvif/services"):
        status, text = dev.post(envelope(body, user, user), path=path)
        return status, (fault_codes(text) if "Fault" in text else None), text

    def test_missing_or_bad_policy_refuses_the_modules_operations(self):
        trt = self.shipped("media", "trt_service").splitlines(True)
        bad = "".join(trt[:4]) + "trt:GetProfiles READ_EVERYTHING\n" + "".join(trt[4:])
        with tempfile.TemporaryDirectory() as folder, self.device(folder, None, bad) as dev:
            log = dev.wsd.read_log()
            mods = os.path.join(folder, "mods")
            self.assertIn("module %s/tan_service.so: access policy " % mods, log)
            self.assertIn("tan_service.policy", log)
            self.assertIn("module %s/trt_service.so: access policy %s/trt_service.policy: line 5: unknown access "
                          "class \"READ_EVERYTHING\"; its operations are refused" % (mods, mods), log)
            # Both modules are loaded, their services registered.
            self.assertIn(harness.NS["tan"], log)
            cases = [
                ("analytics, open operation, anonymous", TAN_CAPS, None, "/onvif/services"),
                ("analytics, open operation, admin", TAN_CAPS, "admin", "/onvif/services"),
                ("analytics, user operation, admin", TAN_RULES, "admin", "/onvif/services"),
                ("media, open operation, admin", TRT_CAPS, "admin", MEDIA_PATH),
                ("media, line before the bad one, admin", TRT_PROFILES, "admin", MEDIA_PATH),
            ]
            for label, body, user, path in cases:
                with self.subTest(label):
                    status, fault, text = self.answer(dev, body, user, path)
                    self.assertIsNotNone(fault, text)
                    self.assertEqual(fault[:2], NOT_AUTHORIZED, text)
                    self.assertEqual(status, 401 if user is None else 400, text)
            # The device service's own policy is built in.
            status, fault, text = self.answer(dev, DEVICE_TIME, None, "/onvif/device_service")
            self.assertEqual((status, fault), (200, None), text)

    def test_shipped_policy_files_beside_the_copies_serve_them(self):
        with tempfile.TemporaryDirectory() as folder, \
                self.device(folder, self.shipped("analytics_service", "tan_service"),
                            self.shipped("media", "trt_service")) as dev:
            self.assertNotIn("its operations are refused", dev.wsd.read_log())
            cases = [
                ("analytics, open operation, anonymous", TAN_CAPS, None, "/onvif/services", 200),
                ("analytics, user operation, anonymous", TAN_RULES, None, "/onvif/services", 401),
                ("analytics, user operation, user", TAN_RULES, "user", "/onvif/services", 200),
                ("media, open operation, anonymous", TRT_CAPS, None, MEDIA_PATH, 200),
                ("media, user operation, user", TRT_PROFILES, "user", MEDIA_PATH, 200),
            ]
            for label, body, user, path, expected in cases:
                with self.subTest(label):
                    status, fault, text = self.answer(dev, body, user, path)
                    self.assertEqual(status, expected, text)


if __name__ == "__main__":
    unittest.main()
