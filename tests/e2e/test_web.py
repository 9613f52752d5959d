"""The web page the daemon serves, in a real browser (headless Chromium
driven by Selenium) against the demo device: rules made by another client
are listed and drawn, rules drawn by clicks and changed by dragging are saved
as placed, a delete removes a rule, a User may look but not change, and a
page of another origin gets nothing. Also the static files themselves: media
types, security headers, and no path out of the page's folder.

Skips (with the reason) when Chromium or its driver cannot start."""

import base64
import http.server
import os
import shutil
import socket
import threading
import time
import unittest
import urllib.request

from lxml import etree

import harness
from harness import NS
from test_rules import Client

REPO = harness.REPO
WWW = os.path.join(REPO, "www")
# The screenshots the tests take (docs/web.md shows them), in this folder.
SCREENSHOTS = os.environ.get("WSD_WEB_SCREENSHOTS", os.path.join(harness.BUILD, "test-web"))


def screenshot(driver, name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    assert driver.save_screenshot(os.path.join(SCREENSHOTS, name))
TT = "{%s}" % NS["tt"]
WAIT_S = 30  # loose: the machine may be busy
# The accessibility checker (npm axe-core, installed by scripts/test into tests/e2e/node).
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node", "node_modules", "axe-core", "axe.min.js")


def start_browser(width=1280, height=720):
    """A headless Chromium, or the reason it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, "python3-selenium is not installed (%s)" % e
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.exists(driver_path):
        return None, "chromedriver not found (Debian package chromium-driver)"
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # noqa: BLE001  (any failure to start means: skip)
        return None, "Chromium could not start: %s" % str(e).splitlines()[0]
    driver.set_page_load_timeout(WAIT_S)
    set_viewport(driver, width, height)
    return driver, None


def remove_folder(folder):
    """Removes a test's folder, unless kept for a look (WSD_KEEP_TEST_DIRS) or
    because the device in it ended badly."""
    if not os.environ.get("WSD_KEEP_TEST_DIRS") and not os.path.exists(os.path.join(folder, harness.KEPT_MARK)):
        shutil.rmtree(folder, ignore_errors=True)


def set_viewport(driver, width, height):
    """The page's viewport exactly (a window's size includes what the browser itself takes)."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def rules_of(client):
    """{name: (type local name, {element item name: [(x, y)...]}, {simple item: value})} from GetRules."""
    status, content = client.call("GetRules", ConfigurationToken="0")
    assert status == 200, content
    out = {}
    for r in harness.parse(content).iter("{%s}Rule" % NS["tan"]):
        params = r.find(TT + "Parameters")
        points = {}
        for e in params.findall(TT + "ElementItem"):
            points[e.get("Name")] = [(float(p.get("x")), float(p.get("y"))) for p in e.iter(TT + "Point")]
        simple = {s.get("Name"): s.get("Value") for s in params.findall(TT + "SimpleItem")}
        out[r.get("Name")] = (r.get("Type").rpartition(":")[2], points, simple)
    return out


def get(port, path, headers=None, method="GET"):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=WAIT_S) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class BrowserCase(unittest.TestCase):
    """A headless browser and one device for the tests of a class, the device
    in a folder of the class's own (kept with WSD_KEEP_TEST_DIRS). Skips when
    the browser cannot start."""

    folder_prefix = "wsd-web-"

    @classmethod
    def device(cls):
        """The device to start, in cls.folder."""
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when the rest of setUpClass (a subclass's
        # too) fails, last registered first.
        import tempfile
        cls.driver, reason = start_browser()
        if cls.driver is None:
            raise unittest.SkipTest(reason)
        cls.addClassCleanup(cls.driver.quit)
        cls.folder = tempfile.mkdtemp(prefix=cls.folder_prefix)
        cls.addClassCleanup(remove_folder, cls.folder)
        cls.dev = harness.class_device(cls, cls.device())


class PageCase(BrowserCase):
    """The demo device with the page, and what a person does on the page."""

    @classmethod
    def device(cls):
        # The page's folder: a copy of www/ with a link inside it and one
        # that leads out of it (to the daemon's users file).
        cls.www = os.path.join(cls.folder, "www")
        shutil.copytree(WWW, cls.www)
        os.symlink(os.path.join(cls.www, "style.css"), os.path.join(cls.www, "inside.css"))
        os.symlink(os.path.join(cls.folder, "users"), os.path.join(cls.www, "users.txt"))
        os.mkdir(os.path.join(cls.www, "sub"))
        return harness.Device(folder=cls.folder, wsd_settings={"www_root": cls.www})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = "http://127.0.0.1:%d/" % cls.dev.port
        cls.operator = Client(cls.dev, "operator")

    def setUp(self):
        for name in rules_of(self.operator):
            self.operator.call("DeleteRules", ConfigurationToken="0", RuleName=[name])

    # --- helpers ------------------------------------------------------------

    def wait(self, predicate, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, WAIT_S, poll_frequency=0.05).until(lambda d: predicate())
        except Exception:
            logs = self.driver.get_log("browser")
            self.fail("timed out waiting for %s; status %r; browser log %r" % (what, self.text("status"), logs))

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def one(self, css):
        found = self.wait(lambda: self.find(css), css)
        return found[0]

    def text(self, element_id):
        found = self.find("#" + element_id)
        return found[0].text if found else None

    def log_in(self, user):
        self.driver.get(self.base)
        self.one("#user").send_keys(user)
        self.one("#password").send_keys(user)
        self.one("#login-button").click()
        self.wait(lambda: self.one("#main").is_displayed(), "the page after logging in as " + user)

    def create(self, rule):
        status, content = self.operator.call("CreateRules", ConfigurationToken="0", Rule=[rule])
        self.assertEqual(status, 200, content)

    def frame_offset(self, x, y):
        """Offset of normalized (x, y) from the centre of the frame's part in view (Selenium's origin),
        and the (x, y) it truly is after rounding to whole pixels."""
        left, top, w, h, cx, cy = self.driver.execute_script(
            "const f = document.getElementById('frame'); f.scrollIntoView({block: 'nearest'});"
            "const r = f.getBoundingClientRect();"
            "const x0 = Math.max(r.left, 0), x1 = Math.min(r.right, innerWidth);"
            "const y0 = Math.max(r.top, 0), y1 = Math.min(r.bottom, innerHeight);"
            "return [r.left, r.top, r.width, r.height, Math.floor((x0 + x1) / 2), Math.floor((y0 + y1) / 2)];")
        px, py = left + (x + 1) / 2 * w, top + (1 - y) / 2 * h
        dx, dy = round(px - cx), round(py - cy)
        return dx, dy, (((cx + dx) - left) / w * 2 - 1, 1 - ((cy + dy) - top) / h * 2)

    def click_frame(self, x, y):
        from selenium.webdriver.common.action_chains import ActionChains
        dx, dy, where = self.frame_offset(x, y)
        ActionChains(self.driver).move_to_element_with_offset(self.one("#frame"), dx, dy).click().perform()
        return where

    def select_rule(self, name):
        self.one('#rules li[data-rule="%s"] button' % name).click()
        self.wait(lambda: self.one("#editor").is_displayed(), "the editor of " + name)

    def record_requests(self):
        """From now on the page's requests are noted in window.sent: the body, and whether the login
        button was disabled when each went out."""
        self.driver.execute_script(
            "window.sent = []; const f = window.fetch;"
            "window.fetch = function (url, options) {"
            "  window.sent.push({url: String(url), body: String((options || {}).body || ''),"
            "    disabled: document.getElementById('login-button').disabled});"
            "  return f.apply(this, arguments); };")

    def sent(self):
        return self.driver.execute_script("return window.sent;")

    def start_new(self, type_name, name):
        from selenium.webdriver.support.ui import Select
        Select(self.one("#new-type")).select_by_value(type_name)
        field = self.one("#new-name")
        field.clear()
        field.send_keys(name)
        self.one("#new-start").click()

    def overflow(self):
        """How far the page, and the rule panel, are wider than what shows of them."""
        return self.driver.execute_script(
            "const d = document.documentElement, a = document.querySelector('aside');"
            "return [d.scrollWidth - d.clientWidth, a.scrollWidth - a.clientWidth];")

    def assertNear(self, got, expected, what):
        self.assertEqual(len(got), len(expected), what)
        for (gx, gy), (ex, ey) in zip(got, expected):
            self.assertLess(abs(gx - ex), 0.01, "%s: %r, expected %r" % (what, got, expected))
            self.assertLess(abs(gy - ey), 0.01, "%s: %r, expected %r" % (what, got, expected))


class WebPageTest(PageCase):
    # --- what a person does ---------------------------------------------------

    def test_rules_of_another_client_are_listed_and_drawn(self):
        self.create(self.operator.field("parking", ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5))))
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        self.log_in("operator")
        item = self.one('#rules li[data-rule="parking"]')
        self.assertIn("Field detector", item.text)
        self.assertIn("area of 4 corners", item.text)
        self.assertNotIn("<", item.text)  # words, not XML
        polygon = self.one('#shapes g[data-rule="parking"] polygon')
        # The polygon spans the middle half of the frame: (-0.5, 0.5) is a quarter in from the top left.
        self.assertEqual(polygon.get_attribute("points").split()[3], "400,225")
        self.one('#shapes g[data-rule="door"] polyline')
        self.assertIn("Line detector", self.one('#rules li[data-rule="door"]').text)

    def test_a_line_drawn_by_clicks_is_saved_where_clicked(self):
        self.log_in("operator")
        from selenium.webdriver.support.ui import Select
        Select(self.one("#new-type")).select_by_value("tt:LineDetector")
        self.one("#new-name").send_keys("fence")
        self.one("#new-start").click()
        clicks = [self.click_frame(x, y) for x, y in ((-0.6, -0.3), (0.1, 0.4), (0.7, -0.2))]
        self.wait(lambda: len(self.find("#draft .vertex")) == 3, "three points drawn")
        self.one("#save").click()
        self.one('#rules li[data-rule="fence"]')
        kind, points, simple = rules_of(self.operator)["fence"]
        self.assertEqual(kind, "LineDetector")
        self.assertNear(points["Segments"], clicks, "the saved line")
        self.assertEqual(simple.get("Direction"), "Any")

    def test_points_typed_by_keyboard_are_bounded_and_saved(self):
        from selenium.webdriver.support.ui import Select
        self.log_in("operator")
        Select(self.one("#new-type")).select_by_value("tt:FieldDetector")
        self.one("#new-name").send_keys("typed")
        self.one("#new-start").click()
        self.one("#points").send_keys("-0.25 0.5\n0.75 0.5")
        self.one("#save").click()
        # Fewer points than GetRuleOptions allows: said beside the rule, nothing sent.
        self.wait(lambda: "3 to 16" in (self.text("edit-error") or ""), "the point count refused")
        self.assertIn('"typed"', self.text("edit-error"))
        self.assertNotIn("typed", rules_of(self.operator))
        self.one("#points").send_keys("\n0.25 -0.125")
        self.one("#save").click()
        self.one('#rules li[data-rule="typed"]')
        self.assertEqual(rules_of(self.operator)["typed"][1]["Field"], [(-0.25, 0.5), (0.75, 0.5), (0.25, -0.125)])

    def test_typed_points_go_to_the_rule_open_now(self):
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        self.create(self.operator.field("yard", ((-0.5, -0.5), (0.5, -0.5), (0, 0.5))))
        self.log_in("operator")
        self.select_rule("door")
        self.one("#cancel").click()
        self.select_rule("yard")
        points = self.one("#points")
        points.clear()
        points.send_keys("-0.25 -0.25\n0.75 -0.25\n0.25 0.5")
        self.one("#save").click()
        self.wait(lambda: 'Saved "yard"' in self.text("status"), "the save")
        rules = rules_of(self.operator)
        self.assertEqual(rules["yard"][1]["Field"], [(-0.25, -0.25), (0.75, -0.25), (0.25, 0.5)])
        self.assertEqual(rules["door"][1]["Segments"], [(-0.8, 0.2), (0.8, 0.2)])
        # A rule made by typing alone, after other rules were open.
        self.select_rule("door")
        self.one("#cancel").click()
        self.start_new("tt:LineDetector", "typed")
        self.one("#points").send_keys("-0.5 -0.5\n0.5 0.5")
        self.one("#save").click()
        self.wait(lambda: 'Saved "typed"' in self.text("status"), "the save of the typed rule")
        self.assertEqual(rules_of(self.operator)["typed"][1]["Segments"], [(-0.5, -0.5), (0.5, 0.5)])

    def test_broken_shapes_are_refused_before_anything_is_sent(self):
        from selenium.webdriver.common.keys import Keys
        self.log_in("operator")
        types = [o.get_attribute("value") for o in self.find("#new-type option")]
        # (rule type, points typed, words of the refusal)
        cases = [(t, points, why) for t in ("tt:LineDetector", "tt:LineCounting") for points, why in (
            ("-0.5 0\n0.5 0\n0.5 0.5\n0 -0.5", "crosses itself (segments 1 and 3)"),
            ("-0.5 0\n0.5 0\n0 0", "crosses itself (segments 1 and 2 overlap)"),
            ("0.2 0.2\n0.2 0.2", "segment 1 has no length"),
            ("-1.5 0\n0.5 0", "point 1 (-1.5, 0) lies outside the frame"),
            ("0 0\n0.5 abc", "line 2 of the points (\"0.5 abc\") is not two numbers"))]
        cases += [(t, points, why) for t in ("tt:FieldDetector", "tt:MotionRegionDetector") for points, why in (
            ("-0.5 -0.5\n0.5 0.5\n0.5 -0.5\n-0.5 0.5", "crosses itself (sides 1 and 3)"),
            ("-0.5 -0.5\n0 0\n0.5 0.5", "its corners lie on one line"),
            ("0 0\n0 0\n0.5 0.5", "side 1 has no length"),
            ("-0.5 -0.5\n0.5 -0.5", "needs 3 to"))]
        cases += [("tt:FieldDetector", "-0.5 -0.5\n0.5 -0.5\n0 1.25", "point 3 (0, 1.25) lies outside the frame (-1 to 1)"),
                  ("tt:MotionRegionDetector", "-0.5 -0.5\n0.5 -0.5\n0 1.25",
                   "point 3 (640, -90) lies outside the picture (0 to 1280 across, 0 to 720 down)")]
        for type_name, points, why in cases:
            with self.subTest(type=type_name, points=points):
                self.assertIn(type_name, types)
                self.start_new(type_name, "broken")
                self.record_requests()
                self.one("#points").send_keys(points)
                self.one("#save").click()
                self.wait(lambda: why in (self.text("edit-error") or ""), "the refusal: " + why)
                self.assertTrue(self.text("edit-error").startswith('Rule "broken": '), self.text("edit-error"))
                self.assertEqual([r for r in self.sent() if "CreateRules" in r["body"]], [])
                self.one("#cancel").click()
                self.wait(lambda: self.one("#confirm").is_displayed(), "the question whether to drop the drawing")
                self.one("#confirm-yes").click()
                self.wait(lambda: not self.one("#editor").is_displayed(), "the editor closed")
        # A line that cannot be read stays, for the user to mend, while other fields change.
        from selenium.webdriver.support.ui import Select
        self.start_new("tt:LineDetector", "broken")
        self.one("#points").send_keys("-0.5 0\n0.5 abc")
        Select(self.one('#edit-params select[name="Direction"]')).select_by_value("Left")
        self.one("#save").click()
        self.wait(lambda: "is not two numbers" in (self.text("edit-error") or ""), "the refusal")
        self.assertIn("abc", self.one("#points").get_attribute("value"))
        self.one("#points").send_keys(Keys.BACKSPACE * 3 + "0.25")
        self.one("#save").click()
        self.wait(lambda: 'Saved "broken"' in self.text("status"), "the save once mended")
        self.assertEqual(rules_of(self.operator)["broken"][1]["Segments"], [(-0.5, 0), (0.5, 0.25)])

    def test_unsaved_changes_are_dropped_only_when_the_user_agrees(self):
        from selenium.webdriver.common.keys import Keys
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        self.create(self.operator.line("gate"))
        self.log_in("operator")
        self.select_rule("door")
        self.select_rule("gate")  # nothing changed yet: no question
        self.assertFalse(self.one("#confirm").is_displayed())
        self.one('#draft .vertex[data-index="0"]').send_keys(Keys.ARROW_LEFT)
        for leave in ('#rules li[data-rule="door"] button', "#cancel"):
            with self.subTest(leave=leave):
                self.one(leave).click()
                self.wait(lambda: self.one("#confirm").is_displayed(), "the question")
                self.assertIn('Drop the unsaved changes to "gate"?', self.text("confirm-text"))
                self.one("#confirm-no").click()
                self.assertEqual(self.one("#editor").get_attribute("data-rule"), "gate")
                self.assertTrue(self.one("#points").get_attribute("value").startswith("0.09 0.2"))
        self.one('#rules li[data-rule="door"] button').click()
        self.wait(lambda: self.one("#confirm").is_displayed(), "the question")
        self.one("#confirm-yes").click()
        self.wait(lambda: self.one("#editor").get_attribute("data-rule") == "door", "the other rule open")
        self.assertEqual(rules_of(self.operator)["gate"][1]["Segments"], [(0.1, 0.2), (0.5, 0.6)])

    def test_rules_changed_elsewhere_show_without_a_reload(self):
        self.create(self.operator.line("old"))
        self.log_in("user")
        self.one('#rules li[data-rule="old"]')
        self.create(self.operator.line("new"))
        self.operator.call("DeleteRules", ConfigurationToken="0", RuleName=["old"])
        self.wait(lambda: self.find('#rules li[data-rule="new"]') and not self.find('#rules li[data-rule="old"]'),
                  "the list as the device holds it now")

    def test_a_name_of_spaces_is_refused_with_a_word(self):
        self.log_in("operator")
        self.start_new("tt:LineDetector", "   ")
        self.wait(lambda: "name" in (self.text("status") or ""), "the refusal of the name")
        self.assertIn("error", self.one("#status").get_attribute("class"))
        self.assertFalse(self.one("#editor").is_displayed())

    def test_long_names_keep_the_page_within_its_width(self):
        name = "n" * 64
        self.create(self.operator.line(name))
        for width, height in ((1280, 800), (390, 844)):
            with self.subTest(width=width):
                set_viewport(self.driver, width, height)
                try:
                    self.log_in("operator")
                    self.select_rule(name)
                    self.assertEqual(self.overflow(), [0, 0])
                finally:
                    set_viewport(self.driver, 1280, 720)

    def test_every_shape_stands_out_on_dark_light_and_grey_frames(self):
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        self.create(self.operator.field("yard", ((-0.5, -0.5), (0.5, -0.5), (0, 0.5))))
        self.create(cell_rule(self.operator, "cells", {(1, 1), (2, 2)}))
        self.log_in("operator")
        self.one('#shapes g[data-rule="cells"]')
        # [[rule, [[outline stroke colour, width]...], shape stroke width]...] of each shape drawn.
        shapes = self.driver.execute_script(
            "return [...document.querySelectorAll('#shapes .shape, #shapes .cell')].map((s) => {"
            "  const outlines = [];"
            "  for (let o = s.previousElementSibling; o && o.classList.contains('outline'); o = o.previousElementSibling)"
            "    outlines.push([getComputedStyle(o).stroke, parseFloat(getComputedStyle(o).strokeWidth)]);"
            "  return [s.closest('[data-rule]').dataset.rule, outlines, parseFloat(getComputedStyle(s).strokeWidth)]; });")
        self.assertEqual({rule for rule, _, _ in shapes}, {"door", "yard", "cells"})
        for rule, outlines, width in shapes:
            with self.subTest(rule=rule):
                for frame in ((0, 0, 0), (128, 128, 128), (255, 255, 255), (58, 68, 80)):
                    best = max(contrast(rgb(colour), frame) for colour, w in outlines if w > width)
                    self.assertGreaterEqual(best, 3, (outlines, frame))

    def test_cells_switched_by_clicks_are_saved(self):
        from selenium.webdriver.support.ui import Select
        self.log_in("operator")
        Select(self.one("#new-type")).select_by_value("tt:CellMotionDetector")
        self.one("#new-name").send_keys("cells")
        self.one("#new-start").click()
        # The cell at column 0, row 0 (top left), the one at column 21, row 17 (bottom right),
        # and one clicked twice (off again).
        for x, y in ((-0.98, 0.97), (0.98, -0.97), (0.02, 0.02), (0.02, 0.02)):
            self.click_frame(x, y)
        self.wait(lambda: len(self.find('#draft rect.cell')) == 2, "two cells on")
        self.one("#save").click()
        self.one('#rules li[data-rule="cells"]')
        value = rules_of(self.operator)["cells"][2]["ActiveCells"]
        self.assertEqual(cells_of(value), {(0, 0), (COLUMNS - 1, ROWS - 1)})

    def test_a_refused_create_keeps_the_drawing(self):
        from selenium.webdriver.support.ui import Select
        self.log_in("operator")
        # Another client takes the name after the page has listed the rules.
        self.create(self.operator.line("taken"))
        Select(self.one("#new-type")).select_by_value("tt:LineDetector")
        self.one("#new-name").send_keys("taken")
        self.one("#new-start").click()
        self.click_frame(-0.5, -0.5)
        self.click_frame(0.5, 0.5)
        self.one("#save").click()
        self.wait(lambda: "RuleAlreadyExistent" in (self.text("edit-error") or ""), "the device's refusal")
        self.assertIn('Rule "taken": a rule of this name exists already', self.text("edit-error"))
        self.assertEqual(len(self.find("#draft .vertex")), 2)
        self.assertEqual(rules_of(self.operator)["taken"][1]["Segments"], [(0.1, 0.2), (0.5, 0.6)])

    def test_a_dragged_vertex_moves_and_arrow_keys_move_one_too(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.create(self.operator.field("yard", ((-0.5, -0.5), (0.5, -0.5), (0, 0.5))))
        self.log_in("operator")
        self.select_rule("yard")
        vertex = self.one('#draft .vertex[data-index="2"]')
        # From (0, 0.5) to (0.2, 0.8): the offsets of the two from the same origin differ by the move.
        x0, y0, _ = self.frame_offset(0, 0.5)
        x1, y1, moved = self.frame_offset(0.2, 0.8)
        ActionChains(self.driver).click_and_hold(vertex).move_by_offset((x1 - x0) // 2, (y1 - y0) // 2) \
            .move_by_offset((x1 - x0) - (x1 - x0) // 2, (y1 - y0) - (y1 - y0) // 2).release().perform()
        # The keyboard: the first point, one step left (0.01) and ten up (Shift: 0.1).
        self.one('#draft .vertex[data-index="0"]').send_keys(Keys.ARROW_LEFT, Keys.SHIFT + Keys.ARROW_UP)
        self.one("#save").click()
        self.wait(lambda: "Saved" in self.text("status"), "the save")
        points = rules_of(self.operator)["yard"][1]["Field"]
        self.assertNear(points, [(-0.51, -0.4), (0.5, -0.5), moved], "the moved field")

    def test_delete_asks_then_removes_the_rule(self):
        self.create(self.operator.line("old"))
        self.create(self.operator.line("keep"))
        self.log_in("operator")
        self.select_rule("old")
        self.one("#delete").click()
        self.wait(lambda: self.one("#confirm").is_displayed(), "the confirmation")
        self.one("#confirm-no").click()
        self.assertIn("old", rules_of(self.operator))
        self.one("#delete").click()
        self.wait(lambda: self.one("#confirm").is_displayed(), "the confirmation")
        self.one("#confirm-yes").click()
        self.wait(lambda: not self.find('[data-rule="old"]'), "the rule gone from list and frame")
        self.assertEqual(sorted(rules_of(self.operator)), ["keep"])
        self.assertTrue(self.find('#rules li[data-rule="keep"]'))

    def test_a_user_sees_the_rules_and_no_control_to_change_them(self):
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        for user, may_change in (("user", False), ("operator", True), ("admin", True)):
            with self.subTest(user=user):
                self.log_in(user)
                self.one('#shapes g[data-rule="door"] polyline')
                self.select_rule("door")
                shown = {css: bool(self.find(css)) and self.find(css)[0].is_displayed()
                         for css in ("#save", "#delete", "#new-start", "#create", "#draft .vertex")}
                self.assertEqual(shown, dict.fromkeys(shown, may_change))
                self.assertEqual(self.one("#points").get_attribute("readonly") is None, may_change)
                # A click on the frame draws nothing.
                if not may_change:
                    self.click_frame(0.5, -0.5)
                    self.assertFalse(self.find("#draft .vertex"))
        self.assertEqual(rules_of(self.operator)["door"][1]["Segments"], [(-0.8, 0.2), (0.8, 0.2)])

    def test_the_media_service_names_the_configurations_and_their_snapshot(self):
        self.log_in("user")
        tokens = [o.get_attribute("value") for o in self.find("#config option")]
        self.assertIn("0", tokens)
        # The snapshot needs HTTP digest: the page answers the challenge itself.
        self.wait(lambda: self.one("#snapshot").is_displayed(), "the snapshot as background")
        self.assertTrue(self.one("#snapshot").get_attribute("href").startswith("blob:"))

    def test_wrong_password_is_refused_and_nothing_is_shown(self):
        self.driver.get(self.base)
        self.one("#user").send_keys("operator")
        self.one("#password").send_keys("wrong")
        self.one("#login-button").click()
        self.wait(lambda: "refused" in self.text("status"), "the refused login")
        self.assertFalse(self.one("#main").is_displayed())

    def test_an_accessibility_checker_finds_nothing_serious(self):
        self.create(self.operator.field("yard", ((-0.5, -0.5), (0.5, -0.5), (0, 0.5))))
        self.create(self.operator.line("door", ((-0.8, 0.2), (0.8, 0.2))))
        with open(AXE) as f:
            axe = f.read()

        def findings():
            self.driver.execute_script(axe)
            self.driver.set_script_timeout(WAIT_S)
            result = self.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "axe.run(document).then((r) => done(r.violations.map((v) => [v.id, v.impact, v.nodes.length])),"
                "  (e) => done([['axe failed', String(e), 0]]));")
            return [v for v in result if v[1] in ("serious", "critical") or v[0] == "axe failed"]

        self.driver.get(self.base)
        self.one("#user")
        self.assertEqual(findings(), [], "the login page")
        self.log_in("operator")
        self.select_rule("yard")
        self.assertEqual(findings(), [], "the rules page with a rule open")

    def test_the_page_says_it_needs_javascript_when_it_is_off(self):
        self.driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            self.driver.get(self.base)
            self.assertIn("needs JavaScript", self.one("main").text)
        finally:
            self.driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
        self.driver.get(self.base)
        self.wait(lambda: self.one("#user").is_displayed(), "the login")
        self.assertNotIn("needs JavaScript", self.one("main").text)

    def test_phone_width_keeps_the_frame_and_the_list_on_screen(self):
        self.create(self.operator.line("door"))
        set_viewport(self.driver, 390, 844)
        try:
            self.log_in("operator")
            self.one('#rules li[data-rule="door"]')
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
            self.assertLessEqual(overflow, 0)
            width = self.driver.execute_script("return document.getElementById('frame').getBoundingClientRect().width;")
            self.assertGreater(width, 300)
            # Points large enough for a finger.
            self.select_rule("door")
            sizes = self.driver.execute_script(
                "return [...document.querySelectorAll('#draft .vertex')].map((v) => v.getBoundingClientRect().width);")
            self.assertEqual(len(sizes), 2)
            self.assertGreaterEqual(min(sizes), 24, sizes)
            screenshot(self.driver, "rules-phone.png")
        finally:
            set_viewport(self.driver, 1280, 720)

    def test_screenshot_with_three_rules(self):
        self.create(self.operator.line("doorway", ((-0.7, -0.6), (-0.2, 0.5), (0.1, 0.6))))
        self.create(self.operator.field("parking", ((0.2, -0.8), (0.85, -0.8), (0.85, -0.1), (0.3, 0.05))))
        self.create(cell_rule(self.operator, "entrance", {(c, r) for c in range(2, 7) for r in range(1, 5)}))
        self.log_in("operator")
        for name in ("doorway", "parking", "entrance"):
            self.one('#shapes g[data-rule="%s"]' % name)
        self.assertEqual(len(self.find('#shapes g[data-rule="entrance"] rect.cell')), 20)
        self.assertIn("20 of 396 cells active", self.one('#rules li[data-rule="entrance"]').text)
        self.select_rule("parking")
        screenshot(self.driver, "rules.png")

    # --- what another origin gets ----------------------------------------------

    def test_a_page_of_another_origin_is_refused(self):
        evil = EvilSite(self.dev.port)
        try:
            self.driver.get(evil.url)
            self.wait(lambda: self.driver.title.startswith("done"), "the other page's attempts")
            results = self.driver.execute_script("return window.results;")
        finally:
            evil.stop()
        # Reading an answer (even of an operation anyone may call) is refused by the browser.
        self.assertTrue(results["read"].startswith("refused"), results)
        # A request without a preflight is not one the device serves.
        self.assertTrue(results["simple"].startswith("sent"), results)
        self.assertEqual(rules_of(self.operator), {})


class RepeatedFailuresTest(PageCase):
    """A login after repeated failures, on a device of its own (the failures slow every later login from
    the address)."""

    def test_a_wrong_password_costs_one_slowed_round(self):
        for _ in range(3):
            status, _ = self.dev.post(harness.envelope(
                "<tan:GetSupportedRules><tan:ConfigurationToken>0</tan:ConfigurationToken></tan:GetSupportedRules>",
                "operator", "wrong"))
            self.assertNotEqual(status, 200)
        self.driver.get(self.base)
        self.one("#user").send_keys("operator")
        self.one("#password").send_keys("wrong")
        self.record_requests()
        self.one("#login-button").click()
        self.wait(lambda: "refused" in self.text("status"), "the refused login")
        sent = self.sent()
        signed = [r for r in sent if "UsernameToken" in r["body"]]
        self.assertEqual(len(signed), 1, [r["body"][-200:] for r in signed])
        self.assertTrue(all(r["disabled"] for r in sent), sent)
        self.assertFalse(self.one("#login-button").get_attribute("disabled"))
        self.assertFalse(self.one("#main").is_displayed())


def rgb(css):
    """(r, g, b) of a computed colour "rgb(r, g, b)"."""
    return tuple(int(float(v)) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3])


def contrast(a, b):
    """The contrast ratio of two sRGB colours (WCAG's relative luminance)."""
    def luminance(c):
        lin = [(v / 255) / 12.92 if v / 255 <= 0.03928 else ((v / 255 + 0.055) / 1.055) ** 2.4 for v in c]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


COLUMNS, ROWS = 22, 18  # the cell layout


def active_cells(cells):
    """ActiveCells of a set of (column, row): a bitmap of the cells row by row, most significant bit
    first, PackBits-compressed (literal runs only) and Base64-encoded."""
    bits = bytearray((COLUMNS * ROWS + 7) // 8)
    for col, row in cells:
        c = row * COLUMNS + col
        bits[c // 8] |= 0x80 >> (c % 8)
    packed = bytearray()
    for i in range(0, len(bits), 128):
        chunk = bits[i:i + 128]
        packed += bytes([len(chunk) - 1]) + chunk
    return base64.b64encode(bytes(packed)).decode()


def cells_of(value):
    """The set of (column, row) that ActiveCells switches on (any PackBits runs)."""
    packed, out, i = base64.b64decode(value), bytearray(), 0
    while i < len(packed):
        h = packed[i] - 256 if packed[i] > 127 else packed[i]
        i += 1
        if h >= 0:
            out += packed[i:i + h + 1]
            i += h + 1
        elif h != -128:
            out += bytes([packed[i]]) * (1 - h)
            i += 1
    return {(c % COLUMNS, c // COLUMNS) for c in range(COLUMNS * ROWS)
            if c // 8 < len(out) and out[c // 8] & (0x80 >> (c % 8))}


def cell_rule(client, name, cells):
    item = client.client.get_type(TT + "ItemList")(
        SimpleItem=[{"Name": "MinCount", "Value": "4"}, {"Name": "AlarmOnDelay", "Value": "100"},
                    {"Name": "AlarmOffDelay", "Value": "1000"}, {"Name": "ActiveCells", "Value": active_cells(cells)}])
    return {"Name": name, "Type": etree.QName(NS["tt"], "CellMotionDetector"), "Parameters": item}


class EvilSite:
    """A page on another loopback port that tries to use the device."""

    PAGE = """<!DOCTYPE html><title>evil</title><script>
window.results = {};
const device = "http://127.0.0.1:%d/onvif/services";
const body = '<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"' +
  ' xmlns:tan="http://www.onvif.org/ver20/analytics/wsdl"><env:Body><tan:GetServiceCapabilities/></env:Body></env:Envelope>';
const create = '<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"' +
  ' xmlns:tan="http://www.onvif.org/ver20/analytics/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>' +
  '<tan:CreateRules><tan:ConfigurationToken>0</tan:ConfigurationToken><tan:Rule Name="evil" Type="tt:LineDetector">' +
  '<tt:Parameters/></tan:Rule></tan:CreateRules></env:Body></env:Envelope>';
(async () => {
  try {
    const r = await fetch(device, {method: "POST", credentials: "include",
      headers: {"Content-Type": "application/soap+xml"}, body});
    window.results.read = "read " + (await r.text()).slice(0, 80);
  } catch (e) { window.results.read = "refused " + e; }
  try {
    await fetch(device, {method: "POST", mode: "no-cors", credentials: "include",
      headers: {"Content-Type": "text/plain"}, body: create});
    window.results.simple = "sent";
  } catch (e) { window.results.simple = "sent, failed " + e; }
  document.title = "done";
})();
</script>"""

    def __init__(self, device_port):
        page = (self.PAGE % device_port).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        # "localhost" is another origin than the device's 127.0.0.1 even on the same port; a
        # different port makes it plainly so.
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class StaticFilesTest(unittest.TestCase):
    """The static files and the device's answers to browsers, over plain HTTP."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.folder = tempfile.mkdtemp(prefix="wsd-static-")
        cls.addClassCleanup(remove_folder, cls.folder)
        cls.www = os.path.join(cls.folder, "www")
        shutil.copytree(WWW, cls.www)
        os.symlink(os.path.join(cls.www, "style.css"), os.path.join(cls.www, "inside.css"))
        os.symlink(os.path.join(cls.folder, "users"), os.path.join(cls.www, "users.txt"))
        os.symlink(cls.folder, os.path.join(cls.www, "up"))
        os.mkdir(os.path.join(cls.www, "sub"))
        with open(os.path.join(cls.www, ".hidden.txt"), "w") as f:
            f.write("hidden")
        cls.dev = harness.class_device(cls, folder=cls.folder, providers=(), wsd_settings={"www_root": cls.www})

    def test_files_have_their_media_types_and_a_strict_policy(self):
        for path, media_type, start in (("/", "text/html; charset=utf-8", b"<!DOCTYPE html>"),
                                        ("/index.html", "text/html; charset=utf-8", b"<!DOCTYPE html>"),
                                        ("/js/app.js", "text/javascript; charset=utf-8", b"//"),
                                        ("/style.css", "text/css; charset=utf-8", b":root"),
                                        ("/inside.css", "text/css; charset=utf-8", b":root"),
                                        ("/js/app.js?v=1", "text/javascript; charset=utf-8", b"//")):
            with self.subTest(path=path):
                status, headers, body = get(self.dev.port, path)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["Content-Type"], media_type)
                self.assertTrue(body.startswith(start), body[:40])
                policy = headers["Content-Security-Policy"]
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe-inline", policy)
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertNotIn("Access-Control-Allow-Origin", headers)
        status, headers, body = get(self.dev.port, "/", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        # The page holds no script of its own: every script is a file.
        with open(os.path.join(WWW, "index.html")) as f:
            page = f.read()
        self.assertNotIn("<script>", page)
        self.assertNotIn(" on", page.replace(" one", ""))  # no onclick= and the like

    def test_files_carry_validators_and_go_out_compressed(self):
        import gzip
        with open(os.path.join(WWW, "js", "app.js"), "rb") as f:
            app = f.read()
        self.assertGreater(len(app), 1400)
        status, headers, body = get(self.dev.port, "/js/app.js")
        self.assertEqual((status, body), (200, app))
        self.assertNotIn("Content-Encoding", headers)
        etag, modified = headers["ETag"], headers["Last-Modified"]
        self.assertTrue(modified.endswith(" GMT"), modified)
        # (Accept-Encoding, compressed)
        for accept, compressed in (("gzip", True), ("br, gzip;q=0.5", True), ("*", True), ("GZIP", True),
                                   ("gzip;q=0", False), ("br", False), ("*;q=0", False), ("", False),
                                   ("gzip;q=0, *", False), ("identity", False)):
            with self.subTest(accept=accept):
                status, headers, body = get(self.dev.port, "/js/app.js", headers={"Accept-Encoding": accept})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("Content-Encoding"), "gzip" if compressed else None)
                self.assertEqual(gzip.decompress(body) if compressed else body, app)
                self.assertEqual(headers["Vary"], "Accept-Encoding")
                if compressed:
                    self.assertLess(len(body), len(app) / 2)
                    self.assertNotEqual(headers["ETag"], etag)  # another representation
        _, zipped, _ = get(self.dev.port, "/js/app.js", headers={"Accept-Encoding": "gzip"})
        # A small file goes out as it is.
        with open(os.path.join(self.www, "small.css"), "w") as f:
            f.write("body { margin: 0; }\n" * 60)
        status, headers, body = get(self.dev.port, "/small.css", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, len(body)), (200, 1200))
        self.assertNotIn("Content-Encoding", headers)
        # (If-None-Match, Accept-Encoding, status): the tag of the form asked for answers 304 without a body.
        for match, accept, expected in ((etag, None, 304), ('W/' + etag, None, 304), ('"x", ' + etag, None, 304),
                                        ("*", None, 304), (zipped["ETag"], "gzip", 304), (etag, "gzip", 200),
                                        (zipped["ETag"], None, 200), ('"x"', None, 200)):
            with self.subTest(match=match, accept=accept):
                h = {"If-None-Match": match}
                if accept:
                    h["Accept-Encoding"] = accept
                status, headers, body = get(self.dev.port, "/js/app.js", headers=h)
                self.assertEqual(status, expected)
                if expected == 304:
                    self.assertEqual(body, b"")
                    self.assertIn(headers["ETag"], (etag, zipped["ETag"]))
        # A changed file has another tag: the old one gets the whole new file.
        copy = os.path.join(self.www, "js", "app.js")
        with open(copy, "ab") as f:
            f.write(b"\n// changed\n")
        try:
            status, headers, body = get(self.dev.port, "/js/app.js", headers={"If-None-Match": etag})
            self.assertEqual(status, 200)
            self.assertTrue(body.endswith(b"// changed\n"))
            self.assertNotEqual(headers["ETag"], etag)
        finally:
            with open(copy, "wb") as f:
                f.write(app)

    def test_no_path_leads_out_of_the_folder(self):
        for path in ("/../users", "/js/../index.html", "/%2e%2e/users", "/js/%2E%2E/index.html", "/..%2fusers",
                     "//etc/passwd", "/users.txt", "/up/users", "/up/wsd.conf", "/sub", "/sub/", "/js/",
                     "/.hidden.txt", "/./index.html", "/index.html/", "/nothing.html", "/js\\app.js",
                     "/%00", "/index.html%00.js"):
            with self.subTest(path=path):
                status, headers, body = get(self.dev.port, path)
                self.assertEqual(status, 404, body)
                self.assertNotIn(b"operator", body)

    def test_only_soap_paths_take_posts(self):
        status, _, _ = get(self.dev.port, "/index.html", method="POST")
        self.assertEqual(status, 404)
        status, _, _ = get(self.dev.port, "/onvif/services")
        self.assertEqual(status, 405)

    def test_no_cross_origin_access_and_foreign_credentials_refused(self):
        body = harness.envelope("<tan:GetServiceCapabilities/>")
        digest = 'Digest username="operator", realm="wsd", nonce="x", uri="/onvif/services", response="0"'
        own = "http://127.0.0.1:%d" % self.dev.port
        cases = [
            # (headers, refused by the origin check)
            ({"Origin": "http://evil.example"}, False),               # no credentials: an ordinary answer
            ({"Origin": "http://evil.example", "Authorization": digest}, True),
            ({"Origin": "http://evil.example", "Cookie": "session=1"}, True),
            ({"Origin": "null", "Authorization": digest}, True),
            ({"Origin": "http://127.0.0.1:%d" % (self.dev.port + 1), "Authorization": digest}, True),
            ({"Origin": own, "Authorization": digest}, False),       # the page's own origin
            ({"Authorization": digest}, False),                      # not a browser page
        ]
        for headers, refused in cases:
            with self.subTest(headers=headers):
                req = urllib.request.Request(self.dev.url, data=body.encode(), method="POST", headers=dict(
                    headers, **{"Content-Type": "application/soap+xml"}))
                try:
                    with urllib.request.urlopen(req, timeout=WAIT_S) as r:
                        status, answer_headers = r.status, dict(r.headers)
                except urllib.error.HTTPError as e:
                    status, answer_headers = e.code, dict(e.headers)
                if refused:
                    self.assertEqual(status, 403)
                else:
                    self.assertNotEqual(status, 403)
                for name in answer_headers:
                    self.assertFalse(name.lower().startswith("access-control-"), answer_headers)
        # A preflight gets no permission either.
        status, headers, _ = get(self.dev.port, "/onvif/services", method="OPTIONS", headers={
            "Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        self.assertGreaterEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
