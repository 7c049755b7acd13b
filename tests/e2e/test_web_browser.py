#!/usr/bin/env python3
"""Web access in a real browser: headless Chromium driven through chromedriver.

Usage: test_web_browser.py PATH-TO-quillshare-server [SCREENSHOT-PATH]
Needs Debian's python3-selenium, chromium and chromium-driver.
"""
import os
import shutil
import sys
import tempfile
import time
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import need  # noqa: E402
from web_support import PASSWORD, WebServer  # noqa: E402

SERVER = None
SCREENSHOT = None
CHROMEDRIVER = "/usr/bin/chromedriver"


def setUpModule():
    # Selenium is imported once it is known to be there, so that its absence
    # reads like any other missing client.
    need("chromium", CHROMEDRIVER, modules=("selenium",))
    global webdriver, Service, By, WebDriverWait
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait


def wait_for(predicate, timeout=15):
    """Polls predicate until it holds (bounded); its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(0.05)
        value = predicate()
    return value


class BrowserTest(unittest.TestCase):
    rights = "all"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quill-browser-")
        self.share = os.path.join(self.tmp, "share")
        self.downloads = os.path.join(self.tmp, "downloads")
        os.makedirs(os.path.join(self.share, "Photos", "2026"))
        os.makedirs(self.downloads)
        self.data = os.urandom(200000)
        with open(os.path.join(self.share, "Photos", "beach.jpg"), "wb") as f:
            f.write(self.data)
        for name, size in (("notes.txt", 1200), ("report <final>.pdf", 2500000), ("song & dance.mp3", 4200000)):
            with open(os.path.join(self.share, name), "wb") as f:
                f.truncate(size)
        self.server = WebServer(SERVER, self.share, "--allow", self.rights)
        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=900,700", "--user-data-dir=" + os.path.join(self.tmp, "profile")):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        self.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.browser.set_page_load_timeout(30)
        self.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": self.downloads})
        self.base = "http://visitor:%s@127.0.0.1:%d" % (PASSWORD.replace(" ", "%20"), self.server.port)
        self.url = self.server.url

    def tearDown(self):
        self.browser.quit()
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def open_root(self):
        self.browser.get(self.base + "/")
        self.assertEqual(self.browser.title, "Index of /")

    def link(self, text):
        return self.find(By.LINK_TEXT, text)

    def find(self, by, value):
        """The element, once the page that has it is there: after a click
        or a form, the next page comes when the browser has it, later on a
        slow machine."""
        return WebDriverWait(self.browser, 15).until(lambda b: b.find_element(by, value))

    def at(self, path):
        return WebDriverWait(self.browser, 15).until(lambda b: urlsplit(b.current_url).path == path)


class WithRights(BrowserTest):
    def test_browse_download_and_change(self):
        self.open_root()
        if SCREENSHOT:
            os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
            self.browser.save_screenshot(SCREENSHOT)
        # Into a folder and back by the breadcrumb.
        self.link("Photos/").click()
        self.assertTrue(self.at("/Photos/"))
        self.assertIn("2026/", self.browser.page_source)
        self.find(By.CSS_SELECTOR, "h1 a[href='/']").click()
        self.assertTrue(self.at("/"))

        # The sort buttons reorder the page.
        self.browser.get(self.base + "/Photos/")
        self.find(By.XPATH, "//th//button[starts-with(text(), 'Size')]").click()
        self.assertTrue(wait_for(lambda: "sort=size" in self.browser.current_url))
        # A download by the row's download link, byte for byte.
        self.browser.get(self.base + "/Photos/")
        self.find(By.CSS_SELECTOR, "a[title='Download'][href='beach.jpg']").click()
        target = os.path.join(self.downloads, "beach.jpg")
        self.assertTrue(wait_for(lambda: os.path.exists(target) and os.path.getsize(target) == len(self.data)))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.data)

        # Two files through the form.
        self.browser.get(self.base + "/Photos/")
        paths = []
        for name in ("one.txt", "two.txt"):
            paths.append(os.path.join(self.tmp, name))
            with open(paths[-1], "w") as f:
                f.write("content of " + name)
        self.find(By.CSS_SELECTOR, "input[type=file]").send_keys("\n".join(paths))
        self.browser.find_element(By.XPATH, "//button[text()='Upload']").click()
        self.assertTrue(self.at("/Photos/"))
        # The page was at this address before the form went: the files are
        # awaited rather than looked for at once.
        self.assertTrue(wait_for(lambda: all(os.path.exists(os.path.join(self.share, "Photos", n))
                                             for n in ("one.txt", "two.txt"))))
        for name in ("one.txt", "two.txt"):
            with open(os.path.join(self.share, "Photos", name)) as f:
                self.assertEqual(f.read(), "content of " + name)

        # Rename one, delete the other.
        row = self.find(By.XPATH, "//tr[td/a[text()='one.txt']]")
        row.find_element(By.XPATH, ".//button[text()='Rename']").click()
        box = self.find(By.NAME, "to")
        box.clear()
        box.send_keys("renamed.txt")
        self.browser.find_element(By.XPATH, "//button[text()='Rename']").click()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.share, "Photos", "renamed.txt"))))
        self.assertTrue(self.at("/Photos/"))
        # Delete asks first: dismissed, nothing happens; accepted, the file goes.
        row = self.find(By.XPATH, "//tr[td/a[text()='two.txt']]")
        row.find_element(By.XPATH, ".//button[text()='Delete']").click()
        alert = WebDriverWait(self.browser, 15).until(lambda b: b.switch_to.alert)
        self.assertEqual(alert.text, "Delete \u201ctwo.txt\u201d?")
        alert.dismiss()
        self.assertTrue(os.path.exists(os.path.join(self.share, "Photos", "two.txt")))
        row = self.find(By.XPATH, "//tr[td/a[text()='two.txt']]")
        row.find_element(By.XPATH, ".//button[text()='Delete']").click()
        WebDriverWait(self.browser, 15).until(lambda b: b.switch_to.alert).accept()
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.share, "Photos", "two.txt"))))
        self.assertEqual(sorted(os.listdir(os.path.join(self.share, "Photos"))), ["2026", "beach.jpg", "renamed.txt"])

        # A file dropped on the upload box goes up through the page's script,
        # which then shows the folder again.
        self.browser.execute_script("""
            var data = new DataTransfer();
            data.items.add(new File(['dropped bytes'], 'dropped.txt'));
            document.getElementById('drop').dispatchEvent(
                new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
        """)
        dropped = os.path.join(self.share, "Photos", "dropped.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(dropped)))
        with open(dropped) as f:
            self.assertEqual(f.read(), "dropped bytes")
        self.assertTrue(wait_for(lambda: "dropped.txt" in self.browser.page_source))


class WithoutRights(BrowserTest):
    rights = "none"

    def test_no_change_is_offered_or_taken(self):
        self.open_root()
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "input[type=file]"), [])
        self.assertEqual(self.browser.find_elements(By.XPATH, "//button[text()='Delete']"), [])
        # A request made by hand in the page is refused all the same.
        status = self.browser.execute_script("""
            var x = new XMLHttpRequest();
            x.open('DELETE', '/notes.txt', false);
            x.send();
            return x.status;""")
        self.assertEqual(status, 403)
        self.assertTrue(os.path.exists(os.path.join(self.share, "notes.txt")))

if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SCREENSHOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
