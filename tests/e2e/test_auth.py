"""Authentication as ONVIF clients use it: WS-Security UsernameToken with
replay refused, HTTP digest (MD5 and SHA-256) with its 401 challenge,
slowed-down repeated failures, and a users file that must be private."""

import base64
import datetime
import hashlib
import http.client
import os
import re
import signal
import subprocess
import threading
import time
import unittest

import requests
from requests.auth import HTTPDigestAuth

import harness
from harness import envelope, fault_codes, q

GET_RULES = "<tan:GetRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetRules>"
CREATE_RULE = ("<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>"
               "<tan:Rule Name=\"auth-test\" Type=\"tt:CellMotionDetector\"><tt:Parameters>"
               "<tt:SimpleItem Name=\"MinCount\" Value=\"5\"/></tt:Parameters></tan:Rule></tan:CreateRules>")
NOT_AUTHORIZED = (q("env", "Sender"), [q("ter", "NotAuthorized")])
DEVICE_TIME = "<tds:GetSystemDateAndTime/>"
HEADERS = {"Content-Type": "application/soap+xml; charset=utf-8"}


def challenges(header):
    """{algorithm: {param: value}} of a WWW-Authenticate header holding digest challenges."""
    out = {}
    for part in re.split(r",?\s*Digest\s+", " " + header)[1:]:
        params = dict((k.lower(), v.strip('"')) for k, v in re.findall(r'(\w+)=("[^"]*"|[^,\s]+)', part))
        out[params.get("algorithm", "MD5")] = params
    return out


def digest_header(algorithm, user, password, challenge, uri, nc=1, cnonce="0a4f113b"):
    h = (lambda s: hashlib.md5(s.encode()).hexdigest()) if algorithm == "MD5" else \
        (lambda s: hashlib.sha256(s.encode()).hexdigest())
    ha1 = h("%s:%s:%s" % (user, challenge["realm"], password))
    ha2 = h("POST:" + uri)
    ncs = "%08x" % nc
    response = h(":".join([ha1, challenge["nonce"], ncs, cnonce, "auth", ha2]))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=%s, qop=auth, nc=%s, '
            'cnonce="%s", response="%s"' % (user, challenge["realm"], challenge["nonce"], uri, algorithm, ncs,
                                            cnonce, response))


class DeviceChecks:
    """A device of its own per class (no slowing down of failed logins, and
    every log line written: these classes check what is let in), and the
    checks of an answer."""

    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, wsd_settings={"failure_delay_ms": 0, "log_period_s": 0})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def assertNotAuthorized(self, text):
        codes = fault_codes(text)
        self.assertIsNotNone(codes, text)
        self.assertEqual(codes[:2], NOT_AUTHORIZED, text)

    def assertServed(self, status, text):
        self.assertEqual(status, 200, text)
        self.assertIn("GetRulesResponse", text)
        # The caller's credentials are not echoed back.
        self.assertNotIn("UsernameToken", text)


class AuthTest(DeviceChecks, unittest.TestCase):
    def test_username_token_replay_and_clock(self):
        old = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
        captured = envelope(GET_RULES, "admin", "admin").encode()
        self.assertServed(*self.dev.post(captured))
        cases = [
            ("replayed byte for byte", captured, False),
            ("created ten minutes ago", envelope(GET_RULES, header_extra=harness.username_token(
                "admin", "admin", created=old)), False),
            ("fresh token, same credentials", envelope(GET_RULES, "admin", "admin"), True),
        ]
        nonce = os.urandom(16)
        token = harness.username_token("admin", "admin", nonce=nonce)
        self.assertServed(*self.dev.post(envelope(GET_RULES, header_extra=token)))
        # The same nonce bytes in another Base64 spelling (line break inside).
        b64 = __import__("base64").b64encode(nonce).decode()
        respelled = token.replace(b64, b64[:8] + "\n" + b64[8:])
        cases.append(("same nonce respelled", envelope(GET_RULES, header_extra=respelled), False))
        for label, data, served in cases:
            with self.subTest(label):
                status, text = self.dev.post(data)
                if served:
                    self.assertServed(status, text)
                else:
                    self.assertNotAuthorized(text)
                    self.assertNotIn("UsernameToken", text)

    def test_huge_nonce_refused_before_it_is_kept(self):
        # The size of the nonces seen in an attack on the memory (760 KiB),
        # one just above the bound and the longest taken.
        cases = [("760 KiB", 760 << 10, False), ("129 bytes", 129, False), ("128 bytes", 128, True)]
        for label, size, served in cases:
            with self.subTest(label):
                token = harness.username_token("user", "user", nonce=os.urandom(size))
                status, text = self.dev.post(envelope(GET_RULES, header_extra=token))
                if served:
                    self.assertServed(status, text)
                else:
                    self.assertNotAuthorized(text)
                    self.assertIn("nonce is longer than 128 bytes", fault_codes(text)[2])
        self.assertIn('login of "user" from 127.0.0.1 by UsernameToken refused: nonce too long',
                      self.dev.wsd.read_log())
        self.assertServed(*self.dev.post(envelope(GET_RULES, "user", "user")))

    def test_no_credentials_get_digest_challenge(self):
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=HEADERS)
        self.assertEqual(r.status_code, 401)
        found = challenges(r.headers["WWW-Authenticate"])
        self.assertEqual(sorted(found), ["MD5", "SHA-256"])
        for params in found.values():
            self.assertEqual(params["qop"], "auth")
            self.assertTrue(params["nonce"])
        self.assertNotAuthorized(r.text)
        harness.validate(r.text)

    def test_requests_digest_levels(self):
        cases = [("user", GET_RULES, True), ("user", CREATE_RULE, False), ("operator", GET_RULES, True)]
        for user, body, allowed in cases:
            with self.subTest(user=user, body=body[:20]):
                r = requests.post(self.dev.url, data=envelope(body), headers=HEADERS,
                                  auth=HTTPDigestAuth(user, user))
                if allowed:
                    self.assertServed(r.status_code, r.text)
                else:
                    self.assertNotEqual(r.status_code, 401, "credentials were good, the level is not")
                    self.assertNotAuthorized(r.text)
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=HEADERS,
                          auth=HTTPDigestAuth("user", "wrong"))
        self.assertEqual(r.status_code, 401)
        self.assertNotAuthorized(r.text)

    def test_curl_digest(self):
        r = subprocess.run(["curl", "-s", "--digest", "-u", "user:user", "-H", HEADERS["Content-Type"].join(
            ["Content-Type: ", ""]), "--data-binary", envelope(GET_RULES), "-w", "\n%{http_code}", self.dev.url],
            capture_output=True, text=True, timeout=60)
        body, _, code = r.stdout.rpartition("\n")
        self.assertServed(int(code), body)

    def test_digest_both_algorithms_and_refusals(self):
        uri = "/onvif/services"
        for algorithm in ("MD5", "SHA-256"):
            first = requests.post(self.dev.url, data=envelope(GET_RULES), headers=HEADERS)
            challenge = challenges(first.headers["WWW-Authenticate"])[algorithm]
            nonce = challenge["nonce"]
            forged = nonce[:-1] + ("0" if nonce[-1] != "0" else "1")

            def post(nc, path=uri, nonce=nonce):
                auth = digest_header(algorithm, "user", "user", dict(challenge, nonce=nonce), path, nc=nc)
                r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=dict(HEADERS, Authorization=auth))
                return r.status_code, r.text
            with self.subTest(algorithm):
                self.assertServed(*post(1))
                self.assertServed(*post(2))
            for label, answer in [("nc used again", post(2)), ("digest for another uri", post(3, path="/other")),
                                  ("nonce not issued here", post(4, nonce=forged))]:
                with self.subTest(algorithm=algorithm, case=label):
                    self.assertEqual(answer[0], 401, answer[1])
                    self.assertNotAuthorized(answer[1])


def post_many(port, path, body_of, count, connections=4):
    """Posts body_of(n) for each n below count, over that many kept-alive
    connections at once; returns the answers other than 200, as (n,
    status, text)."""
    refused = []

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for n in range(i, count, connections):
            conn.request("POST", path, body_of(n), HEADERS)
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
            if r.status != 200:
                refused.append((n, r.status, text[:300]))
        conn.close()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return refused


def flood_logins(port, user, password, count, connections=4):
    """Logs in count times (fresh tokens) on a cheap operation; returns how
    many the device took (an operation open to all still reads the token)."""
    return count - len(post_many(port, "/onvif/device_service", lambda n: envelope(DEVICE_TIME, user, password),
                                 count, connections))


class ReplayAtAnyRateTest(DeviceChecks, unittest.TestCase):
    """One user logging in as fast as it can neither outruns the nonce
    memory (the old one kept the last 4096) nor locks the others out."""

    PER_USER = 8192  # a share of its own, to be filled within the test

    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, wsd_settings={"failure_delay_ms": 0,
                                                          "nonce_memory_per_user": cls.PER_USER,
                                                          "nonce_memory_total": 4 * cls.PER_USER})

    def test_captured_token_never_replays(self):
        create = CREATE_RULE.replace("auth-test", "replayed")
        delete = ("<tan:DeleteRules><tan:ConfigurationToken>0</tan:ConfigurationToken>"
                  "<tan:RuleName>replayed</tan:RuleName></tan:DeleteRules>")
        captured = envelope(create, "admin", "admin").encode()
        status, text = self.dev.post(captured)
        self.assertEqual(status, 200, text)
        status, text = self.dev.post(envelope(delete, "admin", "admin"))
        self.assertEqual(status, 200, text)
        done = 0
        for n in (4100, self.PER_USER, 12300):
            done += flood_logins(self.dev.port, "user", "user", n - done) if n > done else 0
            with self.subTest(logins=n):
                status, text = self.dev.post(captured)
                self.assertNotEqual(status, 200, text)
                codes = fault_codes(text)
                self.assertEqual(codes[:2], NOT_AUTHORIZED, text)
                status, text = self.dev.post(envelope(GET_RULES, "admin", "admin"))
                self.assertServed(status, text)
                self.assertNotIn("replayed", text, "the captured CreateRules ran again")
                self.assertServed(*self.dev.post(envelope(GET_RULES, "operator", "operator")))
            done = n
        # Beyond its share, the flooding user is told to wait; the others are not.
        status, text = self.dev.post(envelope(GET_RULES, "user", "user"))
        codes = fault_codes(text)
        self.assertEqual(codes[:2], NOT_AUTHORIZED, text)
        self.assertIn("too many logins of this user within 300 s", codes[2])
        self.assertServed(*self.dev.post(envelope(GET_RULES, "operator", "operator")))
        self.assertServed(*self.dev.post(envelope(GET_RULES, "admin", "admin")))


class FastClientTest(unittest.TestCase):
    """A client signing every request with a fresh token (as zeep and many
    VMSes do), 100 a second for two minutes of the device's clock, at the
    daemon's default nonce memory: every request is served. The tokens'
    Created times are those two minutes (ahead of the device's clock, within
    the window); they are sent as fast as the machine takes them: the
    memory holds the same 12000 entries at the end as after two minutes of
    wall time, none of them expired before then."""

    RATE, SECONDS = 100, 120

    def test_hundred_signed_requests_a_second_for_two_minutes(self):
        settings = {"failure_delay_ms": 0, "nonce_memory_per_user": None, "nonce_memory_total": None}
        with harness.Device(wsd_settings=settings) as dev:
            start = datetime.datetime.now(datetime.timezone.utc)
            count = self.RATE * self.SECONDS
            run = os.urandom(8)

            def signed(n):
                created = (start + datetime.timedelta(seconds=n / self.RATE)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
                return envelope(GET_RULES, header_extra=harness.username_token(
                    "user", "user", created=created, nonce=run + n.to_bytes(8, "big")))
            refused = post_many(dev.port, "/onvif/services", signed, count, connections=8)
            self.assertEqual(refused[:3], [], "%d of %d refused" % (len(refused), count))
            # None was let in by forgetting another: the first and the last
            # are still refused as replays.
            for n in (0, count - 1):
                status, text = dev.post(signed(n))
                self.assertEqual(fault_codes(text)[:2], NOT_AUTHORIZED, text)


class RestartTest(unittest.TestCase):
    """The nonce memory lives in RAM: a token taken before a restart (a
    clean one, or kill -9) would be new to the next run. A token created
    before the daemon started is refused, and a client whose clock lags is
    told so, for no longer than its lag."""

    def refused_before_start(self, dev, data):
        status, text = dev.post(data)
        codes = fault_codes(text)
        self.assertEqual(codes[:2], NOT_AUTHORIZED, text)
        self.assertIn("created before the device started (at ", codes[2])
        self.assertIn("GetSystemDateAndTime", codes[2])
        return re.search(r"started \(at ([^)]+)\)", codes[2]).group(1)

    def test_token_taken_before_a_restart_is_refused_after_it(self):
        with harness.Device(wsd_settings={"failure_delay_ms": 0}) as dev:
            for how in (signal.SIGTERM, signal.SIGKILL):
                with self.subTest("stopped by " + how.name):
                    captured = envelope(GET_RULES, "admin", "admin").encode()
                    status, text = dev.post(captured)
                    self.assertEqual(status, 200, text)
                    self.assertIn("GetRulesResponse", text)
                    dev.wsd.stop(how)
                    dev.wsd.start()
                    self.refused_before_start(dev, captured)
                    status, text = dev.post(envelope(GET_RULES, "admin", "admin"))
                    self.assertEqual(status, 200, text)

            # A client whose clock is a minute behind: refused, told when the
            # device started; its tokens are taken from that time on.
            def token(created):
                return envelope(GET_RULES, header_extra=harness.username_token("operator", "operator",
                                                                               created=created))
            lagging = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).strftime(
                "%Y-%m-%dT%H:%M:%S.%fZ")
            start = self.refused_before_start(dev, token(lagging))
            at = datetime.datetime.strptime(start, "%Y-%m-%dT%H:%M:%S.%fZ")
            just_before = (at - datetime.timedelta(microseconds=1)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            self.assertEqual(self.refused_before_start(dev, token(just_before)), start)
            status, text = dev.post(token(start))
            self.assertEqual(status, 200, text)
            self.assertIn("GetRulesResponse", text)


class LogFloodTest(unittest.TestCase):
    """Repeated warnings from one address: the first of each kind per period,
    then one summary; the log stays small, and the folder it shares with the
    provider's state keeps taking changes."""

    PERIOD_S = 3   # the daemon's default is 60 s; shorter here to see several periods
    BURST = 5
    SECONDS = float(os.environ.get("WSD_LOG_FLOOD_SECONDS", "10"))
    KINDS = ["refused logins", "refused requests", "document type declarations", "malformed requests",
             "refused rules"]

    def test_long_refusal_reason_is_cut(self):
        value = "9" * 150 + "\u00e9" * 150  # the provider quotes it in its reason
        rule = ("<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>"
                "<tan:Rule Name=\"long\" Type=\"tt:CellMotionDetector\"><tt:Parameters>"
                "<tt:SimpleItem Name=\"MinCount\" Value=\"%s\"/></tt:Parameters></tan:Rule></tan:CreateRules>" % value)
        with harness.Device() as dev:
            status, text = dev.post(envelope(rule, "operator", "operator"))
            self.assertNotEqual(status, 200, text)
            line = [l for l in dev.wsd.read_log().splitlines() if "refused CreateRule" in l]
            self.assertEqual(len(line), 1, dev.wsd.read_log()[-2000:])
            self.assertTrue(line[0].endswith("..."), line[0])
            self.assertLess(len(line[0]), 400)
            self.assertIn("9" * 150, line[0])  # (the letters beyond ASCII as the locale shows them)

    def test_flood_gives_bounded_log_with_summaries(self):
        bad_rule = ("<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>"
                    "<tan:Rule Name=\"flood\" Type=\"tt:CellMotionDetector\"><tt:Parameters>"
                    "<tt:SimpleItem Name=\"MinCount\" Value=\"-5\"/></tt:Parameters></tan:Rule></tan:CreateRules>")
        wrong = "wrong-Secret-17"
        requests_of_kind = [
            lambda: envelope(GET_RULES, "admin", wrong),
            lambda: envelope(GET_RULES),
            lambda: envelope(GET_RULES).replace("?>", "?><!DOCTYPE x [<!ENTITY a 'b'>]>", 1),
            lambda: ('<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope">'
                     '<env:Header><a></b></env:Header><env:Body/></env:Envelope>'),
            lambda: envelope(bad_rule, "operator", "operator"),
        ]
        settings = {"failure_delay_ms": 0, "log_period_s": self.PERIOD_S, "log_burst": self.BURST}
        with harness.Device(wsd_settings=settings) as dev:
            before = os.path.getsize(dev.wsd.log)
            provider_before = os.path.getsize(dev.providers[0].log)
            sent = [0] * 4
            stop_at = time.monotonic() + self.SECONDS

            def client(i):
                conn = None
                while time.monotonic() < stop_at:
                    body = requests_of_kind[sent[i] % len(requests_of_kind)]()
                    try:
                        conn = conn or http.client.HTTPConnection("127.0.0.1", dev.port, timeout=30)
                        conn.request("POST", "/onvif/services", body, HEADERS)
                        conn.getresponse().read()
                    except (http.client.HTTPException, OSError):
                        conn.close()
                        conn = None
                    sent[i] += 1
            threads = [threading.Thread(target=client, args=(i,)) for i in range(len(sent))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # The summaries of the last period come when it ends.
            time.sleep(self.PERIOD_S + 1)
            log = dev.wsd.read_log()[before:]
            lines = [line for line in log.splitlines() if line.strip()]
            grown = os.path.getsize(dev.wsd.log) - before
            periods = int(self.SECONDS // self.PERIOD_S) + 2
            # Per kind from one address: BURST lines and one summary per period.
            bound_lines = len(self.KINDS) * periods * (self.BURST + 1)
            print("\nlog flood: %d requests in %.0f s, log grew %d bytes in %d lines (bound %d lines)"
                  % (sum(sent), self.SECONDS, grown, len(lines), bound_lines))
            self.assertGreater(sum(sent), 50 * len(self.KINDS) * periods, "the flood was too thin to show a bound")
            self.assertLessEqual(len(lines), bound_lines, log[-3000:])
            self.assertLess(grown, bound_lines * 400)
            for kind in self.KINDS:
                with self.subTest(kind):
                    self.assertRegex(log, r"\d+ more %s from (127\.0\.0\.1|rule provider \S+) in the last \d+ s"
                                     % kind)
            self.assertNotIn(wrong, log)
            # The provider leaves the refusals' log to the daemon.
            self.assertLess(os.path.getsize(dev.providers[0].log) - provider_before, 4096)
            # The folder the log shares with the provider's state still takes changes.
            create = CREATE_RULE.replace("auth-test", "after-flood")
            status, text = dev.post(envelope(create, "admin", "admin"))
            self.assertEqual(status, 200, text)
            status, text = dev.post(envelope(GET_RULES, "admin", "admin"))
            self.assertIn('Name="after-flood"', text)


DIGEST_ONLY_HA1 = hashlib.sha256(b"hashed:wsd:secret-pass").hexdigest()
USERS = ("admin:Administrator:admin\nuser:User:user\nhashed:User:{digest-sha256}%s\n" % DIGEST_ONLY_HA1)


class FailedLoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = harness.class_device(cls, providers=(), users=USERS,
                                       wsd_settings={"failure_delay_ms": 400, "failure_delay_max_ms": 3000,
                                                     "failure_window_s": 60,
                                                     "digest_nonce_lifetime_s": 2})

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def test_repeated_failures_slow_down_and_are_logged_without_secrets(self):
        wrong = "wrong-Secret-42"
        times = []
        for _ in range(5):
            start = time.monotonic()
            status, text = self.dev.post(envelope(GET_RULES, "admin", wrong))
            times.append(time.monotonic() - start)
            self.assertEqual(fault_codes(text)[:2], NOT_AUTHORIZED)
        self.assertGreater(times[-1], times[0] + 0.8, times)
        self.assertLess(times[-1], 30, times)
        log = self.dev.wsd.read_log()
        self.assertIn('login of "admin" from 127.0.0.1', log)
        self.assertNotIn(wrong, log)
        self.assertNotIn(DIGEST_ONLY_HA1, log)

    def test_digest_only_user(self):
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=HEADERS)
        challenge = challenges(r.headers["WWW-Authenticate"])["SHA-256"]
        auth = digest_header("SHA-256", "hashed", "secret-pass", challenge, "/onvif/services")
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=dict(HEADERS, Authorization=auth))
        self.assertNotIn(r.status_code, (401,), r.text)
        self.assertNotEqual(fault_codes(r.text) and fault_codes(r.text)[:2], NOT_AUTHORIZED, r.text)
        # No password is known for a UsernameToken.
        status, text = self.dev.post(envelope(GET_RULES, "hashed", "secret-pass"))
        self.assertEqual(fault_codes(text)[:2], NOT_AUTHORIZED)


    def test_stale_nonce_gets_fresh_challenge(self):
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=HEADERS)
        challenge = challenges(r.headers["WWW-Authenticate"])["MD5"]
        time.sleep(3)
        auth = digest_header("MD5", "user", "user", challenge, "/onvif/services")
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=dict(HEADERS, Authorization=auth))
        self.assertEqual(r.status_code, 401)
        fresh = challenges(r.headers["WWW-Authenticate"])["MD5"]
        self.assertEqual(fresh.get("stale"), "true")
        self.assertNotEqual(fresh["nonce"], challenge["nonce"])
        auth = digest_header("MD5", "user", "user", fresh, "/onvif/services")
        r = requests.post(self.dev.url, data=envelope(GET_RULES), headers=dict(HEADERS, Authorization=auth))
        self.assertEqual(r.status_code, 200, r.text)


class UsersFileTest(unittest.TestCase):
    def test_users_file_readable_by_others_refused(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="wsd-e2e-")
        try:
            for mode in (0o644, 0o640, 0o604):
                with self.subTest(mode=oct(mode)):
                    wsd = harness.Wsd(folder, "unix:path=" + os.path.join(folder, "no-bus"))
                    os.chmod(wsd.users, mode)
                    with self.assertRaises(RuntimeError) as err:
                        wsd.start()
                    self.assertIn("accessible to others", str(err.exception))
                    self.assertNotIn("admin:Administrator", str(err.exception))
                    wsd.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class LogSettingTest(unittest.TestCase):
    def test_unknown_log_target_refused_at_start(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="wsd-e2e-")
        try:
            wsd = harness.Wsd(folder, "unix:path=" + os.path.join(folder, "no-bus"), extra_settings={"log": "file"})
            with self.assertRaises(RuntimeError) as err:
                wsd.start()
            self.assertIn('setting log: "file" is not auto, journal, syslog or stderr', str(err.exception))
            wsd.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
