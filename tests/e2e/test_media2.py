"""The Media2 service with zeep and the official Media2 WSDL: profiles by
configuration type, the video source and analytics configurations (the
analytics service's own tokens, with the rules GetRules lists), adding and
removing a profile's analytics configuration (seen by the media service
too, kept across restarts, each change a tns1:Media/ProfileChanged event
on a pull point), and the faults of unknown tokens and types. Every answer
is checked against the official schema."""

from lxml import etree

import harness
from harness import NS, envelope, fault_codes, q
from test_events import Events

TR2 = "{%s}" % NS["tr2"]
CELL_RULE = {"Name": "door", "Type": etree.QName(NS["tt"], "CellMotionDetector"),
             "Parameters": {"SimpleItem": [{"Name": "MinCount", "Value": "4"},
                                           {"Name": "AlarmOnDelay", "Value": "100"},
                                           {"Name": "AlarmOffDelay", "Value": "100"},
                                           {"Name": "ActiveCells", "Value": "/v/+8A=="}]}}


def ref(kind, token=None):
    return {"Type": kind, "Token": token} if token is not None else {"Type": kind}


class Media2Test(harness.DeviceCase):
    def client(self, user="operator"):
        return self.dev.media2(user, user)

    def profiles(self, **kwargs):
        """{token: (video source configuration token or None, analytics token or None)}, schema-checked."""
        svc, client = self.client()
        doc = self.raw(client, lambda: svc.GetProfiles(**kwargs))
        out = {}
        for p in doc.iterfind(".//tr2:Profiles", NS):
            sets = p.find("tr2:Configurations", NS)
            source = sets.find("tr2:VideoSource", NS) if sets is not None else None
            analytics = sets.find("tr2:Analytics", NS) if sets is not None else None
            out[p.get("token")] = (source.get("token") if source is not None else None,
                                   analytics.get("token") if analytics is not None else None,
                                   sets is not None)
        return out

    @staticmethod
    def pull(events, address, count):
        """The next `count` messages of the pull point (they come in on the event delivery thread)."""
        got = []
        for _ in range(30):
            got += events.pull(address, timeout="PT1S")
            if len(got) >= count:
                break
        return [(n.topic, n.source) for n in got]

    def post(self, body, user="operator"):
        text = envelope(body, user=user, password=user).replace(
            "<env:Envelope ", '<env:Envelope xmlns:tr2="%s" ' % NS["tr2"])
        return self.dev.post(text, path="/onvif/media2_service")

    def test_capabilities_and_service_listing(self):
        svc, client = self.dev.media2()  # open to anyone
        caps = self.raw(client, svc.GetServiceCapabilities).find(".//tr2:Capabilities", NS)
        self.assertEqual(caps.find("tr2:ProfileCapabilities", NS).get("ConfigurationsSupported"),
                         "VideoSource VideoEncoder Analytics")
        self.assertEqual(caps.find("tr2:ProfileCapabilities", NS).get("MaximumNumberOfProfiles"), "2")
        streaming = caps.find("tr2:StreamingCapabilities", NS)
        self.assertEqual(streaming.get("RTSPStreaming"), "false")
        self.assertEqual(caps.get("SnapshotUri"), "false")
        device, device_client = self.dev.device()
        doc = self.raw(device_client, lambda: device.GetServices(IncludeCapability=True))
        listed = {s.findtext("tds:Namespace", namespaces=NS): s for s in doc.iterfind(".//tds:Service", NS)}
        self.assertEqual(listed[NS["tr2"]].findtext("tds:XAddr", namespaces=NS), self.dev.media2_url)
        self.assertIsNotNone(listed[NS["tr2"]].find("tds:Capabilities/tr2:Capabilities", NS))

    def test_profiles_by_type_and_configurations(self):
        rules, _ = self.dev.analytics("operator", "operator")
        svc, client = self.client()
        source = ("VideoSourceConfig_0", None, True)
        cases = [({}, {"profile_0": (None, None, False), "profile_1": (None, None, False)}),
                 ({"Type": ["VideoSource"]}, {"profile_0": source, "profile_1": source}),
                 ({"Type": ["Analytics"]}, {"profile_0": (None, "0", True), "profile_1": (None, "1", True)}),
                 ({"Type": ["All"]}, {"profile_0": ("VideoSourceConfig_0", "0", True),
                                      "profile_1": ("VideoSourceConfig_0", "1", True)}),
                 ({"Type": ["Analytics", "PTZ"], "Token": "profile_1"}, {"profile_1": (None, "1", True)})]
        for kwargs, expected in cases:
            with self.subTest(**kwargs):
                self.assertEqual(self.profiles(**kwargs), expected)

        sources = self.raw(client, svc.GetVideoSourceConfigurations).findall(".//tr2:Configurations", NS)
        self.assertEqual([(s.get("token"), s.findtext("tt:UseCount", namespaces=NS)) for s in sources],
                         [("VideoSourceConfig_0", "2")])
        self.assertEqual(svc.GetVideoSourceConfigurations(ProfileToken="profile_0")[0].token, "VideoSourceConfig_0")

        # A rule made on a token Media2 lists is the analytics service's, and the other way round.
        listed = [c.token for c in svc.GetAnalyticsConfigurations()]
        self.assertEqual(listed, ["0", "1"])
        rules.CreateRules(ConfigurationToken=listed[1], Rule=[CELL_RULE])
        self.assertEqual([r.Name for r in rules.GetRules(ConfigurationToken=listed[1])], ["door"])
        one = self.raw(client, lambda: svc.GetAnalyticsConfigurations(ConfigurationToken="1"))
        named = [r.get("Name") for r in one.iterfind(".//tt:RuleEngineConfiguration/tt:Rule", NS)]
        self.assertEqual(named, ["door"])
        self.assertEqual(len(svc.GetAnalyticsConfigurations(ProfileToken="profile_0")), 2)
        rules.DeleteRules(ConfigurationToken="1", RuleName=["door"])
        one = self.raw(client, lambda: svc.GetAnalyticsConfigurations(ConfigurationToken="1"))
        self.assertEqual(one.findall(".//tt:Rule", NS), [])

    def test_add_and_remove_analytics_raise_profile_changed(self):
        events = Events(self.dev)
        status, content = events.raw(events.svc, "GetEventProperties")
        topic = harness.parse(content).find(".//wstop:TopicSet/tns1:Media/tns1:ProfileChanged", NS)
        self.assertIsNotNone(topic, content)
        self.assertEqual(topic.find("tt:MessageDescription/tt:Source/tt:SimpleItemDescription", NS).get("Name"),
                         "Token")
        address = events.subscribe_drained(topic="tns1:Media/ProfileChanged", nsmap={"tns1": NS["tns1"]})
        svc, client = self.client()
        media, _ = self.dev.media("user", "user")

        self.raw(client, lambda: svc.RemoveConfiguration(ProfileToken="profile_0", Configuration=[ref("Analytics")]))
        self.assertEqual(self.profiles(Type=["All"])["profile_0"], ("VideoSourceConfig_0", None, True))
        self.assertIsNone(media.GetProfile(ProfileToken="profile_0").VideoAnalyticsConfiguration)
        self.assertEqual(self.pull(events, address, 1), [("tns1:Media/ProfileChanged", {"Token": "profile_0"})])

        # Removing what the profile does not hold changes nothing, and says nothing.
        self.raw(client, lambda: svc.RemoveConfiguration(ProfileToken="profile_0",
                                                         Configuration=[ref("Analytics"), ref("AudioSource")]))
        self.assertEqual(events.pull(address, timeout="PT1S"), [])

        self.raw(client, lambda: svc.AddConfiguration(ProfileToken="profile_0", Name="door camera",
                                                      Configuration=[ref("Analytics", "1")]))
        self.assertEqual(self.profiles(Type=["Analytics"])["profile_0"], (None, "1", True))
        profile = media.GetProfile(ProfileToken="profile_0")
        self.assertEqual((profile.Name, profile.VideoAnalyticsConfiguration.token), ("door camera", "1"))
        self.assertEqual(media.GetVideoAnalyticsConfiguration(ConfigurationToken="1").UseCount, 2)
        self.assertEqual(self.pull(events, address, 1), [("tns1:Media/ProfileChanged", {"Token": "profile_0"})])

        # Kept across a restart of the daemon (the pull point is not).
        self.dev.wsd.stop()
        self.dev.wsd.start()
        self.assertEqual(self.profiles(Type=["All"])["profile_0"], ("VideoSourceConfig_0", "1", True))
        address = events.subscribe_drained(topic="tns1:Media/ProfileChanged", nsmap={"tns1": NS["tns1"]})
        svc, client = self.client()
        media, _ = self.dev.media("user", "user")
        # All of them out, and back in.
        self.raw(client, lambda: svc.RemoveConfiguration(ProfileToken="profile_0", Configuration=[ref("All")]))
        self.assertEqual(self.profiles(Type=["All"])["profile_0"], (None, None, True))
        empty = media.GetProfile(ProfileToken="profile_0")
        self.assertEqual((empty.VideoSourceConfiguration, empty.VideoEncoderConfiguration,
                          empty.VideoAnalyticsConfiguration), (None, None, None))
        self.raw(client, lambda: svc.AddConfiguration(
            ProfileToken="profile_0", Name="Profile VideoAnalytics 0",
            Configuration=[ref("VideoSource", "VideoSourceConfig_0"), ref("VideoEncoder", "JpegEncoderConfig_0"),
                           ref("Analytics", "0")]))
        self.assertEqual(self.profiles(Type=["All"])["profile_0"], ("VideoSourceConfig_0", "0", True))
        encoder = svc.GetProfiles(Token="profile_0", Type=["VideoEncoder"])[0].Configurations.VideoEncoder
        self.assertEqual((encoder.token, encoder.Encoding), ("JpegEncoderConfig_0", "JPEG"))
        self.assertEqual(self.pull(events, address, 2), [("tns1:Media/ProfileChanged", {"Token": "profile_0"})] * 2)

    def test_faults_leave_the_profiles_unchanged(self):
        before = self.profiles(Type=["All"])
        invalid = q("env", "Sender"), [q("ter", "InvalidArgVal")]
        cases = [
            ("<tr2:GetProfiles><tr2:Token>nope</tr2:Token></tr2:GetProfiles>", "NoProfile"),
            ("<tr2:GetAnalyticsConfigurations><tr2:ConfigurationToken>9</tr2:ConfigurationToken>"
             "</tr2:GetAnalyticsConfigurations>", "NoConfig"),
            ("<tr2:GetAnalyticsConfigurations><tr2:ProfileToken>nope</tr2:ProfileToken>"
             "</tr2:GetAnalyticsConfigurations>", "NoProfile"),
            ("<tr2:GetVideoSourceConfigurations><tr2:ConfigurationToken>other</tr2:ConfigurationToken>"
             "</tr2:GetVideoSourceConfigurations>", "NoConfig"),
            ("<tr2:AddConfiguration><tr2:ProfileToken>nope</tr2:ProfileToken><tr2:Configuration>"
             "<tr2:Type>Analytics</tr2:Type><tr2:Token>0</tr2:Token></tr2:Configuration></tr2:AddConfiguration>",
             "NoProfile"),
            ("<tr2:AddConfiguration><tr2:ProfileToken>profile_0</tr2:ProfileToken><tr2:Configuration>"
             "<tr2:Type>Analytics</tr2:Type><tr2:Token>9</tr2:Token></tr2:Configuration></tr2:AddConfiguration>",
             "NoConfig"),
            ("<tr2:AddConfiguration><tr2:ProfileToken>profile_0</tr2:ProfileToken><tr2:Configuration>"
             "<tr2:Type>Analytics</tr2:Type></tr2:Configuration></tr2:AddConfiguration>", "NoConfig"),
            # A type the device has none of: nothing changes, not even the analytics asked for with it.
            ("<tr2:AddConfiguration><tr2:ProfileToken>profile_0</tr2:ProfileToken><tr2:Name>renamed</tr2:Name>"
             "<tr2:Configuration><tr2:Type>Analytics</tr2:Type><tr2:Token>1</tr2:Token></tr2:Configuration>"
             "<tr2:Configuration><tr2:Type>VideoEncoder</tr2:Type><tr2:Token>0</tr2:Token></tr2:Configuration>"
             "</tr2:AddConfiguration>", "NoConfig"),
            ("<tr2:RemoveConfiguration><tr2:ProfileToken>nope</tr2:ProfileToken><tr2:Configuration>"
             "<tr2:Type>All</tr2:Type></tr2:Configuration></tr2:RemoveConfiguration>", "NoProfile"),
            ("<tr2:AddConfiguration><tr2:ProfileToken>profile_0</tr2:ProfileToken><tr2:Name>%s</tr2:Name>"
             "</tr2:AddConfiguration>" % ("n" * 65), None),
        ]
        for body, subcode in cases:
            with self.subTest(body):
                status, text = self.post(body)
                self.assertEqual(status, 400, text)
                harness.validate(text)
                codes = fault_codes(text)
                self.assertEqual(codes[:2], (invalid[0], invalid[1] + ([q("ter", subcode)] if subcode else [])),
                                 text)
        self.assertEqual(self.profiles(Type=["All"]), before)
        self.assertEqual(self.profiles()["profile_0"], (None, None, False))

        refused = [("<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>profile_0"
                    "</tr2:ProfileToken></tr2:GetStreamUri>", "operator", "ActionNotSupported"),
                   ("<tr2:GetMetadataConfigurations/>", "operator", "ActionNotSupported"),
                   ("<tr2:GetProfiles/>", None, "NotAuthorized"),
                   ("<tr2:RemoveConfiguration><tr2:ProfileToken>profile_0</tr2:ProfileToken><tr2:Configuration>"
                    "<tr2:Type>All</tr2:Type></tr2:Configuration></tr2:RemoveConfiguration>", "user",
                    "NotAuthorized")]
        for body, user, subcode in refused:
            with self.subTest(body, user=user):
                status, text = self.post(body, user=user)
                harness.validate(text)
                self.assertIn(q("ter", subcode), fault_codes(text)[1], text)
        self.assertEqual(self.profiles(Type=["All"]), before)


if __name__ == "__main__":
    import unittest
    unittest.main()
