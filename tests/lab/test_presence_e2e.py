#!/usr/bin/env python3
"""Saved devices staying in touch, three app instances on lab hosts, shown
through their screens and stores.

A and B pair by PIN and save each other; C is a stranger. B quitting takes it
offline on A after three missed heartbeats, and started again it shows
online on A within one heartbeat period; B moved to another address is found
again through its announcement while A's scan window stays closed; C's
presence messages that claim A's or B's name or address change nothing; B
renaming itself renames it on A (saved devices, history, the system line);
B revoking
A's trust removes B from A's saved devices with the toast and A's next send
to B is refused; a temporary session between A and C shows its countdown,
a window changed on A shows on C, and A disconnecting ends it on both with
C's dialog."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from testhost_client import TestHostError, start_testhost  # noqa: E402

HEARTBEAT_S = 15
TRUST_REMOVED = "A device was removed from your trusted list"




def toasts(app):
    """Texts of the toasts on screen."""
    out = []
    for i in range(10):
        try:
            out.append(app.read("toastText", index=i))
        except TestHostError:
            break
    return out


class PresenceE2E(unittest.TestCase):
    def setUp(self):
        self.screens = os.path.join(lab.BUILD_DIR, "screens")
        os.makedirs(self.screens, exist_ok=True)
        self.apps = {}

    def grab(self, label, moment):
        self.apps[label].grab(os.path.join(self.screens, f"e2e_presence_{label.lower()}_{moment}.png"))

    def test_saved_devices_stay_in_touch(self):
        with lab.Lab(3) as net:
            try:
                self.run_all(net)
            except BaseException:
                for label, app in self.apps.items():
                    try:
                        self.grab(label, "failure")
                    except Exception:  # noqa: BLE001 - the app may be gone
                        pass
                    print(f"\n----- log of {label} -----\n{app.log()}", file=sys.stderr)
                raise

    # -- steps ----------------------------------------------------------------

    def pair(self, a, b, b_name, choice):
        for _ in range(6):
            try:
                a.wait(f"connectButton_{b_name}", timeout_ms=8000)
                break
            except TestHostError:
                a.tap("scanChip")  # the scan window may have closed
        a.tap(f"connectButton_{b_name}")
        a.wait("senderPinDialog")
        b.wait("pinDialog")
        a.type("senderPinField", b.read("pinText"))
        a.tap("senderPinConfirm")
        for app in (a, b):
            app.wait("classifyDialog", timeout_ms=20000)
            app.tap(choice)
            app.wait("classifyDialog", visible=False)

    def saved_state(self, app, name):
        """(button text, address text) of the saved tile for `name`."""
        return app.read(f"savedOpenButton_{name}"), app.read(f"savedAddress_{name}")

    def wait_online(self, app, name, ip, timeout):
        t0 = time.monotonic()
        lab.wait_until(lambda: self.saved_state(app, name) == ("Open", ip), timeout=timeout, interval=0.1,
                       what=f"{name} online at {ip} (now {self.saved_state(app, name)})")
        return time.monotonic() - t0

    def post(self, host, target, path, body=None, headers=None):
        data = json.dumps(body).encode() if body is not None else b""
        h = {"content-type": "application/json"} if body is not None else {}
        h.update(headers or {})
        return host.http_request("POST", f"http://{target}:4569{path}", body=data, headers=h)

    def restart(self, net, label, host):
        app = self.apps[label]
        app.quit()
        self.apps[label] = start_testhost(net, host, env=net.app_env(app.root))
        return self.apps[label]

    # -- the run --------------------------------------------------------------

    def run_all(self, net):
        ha, hb, hc = net.host(1), net.host(2), net.host(3)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        b_name, a_name = b.device_name(), a.device_name()

        self.pair(a, b, b_name, "classifySaved")
        a.wait(f"savedTile_{b_name}", timeout_ms=10000)
        b.wait(f"savedTile_{a_name}", timeout_ms=10000)

        # ---- B quits: offline on A after three missed heartbeats.
        b.quit()
        t0 = time.monotonic()
        lab.wait_until(lambda: a.read(f"savedOpenButton_{b_name}") == "Offline", timeout=4 * HEARTBEAT_S + 15,
                       what="B offline on A after it quit")
        print(f"B offline on A {time.monotonic() - t0:.1f} s after it quit", file=sys.stderr)
        self.assertNotIn(b_name, a.fact("onlineTrusted"))
        self.grab("A", "b_offline")

        # ---- B starts again: online on A within one heartbeat period.
        b = self.apps["B"] = start_testhost(net, hb, env=net.app_env(b.root))
        took = self.wait_online(a, b_name, hb.ip, timeout=HEARTBEAT_S)
        print(f"B online on A {took:.1f} s after its restart", file=sys.stderr)
        self.grab("A", "b_online")

        # ---- B moves: found again by its announcement, A's window closed.
        lab.wait_until(lambda: not a.fact("scanner")["windowOpen"], timeout=40, what="A's scan window closed")
        old_ip = hb.ip
        hb.move_to(f"{net.subnet}.50")
        self.wait_online(a, b_name, hb.ip, timeout=20)
        self.assertFalse(a.fact("scanner")["windowOpen"], "A swept to find B")
        self.assertEqual(a.fact("onlineTrusted").get(b_name), hb.ip)
        record = [r for r in a.fact("trustedDevices") if r["name"] == b_name][0]
        self.assertEqual(record["lastIp"], hb.ip)
        self.assertNotEqual(old_ip, hb.ip)
        self.grab("A", "b_moved")

        # ---- C, a stranger, claims names and addresses: nothing changes.
        before = {label: (self.apps[label].fact("trustedDevices"), self.apps[label].fact("onlineTrusted"))
                  for label in ("A", "B")}
        claims = [
            ("/announce", {"fromName": b_name, "fromIp": hb.ip, "platform": "linux"}, None),
            ("/announce", {"fromName": b_name, "fromIp": hc.ip, "platform": "windows"}, None),
            ("/disconnect", None, {"x-from-ip": hb.ip}),
            ("/settings", {"minutes": 240, "senderName": b_name, "senderIP": hb.ip}, None),
            ("/settings", {"minutes": 240, "senderName": b_name, "senderIP": hc.ip}, None),
            ("/demote-trust", {"deviceName": b_name}, None),
            ("/nameupdate", {"name": "Hijacked"}, None),
        ]
        for target, victim in ((ha.ip, "A"), (hb.ip, "B")):
            for path, body, headers in claims:
                if victim == "B" and body and body.get("fromName") == b_name:
                    body = dict(body, fromName=a_name)
                if victim == "B" and body and body.get("deviceName") == b_name:
                    body = dict(body, deviceName=a_name)
                r = self.post(hc, target, path, body, headers)
                self.assertEqual((r.status, r.body), (200, b"ok"), (victim, path, body))
        time.sleep(1.0)
        for label in ("A", "B"):
            with self.subTest(unchanged=label):
                self.assertEqual((self.apps[label].fact("trustedDevices"), self.apps[label].fact("onlineTrusted")),
                                 before[label])
        self.assertNotIn("timeAdjustDialog", a.names())
        self.assertNotIn(TRUST_REMOVED, toasts(a))

        # ---- B renames itself: renamed on A, in its saved devices and history.
        new_b = "Renamed-" + b_name
        b.fact("renameSelf", new_b)
        a.wait(f"savedTile_{new_b}", timeout_ms=15000)
        lab.wait_until(lambda: [r["name"] for r in a.fact("trustedDevices")] == [new_b], timeout=10,
                       what="B renamed in A's saved devices")
        notice = f"{b_name} changed their name to {new_b}"
        lab.wait_until(lambda: any(r["fileName"] == notice for r in a.fact("history", new_b)), timeout=10,
                       what="the system line on A")
        self.assertEqual(a.fact("history", b_name), [])
        self.grab("A", "b_renamed")
        b_name = new_b

        # ---- B revokes A's trust.
        a.tap(f"savedOpenButton_{b_name}")
        a.wait("connectionPage")
        lab.wait_until(lambda: not a.read("pageStack", "busy"), timeout=10, what="page pushed")
        b.wait(f"editChip_{a_name}", timeout_ms=10000)
        b.tap(f"editChip_{a_name}")
        b.wait("editDeviceSheet")
        self.grab("B", "edit_sheet")
        b.tap("editRemove")
        lab.wait_until(lambda: TRUST_REMOVED in toasts(a), timeout=10, what="the toast on A")
        self.grab("A", "trust_revoked")
        lab.wait_until(lambda: not a.fact("trustedDevices"), timeout=10, what="B gone from A's saved devices")
        self.assertEqual(b.fact("trustedDevices"), [])
        # A's next send to B is refused: the page closes as trust broken.
        a.tap("textSourceButton")
        a.wait("textSendSheet")
        a.type("textField", "are you there?")
        a.tap("textSendButton")
        a.wait("connectionPage", visible=False, timeout_ms=15000)
        self.assertFalse([r for r in b.fact("history", a_name) if r["fileName"].startswith("text_")])

        # ---- A temporary session with C: countdown, window, disconnect.
        c = self.apps["C"] = start_testhost(net, hc)
        c_name = c.device_name()
        self.pair(a, c, c_name, "classifyDecideLater")
        a.wait(f"liveCountdown_{c_name}", timeout_ms=10000)
        c.wait(f"liveCountdown_{a_name}", timeout_ms=10000)
        first = a.read(f"liveCountdown_{c_name}")
        self.assertRegex(first, r"^[0-5]:[0-5][0-9]$")
        self.grab("A", "session_countdown")
        a.tap(f"adjustButton_{c_name}")
        a.wait("adjustDialog")
        a.tap("adjustSlider")
        chosen = a.read("adjustValue")
        self.grab("A", "adjust_dialog")
        a.tap("adjustApply")
        c.wait("timeAdjustDialog", timeout_ms=10000)
        self.assertEqual(c.read("timeAdjustDialogText"), f"{a_name} set the connection window to {chosen}.")
        self.grab("C", "window_changed")
        c.tap("timeAdjustDialogOk")
        lab.wait_until(lambda: int(c.read(f"liveCountdown_{a_name}").split(":")[0]) >= 60, timeout=10,
                       what="C's countdown follows the new window")
        a.tap(f"disconnectButton_{c_name}")
        c.wait("disconnectDialog", timeout_ms=10000)
        self.assertEqual(c.read("disconnectDialogText"), f"{a_name} has disconnected.")
        self.grab("C", "disconnected")
        a.wait(f"liveTile_{c_name}", visible=False, timeout_ms=5000)
        c.wait(f"liveTile_{a_name}", visible=False, timeout_ms=5000)


if __name__ == "__main__":
    lab.main()
