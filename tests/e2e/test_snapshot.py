"""The snapshot image GetSnapshotUri names, drawn from the objects the
provider sees: a profile's address names its analytics configuration, an
object moved shows in the next image and not in another configuration's,
a configuration without objects (or a plain address) keeps the still frame,
within the interval media.conf sets every request gets the same image
(one client cannot make the device draw without limit), and an image that
did not change is answered 304 to a client that names its ETag."""

import os
import time
import unittest
import urllib.parse

import requests
from requests.auth import HTTPDigestAuth

import harness
from test_web import remove_folder


class SnapshotTest(unittest.TestCase):
    INTERVAL_MS = 400

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.folder = tempfile.mkdtemp(prefix="wsd-snapshot-")
        cls.addClassCleanup(remove_folder, cls.folder)
        device = harness.Device(folder=cls.folder, providers=({"name": "Sample", "simulate": True},))
        cls.conf = os.path.join(cls.folder, "root", "etc", "ws", "onvif", "media", "media.conf")
        with open(cls.conf, "a") as f:
            f.write("\n[WS.ONVIF.Media.Snapshot]\ninterval_ms=%d\n" % cls.INTERVAL_MS)
        cls.dev = harness.class_device(cls, device)
        cls.provider = cls.dev.providers[0]
        media, _ = cls.dev.media("user", "user")
        cls.uris = {p.token: media.GetSnapshotUri(ProfileToken=p.token).Uri for p in media.GetProfiles()}

    def get(self, uri):
        r = requests.get(uri, auth=HTTPDigestAuth("user", "user"), timeout=10)
        return r.status_code, r.content

    def image(self, uri):
        status, body = self.get(uri)
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(body[:3], b"\xff\xd8\xff")
        return body

    def next_image(self, uri):
        """The image made after the kept one's interval."""
        time.sleep(self.INTERVAL_MS / 1000 + 0.1)
        return self.image(uri)

    def test_objects_show_in_their_configuration_only(self):
        u0, u1 = self.uris["profile_0"], self.uris["profile_1"]
        for token, uri in (("0", u0), ("1", u1)):
            parsed = urllib.parse.urlsplit(uri)
            self.assertEqual(parsed.path, "/onvif/media/snapshot.jpg")
            self.assertEqual(urllib.parse.parse_qs(parsed.query), {"configuration": [token]})
        plain = urllib.parse.urlsplit(u0)._replace(query="").geturl()
        still = self.image(plain)
        self.assertEqual(self.next_image(u1), still)  # nothing seen there yet

        self.provider.move_object(0, "walker", -0.5, 0.2)
        left = self.next_image(u0)
        self.assertNotEqual(left, still)
        self.provider.move_object(0, "walker", 0.5, 0.2)
        right = self.next_image(u0)
        self.assertNotIn(right, (still, left))
        self.assertEqual(self.next_image(u1), still)  # configuration 1 sees no walker
        self.assertEqual(self.image(plain), still)

    def test_requests_within_the_interval_get_the_same_image(self):
        u0 = self.uris["profile_0"]
        self.provider.move_object(0, "runner", 0.1, -0.6)
        time.sleep(self.INTERVAL_MS / 1000 + 0.1)
        started = time.monotonic()
        first = self.image(u0)  # made now
        self.provider.move_object(0, "runner", -0.1, -0.6)
        burst = [self.image(u0) for _ in range(10)]
        if time.monotonic() - started < self.INTERVAL_MS / 1000:  # (a slow machine proves nothing here)
            self.assertEqual(set(burst), {first})
        self.assertNotEqual(self.next_image(u0), first)  # the move shows once the interval is over

    def test_a_changed_media_configuration_is_followed(self):
        def size(jpeg):
            """(width, height) from the JPEG's frame header."""
            at = 2
            while jpeg[at] == 0xFF and jpeg[at + 1] not in (0xC0, 0xC1, 0xC2):
                at += 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
            return int.from_bytes(jpeg[at + 7:at + 9], "big"), int.from_bytes(jpeg[at + 5:at + 7], "big")

        u0 = self.uris["profile_0"]
        self.provider.move_object(0, "walker", 0, 0)
        self.assertEqual(size(self.next_image(u0)), (1280, 720))
        original = open(self.conf).read()
        try:
            with open(self.conf, "w") as f:
                f.write(original + "\n[WS.ONVIF.Media.VideoSource]\nwidth=320\nheight=180\n")
            self.assertEqual(size(self.image(u0)), (320, 180))  # at once: the kept image was of the old size
            with open(self.conf, "w") as f:
                f.write(original.replace("interval_ms=%d" % self.INTERVAL_MS, "interval_ms=none"))
            self.assertEqual(size(self.next_image(u0)), (1280, 720))
            harness.wait_for(lambda: "interval_ms=none is not a whole number" in open(self.dev.wsd.log).read(),
                             what="the bad value logged")
        finally:
            with open(self.conf, "w") as f:
                f.write(original)

    def test_an_image_that_did_not_change_is_not_sent_again(self):
        u0 = self.uris["profile_0"]
        self.provider.move_object(0, "sitter", 0.7, 0.7)
        time.sleep(self.INTERVAL_MS / 1000 + 0.1)
        auth = HTTPDigestAuth("user", "user")
        first = requests.get(u0, auth=auth, timeout=10)
        self.assertEqual(first.status_code, 200)
        self.assertEqual(first.headers["Cache-Control"], "no-cache")
        etag = first.headers["ETag"]
        for tag in (etag, "W/" + etag, '"other", ' + etag):
            with self.subTest(tag):
                again = requests.get(u0, auth=auth, headers={"If-None-Match": tag}, timeout=10)
                self.assertEqual(again.status_code, 304)
                self.assertEqual(again.content, b"")
                self.assertEqual(again.headers["ETag"], etag)
        self.provider.move_object(0, "sitter", 0.6, 0.7)
        time.sleep(self.INTERVAL_MS / 1000 + 0.1)
        moved = requests.get(u0, auth=auth, headers={"If-None-Match": etag}, timeout=10)
        self.assertEqual(moved.status_code, 200)
        self.assertNotEqual(moved.headers["ETag"], etag)
        self.assertEqual(moved.content[:3], b"\xff\xd8\xff")

    def test_unknown_queries_and_configurations_are_not_found(self):
        base = urllib.parse.urlsplit(self.uris["profile_0"])._replace(query="")
        for query in ("configuration=9", "configuration=", "configuration=%ZZ", "other=0", "configuration=0x"):
            with self.subTest(query):
                status, _ = self.get(base._replace(query=query).geturl())
                self.assertEqual(status, 404)
        status, _ = self.get(base._replace(query="configuration=%30").geturl())  # "0", percent-encoded
        self.assertEqual(status, 200)
        r = requests.get(self.uris["profile_0"], timeout=10)  # anonymous
        self.assertEqual(r.status_code, 401)


if __name__ == "__main__":
    unittest.main()
