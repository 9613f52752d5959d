"""SOAP as clients write it: SOAP 1.1 answered in SOAP 1.1, version
mismatch, header blocks that must be understood, WS-Addressing replies, XML
that is not well-formed; the bounds on attributes and namespace declarations;
callers checked before the body is read."""

import os
import time
import unittest

import harness
from harness import envelope, fault_codes, q

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = harness.NS["env"]
WSA05 = "http://www.w3.org/2005/08/addressing"
WSA04 = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
TAN = harness.NS["tan"]
CAPS = "<tan:GetServiceCapabilities/>"
TOKEN = "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
BOUND_S = 10  # far below any timeout the daemon would otherwise wait for


def envelope11(body, user=None, password=None, header_extra=""):
    header = harness.username_token(user, password) if user else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="%s" xmlns:tan="%s" xmlns:tt="%s">'
            '<s:Header>%s%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (SOAP11, TAN, harness.NS["tt"], header, header_extra, body))


def addressing(ns, env_prefix, action, must_understand="true"):
    """WS-Addressing headers as .NET/WCF and gSOAP's plugin send them."""
    mu = ' %s:mustUnderstand="%s"' % (env_prefix, must_understand)
    return ('<a:Action xmlns:a="{ns}"{mu}>{action}</a:Action>'
            '<a:MessageID xmlns:a="{ns}">urn:uuid:6a9c2f80-0000-4000-8000-000000000001</a:MessageID>'
            '<a:ReplyTo xmlns:a="{ns}"><a:Address>{ns}/anonymous</a:Address></a:ReplyTo>'
            '<a:To xmlns:a="{ns}"{mu}>http://127.0.0.1/onvif/services</a:To>'
            .format(ns=ns, mu=mu, action=action))


def rule(name):
    return ('<tan:Rule Name="%s" Type="tt:CellMotionDetector"><tt:Parameters>'
            '<tt:SimpleItem Name="MinCount" Value="5"/><tt:SimpleItem Name="AlarmOnDelay" Value="100"/>'
            '<tt:SimpleItem Name="AlarmOffDelay" Value="100"/>'
            '<tt:SimpleItem Name="ActiveCells" Value="/v/+8A=="/></tt:Parameters></tan:Rule>' % name)


def parsed(text):
    return harness.parse(text)


def fault11(text):
    """(faultcode as {ns}local, faultstring) of a SOAP 1.1 fault, or None."""
    doc = parsed(text)
    fault = doc.find(".//{%s}Body/{%s}Fault" % (SOAP11, SOAP11))
    if fault is None:
        return None
    el = fault.find("faultcode")
    prefix, _, local = el.text.strip().rpartition(":")
    return "{%s}%s" % (el.nsmap.get(prefix or None, ""), local), fault.findtext("faultstring")


class EnvelopeTest(harness.DeviceCase):
    def post(self, data, content_type="application/soap+xml; charset=utf-8"):
        import requests
        if isinstance(data, str):
            data = data.encode()
        r = requests.post(self.dev.url, data=data, headers={"Content-Type": content_type}, timeout=BOUND_S)
        return r.status_code, r.headers.get("Content-Type", ""), r.text

    def assertServing(self):
        status, _, text = self.post(envelope(CAPS))
        self.assertEqual(status, 200, text)
        self.assertIn("Capabilities", text)

    def test_envelope_cases(self):
        caps_action = TAN + "/GetServiceCapabilities"
        cases = [
            # label, request, SOAP version of the answer, expected fault (None: served)
            ("SOAP 1.1", envelope11(CAPS), 1, None),
            ("SOAP 1.1, protected operation, anonymous", envelope11("<tan:GetRules>%s</tan:GetRules>" % TOKEN), 1,
             q("ter", "NotAuthorized")),
            ("unknown envelope namespace", envelope(CAPS).replace(SOAP12, "urn:example:soap"), 2,
             q("env", "VersionMismatch")),
            ("unknown mustUnderstand header", envelope(CAPS, header_extra=(
                '<x:Session xmlns:x="urn:example:session" env:mustUnderstand="true">7</x:Session>')), 2,
             q("env", "MustUnderstand")),
            ("unknown header, not mustUnderstand", envelope(CAPS, header_extra=(
                '<x:Session xmlns:x="urn:example:session">7</x:Session>')), 2, None),
            ("SOAP 1.1 unknown mustUnderstand header", envelope11(CAPS, header_extra=(
                '<x:Session xmlns:x="urn:example:session" s:mustUnderstand="1">7</x:Session>')), 1,
             "{%s}MustUnderstand" % SOAP11),
            ("wsa 2005/08 with mustUnderstand", envelope(CAPS, header_extra=addressing(WSA05, "env", caps_action)),
             2, None),
            ("wsa 2004/08 with mustUnderstand", envelope(CAPS, header_extra=addressing(WSA04, "env", caps_action)),
             2, None),
            ("wsa with mustUnderstand=1 in SOAP 1.1",
             envelope11(CAPS, header_extra=addressing(WSA05, "s", caps_action, "1")), 1, None),
            ("wsse:Security mustUnderstand on an open operation", envelope(CAPS, "admin", "admin").replace(
                "<wsse:Security ", '<wsse:Security env:mustUnderstand="true" '), 2, None),
            ("mismatched end tag", envelope("<tan:GetServiceCapabilities></tan:Other>"), 2, q("ter", "WellFormed")),
            ("&#0; in a name", envelope("<tan:GetRules><tan:ConfigurationToken>n&#0;ul</tan:ConfigurationToken>"
                                        "</tan:GetRules>", "admin", "admin"), 2, q("ter", "WellFormed")),
            ("NUL byte", envelope("<tan:GetRules><tan:ConfigurationToken>n\0ul</tan:ConfigurationToken>"
                                  "</tan:GetRules>", "admin", "admin"), 2, q("ter", "WellFormed")),
            ("-- in a comment", envelope("<!-- one -- two -->" + CAPS), 2, q("ter", "WellFormed")),
            ("SOAP 1.1, not well-formed", envelope11("<tan:GetServiceCapabilities></tan:Other>"), 1,
             q("ter", "WellFormed")),
            ("SOAP 1.1, past the bounds", envelope11("<tan:GetServiceCapabilities %s/>" % " ".join(
                'a%d="1"' % i for i in range(100))), 1, q("ter", "InvalidArgs")),
        ]
        for label, data, version, fault in cases:
            with self.subTest(label):
                content_type = "text/xml; charset=utf-8" if SOAP11 in data else "application/soap+xml"
                status, media, text = self.post(data, content_type)
                doc = parsed(text)
                self.assertEqual(doc.tag, "{%s}Envelope" % (SOAP11 if version == 1 else SOAP12), text)
                self.assertTrue(media.startswith("text/xml" if version == 1 else "application/soap+xml"), media)
                if version == 2:
                    harness.validate(text)
                if fault is None:
                    self.assertEqual(status, 200, text)
                    self.assertIn("GetServiceCapabilitiesResponse", text)
                elif version == 1:
                    self.assertGreaterEqual(status, 400)
                    code, reason = fault11(text)
                    self.assertEqual(code, fault, text)
                    self.assertTrue(reason)
                else:
                    self.assertGreaterEqual(status, 400)
                    codes = fault_codes(text)
                    self.assertIn(fault, [codes[0]] + codes[1], text)
                    if fault in (q("ter", "WellFormed"), q("ter", "NotAuthorized")):
                        self.assertEqual(codes[0], q("env", "Sender"), text)
                if "VersionMismatch" in label or fault == q("env", "VersionMismatch"):
                    upgrade = doc.find(".//{%s}Header/{%s}Upgrade/{%s}SupportedEnvelope" % ((SOAP12,) * 3))
                    self.assertIsNotNone(upgrade, text)
                    prefix, _, local = upgrade.get("qname").rpartition(":")
                    self.assertEqual((upgrade.nsmap[prefix], local), (SOAP12, "Envelope"))
                if fault == q("env", "MustUnderstand"):
                    block = doc.find(".//{%s}Header/{%s}NotUnderstood" % (SOAP12, SOAP12))
                    self.assertIsNotNone(block, text)
                    prefix, _, local = block.get("qname").rpartition(":")
                    self.assertEqual((block.nsmap[prefix], local), ("urn:example:session", "Session"))
                if "wsa" in label:
                    ns = WSA04 if "2004" in label else WSA05
                    self.assertEqual(doc.findtext(".//{%s}Header/{%s}RelatesTo" % (doc.nsmap[doc.prefix], ns)),
                                     "urn:uuid:6a9c2f80-0000-4000-8000-000000000001", text)
                    self.assertEqual(doc.findtext(".//{%s}Header/{%s}Action" % (doc.nsmap[doc.prefix], ns)),
                                     caps_action + "Response", text)
                self.assertNotIn("UsernameToken", text)
        self.assertServing()

    def test_encoded_ids_then_plain_requests(self):
        """SOAP encoding's id/href (which gSOAP resolves at the end of a
        message) in every place a client may put them; each message is
        answered and the plain requests after it are served as before."""
        enc = ' s:encodingStyle="%s"' % "http://schemas.xmlsoap.org/soap/encoding/"
        token_ref = "<tan:GetRules><tan:ConfigurationToken href=\"#t\"/></tan:GetRules>"
        multiref = '<tan:ConfigurationToken id="t">0</tan:ConfigurationToken>'
        cases = [
            ("href ahead of its id", envelope11(token_ref + multiref, "admin", "admin")),
            ("id ahead of its href", envelope11(multiref + token_ref, "admin", "admin")),
            ("href to no id", envelope11(token_ref, "admin", "admin")),
            ("the same id twice", envelope11(token_ref + multiref + multiref, "admin", "admin")),
            ("encodingStyle on the operation", envelope11(
                "<tan:GetRules%s>%s</tan:GetRules>" % (enc, TOKEN), "admin", "admin")),
            ("ids on the header and the body", envelope11(
                '<tan:GetServiceCapabilities id="b"/>',
                header_extra='<x:Session xmlns:x="urn:example:session" id="h">7</x:Session>')),
            ("SOAP 1.2 ref", envelope('<tan:GetRules><tan:ConfigurationToken env:ref="t"/></tan:GetRules>'
                                      '<tan:ConfigurationToken env:id="t">0</tan:ConfigurationToken>',
                                      "admin", "admin")),
        ]
        for label, request in cases:
            with self.subTest(label):
                status, _, text = self.post(request, "text/xml; charset=utf-8" if "schemas.xmlsoap" in request
                                            else "application/soap+xml; charset=utf-8")
                self.assertIn(status, (200, 400, 500), text)
                self.assertIn("Envelope", text)
                self.assertServing()
                status, _, text = self.post(envelope("<tan:GetRules>%s</tan:GetRules>" % TOKEN, "admin", "admin"))
                self.assertEqual(status, 200, text)
        # The daemon's own clean-up was in use throughout (its start-up
        # check passed).
        self.assertNotIn("using gSOAP's own", self.dev.wsd.read_log())

    def test_fault_with_wsa_relates_to_request(self):
        status, _, text = self.post(envelope("<tan:GetRules>%s</tan:GetRules>" % TOKEN,
                                             header_extra=addressing(WSA05, "env", TAN + "/GetRules")))
        self.assertEqual(fault_codes(text)[1], [q("ter", "NotAuthorized")])
        doc = parsed(text)
        self.assertEqual(doc.findtext(".//{%s}RelatesTo" % WSA05), "urn:uuid:6a9c2f80-0000-4000-8000-000000000001")
        self.assertEqual(doc.findtext(".//{%s}Action" % WSA05), WSA05 + "/soap/fault")
        harness.validate(text)

    def test_rules_in_soap11_behave_as_in_soap12(self):
        # Executed and answered in SOAP 1.1, exactly as the same operation in 1.2.
        name = "soap11-rule"
        status, media, text = self.post(envelope11("<tan:CreateRules>%s%s</tan:CreateRules>" % (TOKEN, rule(name)),
                                                   "operator", "operator"), "text/xml; charset=utf-8")
        self.assertEqual(status, 200, text)
        self.assertTrue(media.startswith("text/xml"), media)
        self.assertEqual(parsed(text).tag, "{%s}Envelope" % SOAP11)
        self.assertIn("CreateRulesResponse", text)
        # The same rule again: the same fault as in SOAP 1.2, in SOAP 1.1 form.
        status, _, again = self.post(envelope11("<tan:CreateRules>%s%s</tan:CreateRules>" % (TOKEN, rule(name)),
                                                "operator", "operator"), "text/xml")
        self.assertGreaterEqual(status, 400)
        self.assertEqual(fault11(again)[0], q("ter", "RuleAlreadyExistent"), again)
        status, _, listed = self.post(envelope("<tan:GetRules>%s</tan:GetRules>" % TOKEN, "operator", "operator"))
        self.assertIn('Name="%s"' % name, listed)
        harness.validate(listed)
        status, _, text = self.post(envelope11(
            "<tan:DeleteRules>%s<tan:RuleName>%s</tan:RuleName></tan:DeleteRules>" % (TOKEN, name),
            "operator", "operator"), "text/xml")
        self.assertEqual(status, 200, text)
        status, _, listed = self.post(envelope("<tan:GetRules>%s</tan:GetRules>" % TOKEN, "operator", "operator"))
        self.assertNotIn('Name="%s"' % name, listed)

    def test_not_well_formed_names_are_not_stored_cut(self):
        for name in ("n&#0;ul", "n\0ul", "n&#x1;ul"):
            with self.subTest(name=name):
                status, _, text = self.post(envelope(
                    "<tan:CreateRules>%s%s</tan:CreateRules>" % (TOKEN, rule(name)), "admin", "admin"))
                self.assertEqual(fault_codes(text)[:2], (q("env", "Sender"), [q("ter", "WellFormed")]), text)
        status, _, listed = self.post(envelope("<tan:GetRules>%s</tan:GetRules>" % TOKEN, "admin", "admin"))
        self.assertNotIn('Name="n"', listed)
        self.assertNotIn('Name="n', listed)

    def test_caller_checked_before_the_body(self):
        # Anonymous and wrong-password callers of a protected operation are
        # refused before its body is read: a body that cannot be read (more
        # rules than one request may hold) gets the same NotAuthorized as a
        # good one.
        unreadable = "<tan:CreateRules>%s%s</tan:CreateRules>" % (
            TOKEN, '<tan:Rule Name="r" Type="tt:LineDetector"><tt:Parameters/></tan:Rule>' * 5000)
        for label, data in [("anonymous", envelope(unreadable)),
                            ("wrong password", envelope(unreadable, "admin", "wrong")),
                            ("level too low", envelope(unreadable, "user", "user"))]:
            with self.subTest(label):
                status, _, text = self.post(data)
                self.assertEqual(fault_codes(text)[:2], (q("env", "Sender"), [q("ter", "NotAuthorized")]), text)
        # An administrator's request is read, and refused for what it holds.
        status, _, text = self.post(envelope(unreadable, "admin", "admin"))
        self.assertEqual(fault_codes(text)[:2], (q("env", "Sender"), [q("ter", "InvalidArgs")]), text)

    def test_open_operations_take_small_bodies_only(self):
        padding = "<!--%s-->" % ("x" * (80 << 10))
        status, _, text = self.post(envelope(CAPS + padding))
        self.assertEqual(fault_codes(text)[:2], (q("env", "Sender"), [q("ter", "InvalidArgs")]), text)
        status, _, text = self.post(envelope("<tan:GetRules>%s</tan:GetRules>%s" % (TOKEN, padding),
                                             "admin", "admin"))
        self.assertEqual(status, 200, text)


class BoundsTest(harness.DeviceCase):
    """Requests built to cost the parser quadratic time are refused quickly,
    and others are served meanwhile."""

    def cpu_s(self):
        with open("/proc/%d/stat" % self.dev.wsd.proc.pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_hostile_shapes_refused_fast(self):
        attrs = " ".join('a%d="1"' % i for i in range(60000))
        decls = " ".join('xmlns:n%d="u%d"' % (i, i) for i in range(40000))
        params = "".join('<a:x xmlns:a="u%d"/>' % i for i in range(38000))
        cases = [
            ("60000 attributes, anonymous", envelope("<tan:GetServiceCapabilities %s/>" % attrs)),
            ("40000 namespace declarations, anonymous",
             envelope("<tan:GetServiceCapabilities %s/>" % decls)),
            ("38000 namespaces in rule parameters", envelope(
                '<tan:CreateRules>%s<tan:Rule Name="r" Type="tt:CellMotionDetector"><tt:Parameters>%s'
                '</tt:Parameters></tan:Rule></tan:CreateRules>' % (TOKEN, params), "admin", "admin")),
        ]
        for label, data in cases:
            with self.subTest(label):
                self.assertLess(len(data), 1 << 20)
                before = self.cpu_s()
                start = time.monotonic()
                status, text = self.dev.post(data, timeout=BOUND_S)
                seconds = time.monotonic() - start
                cpu = self.cpu_s() - before
                print("%s: %.2f s, %.2f s of CPU" % (label, seconds, cpu))
                self.assertEqual(fault_codes(text)[:2], (q("env", "Sender"), [q("ter", "InvalidArgs")]), text)
                self.assertLess(seconds, BOUND_S)
                status, text = self.dev.post(envelope(CAPS))
                self.assertEqual(status, 200, text)

    def test_many_attributes_and_namespaces_within_bounds_served(self):
        attrs = " ".join('a%d="1"' % i for i in range(60))
        decls = " ".join('xmlns:p%d="urn:example:%d"' % (i, i) for i in range(200))
        status, text = self.dev.post(envelope("<tan:GetServiceCapabilities %s %s/>" % (attrs, decls)))
        self.assertEqual(status, 200, text)


if __name__ == "__main__":
    unittest.main()
