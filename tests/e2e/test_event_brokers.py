"""Rule events published to MQTT brokers: AddEventBroker, GetEventBrokers and
DeleteEventBroker with zeep and the official event WSDL, against a mosquitto
the test starts on loopback (its own configuration in the test's folder), its
messages read with the paho MQTT client (python3-paho-mqtt)."""

import json
import os
import stat
import subprocess
import threading
import time
import unittest


import harness
from harness import NS, fault_codes, q
from test_events import Events
from test_rules import Client as RulesClient

PASSWORD = "broker-secret-7f3a"
MAX_BROKERS = 3
BROKER_ENV = {"EVENTS_MAX_BROKERS": str(MAX_BROKERS), "EVENTS_BROKER_RETRY_MAX_S": "1",
              "EVENTS_BROKER_QUEUE_LENGTH": "100"}


def make_certificates(folder):
    """A test CA and a certificate it signs for 127.0.0.1, and one for the same
    address from a CA nobody trusts: {name: path}."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)
    paths = {}
    for ca in ("ca", "stranger"):
        key, crt = os.path.join(folder, ca + ".key"), os.path.join(folder, ca + ".crt")
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", crt, "-days", "2", "-subj", "/CN=test " + ca)
        server_key, csr = os.path.join(folder, ca + "-server.key"), os.path.join(folder, ca + "-server.csr")
        server_crt, ext = os.path.join(folder, ca + "-server.crt"), os.path.join(folder, ca + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server_key,
            "-out", csr, "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", csr, "-CA", crt, "-CAkey", key, "-CAcreateserial", "-out", server_crt,
            "-days", "2", "-extfile", ext)
        paths[ca] = crt
        paths[ca + "-server"] = (server_crt, server_key)
    return paths


def transports_broker(folder, certificates):
    """A running mosquitto with listeners for plain MQTT, MQTT over
    websockets, MQTT over TLS (and websockets over TLS) with a certificate
    of the test CA, and MQTT over TLS with a certificate of a CA nobody
    trusts."""
    def tls(name):
        crt, key = certificates[name + "-server"]
        return "certfile %s\nkeyfile %s\n" % (crt, key)
    os.makedirs(folder, exist_ok=True)
    m = harness.Mosquitto(folder, ["", "protocol websockets\n", tls("ca"), "protocol websockets\n" + tls("ca"),
                                   tls("stranger")]).start()
    m.ws_port, m.tls_port, m.wss_port, m.untrusted_port = m.ports[1:]
    return m


class Subscriber:
    """Every message of the broker (topic "#"), as (topic, payload bytes, retained)."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.messages = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.client = mqtt.Client()
        self.client.on_connect = lambda c, u, f, rc: (c.subscribe("#", qos=1), self.connected.set())
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        harness.wait_for(self.connected.is_set, what="the subscriber's connection")

    def _on_message(self, client, userdata, m):
        with self.lock:
            self.messages.append((m.topic, bytes(m.payload), bool(m.retain)))

    def take(self):
        with self.lock:
            got, self.messages = self.messages, []
            return got

    def wait(self, predicate, timeout=30, what="messages"):
        """Waits until predicate(messages so far) holds; returns them all (and keeps them)."""
        def ready():
            with self.lock:
                return predicate(list(self.messages))
        harness.wait_for(ready, timeout=timeout, what=what)
        with self.lock:
            return list(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class BrokerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        saved_env = {k: os.environ.get(k) for k in list(BROKER_ENV) + ["EVENTS_BROKER_CA_FILE"]}

        def restore_env():
            for k, v in saved_env.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        cls.addClassCleanup(restore_env)
        os.environ.update(BROKER_ENV)
        cls.dev = harness.class_device(cls, providers=({"name": "Sample", "simulate": True},))
        # Kept by the host in the daemon's state folder.
        cls.broker_file = os.path.join(cls.dev.folder, "state", "event-brokers")
        cls.certificates = make_certificates(cls.dev.folder)
        cls.dev.wsd.stop()
        os.environ["EVENTS_BROKER_CA_FILE"] = cls.certificates["ca"]
        cls.dev.wsd.start()
        cls.dev.wait_providers(timeout=60)
        cls.provider = cls.dev.providers[0]
        rules = RulesClient(cls.dev, "admin")
        status, content = rules.call("CreateRules", ConfigurationToken="0", Rule=[
            rules.line("line", points=((0, -1), (0, 1))),
            rules.field("field", points=((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)))])
        assert status == 200, content
        cls.ev = Events(cls.dev)
        # The broker the tests stop and start again has a plain listener
        # only: a websocket listener cannot take its port back at once.
        cls.mosquitto = harness.Mosquitto(cls.dev.folder).start()
        cls.addClassCleanup(cls.mosquitto.stop)
        cls.transports = transports_broker(os.path.join(cls.dev.folder, "transports"), cls.certificates)
        cls.addClassCleanup(cls.transports.stop)

    def tearDown(self):
        for b in self.brokers():
            self.call("DeleteEventBroker", Address=b.findtext("tev:Address", namespaces=NS))

    def call(self, op, user="admin", **kwargs):
        svc, client = self.dev.events(user, user)
        with client.settings(raw_response=True):
            r = getattr(svc, op)(**kwargs)
        harness.validate(r.content)
        return r.status_code, r.content

    def add(self, address, prefix="cam1", user=None, **extra):
        broker = {"Address": address, "TopicPrefix": prefix}
        if user:
            broker.update(UserName=user, Password=PASSWORD)
        broker.update(extra)
        return self.call("AddEventBroker", EventBroker=broker)

    def brokers(self, **kwargs):
        status, content = self.call("GetEventBrokers", **kwargs)
        assert status == 200, content
        return harness.parse(content).findall(".//tev:GetEventBrokersResponse/tev:EventBroker", NS)

    def status_of(self, address):
        return self.brokers(Address=address)[0].findtext("tev:Status", namespaces=NS)

    def move(self, object_id, x, y):
        self.provider.move_object(0, object_id, x, y)

    def cross(self, object_id="walker"):
        """Moves an object across the line (x = 0), from wherever it is."""
        self.move(object_id, -0.8, 0.9)
        self.move(object_id, 0.8, 0.9)

    def mqtt(self):
        return "mqtt://127.0.0.1:%d" % self.mosquitto.port

    def source_order(self, topic):
        """The Source item names of a topic, in GetEventProperties' order."""
        status, content = self.ev.raw(self.ev.svc, "GetEventProperties")
        doc = harness.parse(content)
        el = doc.find(".//wstop:TopicSet/" + "/".join("tns1:" + s for s in topic.split("/")), NS)
        return [i.get("Name") for i in el.iterfind(".//tt:Source/tt:SimpleItemDescription", NS)]


class EventBrokerTest(BrokerCase):
    def test_events_reach_the_broker_and_follow_its_restarts(self):
        sub = Subscriber(self.mosquitto.port)
        try:
            self.assertEqual(self.add(self.mqtt(), user="onvif", QoS=1)[0], 200)
            harness.wait_for(lambda: self.status_of(self.mqtt()) == "Connected", what="the device connected")
            self.cross()
            got = sub.wait(lambda ms: [m for m in ms if "/LineDetector/Crossed/" in m[0]], what="a Crossed message")
            crossed = [m for m in got if "/LineDetector/Crossed/" in m[0]][0]
            order = self.source_order("RuleEngine/LineDetector/Crossed")
            payload = json.loads(crossed[1])
            # The topic: prefix, payload format, the topic without its
            # namespace prefix, then the Source values in the order
            # GetEventProperties describes them.
            self.assertEqual(list(payload["Source"]), order)
            self.assertEqual(payload["Source"]["VideoSourceConfigurationToken"], "VideoSourceConfig_0")
            self.assertEqual(crossed[0], "cam1/onvif-ej/RuleEngine/LineDetector/Crossed/&" +
                             "/".join(payload["Source"].values()), crossed)
            self.assertEqual(payload["Source"]["Rule"], "line")
            self.assertRegex(payload["UtcTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
            self.assertIn("ObjectId", payload["Data"])
            self.assertNotIn("PropertyOperation", payload)
            self.assertFalse(crossed[2], "a Crossed event is not retained")

            # A property: retained; its end clears it with an empty payload.
            sub.take()
            self.move("walker", 0.0, 0.0)
            inside = sub.wait(lambda ms: [m for m in ms if "ObjectsInside" in m[0] and m[1]], what="ObjectsInside")
            topic, body, _ = [m for m in inside if "ObjectsInside" in m[0]][-1]
            self.assertTrue(topic.startswith("cam1/onvif-ej/RuleEngine/FieldDetector/ObjectsInside/&"), topic)
            self.assertEqual(json.loads(body)["Data"]["IsInside"], "true")
            retained = Subscriber(self.mosquitto.port)
            try:
                kept = retained.wait(lambda ms: [m for m in ms if m[0] == topic], what="the retained property")
                self.assertTrue([m for m in kept if m[0] == topic][0][2], "a property is retained")
            finally:
                retained.close()

            # The broker goes away: the events meanwhile are held, and
            # delivered once it is back.
            self.mosquitto.stop()
            harness.wait_for(lambda: self.status_of(self.mqtt()) != "Connected", what="the device to notice")
            self.cross("runner")
            self.mosquitto.start()
            sub.close()
            sub = Subscriber(self.mosquitto.port)
            sub.wait(lambda ms: [m for m in ms if "/LineDetector/Crossed/" in m[0] and
                                 json.loads(m[1])["Data"].get("ObjectId") == "runner"],
                     timeout=60, what="the event held while the broker was away")
            harness.wait_for(lambda: self.status_of(self.mqtt()) == "Connected", what="Connected again")

            # Deleted: nothing more arrives (a pull point, which sees the
            # next event, shows when it has passed).
            address = self.ev.subscribe_drained(topic="tns1:RuleEngine/LineDetector/Crossed")
            self.assertEqual(self.call("DeleteEventBroker", Address=self.mqtt())[0], 200)
            self.assertEqual(self.brokers(), [])
            sub.take()
            self.cross()
            harness.wait_for(lambda: self.ev.pull(address), what="the pull point's event")
            time.sleep(0.5)  # the publisher would have had it long before the pull answered
            self.assertEqual([m for m in sub.take() if "Crossed" in m[0]], [])
        finally:
            sub.close()

        # The password went to the broker only: not in the answers, not in
        # the log; the file that keeps it is the daemon's alone.
        self.assertNotIn(PASSWORD, self.dev.wsd.read_log())

    def test_websocket_broker_and_publish_filter(self):
        ws = "ws://127.0.0.1:%d/mqtt" % self.transports.ws_port
        flt = self.ev.filter(topic="tns1:RuleEngine/FieldDetector//.")
        self.assertEqual(self.add(ws, prefix="site/cam2", PublishFilter=flt)[0], 200)
        sub = Subscriber(self.transports.port)
        try:
            harness.wait_for(lambda: self.status_of(ws) == "Connected", what="the websocket connection")
            # The filter comes back as it was given.
            expr = self.brokers(Address=ws)[0].find("tev:PublishFilter/wsnt:TopicExpression", NS)
            self.assertEqual(expr.get("Dialect"), "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet")
            prefix, _, rest = expr.text.partition(":")
            self.assertEqual((expr.nsmap[prefix], rest), (NS["tns1"], "RuleEngine/FieldDetector//."))
            self.move("walker", -0.9, -0.9)
            self.cross()
            self.move("walker", 0.1, 0.1)
            got = sub.wait(lambda ms: [m for m in ms if "ObjectsInside" in m[0] and m[1]], what="ObjectsInside")
            self.assertTrue(all(m[0].startswith("site/cam2/onvif-ej/RuleEngine/FieldDetector/") for m in got), got)
        finally:
            sub.close()

    def test_deleted_property_clears_what_the_broker_retains(self):
        rules = RulesClient(self.dev, "admin")
        status, content = rules.call("CreateRules", ConfigurationToken="0", Rule=[
            rules.field("gone", points=((0.6, 0.6), (0.95, 0.6), (0.95, 0.95), (0.6, 0.95)))])
        self.assertEqual(status, 200, content)
        self.assertEqual(self.add(self.mqtt())[0], 200)
        sub = Subscriber(self.mosquitto.port)
        try:
            harness.wait_for(lambda: self.status_of(self.mqtt()) == "Connected", what="the device connected")
            self.move("visitor", 0.8, 0.8)
            got = sub.wait(lambda ms: [m for m in ms if "ObjectsInside" in m[0] and "/gone" in m[0] and m[1]],
                           what="the property of the rule")
            topic = [m for m in got if "/gone" in m[0]][0][0]
            status, content = rules.call("DeleteRules", ConfigurationToken="0", RuleName=["gone"])
            self.assertEqual(status, 200, content)
            sub.wait(lambda ms: [m for m in ms if m[0] == topic and m[1] == b""], what="the empty payload")
        finally:
            sub.close()
        # A new subscriber gets what the broker retains before anything
        # new: no message of the deleted rule's property comes before the
        # other rule's (retained, or published after it subscribed).
        self.move("visitor", 0.0, 0.0)
        late = Subscriber(self.mosquitto.port)
        try:
            kept = late.wait(lambda ms: [m for m in ms if "ObjectsInside/&" in m[0] and m[0].endswith("/field")],
                             what="the other rule's property")
            self.assertNotIn(topic, [m[0] for m in kept])
        finally:
            late.close()
            self.move("visitor", 0.99, -0.99)

    def test_tls_brokers_are_checked_against_the_ca_file(self):
        trusted = ["mqtts://127.0.0.1:%d" % self.transports.tls_port,
                   "wss://127.0.0.1:%d/mqtt" % self.transports.wss_port]
        untrusted = "mqtts://127.0.0.1:%d" % self.transports.untrusted_port
        for i, address in enumerate(trusted + [untrusted]):
            self.assertEqual(self.add(address, prefix="tls%d" % i)[0], 200)
        for address in trusted:
            harness.wait_for(lambda: self.status_of(address) == "Connected", what=address + " connected")
        sub = Subscriber(self.transports.port)
        try:
            self.cross()
            got = sub.wait(lambda ms: {m[0].split("/")[0] for m in ms if "Crossed" in m[0]} >= {"tls0", "tls1"},
                           what="the events over TLS")
            harness.wait_for(lambda: "event broker %s: cannot connect" % untrusted in self.dev.wsd.read_log(),
                             what="the refused certificate logged")
            self.assertNotEqual(self.status_of(untrusted), "Connected")
            self.assertNotIn("tls2", {m[0].split("/")[0] for m in got})
        finally:
            sub.close()

    def test_configurations_are_kept_across_restarts(self):
        self.assertEqual(self.add(self.mqtt(), prefix="kept", user="onvif", QoS=2)[0], 200)
        self.assertEqual(stat.S_IMODE(os.stat(self.broker_file).st_mode), 0o600)
        self.dev.wsd.stop()
        self.dev.wsd.start()
        self.dev.wait_providers(timeout=60)
        (b,) = self.brokers()
        self.assertEqual((b.findtext("tev:Address", namespaces=NS), b.findtext("tev:TopicPrefix", namespaces=NS),
                          b.findtext("tev:UserName", namespaces=NS), b.findtext("tev:QoS", namespaces=NS)),
                         (self.mqtt(), "kept", "onvif", "2"))
        self.assertIsNone(b.find("tev:Password", NS), "GetEventBrokers leaves the password out")
        sub = Subscriber(self.mosquitto.port)
        try:
            self.cross()
            sub.wait(lambda ms: [m for m in ms if m[0].startswith("kept/onvif-ej/RuleEngine/LineDetector")],
                     what="publishing after the restart")
        finally:
            sub.close()
        self.assertNotIn(PASSWORD, self.dev.wsd.read_log())

    def test_capabilities(self):
        status, content = self.ev.raw(self.ev.svc, "GetServiceCapabilities")
        caps = harness.parse(content).find(".//tev:Capabilities", NS)
        self.assertEqual(caps.get("EventBrokerProtocols").split(), ["mqtt", "mqtts", "ws", "wss"])
        self.assertEqual(caps.get("MaxEventBrokers"), str(MAX_BROKERS))


class EventBrokerFaultTest(BrokerCase):
    def assertFault(self, answer, code, *subcodes):
        status, content = answer
        codes = fault_codes(content)
        self.assertIsNotNone(codes, content)
        self.assertEqual((codes[0], codes[1][:len(subcodes)]), (code, list(subcodes)), content)

    def test_refused_configurations(self):
        sender, invalid = q("env", "Sender"), q("ter", "InvalidArgVal")
        flt = self.ev.filter(topic="tns1:RuleEngine//.", dialect="urn:unknown-dialect")
        cases = [
            ("http://127.0.0.1:1883", {}, q("ter", "InvalidProtocol")),
            ("mqtt://user:pw@127.0.0.1:1883", {}, q("ter", "InvalidAddress")),
            ("mqtt://127.0.0.1:1883/resource", {}, q("ter", "InvalidAddress")),
            ("mqtt://:1883", {}, q("ter", "InvalidAddress")),
            ("not a uri", {}, q("ter", "InvalidAddress")),
            (self.mqtt(), {"TopicPrefix": ""}, None),
            (self.mqtt(), {"TopicPrefix": "cam/#"}, None),
            (self.mqtt(), {"QoS": 3}, None),
            (self.mqtt(), {"CertificateID": "cert1"}, None),
            (self.mqtt(), {"PublishFilter": flt}, q("ter", "InvalidFilter")),
        ]
        for address, extra, subsub in cases:
            with self.subTest(address=address, extra=list(extra)):
                broker = {"Address": address, "TopicPrefix": "cam1"}
                broker.update(extra)
                answer = self.call("AddEventBroker", EventBroker=broker)
                if subsub:
                    self.assertFault(answer, sender, invalid, subsub)
                else:
                    self.assertFault(answer, sender, invalid)
        self.assertEqual(self.brokers(), [])
        self.assertFalse(os.path.exists(self.broker_file) and "broker" in open(self.broker_file).read())

    def test_unknown_addresses_and_the_limit(self):
        unknown = (q("env", "Sender"), q("ter", "InvalidArgVal"), q("ter", "InvalidAddress"))
        self.assertFault(self.call("DeleteEventBroker", Address="mqtt://127.0.0.1:1"), *unknown)
        self.assertFault(self.call("GetEventBrokers", Address="mqtt://127.0.0.1:1"), *unknown)
        for i in range(MAX_BROKERS):
            self.assertEqual(self.add("mqtt://127.0.0.1:%d" % (i + 1))[0], 200)
        self.assertFault(self.add("mqtt://127.0.0.1:9999"), q("env", "Receiver"), q("ter", "Action"),
                         q("ter", "TooManyEventBrokers"))
        # The same address again changes that broker's configuration.
        self.assertEqual(self.add("mqtt://127.0.0.1:1", prefix="changed")[0], 200)
        prefixes = {b.findtext("tev:Address", namespaces=NS): b.findtext("tev:TopicPrefix", namespaces=NS)
                    for b in self.brokers()}
        self.assertEqual(len(prefixes), MAX_BROKERS)
        self.assertEqual(prefixes["mqtt://127.0.0.1:1"], "changed")

    def test_broker_operations_are_the_administrators(self):
        for user in ("operator", "user"):
            for op, kwargs in (("GetEventBrokers", {}), ("DeleteEventBroker", {"Address": self.mqtt()}),
                               ("AddEventBroker", {"EventBroker": {"Address": self.mqtt(), "TopicPrefix": "x"}})):
                with self.subTest(user=user, op=op):
                    self.assertFault(self.call(op, user=user, **kwargs), q("env", "Sender"),
                                     q("ter", "NotAuthorized"))
        self.assertEqual(self.brokers(), [])


if __name__ == "__main__":
    unittest.main()
