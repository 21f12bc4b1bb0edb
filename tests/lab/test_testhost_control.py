#!/usr/bin/env python3
"""The test host's control channel: a driver in the machine's own namespace
reads, taps, types, waits, grabs and asks facts of an app instance running
in a lab host, through a local socket only.

Most checks use a fixture window with known items that the test host loads
beside the app's window; the rest read the app's own main window."""

import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from testhost_client import TestHostError, start_testhost  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "control_fixture.qml")


def read_png(path):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit RGB/RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, ctype, _, _, interlace = header
    assert depth == 8 and ctype in (2, 6) and interlace == 0, header
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


class TestHostControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = lab.Lab(1).__enter__()
        cls.app = start_testhost(cls.net, cls.net.host(1), env={"WN_TESTHOST_FIXTURE": FIXTURE})
        cls.app.wait("fxButton")

    @classmethod
    def tearDownClass(cls):
        cls.net.__exit__(None, None, None)

    def test_tap_clicks_the_item_and_picks_among_duplicates(self):
        before = self.app.read("fixtureWindow", "taps")
        self.app.tap("fxButton")
        self.app.tap("fxButton")
        self.assertEqual(self.app.read("fixtureWindow", "taps"), before + 2)
        self.assertEqual(self.app.read("fxButton"), f"taps {before + 2}")

        self.assertEqual(self.app.read("fxCell", index=2), "cell 2")
        self.app.tap("fxCell", index=1)
        self.assertEqual(self.app.read("fixtureWindow", "lastCell"), 1)

    def test_type_sends_keys_that_the_field_filters(self):
        # maximumLength and textEdited only see real typing.
        self.assertEqual(self.app.type("fxField", "12345"), "1234")
        self.assertEqual(self.app.read("fixtureWindow", "edited"), "1234")
        self.assertEqual(self.app.type("fxFreeText", "héllo ✓ ok"), "héllo ✓ ok")

    def test_popup_items_are_found_waited_for_tapped_and_grabbed(self):
        self.app.tap("fxOpen")
        # The popup opens 300 ms later: a wait bridges it.
        self.app.wait("fxPopupButton", timeout_ms=5000)
        self.assertTrue(self.app.read("fxPopup", "visible"))

        png = os.path.join(self.app.root, "popup.png")
        size = self.app.grab(png, window="fixtureWindow")
        w, h, pixel = read_png(png)
        self.assertEqual((w, h), (size["width"], size["height"]))
        self.assertEqual((w, h), (320, 320))
        r, g, b = pixel(70, 70)  # inside the popup's green background
        self.assertTrue(g > 200 and r < 60 and b < 60, (r, g, b))

        self.app.tap("fxPopupButton")
        self.app.wait("fxPopup", visible=False, timeout_ms=5000)
        self.assertEqual(self.app.read("fixtureWindow", "popupChoice"), "chosen")

    def test_errors_are_replies_and_the_channel_stays_usable(self):
        cases = [
            ("tap", {"objectName": "noSuchItem"}, "no visible item"),
            ("tap", {"objectName": "fxHidden"}, "no visible item"),
            ("read", {"objectName": "fxButton", "property": "noSuchProperty"}, "no property"),
            ("wait", {"objectName": "fxHidden", "timeoutMs": 100}, "timed out"),
            ("tap", {}, "missing objectName"),
            ("grab", {"path": "relative.png"}, "absolute path"),
            ("fact", {"name": "noSuchFact"}, "unknown fact"),
            ("frobnicate", {}, "unknown command"),
        ]
        for cmd, args, message in cases:
            with self.subTest(cmd=cmd, args=args):
                with self.assertRaises(TestHostError) as ctx:
                    self.app.request(cmd, **args)
                self.assertIn(message, str(ctx.exception))
        # A hidden item is still readable.
        self.assertEqual(self.app.read("fxHidden"), "hidden text")
        self.assertFalse(self.app.read("fxHidden", "visible"))
        # A line that is not JSON gets an error line, and the next request works.
        self.app._sock.sendall(b"not json\n")
        self.assertIn(b'"ok":false', self.app._rfile.readline())
        self.assertGreaterEqual(self.app.ping(), 1)

    def test_facts_answer_for_this_instance(self):
        self.assertEqual(self.app.fact("pid"), self.app.proc.pid)
        self.assertEqual(self.app.fact("env", "HOME"), self.app.root)
        self.assertIsNone(self.app.fact("env", "WN_SURELY_UNSET_VARIABLE"))

    def test_app_main_window(self):
        self.assertEqual(self.app.read(prop="title"), "Wispernest")
        png = os.path.join(self.app.root, "main.png")
        size = self.app.grab(png)
        w, h, _ = read_png(png)
        self.assertEqual((w, h), (self.app.read(prop="width"), self.app.read(prop="height")))
        self.assertEqual((w, h), (size["width"], size["height"]))

        self.app.wait("deviceNameLabel", timeout_ms=20000)
        name = self.app.read("deviceNameLabel")
        self.assertIsInstance(name, str)
        self.assertTrue(name.strip(), "device name label is empty")
        # Network detection inside the lab host finds its eth0 address.
        self.assertIn(self.net.host(1).ip, self.app.read("localIpLabel"))


class TestHostLifecycle(unittest.TestCase):
    def test_quit_ends_the_process_and_a_second_instance_is_independent(self):
        with lab.Lab(2) as net:
            a = start_testhost(net, net.host(1))
            b = start_testhost(net, net.host(2))
            self.assertNotEqual(a.fact("pid"), b.fact("pid"))
            self.assertEqual(b.fact("env", "HOME"), b.root)
            self.assertEqual(a.quit(), 0)
            self.assertIsNone(b.proc.poll())
            self.assertEqual(b.quit(), 0)


if __name__ == "__main__":
    lab.main()
