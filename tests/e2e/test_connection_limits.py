"""A crowd of connections at the daemon's limits: idle ones (silent since
they opened, or between requests) make room for a fresh client, the one idle
longest first, at the connection limit and at the per-address limit; those
that never send are closed after the first-byte time; a request cut off for
its size is answered 413 (a SOAP fault where it announced SOAP) and the
client, still sending, reads it."""

import resource
import select
import socket
import subprocess
import tempfile
import threading
import unittest

import requests

import harness
from harness import envelope, fault_codes, q
from test_http import CAPS, Reader, head, post

SOURCES = ["127.0.0.%d" % i for i in range(2, 14)]


def raise_file_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def accepted(port):
    """True once the daemon has taken every connection made to the port
    (its listening socket's accept queue is empty)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16) == 0
    return False


def open_from(port, source, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
    if data:
        s.sendall(data)
    return s


def closed(s):
    """True once the daemon has closed the socket (nothing read is expected)."""
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(0):
        return False
    try:
        return s.recv(65536) == b""
    except (ConnectionResetError, BlockingIOError):
        return True


def served(port, source="127.0.0.1"):
    """True when a fresh client is answered (False: closed without one)."""
    try:
        with open_from(port, source, post(CAPS)) as s:
            status, _, body = Reader(s).answer()
    except (OSError, EOFError):
        return False
    return status == 200 and b"RuleSupport" in body


STALLED = head(length=len(CAPS)) + CAPS[:len(CAPS) // 2]


class ConnectionLimitTest(unittest.TestCase):
    def test_idle_connections_make_room_oldest_first(self):
        # Over the default limit of 2048: 2100 idle connections (half of
        # them answered once, half silent) from several addresses, 200
        # stalled in the middle of a body. Long time bounds: the
        # connections are held while the rest opens.
        raise_file_limit(4096)
        with harness.Device(providers=(), wsd_settings={"first_byte_timeout_s": 0, "request_timeout_s": 600,
                                                        "idle_timeout_s": 600}) as dev:
            idle, stalled = [], []

            def open_idle(n):
                for i in range(n):
                    s = open_from(dev.port, SOURCES[len(idle) % 9])
                    if len(idle) % 2:
                        s.sendall(post(CAPS))
                        self.assertEqual(Reader(s).answer()[0], 200)
                    idle.append(s)
            try:
                # 2000 first, all taken in; then 300 more: 252 over the
                # limit.
                open_idle(1000)
                stalled = [open_from(dev.port, SOURCES[9 + j % 3], STALLED) for j in range(200)]
                open_idle(800)
                harness.wait_for(lambda: accepted(dev.port), what="the connections taken in")
                open_idle(300)
                harness.wait_for(lambda: sum(map(closed, idle[:400])) >= 252, what="the oldest idle closed")
                # A fresh client, from a busy address and from a new one.
                self.assertTrue(served(dev.port, SOURCES[0]))
                self.assertTrue(served(dev.port))
                # The ones idle longest made room (in the order the daemon
                # took them in, which the accept queue may shuffle); the
                # stalled and the newest idle ones are still open.
                gone = [i for i, s in enumerate(idle) if closed(s)]
                self.assertTrue(252 <= len(gone) <= 254 and max(gone) < 400, gone)
                self.assertFalse(any(map(closed, stalled)))
                self.assertFalse(any(map(closed, idle[1800:])))
            finally:
                for s in idle + stalled:
                    s.close()
            self.assertNotIn("WARNING: ThreadSanitizer", dev.wsd.read_log())

    def test_at_the_limit_with_none_idle_a_new_connection_is_closed(self):
        with harness.Device(providers=(), wsd_settings={"max_connections": 5}) as dev:
            held = [open_from(dev.port, "127.0.0.1", STALLED) for _ in range(5)]
            harness.wait_for(lambda: accepted(dev.port), what="the connections taken in")
            try:
                s = open_from(dev.port, "127.0.0.1")
                with s:
                    try:
                        s.sendall(post(CAPS))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    self.assertTrue(Reader(s).closed_within(4))
                self.assertFalse(any(map(closed, held)))
            finally:
                for h in held:
                    h.close()
            # Room again once they are gone.
            harness.wait_for(lambda: served(dev.port), what="a client served again")

    def test_per_address_limit(self):
        with harness.Device(providers=(), wsd_settings={"max_connections_per_address": 20}) as dev:
            other = [open_from(dev.port, SOURCES[1]) for _ in range(10)]
            busy = [open_from(dev.port, SOURCES[0]) for _ in range(20)]
            try:
                # At most 20 from the busy address stay open: ten more, and
                # ten of the first twenty make room.
                harness.wait_for(lambda: accepted(dev.port), what="the connections taken in")
                busy += [open_from(dev.port, SOURCES[0]) for _ in range(10)]
                harness.wait_for(lambda: sum(map(closed, busy[:20])) == 10, what="the oldest from the address closed")
                self.assertFalse(any(map(closed, busy[20:])))
                self.assertFalse(any(map(closed, other)))
                # A fresh client from the busy address is served, in the
                # room of another of the first.
                self.assertTrue(served(dev.port, SOURCES[0]))
                harness.wait_for(lambda: sum(map(closed, busy[:20])) == 11, what="the next oldest closed")
                self.assertFalse(any(map(closed, busy[20:] + other)))
                # Twenty stalled from another address: none idle, a new one
                # from it is closed while other addresses are served.
                busy += [open_from(dev.port, SOURCES[2], STALLED) for _ in range(20)]
                harness.wait_for(lambda: accepted(dev.port), what="the connections taken in")
                s = open_from(dev.port, SOURCES[2])
                with s:
                    self.assertTrue(Reader(s).closed_within(4))
                self.assertTrue(served(dev.port, SOURCES[1]))
                self.assertFalse(any(map(closed, busy[-20:])))
            finally:
                for s in other + busy:
                    s.close()
            self.assertIn("the most from one address", dev.wsd.read_log())

    def test_connections_that_never_send_are_closed_after_the_first_byte_time(self):
        with harness.Device(providers=(), wsd_settings={"first_byte_timeout_s": 1}) as dev:
            silent = [open_from(dev.port, SOURCES[i % 3]) for i in range(20)]
            partial = open_from(dev.port, SOURCES[0], b"POST /onvif/serv")
            kept = open_from(dev.port, SOURCES[0], post(CAPS))
            self.assertEqual(Reader(kept).answer()[0], 200)
            try:
                harness.wait_for(lambda: all(map(closed, silent)), what="the silent connections closed")
                # A client that sent part of its head, and one between
                # requests, are held to their own bounds.
                self.assertFalse(closed(partial))
                self.assertFalse(closed(kept))
                kept.sendall(post(CAPS))
                self.assertEqual(Reader(kept).answer()[0], 200)
            finally:
                for s in silent + [partial, kept]:
                    s.close()
            self.assertIn("sent nothing in 1 s; closed", dev.wsd.read_log())


class TooLargeTest(unittest.TestCase):
    """max_request_bytes 1 MiB; bodies of 4 MiB are more than the sockets'
    buffers hold, so the client is still sending when the answer comes."""

    @classmethod
    def setUpClass(cls):
        cls.dev = harness.Device(providers=(), wsd_settings={"linger_bytes": 8 << 20}).__enter__()
        cls.big = "x" * (4 << 20)

    @classmethod
    def tearDownClass(cls):
        log = cls.dev.wsd.read_log()
        cls.dev.__exit__(None, None, None)
        assert "WARNING: ThreadSanitizer" not in log, log[-5000:]

    def big_request(self):
        return envelope("<tan:GetRules><tan:ConfigurationToken>%s</tan:ConfigurationToken></tan:GetRules>"
                        % self.big).encode()

    def test_zeep_reads_the_fault(self):
        import zeep.exceptions
        client, _ = self.dev.analytics("admin", "admin")
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            client.GetRules(ConfigurationToken=self.big)
        self.assertIn("larger than 1048576 bytes", caught.exception.message)
        self.assertEqual(caught.exception.code, "env:Sender")
        self.assertTrue(served(self.dev.port))

    def test_clients_read_413(self):
        body = self.big_request()
        # (label, headers, SOAP version of the fault body, or None for text)
        cases = [
            ("SOAP 1.2", {"Content-Type": "application/soap+xml; charset=utf-8"}, "1.2"),
            ("SOAP 1.1", {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}, "1.1"),
            ("text/xml without SOAPAction", {"Content-Type": "text/xml"}, None),
            ("no SOAP at all", {"Content-Type": "application/octet-stream"}, None),
        ]
        for label, headers, soap in cases:
            with self.subTest(label):
                r = requests.post(self.dev.url, data=body, headers=headers, timeout=30)
                # An unknown media type is refused first, for its type.
                self.assertEqual(r.status_code, 413 if soap or "xml" in headers["Content-Type"] else 415)
                if soap == "1.2":
                    self.assertTrue(r.headers["Content-Type"].startswith("application/soap+xml"))
                    self.assertEqual(fault_codes(r.text)[0], q("env", "Sender"), r.text)
                elif soap == "1.1":
                    self.assertTrue(r.headers["Content-Type"].startswith("text/xml"))
                    self.assertIn("<faultcode>SOAP-ENV:Client</faultcode>", r.text)
                    self.assertIn("larger than 1048576 bytes", r.text)
                else:
                    self.assertTrue(r.headers["Content-Type"].startswith("text/plain"))

    def test_curl_reads_413(self):
        with tempfile.NamedTemporaryFile(suffix=".xml") as f:
            f.write(self.big_request())
            f.flush()
            # curl asks 100-continue for a large body; without it, it sends.
            for expect in ([], ["-H", "Expect:"]):
                with self.subTest(expect=bool(expect)):
                    out = subprocess.run(
                        ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-H",
                         "Content-Type: application/soap+xml", "--data-binary", "@" + f.name] + expect +
                        [self.dev.url], capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    text, _, status = out.stdout.rpartition("\n")
                    self.assertEqual(status, "413", out.stderr)
                    self.assertEqual(fault_codes(text)[0], q("env", "Sender"), text)

    def test_chunked_body_past_the_bound_is_answered(self):
        s = open_from(self.dev.port, "127.0.0.1",
                      head(extra="Transfer-Encoding: chunked\r\n") + (b"100000\r\n" + b"x" * 0x100000 + b"\r\n") * 3
                      + b"0\r\n\r\n")
        with s:
            status, headers, body = Reader(s).answer()
            self.assertEqual(status, 413)
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(fault_codes(body.decode())[0], q("env", "Sender"))

    def test_a_client_that_keeps_sending_is_cut_off(self):
        # Past linger_bytes (8 MiB) the connection is closed: the client has
        # its answer, and sending fails long before 256 MiB have gone.
        s = open_from(self.dev.port, "127.0.0.1", head(length=256 << 20))
        sent = [0]

        def send():
            chunk = b"x" * (1 << 20)
            try:
                while sent[0] < 256 << 20:
                    s.sendall(chunk)
                    sent[0] += len(chunk)
            except OSError:
                pass
        t = threading.Thread(target=send)
        t.start()
        try:
            self.assertEqual(Reader(s).answer()[0], 413)
            t.join(30)
            self.assertFalse(t.is_alive())
            self.assertLess(sent[0], 64 << 20)
        finally:
            s.close()
        self.assertTrue(served(self.dev.port))


if __name__ == "__main__":
    unittest.main()
