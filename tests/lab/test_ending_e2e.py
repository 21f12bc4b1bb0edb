#!/usr/bin/env python3
"""The app ended in the middle of a transfer the ways a desktop ends it: a
logout sends SIGTERM or SIGHUP or takes the display away, Ctrl+C in a
terminal sends SIGINT. Two saved instances on lab hosts; A sends a 1 GiB
file to B and, once B holds part of it, one side is ended:

| way          | ended side | how                                        |
|--------------|------------|--------------------------------------------|
| display lost | receiver   | B runs on its own Xvfb (xcb), which ends   |
| SIGTERM      | receiver   | signal to B                                |
| SIGINT       | sender     | signal to A                                |
| SIGHUP       | sender     | signal to A                                |

Each time the ended app exits with status 0 within a few seconds, leaves no
hidden temporary file in its save folders, and its store (read after the
exit) passes "PRAGMA integrity_check" and holds a failed record of the
transfer on its side. The ended app is started again for the next case.
Timings are printed as "[ending] ..." lines."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair  # noqa: E402
from test_faults_e2e import (accept_request, check_values_parse, incoming, send_file, start_app,  # noqa: E402
                             stored_prefs, temporaries, wait_receiving, without_kept_prefixes)

GIB = 1024 * 1024 * 1024
# The app's own bound on an ending is five seconds (its watchdog).
EXIT_WITHIN = 6.0

# (way, side that is ended)
CASES = (
    ("display", "B"),
    ("SIGTERM", "B"),
    ("SIGINT", "A"),
    ("SIGHUP", "A"),
)

BIG = {}


def setUpModule():
    # Sparse: what it holds does not matter, the wire carries it encrypted.
    folder = tempfile.mkdtemp(prefix="wn-ending-")
    path = os.path.join(folder, "big.bin")
    with open(path, "wb") as f:
        f.truncate(GIB)
    BIG.update(path=path, folder=folder)


def tearDownModule():
    if BIG.get("folder"):
        shutil.rmtree(BIG["folder"], ignore_errors=True)


def note(message):
    print(f"[ending] {message}", file=sys.stderr, flush=True)


def free_display():
    """A display number that no X server of this machine uses."""
    for n in range(7700, 7800):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise AssertionError("no free X display number")


def start_xvfb(host):
    """An X server of its own inside ``host``; gives (process, display)."""
    n = free_display()
    proc = host.popen(["Xvfb", f":{n}", "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lab.wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}"), timeout=10, what=f"Xvfb on :{n}")
    return proc, f":{n}"


class EndingE2E(AppE2E):
    tag = "ending"

    def test_each_way_of_ending_mid_transfer(self):
        self.in_lab(2, self.run_all)

    def start(self, label, net, host, display=None):
        env = {"QT_QPA_PLATFORM": "xcb", "DISPLAY": display} if display else None
        app = start_app(net, host, self.homes[label], env=env)
        self.apps[label] = app
        return app

    def run_all(self, net):
        self.hosts = {"A": net.host(1), "B": net.host(2)}
        self.homes = {"A": net.tempdir("home-a"), "B": net.tempdir("home-b")}
        # The first case takes B's display away: B starts on an X server.
        xvfb, display = start_xvfb(self.hosts["B"])
        b = self.start("B", net, self.hosts["B"], display)
        a = self.start("A", net, self.hosts["A"])
        self.names = {"A": a.device_name(), "B": b.device_name()}
        pair(a, b, self.names["B"], "classifySaved")
        open_page(a, f"savedOpenButton_{self.names['B']}", self.names["B"])

        # WN_ENDING_CASES=SIGTERM,SIGHUP runs only those ways (when chasing one).
        only = [c for c in os.environ.get("WN_ENDING_CASES", "").split(",") if c]
        for way, side in CASES:
            if only and way not in only:
                continue
            t0 = time.monotonic()
            self.end_mid_transfer(way, side, xvfb if way == "display" else None)
            self.start(side, net, self.hosts[side])
            self.assertEqual(self.apps[side].device_name(), self.names[side])
            self.back_in_touch()
            note(f"{way} ({side}): case done in {time.monotonic() - t0:.1f}s")

    def back_in_touch(self):
        """A shows B online and has B's conversation open again."""
        a = self.apps["A"]
        lab.wait_until(lambda: self.names["B"] in a.fact("onlineTrusted"), timeout=45, what="B online on A")
        if a.read("pageStack", "depth") == 1:
            open_page(a, f"savedOpenButton_{self.names['B']}", self.names["B"])

    def end_mid_transfer(self, way, side, xvfb):
        a, b = self.apps["A"], self.apps["B"]
        app = self.apps[side]
        peer = self.names["B" if side == "A" else "A"]
        sent = side == "A"
        folders = list(app.fact("saveFolders").values())
        # From the store: a peer's stored records enter memory only when its
        # conversation opens.
        before = len([r for r in app.fact("storedHistory").get(peer, []) if r["fileName"] == "big.bin"
                      and r["failed"]])

        send_file(a, BIG["path"])
        accept_request(b)
        got = wait_receiving(b, self.names["A"], "big.bin")

        t0 = time.monotonic()
        if way == "display":
            # The X server going away at a logout.
            xvfb.terminate()
            xvfb.wait(timeout=10)
        else:
            app.proc.send_signal(getattr(signal, way))
        try:
            status = app.proc.wait(timeout=lab.scaled(EXIT_WITHIN) + 10)
        except subprocess.TimeoutExpired:
            self.fail(f"{way}: {side} still running {lab.scaled(EXIT_WITHIN) + 10:.0f}s later\n{app.log()}")
        took = time.monotonic() - t0
        app.close()
        note(f"{way}: {side} ended at {got >> 20} MiB received, exit status {status} after {took:.2f}s")
        self.assertEqual(status, 0, f"{way}: exit status of {side}\n{app.log()}")
        self.assertLess(took, lab.scaled(EXIT_WITHIN), f"{way}: {side} took {took:.1f}s to end")
        with open(app.log_path, errors="replace") as log:
            self.assertIn("wispernest.app: Ended in order", log.read())

        for folder in folders:
            # The ending removes temporary files; a payload in pieces keeps
            # its verified prefix for a resume.
            self.assertEqual(without_kept_prefixes(temporaries(folder)), [], f"{way}: {folder}")
        histories = check_values_parse(self, stored_prefs(app.root))
        failed = [r for r in histories.get(peer, []) if r["fileName"] == "big.bin" and r["failed"]]
        self.assertEqual(len(failed), before + 1, f"{way}: failed records of big.bin on {side}: {failed}")
        self.assertEqual(failed[0]["sent"], sent)
        self.assertEqual(failed[0]["fileSize"], GIB)
        self.assertEqual(failed[0]["filePath"], BIG["path"] if sent else "")
        self.assertFalse([r for r in histories.get(peer, []) if r["fileName"] == "big.bin" and not r["failed"]])

        # The side that stayed sees the transfer end too.
        other = self.apps["A" if side == "B" else "B"]
        if side == "A":
            lab.wait_until(lambda: not incoming(other, self.names["A"], "big.bin"), timeout=70,
                           what="B's transfer in flight ending")
        else:
            lab.wait_until(lambda: not [t for t in other.fact("activeTransfers", self.names["B"]) if t["outgoing"]],
                           timeout=70, what="A's send ending")


if __name__ == "__main__":
    lab.main()
