"""The Debian packages (cpack -G DEB in a build with prefix /usr), installed
with dpkg into an empty root (dpkg --root, maintainer scripts run with
DPKG_ROOT): the same checks as an install by cmake (check_layout.py), on
the tree the packages make, then what dpkg and the maintainer scripts did.
Run by scripts/package, which builds the packages and passes their folder
in $WSD_PACKAGES; the layout comes from $WSD_LAYOUT as for check_layout."""

import glob
import os
import subprocess
import unittest

import check_layout
from check_layout import L


class Package(check_layout.Layout):
    # What dpkg and the maintainer scripts write besides the packages' files.
    extra_roots = ("/var/lib/dpkg/", "/var/log/dpkg.log", "/etc/.pwd.lock", "/etc/passwd", "/etc/group", "/etc/shadow",
                   "/etc/gshadow", "/etc/systemd/system/", "/var/lib/systemd/deb-systemd-helper-enabled/",
                   "/var/lib/systemd/deb-systemd-helper-masked/")

    @classmethod
    def install_tree(cls, dest):
        debs = sorted(glob.glob(os.path.join(os.environ["WSD_PACKAGES"], "*.deb")))
        if len(debs) != 4:
            raise RuntimeError("expected the four packages in %s, found %s" % (os.environ["WSD_PACKAGES"], debs))
        admin = os.path.join(dest, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        # The root holds no libraries of the system: their packages'
        # dependencies are not checked (--force-depends).
        r = subprocess.run(["dpkg", "--root=" + dest, "--force-script-chrootless", "--force-depends",
                            "--log=" + os.path.join(dest, "var/log/dpkg.log"), "-i"] + debs,
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("dpkg -i failed:\n" + r.stdout + r.stderr)

    def dpkg_query(self, fmt, package):
        r = subprocess.run(["dpkg-query", "--admindir=" + self.at("/var/lib/dpkg"), "-W", "-f=" + fmt, package],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_packages_are_installed_and_configured(self):
        for package in ("wsd", "wsd-sample-provider", "onvif-analytics", "wsd-dev"):
            with self.subTest(package=package):
                self.assertEqual(self.dpkg_query("${Status}", package), "install ok installed")
        # The administrator's changes to the settings survive an upgrade.
        conffiles = self.dpkg_query("${Conffiles}", "wsd")
        for path in (L["confdir"] + "/wsd.conf", L["confdir"] + "/users",
                     L["sysconfdir"] + "/ws/onvif/media/media.conf"):
            with self.subTest(conffile=path):
                self.assertIn(" %s " % path, conffiles)

    def test_maintainer_scripts_made_the_accounts_and_enabled_the_units(self):
        with open(self.at("/etc/passwd")) as f:
            accounts = {line.split(":")[0] for line in f}
        self.assertLessEqual({L["user"], L["provider_user"]}, accounts)
        for name in ("wsd.service", "wsd-sample-provider.service"):
            with self.subTest(unit=name):
                link = self.at("/etc/systemd/system/multi-user.target.wants/" + name)
                self.assertEqual(os.readlink(link), L["unitdir"] + "/" + name)


if __name__ == "__main__":
    unittest.main()
