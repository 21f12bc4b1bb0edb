#!/usr/bin/env python3
"""The history page and its viewers between two saved app instances on lab
hosts, driven through their screens.

A and B pair and save each other; A sends B a file, a photo and a text. On
both sides the history page (opened from the main page's navigation bar)
lists them newest first "By Date" and under the peer "By Device". On B a tap
on the text opens it in the text viewer, a tap on the photo shows it in the
photo viewer, and swiping the received file's tile away (and confirming)
removes the tile and the saved file."""

import hashlib
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, read_all, send_text, tap_until  # noqa: E402
from testhost_client import TestHostError, start_testhost  # noqa: E402


def write_png(path, width=320, height=200):
    """A small real picture (a gradient with a square), so the viewer has
    something to decode."""
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            inside = 120 <= x < 200 and 60 <= y < 140
            row += bytes((255, 193, 7) if inside else (40, 90 + y // 2, 200))
        rows.append(bytes(row))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"".join(rows)))
           + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    return path


def send_file(sender, path):
    """Picks ``path`` on the open conversation page and sends it."""
    sender.fact("pickFile", {"path": path})
    sender.wait("fileSendSheet")
    tap_until(sender, "fileSendButton", "fileSendSheet", visible=False)


class HistoryE2E(AppE2E):
    tag = "history"

    def test_history_page_and_viewers(self):
        self.in_lab(2, self.run_all)

    def received(self, app, peer, name, timeout=60):
        def find():
            for r in app.fact("history", peer):
                if r["fileName"].startswith(name) and not r["sent"] and not r["failed"]:
                    return r
            return None
        return lab.wait_until(find, timeout=timeout, what=f"{name} received from {peer}")

    def open_history(self, app):
        """From wherever the app is (a receiver may be showing, or just
        opening, the sender's conversation) to the history page."""
        def step():
            names = app.names()
            if "historyPage" in names and not app.read("pageStack", "busy"):
                return True
            if app.read("pageStack", "busy"):
                return False
            try:
                if "connectionPage" in names:
                    app.tap("backButton")
                elif "navHistory" in names:
                    app.tap("navHistory")
            except TestHostError:
                pass  # the page moved under the tap: try again
            return False
        lab.wait_until(step, timeout=30, what="the history page")
        app.wait("historyList")

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        b_name, a_name = b.device_name(), a.device_name()
        files = net.tempdir("files")

        pair(a, b, b_name, "classifySaved")
        open_page(a, f"savedOpenButton_{b_name}", b_name)

        doc = os.path.join(files, "minutes.zip")
        with open(doc, "wb") as f:
            f.write(hashlib.sha256(b"minutes").digest() * 2000)
        send_file(a, doc)
        lab.wait_until(lambda: a.read("statusText") == "Sent!", timeout=60, what="file sent")
        photo = write_png(os.path.join(files, "garden.png"))
        send_file(a, photo)
        lab.wait_until(lambda: a.read("statusText") == "Sent!", timeout=60, what="photo sent")
        text = "Dinner at 8 — bring the maps."
        send_text(a, text)
        lab.wait_until(lambda: a.read("statusText") == "Text sent!", timeout=30, what="text sent")

        got_doc = self.received(b, a_name, "minutes")
        got_photo = self.received(b, a_name, "garden")
        got_text = self.received(b, a_name, "text_")
        self.assertTrue(os.path.exists(got_doc["filePath"]))

        # ---- Both history pages, by date and by device.
        a.tap("backButton")
        a.wait("connectionPage", visible=False)
        lab.wait_until(lambda: not a.read("pageStack", "busy"), timeout=10, what="A back on the main page")
        for app, peer, verb in ((a, b_name, "Sent to"), (b, a_name, "Received from")):
            self.open_history(app)
            def three_tiles():
                names = read_all(app, "historyTile", "fileName")
                return names if len(names) >= 3 else None
            # Freshly made rows sit in the item tree top to bottom.
            names = lab.wait_until(three_tiles, timeout=10, what="three tiles")
            self.assertEqual(names[1:3], ["garden.png", "minutes.zip"], names)
            self.assertTrue(names[0].startswith("text_") and names[0].endswith(".txt"), names)
            for subtitle in read_all(app, "historyTile", "subtitle")[:3]:
                self.assertTrue(subtitle.startswith(f"{verb} {peer} · "), subtitle)
            self.grab("A" if app is a else "B", "by_date")
            app.tap("filterByDevice")
            lab.wait_until(lambda: read_all(app, "historyGroupHeader", "name") == [peer], timeout=10,
                           what="one group")
            self.assertEqual(app.read("historyGroupHeader", "countLabel"), "3 transfers")
            self.grab("A" if app is a else "B", "by_device")
            app.tap("filterByDate")
            lab.wait_until(lambda: app.read("filterByDate", "selected") is True, timeout=10, what="flat list")

        # ---- B opens the text and the photo.
        b.fact("gesture", {"objectName": "historyTile", "kind": "tap",
                           "property": "fileName", "value": got_text["fileName"]})
        b.wait("textViewerSheet")
        lab.wait_until(lambda: b.read("textViewerBody") == text, timeout=10, what="the text in the viewer")
        self.assertEqual(b.read("textViewerHeader"), f"Received from {a_name}")
        self.grab("B", "text_viewer")
        b.tap("historyTitle")  # a tap outside the sheet closes it
        b.wait("textViewerSheet", visible=False)

        b.fact("gesture", {"objectName": "historyTile", "kind": "tap",
                           "property": "fileName", "value": "garden.png"})
        b.wait("photoViewerPage")
        b.wait("photoImage", timeout_ms=15000)
        self.assertEqual(read_all(b, "photoBroken"), [])
        self.grab("B", "photo_viewer")
        lab.wait_until(lambda: not b.read("pageStack", "busy"), timeout=10, what="photo viewer pushed")
        tap_until(b, "photoCloseButton", "photoViewerPage", visible=False)
        lab.wait_until(lambda: not b.read("pageStack", "busy"), timeout=10, what="back on the history page")

        # ---- B swipes the received file away.
        b.fact("gesture", {"objectName": "historyTile", "kind": "swipeLeft",
                           "property": "fileName", "value": "minutes.zip"})
        b.wait("historyDeleteDialog")
        self.assertEqual(b.read("confirmDialogText"), "Delete minutes.zip? This cannot be undone.")
        b.tap("confirmOkButton")
        # Rows of the list (a removed row's delegate may linger culled in
        # the view's pool, so the model's count tells).
        lab.wait_until(lambda: b.read("historyList", "count") == 2, timeout=10, what="the tile gone")
        lab.wait_until(lambda: not os.path.exists(got_doc["filePath"]), timeout=10, what="the saved file gone")
        self.assertTrue(os.path.exists(got_photo["filePath"]))
        self.assertFalse(any(r["fileName"] == "minutes.zip" for r in b.fact("history", a_name)))
        self.grab("B", "after_delete")


if __name__ == "__main__":
    lab.main()
