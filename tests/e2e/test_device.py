"""The device service's first-contact operations and the media service
subset, with zeep and the official WSDLs, and with real npm clients
(node-onvif, onvif)."""

import unittest
import urllib.request

import harness
from lxml import etree
from harness import NS, envelope, fault_codes, q

SCOPE = "onvif://www.onvif.org/location/building/7"


class DeviceServiceTest(harness.DeviceCase):
    def fault(self, body, user="admin", path="/onvif/device_service"):
        status, text = self.dev.post(envelope(body, user=user, password=user), path=path)
        codes = fault_codes(text)
        self.assertIsNotNone(codes, text)
        return codes

    def test_new_operations_answer_by_the_schema(self):
        svc, client = self.dev.device("user", "user")
        for name in ("GetDeviceInformation", "GetServiceCapabilities", "GetScopes", "GetHostname",
                     "GetDiscoveryMode", "GetWsdlUrl", "GetNetworkInterfaces"):
            with self.subTest(name):
                self.raw(client, getattr(svc, name))
        self.raw(client, lambda: svc.GetServices(IncludeCapability=True))
        self.raw(client, lambda: svc.GetCapabilities(Category=["All"]))
        info = svc.GetDeviceInformation()
        self.assertEqual((info.Manufacturer, info.Model, info.SerialNumber), ("Example Cameras", "DemoCam 1", "DEMO-0001"))
        caps = svc.GetServiceCapabilities()
        self.assertIs(caps.Security.UsernameToken, True)
        self.assertIs(caps.Security.HttpDigest, True)
        self.assertIs(caps.System.DiscoveryNotSupported, True)  # discovery is off here
        interfaces = {i.token: i for i in svc.GetNetworkInterfaces()}
        self.assertIn("lo", interfaces)
        self.assertEqual(interfaces["lo"].IPv4.Config.Manual[0].Address, "127.0.0.1")

    def test_device_entry_of_get_services_has_capabilities(self):
        svc, client = self.dev.device()
        doc = self.raw(client, lambda: svc.GetServices(IncludeCapability=True))
        listed = {s.findtext("tds:Namespace", namespaces=NS): s for s in doc.iterfind(".//tds:Service", NS)}
        security = listed[NS["tds"]].find("tds:Capabilities/tds:Capabilities/tds:Security", NS)
        self.assertEqual(security.get("UsernameToken"), "true")
        self.assertIsNotNone(listed[NS["trt"]].find("tds:Capabilities/trt:Capabilities", NS))
        caps = svc.GetCapabilities(Category=["Media"])
        self.assertEqual(caps.Media.XAddr, self.dev.media_url)

    def test_access_classes(self):
        cases = [("<tds:GetScopes/>", None, "NotAuthorized"),
                 ("<tds:GetHostname/>", None, None),
                 ("<tds:GetDeviceInformation/>", "user", None),
                 ("<tds:AddScopes><tds:ScopeItem>%s</tds:ScopeItem></tds:AddScopes>" % SCOPE, "operator",
                  "NotAuthorized"),
                 ("<tds:SetDiscoveryMode><tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>"
                  "</tds:SetDiscoveryMode>", "operator", "NotAuthorized")]
        for body, user, refused in cases:
            with self.subTest(body=body, user=user):
                status, text = self.dev.post(envelope(body, user=user, password=user), path="/onvif/device_service")
                codes = fault_codes(text)
                if refused:
                    self.assertEqual(codes[1], [q("ter", refused)], text)
                else:
                    self.assertIsNone(codes, text)

    def test_scopes_survive_a_restart_and_fixed_ones_stay(self):
        svc, client = self.dev.device("admin", "admin")
        fixed = [s.ScopeItem for s in svc.GetScopes() if s.ScopeDef == "Fixed"]
        self.assertIn("onvif://www.onvif.org/name/DemoCam", fixed)
        self.raw(client, lambda: svc.AddScopes(ScopeItem=[SCOPE, "onvif://www.onvif.org/name/second"]))
        self.raw(client, lambda: svc.RemoveScopes(ScopeItem=["onvif://www.onvif.org/name/second"]))
        self.raw(client, lambda: svc.SetDiscoveryMode(DiscoveryMode="Discoverable"))
        self.dev.wsd.stop()
        self.dev.wsd.start()
        svc, client = self.dev.device("admin", "admin")
        kept = {s.ScopeItem: s.ScopeDef for s in svc.GetScopes()}
        self.assertEqual(kept.get(SCOPE), "Configurable")
        self.assertEqual(svc.RemoveScopes(ScopeItem=[SCOPE]), [SCOPE])
        self.assertNotIn(SCOPE, [s.ScopeItem for s in svc.GetScopes()])
        self.raw(client, lambda: svc.SetScopes(Scopes=["onvif://www.onvif.org/location/here"]))
        configurable = [s.ScopeItem for s in svc.GetScopes() if s.ScopeDef == "Configurable"]
        self.assertEqual(configurable, ["onvif://www.onvif.org/location/here"])

        cases = [("<tds:RemoveScopes><tds:ScopeItem>%s</tds:ScopeItem></tds:RemoveScopes>" % fixed[0],
                  q("env", "Sender"), [q("ter", "OperationProhibited"), q("ter", "FixedScope")]),
                 ("<tds:SetScopes><tds:Scopes>%s</tds:Scopes></tds:SetScopes>" % fixed[0],
                  q("env", "Sender"), [q("ter", "OperationProhibited"), q("ter", "ScopeOverwrite")]),
                 ("<tds:RemoveScopes><tds:ScopeItem>onvif://www.onvif.org/none</tds:ScopeItem></tds:RemoveScopes>",
                  q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "NoScope")]),
                 ("<tds:AddScopes><tds:ScopeItem>not a uri</tds:ScopeItem></tds:AddScopes>",
                  q("env", "Sender"), [q("ter", "InvalidArgVal")])]
        before = [(s.ScopeItem, s.ScopeDef) for s in svc.GetScopes()]
        for body, code, subcodes in cases:
            with self.subTest(body):
                codes = self.fault(body)
                self.assertEqual(codes[:2], (code, subcodes))
        self.assertEqual([(s.ScopeItem, s.ScopeDef) for s in svc.GetScopes()], before)

    def test_discovery_off_is_non_discoverable_whatever_the_mode_set(self):
        svc, _ = self.dev.device("admin", "admin")
        for mode in ("Discoverable", "NonDiscoverable", "Discoverable"):
            svc.SetDiscoveryMode(DiscoveryMode=mode)
            self.assertEqual(svc.GetDiscoveryMode(), "NonDiscoverable")  # discovery is off here
        self.assertIs(svc.GetServiceCapabilities().System.DiscoveryNotSupported, True)

    def test_directed_probe_names_the_endpoint_reference(self):
        svc, client = self.dev.device()  # both open to anyone
        doc = self.raw(client, svc.GetEndpointReference)
        endpoint = doc.findtext(".//tds:GUID", namespaces=NS)
        self.assertTrue(endpoint.startswith("urn:uuid:"), endpoint)
        self.dev.wsd.stop()
        self.dev.wsd.start()
        self.assertEqual(self.dev.device()[0].GetEndpointReference().GUID, endpoint)  # kept across restarts

        wsd_ns, wsa04 = "http://schemas.xmlsoap.org/ws/2005/04/discovery", "http://schemas.xmlsoap.org/ws/2004/08/addressing"

        def probe(body, message_id="urn:uuid:0f1e2d3c-0000-4000-8000-000000000007"):
            text = ('<?xml version="1.0" encoding="UTF-8"?>'
                    '<s:Envelope xmlns:s="%s" xmlns:a="%s" xmlns:d="%s" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"'
                    ' xmlns:x="%s"><s:Header><a:MessageID>%s</a:MessageID>'
                    '<a:To s:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
                    '<a:Action s:mustUnderstand="true">%s/Probe</a:Action></s:Header><s:Body>%s</s:Body></s:Envelope>'
                    % (NS["env"], wsa04, wsd_ns, NS["tds"], message_id, wsd_ns, body))
            status, answer = self.dev.post(text, path="/onvif/device_service")
            self.assertEqual(status, 200, answer)
            doc = harness.parse(answer)
            self.assertEqual(doc.findtext(".//{%s}RelatesTo" % wsa04), message_id, answer)
            self.assertEqual(doc.findtext(".//{%s}Action" % wsa04), wsd_ns + "/ProbeMatches", answer)
            self.assertIsNotNone(doc.find(".//{%s}ProbeMatches" % wsd_ns), answer)
            return doc.findall(".//{%s}ProbeMatch" % wsd_ns)

        cases = [("no types", "<d:Probe/>", 1),
                 ("device types", "<d:Probe><d:Types>dn:NetworkVideoTransmitter x:Device</d:Types></d:Probe>", 1),
                 ("a scope of the device", "<d:Probe><d:Scopes>onvif://www.onvif.org/name</d:Scopes></d:Probe>", 1),
                 ("another type", "<d:Probe><d:Types>x:Printer</d:Types></d:Probe>", 0),
                 ("a scope it lacks", "<d:Probe><d:Scopes>onvif://www.onvif.org/name/Nobody</d:Scopes></d:Probe>", 0)]
        for label, body, count in cases:
            with self.subTest(label):
                matches = probe(body)
                self.assertEqual(len(matches), count)
                for match in matches:
                    self.assertEqual(match.findtext(".//{%s}Address" % wsa04), endpoint)
                    self.assertEqual(match.findtext("{%s}XAddrs" % wsd_ns), self.dev.device_url)
                    self.assertIn("onvif://www.onvif.org/name/DemoCam", match.findtext("{%s}Scopes" % wsd_ns))

class MediaServiceTest(harness.DeviceCase):
    def test_profiles_name_the_analytics_configurations(self):
        rules, _ = self.dev.analytics("operator", "operator")
        rules.CreateRules(ConfigurationToken="1", Rule=[{
            "Name": "door", "Type": etree.QName(NS["tt"], "CellMotionDetector"),
            "Parameters": {"SimpleItem": [{"Name": "MinCount", "Value": "4"}]}}])
        media, client = self.dev.media("user", "user")
        self.raw(client, media.GetProfiles)
        self.raw(client, media.GetVideoAnalyticsConfigurations)
        self.raw(client, media.GetVideoSources)
        self.raw(client, media.GetVideoSourceConfigurations)
        self.raw(client, media.GetServiceCapabilities)
        profiles = media.GetProfiles()
        tokens = [p.VideoAnalyticsConfiguration.token for p in profiles]
        self.assertEqual(tokens, ["0", "1"])
        for p in profiles:
            self.assertEqual(p.VideoSourceConfiguration.SourceToken, media.GetVideoSources()[0].token)
        configs = {c.token: c for c in media.GetVideoAnalyticsConfigurations()}
        self.assertEqual(sorted(configs), ["0", "1"])
        for token in configs:
            listed = rules.GetRules(ConfigurationToken=token)  # the analytics service accepts them
            engine = configs[token].RuleEngineConfiguration
            named = [r.Name for r in engine.Rule] if engine else []
            self.assertEqual(sorted(named), sorted(r.Name for r in listed))
        self.assertEqual([r.Name for r in configs["1"].RuleEngineConfiguration.Rule], ["door"])
        one = self.raw(client, lambda: media.GetVideoAnalyticsConfiguration(ConfigurationToken="1"))
        self.assertIsNotNone(one.find(".//tt:Rule[@Name='door']", NS))
        compatible = self.raw(client, lambda: media.GetCompatibleVideoAnalyticsConfigurations(
            ProfileToken=profiles[0].token))
        self.assertEqual([c.get("token") for c in compatible.iterfind(".//trt:Configurations", NS)], ["0", "1"])

    def test_snapshot_and_stream(self):
        media, client = self.dev.media("user", "user")
        profile = media.GetProfiles()[0].token
        uri = media.GetSnapshotUri(ProfileToken=profile).Uri
        with self.assertRaises(urllib.error.HTTPError) as refused:  # anonymous
            urllib.request.urlopen(uri, timeout=10)
        self.assertEqual(refused.exception.code, 401)
        self.assertIn("Digest", refused.exception.headers["WWW-Authenticate"])
        import requests
        from requests.auth import HTTPDigestAuth
        r = requests.get(uri, auth=HTTPDigestAuth("user", "user"), timeout=10)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "image/jpeg")
        self.assertEqual(r.content[:3], b"\xff\xd8\xff")
        cases = [("<trt:GetStreamUri><trt:StreamSetup/><trt:ProfileToken>%s</trt:ProfileToken></trt:GetStreamUri>"
                  % profile, [q("ter", "ActionNotSupported")]),
                 ("<trt:GetProfile><trt:ProfileToken>nope</trt:ProfileToken></trt:GetProfile>",
                  [q("ter", "InvalidArgVal"), q("ter", "NoProfile")]),
                 ("<trt:GetCompatibleVideoAnalyticsConfigurations><trt:ProfileToken>nope</trt:ProfileToken>"
                  "</trt:GetCompatibleVideoAnalyticsConfigurations>", [q("ter", "InvalidArgVal"), q("ter", "NoProfile")]),
                 ("<trt:GetVideoAnalyticsConfiguration><trt:ConfigurationToken>9</trt:ConfigurationToken>"
                  "</trt:GetVideoAnalyticsConfiguration>", [q("ter", "InvalidArgVal"), q("ter", "NoConfig")])]
        for body, subcodes in cases:
            with self.subTest(body):
                text = envelope(body, user="user", password="user").replace(
                    "<env:Envelope ", '<env:Envelope xmlns:trt="%s" ' % NS["trt"])
                status, answer = self.dev.post(text, path="/onvif/media_service")
                self.assertEqual(fault_codes(answer)[1], subcodes, answer)
        status, text = self.dev.post(envelope("<x/>"), path="/onvif/media_service")
        self.assertIsNotNone(fault_codes(text))


class NpmClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.node_client("usage") is None:
            raise unittest.SkipTest("node or the npm clients (tests/e2e/node: npm install) are not installed")
        cls.dev = harness.class_device(cls)

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def test_node_onvif_init(self):
        answer = harness.node_client("node-onvif", self.dev.device_url, "admin", "admin")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["information"]["Manufacturer"], "Example Cameras")
        self.assertEqual([p["token"] for p in answer["profiles"]], ["profile_0", "profile_1"])
        self.assertTrue(answer["profiles"][0]["snapshot"].endswith("/onvif/media/snapshot.jpg?configuration=0"))

    def test_onvif_connect_and_first_calls(self):
        answer = harness.node_client("onvif", "127.0.0.1", self.dev.port, "admin", "admin")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["getDeviceInformation"]["manufacturer"], "Example Cameras")
        self.assertIn("onvif://www.onvif.org/name/DemoCam", str(answer["getScopes"]))


if __name__ == "__main__":
    unittest.main()
