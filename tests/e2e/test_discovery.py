"""An ONVIF client finds the analytics service through the device service:
GetSystemDateAndTime, GetCapabilities and GetServices with the official
device WSDL, then the analytics service at the address it was given."""

import datetime
import unittest

import harness
from harness import NS, envelope, fault_codes, q

ANALYTICS_NS = NS["tan"]


class DiscoveryTest(harness.DeviceCase):
    def test_clock_without_credentials(self):
        svc, client = self.dev.device()
        answer = svc.GetSystemDateAndTime()
        utc = answer.UTCDateTime
        device_time = datetime.datetime(utc.Date.Year, utc.Date.Month, utc.Date.Day, utc.Time.Hour,
                                        utc.Time.Minute, utc.Time.Second, tzinfo=datetime.timezone.utc)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - device_time).total_seconds()), 120)
        self.assertIsNotNone(answer.LocalDateTime)
        self.raw(client, svc.GetSystemDateAndTime)

    def test_find_and_use_analytics_service(self):
        svc, client = self.dev.device()
        caps = svc.GetCapabilities(Category=["All"])
        self.assertIs(caps.Analytics.RuleSupport, True)
        self.assertIs(caps.Analytics.AnalyticsModuleSupport, False)
        self.assertEqual(caps.Device.XAddr, self.dev.device_url)
        self.raw(client, lambda: svc.GetCapabilities(Category=["Analytics"]))

        services = {s.Namespace: s for s in svc.GetServices(IncludeCapability=False)}
        self.assertIn(NS["tds"], services)
        analytics = services[ANALYTICS_NS]
        self.assertEqual((analytics.Version.Major, analytics.Version.Minor), (18, 6))
        self.assertEqual(analytics.XAddr, caps.Analytics.XAddr)
        self.assertIsNone(analytics.Capabilities)

        # The address it was given serves the analytics service.
        engine, _ = harness.analytics_client(analytics.XAddr, binding="AnalyticsEngineBinding")
        self.assertIs(engine.GetServiceCapabilities().RuleSupport, True)
        rules, rclient = harness.analytics_client(analytics.XAddr, "admin", "admin")
        doc = self.raw(rclient, lambda: rules.GetRules(ConfigurationToken="0"))
        self.assertIsNotNone(doc.find(".//tan:GetRulesResponse", NS))

    def test_services_with_capabilities(self):
        svc, client = self.dev.device()
        doc = self.raw(client, lambda: svc.GetServices(IncludeCapability=True))
        for service in doc.iterfind(".//tds:Service", NS):
            if service.findtext("tds:Namespace", namespaces=NS) != ANALYTICS_NS:
                continue
            el = service.find("tds:Capabilities/tan:Capabilities", NS)
            self.assertIsNotNone(el)
            self.assertEqual(dict(el.attrib), {"RuleSupport": "true", "AnalyticsModuleSupport": "false",
                                               "RuleOptionsSupported": "true"})
            break
        else:
            self.fail("no analytics service listed")

    def test_addresses_follow_the_host_the_client_used(self):
        cases = [("cam.example:8080", "http://cam.example:8080/onvif/services"),
                 ("[::1]:81", "http://[::1]:81/onvif/services"),
                 # Not a plain host: the connection's own address is used.
                 ('x"><evil/>', "http://127.0.0.1:%d/onvif/services" % self.dev.port)]
        for host, expected in cases:
            with self.subTest(host):
                status, text = self.dev.post(envelope("<tds:GetCapabilities/>"), path="/onvif/device_service",
                                             headers={"Host": host})
                self.assertEqual(status, 200, text)
                xaddr = harness.parse(text).findtext(".//tt:Analytics/tt:XAddr", namespaces=NS)
                self.assertEqual(xaddr, expected)

    def test_other_device_operations_not_supported(self):
        cases = [("unknown operation", "<tds:GetUsers/>"),
                 ("category not served", "<tds:GetCapabilities><tds:Category>PTZ</tds:Category>"
                                         "</tds:GetCapabilities>")]
        for label, body in cases:
            with self.subTest(label):
                status, text = self.dev.post(envelope(body), path="/onvif/device_service")
                codes = fault_codes(text)
                self.assertIsNotNone(codes, text)
                self.assertEqual(codes[:2], (q("env", "Receiver"), [q("ter", "ActionNotSupported")]) if
                                 label == "unknown operation" else
                                 (q("env", "Receiver"), [q("ter", "ActionNotSupported"), q("ter", "NoSuchService")]))
                harness.validate(text)


if __name__ == "__main__":
    unittest.main()
