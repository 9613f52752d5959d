"""The line crossing counter and motion regions in the video source's
pixels, driven by a real ONVIF client (zeep with the official WSDL) against
a device whose provider simulates: objects move only when the test moves
them."""

import os
import unittest

import zeep
from lxml import etree

import harness
from harness import NS, fault_codes
from test_events import Events
from test_rules import Client as RulesClient

TT = "{%s}" % NS["tt"]
AXT = "{http://www.onvif.org/ver20/analytics}"
COUNTER = "tns1:RuleEngine/CountAggregation/Counter"
MOTION = "tns1:RuleEngine/MotionRegionDetector/Motion"


class Rules(RulesClient):
    """The rule engine client, with the two rule types built by zeep from the schema types."""

    def counting(self, name, lines, simple=()):
        polyline = self.client.get_element(TT + "Polyline")
        items = [{"Name": "Segments", "_value_1": zeep.xsd.AnyObject(
            polyline, polyline(Point=[{"x": x, "y": y} for x, y in points]))} for points in lines]
        parameters = self.client.get_type(TT + "ItemList")(
            SimpleItem=[{"Name": n, "Value": v} for n, v in simple], ElementItem=items)
        return {"Name": name, "Type": etree.QName(NS["tt"], "LineCounting"), "Parameters": parameters}

    def motion_region(self, name, points):
        # axt:MotionRegionConfig is not in the analytics WSDL's schemas:
        # written as the element it is.
        config = etree.Element(AXT + "MotionRegionConfig", Armed="true", nsmap={"axt": AXT[1:-1]})
        polygon = etree.SubElement(config, TT + "Polygon")
        for x, y in points:
            etree.SubElement(polygon, TT + "Point", x=str(x), y=str(y))
        parameters = self.client.get_type(TT + "ItemList")(
            ElementItem=[{"Name": "MotionRegion", "_value_1": config}])
        return {"Name": name, "Type": etree.QName(NS["tt"], "MotionRegionDetector"), "Parameters": parameters}


class LineCountingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = harness.Device(providers=({"name": "Sample", "simulate": True},)).__enter__()
        try:
            cls.provider = cls.dev.providers[0]
            cls.dev.wait_providers(timeout=60)
            cls.rules = Rules(cls.dev, "admin")
            cls.ev = Events(cls.dev)
        except BaseException:
            cls.dev.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def create(self, token, rule):
        status, content = self.rules.call("CreateRules", ConfigurationToken=token, Rule=[rule])
        self.assertEqual(status, 200, content)
        self.assertIsNone(fault_codes(content), content)

    def walk(self, token, *xs, y=0.2):
        for x in xs:
            self.provider.move_object(token, "walker", x, y)

    def counts(self, address, want):
        """Pulls until the last Count is `want`; the counts seen."""
        seen = []
        for _ in range(20):
            got = [n for n in self.ev.pull(address, timeout="PT3S") if n.topic == COUNTER]
            seen += [int(n.data["Count"]) for n in got]
            for n in got:
                self.assertEqual((n.source["VideoAnalyticsConfigurationToken"], n.source["Rule"]), ("1", "doorway"))
            if seen and seen[-1] == want:
                return seen
        self.fail("no Count of %d in %s" % (want, seen))

    def test_counter_counts_crossings_and_reports_each_interval(self):
        address = self.ev.subscribe_drained(topic=COUNTER)
        self.create("1", self.rules.counting("doorway", [((0, -1), (0, 1))],
                                             simple=[("ReportTimeInterval", "PT1S"), ("Direction", "Any")]))
        first = [n for n in self.ev.pull(address, timeout="PT5S") if n.topic == COUNTER]
        self.assertEqual([(n.operation, n.data) for n in first], [("Initialized", {"Count": "0"})])
        self.walk(1, -0.8, 0.8, -0.8, 0.8)  # three crossings, reported together within the interval
        seen = self.counts(address, 3)
        self.assertLessEqual(len(seen), 3, seen)
        self.walk(1, -0.8)
        self.assertEqual(self.counts(address, 4)[-1], 4)
        # the rule as GetRules lists it
        content = self.rules.call("GetRules", ConfigurationToken="1")[1]
        listed = harness.parse(content).find(".//tan:Rule", NS)
        self.assertEqual((listed.get("Name"), listed.get("Type")), ("doorway", "tt:LineCounting"))
        self.assertEqual({i.get("Name"): i.get("Value") for i in listed.iterfind(".//tt:SimpleItem", NS)},
                         {"ReportTimeInterval": "PT1S", "Direction": "Any"})
        self.ev.manager(address, "Unsubscribe")

    def test_counter_parameters_are_checked(self):
        cases = [
            ("a report interval under a second", [("ReportTimeInterval", "PT0.1S")]),
            ("a reset time that is no time", [("ResetTime", "noon")]),
            ("pass all that is no boolean", [("PassAllPolylines", "sometimes")]),
        ]
        for what, simple in cases:
            with self.subTest(what):
                status, content = self.rules.call("CreateRules", ConfigurationToken="0", Rule=[
                    self.rules.counting("bad", [((0, -1), (0, 1))], simple=simple)])
                self.assertEqual(fault_codes(content)[1][-1], "{http://www.onvif.org/ver10/error}InvalidRule",
                                 content)
        self.assertNotIn(b'Name="bad"', self.rules.call("GetRules", ConfigurationToken="0")[1])

    def test_motion_region_in_the_video_sources_pixels(self):
        # The whole frame as ONVIF's analytics test cases build it, from
        # the Bounds of the video source configuration (0, 0, 1280, 720).
        frame = ((0, 0), (0, 719), (1279, 719), (1279, 0))
        self.create("0", self.rules.motion_region("whole frame", frame))
        self.create("0", self.rules.motion_region("top left", ((0, 0), (640, 0), (640, 360), (0, 360))))
        address = self.ev.subscribe(topic=MOTION, termination="PT60S")
        self.walk(0, 0.5, y=-0.5)  # bottom right: in the frame, not in the top left quarter
        state = {}
        for _ in range(10):
            for n in self.ev.pull(address, timeout="PT2S"):
                state[n.source["RuleName"]] = n.data["State"]
            if state == {"whole frame": "true", "top left": "false"}:
                break
        self.assertEqual(state, {"whole frame": "true", "top left": "false"})
        self.walk(0, -0.5, y=0.5)  # top left
        for _ in range(10):
            for n in self.ev.pull(address, timeout="PT2S"):
                state[n.source["RuleName"]] = n.data["State"]
            if state["top left"] == "true":
                break
        self.assertEqual(state, {"whole frame": "true", "top left": "true"})
        self.ev.manager(address, "Unsubscribe")
        status, content = self.rules.call("CreateRules", ConfigurationToken="0", Rule=[
            self.rules.motion_region("normalized", ((-0.5, -0.5), (0.5, -0.5), (0, 0.5)))])
        self.assertEqual(fault_codes(content)[1][-1], "{http://www.onvif.org/ver10/error}InvalidRule", content)


class StoredRegionsTest(unittest.TestCase):
    def test_regions_stored_in_normalized_coordinates_are_read_in_pixels(self):
        with harness.Device() as dev:
            provider = dev.providers[0]
            provider.stop()
            # a state file as providers wrote it before regions were in pixels
            with open(provider.state, "w") as f:
                f.write("[SampleProvider]\nVersion=1\n\n[Rule 0]\nToken=0\nName=old region\n"
                        "Type=tt:MotionRegionDetector\nParameters=<tt:ElementItem Name=\"MotionRegion\">"
                        "<axt:MotionRegionConfig Armed=\"true\"><tt:Polygon><tt:Point x=\"-1\" y=\"1\"/>"
                        "<tt:Point x=\"0\" y=\"1\"/><tt:Point x=\"0\" y=\"0\"/></tt:Polygon>"
                        "</axt:MotionRegionConfig></tt:ElementItem>\n")
            os.chmod(provider.state, 0o600)
            provider.start()
            held = {name: params for _, name, _, params in provider.list_rules()}
            self.assertIn('<tt:Point x="0" y="0"/><tt:Point x="640" y="0"/><tt:Point x="640" y="360"/>',
                          held["old region"])


if __name__ == "__main__":
    unittest.main()
