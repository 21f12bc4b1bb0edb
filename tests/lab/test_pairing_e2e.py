#!/usr/bin/env python3
"""PIN pairing between two app instances on lab hosts, driven through their
screens only.

Three hosts: A pairs, B is a fresh app (so in receive mode), C is an app
whose user switched receive mode off on its screen before A started. A's
sweeps list B with its platform and not C; a Connect to B just after B left
receive mode reports B unreachable; a wrong PIN is refused; B's PIN as its
screen shows it pairs the two, both hold the same key, both save each other
and the records survive a restart of both apps."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from testhost_client import TestHostError, start_testhost  # noqa: E402

RECEIVE_PORT = 4567
UNREACHABLE = "Could not reach {}.\nMake sure their app is open and they tapped Receive."
WRONG_PIN = "Wrong PIN — please try again."




def restart(net, host, app):
    """Quit `app` and start a new test host on `host` with the same home."""
    app.quit()
    return start_testhost(net, host, env=net.app_env(app.root))


class PairingE2E(unittest.TestCase):
    def setUp(self):
        self.screens = os.path.join(lab.BUILD_DIR, "screens")
        os.makedirs(self.screens, exist_ok=True)
        self.apps = {}

    def grab(self, label, app, moment):
        app.grab(os.path.join(self.screens, f"e2e_{label}_{moment}.png"))

    def receive_mode(self, app, host, on):
        """Waits until the switch shows `on` and port 4567 follows it."""
        lab.wait_until(lambda: app.read("receiveModeSwitch", "on") == on,
                       timeout=15, what=f"receive mode {on} on screen")
        listening = lambda: bool(host.listeners(RECEIVE_PORT))  # noqa: E731
        lab.wait_until(lambda: listening() == on, timeout=15,
                       what=f"port {RECEIVE_PORT} {'open' if on else 'closed'} on {host}")

    def rescan_until_listed(self, a, name, rounds=4):
        """Taps Scan until `name` is on A's nearby list again."""
        for _ in range(rounds):
            a.tap("scanChip")
            try:
                a.wait(f"nearbyTile_{name}", timeout_ms=8000)
                return
            except TestHostError:
                continue
        self.fail(f"{name} is not back on the nearby list after {rounds} scans")

    def connect_while_hidden(self, a, b, host_b, b_name, attempts=3):
        """B leaves receive mode and A at once taps Connect on B's tile,
        which is still listed. A sweep in between may drop the tile first;
        then B comes back, A rescans and the step runs again."""
        for _ in range(attempts):
            b.tap("receiveModeSwitch")
            self.receive_mode(b, host_b, False)
            try:
                a.tap(f"connectButton_{b_name}")
                tapped = True
            except TestHostError:
                tapped = False  # a sweep dropped the tile: try again
            if tapped:
                a.wait("pairingErrorDialog")
                message = a.read("pairingErrorText")
                self.grab("a", a, "unreachable")
                a.tap("pairingErrorOk")
                a.wait("pairingErrorDialog", visible=False)
            b.tap("receiveModeSwitch")
            self.receive_mode(b, host_b, True)
            self.rescan_until_listed(a, b_name)
            if tapped:
                return message
        self.fail(f"B's tile never stayed listed long enough to tap Connect ({attempts} tries)")

    def pin_entry(self, a, b, pin, before_confirm=None):
        """A taps Connect on B, sees B's PIN dialog open and types `pin`."""
        a.tap(f"connectButton_{self.b_name}")
        a.wait("senderPinDialog")
        b.wait("pinDialog")
        self.assertEqual(a.type("senderPinField", pin), pin)
        if before_confirm:
            before_confirm()
        a.tap("senderPinConfirm")

    def test_discover_refuse_pair_save_and_restart(self):
        with lab.Lab(3) as net:
            try:
                self.discover_refuse_pair_save_and_restart(net)
            except BaseException:
                # The apps' logs say what the product did; they go with the
                # lab at teardown.
                for label, app in self.apps.items():
                    print(f"\n----- log of {label} -----\n{app.log()}", file=sys.stderr)
                raise

    def discover_refuse_pair_save_and_restart(self, net):
        ha, hb, hc = net.host(1), net.host(2), net.host(3)
        b = self.apps["B"] = start_testhost(net, hb)
        c = self.apps["C"] = start_testhost(net, hc)

        # C: a fresh app starts in receive mode; its user switches it off.
        self.receive_mode(c, hc, True)
        c.tap("receiveModeSwitch")
        self.receive_mode(c, hc, False)
        self.receive_mode(b, hb, True)
        self.b_name = b_name = b.device_name()
        c_name = c.device_name()

        a = self.apps["A"] = start_testhost(net, ha)
        a_name = a.device_name()
        self.assertEqual(len({a_name, b_name, c_name}), 3)

        # --- A's sweep lists B with its platform; C, seen on its
        # background port, is not offered for pairing.
        a.wait(f"nearbyTile_{b_name}", timeout_ms=30000)
        self.assertEqual(a.read(f"platformBadge_{b_name}", "label"), "Linux")
        lab.wait_until(lambda: c_name in a.fact("devicePlatforms"), timeout=30,
                       what="C seen by A's sweep")
        self.assertNotIn(f"nearbyTile_{c_name}", a.names())
        self.assertNotIn(f"nearbyTile_{a_name}", a.names())
        self.grab("a", a, "nearby")

        # --- B left receive mode: A's Connect cannot reach it.
        message = self.connect_while_hidden(a, b, hb, b_name)
        self.assertEqual(message, UNREACHABLE.format(b_name))

        # --- A wrong PIN is refused and leaves B's dialog and PIN as they are.
        self.pin_entry(a, b, "0000")  # never drawn: PINs run from 1000
        a.wait("pairingErrorDialog")
        self.assertEqual(a.read("pairingErrorText"), WRONG_PIN)
        self.grab("a", a, "wrong_pin")
        a.tap("pairingErrorOk")
        a.wait("pairingErrorDialog", visible=False)
        self.assertTrue(b.read("pinDialog", "visible"))
        self.grab("b", b, "pin_dialog")

        # --- B's PIN, read from B's screen, pairs them.
        b_pin = b.read("pinText")
        self.assertRegex(b_pin, r"^[1-9][0-9]{3}$")
        self.pin_entry(a, b, b_pin, before_confirm=lambda: self.grab("a", a, "sender_pin"))

        a.wait("classifyDialog", timeout_ms=20000)
        b.wait("classifyDialog", timeout_ms=20000)
        b.wait("pinDialog", visible=False)
        self.grab("a", a, "classify")
        self.grab("b", b, "classify")

        # --- Both hold the same key: A under B's address, B under A's
        # address and as its receive-mode session key.
        fingerprints = {
            "A: key for B": a.fact("keyFingerprint", hb.ip),
            "B: key for A": b.fact("keyFingerprint", ha.ip),
            "B: session key": b.fact("keyFingerprint", {"session": True}),
        }
        for where, fp in fingerprints.items():
            self.assertRegex(fp or "", r"^[0-9a-f]{16}$", where)
        self.assertEqual(len(set(fingerprints.values())), 1, fingerprints)
        self.assertEqual(a.fact("sessionPair"), {"ip": hb.ip, "name": b_name, "trusted": False})

        # --- "Saved" on both writes the records.
        a.tap("classifySaved")
        b.tap("classifySaved")
        a.wait("classifyDialog", visible=False)
        b.wait("classifyDialog", visible=False)
        expected = {
            "A": {"name": b_name, "label": b_name, "type": "friend", "lastIp": hb.ip, "platform": "linux"},
            "B": {"name": a_name, "label": a_name, "type": "friend", "lastIp": ha.ip, "platform": "linux"},
        }

        def saved(app):
            return [{k: r.get(k) for k in ("name", "label", "type", "lastIp", "platform")}
                    for r in app.fact("trustedDevices")]
        for label, app in (("A", a), ("B", b)):
            with self.subTest(saved_on=label):
                lab.wait_until(lambda: saved(app) == [expected[label]], timeout=10,
                               what=f"saved record on {label}")
        self.assertTrue(a.fact("sessionPair")["trusted"])

        # --- Both restart with the same homes: the records, and the
        # names, are still there.
        a = self.apps["A"] = restart(net, ha, a)
        b = self.apps["B"] = restart(net, hb, b)
        for label, app, name in (("A", a, a_name), ("B", b, b_name)):
            with self.subTest(after_restart=label):
                self.assertEqual(app.device_name(), name)
                self.assertEqual(saved(app), [expected[label]])
        self.grab("a", a, "restarted")


if __name__ == "__main__":
    lab.main()
