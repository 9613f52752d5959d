"""GetSupportedRules and GetRuleOptions against the daemon, the bus and the
sample provider, with a real ONVIF client; answers checked against the
official schema; a rule built only from what the two operations said is
accepted by CreateRules."""

import os
import subprocess
import sys
import unittest

from lxml import etree

import harness
from harness import NS, envelope, fault_codes, q


SAMPLE_TYPES = ["tt:LineDetector", "tt:FieldDetector", "tt:CellMotionDetector", "tt:MotionRegionDetector",
                "tt:LineCounting"]

NO_CONFIG = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "NoConfig")])
RULE_NOT_EXISTENT = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "RuleNotExistent")])

# A provider whose options text is not XML: the daemon must still answer
# with a well-formed SOAP fault for its rule type, and answer the others.
BROKEN_PROVIDER = r'''
import sys
from gi.repository import Gio, GLib
PATH, PREFIX, IFACE, XML_FILE = sys.argv[2:6]
TYPES = [("tt:BrokenDetector",
          '<tt:RuleDescription xmlns:tt="http://www.onvif.org/ver10/schema" Name="tt:BrokenDetector">'
          '<tt:Parameters/></tt:RuleDescription>',
          '<tt:IntRange xmlns:tt="http://www.onvif.org/ver10/schema"><tt:Min>2',
          "Segments", "tt:IntRange")]

def call(conn, sender, path, iface, method, params, inv):
    if method == "GetRuleTypes":
        inv.return_value(GLib.Variant("(a(sssss))", (TYPES,)))
    elif method == "ListRules":
        inv.return_value(GLib.Variant("(a(isss))", ([],)))
    elif method in ("CreateRule", "ModifyRule"):
        inv.return_value(GLib.Variant("(bs)", (False, "not served")))
    elif method == "DeleteRules":
        inv.return_value(None)
    else:
        inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
info = Gio.DBusNodeInfo.new_for_xml(open(XML_FILE).read()).lookup_interface(IFACE)
conn.register_object(PATH, info, call, None, None)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
               GLib.Variant("(su)", (PREFIX + "Broken", 0)), None, 0, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
'''


def validate(text):
    """Validates a whole response against the official schema."""
    harness.validate(text)


def tt(local):
    # A QName value for zeep: it declares the prefix it writes.
    return etree.QName(NS["tt"], local)


def body(op, content):
    return "<tan:%s>%s</tan:%s>" % (op, content, op)


class SupportedRulesTest(harness.DeviceCase):
    def post(self, op, content, user="admin"):
        status, text = self.dev.post(envelope(body(op, content), user=user, password=user))
        return status, text

    def raw(self, svc, client, op, **kwargs):
        with client.settings(raw_response=True):
            return getattr(svc, op)(**kwargs)

    def test_supported_rules_list_every_sample_type(self):
        svc, client = self.dev.analytics("user", "user")
        for token in ("0", "1"):
            with self.subTest(token=token):
                answer = svc.GetSupportedRules(ConfigurationToken=token)
                names = [d.Name for d in answer.RuleDescription]
                self.assertEqual(sorted(names), sorted(SAMPLE_TYPES))
                raw = self.raw(svc, client, "GetSupportedRules", ConfigurationToken=token)
                self.assertEqual(raw.status_code, 200, raw.text)
                validate(raw.content)

    def test_rule_options_name_their_rule_type(self):
        svc, client = self.dev.analytics("user", "user")
        # One rule type: RuleType names it, Type the options' element.
        options = svc.GetRuleOptions(RuleType=tt("LineDetector"), ConfigurationToken="0")
        self.assertEqual(len(options), 1)
        self.assertEqual(options[0].Name, "Segments")
        self.assertEqual(options[0].Type, "tt:IntRange")
        self.assertEqual(options[0].RuleType, "tt:LineDetector")
        raw = self.raw(svc, client, "GetRuleOptions", RuleType=tt("LineDetector"), ConfigurationToken="0")
        validate(raw.content)
        el = harness.parse(raw.content).find(".//tan:RuleOptions", NS)
        self.assertEqual(len(el), 1)
        self.assertEqual(el[0].tag, q("tt", "IntRange"))
        self.assertEqual(el[0].findtext("tt:Min", namespaces=NS), "2")

        # No rule type: one record per provider type with options, each
        # naming the rule type it belongs to.
        raw = self.raw(svc, client, "GetRuleOptions", ConfigurationToken="0")
        self.assertEqual(raw.status_code, 200, raw.text)
        validate(raw.content)
        records = harness.parse(raw.content).findall(".//tan:RuleOptions", NS)
        by_type = {r.get("RuleType"): r for r in records}
        self.assertEqual(sorted(by_type), ["tt:FieldDetector", "tt:LineCounting", "tt:LineDetector",
                                           "tt:MotionRegionDetector"])
        self.assertEqual(by_type["tt:LineDetector"].get("Name"), "Segments")
        self.assertEqual(by_type["tt:LineCounting"].get("Name"), "Segments")
        self.assertEqual(by_type["tt:FieldDetector"].get("Name"), "Field")
        self.assertEqual(by_type["tt:MotionRegionDetector"].get("Type"), "axt:MotionRegionConfigOptions")
        # motion regions are drawn in the video source's Bounds, as the media
        # service gives them
        space = by_type["tt:MotionRegionDetector"].find(".//tt:IntRectangleRange", NS)
        self.assertEqual([space.findtext("tt:%s/tt:Max" % r, namespaces=NS)
                          for r in ("XRange", "YRange", "WidthRange", "HeightRange")], ["0", "0", "1280", "720"])
        self.assertEqual(len(svc.GetRuleOptions(ConfigurationToken="0")), 4)

    def test_served_rule_type_without_options_is_an_empty_answer(self):
        svc, client = self.dev.analytics("user", "user")
        raw = self.raw(svc, client, "GetRuleOptions", RuleType=tt("CellMotionDetector"), ConfigurationToken="0")
        self.assertEqual(raw.status_code, 200, raw.text)
        self.assertIsNone(fault_codes(raw.content), raw.text)
        validate(raw.content)
        self.assertEqual(harness.parse(raw.content).findall(".//tan:RuleOptions", NS), [])

    def test_descriptions_carry_max_instances(self):
        svc, client = self.dev.analytics("user", "user")
        raw = self.raw(svc, client, "GetSupportedRules", ConfigurationToken="0")
        validate(raw.content)
        descriptions = harness.parse(raw.content).findall(".//tt:RuleDescription", NS)
        self.assertEqual(len(descriptions), len(SAMPLE_TYPES))
        for d in descriptions:
            self.assertEqual(d.get("maxInstances"), "256", d.get("Name"))
        by_name = {d.get("Name"): d for d in descriptions}
        line_items = by_name["tt:LineDetector"].findall("tt:Parameters/tt:SimpleItemDescription", NS)
        self.assertEqual([(i.get("Name"), i.get("Type")) for i in line_items], [("Direction", "tt:Direction")])
        source = by_name["tt:MotionRegionDetector"].findall("tt:Messages/tt:Source/tt:SimpleItemDescription", NS)
        self.assertEqual([i.get("Name") for i in source], ["VideoSource", "RuleName"])

    def test_unknown_rule_type_and_unknown_token(self):
        cases = [
            ("GetRuleOptions", "<tan:RuleType>tt:NoSuchDetector</tan:RuleType>"
             "<tan:ConfigurationToken>0</tan:ConfigurationToken>", RULE_NOT_EXISTENT),
            ("GetRuleOptions", "<tan:RuleType>tt:LineDetector</tan:RuleType>"
             "<tan:ConfigurationToken>77</tan:ConfigurationToken>", NO_CONFIG),
            ("GetRuleOptions", "<tan:ConfigurationToken>77</tan:ConfigurationToken>", NO_CONFIG),
            ("GetSupportedRules", "<tan:ConfigurationToken>77</tan:ConfigurationToken>", NO_CONFIG),
        ]
        for op, content, expected in cases:
            with self.subTest(op=op, content=content):
                status, text = self.post(op, content)
                self.assertFault(text, expected)
                validate(text)

    def test_rule_built_from_the_answers_is_accepted(self):
        svc, client = self.dev.analytics("admin", "admin")
        descriptions = svc.GetSupportedRules(ConfigurationToken="0").RuleDescription
        options = harness.parse(self.raw(svc, client, "GetRuleOptions", ConfigurationToken="0").content)
        counts = {}
        for r in options.findall(".//tan:RuleOptions", NS):
            rng = r.find("tt:IntRange", NS)
            if rng is not None:
                counts[(r.get("RuleType"), r.get("Name"))] = int(rng.findtext("tt:Min", namespaces=NS))
        shapes = {"tt:Polyline": "Polyline", "tt:Polygon": "Polygon"}
        built = 0
        for d in descriptions:
            items = d.Parameters.ElementItemDescription if d.Parameters is not None else []
            simple = d.Parameters.SimpleItemDescription if d.Parameters is not None else []
            # A direction takes any of its values; other simple items are not
            # described well enough to build.
            simple_values = {"tt:Direction": "Any"}
            if (any(str(i.Type) not in simple_values for i in simple) or not items
                    or any(i.Type not in shapes for i in items)):
                continue  # only rules whose parameters the answers fully describe
            parts = ['<tt:SimpleItem Name="%s" Value="%s"/>' % (i.Name, simple_values[str(i.Type)]) for i in simple]
            for item in items:
                n = counts.get((d.Name, item.Name))
                self.assertIsNotNone(n, "no options for %s %s" % (d.Name, item.Name))
                points = "".join('<tt:Point x="%.2f" y="%.2f"/>' % (-0.5 + i * 0.5 / n, 0.4 - (i % 2) * 0.8)
                                 for i in range(n))
                shape = shapes[item.Type]
                parts.append('<tt:ElementItem Name="%s"><tt:%s>%s</tt:%s></tt:ElementItem>'
                             % (item.Name, shape, points, shape))
            name = "built_" + d.Name.split(":")[1]
            status, text = self.post("CreateRules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
                                     '<tan:Rule Name="%s" Type="%s"><tt:Parameters>%s</tt:Parameters></tan:Rule>'
                                     % (name, d.Name, "".join(parts)))
            self.assertIsNone(fault_codes(text), text)
            self.assertEqual(status, 200, text)
            built += 1
            self.post("DeleteRules", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
                      "<tan:RuleName>%s</tan:RuleName>" % name)
        self.assertGreaterEqual(built, 2)


class BrokenOptionsTest(unittest.TestCase):
    """Options a provider publishes that are not well-formed XML are left out
    when the daemon reads them: its rule type is served without options, the
    other providers' options are still given."""

    def test_unparsable_options(self):
        with harness.Device() as dev:
            proc = subprocess.Popen(["/usr/bin/python3", "-c", BROKEN_PROVIDER, dev.bus.address, harness.PROVIDER_PATH,
                                     harness.PROVIDER_PREFIX, harness.PROVIDER_IFACE, harness.PROVIDER_XML_FILE],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertEqual(proc.stdout.readline().strip(), "ready")
                supported = ('<tan:GetSupportedRules><tan:ConfigurationToken>0</tan:ConfigurationToken>'
                             '</tan:GetSupportedRules>')
                harness.wait_for(lambda: "tt:BrokenDetector" in dev.post(
                    envelope(supported, user="admin", password="admin"))[1], what="the broken provider")

                status, text = dev.post(envelope(body(
                    "GetRuleOptions", "<tan:RuleType>tt:BrokenDetector</tan:RuleType>"
                    "<tan:ConfigurationToken>0</tan:ConfigurationToken>"), user="admin", password="admin"))
                self.assertEqual(status, 200, text)
                self.assertIsNone(fault_codes(text), text)
                validate(text)
                self.assertEqual(harness.parse(text).findall(".//tan:RuleOptions", NS), [])

                status, text = dev.post(envelope(body(
                    "GetRuleOptions", "<tan:ConfigurationToken>0</tan:ConfigurationToken>"),
                    user="admin", password="admin"))
                self.assertEqual(status, 200, text)
                validate(text)
                types = sorted(r.get("RuleType") for r in harness.parse(text).findall(".//tan:RuleOptions", NS))
                self.assertEqual(types, ["tt:FieldDetector", "tt:LineCounting", "tt:LineDetector",
                                         "tt:MotionRegionDetector"])
                self.assertIn("options of rule type tt:BrokenDetector left out", dev.wsd.read_log())
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
