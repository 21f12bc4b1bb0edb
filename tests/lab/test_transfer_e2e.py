#!/usr/bin/env python3
"""Files and texts between two app instances on lab hosts, driven through
their screens.

A pairs with B by B's PIN and neither saves the other: files and texts go
both ways in that session (port 4567), B's request dialogs decide as their
table says (first offer asked plainly, the next with the auto-accept box,
a ticked box accepts the rest at once, a decline reaches A's status line).
Both restart, pair again and save each other: files and texts go both ways
between saved devices (port 4569, each send reconnecting with
/connect-trusted), taken at once within the size limit. Every file arrives byte for byte in the receiver's save
folder and shows in both histories and conversation pages. Last, A is
killed halfway through a large send: B keeps no file, its transfer in
flight ends and a failed entry says the file did not arrive."""

import glob
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, close_page, open_page, pair, tap_until  # noqa: E402
from testhost_client import start_testhost  # noqa: E402




sha256 = lab.file_sha256

def make_file(path, size, seed):
    with open(path, "wb") as f:
        f.write(hashlib.sha256(seed.encode()).digest() * (size // 32) + b"x" * (size % 32))
    return path


def folder_entries(folder):
    """Every entry of a save folder, hidden temporary files included."""
    if not os.path.isdir(folder):
        return []
    return sorted(os.listdir(folder))


class TransferE2E(AppE2E):
    tag = "transfer"

    def test_files_and_texts_both_ways(self):
        self.in_lab(2, self.run_all)

    # -- steps ----------------------------------------------------------------

    def send_file(self, sender, path):
        sender.fact("pickFile", {"path": path})
        sender.wait("fileSendSheet")
        tap_until(sender, "fileSendButton", "fileSendSheet", visible=False)

    def send_text(self, sender, text):
        tap_until(sender, "textSourceButton", "textSendSheet", visible=True)
        sender.type("textField", text)
        tap_until(sender, "textSendButton", "textSendSheet", visible=False)

    def answer_request(self, receiver, accept, tick_box=False, expect_box=None):
        receiver.wait("fileRequestDialog", timeout_ms=20000)
        if expect_box is not None:
            names = receiver.names()
            self.assertEqual("autoAcceptCheckBox" in names, bool(expect_box), "auto-accept box shown")
            if expect_box:
                self.assertEqual(receiver.read("autoAcceptCheckBox"), expect_box)
        if tick_box:
            receiver.tap("autoAcceptCheckBox")
        receiver.tap("fileRequestAccept" if accept else "fileRequestDecline")
        receiver.wait("fileRequestDialog", visible=False)

    def wait_status(self, app, text, timeout=60):
        return lab.wait_until(lambda: app.read("statusText") == text, timeout=timeout,
                              what=f"status {text!r} (now {app.read('statusText')!r})")

    def received(self, app, peer, name, timeout=60):
        """The history record of a file `app` received from `peer`."""
        def find():
            for r in app.fact("history", peer):
                if r["fileName"] == name and not r["sent"] and not r["failed"]:
                    return r
            return None
        return lab.wait_until(find, timeout=timeout, what=f"{name} received from {peer}")

    def check_file_arrived(self, sender, receiver, sender_name, receiver_name, path, media=False):
        name = os.path.basename(path)
        record = self.received(receiver, sender_name, name)
        folders = receiver.fact("saveFolders")
        self.assertEqual(os.path.dirname(record["filePath"]), folders["media" if media else "files"])
        self.assertEqual(sha256(record["filePath"]), sha256(path))
        self.assertEqual(record["fileSize"], os.path.getsize(path))
        sent = [r for r in sender.fact("history", receiver_name) if r["fileName"] == name and r["sent"]]
        self.assertTrue(sent and not sent[0]["failed"], sent)
        # No temporary file stays behind in the receiver's folders.
        for folder in (folders["files"], folders["media"]):
            self.assertEqual([e for e in folder_entries(folder) if e.startswith(".")], [])

    def check_text_arrived(self, receiver, sender_name, text):
        def find():
            for r in receiver.fact("history", sender_name):
                if r["fileName"].startswith("text_") and not r["sent"] and r["fileSize"] == len(text.encode()):
                    return r
            return None
        record = lab.wait_until(find, timeout=30, what="text received")
        with open(record["filePath"], encoding="utf-8") as f:
            self.assertEqual(f.read(), text)

    # -- the run --------------------------------------------------------------

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        self.b_name = b.device_name()
        self.a_name = a.device_name()
        files = net.tempdir("files")

        # ---- Session by PIN, nothing saved: port 4567.
        pair(a, b, self.b_name, "classifyDecideLater")
        open_page(a, f"liveOpenButton_{self.b_name}", self.b_name)
        self.grab("A", "session_page_empty")

        photo = make_file(os.path.join(files, "holiday.jpg"), 3 * 1024 * 1024 + 17, "photo")
        self.send_file(a, photo)
        # The first offer: the plain dialog. Accepting opens A's page on B.
        b.wait("fileRequestDialog", timeout_ms=20000)
        self.grab("B", "request_first")
        self.answer_request(b, accept=True, expect_box=False)
        self.wait_status(a, "Sent!")
        self.check_file_arrived(a, b, self.a_name, self.b_name, photo, media=True)
        b.wait("connectionPage")
        self.assertEqual(b.read("connectionTitle"), self.a_name)
        self.grab("A", "session_sent")
        self.grab("B", "session_received")

        # The second offer: the box with the session wording; ticked, the
        # third is taken at once.
        self.send_text(a, "Hello from A — ünïcödé ✓")
        b.wait("fileRequestDialog", timeout_ms=20000)
        self.grab("B", "request_auto_box")
        self.answer_request(b, accept=True, tick_box=True,
                            expect_box=f"Auto-accept all transfers from \u2068{self.a_name}\u2069 this session")
        self.wait_status(a, "Text sent!")
        self.check_text_arrived(b, self.a_name, "Hello from A — ünïcödé ✓")
        notes = make_file(os.path.join(files, "notes.txt"), 70000, "notes")
        self.send_file(a, notes)
        self.wait_status(a, "Sent!")
        self.assertNotIn("fileRequestDialog", b.names())
        self.check_file_arrived(a, b, self.a_name, self.b_name, notes)

        # B back to A on the same session: A asks, A declines once.
        report = make_file(os.path.join(files, "report.pdf"), 200000, "report")
        self.send_file(b, report)
        self.answer_request(a, accept=False)
        self.wait_status(b, f"{self.a_name} declined the file.")
        failed = [r for r in b.fact("history", self.a_name) if r["fileName"] == "report.pdf"]
        self.assertTrue(failed and failed[0]["failed"] and failed[0]["sent"], failed)
        self.send_file(b, report)  # still chosen after the decline: sent again
        self.answer_request(a, accept=True)
        self.wait_status(b, "Sent!")
        self.check_file_arrived(b, a, self.b_name, self.a_name, report)
        self.send_text(b, "Reply from B")
        self.answer_request(a, accept=True)
        self.wait_status(b, "Text sent!")
        self.check_text_arrived(a, self.b_name, "Reply from B")
        self.grab("A", "session_both_ways")
        self.grab("B", "session_both_ways")
        self.assertGreaterEqual(a.read("entriesList", "count"), 4)
        self.assertGreaterEqual(b.read("entriesList", "count"), 4)

        # ---- Restart, pair again and save: port 4569 with /connect-trusted.
        a.quit()
        b.quit()
        b = self.apps["B"] = start_testhost(net, hb, env=net.app_env(b.root))
        a = self.apps["A"] = start_testhost(net, ha, env=net.app_env(a.root))
        self.assertEqual(b.device_name(), self.b_name)
        pair(a, b, self.b_name, "classifySaved")

        open_page(a, f"savedOpenButton_{self.b_name}", self.b_name)
        # The history of the session is still there after the restart.
        lab.wait_until(lambda: a.read("entriesList", "count") >= 4, timeout=10, what="history on A's page")
        video = make_file(os.path.join(files, "clip.mp4"), 5 * 1024 * 1024, "video")
        self.send_file(a, video)
        # A saved friend within the size limit is taken at once.
        self.wait_status(a, "Sent!")
        self.assertNotIn("fileRequestDialog", b.names())
        self.check_file_arrived(a, b, self.a_name, self.b_name, video, media=True)
        self.send_text(a, "Saved now")
        self.wait_status(a, "Text sent!")
        self.check_text_arrived(b, self.a_name, "Saved now")

        # B to A over A's background server.
        if "connectionPage" in b.names():
            close_page(b)
        open_page(b, f"savedOpenButton_{self.a_name}", self.a_name)
        sheet = make_file(os.path.join(files, "sheet.csv"), 123457, "sheet")
        self.send_file(b, sheet)
        self.wait_status(b, "Sent!")
        self.check_file_arrived(b, a, self.b_name, self.a_name, sheet)
        self.grab("A", "saved_both_ways")
        self.grab("B", "saved_both_ways")

        # ---- A is killed halfway through a large send to B.
        big = os.path.join(files, "big.bin")
        with open(big, "wb") as f:
            f.truncate(4 * 1024 * 1024 * 1024)
        self.send_file(a, big)
        # Over the size limit even a friend's file is asked for.
        self.answer_request(b, accept=True, expect_box=False)
        def receiving_big():
            return any(t["fileName"] == "big.bin" and not t["outgoing"] and 0 < t["bytesTransferred"] < t["fileSize"]
                       for t in b.fact("activeTransfers", self.a_name))
        lab.wait_until(receiving_big, timeout=30, what="B receiving the large file")
        a.proc.kill()
        a.proc.wait(timeout=10)
        lab.wait_until(lambda: not [t for t in b.fact("activeTransfers", self.a_name) if t["fileName"] == "big.bin"],
                       timeout=90, what="B's transfer in flight ends")
        failed = [r for r in b.fact("history", self.a_name) if r["fileName"] == "big.bin"]
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(failed[0]["failed"])
        self.assertEqual(failed[0]["filePath"], "")
        folders = b.fact("saveFolders")
        kept = []
        for folder in (folders["files"], folders["media"]):
            self.assertNotIn("big.bin", folder_entries(folder))
            hidden = [e for e in folder_entries(folder) if e.startswith(".")]
            # Between two instances the verified prefix stays, hidden, for a
            # resume; nothing else is left.
            kept += [e for e in hidden if ".wnresume-" in e]
            self.assertEqual([e for e in hidden if ".wnresume-" not in e], [])
        self.assertEqual(len(kept), 1, kept)
        self.grab("B", "sender_killed")


if __name__ == "__main__":
    lab.main()
