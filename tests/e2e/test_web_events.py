"""The rules page watching rule events in a real browser: with the event
service loaded and a provider that simulates moving objects, a line crossed
and a field entered show on the page (event list, and the field marked while
an object is inside it), and the snapshot behind the frame, fetched again
four times a second, shows the walker where it is.

Skips when Chromium cannot start."""

import unittest

import harness
from test_rules import Client
import test_web
from test_web import WWW, WAIT_S


class WebEventsTest(test_web.BrowserCase):
    folder_prefix = "wsd-web-events-"

    @classmethod
    def device(cls):
        return harness.Device(folder=cls.folder, providers=({"name": "Sample", "simulate": True},),
                              wsd_settings={"www_root": WWW})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.provider = cls.dev.providers[0]

    def setUp(self):
        operator = Client(self.dev, "operator")
        for name in test_web.rules_of(operator):
            operator.call("DeleteRules", ConfigurationToken="0", RuleName=[name])

    def wait(self, predicate, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, WAIT_S, poll_frequency=0.05).until(lambda d: predicate())
        except Exception:
            self.fail("timed out waiting for %s; browser log %r" % (what, self.driver.get_log("browser")))

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def test_crossing_and_entering_show_on_the_page(self):
        operator = Client(self.dev, "operator")
        status, content = operator.call("CreateRules", ConfigurationToken="0", Rule=[
            operator.line("gate", ((0, -1), (0, 1))),
            operator.field("pen", ((0.3, -0.5), (0.9, -0.5), (0.9, 0.5), (0.3, 0.5)))])
        self.assertEqual(status, 200, content)
        self.provider.move_object(0, "walker", -0.6, 0)
        # The browser's clock a day behind: the page lists each event at the time the device gave it.
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source":
            "{ const D = Date, shift = -86400000;"
            "  Date = class extends D { constructor(...a) { super(...(a.length ? a : [D.now() + shift])); } };"
            "  Date.now = () => D.now() + shift; }"})
        self.driver.get("http://127.0.0.1:%d/" % self.dev.port)
        self.wait(lambda: self.find("#user"), "the page")
        self.find("#user")[0].send_keys("user")  # looking is enough
        self.find("#password")[0].send_keys("user")
        self.find("#login-button")[0].click()
        self.wait(lambda: self.find('#shapes g[data-rule="pen"]'), "the rules")
        self.wait(lambda: self.find("#events-section")[0].is_displayed(), "the events section")
        self.assertFalse("active" in self.find('#shapes g[data-rule="pen"]')[0].get_attribute("class"))

        def events_of(rule):
            return [e.text for e in self.find('#events li[data-event-rule="%s"]' % rule)]

        # The subscription is taken while the page loads: move until the page has seen a crossing.
        x = -0.6
        for _ in range(int(WAIT_S * 2)):
            x = 0.6 if x < 0 else -0.6
            self.provider.move_object(0, "walker", x, 0)
            try:
                from selenium.webdriver.support.ui import WebDriverWait
                WebDriverWait(self.driver, 0.5, poll_frequency=0.05).until(
                    lambda d: any("Crossed" in t for t in events_of("gate")))
                break
            except Exception:
                continue
        self.assertTrue(any("Crossed" in t and "walker" in t for t in events_of("gate")), events_of("gate"))
        import datetime
        stamps = [datetime.datetime.fromisoformat(e.get_attribute("datetime").replace("Z", "+00:00"))
                  for e in self.find('#events li[data-event-rule="gate"] time')]
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertTrue(stamps and all(abs((now - t).total_seconds()) < 3600 for t in stamps), stamps)
        self.provider.move_object(0, "walker", 0.6, 0)
        self.wait(lambda: "active" in self.find('#shapes g[data-rule="pen"]')[0].get_attribute("class"),
                  "the field marked while the walker is inside")
        self.assertIn("active", self.find('#rules li[data-rule="pen"]')[0].get_attribute("class"))
        # Said in words too, not by colour alone.
        self.assertIn("Active now", self.find('#rules li[data-rule="pen"]')[0].text)
        self.assertIn("(active)", self.find('#shapes g[data-rule="pen"] text')[0].text)
        test_web.screenshot(self.driver, "events.png")
        self.provider.move_object(0, "walker", -0.6, 0)
        self.wait(lambda: "active" not in self.find('#shapes g[data-rule="pen"]')[0].get_attribute("class"),
                  "the field no longer marked once it is left")
        self.assertTrue(any("outside" in t for t in events_of("pen")), events_of("pen"))

    def snapshot_level(self, x, y):
        """The gray level of the snapshot the page shows now at normalized (x, y), or -1."""
        return self.driver.execute_async_script(
            "const [x, y, done] = arguments, href = document.getElementById('snapshot').getAttribute('href');"
            "if (!href) return done(-1);"
            "const img = new Image();"
            "img.onload = () => { const c = document.createElement('canvas'); c.width = img.width;"
            "  c.height = img.height; const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
            "  done(g.getImageData(Math.round((x + 1) / 2 * img.width), Math.round((1 - y) / 2 * img.height),"
            "    1, 1).data[0]); };"
            "img.onerror = () => done(-1); img.src = href;", x, y)

    def test_a_snapshot_shows_the_walker_crossing(self):
        operator = Client(self.dev, "operator")
        status, content = operator.call("CreateRules", ConfigurationToken="0", Rule=[
            operator.line("doorway", ((-0.1, -0.9), (0.1, 0.9))),
            operator.field("parking", ((0.35, -0.8), (0.9, -0.8), (0.9, 0.1), (0.45, 0.25)))])
        self.assertEqual(status, 200, content)
        self.provider.move_object(0, "walker", -0.5, -0.2)
        self.driver.get("http://127.0.0.1:%d/" % self.dev.port)
        self.wait(lambda: self.find("#user"), "the page")
        self.driver.execute_script(
            "window.snapshots = []; const f = window.fetch;"
            "window.fetch = async function (url, options) {"
            "  const r = await f.apply(this, arguments);"
            "  if (String(url).includes('snapshot')) window.snapshots.push(r.status);"
            "  return r; };")
        self.find("#user")[0].send_keys("user")
        self.find("#password")[0].send_keys("user")
        self.find("#login-button")[0].click()
        self.wait(lambda: self.find('#shapes g[data-rule="doorway"]'), "the rules")
        self.wait(lambda: self.snapshot_level(-0.5, -0.2) in range(0, 70), "the walker drawn where it is")
        self.assertIn(self.snapshot_level(0.5, -0.2), range(110, 150))  # the frame elsewhere
        # It follows the walker: a step across the line shows, with the event.
        self.wait(lambda: self.find("#events-section")[0].is_displayed(), "the events section")
        self.provider.move_object(0, "walker", -0.06, -0.2)
        self.wait(lambda: self.snapshot_level(-0.06, -0.2) in range(0, 70), "the walker at the line")
        self.provider.move_object(0, "walker", 0.03, -0.2)
        self.wait(lambda: any("Crossed" in e.text for e in self.find('#events li[data-event-rule="doorway"]')),
                  "the crossing listed")
        self.wait(lambda: self.snapshot_level(0.03, -0.2) in range(0, 70)
                  and self.snapshot_level(-0.5, -0.2) in range(110, 150), "the walker on the line, and only there")
        test_web.screenshot(self.driver, "scene.png")
        test_web.set_viewport(self.driver, 390, 844)
        try:
            self.wait(lambda: self.snapshot_level(0.03, -0.2) in range(0, 70), "the walker at phone width")
            test_web.screenshot(self.driver, "scene-phone.png")
        finally:
            test_web.set_viewport(self.driver, 1280, 720)
        # Four times a second, each fetch after the first one request (the digest nonce used again);
        # while the walker stands still the image is the same, answered 304 without its bytes.
        before = len(self.driver.execute_script("return window.snapshots;"))
        import time
        time.sleep(2)
        fetched = self.driver.execute_script("return window.snapshots;")[before:]
        self.assertGreaterEqual(len(fetched), 4, fetched)
        self.assertLessEqual(len(fetched), 12, fetched)
        self.assertLessEqual(set(fetched), {200, 304}, fetched)
        self.assertIn(304, fetched)

    def test_a_motion_region_shows_the_motion_in_it(self):
        # Its events name the video source, not the configuration: the page takes them by the rule's name.
        region = ('<tan:Rule Name="hall" Type="tt:MotionRegionDetector"><tt:Parameters>'
                  '<tt:ElementItem Name="MotionRegion"><axt:MotionRegionConfig xmlns:axt="%s" Armed="true">'
                  '<tt:Polygon><tt:Point x="640" y="720"/><tt:Point x="1280" y="720"/><tt:Point x="1280" y="0"/>'
                  '<tt:Point x="640" y="0"/></tt:Polygon></axt:MotionRegionConfig></tt:ElementItem>'
                  '</tt:Parameters></tan:Rule>' % "http://www.onvif.org/ver20/analytics")
        status, content = self.dev.post(harness.envelope(
            '<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken>%s</tan:CreateRules>' % region,
            "operator", "operator"))
        self.assertEqual(status, 200, content)
        self.provider.move_object(0, "walker", -0.5, 0)
        self.driver.get("http://127.0.0.1:%d/" % self.dev.port)
        self.wait(lambda: self.find("#user"), "the page")
        self.find("#user")[0].send_keys("user")
        self.find("#password")[0].send_keys("user")
        self.find("#login-button")[0].click()
        self.wait(lambda: self.find('#shapes g[data-rule="hall"]'), "the rules")
        self.wait(lambda: self.find("#events-section")[0].is_displayed(), "the events section")
        self.assertNotIn("active", self.find('#rules li[data-rule="hall"]')[0].get_attribute("class"))
        self.provider.move_object(0, "walker", 0.5, 0)
        self.wait(lambda: "Active now" in self.find('#rules li[data-rule="hall"]')[0].text,
                  "the region marked while the walker is in it")
        self.provider.move_object(0, "walker", -0.5, 0)
        self.wait(lambda: "active" not in self.find('#rules li[data-rule="hall"]')[0].get_attribute("class"),
                  "the region no longer marked once it is left")


if __name__ == "__main__":
    unittest.main()
