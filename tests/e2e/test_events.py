"""Rule events through the event service with a real ONVIF client (zeep with
the official event WSDL), against a device whose provider simulates: nothing
moves unless the test moves it (MoveObject on the private bus)."""

import datetime
import os
import threading
import time
import unittest

from lxml import etree

import harness
from harness import NS, fault_codes, q
from test_rules import Client as RulesClient

WSNT = "{%s}" % NS["wsnt"]
TT = "{%s}" % NS["tt"]
CONCRETE_SET = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
ITEM_FILTER = "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
RESOURCE_UNKNOWN = q("env", "Sender"), ["{http://docs.oasis-open.org/wsrf/r-2}ResourceUnknownFault"]
QUEUE_LENGTH = 8


def items(message, group):
    return {i.get("Name"): i.get("Value") for i in message.iterfind("%s%s/%sSimpleItem" % (TT, group, TT))}

EVENT_NS = ' xmlns:tev="%s" xmlns:wsnt="%s"' % (NS["tev"], NS["wsnt"])
WSRFBF = "{http://docs.oasis-open.org/wsrf/bf-2}"
SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def event_body(op, inner="", ns="tev"):
    return "<%s:%s%s>%s</%s:%s>" % (ns, op, EVENT_NS, inner, ns, op)


def topic_filter(expression, element="tev:Filter"):
    return ('<%s><wsnt:TopicExpression Dialect="%s">%s</wsnt:TopicExpression></%s>'
            % (element, CONCRETE_SET, expression, element))


def fault_detail(text):
    """The one element of a fault's Detail (SOAP 1.2) or detail (SOAP 1.1)."""
    doc = harness.parse(text)
    detail = doc.find(".//{%s}Detail" % NS["env"])
    if detail is None:
        detail = doc.find(".//{%s}Fault/detail" % SOAP11_ENV)
    assert detail is not None, text
    children = [c for c in detail if isinstance(c.tag, str)]
    assert len(children) == 1, text
    return children[0]


def resolved_qname(el):
    """The QName an element's text names, as {namespace}local."""
    prefix, _, local = el.text.strip().rpartition(":")
    return "{%s}%s" % (el.nsmap[prefix or None], local)


def assert_as_described(test, n, described):
    """A message carries exactly the items its topic's description lists, Source in its order (dicts keep
    the document's order), with the device's video source."""
    test.assertEqual({"Source": list(n.source), "Key": list(n.key), "Data": list(n.data)}, described[n.topic])
    if "VideoSourceConfigurationToken" in n.source:
        test.assertEqual(n.source["VideoSourceConfigurationToken"], "VideoSourceConfig_0")
    if "VideoSource" in n.source:
        test.assertEqual(n.source["VideoSource"], "VideoSource_0")


class Notification:
    def __init__(self, el):
        self.topic = el.findtext(WSNT + "Topic").strip()
        self.message = el.find("%sMessage/%sMessage" % (WSNT, TT))
        self.operation = self.message.get("PropertyOperation")
        self.source = items(self.message, "Source")
        self.key = items(self.message, "Key")
        self.data = items(self.message, "Data")
        self.utc = datetime.datetime.fromisoformat(self.message.get("UtcTime").replace("Z", "+00:00"))


class Events:
    """zeep clients of the event service and a subscription's endpoint, answering raw responses."""

    def __init__(self, dev, user="admin"):
        self.dev = dev
        self.user = user
        self.svc, self.client = dev.events(user, user) if user else dev.events()

    def raw(self, svc, op, **kwargs):
        with self.client.settings(raw_response=True):
            r = getattr(svc, op)(**kwargs)
        harness.validate(r.content)
        return r.status_code, r.content

    def filter(self, topic=None, content=None, dialect=CONCRETE_SET, nsmap=None):
        els = []
        if topic is not None:
            e = etree.Element(WSNT + "TopicExpression", Dialect=dialect, nsmap=nsmap or {})
            e.text = topic
            els.append(e)
        if content is not None:
            e = etree.Element(WSNT + "MessageContent", Dialect=ITEM_FILTER, nsmap=nsmap or {})
            e.text = content
            els.append(e)
        return self.client.get_type(WSNT + "FilterType")(_value_1=els)

    def subscribe(self, termination="PT60S", **filter_args):
        """The subscription's address."""
        kwargs = {"InitialTerminationTime": termination}
        if filter_args:
            kwargs["Filter"] = self.filter(**filter_args)
        status, content = self.raw(self.svc, "CreatePullPointSubscription", **kwargs)
        assert status == 200, content
        doc = harness.parse(content)
        return doc.findtext(".//tev:SubscriptionReference/wsa:Address", namespaces=NS)

    def endpoint(self, address, binding="PullPointSubscriptionBinding"):
        return self.client.create_service("{%s}%s" % (NS["tev"], binding), address)

    def pull_raw(self, address, timeout="PT1S", limit=10):
        return self.raw(self.endpoint(address), "PullMessages", Timeout=timeout, MessageLimit=limit)

    def pull(self, address, timeout="PT1S", limit=10):
        status, content = self.pull_raw(address, timeout, limit)
        assert status == 200, content
        return [Notification(n) for n in harness.parse(content).iterfind(".//" + WSNT + "NotificationMessage")]

    def subscribe_drained(self, **kwargs):
        """A new subscription with the current property states it starts with taken off."""
        address = self.subscribe(**kwargs)
        while True:
            got = self.pull(address, timeout="PT0S", limit=100)
            assert all(n.operation == "Initialized" for n in got), [(n.topic, n.operation) for n in got]
            if not got:
                return address

    def described_items(self):
        """{topic: {"Source"|"Key"|"Data": [item names in order]}} of GetEventProperties."""
        status, content = self.raw(self.svc, "GetEventProperties")
        assert status == 200, content
        topics = harness.parse(content).find(".//wstop:TopicSet", NS)
        described = {}
        for d in topics.iter(TT + "MessageDescription"):
            steps, el = [], d.getparent()
            while el is not topics:
                steps.insert(0, etree.QName(el).localname)
                el = el.getparent()
            if steps[0] != "RuleEngine":
                continue  # another service's topic (tns1:Media/ProfileChanged): no rule raises it
            described["tns1:" + "/".join(steps)] = {
                g: [i.get("Name") for i in d.iterfind("%s%s/%sSimpleItemDescription" % (TT, g, TT))]
                for g in ("Source", "Key", "Data")}
        return described

    def manager(self, address, op, **kwargs):
        return self.raw(self.endpoint(address, "SubscriptionManagerBinding"), op, **kwargs)


class EventServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["EVENTS_QUEUE_LENGTH"] = str(QUEUE_LENGTH)
        try:
            cls.dev = harness.class_device(cls, providers=({"name": "Sample", "simulate": True},))
        finally:
            del os.environ["EVENTS_QUEUE_LENGTH"]
        cls.provider = cls.dev.providers[0]
        cls.dev.wait_providers(timeout=60)  # loose: sanitizer builds on a loaded machine are slow
        rules = RulesClient(cls.dev, "admin")
        status, content = rules.call("CreateRules", ConfigurationToken="0", Rule=[
            rules.line("line", points=((0, -1), (0, 1))),
            rules.field("field", points=((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))),
            rules.field("other", points=((0.6, 0.6), (0.9, 0.6), (0.9, 0.9)))])
        assert status == 200, content
        cls.ev = Events(cls.dev)

    @classmethod
    def tearDownClass(cls):
        status = cls.dev.wsd.stop()
        cls.dev.__exit__(None, None, None)
        # The daemon with both modules loaded stops cleanly (the modules'
        # state outlives the library's delivery thread at exit).
        assert status == 0, "wsd exited with %s" % status

    def move(self, object_id, x, y, token=0):
        self.provider.move_object(token, object_id, x, y)

    def assertFault(self, answer, expected):
        status, content = answer
        codes = fault_codes(content)
        self.assertIsNotNone(codes, content)
        self.assertEqual(codes[:2], expected, content)

    def test_line_crossing_reaches_a_waiting_pull(self):
        address = self.ev.subscribe_drained(topic="tns1:RuleEngine//.")
        self.assertTrue(address.startswith("http://127.0.0.1:%d/onvif/event_service/" % self.dev.port), address)
        self.move("walker", 0.8, 0.9)
        self.move("walker", 0.6, 0.9)
        self.assertEqual(self.ev.pull(address), [], "a step that does not cross")

        got = []
        puller = threading.Thread(target=lambda: got.extend(self.ev.pull(address, timeout="PT20S")))
        started = time.monotonic()
        puller.start()
        time.sleep(0.5)
        self.move("walker", -0.6, 0.9)
        puller.join(30)
        self.assertLess(time.monotonic() - started, 15, "the pull answered when the event came")
        self.assertEqual(len(got), 1, [n.topic for n in got])
        n = got[0]
        self.assertEqual(n.topic, "tns1:RuleEngine/LineDetector/Crossed")
        self.assertEqual(n.source, {"VideoSourceConfigurationToken": "VideoSourceConfig_0",
                                    "VideoAnalyticsConfigurationToken": "0", "Rule": "line"})
        self.assertEqual(n.data, {"ObjectId": "walker"})
        self.assertIsNone(n.operation)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - n.utc).total_seconds()), 30)

        started = time.monotonic()
        self.assertEqual(self.ev.pull(address, timeout="PT1S"), [])
        self.assertGreater(time.monotonic() - started, 0.8, "an empty pull waits for its timeout")
        self.ev.manager(address, "Unsubscribe")

    def test_line_direction(self):
        rules = RulesClient(self.dev, "admin")
        rule = rules.line("leftward", points=((0, -1), (0, 1)))
        rule["Parameters"].SimpleItem = [{"Name": "Direction", "Value": "Left"}]
        status, content = rules.call("CreateRules", ConfigurationToken="1", Rule=[rule])
        self.assertEqual(status, 200, content)
        address = self.ev.subscribe_drained(content='boolean(//tt:SimpleItem[@Name="Rule" and @Value="leftward"])')
        self.move("lefty", 0.5, 0.5, token=1)
        self.move("lefty", -0.5, 0.5, token=1)  # ends on the left of the upward line
        self.move("lefty", 0.5, 0.4, token=1)   # back to the right: not this rule's direction
        got = self.ev.pull(address, timeout="PT5S")
        self.assertEqual([(n.topic, n.source["VideoAnalyticsConfigurationToken"]) for n in got],
                         [("tns1:RuleEngine/LineDetector/Crossed", "1")])
        self.assertEqual(self.ev.pull(address, timeout="PT0.5S"), [])
        self.ev.manager(address, "Unsubscribe")

    def test_field_property_and_synchronization_point(self):
        address = self.ev.subscribe_drained(
            topic="tns1:RuleEngine/FieldDetector//.|tns1:RuleEngine/LineDetector/Crossed", content='boolean(//tt:SimpleItem[@Name="Rule" and @Value="field"])')
        elsewhere = self.ev.subscribe_drained(content='boolean(//tt:SimpleItem[@Name="Rule" and @Value="other"])')
        self.move("visitor", 0.95, -0.95)
        self.move("visitor", 0.1, 0.1)
        got = self.ev.pull(address, timeout="PT10S")
        self.assertEqual([(n.topic, n.operation, n.key, n.data) for n in got],
                         [("tns1:RuleEngine/FieldDetector/ObjectsInside", "Initialized", {"ObjectId": "visitor"},
                           {"IsInside": "true"})], "a property instance begins with Initialized")
        self.assertEqual(got[0].source["Rule"], "field")

        status, content = self.ev.raw(self.ev.endpoint(address), "SetSynchronizationPoint")
        self.assertEqual(status, 200, content)
        got = self.ev.pull(address, timeout="PT10S")
        self.assertIn(("Initialized", {"ObjectId": "visitor"}, {"IsInside": "true"}),
                      [(n.operation, n.key, n.data) for n in got])

        self.move("visitor", 0.95, -0.95)
        got = self.ev.pull(address, timeout="PT10S")
        self.assertEqual([(n.operation, n.data) for n in got], [("Changed", {"IsInside": "false"})])
        self.assertEqual(self.ev.pull(elsewhere, timeout="PT0.5S"), [], "a filter for another rule sees none")
        for a in (address, elsewhere):
            self.ev.manager(a, "Unsubscribe")

    def test_unsubscribe_renew_and_expiry(self):
        address = self.ev.subscribe(termination="PT2S", topic="tns1:RuleEngine/LineDetector/Crossed")
        status, content = self.ev.manager(address, "Renew", TerminationTime="PT30S")
        self.assertEqual(status, 200, content)
        time.sleep(2.5)
        self.assertEqual(self.ev.pull(address, timeout="PT0S"), [], "renewed: still there")
        status, content = self.ev.manager(address, "Unsubscribe")
        self.assertEqual(status, 200, content)
        self.assertFault(self.ev.pull_raw(address), RESOURCE_UNKNOWN)
        self.assertFault(self.ev.manager(address, "Renew", TerminationTime="PT10S"), RESOURCE_UNKNOWN)
        self.assertFault(self.ev.manager(address, "Unsubscribe"), RESOURCE_UNKNOWN)

        short = self.ev.subscribe(termination="PT1S")
        time.sleep(1.5)
        self.assertFault(self.ev.pull_raw(short), RESOURCE_UNKNOWN)
        self.assertFault(self.ev.pull_raw(short.rsplit("/", 1)[0] + "/" + "0" * 32), RESOURCE_UNKNOWN)
        self.assertFault(self.ev.pull_raw(self.dev.event_url), RESOURCE_UNKNOWN)

    def test_a_queue_that_is_not_pulled_drops_its_oldest(self):
        address = self.ev.subscribe(topic="tns1:RuleEngine/LineDetector/Crossed")
        for i in range(QUEUE_LENGTH + 4):
            self.move("runner", 0.5 if i % 2 else -0.5, -0.8)
        harness.wait_for(lambda: "oldest message(s) dropped" in self.dev.wsd.read_log(), timeout=60,
                         what="the drop in the log")
        got = self.ev.pull(address, limit=100)
        self.assertEqual(len(got), QUEUE_LENGTH)
        self.ev.manager(address, "Unsubscribe")

    def test_filters_times_and_limits_refused(self):
        wsnt = lambda name: (q("env", "Sender"), ["{%s}%s" % (NS["wsnt"], name)])  # noqa: E731
        cases = [
            ({"topic": "tns1:RuleEngine//.", "dialect": "http://example.com/unknown"},
             wsnt("TopicExpressionDialectUnknownFault")),
            ({"topic": "tns1:RuleEngine/*"}, wsnt("InvalidTopicExpressionFault")),
            ({"topic": "nope:RuleEngine"}, wsnt("InvalidTopicExpressionFault")),
            ({"content": "boolean(//tt:SimpleItem[@Name=]"}, wsnt("InvalidMessageContentExpressionFault")),
            ({"topic": "xyz"}, wsnt("InvalidTopicExpressionFault")),
            ({"topic": "tns1:Nope/Nothing"}, wsnt("TopicNotSupportedFault")),
            ({"topic": "tns1:RuleEngine/LineDetector/Crossed|tns1:RuleEngine/Nope"}, wsnt("TopicNotSupportedFault")),
        ]
        for filter_args, expected in cases:
            with self.subTest(filter_args):
                self.assertFault(self.ev.raw(self.ev.svc, "CreatePullPointSubscription",
                                             Filter=self.ev.filter(**filter_args)), expected)
        for past in ("2000-01-01T00:00:00Z", "PT0S", "tomorrow"):
            with self.subTest(past):
                self.assertFault(self.ev.raw(self.ev.svc, "CreatePullPointSubscription", InitialTerminationTime=past),
                                 wsnt("UnacceptableInitialTerminationTimeFault"))
        for topic in ("tns1:RuleEngine", "tns1:RuleEngine/FieldDetector//.", "tns1:RuleEngine/LineDetector/Crossed"):
            with self.subTest(topic):  # a topic of the set, or an ancestor of one
                self.ev.manager(self.ev.subscribe(topic=topic), "Unsubscribe")
        address = self.ev.subscribe(topic="t:RuleEngine//.", nsmap={"t": NS["tns1"]})
        self.assertFault(self.ev.pull_raw(address, timeout="PT1H"), (q("env", "Sender"), [q("ter", "InvalidArgVal")]))
        self.ev.manager(address, "Unsubscribe")

    def post_event(self, body, path="/onvif/event_service", user="admin"):
        return self.dev.post(harness.envelope(body, user, user), path=path)

    def test_faults_carry_their_details(self):
        """Each fault of the event service names in its Detail what the client needs to know (the device's
        limits, the filter it did not take), and validates against the official schema."""
        address = self.ev.subscribe(topic="tns1:RuleEngine//.")
        path = "/" + address.split("/", 3)[3]
        wsnt = lambda name: "{%s}%s" % (NS["wsnt"], name)  # noqa: E731
        pull = event_body("PullMessages", "<tev:Timeout>PT1H</tev:Timeout><tev:MessageLimit>5</tev:MessageLimit>")
        create = lambda inner: (event_body("CreatePullPointSubscription", inner), "/onvif/event_service")  # noqa
        odd = '<tev:Filter><x:Odd xmlns:x="urn:example"/></tev:Filter>'
        dialect = ('<tev:Filter><wsnt:TopicExpression Dialect="urn:nope">tns1:RuleEngine</wsnt:TopicExpression>'
                   '</tev:Filter>')
        content = ('<tev:Filter><wsnt:MessageContent Dialect="%s">boolean(//tt:SimpleItem[@Name=]'
                   '</wsnt:MessageContent></tev:Filter>' % ITEM_FILTER)
        cases = [
            ("pull beyond the limits", (pull, path), "{%s}PullMessagesFaultResponse" % NS["tev"],
             {"{%s}MaxTimeout" % NS["tev"]: "PT120S", "{%s}MaxMessageLimit" % NS["tev"]: "100"}),
            ("unknown subscription", (pull.replace("PT1H", "PT1S"), path[:-4] + "0000"),
             "{http://docs.oasis-open.org/wsrf/r-2}ResourceUnknownFault", {}),
            ("termination in the past", create("<tev:InitialTerminationTime>PT0S</tev:InitialTerminationTime>"),
             wsnt("UnacceptableInitialTerminationTimeFault"), {wsnt("MinimumTime"): None, wsnt("MaximumTime"): None}),
            ("renewal in the past", (event_body("Renew", "<wsnt:TerminationTime>2000-01-01T00:00:00Z"
                                                "</wsnt:TerminationTime>", ns="wsnt"), path),
             wsnt("UnacceptableTerminationTimeFault"), {wsnt("MinimumTime"): None, wsnt("MaximumTime"): None}),
            ("wsnt:Filter where tev:Filter belongs", create(topic_filter("tns1:RuleEngine//.", "wsnt:Filter")),
             wsnt("InvalidFilterFault"), {wsnt("UnknownFilter"): wsnt("Filter")}),
            ("an element no filter has", create(odd), wsnt("InvalidFilterFault"),
             {wsnt("UnknownFilter"): "{urn:example}Odd"}),
            ("unknown dialect", create(dialect), wsnt("TopicExpressionDialectUnknownFault"), {}),
            ("no namespace", create(topic_filter("xyz")), wsnt("InvalidTopicExpressionFault"), {}),
            ("no such topic", create(topic_filter("tns1:Nope/Nothing")), wsnt("TopicNotSupportedFault"), {}),
            ("bad content expression", create(content), wsnt("InvalidMessageContentExpressionFault"), {}),
        ]
        for what, (body, at), element, children in cases:
            with self.subTest(what):
                status, text = self.post_event(body, path=at)
                self.assertIsNotNone(fault_codes(text), text)
                harness.validate(text)
                detail = fault_detail(text)
                self.assertEqual(detail.tag, element, text)
                if detail.tag.startswith("{http://docs.oasis-open.org/"):
                    self.assertIsNotNone(detail.find(WSRFBF + "Timestamp"), text)
                for tag, value in children.items():
                    child = detail.find(tag)
                    self.assertIsNotNone(child, text)
                    if tag == wsnt("UnknownFilter"):
                        self.assertEqual(resolved_qname(child), value, text)
                    elif value is not None:
                        self.assertEqual(child.text, value, text)
        # SOAP 1.1: the same detail, in its detail element.
        soap11 = harness.envelope(pull, "admin", "admin").replace(NS["env"], SOAP11_ENV)
        status, text = self.dev.post(soap11, path=path, headers={"Content-Type": "text/xml; charset=utf-8"})
        self.assertEqual(fault_detail(text).findtext("{%s}MaxTimeout" % NS["tev"]), "PT120S", text)
        self.ev.manager(address, "Unsubscribe")

    def test_each_user_holds_its_share_of_pull_points(self):
        """A User gets a quarter of the device's pull points; the Administrator still subscribes past it."""
        user = Events(self.dev, user="user")
        held = [user.subscribe() for _ in range(16)]
        status, content = user.raw(user.svc, "CreatePullPointSubscription")
        self.assertFault((status, content),
                         (q("env", "Receiver"), ["{%s}SubscribeCreationFailedFault" % NS["wsnt"]]))
        self.assertIn("its share", fault_codes(content)[2])
        self.assertEqual(fault_detail(content).tag, "{%s}SubscribeCreationFailedFault" % NS["wsnt"])
        operator = Events(self.dev, user="operator")
        mine = operator.subscribe()
        admin = self.ev.subscribe()
        for who, address in [(user, a) for a in held] + [(operator, mine), (self.ev, admin)]:
            status, content = who.manager(address, "Unsubscribe")
            self.assertEqual(status, 200, content)
        user.manager(user.subscribe(), "Unsubscribe")

    def test_messages_carry_what_their_descriptions_list(self):
        """Every rule topic's messages carry exactly the Source, Key and Data items of its MessageDescription,
        the video source included; a filter on the video source configuration selects them."""
        described = self.ev.described_items()
        self.assertEqual(described["tns1:RuleEngine/MotionRegionDetector/Motion"]["Source"],
                         ["VideoSource", "RuleName"])
        mine = 'boolean(//tt:SimpleItem[@Name="VideoSourceConfigurationToken" and @Value="VideoSourceConfig_0"])'
        selected = self.ev.subscribe_drained(content=mine)
        other = self.ev.subscribe_drained(
            content='boolean(//tt:SimpleItem[@Name="VideoSourceConfigurationToken" and @Value="Other"])')
        everything = self.ev.subscribe_drained()
        region = ('<tan:Rule Name="region" Type="tt:MotionRegionDetector"><tt:Parameters>'
                  '<tt:ElementItem Name="MotionRegion"><axt:MotionRegionConfig xmlns:axt="%s" Armed="true">'
                  '<tt:Polygon><tt:Point x="0" y="720"/><tt:Point x="1280" y="720"/><tt:Point x="1280" y="0"/>'
                  '</tt:Polygon></axt:MotionRegionConfig></tt:ElementItem></tt:Parameters></tan:Rule>'
                  % "http://www.onvif.org/ver20/analytics")
        cells = ('<tan:Rule Name="cells" Type="tt:CellMotionDetector"><tt:Parameters>'
                 '<tt:SimpleItem Name="MinCount" Value="1"/></tt:Parameters></tan:Rule>')
        counter = ('<tan:Rule Name="counter" Type="tt:LineCounting"><tt:Parameters>'
                   '<tt:ElementItem Name="Segments"><tt:Polyline><tt:Point x="0" y="-1"/><tt:Point x="0" y="1"/>'
                   '</tt:Polyline></tt:ElementItem></tt:Parameters></tan:Rule>')
        status, content = self.dev.post(harness.envelope(
            '<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>%s%s%s</tan:CreateRules>'
            % (region, cells, counter), "admin", "admin"))
        self.assertEqual(status, 200, content)
        try:
            self.move("describer", 0.3, 0.3)
            self.move("describer", -0.3, 0.3)
            got = []
            wanted = set(described)
            harness.wait_for(lambda: got.extend(self.ev.pull(everything, timeout="PT1S", limit=100)) or
                             wanted <= {n.topic for n in got}, timeout=60, what="a message of every topic")
            for n in got:
                with self.subTest(n.topic):
                    assert_as_described(self, n, described)
            picked = self.ev.pull(selected, timeout="PT5S", limit=100)
            self.assertTrue(picked)
            self.assertTrue(all("VideoSourceConfigurationToken" in n.source for n in picked))
            self.assertEqual(self.ev.pull(other, timeout="PT0S", limit=100), [])
        finally:
            self.dev.post(harness.envelope(
                '<tan:DeleteRules><tan:ConfigurationToken>0</tan:ConfigurationToken><tan:RuleName>region'
                '</tan:RuleName><tan:RuleName>cells</tan:RuleName><tan:RuleName>counter</tan:RuleName>'
                '</tan:DeleteRules>', "admin", "admin"))
            for a in (selected, other, everything):
                self.ev.manager(a, "Unsubscribe")

    def test_access_capabilities_and_properties(self):
        anonymous = Events(self.dev, user=None)
        status, content = anonymous.raw(anonymous.svc, "GetServiceCapabilities")
        self.assertEqual(status, 200, content)
        caps = harness.parse(content).find(".//tev:Capabilities", NS)
        self.assertEqual(caps.get("MaxPullPoints"), "64")
        for op in ("GetEventProperties", "CreatePullPointSubscription"):
            self.assertFault(anonymous.raw(anonymous.svc, op), (q("env", "Sender"), [q("ter", "NotAuthorized")]))
        user = Events(self.dev, user="user")
        address = user.subscribe_drained()
        # No persistent storage: no Seek.
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertFault(user.raw(user.endpoint(address), "Seek", UtcTime=now),
                         (q("env", "Receiver"), [q("ter", "ActionNotSupported")]))
        user.manager(address, "Unsubscribe")

        status, content = self.ev.raw(self.ev.svc, "GetEventProperties")
        self.assertEqual(status, 200, content)
        doc = harness.parse(content)
        topics = doc.find(".//wstop:TopicSet", NS)
        crossed = topics.find("tns1:RuleEngine/tns1:LineDetector/tns1:Crossed", NS)
        self.assertIsNotNone(crossed, etree.tostring(topics))
        self.assertEqual(crossed.get("{%s}topic" % NS["wstop"]), "true")
        self.assertEqual(crossed.find("tt:MessageDescription", NS).get("IsProperty"), "false")
        inside = topics.find("tns1:RuleEngine/tns1:FieldDetector/tns1:ObjectsInside/tt:MessageDescription", NS)
        self.assertEqual(inside.get("IsProperty"), "true")
        self.assertIsNotNone(inside.find("tt:Key/tt:SimpleItemDescription[@Name='ObjectId']", NS))
        dialects = [d.text for d in doc.iterfind(".//wsnt:TopicExpressionDialect", NS)]
        self.assertIn(CONCRETE_SET, dialects)
        self.assertIn(ITEM_FILTER, [d.text for d in doc.iterfind(".//tev:MessageContentFilterDialect", NS)])

    def test_many_clients_while_events_flow(self):
        """Subscriptions created, pulled (held by the front end), renewed, expired and deleted by many clients
        while events flow: every pull answers as soon as it can (no lost wake-up)."""
        stop = threading.Event()
        problems = []

        def mover():
            x = 0.5
            while not stop.is_set():
                x = -x
                self.move("crowd", x, -0.9)
                time.sleep(0.02)

        def client(n):
            try:
                ev = Events(self.dev, user="operator" if n % 2 else "user")
                for round in range(4):
                    address = ev.subscribe(termination="PT1S" if round == 3 else "PT30S",
                                           topic="tns1:RuleEngine/LineDetector/Crossed")
                    for pull in range(3):
                        started = time.monotonic()
                        got = ev.pull(address, timeout="PT20S", limit=5)
                        if not got or time.monotonic() - started > 10:
                            problems.append("client %d: %d message(s) after %.1f s" % (
                                n, len(got), time.monotonic() - started))
                        if pull == 1 and round != 3:
                            ev.manager(address, "Renew", TerminationTime="PT30S")
                    if round == 3:
                        time.sleep(1.5)
                        status, content = ev.pull_raw(address)
                        if fault_codes(content)[:2] != RESOURCE_UNKNOWN:
                            problems.append("client %d: an expired subscription answered" % n)
                    else:
                        ev.manager(address, "Unsubscribe")
            except Exception as e:  # noqa: BLE001 (reported below)
                problems.append("client %d: %r" % (n, e))

        moving = threading.Thread(target=mover)
        moving.start()
        clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(120)
        stop.set()
        moving.join(10)
        self.assertEqual(problems, [])
        self.assertTrue(self.dev.wsd.alive())

    def test_property_states_survive_a_daemon_restart(self):
        self.move("keeper", 0.95, 0.95)
        self.move("keeper", 0.2, -0.2)
        self.dev.wsd.stop()
        self.dev.wsd.start()
        self.dev.wait_providers(timeout=60)
        harness.wait_for(lambda: "current property state(s)" in self.dev.wsd.read_log(), timeout=60,
                         what="the states")
        address = self.ev.subscribe(topic="tns1:RuleEngine/FieldDetector/ObjectsInside",
                                    content='boolean(//tt:SimpleItem[@Name="ObjectId" and @Value="keeper"])')
        got = self.ev.pull(address, timeout="PT5S")
        self.assertEqual([(n.operation, n.source["Rule"], n.data) for n in got],
                         [("Initialized", "field", {"IsInside": "true"}), ("Initialized", "other", {"IsInside": "false"})])
        self.ev.manager(address, "Unsubscribe")

    def test_discovery_lists_the_service(self):
        body = '<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>'
        status, content = self.dev.post(harness.envelope(body), path="/onvif/device_service")
        self.assertEqual(status, 200, content)
        harness.validate(content)
        doc = harness.parse(content)
        services = {s.findtext("tds:Namespace", namespaces=NS): s for s in doc.iterfind(".//tds:Service", NS)}
        event = services.get(NS["tev"])
        self.assertIsNotNone(event, content)
        self.assertTrue(event.findtext("tds:XAddr", namespaces=NS).endswith("/onvif/event_service"))
        self.assertIsNotNone(event.find("tds:Capabilities/tev:Capabilities", NS))

        status, content = self.dev.post(harness.envelope("<tds:GetCapabilities/>"), path="/onvif/device_service")
        self.assertEqual(status, 200, content)
        harness.validate(content)
        events = harness.parse(content).find(".//tt:Events", NS)
        self.assertIsNotNone(events, content)
        self.assertTrue(events.findtext("tt:XAddr", namespaces=NS).endswith("/onvif/event_service"))
        self.assertEqual(events.findtext("tt:WSPullPointSupport", namespaces=NS), "true")


if __name__ == "__main__":
    unittest.main()
