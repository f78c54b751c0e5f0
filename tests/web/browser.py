"""Headless Chromium through chromedriver for the page's tests: the few W3C
WebDriver calls they need, and starting the browser."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import urllib.request

from support import NO_PROXY, wait_for

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def have_browser():
    return os.path.exists(CHROMIUM) and os.path.exists(DRIVER)


def browser_args(profile, size="1400,1500"):
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-proxy-server", f"--user-data-dir={profile}",
            f"--window-size={size}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


class Driver:
    """The few W3C WebDriver calls the test needs, over chromedriver's HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with NO_PROXY.open(req, timeout=60) as r:
            return json.loads(r.read())["value"]

    def start(self, args):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def run(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def quit(self):
        if self.session:
            self.call("DELETE", self.s(""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]



class Browser:
    """chromedriver and one session of headless Chromium, ended by close()."""

    def __init__(self, size="1400,1500"):
        self.profile = tempfile.mkdtemp(prefix="ktx6-chromium-")
        port = free_port()
        self.proc = subprocess.Popen([DRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.d = Driver(port)
        try:
            wait_for("chromedriver", lambda: self.d.call("GET", "/status")["ready"])
            self.d.start(browser_args(self.profile, size))
        except Exception:
            self.close()
            raise

    def close(self):
        try:
            self.d.quit()
        finally:
            self.proc.terminate()
            self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)
