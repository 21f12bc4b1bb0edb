#!/usr/bin/env python3
"""Incoming files reach the user whatever the window shows, between two app
instances on lab hosts driven through their screens.

A pairs with B's receive mode by PIN, nobody saves anybody, and A sends its
first file. Accepting it leaves B one conversation page, titled by A's
name and still in session after the session checks have run, one Back
from the main page. B then goes to its settings page: A's next file is
asked there, over the settings page, and arrives; and once more over A's
own conversation page. No offer is declined unasked or answered "Not
available" because of the page."""

import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, received_records, tap_until, wait_status  # noqa: E402
from testhost_client import start_testhost  # noqa: E402


def make_file(path, size, seed):
    with open(path, "wb") as f:
        f.write(hashlib.sha256(seed.encode()).digest() * (size // 32) + b"x" * (size % 32))
    return path


class RequestsAnywhereE2E(AppE2E):
    tag = "requests_anywhere"

    def test_questions_over_any_page(self):
        self.in_lab(2, self.run_all)

    def send_file(self, sender, path):
        sender.fact("pickFile", {"path": path})
        sender.wait("fileSendSheet")
        tap_until(sender, "fileSendButton", "fileSendSheet", visible=False)

    def accept(self, receiver):
        receiver.wait("fileRequestDialog", timeout_ms=20000)
        receiver.tap("fileRequestAccept")
        receiver.wait("fileRequestDialog", visible=False)

    def depth(self, app):
        return app.read("pageStack", "depth")

    def settled(self, app):
        lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="pages settled")

    def run_all(self, net):
        b = self.apps["B"] = start_testhost(net, net.host(2))
        a = self.apps["A"] = start_testhost(net, net.host(1))
        a_name, b_name = a.device_name(), b.device_name()
        files = net.tempdir("files")

        pair(a, b, b_name, "classifyDecideLater")
        open_page(a, f"liveOpenButton_{b_name}", b_name)

        # The first file: accepting it opens A's conversation on B, titled
        # by A's name, one page over the main page.
        first = make_file(os.path.join(files, "first.txt"), 4000, "first")
        self.send_file(a, first)
        self.accept(b)
        wait_status(a, "Sent!")
        received_records(b, a_name, 1)
        b.wait("connectionPage")
        self.settled(b)
        self.assertEqual(b.read("connectionTitle"), a_name)
        self.assertEqual(self.depth(b), 2)
        # Past the conversation's session checks (every 3 s): still in
        # session, and nothing stacked on top.
        time.sleep(4)
        self.assertFalse(b.read("sessionEndedBand", "visible"))
        self.assertEqual(self.depth(b), 2)
        self.assertEqual(b.read("connectionTitle"), a_name)
        self.grab("B", "after_first_file")
        b.tap("backButton")
        lab.wait_until(lambda: self.depth(b) == 1, timeout=10, what="back on the main page")
        self.settled(b)

        # B on its settings page: A's next file is asked over it.
        tap_until(b, "navSettings", "settingsPage", visible=True)
        self.settled(b)
        second = make_file(os.path.join(files, "second.txt"), 5000, "second")
        self.send_file(a, second)
        b.wait("fileRequestDialog", timeout_ms=20000)
        self.grab("B", "request_over_settings")
        self.accept(b)
        wait_status(a, "Sent!")
        received_records(b, a_name, 2)

        # Over A's own conversation page too.
        self.settled(b)
        self.assertEqual(b.read("connectionTitle"), a_name)
        third = make_file(os.path.join(files, "third.txt"), 6000, "third")
        self.send_file(a, third)
        self.accept(b)
        wait_status(a, "Sent!")
        records = received_records(b, a_name, 3)
        self.assertEqual(sorted(r["fileName"] for r in records), ["first.txt", "second.txt", "third.txt"])


if __name__ == "__main__":
    lab.main()
