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
    for line in open(path):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            cur = sections.setdefault(line.strip("[]"), {})
            continue
        k, _, v = line.partition("=")
        cur.setdefault(k, []).append(v)
    return sections


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="wsd-install-")
        r = subprocess.run([L["cmake"], "--install", L["build"]], env=dict(os.environ, DESTDIR=cls.dest),
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def at(self, path):
        return self.dest + path

    def test_files_and_modes(self):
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
            (L["libdir"] + "/libwsd.so", "file"),
            (L["libdir"] + "/libanalytics.so", "file"),
            (L["confdir"] + "/wsd.conf", "file"),
            (L["confdir"] + "/users", "private"),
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
        ]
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
                                      "unitdir", "sysusersdir", "includedir")]
        for top, _, files in os.walk(self.dest):
            for name in files:
                path = os.path.join(top, name)[len(self.dest):]
                with self.subTest(stray=path):
                    self.assertTrue(any(path.startswith(r) for r in roots))

    def test_no_build_tree_paths_in_binaries(self):
        readelf = shutil.which("readelf")
        if not readelf:
            self.skipTest("readelf missing")
        for path in (L["sbindir"] + "/wsd", L["moduledir"] + "/tan_service.so", L["libdir"] + "/libwsd.so",
                     L["libexecdir"] + "/sample-provider", L["bindir"] + "/onvif-analytics"):
            with self.subTest(path=path):
                out = subprocess.run([readelf, "-d", self.at(path)], capture_output=True, text=True).stdout
                self.assertNotIn(L["build"], out)

    def test_settings_and_units_agree(self):
        conf = configparser.ConfigParser(interpolation=None)
        conf.read(self.at(L["confdir"] + "/wsd.conf"))
        wsd = conf["wsd"]
        self.assertEqual(wsd["module_dir"], L["moduledir"])
        self.assertEqual(wsd["state_dir"], L["state_dir"])
        self.assertEqual(wsd["users"], "/run/credentials/wsd.service/users")

        svc = unit(self.at(L["unitdir"] + "/wsd.service"))
        s = svc["Service"]
        self.assertEqual(s["ExecStart"], [L["sbindir"] + "/wsd --config " + L["confdir"] + "/wsd.conf"])
        self.assertEqual(s["LoadCredential"], ["users:" + L["confdir"] + "/users"])
        self.assertEqual(s["Type"], ["notify" if L["systemd"] == "ON" else "exec"])
        if L["systemd"] != "ON":
            self.assertEqual(wsd["ready_file"], "/run/wsd/ready")
        self.assertEqual(s["StateDirectory"], [L["state_dir"][len("/var/lib/"):]])
        for key, value in (("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                           ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", "")):
            with self.subTest(key=key):
                self.assertEqual(s[key], [value])
        self.assertNotIn("AmbientCapabilities", s)  # port 8080: no capability
        self.assertIn("dbus.service", svc["Unit"]["After"][0].split())

        p = unit(self.at(L["unitdir"] + "/wsd-sample-provider.service"))["Service"]
        self.assertEqual(p["Type"], ["dbus"])
        self.assertEqual(p["BusName"], ["org.wsd.Analytics.Provider.Sample"])
        self.assertEqual(p["Restart"], ["on-failure"])
        self.assertTrue(p["ExecStart"][0].startswith(L["libexecdir"] + "/sample-provider "))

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

    def test_dbus_policy_loads(self):
        if not shutil.which("dbus-daemon"):
            self.skipTest("dbus-daemon missing")
        with tempfile.TemporaryDirectory() as d:
            conf = os.path.join(d, "bus.conf")
            with open(conf, "w") as f:
                f.write("<busconfig><type>system</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>"
                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>"
                        "<include>%s</include></busconfig>\n"
                        % (d, self.at(L["datadir"] + "/dbus-1/system.d/org.wsd.Analytics.Provider.conf")))
            p = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                                  "--print-address"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = p.stdout.readline()
                self.assertTrue(line.startswith("unix:"), p.stderr.read() if p.poll() is not None else line)
                # root may own a provider name; an account the policy does
                # not name may not.
                os.chmod(d, 0o755)
                request = ["dbus-send", "--bus=" + line.strip(), "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                           "string:org.wsd.Analytics.Provider.Policy", "uint32:0"]
                if os.geteuid() == 0 and shutil.which("setpriv"):
                    r = subprocess.run(request, capture_output=True, text=True, timeout=30)
                    self.assertIn("uint32 1", r.stdout, r.stderr)  # primary owner
                    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + request,
                                       capture_output=True, text=True, timeout=30)
                    self.assertIn("AccessDenied", r.stderr, r.stdout)
            finally:
                p.terminate()
                p.wait(10)

    def test_installed_daemon_loads_the_module_folder(self):
        if CROSS:
            self.skipTest("cross build: the installed daemon runs on the target")
        with tempfile.TemporaryDirectory() as d:
            bus = harness.Bus(d).start()
            try:
                port = harness.free_port()
                conf = os.path.join(d, "wsd.conf")
                with open(conf, "w") as f:
                    # The installed settings, with the folders moved into DESTDIR.
                    f.write("[wsd]\nport=%d\nmodule_dir=%s\nusers=%s\nready_file=%s/ready\n"
                            % (port, self.at(L["moduledir"]), self.at(L["confdir"] + "/users"), d))
                # Stands in for systemd's notification socket (Type=notify).
                notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                notify.bind(os.path.join(d, "notify"))
                self.addCleanup(notify.close)
                env = dict(os.environ, ANALYTICS_DBUS_ADDRESS=bus.address,
                           LD_LIBRARY_PATH=self.at(L["libdir"]), NOTIFY_SOCKET=os.path.join(d, "notify"))
                log = open(os.path.join(d, "wsd.log"), "w+")
                p = subprocess.Popen([self.at(L["sbindir"] + "/wsd"), "--config", conf], env=env,
                                     stdout=log, stderr=subprocess.STDOUT)
                try:
                    harness.wait_for(lambda: os.path.exists(d + "/ready") or p.poll() is not None, timeout=60)
                    log.seek(0)
                    self.assertIsNone(p.poll(), log.read())
                    body = "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"
                    dev = harness.Device.__new__(harness.Device)
                    dev.wsd = harness.Wsd.__new__(harness.Wsd)
                    dev.wsd.port = port
                    status, text = dev.post(harness.envelope(body), path="/onvif/device_service")
                    self.assertEqual(status, 200, text)
                    self.assertIn(harness.NS["tan"], text)
                    # Each module's access policy was found beside it: its
                    # open operation is served to anyone, the others asked
                    # for a login.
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
                    log.seek(0)
                    self.assertNotIn("its operations are refused", log.read())
                    if L["systemd"] == "ON":
                        notify.settimeout(10)
                        self.assertIn(b"READY=1", notify.recv(4096))
                finally:
                    p.terminate()
                    p.wait(30)
                    log.close()
            finally:
                bus.stop()

    def test_installed_provider_runs_as_its_unit_says(self):
        if CROSS:
            self.skipTest("cross build: the installed provider runs on the target")
        argv = unit(self.at(L["unitdir"] + "/wsd-sample-provider.service"))["Service"]["ExecStart"][0].split()
        with tempfile.TemporaryDirectory() as d:
            # Its command line, on a private bus and with its state file moved
            # out of /var/lib.
            argv = [self.at(argv[0])] + [a.replace("/var/lib/", d + "/") for a in argv[1:]] + \
                ["--bus", "unix:path=%s/bus" % d]
            os.makedirs(d + "/wsd-sample-provider")
            bus = harness.Bus(d).start()
            p = subprocess.Popen(argv, env=dict(os.environ, LD_LIBRARY_PATH=self.at(L["libdir"])),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                name = "org.wsd.Analytics.Provider.Sample"
                harness.wait_for(lambda: bus.name_has_owner(name) or p.poll() is not None, what="the provider")
                self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
            finally:
                p.terminate()
                p.wait(30)
                bus.stop()

    def test_module_builds_against_installed_headers(self):
        if CROSS:
            self.skipTest("cross build: checked natively")
        if not shutil.which("pkg-config"):
            self.skipTest("pkg-config missing")
        pcdir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, pcdir)
        for name in ("wsd.pc", "wsd-analytics.pc"):
            # The installed files, with their prefix moved into DESTDIR.
            text = open(self.at(L["libdir"] + "/pkgconfig/" + name)).read()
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
