"""Rules through a real ONVIF client (zeep with the official WSDL) against the
demo device: create, list, modify and delete, the faults of each, and a
restart of the daemon with the provider still running."""

import time
import unittest

import zeep
from lxml import etree
from zeep.plugins import HistoryPlugin

import harness
from harness import NS, fault_codes, q

TT = "{%s}" % NS["tt"]

NOT_AUTHORIZED = (q("env", "Sender"), [q("ter", "NotAuthorized")])
NO_CONFIG = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "NoConfig")])
INVALID_RULE = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "InvalidRule")])
RULE_EXISTS = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "RuleAlreadyExistent")])
RULE_NOT_EXISTENT = (q("env", "Sender"), [q("ter", "InvalidArgVal"), q("ter", "RuleNotExistent")])


def canon(el):
    """An element as (qualified tag, attributes, text, children): what it means, whatever its prefixes."""
    return (el.tag, tuple(sorted(el.attrib.items())), (el.text or "").strip(), tuple(canon(c) for c in el))


def parameters_meaning(parameters_el):
    return tuple(canon(c) for c in parameters_el)


def qname_of(el, value):
    prefix, _, local = value.rpartition(":")
    return "{%s}%s" % (el.nsmap.get(prefix or None, ""), local)


class Client:
    """A zeep client of the rule engine for one user, answering raw responses."""

    def __init__(self, dev, user):
        self.svc, self.client = dev.analytics(user, user)
        self.history = HistoryPlugin()
        self.client.plugins.append(self.history)

    def call(self, op, **kwargs):
        with self.client.settings(raw_response=True):
            response = getattr(self.svc, op)(**kwargs)
        return response.status_code, response.content

    def sent_parameters(self):
        """{rule name: meaning of its Parameters} of the last request sent."""
        env = self.history.last_sent["envelope"]
        return {r.get("Name"): parameters_meaning(r.find(TT + "Parameters"))
                for r in env.iter("{%s}Rule" % NS["tan"])}

    # Parameters built by zeep from the schema types.
    def item_list(self, element_name, item_name, points):
        element = self.client.get_element(TT + element_name)
        value = element(Point=[{"x": x, "y": y} for x, y in points])
        return self.client.get_type(TT + "ItemList")(
            ElementItem=[{"Name": item_name, "_value_1": zeep.xsd.AnyObject(element, value)}])

    def line(self, name, points=((0.1, 0.2), (0.5, 0.6))):
        return {"Name": name, "Type": etree.QName(NS["tt"], "LineDetector"),
                "Parameters": self.item_list("Polyline", "Segments", points)}

    def field(self, name, points=((0, 0), (0.5, 0), (0, 0.5))):
        return {"Name": name, "Type": etree.QName(NS["tt"], "FieldDetector"),
                "Parameters": self.item_list("Polygon", "Field", points)}


class RulesTestBase(unittest.TestCase):
    def assertFault(self, answer, expected):
        status, content = answer
        codes = fault_codes(content)
        self.assertIsNotNone(codes, content)
        self.assertEqual(codes[:2], expected, content)
        harness.validate(content)

    def assertOk(self, answer):
        status, content = answer
        self.assertEqual(status, 200, content)
        self.assertIsNone(fault_codes(content), content)
        harness.validate(content)
        return content

    def listed(self, client, token):
        """{name: (type, meaning of parameters)} that GetRules answers for a token."""
        content = self.assertOk(client.call("GetRules", ConfigurationToken=token))
        doc = harness.parse(content)
        return {r.get("Name"): (qname_of(r, r.get("Type")), parameters_meaning(r.find(TT + "Parameters")))
                for r in doc.iter("{%s}Rule" % NS["tan"])}

    def held_by_provider(self, provider, token):
        """The same, from the provider's own list."""
        out = {}
        for tok, name, rule_type, parameters in provider.list_rules():
            if tok != token:
                continue
            wrapper = etree.fromstring(('<w xmlns:tt="%s">%s</w>' % (NS["tt"], parameters)).encode())
            out[name] = (qname_of(wrapper, rule_type), parameters_meaning(wrapper))
        return out

    def assertProviderAgrees(self, dev, client, token=0):
        self.assertEqual(self.held_by_provider(dev.providers[0], token), self.listed(client, str(token)))


class RuleLifecycleTest(RulesTestBase, harness.DeviceCase):
    def test_create_list_modify_delete(self):
        operator = Client(self.dev, "operator")
        user = Client(self.dev, "user")

        # Create two rules of two types.
        rules = [operator.line("line1"), operator.field("field1")]
        self.assertOk(operator.call("CreateRules", ConfigurationToken="0", Rule=rules))
        sent = operator.sent_parameters()
        listed = self.listed(operator, "0")
        self.assertEqual({"line1": (TT + "LineDetector", sent["line1"]),
                          "field1": (TT + "FieldDetector", sent["field1"])}, listed)
        self.assertEqual({}, self.listed(operator, "1"))
        self.assertEqual(listed, self.listed(user, "0"), "a user may list")
        self.assertProviderAgrees(self.dev, operator)

        # Refusals of create.
        cases = [
            ("name exists", operator, "0", [operator.line("line1")], RULE_EXISTS),
            ("unknown token", operator, "5", [operator.line("other")], NO_CONFIG),
            ("type nobody serves", operator, "0",
             [{"Name": "other", "Type": etree.QName(NS["tt"], "NoSuchDetector"),
               "Parameters": operator.item_list("Polyline", "Segments", ((0, 0), (1, 1)))}], INVALID_RULE),
            ("unknown parameter", operator, "0",
             [{"Name": "other", "Type": etree.QName(NS["tt"], "LineDetector"),
               "Parameters": operator.item_list("Polyline", "Bogus", ((0, 0), (1, 1)))}], INVALID_RULE),
            ("parameters out of range", operator, "0", [operator.line("other", points=((0, 0), (5, 5)))],
             INVALID_RULE),
            ("user may not create", user, "0", [user.line("other")], NOT_AUTHORIZED),
        ]
        for label, client, token, rules, fault in cases:
            with self.subTest(label):
                self.assertFault(client.call("CreateRules", ConfigurationToken=token, Rule=rules), fault)
        self.assertEqual(listed, self.listed(operator, "0"), "refused rules leave nothing behind")
        self.assertProviderAgrees(self.dev, operator)

        # Modify.
        changed = operator.line("line1", points=((-1, -1), (0, 0.5), (1, 1)))
        self.assertOk(operator.call("ModifyRules", ConfigurationToken="0", Rule=[changed]))
        new_parameters = operator.sent_parameters()["line1"]
        self.assertNotEqual(listed["line1"][1], new_parameters)
        after = self.listed(operator, "0")
        self.assertEqual((TT + "LineDetector", new_parameters), after["line1"])
        self.assertEqual(listed["field1"], after["field1"])
        self.assertProviderAgrees(self.dev, operator)
        for label, client, rules, fault in [
                ("unknown name", operator, [operator.line("nobody")], RULE_NOT_EXISTENT),
                ("one known, one unknown", operator, [operator.line("line1"), operator.line("nobody")],
                 RULE_NOT_EXISTENT),
                ("user may not modify", user, [user.line("line1")], NOT_AUTHORIZED)]:
            with self.subTest(label):
                self.assertFault(client.call("ModifyRules", ConfigurationToken="0", Rule=rules), fault)
        self.assertEqual(after, self.listed(operator, "0"))

        # Delete.
        for label, client, names, fault in [
                ("unknown name", operator, ["nobody"], RULE_NOT_EXISTENT),
                ("one known, one unknown", operator, ["line1", "nobody"], RULE_NOT_EXISTENT),
                ("user may not delete", user, ["line1"], NOT_AUTHORIZED)]:
            with self.subTest(label):
                self.assertFault(client.call("DeleteRules", ConfigurationToken="0", RuleName=names), fault)
        self.assertEqual(after, self.listed(operator, "0"))
        self.assertOk(operator.call("DeleteRules", ConfigurationToken="0", RuleName=["line1", "field1"]))
        self.assertEqual({}, self.listed(operator, "0"))
        self.assertProviderAgrees(self.dev, operator)

    def test_empty_parameters_are_a_rule(self):
        operator = Client(self.dev, "operator")
        rule = {"Name": "empty", "Type": etree.QName(NS["tt"], "LineDetector"),
                "Parameters": operator.client.get_type(TT + "ItemList")()}
        try:
            self.assertOk(operator.call("CreateRules", ConfigurationToken="1", Rule=[rule]))
            listed = self.listed(operator, "1")
            self.assertEqual({"empty": (TT + "LineDetector", ())}, listed)
            self.assertProviderAgrees(self.dev, operator, token=1)
        finally:
            operator.call("DeleteRules", ConfigurationToken="1", RuleName=["empty"])
        self.assertEqual({}, self.listed(operator, "1"))


    def test_names_outside_ascii_keep_their_characters(self):
        operator = Client(self.dev, "operator")
        name = "Zählung Straße 東"
        try:
            self.assertOk(operator.call("CreateRules", ConfigurationToken="1", Rule=[operator.line(name)]))
            self.assertEqual([name], list(self.listed(operator, "1")))
            self.assertProviderAgrees(self.dev, operator, token=1)
            self.assertOk(operator.call("ModifyRules", ConfigurationToken="1",
                                        Rule=[operator.line(name, ((0.3, 0.3), (0.4, 0.4)))]))
            self.assertProviderAgrees(self.dev, operator, token=1)
        finally:
            self.assertOk(operator.call("DeleteRules", ConfigurationToken="1", RuleName=[name]))
        self.assertEqual({}, self.listed(operator, "1"))
        self.assertEqual({}, self.held_by_provider(self.dev.providers[0], 1))


class TokenAndTypeTest(RulesTestBase):
    """A token that names no configuration changes nothing; a rule's type
    may change within its provider, never to another one."""

    def cell(self, client, name):
        item = client.client.get_type(TT + "ItemList")(
            SimpleItem=[{"Name": "MinCount", "Value": "4"}, {"Name": "AlarmOnDelay", "Value": "100"},
                        {"Name": "AlarmOffDelay", "Value": "1000"}, {"Name": "ActiveCells", "Value": "zwA="}])
        return {"Name": name, "Type": etree.QName(NS["tt"], "CellMotionDetector"), "Parameters": item}

    def test_bogus_token_changes_nothing(self):
        with harness.Device() as dev:
            operator = Client(dev, "operator")
            self.assertOk(operator.call("CreateRules", ConfigurationToken="0",
                                        Rule=[operator.line("A"), operator.line("C")]))
            before = self.listed(operator, "0")
            held = self.held_by_provider(dev.providers[0], 0)
            for token in ("bogus", "", "0x0", "0 ", "99999999999"):
                with self.subTest(token=token):
                    self.assertFault(operator.call("ModifyRules", ConfigurationToken=token,
                                                   Rule=[operator.line("A", ((0.9, 0.9), (0.8, 0.8)))]),
                                     RULE_NOT_EXISTENT)
                    self.assertFault(operator.call("DeleteRules", ConfigurationToken=token, RuleName=["A"]),
                                     RULE_NOT_EXISTENT)
                    self.assertEqual({}, self.listed(operator, token))
            self.assertEqual(before, self.listed(operator, "0"))
            self.assertEqual(held, self.held_by_provider(dev.providers[0], 0))
            # Written otherwise, the token still names configuration 0.
            self.assertEqual(before, self.listed(operator, " +00"))
            self.assertOk(operator.call("DeleteRules", ConfigurationToken="-0", RuleName=["A", "C"]))
            self.assertEqual({}, self.held_by_provider(dev.providers[0], 0))

    def test_type_changes_only_within_its_provider(self):
        providers = ({"name": "Sample", "types": ["tt:LineDetector", "tt:CellMotionDetector"]},
                     {"name": "Other", "types": ["tt:FieldDetector"]})
        with harness.Device(providers=providers) as dev:
            operator = Client(dev, "operator")
            self.assertOk(operator.call("CreateRules", ConfigurationToken="1", Rule=[self.cell(operator, "r")]))
            # To a type of the same provider: the cache follows.
            self.assertOk(operator.call("ModifyRules", ConfigurationToken="1", Rule=[operator.line("r")]))
            sent = operator.sent_parameters()["r"]
            self.assertEqual({"r": (TT + "LineDetector", sent)}, self.listed(operator, "1"))
            self.assertEqual(self.held_by_provider(dev.providers[0], 1), self.listed(operator, "1"))
            # To another provider's type: refused, nothing changes anywhere.
            self.assertFault(operator.call("ModifyRules", ConfigurationToken="1", Rule=[operator.field("r")]),
                             INVALID_RULE)
            self.assertEqual({"r": (TT + "LineDetector", sent)}, self.listed(operator, "1"))
            self.assertEqual(self.held_by_provider(dev.providers[0], 1), self.listed(operator, "1"))
            self.assertEqual({}, self.held_by_provider(dev.providers[1], 1))
            self.assertOk(operator.call("DeleteRules", ConfigurationToken="1", RuleName=["r"]))
            self.assertEqual({}, self.held_by_provider(dev.providers[0], 1))


class RestartTest(RulesTestBase):
    def test_rules_survive_a_daemon_restart(self):
        with harness.Device() as dev:
            operator = Client(dev, "operator")
            self.assertOk(operator.call("CreateRules", ConfigurationToken="0",
                                        Rule=[operator.line("keep1"), operator.field("keep2")]))
            before = self.listed(operator, "0")
            self.assertEqual(2, len(before))

            dev.wsd.stop()
            dev.wsd.start()
            dev.wait_providers()
            operator = Client(dev, "operator")
            # The library takes the provider's rules in as it finds it.
            deadline = time.monotonic() + 10
            while self.listed(operator, "0") != before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(before, self.listed(operator, "0"))

            changed = operator.field("keep2", points=((0, 0), (1, 0), (1, 1), (0, 1)))
            self.assertOk(operator.call("ModifyRules", ConfigurationToken="0", Rule=[changed]))
            self.assertEqual(operator.sent_parameters()["keep2"], self.listed(operator, "0")["keep2"][1])
            self.assertProviderAgrees(dev, operator)
            self.assertOk(operator.call("DeleteRules", ConfigurationToken="0", RuleName=["keep1", "keep2"]))
            self.assertEqual({}, self.listed(operator, "0"))
            self.assertProviderAgrees(dev, operator)


if __name__ == "__main__":
    unittest.main()
