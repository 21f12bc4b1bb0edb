#!/usr/bin/env python3
"""The settings page between two saved app instances on lab hosts, driven
through their screens.

A and B pair and save each other. A renames itself in its settings: B shows
the saved device under the new name, moves its history there and adds the
line "{old} changed their name to {new}". B picks a new folder for photos
(the native picker is answered through the test host): the next photo from A
lands there. B clears its history: its history is empty, the files B saved
are gone, and A's own files stay."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, tap_until  # noqa: E402
from test_history_e2e import send_file, write_png  # noqa: E402
from testhost_client import TestHostError, start_testhost  # noqa: E402


class SettingsE2E(AppE2E):
    tag = "settings"

    def test_rename_folder_and_clear(self):
        self.in_lab(2, self.run_all)

    def open_settings(self, app):
        # A tap on the bar can land on a "Received" toast floating above it,
        # which opens the sender's conversation: back, and tap again.
        for attempt in range(4):
            lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="pages settled")
            app.wait("navSettings")
            app.tap("navSettings")
            try:
                app.wait("settingsPage", timeout_ms=3000)
                break
            except TestHostError:
                if attempt == 3:
                    raise
                lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="pages settled")
                if app.read("pageStack", "depth") > 1:
                    app.tap("backButton")
                    app.wait("connectionPage", visible=False)
        lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="settings page pushed")

    def close_settings(self, app):
        app.tap("settingsBackButton")
        app.wait("settingsPage", visible=False)
        lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="back on the main page")

    def tap_setting(self, app, key):
        app.fact("settingsReveal", f"settingButton_{key}")
        app.tap(f"settingButton_{key}")

    def received(self, app, peer, name, timeout=60):
        def find():
            for r in app.fact("history", peer):
                if r["fileName"].startswith(name) and not r["sent"] and not r["failed"]:
                    return r
            return None
        return lab.wait_until(find, timeout=timeout, what=f"{name} received from {peer}")

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        b_name, a_name = b.device_name(), a.device_name()
        files = net.tempdir("files")
        pair(a, b, b_name, "classifySaved")
        lab.wait_until(lambda: b.read(f"savedLabel_{a_name}") == a_name, timeout=30, what="A saved on B")

        # ---- A renames itself; B follows.
        new_name = "Porto-Desk"
        self.open_settings(a)
        lab.wait_until(lambda: a.read("settingValue_deviceName") == a_name, timeout=10, what="A's name shown")
        self.tap_setting(a, "deviceName")
        a.wait("deviceNameDialog")
        a.type("deviceNameField", new_name)
        a.tap("deviceNameSave")
        a.wait("deviceNameDialog", visible=False)
        lab.wait_until(lambda: a.read("settingValue_deviceName") == new_name, timeout=10, what="new name shown")
        self.grab("A", "renamed")
        self.close_settings(a)
        lab.wait_until(lambda: a.read("deviceNameLabel") == new_name, timeout=10, what="A's header")

        lab.wait_until(lambda: b.read(f"savedLabel_{new_name}") == new_name, timeout=30,
                       what="B's saved device renamed")
        line = f"{a_name} changed their name to {new_name}"
        lab.wait_until(lambda: any(r["fileName"] == line for r in b.fact("history", new_name)), timeout=30,
                       what="the name line on B")
        mine = [r["fileName"] for r in a.fact("history", b_name)]
        self.assertIn(f"You changed your name from {a_name} to {new_name}", mine)
        self.grab("B", "peer_renamed")

        # ---- B picks a new photos folder; A's next photo lands there.
        photos = os.path.join(net.tempdir("b-photos"), "Holiday")
        self.open_settings(b)
        self.tap_setting(b, "mediaPath")
        lab.wait_until(lambda: b.fact("answerFolderPicker", photos) is None, timeout=10, what="picker answered")
        lab.wait_until(lambda: b.read("settingValue_mediaPath") == photos, timeout=10, what="new folder shown")
        self.close_settings(b)

        open_page(a, f"savedOpenButton_{b_name}", b_name)
        photo = write_png(os.path.join(files, "harbour.png"))
        send_file(a, photo)
        lab.wait_until(lambda: a.read("statusText") == "Sent!", timeout=60, what="photo sent")
        got = self.received(b, new_name, "harbour")
        self.assertEqual(os.path.dirname(got["filePath"]), photos)
        self.assertTrue(os.path.exists(got["filePath"]))
        sent_copies = [r["filePath"] for r in a.fact("history", b_name) if r["sent"] and r["filePath"]]

        # ---- B clears its history: its saved files go, A's stay.
        self.open_settings(b)
        self.tap_setting(b, "clearHistory")
        b.wait("clearHistoryDialog")
        self.grab("B", "clear_dialog")
        b.tap("clearHistoryConfirm")
        lab.wait_until(lambda: b.fact("history", new_name) == [], timeout=10, what="B's history empty")
        lab.wait_until(lambda: not os.path.exists(got["filePath"]), timeout=10, what="B's photo gone")
        self.assertTrue(os.path.exists(photo))
        for path in sent_copies:
            self.assertTrue(os.path.exists(path), path)
        self.assertTrue(a.fact("history", b_name))


if __name__ == "__main__":
    lab.main()
