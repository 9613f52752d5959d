"""HTTP/1.1 as clients speak it, over raw sockets: bodies framed by
Content-Length or chunks, pipelining, Expect: 100-continue, methods and media
types refused with their status; and no client that idles, stalls or fails
to log in keeps others from being served (the limits on connections:
test_connection_limits.py). The HTTP threads follow the CPUs the daemon may
use."""

import os
import re
import signal
import socket
import threading
import time
import unittest

import harness
from harness import envelope

READ_TIMEOUT_S = 3
CAPS = envelope("<tan:GetServiceCapabilities/>").encode()
DEVICE_TIME = envelope("<tds:GetSystemDateAndTime/>").encode()
DEVICE_SERVICES = envelope("<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"
                           ).encode()
SOAP12 = "application/soap+xml; charset=utf-8"


def head(path="/onvif/services", method="POST", length=None, ctype=SOAP12, extra=""):
    h = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    if ctype:
        h += "Content-Type: %s\r\n" % ctype
    if length is not None:
        h += "Content-Length: %d\r\n" % length
    return (h + extra + "\r\n").encode()


def post(body, path="/onvif/services", ctype=SOAP12, extra=""):
    return head(path, length=len(body), ctype=ctype, extra=extra) + body


def chunked(body, size=100):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


class Reader:
    """Reads HTTP answers off one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def answer(self):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        top, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = top.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def closed_within(self, seconds):
        """True when the daemon closes the connection (no answer) in time."""
        self.sock.settimeout(seconds)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
                if self.buf.startswith(b"HTTP/1.1 2"):
                    return False
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def connect(port, timeout=15):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s, Reader(s)


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, providers=(), wsd_settings={
            "read_timeout_s": READ_TIMEOUT_S, "workers": 4, "max_connections": 300,
            "failure_delay_ms": 1000, "failure_delay_max_ms": 4000})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def served_quickly(self, bound=READ_TIMEOUT_S - 0.5):
        """A fresh client gets GetServiceCapabilities well before the read
        timeout a stalled or idle client would make it wait for."""
        start = time.monotonic()
        s, r = connect(self.dev.port)
        with s:
            s.sendall(post(CAPS))
            status, _, body = r.answer()
        seconds = time.monotonic() - start
        self.assertEqual(status, 200, body)
        self.assertIn(b"RuleSupport", body)
        self.assertLess(seconds, bound)
        return seconds

    def test_framing(self):
        # (label, bytes sent in one write, expected statuses in order, then
        # whether the connection stays open for another request)
        long_body = CAPS + b"NOT HTTP AT ALL\r\n\r\n"
        cases = [
            ("content-length", post(CAPS), [200], True),
            ("chunked", head(extra="Transfer-Encoding: chunked\r\n") + chunked(CAPS), [200], True),
            ("chunked one byte at a time", head(extra="Transfer-Encoding: chunked\r\n") + chunked(CAPS, 1),
             [200], True),
            ("three pipelined", post(CAPS) + post(DEVICE_TIME, "/onvif/device_service") +
             post(DEVICE_SERVICES, "/onvif/device_service"), [200, 200, 200], True),
            ("a hundred pipelined", post(CAPS) * 100, [200] * 100, True),
            # What follows the declared length is the next request: here
            # not HTTP, so the answer to it is 400 and the connection ends.
            ("content-length shorter than the body", head(length=len(CAPS)) + long_body, [200, 400], False),
            ("node-onvif media type", post(CAPS, ctype="application/soap+xml; charset=utf-8;"), [200], True),
            ("SOAP 1.2 body sent as text/xml", post(CAPS, ctype="text/xml; charset=utf-8"), [200], True),
            ("media type with odd case and spacing", post(CAPS, ctype=" Application/SOAP+XML ;charset=UTF-8"),
             [200], True),
            ("wrong media type", post(CAPS, ctype="application/json"), [415], False),
            ("media type only starting like one", post(CAPS, ctype="text/xml-external; charset=utf-8"), [415],
             False),
            ("media type cut short", post(CAPS, ctype=" application/soap+xm"), [415], False),
            ("no media type", post(CAPS, ctype=None), [415], False),
            ("GET on a service", head(method="GET", ctype=None), [405], False),
            ("GET on the device service", head("/onvif/device_service", method="GET", ctype=None), [405], False),
            ("unregistered path", post(CAPS, "/nothing/here"), [404], False),
            ("body past the size bound", head(length=(1 << 20) + 1), [413], False),
        ]
        for label, data, statuses, stays_open in cases:
            with self.subTest(label):
                s, r = connect(self.dev.port)
                with s:
                    s.sendall(data)
                    answers = [r.answer() for _ in statuses]
                    self.assertEqual([a[0] for a in answers], statuses, answers)
                    if statuses[0] == 200:
                        self.assertTrue(answers[0][1]["content-type"].startswith("application/soap+xml"))
                    if len(statuses) == 3:
                        # In order: capabilities, date and time, services.
                        self.assertIn(b"RuleSupport", answers[0][2])
                        self.assertIn(b"SystemDateAndTime", answers[1][2])
                        self.assertIn(b"GetServicesResponse", answers[2][2])
                    if statuses[0] == 405:
                        self.assertEqual(answers[0][1].get("allow"), "POST")
                    if statuses[0] == 415:
                        self.assertIn(b"application/soap+xml", answers[0][2])
                    if stays_open:
                        s.sendall(post(CAPS))
                        self.assertEqual(r.answer()[0], 200)
                    else:
                        self.assertTrue(r.closed_within(READ_TIMEOUT_S + 5))

    def test_expect_100_continue(self):
        s, r = connect(self.dev.port)
        with s:
            s.sendall(head(length=len(CAPS), extra="Expect: 100-continue\r\n"))
            s.settimeout(5)
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += s.recv(1)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100"), interim)
            s.sendall(CAPS)
            self.assertEqual(r.answer()[0], 200)

    def test_short_body_times_out_that_connection_alone(self):
        s, r = connect(self.dev.port)
        with s:
            s.sendall(head(length=len(CAPS) + 100) + CAPS)
            start = time.monotonic()
            self.served_quickly()
            self.assertTrue(r.closed_within(READ_TIMEOUT_S + 10))
            self.assertGreater(time.monotonic() - start, READ_TIMEOUT_S - 1)

    def test_idle_and_stalled_connections_take_no_worker(self):
        # Four workers; fifty idle connections, fifty that sent half a head
        # and two hundred stalled in the middle of a body.
        socks = []
        try:
            for i in range(300 - 10):
                s = socket.create_connection(("127.0.0.1", self.dev.port), timeout=15)
                if i % 6 == 1:
                    s.sendall(head()[:20])
                elif i % 6 > 1:
                    s.sendall(head(length=len(CAPS)) + CAPS[:len(CAPS) // 2])
                socks.append(s)
            time.sleep(0.3)
            for _ in range(5):
                self.served_quickly()
        finally:
            for s in socks:
                s.close()

    def test_refused_logins_hold_no_worker(self):
        # Each refused login is answered after a growing delay (1 s more per
        # failure); the delays run on a timer, not in the four workers.
        wrong = envelope("<tan:GetRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetRules>",
                         user="admin", password="wrong").encode()
        results = []

        def refused():
            s, r = connect(self.dev.port, timeout=30)
            with s:
                start = time.monotonic()
                s.sendall(post(wrong))
                results.append((r.answer()[0], time.monotonic() - start))

        threads = [threading.Thread(target=refused) for _ in range(12)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        try:
            for _ in range(3):
                self.served_quickly(bound=1.0)
        finally:
            for t in threads:
                t.join(30)
        self.assertEqual(len(results), 12)
        # A refused UsernameToken is a Sender fault (400), not a challenge.
        self.assertTrue(all(status == 400 for status, _ in results), results)
        # Slowed down all the same: the later failures waited their delay.
        self.assertGreater(max(seconds for _, seconds in results), 2.5)

    def test_stops_cleanly_with_answers_held_and_requests_half_read(self):
        wrong = envelope("<tan:GetRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetRules>",
                         user="admin", password="wrong").encode()
        with harness.Device(providers=(), wsd_settings={"failure_delay_ms": 5000,
                                                         "failure_delay_max_ms": 20000}) as dev:
            socks = []
            for i in range(6):
                s = socket.create_connection(("127.0.0.1", dev.port))
                s.sendall(post(wrong) if i < 4 else head(length=100) + b"<x")
                socks.append(s)
            time.sleep(1)  # the later refused logins are held on their timers
            start = time.monotonic()
            status = dev.wsd.stop()
            self.assertEqual(status, 0, dev.wsd.read_log()[-3000:])
            self.assertLess(time.monotonic() - start, 5)
            self.assertNotIn("WARNING: ThreadSanitizer", dev.wsd.read_log())
            for s in socks:
                s.close()


class SlowOperationTest(unittest.TestCase):
    """A request that runs long (its provider is stuck) holds up no other
    connection, whether the HTTP thread that read it serves it itself or
    hands it to a worker: one HTTP thread, so every connection shares it."""

    def test_stuck_provider_holds_up_no_other_connection(self):
        from test_stress import rule_body, segments
        admin = harness.envelope(rule_body("CreateRules", "0", "stuck", segments(1)), user="admin",
                                 password="admin").encode()
        for settings in ({"inline_serve_ms": 2}, {"inline_serve_ms": 0}):
            with self.subTest(**settings), harness.Device(wsd_settings=dict(
                    settings, http_threads=1, workers=2)) as dev:
                kept, kept_reader = connect(dev.port)  # open before the stuck request
                stuck, stuck_reader = connect(dev.port, timeout=30)
                provider = dev.providers[0].proc
                provider.send_signal(signal.SIGSTOP)
                try:
                    stuck.sendall(post(admin))
                    time.sleep(0.3)
                    # (label, socket and reader, request) answered while the create waits
                    cases = [("kept-alive connection", (kept, kept_reader), CAPS),
                             ("fresh connection", connect(dev.port), CAPS),
                             ("device service", connect(dev.port), DEVICE_TIME),
                             ("after the others", (kept, kept_reader), DEVICE_SERVICES)]
                    for label, (s, r), body in cases:
                        start = time.monotonic()
                        s.sendall(post(body, path="/onvif/device_service" if body != CAPS else "/onvif/services"))
                        status, _, answer = r.answer()
                        self.assertEqual(status, 200, (label, answer))
                        self.assertLess(time.monotonic() - start, 1.0, label)
                finally:
                    provider.send_signal(signal.SIGCONT)
                # The stuck request is answered in the end (a fault or the rule).
                self.assertIn(stuck_reader.answer()[0], (200, 400, 500))
                stuck.close()
                kept.close()
                self.assertNotIn("WARNING: ThreadSanitizer", dev.wsd.read_log())


class CpuAffinityTest(unittest.TestCase):
    def test_threads_follow_the_cpus_the_daemon_may_use(self):
        """Without http_threads and workers, one HTTP thread per CPU of the
        daemon's affinity (taskset), at most 16, each of which serves, and
        four workers per CPU, 4 to 32; an explicit workers setting wins."""
        cpus = sorted(os.sched_getaffinity(0))
        cases = [([cpus[0]], None, 4), (cpus[:2], None, 8), (cpus, None, min(32, max(4, 4 * len(cpus)))),
                 (cpus[:2], 3, 3)]
        for allowed, workers, want_workers in cases:
            with self.subTest(cpus=len(allowed), workers=workers):
                wrapper = ["taskset", "-c", ",".join(str(c) for c in allowed)]
                settings = {"workers": workers} if workers else None
                with harness.Device(providers=(), wsd_wrapper=wrapper, wsd_settings=settings) as dev:
                    log = dev.wsd.read_log()
                    m = re.search(r"with (\d+) HTTP threads? and (\d+) workers", log)
                    self.assertIsNotNone(m, log[-3000:])
                    self.assertEqual(int(m.group(1)), min(16, len(allowed)), log[-3000:])
                    self.assertEqual(int(m.group(2)), want_workers, log[-3000:])
                    if len(allowed) == 2 and not workers:
                        threads = len(os.listdir("/proc/%d/task" % dev.wsd.proc.pid))
                        self.assertLessEqual(threads, 24, "threads of the daemon on 2 CPUs")
                    for _ in range(4):
                        status, text = dev.post(DEVICE_TIME, path="/onvif/device_service")
                        self.assertEqual(status, 200, text)


if __name__ == "__main__":
    unittest.main()
