"""Held answers through the daemon's front end, with the test-only park
module (tests/park_module): a parked request is served again when woken or
when its time is up, with its first login decision kept; a client that goes
away drops its parked request; the number held is bounded; held requests
take no worker."""

import socket
import threading
import time
import unittest

import harness
from harness import envelope
from test_http import Reader, post

PATH = "/test/park"
NS = 'xmlns:p="urn:wsd:test:park"'


def op(name, key, ms=None, user=None):
    ms_attr = ' ms="%d"' % ms if ms is not None else ""
    return envelope('<p:%s %s key="%s"%s/>' % (name, NS, key, ms_attr), user=user,
                    password=user).encode()


def answer_text(body):
    text = body.decode()
    return text[text.index("<p:Answer"):].split(">", 1)[1].split("<", 1)[0] if "<p:Answer" in text else text


class ParkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, providers=(), wsd_settings={
            "modules": harness.binary("tests", "park_module", "park_test_module.so"),
            "workers": 2, "max_held_requests": 24})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.dev.port), timeout=20)
        self.addCleanup(s.close)
        return s, Reader(s)

    def call(self, data):
        s, r = self.connect()
        s.sendall(post(data, PATH))
        status, _, body = r.answer()
        return status, answer_text(body)

    def test_woken_with_its_login_kept_and_the_connection_kept(self):
        s, r = self.connect()
        start = time.monotonic()
        # Authenticated by a UsernameToken: served again with the same bytes,
        # its nonce is not taken for a replay.
        s.sendall(post(op("Wait", "w", 30000, user="user"), PATH))
        time.sleep(0.3)
        self.assertEqual(self.call(op("Wake", "w")), (200, "ok"))
        status, _, body = r.answer()
        self.assertEqual(status, 200, body)
        text = answer_text(body)
        self.assertTrue(text.startswith("woken "), text)
        self.assertGreaterEqual(int(text.split()[1]), 250)
        self.assertLess(time.monotonic() - start, 10)
        # The connection goes on serving.
        s.sendall(post(op("Servings", "w"), PATH))
        self.assertEqual(answer_text(r.answer()[2]), "1")

    def test_times_out(self):
        start = time.monotonic()
        status, text = self.call(op("Wait", "t", 500, user="user"))
        self.assertEqual(status, 200)
        self.assertTrue(text.startswith("timed-out "), text)
        self.assertGreaterEqual(int(text.split()[1]), 450)
        self.assertGreaterEqual(time.monotonic() - start, 0.45)

    def test_refused_caller_is_not_parked(self):
        # Anonymous: refused at once with the HTTP digest challenge.
        start = time.monotonic()
        status, _ = self.call(op("Wait", "x", 30000))
        self.assertEqual(status, 401)
        self.assertLess(time.monotonic() - start, 5)

    def test_client_going_away_drops_it(self):
        s = socket.create_connection(("127.0.0.1", self.dev.port))
        s.sendall(post(op("Wait", "gone", 60000, user="user"), PATH))
        time.sleep(0.3)
        s.close()
        time.sleep(0.5)
        self.assertEqual(self.call(op("Wake", "gone")), (200, "ok"))
        time.sleep(0.3)
        self.assertEqual(self.call(op("Servings", "gone")), (200, "0"))

    def test_held_requests_take_no_worker_and_are_bounded(self):
        # Two workers, twenty parked requests: others are still served.
        held = []
        for _ in range(20):
            s, r = self.connect()
            s.sendall(post(op("Wait", "many", 30000, user="user"), PATH))
            held.append(r)
        time.sleep(0.5)
        start = time.monotonic()
        s, r = self.connect()
        s.sendall(post(envelope("<tds:GetSystemDateAndTime/>").encode(), "/onvif/device_service"))
        self.assertEqual(r.answer()[0], 200)
        self.assertLess(time.monotonic() - start, 2)
        # Past the bound (24) a request is answered at once with a fault.
        more = []
        for _ in range(4):
            s, r = self.connect()
            s.sendall(post(op("Wait", "more", 30000, user="user"), PATH))
            more.append(r)
        time.sleep(0.3)
        status, text = self.call(op("Wait", "over", 30000, user="user"))
        self.assertEqual(status, 500)
        self.assertIn("Too many requests are held", text)
        for key in ("many", "more"):
            self.assertEqual(self.call(op("Wake", key)), (200, "ok"))
        for r in held + more:
            status, _, body = r.answer()
            self.assertEqual(status, 200)
            self.assertTrue(answer_text(body).startswith("woken"), body)

    def test_many_wakers(self):
        # Parks and wakes race: every parked request is answered.
        results = []

        def waiter(i):
            s = socket.create_connection(("127.0.0.1", self.dev.port), timeout=20)
            with s:
                r = Reader(s)
                for _ in range(5):
                    s.sendall(post(op("Wait", "race", 20000, user="user"), PATH))
                    results.append(answer_text(r.answer()[2]).split()[0])

        threads = [threading.Thread(target=waiter, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 15
        while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
            self.call(op("Wake", "race"))
            time.sleep(0.01)
        for t in threads:
            t.join(5)
        self.assertEqual(results, ["woken"] * 30)


if __name__ == "__main__":
    unittest.main()
