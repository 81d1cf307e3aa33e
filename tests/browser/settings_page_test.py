#!/usr/bin/python3
"""The settings page in headless Chromium against the real lpr-webd and lpr-settingsd.

A camera (settings daemon and web server) runs on a temporary database, a private bus
folder (LPR_ZMQ_IPC_DIR) and a port the kernel picks. Chromium answers the server's HTTP
Digest challenge from the credentials in the page's URL (http://user:password@host/) and
keeps answering for the page's own requests to the same realm.

Run by scripts/stages/*-browser.sh; by hand:
    /usr/bin/python3 tests/browser/settings_page_test.py   (LPR_BUILD_DIR, default build/release)
Screenshots of both groups, wide and narrow, go to $LPR_SCREENSHOTS (default
build/release/browser-screenshots); docs/ui.md shows the committed ones.
"""
import base64
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

BUILD = os.path.abspath(os.environ.get("LPR_BUILD_DIR", "build/release"))
SHOTS = os.path.abspath(os.environ.get("LPR_SCREENSHOTS", os.path.join(BUILD, "browser-screenshots")))
USERS = {"admin": ("admin-password-1", "view,change"), "viewer": ("viewer-password-1", "view")}
# Flags for Chromium as root on a machine without a network: no sandbox (root), no
# connections of its own (they would fail, noisily), a profile of its own per browser.
CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                  "--force-device-scale-factor=1"]
WIDE, NARROW = (1280, 900), (360, 740)
WAIT = 15


def wait_for_line(path, pattern, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as log:
            found = re.search(pattern, log.read())
        if found:
            return found
        if process.poll() is not None:
            break
        time.sleep(0.05)
    with open(path, encoding="utf-8", errors="replace") as log:
        raise AssertionError("no %r in %s:\n%s" % (pattern, path, log.read()))


class Camera:
    """lpr-settingsd and lpr-webd on a fresh database; stop() ends both and removes it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="lpr-browser-")
        os.mkdir(os.path.join(self.dir, "ipc"))
        env = dict(os.environ, LPR_ZMQ_IPC_DIR=os.path.join(self.dir, "ipc"))
        db, users = os.path.join(self.dir, "settings.db"), os.path.join(self.dir, "users")
        tools = os.path.join(BUILD, "tools")
        webd = os.path.join(tools, "lpr-webd", "lpr-webd")
        self.processes = []
        self.env = env
        self.settingsd_argv = [os.path.join(tools, "lpr-settingsd", "lpr-settingsd"), "--db", db]
        self.start_settingsd()
        for name, (password, perm) in USERS.items():
            subprocess.run([webd, "--users", users, "--add-user", name, "--perm", perm],
                           input=password + "\n", text=True, check=True, env=env,
                           stdout=subprocess.DEVNULL)
        self.webd_log = os.path.join(self.dir, "webd.log")
        server = self._start([webd, "--port", "0", "--db", db, "--users", users, "--change-log",
                              os.path.join(self.dir, "changes.log")], self.webd_log, env)
        self.port = int(wait_for_line(self.webd_log, r"listening on http://127\.0\.0\.1:(\d+)/",
                                      server).group(1))

    def start_settingsd(self):
        log = os.path.join(self.dir, "settingsd-%d.log" % len(self.processes))
        self.settingsd = self._start(self.settingsd_argv, log, self.env)
        wait_for_line(log, "settingsd: ready", self.settingsd)

    def stop_settingsd(self):
        self.settingsd.terminate()
        self.settingsd.wait(timeout=10)
        self.processes.remove(self.settingsd)

    def _start(self, argv, log, env):
        with open(log, "w") as out:
            process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.processes.append(process)
        return process

    def url(self, user):
        return "http://%s:%s@127.0.0.1:%d/" % (user, USERS[user][0], self.port)

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(self.dir)


class Browser:
    """One headless Chromium with a profile of its own, driven through chromedriver."""

    def __init__(self, size):
        self.profile = tempfile.mkdtemp(prefix="lpr-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.resize(size)

    def resize(self, size):
        # Device metrics rather than the window: a headless window has a minimum width.
        width, height = size
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def open(self, url):
        self.driver.get(url)
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true")

    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def console(self):
        return self.driver.get_log("browser")

    def screenshot(self, name):
        """The whole page, not only the viewport, into SHOTS/name.png."""
        metrics = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"],
                     "scale": 1}})
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


class SettingsPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.camera = Camera()

    @classmethod
    def tearDownClass(cls):
        cls.camera.stop()

    def setUp(self):
        self.browser = Browser(WIDE)
        self.expected_console = []  # regular expressions of messages a test provokes

    def tearDown(self):
        try:
            unexpected = [e for e in self.browser.console()
                          if not any(re.search(p, e["message"]) for p in self.expected_console)]
            self.assertEqual(unexpected, [], "the browser console is not clean")
        finally:
            self.browser.quit()

    # ---- helpers over the page ----

    def value(self, element_id):
        element = self.browser.find(element_id)
        if element.get_attribute("type") == "checkbox":
            return 1 if element.is_selected() else 0
        return element.get_attribute("value")

    def type_into(self, element_id, text):
        element = self.browser.find(element_id)
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(text)

    def document(self, action):
        """The document as the server serves it now, read by the page's own browser."""
        return self.browser.driver.execute_async_script(
            "fetch(location.origin + '/api/v1/' + arguments[0], {cache: 'no-store'})"
            ".then(r => r.json()).then(arguments[1])", action)

    def record_posts(self):
        """From now on the page's write bodies are kept in window.posted."""
        self.browser.driver.execute_script(
            "window.posted = []; const real = window.fetch;"
            "window.fetch = (url, o) => { if (o && o.method === 'POST')"
            " window.posted.push([url.replace(location.origin, ''), JSON.parse(o.body)]);"
            " return real(url, o); };")

    def posted(self):
        return self.browser.driver.execute_script("return window.posted")

    def save(self, group):
        self.browser.find(group + ".save").click()
        status = self.browser.find(group + ".status")
        WebDriverWait(self.browser.driver, WAIT).until(
            lambda d: re.search(r"\b(good|warn|bad)\b", status.get_attribute("class")))
        return status

    def order(self, group, member):
        items = self.browser.driver.find_elements(By.CSS_SELECTOR, "ol[id='%s.%s'] > li" % (group, member))
        return "".join(li.get_attribute("data-code") for li in items)

    def unlabelled_inputs(self):
        return self.browser.driver.execute_script(
            "return [...document.querySelectorAll('main input, main select')]"
            ".filter(e => !e.labels.length && !e.getAttribute('aria-label')).map(e => e.id)")

    # ---- the scenario, in order: the tests share one camera ----

    def test_1_admin_changes_both_groups_and_finds_them_stored(self):
        b = self.browser
        b.open(self.camera.url("admin"))
        count = self.document("get_vehicle_count")
        advanced = self.document("get_lpr_advanced")
        # The forms show what the server serves.
        for key in ("resetHour", "cameraPort", "infoTableLeft"):
            self.assertEqual(self.value("vehicle_count." + key), str(count[key]), key)
        self.assertEqual(self.value("vehicle_count.enable"), count["enable"])
        self.assertEqual(Select(b.find("vehicle_count.postMode")).first_selected_option
                         .get_attribute("value"), str(count["postMode"]))
        self.assertEqual(self.order("advanced", "osdSort"), advanced["osdSort"])
        self.assertEqual(self.value("advanced.osdPositionName"), advanced["osdPositionName"])
        self.assertEqual(self.unlabelled_inputs(), [])

        # Vehicle counting: two members and destination 0's password; only they are sent.
        self.record_posts()
        hour = (count["resetHour"] + 5) % 24
        self.type_into("vehicle_count.resetHour", str(hour))
        b.find("vehicle_count.enable").click()
        self.type_into("vehicle_count.httpList.0.password", "dest-secret")
        status = self.save("vehicle_count")
        self.assertIn("good", status.get_attribute("class"), status.text)
        self.assertIn("Saved", status.text)
        self.assertEqual(self.posted(), [["/api/v1/set_vehicle_count", {
            "enable": 1 - count["enable"], "resetHour": hour,
            "httpList": [{"password": "dest-secret"}]}]])

        # The overlay order, by keyboard: licensePlate moves up, the focus stays on it.
        b.find("tab-advanced").click()
        codes = advanced["osdSort"]
        up = b.driver.find_element(By.CSS_SELECTOR, "ol[id='advanced.osdSort'] > li:nth-child(2) .up")
        up.send_keys(Keys.ENTER)
        expected = codes[1] + codes[0] + codes[2:]
        self.assertEqual(self.order("advanced", "osdSort"), expected)
        # Up is disabled at the top, so the focus moves to the item's next button.
        self.assertEqual(b.driver.switch_to.active_element.get_attribute("aria-label"),
                         "Move down " + b.find("advanced.osdSort").find_element(
                             By.CSS_SELECTOR, "li:first-child .name").text)
        self.type_into("advanced.osdSort.spaces.time", "4")
        status = self.save("advanced")
        self.assertIn("good", status.get_attribute("class"), status.text)
        self.assertEqual(self.posted()[1], ["/api/v1/set_lpr_advanced", {
            "osdSort": expected, "osdSpaceList": [{"fileName": "time", "spaces": 4}]}])

        # A new load shows the stored values.
        b.driver.refresh()
        b.open(self.camera.url("admin") + "#vehicle_count")
        self.assertEqual(self.value("vehicle_count.resetHour"), str(hour))
        self.assertEqual(self.value("vehicle_count.enable"), 1 - count["enable"])
        self.assertEqual(self.value("vehicle_count.httpList.0.password"), "dest-secret")
        self.assertEqual(self.order("advanced", "osdSort"), expected)
        self.assertEqual(self.value("advanced.osdSort.spaces.time"), "4")
        self.assertEqual(self.document("get_lpr_advanced")["osdSort"], expected)

        for name, size in (("wide", WIDE), ("narrow", NARROW)):
            b.resize(size)
            for group in ("vehicle_count", "advanced"):
                b.find("tab-" + group).click()
                self.assertLessEqual(b.driver.execute_script(
                    "return document.documentElement.scrollWidth"), size[0], group + " " + name)
                b.screenshot("%s-%s" % (group, name))

    def test_2_refusal_is_shown_at_the_member_it_concerns(self):
        b = self.browser
        b.open(self.camera.url("admin"))
        before = self.document("get_vehicle_count")
        self.type_into("vehicle_count.resetHour", "24")
        self.record_posts()
        self.type_into("vehicle_count.cameraPort", str(before["cameraPort"]))  # the same: not sent
        status = self.save("vehicle_count")
        self.assertIn("bad", status.get_attribute("class"))
        self.assertIn("Invalid parameter: resetHour", status.text)
        hour = b.find("vehicle_count.resetHour")
        error = b.find("vehicle_count.resetHour-error")
        self.assertEqual(hour.get_attribute("aria-invalid"), "true")
        self.assertTrue(error.is_displayed())
        self.assertEqual(error.text, "Out of range. Allowed: integer 0 to 23 (hour). "
                         "Send a whole number from 0 to 23.")
        self.assertEqual(b.driver.switch_to.active_element, hour)
        self.assertEqual(self.posted(), [["/api/v1/set_vehicle_count", {"resetHour": 24}]])
        self.assertEqual(self.document("get_vehicle_count"), before)
        # The 400 is the answer the test asked for; Chromium logs every failed request.
        self.expected_console.append(r"set_vehicle_count - Failed to load resource: the server "
                                     r"responded with a status of 400 \(Bad Request\)")

    def test_3_viewer_sees_the_settings_read_only_without_passwords(self):
        b = self.browser
        b.open(self.camera.url("viewer"))
        self.assertIn("not change them", b.find("notice").text)
        inputs = b.driver.find_elements(By.CSS_SELECTOR, "main input, main select, main button")
        self.assertGreater(len(inputs), 50)
        self.assertEqual([i.get_attribute("id") for i in inputs if i.is_enabled()], [])
        self.assertEqual(b.driver.find_elements(By.ID, "vehicle_count.save"), [])
        self.assertEqual(self.value("vehicle_count.httpList.0.password"), "********")
        self.assertEqual(self.value("vehicle_count.httpList.1.password"), "")

    def test_4_change_not_stored_is_reported_and_can_be_sent_again(self):
        b = self.browser
        b.open(self.camera.url("admin"))
        self.camera.stop_settingsd()
        self.type_into("vehicle_count.timeMin", "17")
        status = self.save("vehicle_count")
        self.assertIn("warn", status.get_attribute("class"))
        self.assertIn("Change is live in the web server but not stored: the settings daemon did "
                      "not answer within 1000 ms", status.text)
        # Live: the page shows what the web server serves now.
        self.assertEqual(self.value("vehicle_count.timeMin"), "17")
        self.camera.start_settingsd()
        again = b.driver.find_element(By.XPATH, "//button[text()='Send again']")
        deadline = time.monotonic() + WAIT
        while "good" not in status.get_attribute("class") and time.monotonic() < deadline:
            again.click()  # until the web server hears the new daemon
            WebDriverWait(b.driver, WAIT).until(
                lambda d: re.search(r"\b(good|warn)\b", status.get_attribute("class")))
        self.assertIn("Saved", status.text)
        self.expected_console.append(r"set_vehicle_count - Failed to load resource: the server "
                                     r"responded with a status of 503 \(Service Unavailable\)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
