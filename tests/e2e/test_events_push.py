"""Rule events pushed to a consumer: Subscribe, Notify to an HTTP listener of
the test's own on loopback, Renew, SetSynchronizationPoint and Unsubscribe at
the subscription's manager, and a consumer that stops listening, which must
not hold up pull points and whose subscription ends."""

import http.server
import os
import socket
import threading
import time
import unittest

from lxml import etree

import harness
from harness import NS, fault_codes, q
from test_events import Events, Notification, assert_as_described, fault_detail
from test_rules import Client as RulesClient

WSNT = "{%s}" % NS["wsnt"]
GIVE_UP_S = 3
CREATION_FAILED = (q("env", "Sender"), [WSNT + "SubscribeCreationFailedFault"])
RESOURCE_UNKNOWN = (q("env", "Sender"), ["{http://docs.oasis-open.org/wsrf/r-2}ResourceUnknownFault"])


class Consumer:
    """An HTTP listener on loopback that keeps the notification messages of each Notify posted to it."""

    def __init__(self):
        self.lock = threading.Condition()
        self.messages = []  # (subscription address, Notification)
        self.problems = []
        consumer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    harness.validate(body)
                    doc = harness.parse(body)
                    assert doc.findtext(".//wsa:Action", namespaces=NS).endswith("/Notify"), body
                    got = [(m.findtext(WSNT + "SubscriptionReference/wsa:Address", namespaces=NS),
                            Notification(m)) for m in doc.iterfind(".//%sNotify/%sNotificationMessage" % (WSNT, WSNT))]
                    assert "Authorization" not in self.headers
                except Exception as e:  # noqa: BLE001 (reported by the test)
                    with consumer.lock:
                        consumer.problems.append(repr(e))
                    got = []
                with consumer.lock:
                    consumer.messages.extend(got)
                    consumer.lock.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/events" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def of(self, address):
        with self.lock:
            return [n for a, n in self.messages if a == address]

    def wait(self, address, predicate, what, timeout=30):
        harness.wait_for(lambda: predicate(self.of(address)), timeout=timeout, what=what)
        return self.of(address)


class PushTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        settings = {"EVENTS_PUSH_NETWORKS": "127.0.0.0/8", "EVENTS_PUSH_GIVE_UP_S": str(GIVE_UP_S),
                    "EVENTS_PUSH_CONNECT_TIMEOUT_MS": "500", "EVENTS_PUSH_SEND_TIMEOUT_MS": "1000"}
        saved = {k: os.environ.get(k) for k in settings}
        os.environ.update(settings)
        try:
            cls.dev = harness.Device(providers=({"name": "Sample", "simulate": True},)).__enter__()
        finally:
            for k, v in saved.items():
                if v is None:
                    del os.environ[k]
                else:
                    os.environ[k] = v
        cls.provider = cls.dev.providers[0]
        cls.dev.wait_providers(timeout=60)
        rules = RulesClient(cls.dev, "admin")
        status, content = rules.call("CreateRules", ConfigurationToken="0", Rule=[
            rules.line("line", points=((0, -1), (0, 1))),
            rules.field("field", points=((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)))])
        assert status == 200, content
        cls.ev = Events(cls.dev)
        cls.consumer = Consumer()

    @classmethod
    def tearDownClass(cls):
        cls.consumer.stop()
        cls.dev.__exit__(None, None, None)

    def tearDown(self):
        self.assertEqual(self.consumer.problems, [], "every Notify validates and carries no credentials")

    def move(self, object_id, x, y):
        self.provider.move_object(0, object_id, x, y)

    def subscribe(self, consumer_url, ev=None, termination="PT60S", **filter_args):
        """(HTTP status, answer) of a Subscribe."""
        ev = ev or self.ev
        kwargs = {"ConsumerReference": {"Address": consumer_url}, "InitialTerminationTime": termination}
        if filter_args:
            kwargs["Filter"] = ev.filter(**filter_args)
        return ev.raw(ev.endpoint(self.dev.event_url, "NotificationProducerBinding"), "Subscribe", **kwargs)

    def subscribed(self, consumer_url=None, **kwargs):
        status, content = self.subscribe(consumer_url or self.consumer.url, **kwargs)
        self.assertEqual(status, 200, content)
        doc = harness.parse(content)
        self.assertIsNotNone(doc.findtext(".//wsnt:TerminationTime", namespaces=NS), content)
        return doc.findtext(".//wsnt:SubscriptionReference/wsa:Address", namespaces=NS)

    def assertFault(self, answer, expected):
        status, content = answer
        codes = fault_codes(content)
        self.assertIsNotNone(codes, content)
        self.assertEqual(codes[:2], expected, content)

    def test_notify_filtered_renewed_synchronized_and_unsubscribed(self):
        both = self.subscribed(topic="tns1:RuleEngine/LineDetector/Crossed|tns1:RuleEngine/FieldDetector//.")
        crossed = self.subscribed(topic="tns1:RuleEngine/LineDetector/Crossed")
        self.assertTrue(both.startswith("http://127.0.0.1:%d/onvif/event_service/" % self.dev.port), both)
        self.move("pusher", 0.9, 0.9)
        self.move("pusher", -0.2, 0.2)  # crosses the line into the field
        got = self.consumer.wait(both, lambda m: {n.topic for n in m} >= {
            "tns1:RuleEngine/LineDetector/Crossed", "tns1:RuleEngine/FieldDetector/ObjectsInside"}, "both topics")
        inside = [n for n in got if n.topic.endswith("ObjectsInside") and n.key == {"ObjectId": "pusher"}]
        self.assertEqual([(n.operation, n.data) for n in inside], [("Initialized", {"IsInside": "true"})])
        described = self.ev.described_items()
        for n in got:
            with self.subTest(n.topic):
                assert_as_described(self, n, described)
        line = [n for n in got if n.topic.endswith("Crossed")][0]
        self.assertEqual((line.source["Rule"], line.data), ("line", {"ObjectId": "pusher"}))
        self.consumer.wait(crossed, lambda m: m, "the crossing")
        self.assertEqual({n.topic for n in self.consumer.of(crossed)}, {"tns1:RuleEngine/LineDetector/Crossed"},
                         "filtered as asked")

        status, content = self.ev.manager(both, "Renew", TerminationTime="PT120S")
        self.assertEqual(status, 200, content)
        self.assertIsNotNone(harness.parse(content).findtext(".//wsnt:CurrentTime", namespaces=NS))
        before = len(self.consumer.of(both))
        status, content = self.ev.raw(self.ev.endpoint(both), "SetSynchronizationPoint")
        self.assertEqual(status, 200, content)
        again = self.consumer.wait(both, lambda m: len(m) > before, "the states again")[before:]
        self.assertIn(("Initialized", {"ObjectId": "pusher"}), [(n.operation, n.key) for n in again])
        self.assertFault(self.ev.pull_raw(both), RESOURCE_UNKNOWN)  # a push subscription is no pull point

        for address in (both, crossed):
            status, content = self.ev.manager(address, "Unsubscribe")
            self.assertEqual(status, 200, content)
        counts = (len(self.consumer.of(both)), len(self.consumer.of(crossed)))
        witness = self.ev.subscribe_drained(topic="tns1:RuleEngine/LineDetector/Crossed")
        self.move("pusher", 0.2, 0.2)
        self.assertTrue(self.ev.pull(witness, timeout="PT10S"), "the event flowed")
        time.sleep(1)
        self.assertEqual((len(self.consumer.of(both)), len(self.consumer.of(crossed))), counts,
                         "nothing after Unsubscribe")
        self.assertFault(self.ev.manager(both, "Renew", TerminationTime="PT10S"), RESOURCE_UNKNOWN)
        self.ev.manager(witness, "Unsubscribe")

    def test_a_consumer_that_stops_listening(self):
        """A consumer that takes connections and never answers holds up no pull point; its subscription
        ends once it has failed for the setting's time."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)  # never accepted: each Notify waits for its send timeout
        try:
            stuck = self.subscribed("http://127.0.0.1:%d/" % silent.getsockname()[1],
                                    topic="tns1:RuleEngine/LineDetector/Crossed")
            self.move("stuck", 0.5, -0.7)  # its first sighting, on the right of the line
            pull = self.ev.subscribe_drained(topic="tns1:RuleEngine/LineDetector/Crossed")
            for i in range(6):
                got = []
                puller = threading.Thread(target=lambda: got.extend(self.ev.pull(pull, timeout="PT20S")))
                puller.start()
                started = time.monotonic()
                self.move("stuck", 0.5 if i % 2 else -0.5, -0.7)  # crosses each time
                puller.join(30)
                self.assertTrue(got, "the pull point got its event")
                self.assertLess(time.monotonic() - started, 10, "at once, whatever the stuck consumer does")
            harness.wait_for(lambda: "ended: its consumer failed for %d s" % GIVE_UP_S in self.dev.wsd.read_log(),
                             timeout=60, what="the subscription's end in the log")
            self.assertFault(self.ev.manager(stuck, "Renew", TerminationTime="PT10S"), RESOURCE_UNKNOWN)
            self.ev.manager(pull, "Unsubscribe")
        finally:
            silent.close()

    def test_consumers_and_callers_refused(self):
        for address in ("https://127.0.0.1/x", "ftp://127.0.0.1/", "http://", "not a url", "",
                        "http://10.0.0.1/events", "http://[::1]:80/", "http://169.254.1.1/"):
            with self.subTest(address):
                answer = self.subscribe(address)
                self.assertFault(answer, CREATION_FAILED)
                harness.validate(answer[1])
                self.assertEqual(fault_detail(answer[1]).tag, WSNT + "SubscribeCreationFailedFault")
        with self.subTest("a topic the device does not have"):
            self.assertFault(self.subscribe(self.consumer.url, topic="tns1:Nope/Nothing"),
                             (q("env", "Sender"), [WSNT + "TopicNotSupportedFault"]))
        anonymous = Events(self.dev, user=None)
        self.assertFault(self.subscribe(self.consumer.url, ev=anonymous),
                         (q("env", "Sender"), [q("ter", "NotAuthorized")]))
        status, content = anonymous.raw(anonymous.svc, "GetServiceCapabilities")
        caps = harness.parse(content).find(".//tev:Capabilities", NS)
        self.assertEqual(caps.get("MaxNotificationProducers"), "16")

        user = Events(self.dev, user="user")
        held = [self.subscribed(ev=user) for _ in range(4)]
        answer = self.subscribe(self.consumer.url, ev=user)
        self.assertFault(answer, (q("env", "Receiver"), [WSNT + "SubscribeCreationFailedFault"]))
        self.assertIn("its share", fault_codes(answer[1])[2])
        admin = self.subscribed()
        for who, address in [(user, a) for a in held] + [(self.ev, admin)]:
            status, content = who.manager(address, "Unsubscribe")
            self.assertEqual(status, 200, content)


if __name__ == "__main__":
    unittest.main()
