"""scripts/demo as a user runs it: a provider killed with SIGKILL is started
again by the demo on its own, and the daemon, which keeps running, lists
every rule the provider holds again; Ctrl-C then stops everything. The
snapshot shows the scene's walker moving. With --mqtt, the mosquitto_sub
command it prints shows the scene's events."""

import math
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from test_rules import Client, RulesTestBase

DEMO = os.path.join(harness.REPO, "scripts", "demo")
PROVIDER = harness.PROVIDER_PREFIX + "Sample"


class DemoDevice:
    """What test_rules.Client needs of a device: an analytics client."""

    def __init__(self, port):
        self.url = "http://127.0.0.1:%d/onvif/services" % port

    def analytics(self, user=None, password=None, binding="RuleEngineBinding"):
        return harness.analytics_client(self.url, user, password, binding)


def owner_pid(bus_address, name):
    """The process id of the name's owner on the bus, or None."""
    r = subprocess.run(["dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                        "string:" + name], capture_output=True, text=True)
    m = re.search(r"uint32 (\d+)", r.stdout)
    return int(m.group(1)) if r.returncode == 0 and m else None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class DemoCase(RulesTestBase):
    """The demo started in a folder of its own with OPTIONS, stopped after the test."""
    OPTIONS = []

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="wsd-demo-e2e-")
        self.port = harness.free_port()
        self.out = open(os.path.join(self.folder, "demo.out"), "w+")
        # A session of its own, so that Ctrl-C can be sent to the whole group
        # as a terminal would.
        self.demo = subprocess.Popen([DEMO, "--port", str(self.port), "--dir", self.folder] + self.OPTIONS,
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, WSD_BUILD_DIR=harness.BUILD), start_new_session=True)

    def tearDown(self):
        if self.demo.poll() is None:
            os.killpg(self.demo.pid, signal.SIGTERM)
            try:
                self.demo.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.demo.pid, signal.SIGKILL)
                self.demo.wait()
        self.out.close()
        if not os.environ.get("WSD_KEEP_TEST_DIRS"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def output(self):
        self.out.seek(0)
        return self.out.read()


class DemoSupervisionTest(DemoCase):
    def test_killed_provider_comes_back_and_the_daemon_lists_every_rule(self):
        serving = "serving http://127.0.0.1:%d/onvif/services" % self.port
        harness.wait_for(lambda: serving in self.output() or self.demo.poll() is not None, timeout=600,
                         what="the demo")
        self.assertIn(serving, self.output())
        bus = "unix:path=" + os.path.join(self.folder, "bus")
        wsd_pid = int(open(os.path.join(self.folder, "wsd.pid")).read())
        first = owner_pid(bus, PROVIDER)
        self.assertIsNotNone(first)

        operator = Client(DemoDevice(self.port), "operator")
        harness.wait_for(lambda: operator.call("GetSupportedRules", ConfigurationToken="0")[0] == 200 and
                         b"RuleDescription" in operator.call("GetSupportedRules", ConfigurationToken="0")[1],
                         what="the provider's rule types")
        self.assertOk(operator.call("CreateRules", ConfigurationToken="0",
                                    Rule=[operator.line("door"), operator.field("yard")]))
        self.assertOk(operator.call("CreateRules", ConfigurationToken="1", Rule=[operator.line("gate")]))
        before = {t: self.listed(operator, t) for t in ("0", "1")}
        # The demo may hold rules of its own as well: every rule counts.
        self.assertLessEqual({"door", "yard"}, set(before["0"]))
        self.assertLessEqual({"gate"}, set(before["1"]))

        os.kill(first, signal.SIGKILL)
        harness.wait_for(lambda: owner_pid(bus, PROVIDER) not in (None, first), timeout=60,
                         what="the provider to be started again")
        self.assertIn("restarting it in 1 s", self.output())

        def lists_everything():
            return all(self.listed(operator, t) == before[t] for t in before)
        harness.wait_for(lists_everything, timeout=30, what="GetRules to list every rule again")
        self.assertTrue(alive(wsd_pid), "the daemon went away")
        self.assertEqual(int(open(os.path.join(self.folder, "wsd.pid")).read()), wsd_pid)
        self.assertIsNone(self.demo.poll())

        # Ctrl-C stops the demo and all it started.
        second = owner_pid(bus, PROVIDER)
        os.killpg(self.demo.pid, signal.SIGINT)
        self.demo.wait(60)
        deadline = time.monotonic() + 10
        while (alive(wsd_pid) or alive(second)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(wsd_pid), "the daemon outlived the demo")
        self.assertFalse(alive(second), "the provider outlived the demo")


class DemoSceneTest(DemoCase):
    def test_the_snapshot_shows_the_scene_walker_moving(self):
        serving = "serving http://127.0.0.1:%d/onvif/services" % self.port
        harness.wait_for(lambda: serving in self.output() or self.demo.poll() is not None, timeout=600,
                         what="the demo")
        # zeep writes a token's Created in whole seconds, and the daemon
        # refuses tokens created before it started: wait for the second it
        # started in to be over, as the harness does.
        time.sleep(max(0.0, math.ceil(time.time()) - time.time()))
        import requests
        from requests.auth import HTTPDigestAuth
        media, _ = harness.media_client("http://127.0.0.1:%d/onvif/media_service" % self.port, "user", "user")
        uri = media.GetSnapshotUri(ProfileToken="profile_0").Uri
        get = lambda u: requests.get(u, auth=HTTPDigestAuth("user", "user"), timeout=10).content  # noqa: E731
        still = get(uri.split("?")[0])
        seen = set()
        harness.wait_for(lambda: seen.add(get(uri)) or len(seen - {still}) >= 3, timeout=30,
                         what="the walker in three places")
        self.assertTrue(all(image[:3] == b"\xff\xd8\xff" for image in seen))
        self.assertEqual(get(uri.replace("configuration=0", "configuration=1")), still)  # no walker there


class DemoMqttTest(DemoCase):
    OPTIONS = ["--mqtt"]

    def test_the_printed_command_shows_the_scene_events(self):
        serving = "serving http://127.0.0.1:%d/onvif/services" % self.port
        harness.wait_for(lambda: serving in self.output() or self.demo.poll() is not None, timeout=600,
                         what="the demo")
        line = [ln for ln in self.output().splitlines() if "mosquitto_sub " in ln]
        self.assertTrue(line, self.output())
        command = shlex.split(line[0][line[0].index("mosquitto_sub "):])
        port = int(command[command.index("-p") + 1])
        sub = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            # The scene's walker crosses the line every few seconds.
            for got in sub.stdout:
                if "/onvif-ej/RuleEngine/LineDetector/Crossed/&" in got:
                    break
            self.assertIn('"Rule":"Centre line"', got)
        finally:
            sub.kill()
            sub.wait()
        # Ctrl-C stops the broker too.
        os.killpg(self.demo.pid, signal.SIGINT)
        self.demo.wait(60)

        def closed():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return False
            except OSError:
                return True
        harness.wait_for(closed, timeout=10, what="the demo's broker to stop")


if __name__ == "__main__":
    unittest.main()
