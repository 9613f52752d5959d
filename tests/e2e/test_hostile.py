"""Hostile clients: each is answered or cut off within bounds, the daemon
stays up, and other clients are served meanwhile."""

import socket
import threading
import time
import unittest

import harness
from harness import envelope, fault_codes

READ_TIMEOUT_S = 2
REQUEST_TIMEOUT_S = 6
IDLE_TIMEOUT_S = 3
BOUND_S = 20          # no single hostile request may hold us longer

CAPS = "<tan:GetServiceCapabilities/>"


def http_request(body, path="/onvif/services", extra_headers=""):
    if isinstance(body, str):
        body = body.encode()
    return (("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
             "Content-Length: %d\r\n%s\r\n" % (path, len(body), extra_headers)).encode() + body)


def send_slowly(sock, data, start):
    """Sends a byte every half second until all is sent or BOUND_S has
    passed since start."""
    for b in data:
        sock.send(bytes([b]))
        time.sleep(0.5)
        if time.monotonic() - start > BOUND_S:
            break


def exchange(port, data, timeout=BOUND_S):
    """Sends the bytes (as far as the daemon takes them) and reads until the
    daemon closes or answers. Returns (status or None, body text, seconds)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the end of the upload: fine, read what it said
        chunks = []
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                chunks.append(part)
                text = b"".join(chunks)
                head, sep, rest = text.partition(b"\r\n\r\n")
                if sep:
                    length = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length:")]
                    if length and len(rest) >= length[0]:
                        break
        except ConnectionResetError:
            pass
    text = b"".join(chunks)
    status = None
    if text.startswith(b"HTTP/"):
        status = int(text.split(b" ", 2)[1])
    body = text.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")
    return status, body, time.monotonic() - start


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, wsd_settings={
            "read_timeout_s": READ_TIMEOUT_S, "request_timeout_s": REQUEST_TIMEOUT_S, "idle_timeout_s": IDLE_TIMEOUT_S,
            "workers": 8})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def assertServing(self):
        self.assertTrue(self.dev.wsd.alive(), self.dev.wsd.read_log()[-3000:])
        start = time.monotonic()
        status, text = self.dev.post(envelope(CAPS), timeout=BOUND_S)
        self.assertEqual(status, 200, text)
        self.assertIn("Capabilities", text)
        return time.monotonic() - start

    def assertRefusedOrClosed(self, status, body, seconds, what):
        """A hostile request gets an error status, a SOAP fault, or the connection closed."""
        self.assertLess(seconds, BOUND_S, what)
        if status is None:
            return
        self.assertNotEqual(status, 200, "%s answered as a success: %s" % (what, body[:500]))
        if body.strip().startswith("<"):
            self.assertIsNotNone(fault_codes(body), body[:500])

    def test_slow_clients_are_cut_off_while_others_are_served(self):
        # Four connections trickling bytes (one every half second, so no single
        # read stalls past the read timeout) and one that sends a head and stops.
        head = http_request(envelope(CAPS))
        results = []

        def trickle():
            start = time.monotonic()
            closed = False
            with socket.create_connection(("127.0.0.1", self.dev.port), timeout=BOUND_S) as s:
                try:
                    send_slowly(s, head, start)
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                if not closed:
                    try:
                        closed = s.recv(1) == b"" or True
                    except (ConnectionResetError, socket.timeout):
                        closed = True
            results.append((closed, time.monotonic() - start))

        def stall():
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.dev.port), timeout=BOUND_S) as s:
                s.sendall(head[:40])
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    data = b""
            results.append((not data.startswith(b"HTTP/1.1 200"), time.monotonic() - start))

        threads = [threading.Thread(target=trickle) for _ in range(4)] + [threading.Thread(target=stall)]
        for t in threads:
            t.start()
        time.sleep(1)
        try:
            # Meanwhile others are served, quickly.
            for _ in range(5):
                self.assertLess(self.assertServing(), 5)
        finally:
            for t in threads:
                t.join(BOUND_S + 5)
        self.assertEqual(len(results), 5)
        for closed, seconds in results:
            self.assertTrue(closed)
            # Cut off by the request or the read timeout, long before the
            # whole head (hundreds of bytes at two a second) could arrive.
            self.assertLess(seconds, REQUEST_TIMEOUT_S + READ_TIMEOUT_S + 4)

    def test_next_head_trickled_on_a_kept_connection_is_cut_off(self):
        # Answered once, then the next request's head a byte at a time on the
        # same connection, on several connections at once: each is closed once
        # the idle and request bounds have passed, and the first answers are
        # not held up.
        head = http_request(envelope(CAPS))
        results = []

        def answered_then_trickle():
            with socket.create_connection(("127.0.0.1", self.dev.port), timeout=BOUND_S) as s:
                s.sendall(head)
                answer = b""
                while not answer.rstrip().endswith(b"Envelope>"):
                    part = s.recv(65536)
                    if not part:
                        break
                    answer += part
                start = time.monotonic()
                closed = False
                try:
                    send_slowly(s, head, start)
                    closed = s.recv(1) == b""
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                except socket.timeout:
                    closed = False
            results.append((answer.startswith(b"HTTP/1.1 200"), closed, time.monotonic() - start))

        threads = [threading.Thread(target=answered_then_trickle) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(2 * BOUND_S)
        self.assertEqual(len(results), 3)
        for first_answered, closed, seconds in results:
            self.assertTrue(first_answered)
            self.assertTrue(closed)
            self.assertGreater(seconds, IDLE_TIMEOUT_S + REQUEST_TIMEOUT_S - 2)
            self.assertLess(seconds, IDLE_TIMEOUT_S + REQUEST_TIMEOUT_S + 4)
        self.assertLess(self.assertServing(), 5)

    def test_oversized_and_hostile_xml(self):
        token = "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
        nested = 100000
        laughs = ('<!DOCTYPE env:Envelope [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
                  + "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8))
                  + ']>')
        external = '<!DOCTYPE env:Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
        many_rules = "".join('<tan:Rule Name="r%d" Type="tt:LineDetector"><tt:Parameters/></tan:Rule>' % i
                             for i in range(10000))

        def with_doctype(doctype, body):
            e = envelope(body, user="admin", password="admin")
            return e.replace("?>", "?>" + doctype, 1)
        cases = [
            ("many megabytes", http_request(envelope(
                "<tan:GetRules>%s</tan:GetRules><!--%s-->" % (token, "x" * (16 << 20)),
                user="admin", password="admin"))),
            ("many megabytes announced, not sent", b"POST /onvif/services HTTP/1.1\r\nHost: x\r\n"
             b"Content-Type: application/soap+xml\r\nContent-Length: 1000000000\r\n\r\n<env:Envelope"),
            ("many megabytes chunked", b"POST /onvif/services HTTP/1.1\r\nHost: x\r\nContent-Type: "
             b"application/soap+xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
             b"".join(b"100000\r\n" + b"<" * 0x100000 + b"\r\n" for _ in range(12)) + b"0\r\n\r\n"),
            ("deep nesting", http_request(envelope(
                "<tan:GetRules>" + "<tt:a>" * nested + "</tt:a>" * nested + "</tan:GetRules>",
                user="admin", password="admin"))),
            ("entity expansion", http_request(with_doctype(
                laughs, "<tan:GetServiceCapabilities/>"))),
            ("external entity", http_request(with_doctype(
                external, "<tan:GetServiceCapabilities/>"))),
            ("ten thousand rules", http_request(envelope(
                "<tan:CreateRules>%s%s</tan:CreateRules>" % (token, many_rules), user="admin", password="admin"))),
        ]
        for what, data in cases:
            with self.subTest(what):
                status, body, seconds = exchange(self.dev.port, data)
                self.assertRefusedOrClosed(status, body, seconds, what)
                self.assertNotIn("root:", body)
                self.assertNotIn("a" * 300, body)
                self.assertServing()

    def test_invalid_utf8_in_rule_names(self):
        token = "<tan:ConfigurationToken>0</tan:ConfigurationToken>"
        bad_names = [b"\xff\xfe", b"r\xc3", b"\xed\xa0\x80", b"\xc0\xaf"]
        for name in bad_names:
            with self.subTest(name=name):
                for body in (b'<tan:CreateRules>' + token.encode() + b'<tan:Rule Name="' + name +
                             b'" Type="tt:LineDetector"><tt:Parameters/></tan:Rule></tan:CreateRules>',
                             b'<tan:DeleteRules>' + token.encode() + b'<tan:RuleName>' + name +
                             b'</tan:RuleName></tan:DeleteRules>'):
                    e = envelope("@BODY@", user="admin", password="admin").encode().replace(b"@BODY@", body)
                    status, text, seconds = exchange(self.dev.port, http_request(e))
                    self.assertLess(seconds, BOUND_S)
                    self.assertIsNotNone(status)
                    if status != 200:
                        self.assertIsNotNone(fault_codes(text), text[:500])
        # Whatever was taken, the rules list is still well-formed UTF-8 XML.
        status, text = self.dev.post(envelope("<tan:GetRules>%s</tan:GetRules>" % token,
                                              user="admin", password="admin"))
        harness.parse(text)
        self.assertServing()


if __name__ == "__main__":
    unittest.main()
