#!/usr/bin/env python3
"""The lab itself: hosts reach each other by lab address, the machine's own
namespace cannot reach them, and teardown leaves nothing behind."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

# A tiny HTTP server that announces on stdout once it listens (so the test
# waits on that line instead of guessing a delay).
SERVE = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from " + self.server.server_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H)
print("listening", flush=True)
s.serve_forever()
"""


def host_ns_addresses():
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return out


class LabSmoke(unittest.TestCase):
    def test_hosts_talk_and_teardown_is_complete(self):
        host_links_before = subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE,
                                           text=True, check=True).stdout
        with lab.Lab(2, subnet="10.77.7") as net:
            h1, h2 = net.host(1), net.host(2)
            self.assertEqual((h1.ip, h2.ip), ("10.77.7.11", "10.77.7.12"))

            # Interfaces look like real NICs inside each host.
            for h in (h1, h2):
                links = h.run(["ip", "-o", "link"]).stdout
                self.assertRegex(links, r"\beth0@")
                self.assertNotIn("veth", links)
                self.assertIn(f"inet {h.ip}/24", h.run(["ip", "-o", "-4", "addr", "show", "eth0"]).stdout)

            server = h1.popen([sys.executable, "-c", SERVE, h1.ip, "8000"],
                              stdout=subprocess.PIPE, text=True)
            self.assertEqual(server.stdout.readline().strip(), "listening")

            r = h2.http_get(f"http://{h1.ip}:8000/x")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.body, b"hello from 10.77.7.11")

            # A host does not reach addresses outside its /24 (no default route).
            out = h2.run(["ip", "route", "get", "192.0.2.1"], check=False)
            self.assertNotEqual(out.returncode, 0, out.stdout)

            # The machine's own namespace got no interface, address or route
            # towards the lab.
            self.assertNotIn("10.77.7.", host_ns_addresses())
            routes = subprocess.run(["ip", "-4", "route", "show"], stdout=subprocess.PIPE,
                                    text=True, check=True).stdout
            self.assertNotIn("10.77.7.", routes)
            host_links_during = subprocess.run(["ip", "-o", "link"], stdout=subprocess.PIPE,
                                               text=True, check=True).stdout
            self.assertEqual(len(host_links_during.splitlines()), len(host_links_before.splitlines()))

            names = net.namespaces()
            self.assertTrue(set(names) <= set(lab._list_namespaces()))

        self.assertIsNotNone(server.poll(), "server process survived teardown")
        left = [n for n in lab._list_namespaces() if n in names]
        self.assertEqual(left, [])

    def test_teardown_runs_when_the_body_raises(self):
        with self.assertRaises(RuntimeError):
            with lab.Lab(1) as net:
                names = net.namespaces()
                p = net.host(1).popen(["sleep", "600"])
                raise RuntimeError("test body failed")
        self.assertIsNotNone(p.poll())
        self.assertFalse(set(names) & set(lab._list_namespaces()))

    def test_interrupted_run_tears_down(self):
        # A driver killed by SIGTERM or SIGINT (ctest timeout, Ctrl-C) still
        # removes its namespaces and stops what it started.
        child_code = (
            "import sys, time; sys.path.insert(0, sys.argv[1]); import lab\n"
            "with lab.Lab(1) as net:\n"
            "    p = net.host(1).popen(['sleep', '600'])\n"
            "    print(' '.join(net.namespaces()), p.pid, flush=True)\n"
            "    time.sleep(600)\n")
        for sig in (lab.signal.SIGTERM, lab.signal.SIGINT):
            with self.subTest(signal=sig.name):
                child = subprocess.Popen([sys.executable, "-c", child_code,
                                          os.path.dirname(os.path.abspath(__file__))],
                                         stdout=subprocess.PIPE, text=True)
                *names, pid = child.stdout.readline().split()
                self.assertTrue(names)
                child.send_signal(sig)
                child.wait(timeout=30)
                self.assertFalse(set(names) & set(lab._list_namespaces()))
                self.assertFalse(lab._pid_alive(int(pid)))

    def test_cleanup_stale_removes_namespaces_of_dead_runs_only(self):
        # A pid that is certainly dead: a child that has already been reaped.
        dead = subprocess.Popen(["true"])
        dead.wait()
        stale = f"{lab.PREFIX}-{dead.pid}-1-h1"
        mine = f"{lab.PREFIX}-{os.getpid()}-999-h1"
        for n in (stale, mine):
            subprocess.run(["ip", "netns", "add", n], check=True)
        try:
            removed = lab.cleanup_stale()
            present = lab._list_namespaces()
            self.assertIn(stale, removed)
            self.assertNotIn(stale, present)
            self.assertIn(mine, present)
        finally:
            for n in (stale, mine):
                subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    lab.main()
