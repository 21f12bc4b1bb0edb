#!/usr/bin/env python3
"""A long random run of faults between two saved app instances on lab hosts.

Two test hosts (the app driven offscreen through its control channel) pair
by PIN and save each other; each opens the other's conversation page and,
for --duration seconds, both send files of random sizes (0 B to 256 MiB,
mostly small, a few large) and texts through those pages, both ways at
once. Offers that the receiver puts to its user (an empty file is never
accepted without asking) are accepted as a person would. Meanwhile, at random moments, one fault at a time:

- kill: one side is killed (SIGKILL) and started again on its own
  preferences and folders;
- link: one host's link is cut for 1 to 12 s (the transfers' stall limit is
  cut to 8 s, so long cuts fail transfers and short ones do not);
- readonly: one side's save folders are made read-only for 3 to 15 s, by a
  read-only bind mount over them inside that app's own mount namespace (the
  apps run as root, for whom permissions mean nothing; a read-only mount
  answers EROFS to root as well). A restart of that app ends it.

Checked throughout (audits every few seconds, after every kill while the
killed side is down, after every restart) and at the end:

- every transfer the sender recorded as sent is on the receiver, recorded
  and byte for byte equal (every received file of this run is compared with
  its source, whether or not its sender lived to record it);
- every file in a save folder has a history record pointing at it;
- no hidden temporary file (".{name}.wnpart-{hex}") outlives its transfer:
  none while the app has nothing in flight for two audits in a row, none
  left after a restart, none at the end;
- no record that is neither failed nor a deleted sensitive text points at a
  missing file;
- both preferences stores pass PRAGMA integrity_check (read from a copy
  while the app is down, at the end after it quit).

The seed fixes every random choice (sizes, contents, kinds, fault kinds and
durations, the waits between them); the moments at which they land on the
apps still depend on timing. Exits 1 when an invariant broke, 77 when the
lab cannot run here.

    sudo python3 bench/soak.py --build build --duration 600 --seed 7

Runs only inside the lab (network namespaces); never in the machine's own
network.
"""

import argparse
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import lab  # noqa: E402
import lab_flows as flows  # noqa: E402
from test_faults_e2e import STALL_MS, kill, link, send_file, sha256, start_app, temporaries  # noqa: E402
from testhost_client import TestHostError  # noqa: E402

MIB = 1 << 20
BUSY_TEXT = "soak"
LINK_CUT_S = (1.0, 12.0)
READ_ONLY_S = (3.0, 15.0)
DOWN_S = (0.0, 5.0)
AUDIT_EVERY_S = 8.0
# Statuses of a send that ended before anything was offered (the reconnection
# to the saved peer failed); such a send leaves no record.
UNRECORDED_FAILURES = ("Could not reach ", "Could not connect")
UNRECORDED_FAILURE_ENDS = ("needs to save you first.",)
# Seconds a send may take before it counts as stuck: this plus its size at a
# slow 8 MiB/s, counted from its start or from the last fault, whichever is
# later (a queued send waits for its peer).
SEND_GRACE_S = lab.scaled(90.0)


_digests = {}


def digest(path):
    """sha256 of a file, remembered while its size and time stay."""
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns)
    if key not in _digests:
        _digests[key] = sha256(path)
    return _digests[key]


def log(message):
    print(f"[soak {time.strftime('%H:%M:%S')}] {message}", flush=True)


# -- random traffic ------------------------------------------------------------

def pick_size(rnd):
    """0 B to 256 MiB: mostly small, some medium, a few large."""
    roll = rnd.random()
    if roll < 0.05:
        return 0
    if roll < 0.65:
        return int(2 ** rnd.uniform(0, 20))  # 1 B .. 1 MiB
    if roll < 0.95:
        return int(2 ** rnd.uniform(20, 25))  # 1 .. 32 MiB
    return rnd.randint(32 * MIB, 256 * MIB)


def write_source(path, size, rnd):
    """``size`` bytes drawn from ``rnd`` (one random MiB, each MiB of the file
    with its own header so no two are equal); gives the sha256."""
    block = rnd.randbytes(min(size, MIB))
    h = hashlib.sha256()
    with open(path, "wb") as f:
        done, i = 0, 0
        while done < size:
            n = min(MIB, size - done)
            piece = (hashlib.sha256(block + i.to_bytes(8, "little")).digest() + block[32:])[:n]
            f.write(piece)
            h.update(piece)
            done += n
            i += 1
    return h.hexdigest()


WORDS = ("river", "lamp", "Ölkanne", "north", "κόσμε", "ledger", "spoon", "草", "quiet", "orbit", "🙂", "tide")


def make_text(rnd, n, direction):
    # Typed as key events, one per character: a few hundred at most.
    words = [rnd.choice(WORDS) for _ in range(rnd.choice((2, 6, 20, 60)))]
    return f"{BUSY_TEXT} {n} {direction} " + " ".join(words)


# -- the preferences store -------------------------------------------------------

def prefs_path(home):
    found = glob.glob(os.path.join(home, ".local", "share", "**", "preferences.sqlite"), recursive=True)
    return found[0] if len(found) == 1 else None


def read_store(home, alive):
    """(rows, integrity) of an instance's preferences store: read through a
    read-only connection while the app runs (WAL readers see the last commit),
    from a copy while it is down (its files stay as the kill left them for the
    restart to recover). Integrity is PRAGMA integrity_check's answer, checked
    only on a copy."""
    path = prefs_path(home)
    if path is None:
        return {}, None
    if alive:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        try:
            return dict(db.execute("SELECT key, value FROM prefs")), None
        finally:
            db.close()
    copy = tempfile.mkdtemp(prefix="wn-soak-prefs-")
    try:
        for suffix in ("", "-wal"):
            if os.path.exists(path + suffix):
                shutil.copy(path + suffix, os.path.join(copy, "p.sqlite" + suffix))
        db = sqlite3.connect(os.path.join(copy, "p.sqlite"))
        try:
            integrity = "\n".join(r[0] for r in db.execute("PRAGMA integrity_check"))
            return dict(db.execute("SELECT key, value FROM prefs")), integrity
        finally:
            db.close()
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def stored_records(rows):
    """Every stored history record, with its peer; unreadable arrays as
    problems."""
    records, problems = [], []
    for key, value in rows.items():
        if not key.startswith("conn_hist_"):
            continue
        try:
            array = json.loads(value)
            assert isinstance(array, list)
        except (ValueError, AssertionError, TypeError):
            problems.append(f"{key} does not read as a JSON array")
            continue
        for r in array:
            if not isinstance(r, dict) or not isinstance(r.get("filePath"), str):
                problems.append(f"{key} holds a malformed record {r!r}")
                continue
            records.append(r)
    return records, problems


# -- the run -------------------------------------------------------------------

class Side:
    """One app instance: its host, its lasting home, the process running now."""

    def __init__(self, label, host, home):
        self.label, self.host, self.home = label, host, home
        self.app = None
        self.name = None
        self.peer = None
        self.page_open = False
        self.pending = None  # the send in flight from this side
        self.count = 0  # sends started from this side
        self.next_send = 0.0
        self.read_only = None  # (pid, folders, until) while its folders are read-only
        self.temps_seen = {}  # temporary path -> audits in a row it was seen while idle
        self.orphans_seen = set()  # files without a record at the last audit

    @property
    def alive(self):
        return self.app is not None and self.app.proc.poll() is None


class Soak:
    def __init__(self, net, args):
        self.net, self.args = net, args
        # One generator for each side's traffic and one for the faults, so
        # that each sequence follows from the seed whatever the timing.
        self.traffic = {label: random.Random(f"{args.seed}:{label}") for label in ("A", "B")}
        self.rnd = random.Random(f"{args.seed}:faults")
        self.sources = net.tempdir("sources")
        self.sides = {"A": Side("A", net.host(1), net.tempdir("home-a")),
                      "B": Side("B", net.host(2), net.tempdir("home-b"))}
        self.a, self.b = self.sides["A"], self.sides["B"]
        self.a.peer, self.b.peer = self.b, self.a
        self.last_fault = 0.0
        self.fault = None  # (kind, side, end) of the fault in force
        self.next_fault = 0.0
        self.link_down = None  # (side, until)
        self.promised = []  # sends recorded as sent: {sender, receiver, name, sha, size, kind, verified}
        self.known = {}  # (sender label, file name) -> sha256 of every payload this run sent
        self.violations = []
        self.counts = {"asked": 0, "attempted": 0, "sent": 0, "failed": 0, "not_connected": 0, "unknown": 0, "ui_errors": 0,
                       "bytes_sent": 0, "audits": 0, "restarts": 0}
        self.by_direction = {"A->B": 0, "B->A": 0}
        self.faults = {"kill": 0, "link": 0, "readonly": 0}
        self.started = time.monotonic()

    # -- bookkeeping -----------------------------------------------------------

    def violate(self, what, side=None):
        stamp = f"{time.monotonic() - self.started:.1f}s"
        log(f"VIOLATION at {stamp}: {what}")
        entry = {"at": stamp, "what": what, "fault": self.fault_text()}
        if side is not None and side.app is not None:
            entry["log"] = side.app.log_path
            print(f"----- last lines of {side.label}'s log ({side.app.log_path}) -----\n"
                  f"{side.app.log()[-2500:]}", flush=True)
        self.violations.append(entry)

    def fault_text(self):
        if self.fault is None:
            return "none in force"
        kind, side, _ = self.fault
        return f"{kind} on {side.label}"

    def elapsed(self):
        return time.monotonic() - self.started

    # -- starting, pairing, pages ------------------------------------------------

    def start(self, side):
        side.app = start_app(self.net, side.host, side.home)
        side.page_open = False
        side.temps_seen.clear()
        side.orphans_seen.clear()
        name = side.app.device_name()
        if side.name is not None and name != side.name:
            self.violate(f"{side.label} came back as {name!r}, not {side.name!r}", side)
        side.name = name

    def setup(self):
        self.start(self.b)
        self.start(self.a)
        log(f"A is {self.a.name!r} at {self.a.host.ip}, B is {self.b.name!r} at {self.b.host.ip}")
        assert self.a.app.fact("stallLimit") == {"receive": STALL_MS, "send": STALL_MS}
        flows.pair(self.a.app, self.b.app, self.b.name, "classifySaved")
        for side in (self.a, self.b):
            self.ensure_page(side, wait=True)

    def peer_online(self, side):
        try:
            return side.peer.name in side.app.fact("onlineTrusted")
        except TestHostError:
            return False

    def ensure_page(self, side, wait=False):
        """Opens the peer's conversation page on ``side`` once the peer shows
        online there."""
        if side.page_open or not side.alive:
            return
        if wait:
            lab.wait_until(lambda: self.peer_online(side), timeout=60, what=f"{side.peer.label} online on {side.label}")
        elif not self.peer_online(side):
            return
        try:
            flows.open_page(side.app, f"savedOpenButton_{side.peer.name}", side.peer.name)
            side.page_open = True
        except (TestHostError, TimeoutError) as e:
            self.counts["ui_errors"] += 1
            log(f"{side.label}: opening the conversation failed ({str(e).splitlines()[0]}); trying again")
            self.back_to_main(side)

    def answer_requests(self, side):
        """Accepts an offer the app puts to its user, as a person would."""
        try:
            if "fileRequestAccept" in side.app.names():
                side.app.tap("fileRequestAccept")
                self.counts["asked"] += 1
        except TestHostError:
            pass

    def back_to_main(self, side):
        try:
            while side.app.read("pageStack", "depth") > 1:
                side.app.tap("backButton") if "connectionPage" in side.app.names() else \
                    side.app.tap("settingsBackButton")
                time.sleep(0.5)
        except TestHostError:
            pass

    # -- traffic -------------------------------------------------------------------

    def maybe_send(self, side, now):
        if side.pending or not side.page_open or not side.alive or now < side.next_send:
            return
        if not side.peer.alive or not self.peer_online(side):
            return
        rnd = self.traffic[side.label]
        try:
            # The page hides its send buttons while its peer shows offline
            # and for a moment after each send.
            if not side.app.read("textSourceButton", "visible"):
                return
        except TestHostError:
            return
        side.count += 1
        n = f"{side.label}{side.count}"
        direction = f"{side.label}->{side.peer.label}"
        text = rnd.random() < 0.3
        item = {"n": n, "direction": direction, "started": now, "uncertain": False}
        try:
            if text:
                body = make_text(rnd, n, direction)
                item.update(kind="text", text=body, sha=hashlib.sha256(body.encode()).hexdigest(),
                            size=len(body.encode()),
                            before={r["fileName"] for r in side.app.fact("history", side.peer.name)
                                    if r["sent"] and r["fileName"].startswith("text_")})
                side.pending = item
                flows.send_text(side.app, body)
            else:
                size = pick_size(rnd)
                name = f"soak{self.args.seed}_{side.label}{side.count:05d}.bin"
                path = os.path.join(self.sources, name)
                sha = write_source(path, size, rnd)
                self.known[(side.label, name)] = sha
                item.update(kind="file", name=name, path=path, sha=sha, size=size)
                side.pending = item
                send_file(side.app, path)
        except (TestHostError, TimeoutError) as e:
            # The send may or may not have left: its record decides; without
            # one it is dropped quietly.
            item["uncertain"] = True
            self.counts["ui_errors"] += 1
            log(f"{side.label}: UI step of send #{n} failed ({str(e).splitlines()[0]})")
        self.counts["attempted"] += 1
        side.next_send = now + rnd.uniform(0.0, 1.5)

    def sent_record(self, side, item):
        """The sender's record of ``item``, once it has one."""
        records = side.app.fact("history", side.peer.name)
        if item["kind"] == "file":
            found = [r for r in records if r["sent"] and r["fileName"] == item["name"]]
        else:
            found = [r for r in records if r["sent"] and r["fileName"].startswith("text_")
                     and r["fileName"] not in item["before"]]
        return found[0] if found else None

    def resolve(self, side, now):
        item = side.pending
        if item is None:
            return
        if not side.alive:
            # The sender died with it: whatever the receiver has is checked
            # against its source at the audits.
            self.counts["unknown"] += 1
            side.pending = None
            return
        try:
            record = self.sent_record(side, item)
        except TestHostError:
            return
        if record is None:
            try:
                status = side.app.read("statusText")
            except TestHostError:
                status = None
            if status is not None and status.startswith(UNRECORDED_FAILURES) or \
                    status is not None and status.endswith(UNRECORDED_FAILURE_ENDS):
                # The reconnection failed before anything was offered: the
                # page says so and, by design, records nothing.
                self.counts["not_connected"] += 1
                side.pending = None
                return
            limit = max(item["started"], self.last_fault) + SEND_GRACE_S + item["size"] / (8 * MIB)
            if now > limit:
                if item["uncertain"]:
                    self.counts["unknown"] += 1
                else:
                    status = side.app.read("statusText") if side.alive else "?"
                    self.violate(f"send #{item['n']} {item['direction']} ({item['kind']}, {item['size']} B) "
                                 f"never ended: no record {now - item['started']:.0f}s after it started "
                                 f"(status {status!r})", side)
                side.pending = None
            return
        side.pending = None
        if record["failed"]:
            self.counts["failed"] += 1
            return
        if item["kind"] == "text":
            item["name"] = record["fileName"]
            self.known[(side.label, item["name"])] = item["sha"]
        self.counts["sent"] += 1
        self.counts["bytes_sent"] += item["size"]
        self.by_direction[item["direction"]] += 1
        self.promised.append({"sender": side, "receiver": side.peer, "name": item["name"], "sha": item["sha"],
                              "size": item["size"], "kind": item["kind"], "n": item["n"], "verified": False,
                              "at": now, "misses": 0})

    # -- faults ----------------------------------------------------------------------

    def schedule_next_fault(self, now):
        self.next_fault = now + self.rnd.uniform(self.args.fault_gap * 0.4, self.args.fault_gap * 1.6)

    def maybe_fault(self, now):
        if self.fault is not None:
            kind, side, end = self.fault
            if now >= end:
                self.end_fault()
                self.schedule_next_fault(now)
            return
        if now < self.next_fault:
            return
        # Every kind once early on (a short run sees them all), then kills
        # twice as often as the others.
        unused = [k for k in ("kill", "link", "readonly") if not self.faults[k]]
        kind = self.rnd.choice(unused or ("kill", "kill", "link", "readonly"))
        side = self.rnd.choice((self.a, self.b))
        if not side.alive or not side.peer.alive:
            return
        self.faults[kind] += 1
        self.last_fault = now
        busy = side.pending or side.peer.pending
        if kind == "kill":
            self.fault = (kind, side, 0.0)
            down = self.rnd.uniform(*DOWN_S)
            log(f"fault: kill {side.label} ({'mid-send' if busy else 'idle'}), down {down:.1f}s")
            self.kill_and_restart(side, down)
            self.fault = None
            self.last_fault = time.monotonic()
            self.schedule_next_fault(time.monotonic())
        elif kind == "link":
            secs = self.rnd.uniform(*LINK_CUT_S)
            log(f"fault: cut {side.label}'s link for {secs:.1f}s")
            link(side.host, up=False)
            self.fault = (kind, side, now + secs)
        else:
            secs = self.rnd.uniform(*READ_ONLY_S)
            folders = self.read_only_on(side)
            log(f"fault: {side.label}'s save folders read-only for {secs:.1f}s ({', '.join(folders)})")
            self.fault = (kind, side, now + secs)

    def end_fault(self):
        kind, side, _ = self.fault
        if kind == "link":
            link(side.host, up=True)
            log(f"fault over: {side.label}'s link is back")
        elif kind == "readonly":
            self.read_only_off(side)
            log(f"fault over: {side.label}'s save folders writable")
        self.fault = None
        self.last_fault = time.monotonic()

    def nsenter(self, pid, cmd, check=True):
        return subprocess.run(["nsenter", "-t", str(pid), "-m", "--", *cmd], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, check=check)

    def read_only_on(self, side):
        """Read-only bind mounts over the save folders, in the app's own mount
        namespace only; checked to refuse a write from root there."""
        pid = side.app.proc.pid
        folders = sorted(set(side.app.fact("saveFolders").values()))
        for folder in folders:
            os.makedirs(folder, exist_ok=True)
            self.nsenter(pid, ["mount", "--bind", "-o", "ro", folder, folder])
            probe = self.nsenter(pid, ["sh", "-c", f"echo x > '{folder}/.soak-probe'"], check=False)
            if probe.returncode == 0:
                os.remove(os.path.join(folder, ".soak-probe"))
                raise RuntimeError(f"a read-only bind mount over {folder} did not stop a write by root")
        side.read_only = (pid, folders)
        return folders

    def read_only_off(self, side):
        if side.read_only is None:
            return
        pid, folders = side.read_only
        side.read_only = None
        if not side.alive or side.app.proc.pid != pid:
            return  # its mount namespace went with the process
        for folder in folders:
            if self.nsenter(pid, ["umount", folder], check=False).returncode != 0:
                self.nsenter(pid, ["umount", "-l", folder], check=False)

    def kill_and_restart(self, side, down):
        side.read_only = None  # its mounts go with its mount namespace
        kill(side.app)
        side.page_open = False
        self.resolve(side, time.monotonic())
        # Down: the store and folders as the kill left them.
        self.audit(side, alive=False)
        temps_at_kill = {f: temporaries(f) for f in self.folders_of(side)}
        time.sleep(down)
        self.start(side)
        self.counts["restarts"] += 1
        # Whatever a killed receive left behind is gone once it is back.
        for folder, names in temps_at_kill.items():
            left = sorted(set(names) & set(temporaries(folder)))
            if left:
                self.violate(f"{side.label} restarted with temporaries of the killed run still in {folder}: {left}",
                             side)

    # -- audits ----------------------------------------------------------------------

    def folders_of(self, side):
        """Every save folder the side used (default ones included)."""
        rows, _ = read_store(side.home, alive=side.alive)
        folders = {os.path.join(side.home, "Downloads"), os.path.join(side.home, "Pictures")}
        for key in ("save_files_path", "save_media_path"):
            if rows.get(key):
                folders.add(rows[key])
        try:
            folders.update(json.loads(rows.get("save_folders_used") or "[]"))
        except ValueError:
            pass
        return sorted(f for f in folders if os.path.isdir(f))

    def in_flight(self, side):
        try:
            return bool(side.app.fact("activeTransfers", side.peer.name)) or side.pending is not None \
                or side.peer.pending is not None
        except TestHostError:
            return True

    def audit(self, side, alive, final=False):
        """The invariants that one side's store and folders must meet now."""
        self.counts["audits"] += 1
        rows, integrity = read_store(side.home, alive=alive)
        where = f"{side.label} ({'running' if alive else 'down'})"
        if integrity is not None and integrity != "ok":
            self.violate(f"{where}: preferences store fails integrity_check: {integrity}", side)
        records, problems = stored_records(rows)
        for p in problems:
            self.violate(f"{where}: {p}", side)

        # Records that point at missing files.
        for r in records:
            path = r.get("filePath") or ""
            if not path or r.get("failed") or r.get("sensitiveDeleted"):
                continue
            if not os.path.exists(path):
                self.violate(f"{where}: record {r.get('fileName')!r} ({'sent' if r.get('sent') else 'received'}) "
                             f"points at a missing file {path}", side)

        # Payloads of this run, received or kept as sent copies: intact.
        for r in records:
            name = r.get("fileName")
            key = (side.label if r.get("sent") else side.peer.label, name)
            if r.get("failed") or key not in self.known or not r.get("filePath"):
                continue
            if os.path.exists(r["filePath"]) and digest(r["filePath"]) != self.known[key]:
                kind = "copy of the sent" if r.get("sent") else "received"
                self.violate(f"{where}: {kind} {name} differs from what was sent ({r['filePath']})", side)

        # Files without a record; temporaries that outlive their transfer.
        referenced = {r.get("filePath") for r in records if not r.get("failed")}
        busy = alive and self.in_flight(side)
        orphans = set()
        for folder in self.folders_of(side):
            for entry in sorted(os.listdir(folder)):
                path = os.path.join(folder, entry)
                if not os.path.isfile(path) or entry == ".soak-probe":
                    continue
                if ".wnpart-" in entry:
                    if alive and not final and busy:
                        side.temps_seen.pop(path, None)
                        continue
                    if not alive and not final:
                        continue  # the restart must remove it (checked then)
                    side.temps_seen[path] = side.temps_seen.get(path, 0) + 1
                    if final or side.temps_seen[path] >= 2:
                        self.violate(f"{where}: temporary {path} outlived its transfer "
                                     f"({'at the end' if final else 'two audits with nothing in flight'})", side)
                        side.temps_seen[path] = -1000
                    continue
                if path not in referenced:
                    orphans.add(path)
        # A file published an instant before its record is written: one audit
        # of grace while running; none when down (no record can come).
        for path in sorted(orphans):
            if not alive or final or path in side.orphans_seen:
                self.violate(f"{where}: {path} ({os.path.getsize(path)} B) lies in a save folder without a "
                             f"history record", side)
        side.orphans_seen = orphans if alive and not final else set()

    def check_promises(self, final=False):
        """Every send its sender recorded as sent is recorded on its receiver,
        whole."""
        stores = {}
        for p in self.promised:
            if p["verified"]:
                continue
            receiver = p["receiver"]
            if receiver.label not in stores:
                rows, _ = read_store(receiver.home, alive=receiver.alive)
                stores[receiver.label] = stored_records(rows)[0]
            got = [r for r in stores[receiver.label] if not r.get("sent") and not r.get("failed")
                   and r.get("fileName") == p["name"]]
            if got and got[0].get("filePath") and os.path.exists(got[0]["filePath"]) \
                    and digest(got[0]["filePath"]) == p["sha"]:
                if got[0].get("otherDevice") != p["sender"].name:
                    self.violate(f"#{p['n']} {p['name']} on {receiver.label} is recorded as from "
                                 f"{got[0].get('otherDevice')!r}, not {p['sender'].name!r}", receiver)
                p["verified"] = True
                continue
            p["misses"] += 1
            # The receiver writes its record before it answers, so it is there
            # when the sender learns of it; one audit of grace all the same.
            if final or p["misses"] >= 2:
                detail = (f"record {got[0]}" if got else "no received record")
                self.violate(f"LOST: #{p['n']} {p['kind']} {p['name']} ({p['size']} B) "
                             f"{p['sender'].label}->{receiver.label}: the sender recorded it as sent, the "
                             f"receiver has {detail}", receiver)
                p["verified"] = None  # reported once

    def audit_all(self, final=False):
        for side in (self.a, self.b):
            if side.alive:
                self.audit(side, alive=True, final=final)
        self.check_promises(final=final)

    # -- the loop -------------------------------------------------------------------

    def check_crashes(self):
        for side in (self.a, self.b):
            if side.app is not None and side.app.proc.poll() is not None:
                self.violate(f"{side.label} exited by itself with {side.app.proc.returncode}", side)
                self.audit(side, alive=False)
                self.start(side)
                self.counts["restarts"] += 1

    def progress(self):
        c = self.counts
        verified = sum(1 for p in self.promised if p["verified"])
        log(f"{self.elapsed():.0f}s: attempted {c['attempted']}, sent {c['sent']} "
            f"({c['bytes_sent'] / MIB:.0f} MiB), verified {verified}, failed {c['failed']}+{c['not_connected']}, "
            f"unknown {c['unknown']}; faults {self.faults}; violations {len(self.violations)}")

    def run(self):
        self.setup()
        start = time.monotonic()
        self.started = start
        self.schedule_next_fault(start)
        next_audit = start + AUDIT_EVERY_S
        next_progress = start + 10
        while time.monotonic() - start < self.args.duration:
            now = time.monotonic()
            self.check_crashes()
            self.maybe_fault(now)
            for side in (self.a, self.b):
                if not side.alive:
                    continue
                t0 = time.monotonic()
                self.answer_requests(side)
                self.ensure_page(side)
                t1 = time.monotonic()
                self.resolve(side, now)
                t2 = time.monotonic()
                self.maybe_send(side, now)
                t3 = time.monotonic()
                if t3 - t0 > 5:
                    log(f"slow tick {side.label}: page {t1-t0:.1f} resolve {t2-t1:.1f} send {t3-t2:.1f}")
            if now >= next_audit:
                self.audit_all()
                next_audit = time.monotonic() + AUDIT_EVERY_S
            if now >= next_progress:
                self.progress()
                next_progress = now + 10
            time.sleep(0.2)
        self.drain()

    def drain(self):
        """No more faults or sends: let the sends in flight end, then the
        final audits, running and after both quit."""
        log("duration over: ending the fault in force and waiting for sends in flight")
        if self.fault is not None:
            self.end_fault()
        deadline = time.monotonic() + SEND_GRACE_S + 64
        while time.monotonic() < deadline and (self.a.pending or self.b.pending):
            self.check_crashes()
            for side in (self.a, self.b):
                if side.alive:
                    self.answer_requests(side)
                self.ensure_page(side)
                self.resolve(side, time.monotonic())
            time.sleep(0.3)
        for side in (self.a, self.b):
            if side.pending:
                self.resolve(side, float("inf"))
        # The receivers' transfers in flight end with their senders' sends.
        try:
            lab.wait_until(lambda: not any(self.in_flight(s) for s in (self.a, self.b) if s.alive),
                           timeout=STALL_MS / 1000 + 30, what="nothing in flight")
        except TimeoutError:
            self.violate("transfers still in flight on a receiver long after every send ended")
        self.audit_all(final=True)
        for side in (self.a, self.b):
            side.app.quit()
            self.audit(side, alive=False, final=True)
        self.check_promises(final=True)

    def summary(self):
        c = self.counts
        verified = sum(1 for p in self.promised if p["verified"])
        lost = [p for p in self.promised if p["verified"] is None]
        print()
        print(f"seed {self.args.seed}, duration {self.args.duration:.0f}s (run {self.elapsed():.0f}s with set-up "
              "and drain)")
        print(f"transfers attempted     {c['attempted']}  (A->B and B->A, files and texts)")
        print(f"reported sent           {c['sent']}  ({c['bytes_sent'] / MIB:.1f} MiB; A->B {self.by_direction['A->B']}, "
              f"B->A {self.by_direction['B->A']})")
        print(f"verified on receiver    {verified}")
        print(f"recorded failed         {c['failed']}")
        print(f"offers asked, accepted  {c['asked']}  (empty files are put to the receiver's user)")
        print(f"could not reconnect     {c['not_connected']}  (the peer was away; the page said so, no record)")
        print(f"outcome unknown         {c['unknown']}  (sender killed mid-send, or the UI step broke)")
        print(f"faults injected         {', '.join(f'{k} {v}' for k, v in self.faults.items())}; "
              f"restarts {c['restarts']}")
        print(f"audits                  {c['audits']}; UI hiccups {c['ui_errors']}")
        print(f"lost                    {len(lost)}" + "".join(f"\n  #{p['n']} {p['name']}" for p in lost))
        print(f"invariant violations    {len(self.violations)}")
        for v in self.violations:
            print(f"  at {v['at']} (fault: {v['fault']}): {v['what']}")
        return not self.violations


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--duration", type=float, default=300, help="seconds of traffic and faults")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--fault-gap", type=float, default=12.0, help="mean seconds between faults")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int(time.time()) % 100000
    lab.BUILD_DIR = os.path.abspath(args.build)
    log(f"seed {args.seed}, duration {args.duration:.0f}s")
    try:
        lab.check_available()
    except lab.LabUnavailable as e:
        print(f"SKIP: {e}", flush=True)
        return lab.SKIP_EXIT_CODE
    with lab.Lab(2) as net:
        soak = Soak(net, args)
        try:
            soak.run()
        except BaseException:
            for side in (soak.a, soak.b):
                if side.app is not None:
                    print(f"\n----- log of {side.label} -----\n{side.app.log()}", file=sys.stderr)
            soak.summary()
            raise
        ok = soak.summary()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
