#!/usr/bin/env python3
"""The shipped app on a lab host serves its version page on port 8080, seen
from another host; with the port already taken it starts anyway and leaves
the port to its owner."""

import html.parser
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

VERSION = "1.0.0+125"
PORT = 8080
BG_PORT = 4569

# Holds the port before the app starts and answers every GET with a marker.
SQUATTER = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"squatter"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("0.0.0.0", int(sys.argv[1])), H)
print("listening", flush=True)
s.serve_forever()
"""


class PageParser(html.parser.HTMLParser):
    """Collects the text of <title>, <h1>, <p> and the <a> links."""

    def __init__(self):
        super().__init__()
        self.texts = {"title": [], "h1": [], "p": [], "a": []}
        self.links = []
        self._open = []

    def handle_starttag(self, tag, attrs):
        self._open.append(tag)
        if tag == "a":
            self.links.append(dict(attrs).get("href"))

    def handle_endtag(self, tag):
        if self._open and self._open[-1] == tag:
            self._open.pop()

    def handle_data(self, data):
        if self._open and self._open[-1] in self.texts and data.strip():
            self.texts[self._open[-1]].append(data.strip())


def app_binary():
    path = os.path.join(lab.BUILD_DIR, "wispernest")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"app not built: {path}")
    return path


def start_app(net, host):
    root = net.tempdir(f"h{host.index}")
    log = open(os.path.join(root, "app.log"), "w")
    proc = host.popen([app_binary()], env=net.app_env(root), cwd=root,
                      stdout=log, stderr=subprocess.STDOUT)
    log.close()
    proc.log_path = log.name
    return proc


def app_log(proc):
    try:
        with open(proc.log_path, errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return ""


class VersionServerE2E(unittest.TestCase):
    def test_pages_seen_from_another_host(self):
        with lab.Lab(2) as net:
            h1, h2 = net.host(1), net.host(2)
            app = start_app(net, h1)
            base = f"http://{h1.ip}:{PORT}"

            def up():
                self.assertIsNone(app.poll(), "app exited:\n" + app_log(app))
                return h2.http_get(base + "/version", timeout=2).status != 0
            lab.wait_until(up, timeout=30, interval=0.2, what="version server on host 1")

            r = h2.http_get(base + "/")
            self.assertEqual(r.status, 200, r)
            self.assertIn("text/html", r.headers.get("content-type", ""))
            self.assertIn("utf-8", r.headers.get("content-type", "").lower())
            page = PageParser()
            page.feed(r.text())
            self.assertEqual(page.texts["title"], ["Wispernest"])
            self.assertEqual(page.texts["h1"], ["Wispernest"])
            self.assertEqual(page.texts["p"], [f"Version {VERSION}"])
            self.assertEqual(page.texts["a"], ["Download APK"])
            self.assertEqual(page.links, ["/apk"])

            r = h2.http_get(base + "/version?x=1")
            self.assertEqual(r.status, 200, r)
            self.assertIn("application/json", r.headers.get("content-type", ""))
            self.assertEqual(r.json(), {"version": VERSION})

            for method, path in (("GET", "/apk"), ("POST", "/"), ("GET", "/versions"),
                                 ("GET", "/wispernest-1.apk")):
                with self.subTest(method=method, path=path):
                    r = h2.http_request(method, base + path, body=b"x" if method == "POST" else None)
                    self.assertEqual(r.status, 404, r)
                    self.assertEqual(r.body, b"")

            self.assertIsNone(app.poll(), "app exited:\n" + app_log(app))

    def test_port_taken_app_starts_and_leaves_it_alone(self):
        with lab.Lab(2) as net:
            h1, h2 = net.host(1), net.host(2)
            squatter = h1.popen([sys.executable, "-c", SQUATTER, str(PORT)],
                                stdout=subprocess.PIPE, text=True)
            self.assertEqual(squatter.stdout.readline().strip(), "listening")

            app = start_app(net, h1)

            # The app's start-up binds the background server just before the
            # version server; once it listens, the version server has tried.
            # Apps without that server yet still get the full observation
            # window below.
            try:
                lab.wait_until(lambda: app.poll() is not None or app.pid in h1.listeners(BG_PORT),
                               timeout=20, interval=0.2, what="app listening on 4569")
            except TimeoutError:
                pass

            # Over a few seconds the app keeps running, never listens on the
            # port, and every request still reaches the squatter.
            deadline = time.monotonic() + 4.0
            while time.monotonic() < deadline:
                self.assertIsNone(app.poll(), "app exited:\n" + app_log(app))
                self.assertNotIn(app.pid, h1.listeners(PORT))
                r = h2.http_get(f"http://{h1.ip}:{PORT}/version", timeout=2)
                self.assertEqual((r.status, r.body), (200, b"squatter"), r)
            self.assertIsNone(squatter.poll())


if __name__ == "__main__":
    lab.main()
