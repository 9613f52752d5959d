"""Many clients at once creating, changing, deleting and listing rules under
both configurations: every request answered, no deadlock, no data race (run
against a ThreadSanitizer build with WSD_BUILD_DIR), and at the end the
rules the daemon lists are the ones the provider holds."""

import os
import random
import threading
import time
import unittest

import harness
from harness import NS, envelope

os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=1 exitcode=66")

THREADS = 16
SECONDS = float(os.environ.get("WSD_STRESS_SECONDS", "20"))
TOKENS = ("0", "1")


def segments(seed):
    r = random.Random(seed)
    pts = "".join('<tt:Point x="%.2f" y="%.2f"/>' % (r.uniform(-1, 1), r.uniform(-1, 1)) for _ in range(2))
    return '<tt:Parameters><tt:ElementItem Name="Segments"><tt:Polyline>%s</tt:Polyline></tt:ElementItem>' \
           '</tt:Parameters>' % pts


def rule_body(op, token, name, params):
    return ('<tan:%s><tan:ConfigurationToken>%s</tan:ConfigurationToken>'
            '<tan:Rule Name="%s" Type="tt:LineDetector">%s</tan:Rule></tan:%s>' % (op, token, name, params, op))


def delete_body(token, name):
    return ('<tan:DeleteRules><tan:ConfigurationToken>%s</tan:ConfigurationToken>'
            '<tan:RuleName>%s</tan:RuleName></tan:DeleteRules>' % (token, name))


def get_rules_body(token):
    return '<tan:GetRules><tan:ConfigurationToken>%s</tan:ConfigurationToken></tan:GetRules>' % token


def call(dev, body, timeout=30):
    return dev.post(envelope(body, user="admin", password="admin"), timeout=timeout)


def assert_rules_served(test, dev):
    """The rule operations are served: a rule is created and deleted (a
    not-supported answer fails the test)."""
    for body in (rule_body("CreateRules", "0", "probe", segments(0)), delete_body("0", "probe")):
        status, text = call(dev, body)
        test.assertEqual(status, 200, text)


def canon(params_xml):
    """A rule's parameters as a comparable tree: qualified names, attributes, text."""
    doc = harness.parse('<tt:Parameters xmlns:tt="%s" xmlns:axt="http://www.onvif.org/ver20/analytics">%s'
                        '</tt:Parameters>' % (NS["tt"], params_xml))

    def walk(el):
        return (el.tag, tuple(sorted(el.attrib.items())), (el.text or "").strip(), tuple(walk(c) for c in el))
    return walk(doc)


def daemon_rules(dev, token):
    """{name: (type, canon(parameters))} of GetRules for one token."""
    from lxml import etree
    status, text = call(dev, get_rules_body(token))
    assert status == 200, text
    rules = {}
    for rule in harness.parse(text).iterfind(".//tan:Rule", NS):
        params = rule.find("tt:Parameters", NS)
        inner = "".join(etree.tostring(c).decode() for c in params) if params is not None else ""
        rules[rule.get("Name")] = (rule.get("Type"), canon(inner))
    return rules


def provider_rules(providers, token):
    rules = {}
    for p in providers:
        for tok, name, rtype, params in p.list_rules():
            if str(tok) == token:
                rules[name] = (rtype, canon(params))
    return rules


class StressTest(unittest.TestCase):
    def test_concurrent_rule_changes_keep_daemon_and_provider_in_step(self):
        with harness.Device(providers=({"name": "Sample", "max_rules": 100000},),
                            wsd_settings={"workers": THREADS + 4}) as dev:
            assert_rules_served(self, dev)
            failures = []
            counts = [0] * THREADS
            stop_at = time.monotonic() + SECONDS

            def client(i):
                r = random.Random(i)
                mine = {}   # name -> token, the rules this client holds
                n = 0
                while time.monotonic() < stop_at:
                    action = r.choice(("create", "create", "modify", "delete", "list"))
                    if action != "create" and not mine:
                        action = "create"
                    if action == "create":
                        name, token = "c%d-%d" % (i, n), r.choice(TOKENS)
                        n += 1
                        body = rule_body("CreateRules", token, name, segments(r.random()))
                        mine[name] = token
                    elif action == "modify":
                        name = r.choice(sorted(mine))
                        body = rule_body("ModifyRules", mine[name], name, segments(r.random()))
                    elif action == "delete":
                        name = r.choice(sorted(mine))
                        body = delete_body(mine.pop(name), name)
                    else:
                        body = get_rules_body(r.choice(TOKENS))
                    try:
                        status, text = call(dev, body)
                    except Exception as e:  # no answer at all
                        failures.append((action, repr(e)))
                        return
                    if status != 200:
                        failures.append((action, status, text[:300]))
                    counts[i] += 1

            threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(max(0, stop_at - time.monotonic()) + 60)
            self.assertFalse([t for t in threads if t.is_alive()], "clients still waiting: deadlock?")
            print("\nstress: %d clients, %d requests answered in %d s" % (THREADS, sum(counts), SECONDS))
            self.assertEqual(failures, [])
            self.assertTrue(all(counts), counts)
            for token in TOKENS:
                with self.subTest(token=token):
                    self.assertEqual(daemon_rules(dev, token), provider_rules(dev.providers, token))
            status = dev.wsd.stop()
            log = dev.wsd.read_log()
            self.assertNotIn("WARNING: ThreadSanitizer", log, log[-5000:])
            self.assertNotEqual(status, 66, log[-5000:])


if __name__ == "__main__":
    unittest.main()
