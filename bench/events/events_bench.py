#!/usr/bin/python3
"""Event service benchmark: a bench rule provider on a private bus signals
rule events (each carrying its sequence number); they reach their consumers
over loopback by each route:

- pull: subscribers pull them from the daemon's pull points;
- notify: push subscriptions (Subscribe) whose consumers are HTTP listeners
  here, to which the daemon posts Notify;
- mqtt: the daemon publishes them to a mosquitto broker (started here) that
  it has as its event broker; subscribers are the broker's MQTT clients.

Figures, for each route:
- latency from the provider's signal to the consumer's receipt (the waiting
  PullMessages' answer; the Notify at the consumer; the MQTT message at a
  subscriber of the broker)
  (p50, p99) at RATE events/s with SUBS subscribers;
- the highest event rate one subscriber keeps up with (every event arrives,
  none dropped, the backlog drained within a second of the end);
- memory per subscription (daemon RSS growth over N idle pull points or
  push subscriptions; over N event brokers, each connected), and for pull
  points, of subscriptions that never pull while events flow (bounded by
  the queue).

Besides the text, each figure is printed as a line "figure: ROUTE KEY VALUE"
for bench/run (its section "events").

  bench/events/events_bench.py [--rate 100] [--subs 10] [--seconds 10] [--routes pull,notify,mqtt] [--quick | --ci]
The machine may be shared: figures are noisy."""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.wsd.Analytics.Provider.Bench"
IFACE = "org.wsd.Analytics.RuleProvider1"
PATH = "/org/wsd/Analytics/Provider"
DESCRIPTION = (
    '<tt:RuleDescription xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:xs="http://www.w3.org/2001/XMLSchema"'
    ' xmlns:tns1="http://www.onvif.org/ver10/topics" Name="tt:LineDetector"><tt:Parameters/>'
    '<tt:Messages IsProperty="false"><tt:Source><tt:SimpleItemDescription Name="Rule" Type="xs:string"/></tt:Source>'
    '<tt:Data><tt:SimpleItemDescription Name="Seq" Type="xs:int"/></tt:Data>'
    '<tt:ParentTopic>tns1:RuleEngine/LineDetector/Crossed</tt:ParentTopic></tt:Messages></tt:RuleDescription>')
XML = """<node><interface name='%s'>
<method name='GetRuleTypes'><arg type='a(sssss)' direction='out'/></method>
<method name='ListRules'><arg type='a(isss)' direction='out'/></method>
</interface></node>""" % IFACE
SEQ = re.compile(rb'Name="Seq" Value="(\d+)"')


class BenchProvider:
    """A rule provider that signals numbered events and remembers when."""

    def __init__(self, address, name=NAME):
        self.name = name
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.sent = {}
        self.seq = 0
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()

    def _run(self, ready):
        self.ctx.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(XML)

        def call(conn, sender, path, iface, method, params, inv):
            if method == "GetRuleTypes":
                inv.return_value(GLib.Variant("(a(sssss))", ([("tt:LineDetector", DESCRIPTION, "", "", "")],)))
            else:
                inv.return_value(GLib.Variant("(a(isss))", ([],)))
        self.conn.register_object(PATH, info.interfaces[0], call, None, None)
        Gio.bus_own_name_on_connection(self.conn, self.name, Gio.BusNameOwnerFlags.NONE, None, None)
        ready.set()
        self.loop.run()

    def emit(self, seq=None):
        self.seq = seq if seq is not None else self.seq + 1
        self.sent[self.seq] = time.monotonic()
        self.conn.emit_signal(None, PATH, IFACE, "RuleEvent", GLib.Variant(
            "(issxsa(ss)a(ss)a(ss))", (0, "bench", "tns1:RuleEngine/LineDetector/Crossed", GLib.get_real_time(), "",
                                       [("Rule", "bench")], [], [("Seq", str(self.seq))])))
        return self.seq

    def stop(self):
        self.loop.quit()


class Subscriber:
    """One pull point, pulled in a loop on a kept-alive connection."""

    def __init__(self, dev, pull=True):
        self.dev = dev
        self.got = {}
        self.stop = False
        status, text = dev.post(harness.envelope(
            '<tev:CreatePullPointSubscription xmlns:tev="http://www.onvif.org/ver10/events/wsdl">'
            '<tev:InitialTerminationTime>PT1H</tev:InitialTerminationTime></tev:CreatePullPointSubscription>',
            "admin", "admin"), path="/onvif/event_service")
        assert status == 200, text
        address = re.search(r"<wsa5:Address>([^<]+)</wsa5:Address>", text).group(1)
        self.path = address[address.index("/onvif/"):]
        self.thread = threading.Thread(target=self._run, daemon=True) if pull else None
        if self.thread:
            self.thread.start()

    def close(self):
        self.stop = True

    def _run(self, stopped=None):
        """Pulls until stopped() (or self.stop), noting when each event arrived."""
        stopped = stopped or (lambda: self.stop)
        conn = http.client.HTTPConnection("127.0.0.1", self.dev.port, timeout=30)
        while not stopped():
            body = harness.envelope(
                '<tev:PullMessages xmlns:tev="http://www.onvif.org/ver10/events/wsdl"><tev:Timeout>PT2S</tev:Timeout>'
                '<tev:MessageLimit>1000</tev:MessageLimit></tev:PullMessages>', "admin", "admin")
            try:
                conn.request("POST", self.path, body.encode(), {"Content-Type": "application/soap+xml"})
                answer = conn.getresponse().read()
            except (OSError, http.client.HTTPException):
                if stopped():
                    return  # the daemon went away after the run
                raise
            now = time.monotonic()
            for m in SEQ.finditer(answer):
                self.got.setdefault(int(m.group(1)), now)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def warm_up(provider, rate, count=20):
    """Events before the measured ones: the first few of a route pay one-time
    costs (up to 30 ms for an MQTT subscriber's first messages)."""
    for _ in range(count):
        provider.emit()
        time.sleep(1 / rate)
    time.sleep(0.5)


def figure(route, key, value):
    print("figure: %s %s %s" % (route, key, "nan" if value is None else "%.3f" % value), flush=True)


def pull_process(port, ready, stop, results):
    class Dev:
        pass
    dev = Dev()
    dev.port = port
    dev.post = lambda data, path: harness.Device.post(dev, data, path=path)
    c = Subscriber(dev, pull=False)
    ready.set()
    c._run(stop.is_set)
    results.put(c.got)


def latency(provider, rate, subs, seconds, consumer, port):
    """Each consumer (pull_process, mqtt_process) in a process of its own (one
    interpreter lock each): p50, p99, max of signal to receipt, and how many
    receipts are missing."""
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    results = ctx.Queue()
    procs = []
    for _ in range(subs):
        ready = ctx.Event()
        p = ctx.Process(target=consumer, args=(port, ready, stop, results), daemon=True)
        p.start()
        ready.wait(30)
        procs.append(p)
    warm_up(provider, rate)
    first = provider.seq + 1
    start = time.monotonic()
    n = int(rate * seconds)
    for i in range(n):
        while time.monotonic() < start + i / rate:
            time.sleep(0.0002)
        provider.emit()
    time.sleep(1)
    stop.set()
    gots = [results.get(timeout=30) for _ in procs]
    for p in procs:
        p.join(10)
    lat, missing = [], 0
    for got in gots:
        for seq in range(first, first + n):
            if seq in got:
                lat.append((got[seq] - provider.sent[seq]) * 1000)
            else:
                missing += 1
    return pct(lat, 50), pct(lat, 99), max(lat) if lat else float("nan"), missing


def emitter_process(address, k, ready, go, rate, seconds, base, result):
    """One bench provider of its own, emitting numbered events at rate."""
    p = BenchProvider(address, "%s%d" % (NAME, k))
    ready.set()
    go.wait(30)
    start = time.monotonic()
    n = int(rate * seconds)
    for i in range(n):
        ahead = start + i / rate - time.monotonic()
        if ahead > 0.0005:
            time.sleep(ahead)
        p.emit(base + i)
    result.put(time.monotonic() - start)
    p.stop()


def sustained(dev, rates, seconds, counter, emitters=8):
    """Emitted by several bench providers (processes) at once, taken by one
    consumer: counter() makes it (.got: the sequence numbers seen; close())."""
    import multiprocessing
    ctx = multiprocessing.get_context("spawn")  # GLib and fork do not mix
    best = None
    for r, rate in enumerate(rates, 1):
        c = counter()
        go, result = ctx.Event(), ctx.Queue()
        procs = []
        for k in range(emitters):
            ready = ctx.Event()
            p = ctx.Process(target=emitter_process, daemon=True, args=(
                dev.bus.address, k, ready, go, rate / emitters, seconds, r * 10**9 + k * 10**7, result))
            p.start()
            ready.wait(30)
            procs.append(p)
        time.sleep(1)  # the library follows the new providers
        go.set()
        took = max(result.get(timeout=seconds * 10 + 30) for _ in procs)
        for p in procs:
            p.join(10)
        n = emitters * int(rate / emitters * seconds)
        mine = lambda: len([s for s in list(c.got) if s // 10**9 == r])  # noqa: E731
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and mine() < n:
            time.sleep(0.02)
        c.close()
        got = mine()
        actual = n / took
        emitter_limit = actual < rate * 0.9
        print("  %6d events/s asked, %6.0f emitted: %d of %d arrived%s" % (
            rate, actual, got, n, "" if got < n else "  (the emitters' limit)" if emitter_limit else ""),
            flush=True)
        if got < n:
            break
        best = actual
        if emitter_limit:
            break
    return best


def measure(route, a, rates, dev, provider, what, consumer, port, counter):
    """A route's latency (consumer processes, `what` they receive) and its
    highest sustained rate (one consumer that counter() makes), printed and
    as figures."""
    p50, p99, worst, missing = latency(provider, a.rate, a.subs, a.seconds, consumer, port)
    print("%s: latency, signal to %s, %g events/s, %d subscribers: p50 %.2f ms, p99 %.2f ms, max %.2f ms,"
          " %d missing" % (route, what, a.rate, a.subs, p50, p99, worst, missing), flush=True)
    for k, v in (("p50_ms", p50), ("p99_ms", p99), ("max_ms", worst), ("missing", missing)):
        figure(route, k, v)
    print("%s: highest sustained rate, one subscriber:" % route, flush=True)
    best = sustained(dev, rates, 2 if a.quick else 3, counter)
    print("  -> %s events/s" % ("%.0f" % best if best else "below %d" % rates[0]), flush=True)
    figure(route, "sustained_per_s", best)


# --- the Notify route -------------------------------------------------------

class NotifyConsumer:
    """An HTTP listener on loopback noting when each event's Notify arrived."""

    def __init__(self):
        import http.server
        self.got = {}
        consumer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                now = time.monotonic()
                for m in SEQ.finditer(body):
                    consumer.got.setdefault(int(m.group(1)), now)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/events" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def subscribe(self, dev):
        status, text = dev.post(harness.envelope(
            '<wsnt:Subscribe xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" '
            'xmlns:wsa="http://www.w3.org/2005/08/addressing"><wsnt:ConsumerReference><wsa:Address>%s'
            '</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT1H'
            '</wsnt:InitialTerminationTime></wsnt:Subscribe>' % self.url, "admin", "admin"),
            path="/onvif/event_service")
        assert status == 200, text
        return self

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def notify_process(port, ready, stop, results):
    class Dev:
        pass
    dev = Dev()
    dev.port = port
    dev.post = lambda data, path: harness.Device.post(dev, data, path=path)
    c = NotifyConsumer().subscribe(dev)
    ready.set()
    stop.wait()
    c.close()
    results.put(c.got)


def notify_route(a, settings, rates):
    os.environ.update(EVENTS_PUSH_NETWORKS="127.0.0.0/8", EVENTS_MAX_PUSH_SUBSCRIPTIONS=str(a.idle_subs + a.subs + 20),
                      EVENTS_QUEUE_LENGTH="10000")
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        provider = BenchProvider(dev.bus.address)
        try:
            harness.wait_for(lambda: "serves 1 rule type" in dev.wsd.read_log(), what="the bench provider")
            measure("notify", a, rates, dev, provider, "the Notify at the consumer", notify_process, dev.port,
                    lambda: NotifyConsumer().subscribe(dev))
        finally:
            provider.stop()

    # Memory: idle push subscriptions (no event flows), one consumer for all.
    os.environ["EVENTS_QUEUE_LENGTH"] = "256"
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        consumer = NotifyConsumer()
        try:
            pid = dev.wsd.proc.pid
            consumer.subscribe(dev)  # the first one's one-time costs
            time.sleep(0.5)
            before = harness.rss_kib(pid)
            for _ in range(a.idle_subs):
                consumer.subscribe(dev)
            time.sleep(0.5)
            after = harness.rss_kib(pid)
            print("notify: memory: %d idle push subscriptions add %d KiB RSS: %.2f KiB each" % (
                a.idle_subs, after - before, (after - before) / a.idle_subs), flush=True)
            figure("notify", "kib_per_subscription", (after - before) / a.idle_subs)
        finally:
            consumer.close()


# --- the MQTT route ---------------------------------------------------------

MQTT_PREFIX = "bench"


def add_broker(dev, address, prefix=MQTT_PREFIX, qos=0):
    status, text = dev.post(harness.envelope(
        '<tev:AddEventBroker xmlns:tev="http://www.onvif.org/ver10/events/wsdl"><tev:EventBroker>'
        '<tev:Address>%s</tev:Address><tev:TopicPrefix>%s</tev:TopicPrefix><tev:QoS>%d</tev:QoS>'
        '</tev:EventBroker></tev:AddEventBroker>' % (address, prefix, qos), "admin", "admin"),
        path="/onvif/event_service")
    assert status == 200, text


def connected(dev, address):
    status, text = dev.post(harness.envelope(
        '<tev:GetEventBrokers xmlns:tev="http://www.onvif.org/ver10/events/wsdl"><tev:Address>%s</tev:Address>'
        '</tev:GetEventBrokers>' % address, "admin", "admin"), path="/onvif/event_service")
    return status == 200 and "<tev:Status>Connected</tev:Status>" in text


def mqtt_process(port, ready, stop, results):
    """One MQTT client of the broker, noting when each event arrived."""
    import paho.mqtt.client as mqtt
    got = {}
    subscribed = threading.Event()

    def on_message(client, userdata, m):
        now = time.monotonic()
        try:
            got.setdefault(int(json.loads(m.payload)["Data"]["Seq"]), now)
        except (ValueError, KeyError):
            pass
    c = mqtt.Client()
    c.on_connect = lambda cl, u, f, rc: cl.subscribe(MQTT_PREFIX + "/onvif-ej/#")
    c.on_subscribe = lambda *a: subscribed.set()
    c.on_message = on_message
    c.connect("127.0.0.1", port)
    c.loop_start()
    subscribed.wait(30)
    ready.set()
    stop.wait()
    c.loop_stop()
    results.put(got)


class MqttCounter:
    """mosquitto_sub printing every payload of the device's topics; the
    sequence numbers seen."""

    SEQ_JSON = re.compile(rb'"Seq":"(\d+)"')

    def __init__(self, port):
        self.got = set()
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                      MQTT_PREFIX + "/onvif-ej/#", "-F", "%p"], stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.5)  # subscribed

    def _read(self):
        for line in self.proc.stdout:
            m = self.SEQ_JSON.search(line)
            if m:
                self.got.add(int(m.group(1)))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def mqtt_route(a, settings, rates):
    os.environ.update(EVENTS_BROKER_QUEUE_LENGTH="100000", EVENTS_MAX_BROKERS=str(a.brokers + 1))
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        broker = harness.Mosquitto(dev.folder).start()
        provider = BenchProvider(dev.bus.address)
        try:
            harness.wait_for(lambda: "serves 1 rule type" in dev.wsd.read_log(), what="the bench provider")
            address = "mqtt://127.0.0.1:%d" % broker.port
            add_broker(dev, address)
            harness.wait_for(lambda: connected(dev, address), what="the event broker connected")
            measure("mqtt", a, rates, dev, provider, "the MQTT message at a subscriber of the broker", mqtt_process,
                    broker.port, lambda: MqttCounter(broker.port))
        finally:
            provider.stop()
            broker.stop()

    # Memory: brokers each with a connection of their own (one listener of
    # one mosquitto each).
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        broker = harness.Mosquitto(dev.folder, [""] * (a.brokers + 1)).start()
        try:
            pid = dev.wsd.proc.pid
            first = "mqtt://127.0.0.1:%d" % broker.ports[0]
            add_broker(dev, first)  # the first one's one-time costs (Paho's threads, buffers)
            harness.wait_for(lambda: connected(dev, first), what="the first broker connected")
            time.sleep(0.5)
            before = harness.rss_kib(pid)
            addresses = ["mqtt://127.0.0.1:%d" % port for port in broker.ports[1:]]
            for address in addresses:
                add_broker(dev, address)
            for address in addresses:
                harness.wait_for(lambda: connected(dev, address), what=address + " connected")
            time.sleep(0.5)
            after = harness.rss_kib(pid)
            print("mqtt: memory: %d event brokers, each connected, add %d KiB RSS: %.2f KiB each" % (
                len(addresses), after - before, (after - before) / len(addresses)), flush=True)
            figure("mqtt", "kib_per_subscription", (after - before) / len(addresses))
        finally:
            broker.stop()


def pull_route(a, settings, rates):
    # Latency and rate: queues long enough that a pull's round trip loses nothing.
    os.environ["EVENTS_QUEUE_LENGTH"] = "10000"
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        provider = BenchProvider(dev.bus.address)
        try:
            harness.wait_for(lambda: "serves 1 rule type" in dev.wsd.read_log(), what="the bench provider")
            measure("pull", a, rates, dev, provider, "the PullMessages answer", pull_process, dev.port,
                    lambda: Subscriber(dev))
        finally:
            provider.stop()

    # Memory, with the default queue bound.
    queue = 256
    os.environ["EVENTS_QUEUE_LENGTH"] = str(queue)
    with harness.Device(providers=(), wsd_settings=settings) as dev:
        provider = BenchProvider(dev.bus.address)
        try:
            harness.wait_for(lambda: "serves 1 rule type" in dev.wsd.read_log(), what="the bench provider")
            pid = dev.wsd.proc.pid
            Subscriber(dev, pull=False)  # the first one's one-time costs
            time.sleep(0.5)
            before = harness.rss_kib(pid)
            idle = [Subscriber(dev, pull=False) for _ in range(a.idle_subs)]
            time.sleep(0.5)
            after = harness.rss_kib(pid)
            print("pull: memory: %d idle subscriptions add %d KiB RSS: %.2f KiB each" % (
                len(idle), after - before, (after - before) / len(idle)), flush=True)
            figure("pull", "kib_per_subscription", (after - before) / len(idle))
            for _ in range(queue * 2):
                provider.emit()
            time.sleep(2)
            full = harness.rss_kib(pid)
            print("pull: memory: after %d events none of them pulls, +%d KiB more: %.2f KiB each (queue bound %d"
                  " messages, shared between subscriptions)" % (
                      queue * 2, full - after, (full - after) / len(idle), queue), flush=True)
        finally:
            provider.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, default=100)
    ap.add_argument("--subs", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--idle-subs", type=int, default=1000)
    ap.add_argument("--brokers", type=int, default=32, help="event brokers of the MQTT memory figure")
    ap.add_argument("--routes", type=lambda v: v.split(","), default=["pull", "notify", "mqtt"],
                    metavar="ROUTE,...", help="pull, notify, mqtt")
    ap.add_argument("--quick", action="store_true", help="short run (a check that the bench works)")
    ap.add_argument("--ci", action="store_true", help="shortest run: every route works, figures not meant")
    a = ap.parse_args()
    if a.quick:
        a.seconds, a.idle_subs, a.brokers = 2, 100, 8
    if a.ci:
        a.quick, a.seconds, a.idle_subs, a.brokers, a.subs = True, 1, 20, 2, 2
    settings = {"workers": 16}
    os.environ.update(EVENTS_MAX_PULL_POINTS=str(a.idle_subs + a.subs + 200), ANALYTICS_EVENT_QUEUE="100000",
                      EVENTS_MAX_MESSAGE_LIMIT="1000")
    rates = [1000] if a.ci else [1000, 2000, 4000] if a.quick else [1000, 2000, 4000, 8000, 12000, 16000, 24000,
                                                                   32000]
    for route in a.routes:
        {"pull": pull_route, "notify": notify_route, "mqtt": mqtt_route}[route](a, settings, rates)


if __name__ == "__main__":
    main()
