#!/usr/bin/env python3
"""Faults in the middle of transfers between two saved app instances on lab
hosts, driven through their screens. A sends a 1 GiB file of random data to
B over and over, and each time something breaks:

1. B is killed (SIGKILL) halfway and started again: A records the send as
   failed, B keeps no file (its temporary file, which a killed process cannot
   remove, is gone after the restart) and no success record.
2. A is killed halfway: B fails the transfer, keeps no file and records a
   failed entry; A, started again, sends the next file.
3. B's link is cut for two seconds: TCP recovers and the file arrives whole.
   A's link is cut for longer than the stall limit: both sides fail, nothing
   is left behind, and once the link is back the next file goes through.
4. B's save folder lies on a 64 MiB file system. The 1 GiB file cannot fit:
   B declines it without asking. A 40 MiB file fits when offered, and the
   file system fills up while it arrives: B answers "Could not save",
   both sides record a failure, the partial file goes and the files saved
   there before are untouched.
5. B is killed at a random moment while texts stream in from A, A renames
   itself and B changes its photos folder: every text A saw acknowledged is
   in B's store afterwards, every stored value reads, and B starts normally.

Each case ends with a small transfer that succeeds. The stall limit is cut to
STALL_MS through the test host's WN_STALL_LIMIT_MS so that case 3 takes
seconds. Timings are printed as "[faults] ..." lines."""

import glob
import hashlib
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, close_page, open_page, pair, tap_until, wait_status  # noqa: E402
from testhost_client import TestHost, TestHostError, testhost_binary  # noqa: E402

GIB = 1024 * 1024 * 1024
STALL_MS = 8000
SMALL_DISK = "64m"
FAILED_SEND = ("Error sending file. Try again.", "Transfer failed. Try again.")
BUSY_STATUS = ("Connecting...", "Requesting permission...", "Sending text...")

BIG = {}  # "path", "sha256": the module's 1 GiB file


def setUpModule():
    folder = tempfile.mkdtemp(prefix="wn-faults-")
    path = os.path.join(folder, "big.bin")
    h = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(GIB // (16 << 20)):
            block = os.urandom(16 << 20)
            h.update(block)
            f.write(block)
    BIG.update(path=path, sha256=h.hexdigest(), folder=folder)


def tearDownModule():
    if BIG.get("folder"):
        shutil.rmtree(BIG["folder"], ignore_errors=True)


sha256 = lab.file_sha256

def note(message):
    print(f"[faults] {message}", file=sys.stderr, flush=True)


def folder_entries(folder):
    """Every entry of a folder, hidden temporary files included."""
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def temporaries(folder):
    return [e for e in folder_entries(folder) if ".wnpart-" in e or ".wnresume-" in e]


def without_kept_prefixes(entries):
    """Entries but the hidden partial files that a cut between two instances
    keeps for a resume (never shown as finished files)."""
    return [e for e in entries if ".wnresume-" not in e]


# -- shared steps of this module ----------------------------------------------

def start_app(net, host, home, env=None):
    """Starts the test host in ``host`` on the preferences and folders under
    ``home`` (kept across restarts); socket and log live in a fresh folder."""
    run = net.tempdir(f"run{host.index}")
    sock = os.path.join(run, "control.sock")
    full_env = net.app_env(home)
    full_env["WN_CONTROL_SOCKET"] = sock
    full_env["WN_STALL_LIMIT_MS"] = str(STALL_MS)
    full_env.update(env or {})
    log_path = os.path.join(run, "app.log")
    with open(log_path, "w") as log:
        proc = host.popen([testhost_binary(lab.BUILD_DIR)], env=full_env, cwd=run,
                          stdout=log, stderr=subprocess.STDOUT)
    app = TestHost(sock, proc, log_path)
    app.root = home
    app.connect()
    return app


def kill(app):
    """SIGKILL: the app gets no chance to clean up."""
    app.proc.kill()
    app.proc.wait(timeout=10)
    app.close()
    return time.monotonic()


def send_file(app, path):
    app.fact("pickFile", {"path": path})
    app.wait("fileSendSheet")
    tap_until(app, "fileSendButton", "fileSendSheet", visible=False)


def accept_request(app):
    """A file over the size limit is asked for even from a saved friend."""
    app.wait("fileRequestDialog", timeout_ms=20000)
    # A tap that lands while the dialog is still moving in can be lost.
    tap_until(app, "fileRequestAccept", "fileRequestDialog", visible=False)


def incoming(app, peer, name):
    return [t for t in app.fact("activeTransfers", peer) if t["fileName"] == name and not t["outgoing"]]


def wait_receiving(app, peer, name, at_least=32 << 20):
    """Until ``app`` holds at least ``at_least`` bytes of ``name`` in flight,
    short of the whole file."""
    def mid():
        t = incoming(app, peer, name)
        return t and at_least <= t[0]["bytesTransferred"] < t[0]["fileSize"]
    lab.wait_until(mid, timeout=60, interval=0.02, what=f"{name} halfway to the receiver")
    return incoming(app, peer, name)[0]["bytesTransferred"]


def records(app, peer, name, **fields):
    return [r for r in app.fact("history", peer)
            if r["fileName"] == name and all(r[k] == v for k, v in fields.items())]


def write_file(path, size, seed):
    with open(path, "wb") as f:
        f.write(hashlib.sha256(seed.encode()).digest() * (size // 32) + b"z" * (size % 32))
    return path


def link(host, up):
    host.run(["ip", "link", "set", "eth0", "up" if up else "down"])


def stored_prefs(home):
    """Every row of a stopped instance's preferences store, read from a copy
    (the instance's own files stay as the kill left them). Fails unless the
    database is intact."""
    found = glob.glob(os.path.join(home, ".local", "share", "**", "preferences.sqlite"), recursive=True)
    assert len(found) == 1, found
    copy = tempfile.mkdtemp(prefix="wn-prefs-")
    try:
        for suffix in ("", "-wal"):
            if os.path.exists(found[0] + suffix):
                shutil.copy(found[0] + suffix, os.path.join(copy, "p.sqlite" + suffix))
        db = sqlite3.connect(os.path.join(copy, "p.sqlite"))
        try:
            assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
            return {key: (kind, value) for key, kind, value in db.execute("SELECT key, type, value FROM prefs")}
        finally:
            db.close()
    finally:
        shutil.rmtree(copy, ignore_errors=True)


RECORD_TYPES = {"fileName": str, "filePath": str, "fileSize": int, "sent": bool, "otherDevice": str, "time": str}


def check_values_parse(test, rows):
    """Every stored value reads as its type says; the history entries are
    arrays of well-formed records. Gives the histories by peer."""
    histories = {}
    test.assertEqual([k for k in rows if k.startswith("broken_hist_")], [], "a history entry was unreadable")
    for key, (kind, value) in rows.items():
        if kind == 4:  # text list
            items = json.loads(value)
            test.assertTrue(isinstance(items, list) and all(isinstance(s, str) for s in items), key)
        elif kind == 2:
            test.assertIsInstance(value, int, key)
        elif key.startswith("conn_hist_"):
            array = json.loads(value)
            test.assertIsInstance(array, list, key)
            for r in array:
                for field, typ in RECORD_TYPES.items():
                    test.assertIsInstance(r.get(field), typ, f"{key}: {field} of {r}")
            histories[key[len("conn_hist_"):]] = array
        elif key in ("trusted_devices", "active_connections") or key.startswith("sdel_"):
            json.loads(value)
    return histories


class FaultsE2E(AppE2E):
    tag = "faults"

    def test_faults_mid_transfer(self):
        self.in_lab(2, self.run_all)

    # -- helpers bound to the run -------------------------------------------

    def restart(self, label, net, host):
        app = start_app(net, host, self.homes[label])
        self.apps[label] = app
        self.assertEqual(app.device_name(), self.names[label])
        return app

    def wait_online(self):
        """Until A shows B online (a send to a saved device that is offline
        waits in a queue)."""
        a = self.apps["A"]
        t0 = time.monotonic()
        lab.wait_until(lambda: self.b_name in a.fact("onlineTrusted"), timeout=45, what="B online on A")
        return time.monotonic() - t0

    def small_transfer_works(self, tag):
        """A sends a small file from its open conversation with B; it arrives
        whole."""
        a, b = self.apps["A"], self.apps["B"]
        note(f"{tag}: B online on A after {self.wait_online():.1f}s")
        path = write_file(os.path.join(self.files, f"after_{tag}.txt"), 100_000 + len(tag), tag)
        t0 = time.monotonic()
        send_file(a, path)
        wait_status(a, "Sent!", timeout=60)
        got = lab.wait_until(lambda: records(b, self.a_name, os.path.basename(path), sent=False, failed=False),
                             timeout=30, what=f"after_{tag}.txt on B")
        self.assertEqual(sha256(got[0]["filePath"]), sha256(path))
        note(f"{tag}: next small transfer done in {time.monotonic() - t0:.1f}s")

    def start_big_send(self):
        a, b = self.apps["A"], self.apps["B"]
        send_file(a, BIG["path"])
        accept_request(b)
        return wait_receiving(b, self.a_name, "big.bin")

    def b_folders(self):
        folders = self.apps["B"].fact("saveFolders")
        return [folders["files"], folders["media"]]

    def assert_nothing_left(self, folders, earlier):
        """No temporary file and no new file in ``folders`` since ``earlier``
        (a dict folder -> entries)."""
        for folder in folders:
            self.assertEqual(without_kept_prefixes(temporaries(folder)), [], folder)
            self.assertEqual(without_kept_prefixes(folder_entries(folder)),
                             without_kept_prefixes(earlier.get(folder, [])), folder)

    # -- the run --------------------------------------------------------------

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        self.homes = {"A": net.tempdir("home-a"), "B": net.tempdir("home-b")}
        net.app_env(self.homes["B"])
        # The small file system for case 4 is mounted before B starts: mounts
        # made later do not reach the mount namespace B runs in.
        self.small = os.path.join(self.homes["B"], "SmallDisk")
        os.makedirs(self.small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL_DISK}", "tmpfs", self.small], check=True)
        try:
            self.run_cases(net, ha, hb)
        finally:
            # Lazily: B may still run (its screen is grabbed on failure); the
            # lab stops it afterwards.
            subprocess.run(["umount", "-l", self.small], check=False)

    def run_cases(self, net, ha, hb):
        b = self.apps["B"] = start_app(net, hb, self.homes["B"])
        a = self.apps["A"] = start_app(net, ha, self.homes["A"])
        self.a_name, self.b_name = a.device_name(), b.device_name()
        self.names = {"A": self.a_name, "B": self.b_name}
        self.assertEqual(a.fact("stallLimit"), {"receive": STALL_MS, "send": STALL_MS})
        self.files = net.tempdir("files")
        pair(a, b, self.b_name, "classifySaved")
        open_page(a, f"savedOpenButton_{self.b_name}", self.b_name)

        started = time.monotonic()
        cases = (self.receiver_killed, self.sender_killed, self.peer_back, self.link_cut_short, self.link_cut_long,
                 self.disk_fills_up, self.store_killed_mid_write)
        # WN_FAULT_CASES=name,name runs only those cases (when chasing one).
        only = [c for c in os.environ.get("WN_FAULT_CASES", "").split(",") if c]
        for case in cases:
            if only and case.__name__ not in only:
                continue
            t0 = time.monotonic()
            case(net, ha, hb)
            note(f"{case.__name__}: {time.monotonic() - t0:.1f}s")
        note(f"all cases: {time.monotonic() - started:.1f}s")

    # 1 ----------------------------------------------------------------------
    def receiver_killed(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        folders = self.b_folders()
        earlier = {f: folder_entries(f) for f in folders}
        got = self.start_big_send()
        t_kill = kill(b)
        # The killed receiver could not remove its temporary file.
        self.assertTrue(any(temporaries(f) for f in folders), [folder_entries(f) for f in folders])
        lab.wait_until(lambda: a.read("statusText") in FAILED_SEND, timeout=STALL_MS / 1000 + 10,
                       what=f"A's send failing (now {a.read('statusText')!r})")
        note(f"receiver killed at {got >> 20} MiB: A failed after {time.monotonic() - t_kill:.2f}s")
        lab.wait_until(lambda: records(a, self.b_name, "big.bin", sent=True, failed=True), timeout=10,
                       what="A's failed record")
        self.assertEqual(records(a, self.b_name, "big.bin", failed=False), [])
        self.assertEqual(a.fact("activeTransfers", self.b_name), [])

        b = self.restart("B", net, hb)
        self.assert_nothing_left(folders, earlier)
        stored = b.fact("storedHistory")
        self.assertEqual([r for rs in stored.values() for r in rs if r["fileName"] == "big.bin" and not r["failed"]],
                         [])
        self.small_transfer_works("receiver_killed")

    # 2 ----------------------------------------------------------------------
    def sender_killed(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        folders = self.b_folders()
        earlier = {f: folder_entries(f) for f in folders}
        before = len(records(b, self.a_name, "big.bin", failed=True))
        got = self.start_big_send()
        t_kill = kill(a)
        lab.wait_until(lambda: not incoming(b, self.a_name, "big.bin"), timeout=STALL_MS / 1000 + 10,
                       what="B's transfer in flight ending")
        note(f"sender killed at {got >> 20} MiB: B failed after {time.monotonic() - t_kill:.2f}s")
        failed = lab.wait_until(lambda: len(records(b, self.a_name, "big.bin", failed=True)) > before,
                                timeout=10, what="B's failed record")
        self.assertTrue(failed)
        self.assertEqual([r for r in records(b, self.a_name, "big.bin") if r["failed"]][0]["filePath"], "")
        self.assertEqual(records(b, self.a_name, "big.bin", failed=False), [])
        self.assert_nothing_left(folders, earlier)

        a = self.restart("A", net, ha)
        # A conversation opened while its peer shows offline has no address
        # to send to.
        note(f"sender restarted: B online on A after {self.wait_online():.1f}s")
        open_page(a, f"savedOpenButton_{self.b_name}", self.b_name)
        self.small_transfer_works("sender_killed")

    # 2b ---------------------------------------------------------------------
    def peer_back(self, net, ha, hb):
        """A conversation opened while B is away: a file chosen there waits
        ("Device offline — queued") and goes by itself once B is back."""
        kill(self.apps["B"])
        kill(self.apps["A"])
        a = self.restart("A", net, ha)
        open_page(a, f"savedOpenButton_{self.b_name}", self.b_name)
        self.assertNotIn(self.b_name, a.fact("onlineTrusted"))
        path = write_file(os.path.join(self.files, "queued.txt"), 150_000, "queued")
        send_file(a, path)
        lab.wait_until(lambda: a.read("sendButton") == "Device offline — queued", timeout=10,
                       what=f"the file queued (button {a.read('sendButton')!r})")
        b = self.restart("B", net, hb)
        t0 = time.monotonic()
        wait_status(a, "Sent!", timeout=60)
        got = lab.wait_until(lambda: records(b, self.a_name, "queued.txt", sent=False, failed=False),
                             timeout=30, what="queued.txt on B")
        self.assertEqual(sha256(got[0]["filePath"]), sha256(path))
        note(f"peer back: the queued file arrived {time.monotonic() - t0:.1f}s after B restarted")

    # 3 ----------------------------------------------------------------------
    def link_cut_short(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        self.start_big_send()
        link(hb, up=False)
        time.sleep(2.0)
        link(hb, up=True)
        t_up = time.monotonic()
        wait_status(a, "Sent!", timeout=120)
        note(f"short cut of B's link (2s): completed {time.monotonic() - t_up:.1f}s after the link came back")
        got = records(b, self.a_name, "big.bin", sent=False, failed=False)
        self.assertEqual(len(got), 1, got)
        self.assertEqual(os.path.getsize(got[0]["filePath"]), GIB)
        self.assertEqual(sha256(got[0]["filePath"]), BIG["sha256"])
        os.remove(got[0]["filePath"])  # room on the disk; the record is not needed again
        for folder in self.b_folders():
            self.assertEqual(temporaries(folder), [], folder)

    def link_cut_long(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        folders = self.b_folders()
        earlier = {f: folder_entries(f) for f in folders}
        a_failed = len(records(a, self.b_name, "big.bin", failed=True))
        b_failed = len(records(b, self.a_name, "big.bin", failed=True))
        self.start_big_send()
        link(ha, up=False)
        t_cut = time.monotonic()
        try:
            noticed = {}

            def both_failed():
                if "A" not in noticed and a.read("statusText") in FAILED_SEND:
                    noticed["A"] = time.monotonic() - t_cut
                if "B" not in noticed and not incoming(b, self.a_name, "big.bin"):
                    noticed["B"] = time.monotonic() - t_cut
                return len(noticed) == 2
            lab.wait_until(both_failed, timeout=STALL_MS / 1000 + 8, what=f"both sides failing ({noticed})")
            note(f"long cut of A's link: A failed after {noticed['A']:.1f}s, B after {noticed['B']:.1f}s "
                 f"(stall limit {STALL_MS / 1000:.0f}s)")
            self.assertGreaterEqual(min(noticed.values()), STALL_MS / 1000 - 1)
        finally:
            link(ha, up=True)
        lab.wait_until(lambda: len(records(a, self.b_name, "big.bin", failed=True)) > a_failed, timeout=10,
                       what="A's failed record")
        lab.wait_until(lambda: len(records(b, self.a_name, "big.bin", failed=True)) > b_failed, timeout=10,
                       what="B's failed record")
        self.assert_nothing_left(folders, earlier)
        self.small_transfer_works("link_cut_long")

    # 4 ----------------------------------------------------------------------
    def disk_fills_up(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        self.pick_folder(b, "filesPath", self.small)
        self.close_settings(b)

        earlier = {}
        for i, size in enumerate((300_000, 2_000_000)):
            path = write_file(os.path.join(self.files, f"kept_{i}.csv"), size, f"kept{i}")
            send_file(a, path)
            wait_status(a, "Sent!")
            got = lab.wait_until(lambda: records(b, self.a_name, os.path.basename(path), sent=False, failed=False),
                                 timeout=30, what=f"kept_{i}.csv on B")
            self.assertEqual(os.path.dirname(got[0]["filePath"]), self.small)
            earlier[got[0]["filePath"]] = sha256(path)
        entries = folder_entries(self.small)

        # Too big from the start: declined, nobody asked, nothing written.
        a_failed = len(records(a, self.b_name, "big.bin", failed=True))
        send_file(a, BIG["path"])
        lab.wait_until(lambda: a.read("statusText").endswith("declined the file."), timeout=60,
                       what=f"A's send declined (now {a.read('statusText')!r})")
        with open(b.log_path, errors="replace") as log:
            self.assertRegex(log.read(), r"Declined big\.bin from .*: not enough space")
        self.assertNotIn("fileRequestDialog", b.names())
        lab.wait_until(lambda: len(records(a, self.b_name, "big.bin", failed=True)) > a_failed, timeout=10,
                       what="A's declined record")
        self.assertEqual(folder_entries(self.small), entries)

        # Fits when offered; the disk fills up while it arrives (A's link is
        # slowed so that the filler lands in the middle).
        mid = write_file(os.path.join(self.files, "mid.bin"), 40 << 20, "mid")
        a_failed = len(records(a, self.b_name, "mid.bin", failed=True))
        b_failed = len(records(b, self.a_name, "mid.bin", failed=True))
        filler = os.path.join(self.small, "filler.bin")
        ha.run(["tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "16mbit", "burst", "64kb",
                "latency", "500ms"])
        try:
            send_file(a, mid)
            wait_receiving(b, self.a_name, "mid.bin", at_least=2 << 20)
            room = os.statvfs(self.small)
            with open(filler, "wb") as f:
                f.write(b"\0" * (room.f_bavail * room.f_frsize - (4 << 20)))
            ha.run(["tc", "qdisc", "del", "dev", "eth0", "root"])
            t0 = time.monotonic()
            lab.wait_until(lambda: a.read("statusText") in FAILED_SEND, timeout=60,
                           what=f"A's send failing (now {a.read('statusText')!r})")
            note(f"disk full: A showed {a.read('statusText')!r} {time.monotonic() - t0:.1f}s after the disk filled")
            with open(b.log_path, errors="replace") as log:
                self.assertIn("Receiving mid.bin failed: No space left on device", log.read())
            lab.wait_until(lambda: len(records(a, self.b_name, "mid.bin", failed=True)) > a_failed, timeout=10,
                           what="A's failed record")
            lab.wait_until(lambda: len(records(b, self.a_name, "mid.bin", failed=True)) > b_failed, timeout=10,
                           what="B's failed record")
            self.assertEqual(incoming(b, self.a_name, "mid.bin"), [])
        finally:
            ha.run(["tc", "qdisc", "del", "dev", "eth0", "root"], check=False)
            if os.path.exists(filler):
                os.remove(filler)
        self.assertEqual(folder_entries(self.small), entries)
        for path, digest in earlier.items():
            self.assertEqual(sha256(path), digest, path)
        self.small_transfer_works("disk_full")

    def open_settings(self, app):
        """The settings page on top of the main page. A tap can land on a
        "Received" toast floating above the target, which opens the sender's
        conversation instead: back to the main page, and again."""
        for attempt in range(4):
            lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="pages settled")
            names = app.names()
            if "settingsPage" in names and app.read("pageStack", "depth") == 2:
                return
            while app.read("pageStack", "depth") > 1:
                if "connectionPage" in app.names():
                    close_page(app)
                else:
                    self.close_settings(app)
            try:
                tap_until(app, "navSettings", "settingsPage", visible=True)
            except TestHostError:  # the conversation a toast opened covers the button
                continue
        lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="settings page pushed")

    def close_settings(self, app):
        app.tap("settingsBackButton")
        app.wait("settingsPage", visible=False)
        lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="back on the main page")

    def pick_folder(self, app, key, folder, tries=4):
        """Picks ``folder`` for the setting ``key`` ("filesPath",
        "mediaPath") on the settings page; the native picker is answered
        through the test host."""
        for attempt in range(tries):
            self.open_settings(app)
            app.fact("settingsReveal", f"settingButton_{key}")
            app.tap(f"settingButton_{key}")
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                try:
                    app.fact("answerFolderPicker", folder)
                    lab.wait_until(lambda: app.read(f"settingValue_{key}") == folder, timeout=10,
                                   what=f"{folder} shown for {key}")
                    return
                except TestHostError:  # not open yet, or the tap was lost
                    time.sleep(0.1)
        raise AssertionError(f"no folder picker for {key} after {tries} taps")

    # 5 ----------------------------------------------------------------------
    def store_killed_mid_write(self, net, ha, hb):
        a, b = self.apps["A"], self.apps["B"]
        seed = int(time.time())
        rnd = random.Random(seed)
        kill_after = rnd.uniform(2.0, 5.0)
        new_name = "Faro-Desk"
        note(f"store case: seed {seed}, B killed {kill_after:.2f}s into the stream")

        def confirmed():
            return [r for r in a.fact("history", self.b_name)
                    if r["sent"] and not r["failed"] and r["fileName"].startswith("text_")]
        before = {r["fileName"] for r in confirmed()}

        self.open_settings(b)
        t0 = time.monotonic()
        i = 0
        while True:
            tap_until(a, "textSourceButton", "textSendSheet", visible=True)
            a.type("textField", f"note {i} from A while B is busy")
            tap_until(a, "textSendButton", "textSendSheet", visible=False)
            if i == 2:
                a.fact("renameSelf", new_name)
            if i % 3 == 1:
                # B changes its photos folder meanwhile: more writes to its store.
                self.pick_folder(b, "mediaPath", os.path.join(self.homes["B"], f"Photos{i}"))
            i += 1
            if time.monotonic() - t0 >= kill_after and len(confirmed()) - len(before) >= 3:
                break
            self.assertLess(time.monotonic() - t0, 60, "texts too slow to arrive")
        kill(b)
        lab.wait_until(lambda: a.read("statusText") not in BUSY_STATUS, timeout=STALL_MS / 1000 + 10,
                       what="A's last send ending")
        acked = {r["fileName"]: r for r in confirmed() if r["fileName"] not in before}
        note(f"store case: {i} texts offered, {len(acked)} acknowledged before the kill")

        # The store as the kill left it: intact, every value readable, and
        # every acknowledged text recorded and saved whole.
        histories = check_values_parse(self, stored_prefs(self.homes["B"]))
        received = {r["fileName"]: r for rs in histories.values() for r in rs if not r["sent"] and not r.get("failed")}
        for name, sent in acked.items():
            self.assertIn(name, received, f"acknowledged {name} lost; stored peers: {list(histories)}")
            with open(sent["filePath"], "rb") as mine, open(received[name]["filePath"], "rb") as theirs:
                self.assertEqual(theirs.read(), mine.read(), name)

        b = self.restart("B", net, hb)
        stored = b.fact("storedHistory")
        names = {r["fileName"] for rs in stored.values() for r in rs if not r["sent"] and not r["failed"]}
        self.assertTrue(set(acked) <= names, set(acked) - names)
        # No half-written file; a prefix kept for a resume may stay (the
        # disk-full case's file, when A's retry of it was cut again).
        for folder in self.b_folders():
            self.assertEqual(without_kept_prefixes(temporaries(folder)), [], folder)
        # A, renamed meanwhile, sends once more.
        lab.wait_until(lambda: a.read("deviceNameLabel") == new_name, timeout=10, what="A renamed")
        self.a_name = self.names["A"] = new_name
        self.small_transfer_works("store_killed")


if __name__ == "__main__":
    lab.main()
