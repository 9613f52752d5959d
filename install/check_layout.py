"""Installs the build into a temporary DESTDIR and checks what lands where:
the programs, the modules and their access policies in the module folder
the settings name, settings,
D-Bus policy, systemd units (systemd-analyze verify), headers and pkg-config
files; then runs the installed daemon, which must find its module in the
module folder alone, and builds a module against the installed headers.
Reads the expected paths from $WSD_LAYOUT (layout.json in the build tree)."""

import configparser
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

L = json.load(open(os.environ["WSD_LAYOUT"]))
CROSS = L["cross"].upper() in ("TRUE", "ON", "1", "YES")
sys.path.insert(0, os.path.join(L["source"], "tests", "e2e"))
import harness  # noqa: E402  (private bus, free port, SOAP envelopes)


def unit(path):
    """A unit file as {section: {key: [values...]}}."""
    sections, cur = {}, None
    with open(path) as f:
        lines = f.readlines()
    for line in lines:
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            cur = sections.setdefault(line.strip("[]"), {})
            continue
        k, _, v = line.partition("=")
        cur.setdefault(k, []).append(v)
    return sections


# A process as another account (the policy test): setpriv from util-linux.
def as_uid(uid, argv):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


# Listens on a bus for every signal it may receive, prints "ready" once its
# match is in place, then each signal's interface.member, until a Marker.
SIGNAL_LISTENER = r"""
import os
import sys
from gi.repository import Gio, GLib
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
loop = GLib.MainLoop()
def seen(conn, sender, path, iface, member, params):
    print(iface + "." + member, flush=True)
    if member == "Marker":
        os._exit(0)
c.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE, seen)
c.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None, None, 0, -1, None)
print("ready", flush=True)
loop.run()
"""

# Sends a provider's RuleEvent, then a Marker, on one connection.
SIGNAL_SENDER = r"""
import sys
from gi.repository import Gio, GLib
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
c.emit_signal(None, "/org/wsd/Analytics/RuleProvider", "org.wsd.Analytics.RuleProvider1", "RuleEvent",
              GLib.Variant("(i)", (0,)))
c.emit_signal(None, "/", "org.example.Test", "Marker", None)
c.flush_sync(None)
"""


class Layout(unittest.TestCase):
    """The tree `cmake --install` makes in a DESTDIR. check_package.py runs
    the same checks on the tree the Debian packages make (install_tree)."""

    @classmethod
    def install_tree(cls, dest):
        r = subprocess.run([L["cmake"], "--install", L["build"]], env=dict(os.environ, DESTDIR=dest),
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="wsd-install-")
        try:
            cls.install_tree(cls.dest)
        except BaseException:
            shutil.rmtree(cls.dest, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def at(self, path):
        return self.dest + path

    # Folders what is installed may land in, besides the package's own
    # (check_package.py adds dpkg's and the accounts').
    extra_roots = ()

    def test_files_and_modes(self):
        so = ".so." + L["soversion"]
        table = [
            (L["sbindir"] + "/wsd", "program"),
            (L["bindir"] + "/onvif-analytics", "program"),
            (L["libexecdir"] + "/sample-provider", "program"),
            (L["moduledir"] + "/tan_service.so", "file"),
            (L["moduledir"] + "/tan_service.policy", "file"),
            (L["moduledir"] + "/tev_service.so", "file"),
            (L["moduledir"] + "/tev_service.policy", "file"),
            (L["moduledir"] + "/trt_service.so", "file"),
            (L["moduledir"] + "/trt_service.policy", "file"),
            (L["moduledir"] + "/tr2_service.so", "file"),
            (L["moduledir"] + "/tr2_service.policy", "file"),
            (L["privlibdir"] + "/libwsd" + so, "file"),
            (L["privlibdir"] + "/libanalytics" + so, "file"),
            (L["privlibdir"] + "/libwsd.so", "file"),  # the link name, for building modules
            (L["privlibdir"] + "/libanalytics.so", "file"),
            (L["confdir"] + "/wsd.conf", "file"),
            (L["confdir"] + "/users", "private"),
            (L["sysconfdir"] + "/ws/onvif/media/media.conf", "file"),
            (L["datadir"] + "/dbus-1/system.d/org.wsd.Analytics.Provider.conf", "file"),
            (L["datadir"] + "/dbus-1/interfaces/org.wsd.Analytics.RuleProvider1.xml", "file"),
            (L["datadir"] + "/wsd/www/index.html", "file"),
            (L["unitdir"] + "/wsd.service", "file"),
            (L["unitdir"] + "/wsd-sample-provider.service", "file"),
            (L["sysusersdir"] + "/wsd.conf", "file"),
            (L["includedir"] + "/wsd/wsd.h", "file"),
            (L["includedir"] + "/wsd/analytics.h", "file"),
            (L["libdir"] + "/pkgconfig/wsd.pc", "file"),
            (L["libdir"] + "/pkgconfig/wsd-analytics.pc", "file"),
            (L["mandir"] + "/man8/wsd.8.gz", "file"),
            (L["mandir"] + "/man5/wsd.conf.5.gz", "file"),
            (L["mandir"] + "/man1/onvif-analytics.1.gz", "file"),
        ]
        for pkg in ("wsd", "wsd-sample-provider", "onvif-analytics", "wsd-dev"):
            table.append((L["datadir"] + "/doc/%s/copyright" % pkg, "file"))
        for path, kind in table:
            with self.subTest(path=path):
                st = os.stat(self.at(path))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                mode = stat.S_IMODE(st.st_mode)
                if kind == "program":
                    self.assertTrue(mode & stat.S_IXUSR, oct(mode))
                elif kind == "private":
                    self.assertEqual(mode & 0o077, 0, "readable by others: " + oct(mode))
        # Nothing lands outside the configured folders (such as a relative
        # etc/ under the prefix).
        roots = [L[k] + "/" for k in ("sbindir", "bindir", "libdir", "libexecdir", "confdir", "datadir",
                                      "unitdir", "sysusersdir", "includedir", "mandir")]
        roots += [L["sysconfdir"] + "/ws/onvif/media/"] + list(self.extra_roots)
        for top, _, files in os.walk(self.dest):
            for name in files:
                path = os.path.join(top, name)[len(self.dest):]
                with self.subTest(stray=path):
                    self.assertTrue(any(path.startswith(r) for r in roots))

    def readelf(self, path):
        r = subprocess.run(["readelf", "-d", self.at(path)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_no_build_tree_paths_in_binaries(self):
        for path in (L["sbindir"] + "/wsd", L["moduledir"] + "/tan_service.so",
                     L["privlibdir"] + "/libwsd.so." + L["soversion"],
                     L["libexecdir"] + "/sample-provider", L["bindir"] + "/onvif-analytics"):
            with self.subTest(path=path):
                self.assertNotIn(L["build"], self.readelf(path))

    def test_libraries_are_versioned_and_found_in_their_folder(self):
        so = ".so." + L["soversion"]
        for lib in ("libwsd", "libanalytics"):
            with self.subTest(lib=lib):
                self.assertIn("Library soname: [%s%s]" % (lib, so),
                              self.readelf(L["privlibdir"] + "/" + lib + so))
        # Whoever links them names them by SONAME and finds them by RUNPATH.
        for path, needs in ((L["sbindir"] + "/wsd", ["libwsd"]),
                            (L["moduledir"] + "/tan_service.so", ["libwsd", "libanalytics"]),
                            (L["moduledir"] + "/tev_service.so", ["libwsd", "libanalytics"]),
                            (L["moduledir"] + "/trt_service.so", ["libwsd"])):
            with self.subTest(path=path):
                out = self.readelf(path)
                for lib in needs:
                    self.assertIn("Shared library: [%s%s]" % (lib, so), out)
                self.assertRegex(out, r"R(UN)?PATH.*\[%s\]" % re.escape(L["privlibdir"]))

    def test_programs_say_their_version(self):
        if CROSS:
            self.skipTest("cross build: the installed programs run on the target")
        env = dict(os.environ, LD_LIBRARY_PATH=self.at(L["privlibdir"]))
        for path, name in ((L["sbindir"] + "/wsd", "wsd"), (L["bindir"] + "/onvif-analytics", "onvif-analytics")):
            with self.subTest(path=path):
                r = subprocess.run([self.at(path), "--version"], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (0, "%s %s\n" % (name, L["version"])), r.stderr)

    def test_settings_and_units_agree(self):
        conf = configparser.ConfigParser(interpolation=None)
        conf.read(self.at(L["confdir"] + "/wsd.conf"))
        wsd = conf["wsd"]
        self.assertEqual(wsd["module_dir"], L["moduledir"])
        self.assertEqual(wsd["state_dir"], L["state_dir"])
        self.assertEqual(wsd["users"], "/run/credentials/wsd.service/users")
        # The modules read /etc/ws/... below root: the installed media.conf.
        self.assertEqual(wsd.get("root", "") + "/etc", L["sysconfdir"])

        svc = unit(self.at(L["unitdir"] + "/wsd.service"))
        s = svc["Service"]
        self.assertEqual(s["ExecStart"], [L["sbindir"] + "/wsd --config " + L["confdir"] + "/wsd.conf"])
        self.assertEqual(s["LoadCredential"], ["users:" + L["confdir"] + "/users"])
        self.assertEqual(s["Type"], ["notify" if L["systemd"] == "ON" else "exec"])
        if L["systemd"] != "ON":
            self.assertEqual(wsd["ready_file"], "/run/wsd/ready")
        self.assertEqual(s["StateDirectory"], [L["state_dir"][len("/var/lib/"):]])
        self.assertEqual((s["User"], s["Group"]), ([L["user"]], [L["user"]]))
        sandbox = (("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                   ("PrivateDevices", "yes"), ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", ""),
                   ("ProtectKernelTunables", "yes"), ("ProtectKernelModules", "yes"), ("ProtectKernelLogs", "yes"),
                   ("ProtectControlGroups", "yes"), ("ProtectClock", "yes"), ("ProtectProc", "invisible"),
                   ("LockPersonality", "yes"), ("RestrictNamespaces", "yes"), ("RestrictRealtime", "yes"),
                   ("RestrictSUIDSGID", "yes"), ("SystemCallArchitectures", "native"),
                   ("SystemCallFilter", "@system-service"), ("UMask", "0077"))
        for key, value in sandbox:
            with self.subTest(key=key):
                self.assertEqual(s[key], [value])
        self.assertNotIn("AmbientCapabilities", s)  # port 8080: no capability
        self.assertNotIn("ProtectHostname", s)  # GetHostname answers the host's name
        self.assertIn("dbus.service", svc["Unit"]["After"][0].split())

        p = unit(self.at(L["unitdir"] + "/wsd-sample-provider.service"))["Service"]
        self.assertEqual(p["Type"], ["dbus"])
        self.assertEqual(p["BusName"], ["org.wsd.Analytics.Provider.Sample"])
        self.assertEqual(p["Restart"], ["on-failure"])
        self.assertTrue(p["ExecStart"][0].startswith(L["libexecdir"] + "/sample-provider "))
        # An account of its own, which the sysusers file creates.
        self.assertNotEqual(L["provider_user"], L["user"])
        self.assertEqual((p["User"], p["Group"]), ([L["provider_user"]], [L["provider_user"]]))
        for key, value in sandbox + (("ProtectHostname", "yes"), ("PrivateNetwork", "yes"),
                                     ("RestrictAddressFamilies", "AF_UNIX")):
            with self.subTest(provider=key):
                self.assertEqual(p[key], [value])
        with open(self.at(L["sysusersdir"] + "/wsd.conf")) as f:
            accounts = [line.split()[1] for line in f if line.startswith("u ")]
        self.assertEqual(sorted(accounts), sorted([L["user"], L["provider_user"]]))

    def test_systemd_analyze_verify(self):
        tool = shutil.which("systemd-analyze")
        if not tool:
            print("SKIPPED: systemd-analyze is missing (Debian package systemd)", file=sys.stderr)
            self.skipTest("systemd-analyze missing")
        units = [L["unitdir"] + "/wsd.service", L["unitdir"] + "/wsd-sample-provider.service"]
        # Programs of the system the units run (/bin/sh) come from the host.
        for u in units:
            for key, values in unit(self.at(u))["Service"].items():
                for v in values if key.startswith("Exec") else []:
                    prog = v.lstrip("-@:+!").split()[0]
                    if not prog.startswith(L["prefix"]) and not os.path.exists(self.at(prog)):
                        os.makedirs(os.path.dirname(self.at(prog)), exist_ok=True)
                        shutil.copy(prog, self.at(prog))
        # --root: ExecStart= and the rest resolve inside the DESTDIR tree;
        # the targets and the bus's units are the host's, not ours.
        r = subprocess.run([tool, "verify", "--recursive-errors=no", "--man=no", "--root=" + self.dest] + units,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_dbus_policy(self):
        # The installed policy in a bus of its own, with the accounts it
        # names as numeric ids: root, the daemon's, the provider's, another
        # (accounts every system has, since the bus looks each peer up).
        daemon_uid, provider_uid, other_uid = 1, 2, 65534
        with tempfile.TemporaryDirectory() as d:
            with open(self.at(L["datadir"] + "/dbus-1/system.d/org.wsd.Analytics.Provider.conf")) as f:
                text = f.read()
            for name, uid in ((L["user"], daemon_uid), (L["provider_user"], provider_uid)):
                self.assertIn('user="%s"' % name, text)
                text = text.replace('user="%s"' % name, 'user="%d"' % uid)
            with open(os.path.join(d, "policy.conf"), "w") as f:
                f.write(text)
            conf = os.path.join(d, "bus.conf")
            with open(conf, "w") as f:
                f.write("<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>"
                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>"
                        "<include>%s/policy.conf</include></busconfig>\n" % (d, d))
            p = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                                  "--print-address"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = p.stdout.readline()
                self.assertTrue(line.startswith("unix:"), p.stderr.read() if p.poll() is not None else line)
                address = line.strip()
                os.chmod(d, 0o755)
                # Only the provider's account and root may own a provider name.
                request = ["dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                           "string:org.wsd.Analytics.Provider.Policy", "uint32:0"]
                for uid, allowed in ((0, True), (provider_uid, True), (daemon_uid, False), (other_uid, False)):
                    with self.subTest(own=uid):
                        r = subprocess.run(as_uid(uid, request), capture_output=True, text=True, timeout=30)
                        if allowed:
                            self.assertIn("uint32 1", r.stdout, r.stderr)  # primary owner
                        else:
                            self.assertIn("AccessDenied", r.stderr, r.stdout)
                # A provider's RuleEvent reaches the daemon's account and
                # root, not another one; the Marker after it reaches all.
                listeners = {}
                for uid in (0, daemon_uid, other_uid):
                    q = subprocess.Popen(as_uid(uid, ["/usr/bin/python3", "-c", SIGNAL_LISTENER, address]),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    self.addCleanup(lambda q=q: (q.kill(), q.communicate()))
                    self.assertEqual(q.stdout.readline(), "ready\n", q.stderr.read() if q.poll() else "")
                    listeners[uid] = q
                r = subprocess.run(as_uid(provider_uid, ["/usr/bin/python3", "-c", SIGNAL_SENDER, address]),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                for uid, q in listeners.items():
                    with self.subTest(receive=uid):
                        out, err = q.communicate(timeout=60)
                        seen = out.split()
                        self.assertIn("org.example.Test.Marker", seen, err)
                        before = seen[:seen.index("org.example.Test.Marker")]
                        self.assertEqual("org.wsd.Analytics.RuleProvider1.RuleEvent" in before, uid != other_uid, out)
            finally:
                p.terminate()
                p.communicate(timeout=10)

    def start_device(self, d, media=None):
        """The installed provider (its unit's command line) and daemon (the
        installed settings), on a private bus, with every folder moved into
        the installed tree or `d`; the users file holds an operator. `media`:
        instead of the installed root, one of the test's own holding this
        media.conf ("" for none)."""
        argv = unit(self.at(L["unitdir"] + "/wsd-sample-provider.service"))["Service"]["ExecStart"][0].split()
        argv = [self.at(argv[0])] + [a.replace("/var/lib/", d + "/") for a in argv[1:]] + \
            ["--bus", "unix:path=%s/bus" % d]
        os.makedirs(d + "/wsd-sample-provider")
        bus = harness.Bus(d).start()
        self.addCleanup(bus.stop)
        env = dict(os.environ, LD_LIBRARY_PATH=self.at(L["privlibdir"]))
        provider = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (provider.terminate(), provider.wait(30)))
        harness.wait_for(lambda: bus.name_has_owner("org.wsd.Analytics.Provider.Sample") or
                         provider.poll() is not None, what="the provider")
        self.assertIsNone(provider.poll())

        conf = configparser.ConfigParser(interpolation=None)
        conf.optionxform = str
        conf.read(self.at(L["confdir"] + "/wsd.conf"))
        wsd = conf["wsd"]
        port = harness.free_port()
        root = self.at(wsd.get("root", ""))
        if media is not None:
            root = os.path.join(d, "root")
            os.makedirs(root + "/etc/ws/onvif/media")
            if media:
                with open(root + "/etc/ws/onvif/media/media.conf", "w") as f:
                    f.write(media)
        users = os.path.join(d, "users")
        with open(users, "w") as f:
            f.write("operator:Operator:operator\n")
        os.chmod(users, 0o600)
        os.makedirs(d + "/state")
        wsd.update(port=str(port), module_dir=self.at(wsd["module_dir"]), users=users, root=root,
                   state_dir=d + "/state", ready_file=d + "/ready", log="stderr")
        with open(os.path.join(d, "wsd.conf"), "w") as f:
            conf.write(f)
        # Stands in for systemd's notification socket (Type=notify).
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(d, "notify"))
        self.addCleanup(notify.close)
        log = open(os.path.join(d, "wsd.log"), "w+")
        self.addCleanup(log.close)
        daemon = subprocess.Popen([self.at(L["sbindir"] + "/wsd"), "--config", os.path.join(d, "wsd.conf")],
                                  env=dict(env, ANALYTICS_DBUS_ADDRESS=bus.address,
                                           NOTIFY_SOCKET=os.path.join(d, "notify")),
                                  stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (daemon.terminate(), daemon.wait(30)))
        harness.wait_for(lambda: os.path.exists(d + "/ready") or daemon.poll() is not None, timeout=60)
        log.seek(0)
        self.assertIsNone(daemon.poll(), log.read())
        dev = harness.Device.__new__(harness.Device)
        dev.wsd = harness.Wsd.__new__(harness.Wsd)
        dev.wsd.port = port
        return dev, log, notify

    def test_installed_device_serves_the_default_configuration(self):
        if CROSS:
            self.skipTest("cross build: the installed daemon runs on the target")
        with tempfile.TemporaryDirectory() as d:
            dev, log, notify = self.start_device(d)
            if L["systemd"] == "ON":
                notify.settimeout(60)
                self.assertIn(b"READY=1", notify.recv(4096))
            body = "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"
            status, text = dev.post(harness.envelope(body), path="/onvif/device_service")
            self.assertEqual(status, 200, text)
            self.assertIn(harness.NS["tan"], text)
            # Each module's access policy was found beside it: its open
            # operation is served to anyone, the others ask for a login.
            for body, path, expected in (
                    ("<tan:GetServiceCapabilities/>", "/onvif/services", 200),
                    ("<tan:GetRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetRules>",
                     "/onvif/services", 401),
                    ('<trt:GetServiceCapabilities xmlns:trt="http://www.onvif.org/ver10/media/wsdl"/>',
                     "/onvif/media_service", 200),
                    ('<tev:GetServiceCapabilities xmlns:tev="http://www.onvif.org/ver10/events/wsdl"/>',
                     "/onvif/event_service", 200)):
                with self.subTest(body=body):
                    status, text = dev.post(harness.envelope(body), path=path)
                    self.assertEqual(status, expected, text)
            # The installed media.conf's configurations: the provider's rule
            # types, a rule created on each, listed back.
            for token in ("0", "1"):
                with self.subTest(token=token):
                    body = ("<tan:GetSupportedRules><tan:ConfigurationToken>%s</tan:ConfigurationToken>"
                            "</tan:GetSupportedRules>" % token)
                    status, text = dev.post(harness.envelope(body, "operator", "operator"))
                    self.assertEqual(status, 200, text)
                    self.assertIn("LineDetector", text)
                    body = ('<tan:CreateRules><tan:ConfigurationToken>%s</tan:ConfigurationToken>'
                            '<tan:Rule Name="door" Type="tt:LineDetector"><tt:Parameters>'
                            '<tt:ElementItem Name="Segments"><tt:Polyline><tt:Point x="0" y="-1"/>'
                            '<tt:Point x="0" y="1"/></tt:Polyline></tt:ElementItem></tt:Parameters></tan:Rule>'
                            '</tan:CreateRules>' % token)
                    status, text = dev.post(harness.envelope(body, "operator", "operator"))
                    self.assertEqual(status, 200, text)
                    body = "<tan:GetRules><tan:ConfigurationToken>%s</tan:ConfigurationToken></tan:GetRules>" % token
                    status, text = dev.post(harness.envelope(body, "operator", "operator"))
                    self.assertEqual(status, 200, text)
                    self.assertIn('Name="door"', text)
            # The start's log says what is served and finds the configurations.
            log.seek(0)
            text = log.read()
            self.assertNotIn("its operations are refused", text)
            self.assertRegex(text, r"serving the device service at /onvif/device_service; .*%s at /"
                             % re.escape(harness.NS["tan"]))
            self.assertIn("media: 2 video analytics configurations in /etc/ws/onvif/media/media.conf "
                          "(tokens 0, 1)", text)

    def test_daemon_warns_without_an_analytics_configuration(self):
        if CROSS:
            self.skipTest("cross build: the installed daemon runs on the target")
        for media, says in (("", "is missing (below the root setting), so"),
                            ("[WS.ONVIF.Media.VideoSource]\nwidth=640\n", "holds")):
            with self.subTest(says=says), tempfile.TemporaryDirectory() as d:
                dev, log, _ = self.start_device(d, media)
                log.seek(0)
                self.assertIn("media: /etc/ws/onvif/media/media.conf %s no video analytics configuration" % says,
                              log.read())
                body = ("<tan:GetSupportedRules><tan:ConfigurationToken>0</tan:ConfigurationToken>"
                        "</tan:GetSupportedRules>")
                status, text = dev.post(harness.envelope(body, "operator", "operator"))
                self.assertIn("NoConfig", text)
                self.doCleanups()

    def test_module_builds_against_installed_headers(self):
        if CROSS:
            self.skipTest("cross build: checked natively")
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config missing")
        pcdir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, pcdir)
        for name in ("wsd.pc", "wsd-analytics.pc"):
            # The installed files, with their prefix moved into DESTDIR.
            with open(self.at(L["libdir"] + "/pkgconfig/" + name)) as f:
                text = f.read()
            self.assertIn("prefix=%s\n" % L["prefix"], text)
            with open(os.path.join(pcdir, name), "w") as f:
                f.write(text.replace("prefix=%s\n" % L["prefix"], "prefix=%s\n" % self.at(L["prefix"]), 1))
        env = dict(os.environ, PKG_CONFIG_PATH=pcdir + ":" + os.environ.get("PKG_CONFIG_PATH", ""))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "wsd-analytics"], env=env,
                               capture_output=True, text=True)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        moduledir = subprocess.run(["pkg-config", "--variable=moduledir", "wsd"], env=env,
                                   capture_output=True, text=True).stdout.strip()
        self.assertEqual(moduledir, self.at(L["moduledir"]))
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "mod.cpp")
            with open(src, "w") as f:
                f.write('#include <wsd.h>\n#include <analytics.h>\nGMutex cache_mutex;\n'
                        'static int reg(void) { return wsd_services_register_service('
                        '"urn:example", "example/services", nullptr, nullptr, 1, 0, "example.conf"); }\n'
                        '__attribute__((constructor)) static void init(void) { wsd_services_register_init(reg); }\n')
            r = subprocess.run([L["cxx"], "-shared", "-fPIC", "-Werror", "-o", os.path.join(d, "example.so"), src]
                               + flags.stdout.split(), capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
