"""Test harness: starts a private D-Bus bus, the sample rule provider and the
wsd daemon with the analytics module in a temporary folder on a free
loopback port, and gives ONVIF clients (python3-zeep with the official WSDL,
loaded offline) and raw HTTP access to it.

A device fails the test that used it when, at its end, the daemon or a
provider exited non-zero after being asked to stop (SIGTERM or SIGINT),
died of a crash signal on its own, or wrote a sanitizer report to its log;
the test's folder is then kept and named in the failure."""

import base64
import contextlib
import datetime
import getpass
import hashlib
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("WSD_BUILD_DIR", os.path.join(REPO, "build"))
# ONVIF's WSDL/XSD set: reference data the project does not carry
# (tests/reference-set.txt says what it holds and where to get it).
WSDL_DIR = os.environ.get("ONVIF_WSDL_DIR") or os.path.join(os.path.dirname(REPO), "shared", "onvif-wsdl")
REFERENCE_LIST = os.path.join(REPO, "tests", "reference-set.txt")
# How a test that needs the set says so when it is missing (scripts/test
# counts these skips).
NEEDS_REFERENCE_SET = "needs ONVIF's WSDL/XSD set"
ANALYTICS_WSDL = os.path.join(WSDL_DIR, "ver20", "analytics", "wsdl", "analytics.wsdl")
DEVICE_WSDL = os.path.join(WSDL_DIR, "ver10", "device", "wsdl", "devicemgmt.wsdl")
MEDIA_WSDL = os.path.join(WSDL_DIR, "ver10", "media", "wsdl", "media.wsdl")
MEDIA2_WSDL = os.path.join(WSDL_DIR, "ver20", "media", "wsdl", "media.wsdl")
NODE_CLIENTS = os.path.join(REPO, "tests", "e2e", "node")
EVENT_WSDL = os.path.join(WSDL_DIR, "ver10", "events", "wsdl", "event.wsdl")

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "tan": "http://www.onvif.org/ver20/analytics/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "ter": "http://www.onvif.org/ver10/error",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "wstop": "http://docs.oasis-open.org/wsn/t-1",
    "tns1": "http://www.onvif.org/ver10/topics",
}

# The rule providers' D-Bus contract (names and introspection XML), as the
# library and the sample provider are built from it.
PROVIDER_XML_FILE = os.path.join(REPO, "dbus", "rule-provider.xml")


def _provider_contract():
    import xml.etree.ElementTree as ET
    node = ET.parse(PROVIDER_XML_FILE).getroot()
    ifaces = [i.get("name") for i in node.iter("interface")]
    prefix = [a.get("value") for a in node.iter("annotation") if a.get("name").endswith(".BusNamePrefix")]
    return (node.get("name"), prefix[0], next(i for i in ifaces if "RuleProvider" in i),
            next(i for i in ifaces if "Simulation" in i))


PROVIDER_PATH, PROVIDER_PREFIX, PROVIDER_IFACE, SIMULATION_IFACE = _provider_contract()

# Wrap commands (e.g. "valgrind --leak-check=full --error-exitcode=99") for
# the daemon when WSD_WRAPPER is set, for the providers when
# WSD_PROVIDER_WRAPPER is.
WRAPPER = os.environ.get("WSD_WRAPPER", "").split()
PROVIDER_WRAPPER = os.environ.get("WSD_PROVIDER_WRAPPER", "").split()

# What AddressSanitizer, ThreadSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer write at the start of a report.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:")
# Signals a process dies of when it crashes (the sanitizers abort).
CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL)
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)
# The file in a device's folder that lists what went wrong (the folder is kept).
KEPT_MARK = "FAILED"


def binary(*parts):
    return os.path.join(BUILD, *parts)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError("timed out waiting for " + what)


def rss_kib(pid):
    """The resident memory of a process, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def small_tmpfs(test, path, size="256k"):
    """A tmpfs of its own mounted at path while the block runs, so that a
    test can make it read-only or fill it (tests run as root, where file
    modes do not stop writes)."""
    os.makedirs(path, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path],
                      capture_output=True).returncode != 0:
        test.skipTest("cannot mount a tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], capture_output=True)


@contextlib.contextmanager
def unwritable(path, how):
    """The tmpfs at path remounted read-only (how "read-only") or filled
    ("full") while the block runs, then writable again."""
    filler = os.path.join(path, "filler")
    if how == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", path], check=True)
    else:
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=4k"], capture_output=True)
    try:
        yield
    finally:
        if how == "read-only":
            subprocess.run(["mount", "-o", "remount,rw", path], check=True)
        else:
            os.unlink(filler)


def _open_log(path):
    return open(path, "ab", buffering=0)


def _stop(proc, sig=signal.SIGTERM, timeout=10):
    """Stops a process with sig (killing it after timeout seconds); returns
    (exit status, whether it was still running when asked)."""
    if proc is None:
        return None, False
    if proc.poll() is not None:
        return proc.returncode, False
    proc.send_signal(sig)
    if sig not in (signal.SIGKILL, signal.SIGSTOP):
        try:
            os.kill(proc.pid, signal.SIGCONT)  # a stopped process takes the signal only when continued
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.returncode, True


def _exit_problem(what, status, asked, sig):
    """What is wrong with how a process ended, or None."""
    if status is None or status == 0:
        return None
    if asked and sig in STOP_SIGNALS:
        if status < 0:
            return "%s did not stop on %s: ended by signal %d" % (what, signal.Signals(sig).name, -status)
        return "%s exited with status %d after %s" % (what, status, signal.Signals(sig).name)
    if not asked and status < 0 and -status in CRASH_SIGNALS:
        return "%s died of %s" % (what, signal.Signals(-status).name)
    return None


def sanitizer_reports(path):
    """The lines of a log that start a sanitizer report."""
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f if any(r in line for r in SANITIZER_REPORTS)]
    except FileNotFoundError:
        return []


def _tail(path, size=4000):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - size))
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


class Bus:
    """A private dbus-daemon."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "bus")
        self.address = "unix:path=" + self.socket
        self.proc = None

    def start(self):
        conf = os.path.join(self.folder, "bus.conf")
        with open(conf, "w") as f:
            f.write(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n" % self.address)
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.socket), what="the bus")
        return self

    def stop(self):
        _stop(self.proc)
        self.proc = None

    def name_has_owner(self, name):
        r = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           capture_output=True, text=True)
        return r.returncode == 0 and "boolean true" in r.stdout


class Provider:
    """The sample rule provider on a bus."""

    def __init__(self, bus, folder, name="Sample", types=None, max_rules=None, simulate=False, scene=None):
        self.bus = bus
        self.simulate = simulate
        self.scene = scene
        self.name = name
        self.state = os.path.join(folder, "provider-%s.state" % name)
        self.types = types
        self.max_rules = max_rules
        self.log = os.path.join(folder, "provider-%s.log" % name)
        self.proc = None
        self.problems = []

    @property
    def bus_name(self):
        return PROVIDER_PREFIX + self.name

    def start(self):
        cmd = [binary("providers", "sample-provider"), "--bus", self.bus.address, "--state", self.state,
               "--name", self.name]
        if self.types:
            cmd += ["--types", ",".join(self.types)]
        if self.max_rules is not None:
            cmd += ["--max-rules", str(self.max_rules)]
        if self.simulate:
            cmd += ["--simulate"]
        if self.scene:
            cmd += ["--scene", self.scene]
        # the device's media configuration, as the daemon reads it (Wsd)
        media_conf = os.path.join(self.bus.folder, "root", "etc", "ws", "onvif", "media", "media.conf")
        if os.path.exists(media_conf):
            cmd += ["--media-conf", media_conf]
        self.proc = subprocess.Popen(PROVIDER_WRAPPER + cmd, stdout=_open_log(self.log), stderr=subprocess.STDOUT)
        wait_for(lambda: self.bus.name_has_owner(self.bus_name) or self.proc.poll() is not None,
                 what="the provider on the bus")
        if self.proc.poll() is not None:
            raise RuntimeError("provider exited: " + open(self.log).read())
        return self

    def stop(self, sig=signal.SIGTERM):
        proc, self.proc = self.proc, None
        status, asked = _stop(proc, sig)
        problem = _exit_problem("provider %s" % self.name, status, asked, sig)
        if problem:
            self.problems.append(problem)
        return status

    def check(self):
        """What went wrong with this provider so far (its exits and its log)."""
        return self.problems + ["provider %s: %s" % (self.name, line) for line in sanitizer_reports(self.log)]

    def move_object(self, token, object_id, x, y):
        """Moves an object in front of the provider's rules (needs simulate)."""
        from gi.repository import Gio, GLib
        conn = Gio.DBusConnection.new_for_address_sync(
            self.bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            conn.call_sync(self.bus_name, PROVIDER_PATH, SIMULATION_IFACE,
                           "MoveObject", GLib.Variant("(isdd)", (token, object_id, x, y)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        finally:
            conn.close_sync(None)

    def list_rules(self):
        """The rules the provider holds: a list of (token, name, type, parameters)."""
        from gi.repository import Gio, GLib  # noqa: F401  (python3-gi)
        conn = Gio.DBusConnection.new_for_address_sync(
            self.bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            reply = conn.call_sync(self.bus_name, PROVIDER_PATH, PROVIDER_IFACE,
                                   "ListRules", None, None, Gio.DBusCallFlags.NONE, 5000, None)
            return [tuple(r) for r in reply.unpack()[0]]
        finally:
            conn.close_sync(None)


class Wsd:
    """The wsd daemon with the analytics module."""

    def __init__(self, folder, bus_address, port=None, extra_settings=None, users=None, wrapper=None):
        self.folder = folder
        self.wrapper = wrapper  # a command the daemon runs under (None: WRAPPER)
        self.bus_address = bus_address
        self.port = port or free_port()
        self.extra = extra_settings or {}
        self.proc = None
        self.problems = []
        self.log = os.path.join(folder, "wsd.log")
        root = os.path.join(folder, "root", "etc", "ws", "onvif", "media")
        os.makedirs(root, exist_ok=True)
        shutil.copy(os.path.join(REPO, "demo", "media.conf"), root)
        self.users = os.path.join(folder, "users")
        if users is None:
            shutil.copy(os.path.join(REPO, "demo", "users"), self.users)
        else:
            with open(self.users, "w") as f:
                f.write(users)
        os.chmod(self.users, 0o600)

    def write_settings(self):
        ready = os.path.join(self.folder, "wsd.ready")
        settings = {
            "port": str(self.port),
            "root": os.path.join(self.folder, "root"),
            "users": self.users,
            "modules": ";".join([binary("analytics_service", "tan_service.so"), binary("events", "tev_service.so"),
                                 binary("media", "trt_service.so"), binary("media2", "tr2_service.so")]),
            "ready_file": ready,
            "state_dir": os.path.join(self.folder, "state"),
            # Load tests and benchmarks log in hundreds of times a second as one
            # user, each request with a fresh token: room for all of them in the
            # nonce memory (the tests of its limits set their own).
            "nonce_memory_per_user": 1 << 20,
            "nonce_memory_total": 1 << 22,
        }
        settings.update({k: str(v) for k, v in self.extra.items()})
        # A setting given as None is left out: the daemon's default holds.
        settings = {k: v for k, v in settings.items() if v != "None"}
        path = os.path.join(self.folder, "wsd.conf")
        with open(path, "w") as f:
            f.write("[wsd]\n")
            for k, v in settings.items():
                f.write("%s=%s\n" % (k, v))
            with open(os.path.join(REPO, "demo", "device.conf")) as device:
                f.write(device.read())
        return path, ready

    def start(self, wait=True):
        conf, ready = self.write_settings()
        if os.path.exists(ready):
            os.unlink(ready)
        env = dict(os.environ, ANALYTICS_DBUS_ADDRESS=self.bus_address)
        env.setdefault("ANALYTICS_DBUS_TIMEOUT_MS", "3000")
        wrapper = WRAPPER if self.wrapper is None else self.wrapper
        self.proc = subprocess.Popen(wrapper + [binary("host", "wsd"), "--config", conf], env=env,
                                     stdout=_open_log(self.log), stderr=subprocess.STDOUT)
        if wait:
            wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, timeout=60, what="wsd")
            if self.proc.poll() is not None:
                raise RuntimeError("wsd exited: " + open(self.log, errors="replace").read())
            # The daemon refuses UsernameTokens created before it started, and
            # zeep writes Created in whole seconds: its tokens are taken once
            # the second the daemon started in is over.
            time.sleep(max(0.0, math.ceil(time.time()) - time.time()))
        return self

    def stop(self, sig=signal.SIGTERM):
        """Stops the daemon; returns its exit status (None when not started)."""
        proc, self.proc = self.proc, None
        status, asked = _stop(proc, sig, timeout=30)
        problem = _exit_problem("wsd", status, asked, sig)
        if problem:
            self.problems.append(problem)
        return status

    def check(self):
        """What went wrong with the daemon so far (its exits and its log)."""
        return self.problems + ["wsd: " + line for line in sanitizer_reports(self.log)]

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Mosquitto:
    """A mosquitto MQTT broker on free loopback ports, one per listener (each
    listener's own configuration lines, e.g. "protocol websockets\n"), its
    configuration and log in `folder`. Anonymous clients, nothing kept."""

    def __init__(self, folder, listeners=("",)):
        self.listeners = list(listeners)
        self.conf = os.path.join(folder, "mosquitto.conf")
        self.log = os.path.join(folder, "mosquitto.log")
        self.proc = None
        self.started = False
        self._configure()

    def _configure(self):
        self.ports = [free_port() for _ in self.listeners]
        self.port = self.ports[0]
        with open(self.conf, "w") as f:
            # Started as root it would become the mosquitto user, who cannot
            # read the test's folder: it stays the user that runs the test.
            f.write("user %s\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                    % getpass.getuser())
            for port, extra in zip(self.ports, self.listeners):
                f.write("listener %d 127.0.0.1\n%s" % (port, extra))

    def start(self):
        """Starts the broker. The first start takes other ports when one of
        them is taken meanwhile (its websocket listeners cannot bind a port
        a connection of this machine still holds); later starts keep them."""
        for attempt in range(5):
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf, "-v"], stdout=_open_log(self.log),
                                         stderr=subprocess.STDOUT)
            wait_for(lambda: self._listening() or self.proc.poll() is not None, what="mosquitto")
            if self.proc.poll() is None:
                self.started = True
                return self
            if self.started:
                break
            self._configure()
        raise RuntimeError("mosquitto exited: " + open(self.log, errors="replace").read())

    def _listening(self):
        try:
            for port in self.ports:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc:
            _stop(self.proc)
            self.proc = None


class Device:
    """Bus, sample provider(s) and daemon together. Use as a context manager."""

    def __init__(self, providers=({"name": "Sample"},), wsd_settings=None, users=None, folder=None,
                 wsd_wrapper=None):
        self._closed = False
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="wsd-e2e-")
        self.bus = Bus(self.folder)
        self.providers = [Provider(self.bus, self.folder, **p) for p in providers]
        self.wsd = Wsd(self.folder, self.bus.address, extra_settings=wsd_settings, users=users,
                       wrapper=wsd_wrapper)

    def __enter__(self):
        try:
            self.bus.start()
            for p in self.providers:
                p.start()
            self.wsd.start()
            self.wait_providers()
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        """Stops everything; raises AssertionError (keeping the folder) when
        the daemon or a provider ended badly or reported a sanitizer error.
        A second call does nothing."""
        if self._closed:
            return
        self._closed = True
        self.wsd.stop()
        for p in self.providers:
            p.stop()
        self.bus.stop()
        problems = self.wsd.check() + [line for p in self.providers for line in p.check()]
        if problems:
            with open(os.path.join(self.folder, KEPT_MARK), "w") as f:
                f.write("\n".join(problems) + "\n")
            logs = [self.wsd.log] + [p.log for p in self.providers]
            raise AssertionError("\n".join(
                ["the device ended badly (its folder is kept: %s):" % self.folder] + problems +
                ["--- end of %s:\n%s" % (os.path.basename(log), _tail(log)) for log in logs if os.path.exists(log)]))
        if self._own_folder and not os.environ.get("WSD_KEEP_TEST_DIRS"):
            shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def port(self):
        return self.wsd.port

    @property
    def url(self):
        return "http://127.0.0.1:%d/onvif/services" % self.port

    @property
    def device_url(self):
        return "http://127.0.0.1:%d/onvif/device_service" % self.port

    def wait_providers(self, timeout=10):
        """Waits until the daemon lists the supported rules of every running provider."""
        if not any(p.proc for p in self.providers):
            return
        body = '<tan:GetSupportedRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetSupportedRules>'

        def ready():
            status, text = self.post(envelope(body, user="admin", password="admin"))
            return status == 200 and "RuleDescription" in text
        try:
            wait_for(ready, timeout=timeout, what="the providers to be discovered")
        except TimeoutError:
            pass  # operations not yet served, or no provider with rules

    def post(self, data, path="/onvif/services", headers=None, timeout=30):
        """Posts raw bytes; returns (HTTP status, body text)."""
        if isinstance(data, str):
            data = data.encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method="POST")
        req.add_header("Content-Type", "application/soap+xml; charset=utf-8")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")

    def analytics(self, user=None, password=None, binding="RuleEngineBinding", url=None):
        return analytics_client(url or self.url, user, password, binding)

    def device(self, user=None, password=None, url=None):
        return device_client(url or self.device_url, user, password)

    @property
    def media_url(self):
        return "http://127.0.0.1:%d/onvif/media_service" % self.port

    def media(self, user=None, password=None, url=None):
        return media_client(url or self.media_url, user, password)

    @property
    def media2_url(self):
        return "http://127.0.0.1:%d/onvif/media2_service" % self.port

    def media2(self, user=None, password=None, url=None):
        return media2_client(url or self.media2_url, user, password)

    @property
    def event_url(self):
        return "http://127.0.0.1:%d/onvif/event_service" % self.port

    def events(self, user=None, password=None, binding="EventBinding", url=None):
        return event_client(url or self.event_url, user, password, binding)


# --- SOAP helpers -----------------------------------------------------------

def username_token(user, password, created=None, nonce=None):
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return (
        '<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"'
        ' xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
        '<wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
        '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0'
        '#PasswordDigest">%s</wsse:Password>'
        '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0'
        '#Base64Binary">%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security>'
        % (user, digest, base64.b64encode(nonce).decode(), created))


def envelope(body, user=None, password=None, header_extra=""):
    header = username_token(user, password) if user else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:tan="http://www.onvif.org/ver20/analytics/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
            ' xmlns:tds="http://www.onvif.org/ver10/device/wsdl">'
            '<env:Header>%s%s</env:Header><env:Body>%s</env:Body></env:Envelope>' % (header, header_extra, body))


def parse(text):
    from lxml import etree
    return etree.fromstring(text.encode() if isinstance(text, str) else text)


def fault_codes(text):
    """(code, [subcodes...], reason) of a SOAP fault response, or None."""
    doc = parse(text)
    fault = doc.find(".//env:Body/env:Fault", NS)
    if fault is None:
        return None

    def qname(el):
        value = el.text.strip()
        prefix, _, local = value.rpartition(":")
        return "{%s}%s" % (el.nsmap.get(prefix or None, ""), local)
    code_el = fault.find("env:Code", NS)
    code = qname(code_el.find("env:Value", NS))
    subs = []
    sub = code_el.find("env:Subcode", NS)
    while sub is not None:
        subs.append(qname(sub.find("env:Value", NS)))
        sub = sub.find("env:Subcode", NS)
    reason = fault.findtext("env:Reason/env:Text", default="", namespaces=NS)
    return code, subs, reason


def q(prefix, local):
    return "{%s}%s" % (NS[prefix], local)


# --- Offline WSDL/schema loading --------------------------------------------

def reference_set_missing():
    """The first file of ONVIF's WSDL/XSD set that is not there, or None."""
    with open(REFERENCE_LIST) as f:
        for line in f:
            name = line.strip()
            if name and not name.startswith("#") and not os.path.exists(os.path.join(WSDL_DIR, name)):
                return os.path.join(WSDL_DIR, name)
    return None


def need_reference_set():
    """Skips the test (or the test class, from setUpClass) when ONVIF's
    WSDL/XSD set is missing: what it checks cannot be checked without."""
    missing = reference_set_missing()
    if missing:
        raise unittest.SkipTest("%s (no %s)" % (NEEDS_REFERENCE_SET, missing))


def _url_map():
    need_reference_set()
    mapping = {}
    with open(os.path.join(WSDL_DIR, "urls.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            url, local = line.rstrip("\n").split("\t")
            mapping[url] = os.path.join(WSDL_DIR, local)
    return mapping


def _offline_transport():
    import zeep.transports

    class OfflineTransport(zeep.transports.Transport):
        def load(self, url):
            mapped = _url_map().get(url)
            if mapped:
                with open(mapped, "rb") as f:
                    return f.read()
            if url.startswith("http://") or url.startswith("https://"):
                raise IOError("no offline copy of " + url)
            return super().load(url)
    return OfflineTransport()


_clients = {}


def _client(wsdl, user, password):
    need_reference_set()
    import zeep
    from zeep.wsse.username import UsernameToken
    wsse = UsernameToken(user, password, use_digest=True) if user else None
    key = (wsdl, user, password)
    if key not in _clients:  # the event WSDL takes a while to load
        _clients[key] = zeep.Client(wsdl, transport=_offline_transport(), wsse=wsse)
    cached = _clients[key]
    return zeep.Client(cached.wsdl, transport=cached.transport, wsse=wsse)


def analytics_client(url, user=None, password=None, binding="RuleEngineBinding"):
    client = _client(ANALYTICS_WSDL, user, password)
    return client.create_service("{%s}%s" % (NS["tan"], binding), url), client


def device_client(url, user=None, password=None):
    client = _client(DEVICE_WSDL, user, password)
    return client.create_service("{%s}DeviceBinding" % NS["tds"], url), client


def media_client(url, user=None, password=None):
    client = _client(MEDIA_WSDL, user, password)
    return client.create_service("{%s}MediaBinding" % NS["trt"], url), client


def media2_client(url, user=None, password=None):
    client = _client(MEDIA2_WSDL, user, password)
    return client.create_service("{%s}Media2Binding" % NS["tr2"], url), client


def node_client(*args, timeout=60):
    """Runs tests/e2e/node/clients.js; returns its JSON answer, or None when
    node or the npm clients are not installed."""
    import json
    if not shutil.which("node") or not os.path.isdir(os.path.join(NODE_CLIENTS, "node_modules", "onvif")):
        return None
    r = subprocess.run(["node", os.path.join(NODE_CLIENTS, "clients.js")] + [str(a) for a in args],
                       capture_output=True, text=True, timeout=timeout)
    lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError("node client gave no answer: " + r.stdout + r.stderr)
    return json.loads(lines[-1])
def event_client(url, user=None, password=None, binding="EventBinding"):
    client = _client(EVENT_WSDL, user, password)
    return client.create_service("{%s}%s" % (NS["tev"], binding), url), client


_schema = None


def _foreign_wildcards(text):
    """Wildcards of the schema text take only foreign elements, except a
    wildcard that is alone in its sequence (no element beside it to be
    confused with), such as the content of tt:ElementItem."""
    from lxml import etree
    xs = "{http://www.w3.org/2001/XMLSchema}"
    doc = etree.fromstring(text.encode())
    for wildcard in doc.iter(xs + "any"):
        if wildcard.get("namespace") not in ("##any", "##targetNamespace"):
            continue
        parent = wildcard.getparent()
        if parent.tag == xs + "sequence" and len([c for c in parent if isinstance(c.tag, str)]) == 1:
            continue
        wildcard.set("namespace", "##other")
    return etree.tostring(doc).decode()


def schema():
    """The official ONVIF schema with the analytics and device WSDL types, for validation."""
    global _schema
    if _schema is not None:
        return _schema
    need_reference_set()
    from lxml import etree
    mapping = _url_map()

    xml_xsd = os.path.join(WSDL_DIR, "external", "xml.xsd")

    class Resolver(etree.Resolver):
        def resolve(self, url, pubid, context):
            if url in mapping:
                if mapping[url].endswith("soap-envelope.xsd"):
                    # The envelope schema uses xml:lang without importing it.
                    with open(mapping[url]) as f:
                        text = f.read()
                    head = text.index(">", text.index("<xs:schema")) + 1
                    text = (text[:head] + '<xs:import namespace="http://www.w3.org/XML/1998/namespace"'
                            ' schemaLocation="%s"/>' % xml_xsd + text[head:])
                    return self.resolve_string(text, context)
                return self.resolve_filename(mapping[url], context)
            path = url[7:] if url.startswith("file://") else url
            if path.startswith(WSDL_DIR) and path.endswith(".xsd") and os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                # libxml2 refuses the ONVIF schema's open content models (a
                # wildcard beside optional elements of the same namespace) as
                # not deterministic; for checking our answers, wildcards take
                # only foreign elements.
                text = _foreign_wildcards(text)
                return self.resolve_string(text, context, base_url=path)
            return None
    parser = etree.XMLParser()
    parser.resolvers.add(Resolver())
    imports = []
    tt_wrapper = os.path.join(tempfile.mkdtemp(prefix="wsd-schema-"), "tt.xsd")
    with open(tt_wrapper, "w") as f:
        f.write('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="%s"'
                ' elementFormDefault="qualified">' % NS["tt"])
        for name in ("onvif.xsd", "metadatastream.xsd"):
            f.write('<xs:include schemaLocation="%s"/>' % os.path.join(WSDL_DIR, "ver10", "schema", name))
        f.write("</xs:schema>")
    for wsdl in (ANALYTICS_WSDL, DEVICE_WSDL, EVENT_WSDL, MEDIA_WSDL, MEDIA2_WSDL):
        doc = etree.parse(wsdl, parser)
        for i, sch in enumerate(doc.iterfind(".//{http://www.w3.org/2001/XMLSchema}schema")):
            # Each embedded schema goes to a file beside its WSDL's relative imports' base.
            text = etree.tostring(sch)
            tmpdir = tempfile.mkdtemp(prefix="wsd-schema-")
            sub = os.path.join(tmpdir, os.path.relpath(os.path.dirname(wsdl), WSDL_DIR))
            os.makedirs(sub, exist_ok=True)
            path = os.path.join(sub, "embedded%d.xsd" % i)
            # Relative schemaLocations in the WSDL point into the official folder.
            sdoc = etree.fromstring(text)
            seen = set()
            for imp in list(sdoc.iterfind("{http://www.w3.org/2001/XMLSchema}import")):
                ns, loc = imp.get("namespace"), imp.get("schemaLocation")
                if ns == NS["tt"]:
                    # The ONVIF schema namespace spans several documents: one wrapper includes them all.
                    loc = tt_wrapper
                elif loc and not loc.startswith("http"):
                    loc = os.path.normpath(os.path.join(os.path.dirname(wsdl), loc))
                if ns in seen:
                    sdoc.remove(imp)
                    continue
                seen.add(ns)
                imp.set("schemaLocation", loc)
            with open(path, "wb") as f:
                f.write(etree.tostring(sdoc))
            imports.append((sdoc.get("targetNamespace"), path))
    root = ['<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">']
    for ns, path in imports:
        root.append('<xs:import namespace="%s" schemaLocation="%s"/>' % (ns, path))
    root.append('<xs:import namespace="%s" schemaLocation="%s"/>' % (
        "http://www.w3.org/2003/05/soap-envelope", "https://www.w3.org/2003/05/soap-envelope"))
    root.append('<xs:import namespace="http://www.onvif.org/ver20/analytics" schemaLocation="%s"/>'
                % os.path.join(WSDL_DIR, "ver20", "analytics", "rules.xsd"))
    root.append('<xs:import namespace="http://docs.oasis-open.org/wsrf/r-2" schemaLocation="%s"/>'
                % "http://docs.oasis-open.org/wsrf/r-2.xsd")
    root.append("</xs:schema>")
    _schema = etree.XMLSchema(etree.fromstring("".join(root).encode(), parser))
    return _schema


def validate(text):
    """Validates a whole SOAP response (envelope and body content) against the official schema;
    raises lxml.etree.DocumentInvalid on error. Without ONVIF's WSDL/XSD set
    the answer is parsed only, and counted as not validated."""
    from lxml import etree
    doc = parse(text)
    if reference_set_missing():
        note_not_checked("an answer not validated against ONVIF's schema")
        return
    schema().assertValid(etree.ElementTree(doc))


def note_not_checked(what):
    """Counts a check left out for want of ONVIF's WSDL/XSD set: a line in
    the file WSD_NOT_CHECKED names (scripts/test sums them up)."""
    path = os.environ.get("WSD_NOT_CHECKED")
    if path:
        with open(path, "a") as f:
            f.write(what + "\n")


def class_device(cls, device=None, **kwargs):
    """Starts device (by default a Device(**kwargs)) for the test class cls
    and stops it in a class cleanup, which runs even when the rest of
    setUpClass fails."""
    dev = (device or Device(**kwargs)).__enter__()
    cls.addClassCleanup(dev.__exit__, None, None, None)
    return dev


class DeviceCase(unittest.TestCase):
    """One device for the tests of a class; raw() checks an answer against the
    schema, assertFault() the first two codes of a fault."""

    @classmethod
    def setUpClass(cls):
        cls.dev = class_device(cls)

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def raw(self, client, call):
        with client.settings(raw_response=True):
            reply = call()
        self.assertEqual(reply.status_code, 200, reply.content)
        validate(reply.content)
        return parse(reply.content)

    def assertFault(self, text, expected):
        codes = fault_codes(text)
        self.assertIsNotNone(codes, text)
        self.assertEqual(codes[:2], expected, text)
