#!/usr/bin/python3
"""The web companion in a real browser and over plain HTTP.

The real service (on a temporary socket and data directory, the offline
recogniser for transcription, a fake provider on loopback for transforms)
and the real companion on a port the system picks; headless Chromium,
driven by Selenium, records from a fake microphone that plays a sentence
spoken by flite. Run by ctest with the build directory as its argument.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ZORV_BUILD_DIR", "build/debug"))
SENTENCE = "please call me back tomorrow morning"
TRANSFORM = ("# Summary\n\n- buy **milk** and bread\n\n<script>window.injected = 1</script>\n\n"
             "<img src=x onerror=\"window.injected = 2\">\n\n[a link](javascript:window.injected=3)\n")
WAIT = 60          # seconds for anything the page does
TRANSCRIBE = 240   # seconds for a recording to be transcribed (the offline recogniser loads its model first)


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """An OpenAI-compatible chat completion endpoint answering TRANSFORM."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"id": "gen-1", "object": "chat.completion", "created": 1767225600, "model": "fake",
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": TRANSFORM},
                                        "finish_reason": "stop"}],
                           "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=60)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(self.path)


class World:
    """The processes every test shares, started once."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zorv-web-")
        self.processes = []
        self.provider = None

    def start(self):
        self.provider = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
        threading.Thread(target=self.provider.serve_forever, daemon=True).start()
        env = {k: v for k, v in os.environ.items()
               if not k.endswith("_API_KEY") and not k.endswith("_BASE_URL") and "proxy" not in k.lower()}
        env.update({"HOME": f"{self.root}/home", "ZORV_SOCKET_DIR": f"{self.root}/sock",
                    "ZORV_VOICE_DATA": f"{self.root}/data", "ZORV_LOG_DIR": f"{self.root}/log",
                    "XDG_RUNTIME_DIR": f"{self.root}/run", "SAMBANOVA_API_KEY": "test-key",
                    "ZORV_SAMBANOVA_BASE_URL": f"http://127.0.0.1:{self.provider.server_port}/v1"})
        for d in ("home", "sock", "data", "log", "run"):
            os.makedirs(f"{self.root}/{d}", mode=0o700)
        self.env = env
        self.socket = f"{self.root}/sock/zorv_voice/rpc.sock"
        self.spawn([f"{BUILD}/zorv_voice_server"], "server")
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not start")
            time.sleep(0.1)
        self.port = self.start_web([], "web")
        # A second companion with small bounds for the upload tests.
        self.bounded_port = self.start_web(["--upload-limit", "1", "--stall-timeout", "2"], "web-bounded")
        with open(f"{self.root}/run/zorv_voice/web-token") as f:
            self.token = f.read().strip()

    def spawn(self, command, name):
        log = open(f"{self.root}/{name}.log", "wb")
        process = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE, stderr=log)
        self.processes.append(process)
        return process

    def start_web(self, extra, name):
        process = self.spawn([f"{BUILD}/zorv_voice_web", "--listen", "127.0.0.1:0", "--socket", self.socket] + extra,
                             name)
        line = process.stdout.readline().decode()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError(f"the companion did not start: {line!r}")
        return int(match.group(1))

    def stop(self):
        """Stops every process; what the sanitizers reported in their logs, if anything."""
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
        if self.provider:
            self.provider.shutdown()
        reports = []
        for name in ("server", "web", "web-bounded"):
            if not os.path.exists(f"{self.root}/{name}.log"):
                continue
            with open(f"{self.root}/{name}.log", errors="replace") as log:
                text = log.read()
            if "Sanitizer" in text or "runtime error:" in text:
                reports.append(f"{name}: {text[-4000:]}")
        if os.environ.get("ZORV_KEEP_TEST_DIR"):
            print(f"kept {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return reports

    def call(self, method, **params):
        """A call straight to the service, past the companion."""
        connection = UnixConnection(self.socket)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": f"voiceservice.{method}", "params": params})
        connection.request("POST", "/rpc", body, {"Content-Type": "application/json"})
        answer = json.loads(connection.getresponse().read())
        connection.close()
        if "error" in answer:
            raise RuntimeError(answer["error"]["message"])
        return answer["result"]

    def request(self, method, path, body=None, headers=None, port=None, cookie=True):
        """One plain HTTP request to the companion: (status, headers, body)."""
        port = port or self.port
        sent = {"Host": f"127.0.0.1:{port}"}
        if cookie:
            sent["Cookie"] = f"zorv_web_{port}={self.token}"
        sent.update(headers or {})
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for key, value in sent.items():
            connection.putheader(key, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        result = (response.status, dict(response.getheaders()), response.read())
        connection.close()
        return result


world = World()


def setUpModule():
    try:
        world.start()
    except BaseException:
        world.stop()  # no process outlives a failed start
        raise


def tearDownModule():
    reports = world.stop()
    if reports:
        # A sanitizer's report fails the run, as in the C++ tests.
        raise RuntimeError("sanitizer reports:\n" + "\n".join(reports))


class Security(unittest.TestCase):
    """Over plain HTTP: the token, the Host, the Origin, the headers, the bounds."""

    def rpc_body(self, method="list_children", params=None):
        return json.dumps({"jsonrpc": "2.0", "id": 1, "method": f"voiceservice.{method}",
                           "params": params if params is not None else {"path": ""}}).encode()

    def post_headers(self, port=None):
        return {"Origin": f"http://127.0.0.1:{port or world.port}", "Content-Type": "application/json"}

    def test_without_the_token_everything_is_401(self):
        topic = world.call("create_topic", name="Private", parent_path="")
        cases = [("GET", "/", None, {}), ("GET", "/app.js", None, {}), ("GET", "/vendor/marked.js", None, {}),
                 ("GET", f"/audio?topic={topic['sid']}&name=a.webm", None, {}),
                 ("GET", "/?token=" + "A" * 43, None, {}),
                 ("POST", "/rpc", self.rpc_body(), self.post_headers()),
                 ("POST", f"/upload?topic={topic['sid']}&name=a.webm", b"\x1a\x45\xdf\xa3" + b"\0" * 60,
                  {"Origin": f"http://127.0.0.1:{world.port}"})]
        for method, path, body, headers in cases:
            with self.subTest(path=path):
                status, _, answer = world.request(method, path, body, headers, cookie=False)
                self.assertEqual(status, 401)
                self.assertNotIn(b"Private", answer)
                self.assertNotIn(b"import", answer)
        wrong = world.request("GET", "/", headers={"Cookie": f"zorv_web_{world.port}={'B' * 43}"}, cookie=False)
        self.assertEqual(wrong[0], 401)

    def test_the_token_address_sets_a_strict_cookie_and_leaves(self):
        status, headers, _ = world.request("GET", f"/?token={world.token}", cookie=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertIn(f"zorv_web_{world.port}={world.token}", cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        mode = os.stat(f"{world.root}/run/zorv_voice/web-token").st_mode & 0o777
        self.assertEqual(mode, 0o600)

    def test_a_host_not_listened_on_is_refused(self):
        for host in ("evil.example", f"evil.example:{world.port}", f"127.0.0.1:{world.port + 1}"):
            with self.subTest(host=host):
                status, _, body = world.request("GET", "/", headers={"Host": host})
                self.assertEqual(status, 421)
                self.assertNotIn(b"<html", body)
        self.assertEqual(world.request("GET", "/", headers={"Host": f"localhost:{world.port}"})[0], 200)

    def test_a_state_changing_request_from_elsewhere_is_refused(self):
        before = world.call("list_children", path="")
        create = self.rpc_body("create_folder", {"name": "Forged", "parent_path": ""})
        for origin in ({"Origin": "http://evil.example"}, {"Origin": "null"}, {},
                       {"Origin": f"http://localhost:{world.port}"}):
            with self.subTest(origin=origin):
                headers = {"Content-Type": "application/json", **origin}
                status, _, _ = world.request("POST", "/rpc", create, headers)
                self.assertEqual(status, 403)
        # A form's content type is refused even from the page's origin.
        form = {"Origin": f"http://127.0.0.1:{world.port}", "Content-Type": "text/plain"}
        self.assertEqual(world.request("POST", "/rpc", create, form)[0], 415)
        self.assertEqual(world.call("list_children", path="")["folders"], before["folders"])

    def test_another_sites_page_cannot_load_from_the_page(self):
        for site in ("same-site", "cross-site"):
            for path in ("/tree?path=", "/app.js"):
                with self.subTest(site=site, path=path):
                    headers = {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": "no-cors"}
                    self.assertEqual(world.request("GET", path, headers=headers)[0], 403)
        navigate = {"Sec-Fetch-Site": "same-site", "Sec-Fetch-Mode": "navigate"}
        self.assertEqual(world.request("GET", "/", headers=navigate)[0], 200)
        own = {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}
        self.assertEqual(world.request("GET", "/tree?path=", headers=own)[0], 200)

    def test_only_the_pages_methods_pass(self):
        for method in ("register_audio", "get_audio_path", "list_all_topics", "topic.delete"):
            with self.subTest(method=method):
                status, _, body = world.request("POST", "/rpc", self.rpc_body(method, {}), self.post_headers())
                self.assertEqual(status, 403)
                self.assertIn(b"not available", body)
        status, _, body = world.request("POST", "/rpc", self.rpc_body(), self.post_headers())
        self.assertEqual(status, 200)
        self.assertIn("result", json.loads(body))

    def test_every_answer_carries_the_strict_headers(self):
        for path in ("/", "/app.js", "/nothing"):
            with self.subTest(path=path):
                _, headers, _ = world.request("GET", path)
                self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
                self.assertNotIn("unsafe", headers["Content-Security-Policy"])
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertFalse([k for k in headers if k.lower().startswith("access-control")])

    def test_uploads_are_bounded_in_size_and_time(self):
        topic = world.call("create_topic", name="Bounded", parent_path="")
        port = world.bounded_port
        path = f"/upload?topic={topic['sid']}&name=big.webm"
        big = b"\x1a\x45\xdf\xa3" + b"\0" * (2 << 20)
        # Announced too large: refused before the body is read.
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: zorv_web_{port}={world.token}\r\n"
                       f"Origin: http://127.0.0.1:{port}\r\nContent-Length: {len(big)}\r\n\r\n").encode())
            self.assertIn(b" 413 ", s.recv(4096).split(b"\r\n")[0] + b" ")
        # Sent chunked with no length: cut off at the limit.
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: zorv_web_{port}={world.token}\r\n"
                       f"Origin: http://127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n").encode())
            try:
                for _ in range(4):
                    s.sendall(b"80000\r\n" + b"\0" * 0x80000 + b"\r\n")
            except OSError:
                pass
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413"))
        # Stalled: the connection is closed once the body stops coming.
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: zorv_web_{port}={world.token}\r\n"
                       f"Origin: http://127.0.0.1:{port}\r\nContent-Length: 1000\r\n\r\n").encode() + b"\x1a\x45")
            self.assertEqual(s.recv(4096), b"")
        self.assertEqual(world.call("get_by_sid", sid=topic["sid"])["topics"][0]["audio_files"], [])
        self.assertEqual(os.listdir(f"{world.root}/data/audio/{topic['sid']}"), [])

    def test_a_recording_is_served_whole_or_in_ranges(self):
        topic = world.call("create_topic", name="Ranges", parent_path="")
        webm = b"\x1a\x45\xdf\xa3" + bytes(range(60))
        origin = {"Origin": f"http://127.0.0.1:{world.port}", "Content-Type": "application/octet-stream"}
        path = f"/upload?topic={topic['sid']}&name=r.webm"
        self.assertEqual(world.request("POST", path, webm, origin)[0], 200)
        audio = f"/audio?topic={topic['sid']}&name=r.webm"
        status, headers, body = world.request("GET", audio)
        self.assertEqual((status, body, headers["Content-Type"]), (200, webm, "audio/webm"))
        status, headers, body = world.request("GET", audio, headers={"Range": "bytes=4-9"})
        self.assertEqual((status, body, headers["Content-Range"]), (206, webm[4:10], f"bytes 4-9/{len(webm)}"))
        self.assertEqual(world.request("GET", audio, headers={"Range": "bytes=64-"})[0], 416)
        self.assertEqual(world.request("GET", f"/audio?topic={topic['sid']}&name=../r.webm")[0], 400)

    def test_an_upload_never_follows_a_link_or_replaces_a_recording(self):
        topic = world.call("create_topic", name="Linked", parent_path="")
        audio = f"{world.root}/data/audio/{topic['sid']}"
        outside = f"{world.root}/outside"
        os.makedirs(outside)
        webm = b"\x1a\x45\xdf\xa3" + b"\0" * 60
        origin = {"Origin": f"http://127.0.0.1:{world.port}", "Content-Type": "application/octet-stream"}
        status, _, _ = world.request("POST", f"/upload?topic={topic['sid']}&name=a.webm", webm, origin)
        self.assertEqual(status, 200)
        self.assertEqual(world.request("POST", f"/upload?topic={topic['sid']}&name=a.webm", webm, origin)[0], 409)
        for name in ("../x.webm", ".hidden.webm", "a/b.webm"):
            self.assertEqual(world.request("POST", f"/upload?topic={topic['sid']}&name={name}", webm, origin)[0], 400)
        shutil.rmtree(audio)
        os.symlink(outside, audio)
        status, _, body = world.request("POST", f"/upload?topic={topic['sid']}&name=b.webm", webm, origin)
        self.assertEqual(status, 500)
        self.assertIn(b"symbolic link", body)
        self.assertEqual(os.listdir(outside), [])


def wait_for(driver, condition, timeout=WAIT):
    return WebDriverWait(driver, timeout, poll_frequency=0.2).until(condition)


class Browser(unittest.TestCase):
    """The page in headless Chromium: the person's path from recording to a rewritten note."""

    @classmethod
    def setUpClass(cls):
        spoken = f"{world.root}/sentence.wav"
        subprocess.run(["flite", "-voice", "kal16", "-t", SENTENCE, "-o", f"{world.root}/flite.wav"], check=True)
        # A second of silence after the sentence; Chromium loops the file.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f"{world.root}/flite.wav",
                        "-af", "apad=pad_dur=1", "-ar", "48000", spoken], check=True)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", f"--user-data-dir={world.root}/chromium",
                         "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required", "--use-fake-device-for-media-stream",
                         f"--use-file-for-fake-audio-capture={spoken}", "--window-size=1200,900"):
            options.add_argument(argument)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            cls.driver.set_page_load_timeout(WAIT)
            cls.driver.get(f"http://127.0.0.1:{world.port}/?token={world.token}")
            wait_for(cls.driver, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true")
        except BaseException:
            cls.driver.quit()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def click(self, selector):
        element = wait_for(self.driver, EC.element_to_be_clickable((By.CSS_SELECTOR, selector)))
        element.click()
        return element

    def answer_dialog(self, text=None):
        wait_for(self.driver, EC.visibility_of_element_located((By.ID, "dialog")))
        if text is not None:
            field = self.driver.find_element(By.ID, "dialog-input")
            field.clear()
            field.send_keys(text)
        question = self.driver.find_element(By.ID, "dialog-text").text
        self.click("#dialog-ok")
        return question

    def text_of(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector).text

    def open_topic_in(self, folder, name):
        self.click(f'.tree button.folder[data-path="{folder}"]')
        self.click("#new-topic")
        self.answer_dialog(name)
        wait_for(self.driver, lambda d: self.text_of("#topic-name") == name)
        return self.driver.execute_script("return document.querySelector('.tree .topic[aria-current=true]').dataset.sid")

    def test_1_record_and_the_transcript_appears(self):
        self.click("#new-folder")
        self.answer_dialog("Work")
        sid = self.open_topic_in("Work", "Voice note")
        self.click("#record")
        wait_for(self.driver, lambda d: d.find_element(By.ID, "record").get_attribute("aria-pressed") == "true")
        wait_for(self.driver, lambda d: float(d.find_element(By.ID, "level").get_attribute("value")) > 0)
        time.sleep(5)
        self.click("#record")
        wait_for(self.driver, lambda d: self.text_of("#record-status") == "Transcribed."
                 or d.find_element(By.ID, "message").is_displayed(), TRANSCRIBE)
        self.assertFalse(self.driver.find_element(By.ID, "message").is_displayed(), self.text_of("#message"))
        shown = self.driver.find_element(By.ID, "content").get_attribute("value")
        # The recogniser may miss a word of a synthetic voice; most come through.
        heard = [word for word in SENTENCE.split() if word in shown.split()]
        self.assertGreaterEqual(len(heard), 4, shown)
        self.assertIn("tomorrow", self.text_of("#recordings .transcript"))
        topic = world.call("get_by_sid", sid=sid)["topics"][0]
        self.assertIn("tomorrow", topic["content"])
        [recording] = topic["audio_files"]
        self.assertIn(recording["format"], ("webm", "ogg"))
        transcript = world.call("get_transcript", topic_sid=sid, filename=recording["filename"])
        self.assertIn("morning", transcript["text"])

    def test_2_edit_save_and_search_opens_the_hit(self):
        sid = self.open_topic_in("Work", "Groceries")
        content = self.driver.find_element(By.ID, "content")
        content.send_keys("Buy oat milk <script>window.injected = 4</script> and <b>bread</b>")
        self.assertEqual(self.text_of("#save-status"), "Not saved.")
        self.click("#save")
        wait_for(self.driver, lambda d: self.text_of("#save-status") == "Saved.")
        self.assertIn("<script>", world.call("get_by_sid", sid=sid)["topics"][0]["content"])
        self.click(".tree button.folder[data-path='Work']")  # leave the topic
        box = self.driver.find_element(By.ID, "search")
        box.clear()
        box.send_keys("injected")
        hit = wait_for(self.driver, EC.element_to_be_clickable(
            (By.CSS_SELECTOR, f'#results[data-query="injected"] .hit[data-sid="{sid}"]')))
        self.assertIn("<script>", hit.text)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#results script, #results b"), [])
        self.assertTrue(hit.find_elements(By.TAG_NAME, "mark"))
        hit.click()
        wait_for(self.driver, lambda d: self.text_of("#topic-name") == "Groceries")
        self.assertEqual(self.text_of("#found mark").lower(), "injected")
        selected = self.driver.execute_script(
            "const c = document.getElementById('content'); return c.value.slice(c.selectionStart, c.selectionEnd)")
        self.assertEqual(selected.lower(), "injected")
        self.assertIsNone(self.driver.execute_script("return window.injected"))

    def test_3_a_transform_is_rendered_and_sanitised(self):
        self.open_topic_in("Work", "Rewrite me")
        self.driver.find_element(By.ID, "content").send_keys("buy milk and bread")
        self.click("#save")
        wait_for(self.driver, lambda d: self.text_of("#save-status") == "Saved.")
        self.click('.style-button[data-style="summary"]')
        article = wait_for(self.driver, EC.presence_of_element_located(
            (By.CSS_SELECTOR, '#transforms article[data-style="summary"]')))
        self.assertEqual(article.find_element(By.CSS_SELECTOR, "strong").text, "milk")
        self.assertEqual(article.find_element(By.CSS_SELECTOR, "h1").text, "Summary")
        self.assertIn("<script>window.injected = 1</script>", article.text)
        self.assertEqual(article.find_elements(By.CSS_SELECTOR, "script, img"), [])
        for link in article.find_elements(By.TAG_NAME, "a"):
            self.assertNotIn("javascript", (link.get_attribute("href") or "").lower())
        self.assertIsNone(self.driver.execute_script("return window.injected"))

    def test_4_arabic_text_runs_right_to_left(self):
        self.open_topic_in("Work", "Arabic")
        content = self.driver.find_element(By.ID, "content")
        content.send_keys("مرحبا بالعالم")
        self.assertTrue(self.driver.execute_script("return arguments[0].matches(':dir(rtl)')", content))

    def test_5_delete_a_folder_after_confirming(self):
        self.click(".tree button.folder[data-path='Work']")
        self.click("#folder-delete")
        question = self.answer_dialog()
        # Work holds the topics of the tests before, one with a recording.
        self.assertRegex(question, r"^This removes Work and everything in it: 1 folder, \d+ topics, 1 audio file\.")
        wait_for(self.driver, lambda d: not d.find_elements(By.CSS_SELECTOR, ".tree button.folder[data-path='Work']"))
        self.assertEqual([f["name"] for f in world.call("list_children", path="")["folders"]], [])
        self.assertEqual(world.call("list_children", path="Work")["topics"], [])

    def test_6_works_on_a_narrow_window_with_the_keyboard(self):
        self.driver.set_window_size(390, 800)
        try:
            self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth"), 400)
            self.driver.find_element(By.ID, "new-topic").send_keys(Keys.ENTER)
            wait_for(self.driver, lambda d: d.switch_to.active_element.get_attribute("id") == "dialog-input")
            self.driver.switch_to.active_element.send_keys("Typed note", Keys.ENTER)
            wait_for(self.driver, lambda d: self.text_of("#topic-name") == "Typed note")
            content = self.driver.find_element(By.ID, "content")
            content.send_keys("written with keys alone")
            content.send_keys(Keys.CONTROL, "s")
            wait_for(self.driver, lambda d: self.text_of("#save-status") == "Saved.")
            box = self.driver.find_element(By.ID, "search")
            box.clear()
            box.send_keys("alone")
            # The results of the whole word, not of a prefix typed before it.
            wait_for(self.driver, EC.presence_of_element_located((By.CSS_SELECTOR, '#results[data-query="alone"] .hit')))
            box.send_keys(Keys.ARROW_DOWN)
            focused = self.driver.switch_to.active_element
            self.assertIn("hit", focused.get_attribute("class"))
            focused.send_keys(Keys.ENTER)
            wait_for(self.driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#found mark"))
            self.assertEqual(self.text_of("#found mark"), "alone")
        finally:
            self.driver.set_window_size(1200, 900)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
