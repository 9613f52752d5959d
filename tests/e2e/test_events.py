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
        self.assertEqual(n.source, {"VideoAnalyticsConfigurationToken": "0", "Rule": "line"})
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
                         [("tns1:RuleEngine/FieldDetector/ObjectsInside", "Changed", {"ObjectId": "visitor"},
                           {"IsInside": "true"})])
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
        ]
        for filter_args, expected in cases:
            with self.subTest(filter_args):
                self.assertFault(self.ev.raw(self.ev.svc, "CreatePullPointSubscription",
                                             Filter=self.ev.filter(**filter_args)), expected)
        for past in ("2000-01-01T00:00:00Z", "PT0S", "tomorrow"):
            with self.subTest(past):
                self.assertFault(self.ev.raw(self.ev.svc, "CreatePullPointSubscription", InitialTerminationTime=past),
                                 wsnt("UnacceptableInitialTerminationTimeFault"))
        address = self.ev.subscribe(topic="t:RuleEngine//.", nsmap={"t": NS["tns1"]})
        self.assertFault(self.ev.pull_raw(address, timeout="PT1H"), (q("env", "Sender"), [q("ter", "InvalidArgVal")]))
        self.ev.manager(address, "Unsubscribe")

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
        # No persistent storage, no push delivery.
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
