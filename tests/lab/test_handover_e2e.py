#!/usr/bin/env python3
"""Files handed to the app from the desktop, on one lab host.

A runs with no files and its window minimized. A second start of the app for
the same user (same home and runtime folder) with two files, one named
relative to its own current folder, hands them to A and exits 0 at once: A
now carries both and its window is back in front. A start with only a file
that does not exist changes nothing. Then A crashes (its socket file stays
behind) and a fresh start with file arguments runs normally and carries
them."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from testhost_client import TestHost, start_testhost, testhost_binary  # noqa: E402


def later_start(net, host, root, args, cwd):
    """A second start of the app for A's user: same environment, but no
    control channel of its own (it must not take over A's)."""
    env = net.app_env(root)
    log_path = os.path.join(root, "later.log")
    with open(log_path, "a") as log:
        proc = host.popen([testhost_binary(lab.BUILD_DIR), *args], env=env, cwd=cwd,
                          stdout=log, stderr=subprocess.STDOUT)
    try:
        rc = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        net.stop(proc)
        raise AssertionError("the later start did not exit")
    with open(log_path, errors="replace") as f:
        return rc, f.read()


class HandoverE2E(unittest.TestCase):
    def setUp(self):
        self.screens = os.path.join(lab.BUILD_DIR, "screens")
        os.makedirs(self.screens, exist_ok=True)

    def test_later_start_hands_files_to_running_app(self):
        with lab.Lab(1) as net:
            host = net.host(1)
            a = start_testhost(net, host)
            a.device_name()
            self.assertEqual(a.fact("carriedFiles"), [])

            docs = os.path.join(a.root, "docs")
            os.makedirs(docs)
            notes = os.path.join(docs, "notes.txt")
            report = os.path.join(a.root, "quarterly report.pdf")
            with open(notes, "w") as f:
                f.write("notes\n")
            with open(report, "wb") as f:
                f.write(b"%PDF-1.4\n%%EOF\n")

            self.assertTrue(a.fact("minimizeWindow"))
            self.assertTrue(a.fact("mainWindowState")["minimized"])

            # A hidden start (as at login) finds A running: it exits 0 and A
            # stays as it was, minimized and carrying nothing.
            rc, log = later_start(net, host, a.root, ["--hidden"], cwd=a.root)
            self.assertEqual(rc, 0, log)
            a.fact("carriedFiles")  # a round trip through A's loop after the hand-over
            self.assertTrue(a.fact("mainWindowState")["minimized"])
            self.assertEqual(a.fact("carriedFiles"), [])

            rc, log = later_start(net, host, a.root, ["notes.txt", report], cwd=docs)
            self.assertEqual(rc, 0, log)
            lab.wait_until(lambda: a.fact("carriedFiles") == [notes, report], timeout=10,
                           what="A carries the handed-over files")
            a.wait("carriedCaption", timeout_ms=5000)  # the main page shows them
            state = a.fact("mainWindowState")
            self.assertTrue(state["visible"], state)
            self.assertFalse(state["minimized"], state)
            a.grab(os.path.join(self.screens, "e2e_handover_running.png"))

            # Nothing sendable: the later start still exits 0, A keeps its
            # files and says why.
            rc, log = later_start(net, host, a.root, [os.path.join(a.root, "gone.jpg")], cwd=a.root)
            self.assertEqual(rc, 0, log)
            a.wait("toastText", timeout_ms=5000)
            self.assertEqual(a.read("toastText"), "Cannot send gone.jpg: not found")
            self.assertEqual(a.fact("carriedFiles"), [notes, report])

            # A crashes and leaves its socket file; a fresh start with files
            # is not blocked by it and carries them from the start.
            sock = os.path.join(a.root, "runtime", "wispernest.sock")
            self.assertTrue(os.path.exists(sock))
            os.killpg(a.proc.pid, signal.SIGKILL)
            a.proc.wait(timeout=10)
            a.close()
            self.assertTrue(os.path.exists(sock))

            control = os.path.join(a.root, "control2.sock")
            env = net.app_env(a.root)
            env["WN_CONTROL_SOCKET"] = control
            log_path = os.path.join(a.root, "fresh.log")
            with open(log_path, "w") as log:
                proc = host.popen([testhost_binary(lab.BUILD_DIR), report, notes], env=env, cwd=a.root,
                                  stdout=log, stderr=subprocess.STDOUT)
            fresh = TestHost(control, proc, log_path).connect()
            fresh.device_name()
            self.assertEqual(fresh.fact("carriedFiles"), [report, notes])
            fresh.wait("carriedCaption", timeout_ms=5000)
            fresh.grab(os.path.join(self.screens, "e2e_handover_fresh.png"))
            fresh.quit()


if __name__ == "__main__":
    lab.main()
