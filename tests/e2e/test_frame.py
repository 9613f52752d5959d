"""The daemon loads the analytics module and a real ONVIF client gets the
service's capabilities; refused operations and hostile requests."""

import socket
import time
import unittest

import harness
from harness import NS, envelope, fault_codes, q

MODULE_OPS = [
    ("GetSupportedAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"),
    ("CreateAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
     "<tan:AnalyticsModule Name=\"m\" Type=\"tt:CellMotionEngine\"><tt:Parameters/></tan:AnalyticsModule>"),
    ("DeleteAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
     "<tan:AnalyticsModuleName>m</tan:AnalyticsModuleName>"),
    ("GetAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"),
    ("ModifyAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
     "<tan:AnalyticsModule Name=\"m\" Type=\"tt:CellMotionEngine\"><tt:Parameters/></tan:AnalyticsModule>"),
    ("GetAnalyticsModuleOptions", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"),
]
ACTUATE = {"CreateAnalyticsModules", "DeleteAnalyticsModules", "ModifyAnalyticsModules"}

NOT_AUTHORIZED = (q("env", "Sender"), [q("ter", "NotAuthorized")])
NOT_SUPPORTED = (q("env", "Receiver"), [q("ter", "ActionNotSupported")])


def op(name, content):
    return "<tan:%s>%s</tan:%s>" % (name, content, name)


class FrameTest(harness.DeviceCase):
    def test_capabilities_with_zeep_and_schema(self):
        svc, client = self.dev.analytics(binding="AnalyticsEngineBinding")
        caps = svc.GetServiceCapabilities()
        self.assertIs(caps.RuleSupport, True)
        self.assertIs(caps.AnalyticsModuleSupport, False)
        self.assertIs(caps.RuleOptionsSupported, True)
        with client.settings(raw_response=True):
            raw = svc.GetServiceCapabilities()
        harness.validate(raw.content)
        el = harness.parse(raw.content).find(".//tan:Capabilities", NS)
        self.assertEqual(sorted(el.attrib), ["AnalyticsModuleSupport", "RuleOptionsSupported", "RuleSupport"])
        self.assertEqual(len(el), 0)

    def test_module_operations_refused(self):
        cases = [("admin", "admin", None), (None, None, "anonymous"), ("user", "user", "user"),
                 ("operator", "operator", None)]
        for name, content in MODULE_OPS:
            for user, password, refused_as in cases:
                with self.subTest(op=name, user=user):
                    status, text = self.dev.post(envelope(op(name, content), user, password))
                    refused = refused_as == "anonymous" or (refused_as == "user" and name in ACTUATE)
                    self.assertFault(text, NOT_AUTHORIZED if refused else NOT_SUPPORTED)
                    harness.validate(text)

    def test_bad_credentials_refused(self):
        token = harness.username_token("admin", "admin")
        wrong = harness.username_token("admin", "nimda")
        no_nonce = token.replace(token[token.index("<wsse:Nonce"):token.index("</wsse:Nonce>") + 13], "")
        no_created = token.replace(token[token.index("<wsu:Created>"):token.index("</wsu:Created>") + 14], "")
        body = op("GetAnalyticsModules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>")
        for label, header in [("wrong password", wrong), ("no nonce", no_nonce), ("no created", no_created),
                              ("unknown user", harness.username_token("nobody", "admin"))]:
            with self.subTest(label):
                status, text = self.dev.post(envelope(body, header_extra=header))
                self.assertFault(text, NOT_AUTHORIZED)

    def test_unknown_body_element(self):
        status, text = self.dev.post(envelope(op("GetSupportedMetadata", ""), "admin", "admin"))
        self.assertFault(text, NOT_SUPPORTED)

    def assertStillServing(self):
        svc, _ = self.dev.analytics(binding="AnalyticsEngineBinding")
        self.assertTrue(svc.GetServiceCapabilities().RuleSupport)
        self.assertTrue(self.dev.wsd.alive())

    def test_hostile_requests_get_sender_faults(self):
        cases = [
            ("not xml", b"this is not xml at all"),
            ("truncated xml", envelope(op("GetRules", "<tan:ConfigurationToken>0"))[:-40].encode()),
            ("envelope without body",
             b'<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"></env:Envelope>'),
            ("not an envelope", b'<a:b xmlns:a="urn:x"/>'),
        ]
        for label, data in cases:
            with self.subTest(label):
                status, text = self.dev.post(data)
                self.assertGreaterEqual(status, 400)
                codes = fault_codes(text)
                self.assertIsNotNone(codes, text)
                self.assertEqual(codes[0], q("env", "Sender"), text)
                self.assertStillServing()

    def test_oversized_body_refused(self):
        limit = 1 << 20
        body = op("GetRules", "<tan:ConfigurationToken>" + "0" * (limit + 10) + "</tan:ConfigurationToken>")
        try:
            status, text = self.dev.post(envelope(body))
            self.assertGreaterEqual(status, 400)
        except (ConnectionError, OSError):
            pass  # closing the connection is an answer too
        self.assertStillServing()

    def test_stalled_half_request_is_closed(self):
        s = socket.create_connection(("127.0.0.1", self.dev.port))
        s.sendall(b"POST /onvif/services HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n<env:Env")
        # Other clients are served while the stalled one waits.
        self.assertStillServing()
        s.settimeout(30)
        start = time.monotonic()
        try:
            data = s.recv(65536)
            while data:
                data = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            pass
        self.assertLess(time.monotonic() - start, 29)
        s.close()
        self.assertStillServing()

    def test_unregistered_path(self):
        status, _ = self.dev.post(envelope(op("GetRules", "")), path="/nothing/here")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
