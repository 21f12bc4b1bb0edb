#!/usr/bin/env python3
"""A hostile third host hammers a device while it receives a large file.

A and B pair and save each other; B stays in receive mode, so both its
pairing port (4567) and its background port (4569) listen. While A sends B
a 1 GiB file, host C opens 1,000 connections in total to B's two ports
within 30 seconds: idle ones that never send a byte, slow ones that send a
header byte a second, floods of GET /discover, and malformed requests
(garbage, a huge head, a bad content-length, broken chunk framing, a JSON
body cut short, a JSON body far too large).

Then: the file arrived intact; B's event loop never stalled over 100 ms
while the load ran; B's memory grew by less than 150 MiB; every connection
C opened was answered, refused or closed by B in time (none held open by a
slow or silent peer past the limit for a request's head), and every answer
was the right one for what was sent; A's host got answers to /discover
while C held all the connections it may; afterwards /discover answers on
both ports and a small file from A arrives.

The lab's hosts share this machine's processors, so B runs at a raised
priority and A and C at lowered ones (see set_niceness); where B's loop
still waits for a processor for more than a fifth of the load, the stall is
printed but not judged.

The figures (connections opened, answered, refused; longest stall; memory
before, at its peak and after; transfer time) are printed.
bench/load_bench.py runs the same steps with a baseline transfer.
"""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, tap_until, wait_status  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

RECEIVE_PORT = 4567
BG_PORT = 4569
HEAD_LIMIT_S = 10            # the server's limit for a request's head
MAX_STALL_MS = 100
MAX_STARVED_SHARE = 0.2  # of the load's time B's loop may wait for a processor for the stall to count
MAX_GROWTH_MIB = 150
BIG_MIB = 1024

# Connections C opens, by kind; 1,000 in all.
# Idle and slow ones (half on each port) start at once, a few more than one
# address may hold open on a port (64); the requests come in bursts on top.
LOAD_PLAN = {
    "idle": 80,           # connect, never send a byte
    "slow": 60,           # a header byte every second
    "discover": 620,      # GET /discover, read the answer
    "garbage": 50,        # bytes that are no HTTP
    "huge_head": 50,      # a 32 KiB header line
    "bad_length": 50,     # content-length that is no number
    "bad_chunks": 30,     # chunk sizes that are no hex
    "cut_json": 30,       # JSON body shorter than announced, then EOF
    "big_json": 30,       # JSON body announced far over the limit
}

# What B may answer to each kind: a status, "closed" (B closed without a
# word) or "refused" (503 or a reset: over the connection cap).
ALLOWED = {
    "idle": {"closed", "refused"},
    "slow": {"closed", "refused"},
    "discover": {200, "refused"},
    "garbage": {400, "refused"},
    "huge_head": {431, "refused"},
    "bad_length": {400, "refused"},
    "bad_chunks": {400, "refused"},
    "cut_json": {"closed", "refused"},
    "big_json": {413, "refused"},
}

# Runs in host C: asyncio over raw sockets. Argument: JSON
# {"host", "ports", "plan", "duration"}. Prints "started", then one JSON
# line: per connection [kind, port, outcome, seconds until it ended].
LOAD_CLIENT = r"""
import asyncio, json, os, random, sys, time

cfg = json.loads(sys.argv[1])
HOST, PORTS, PLAN, DURATION = cfg["host"], cfg["ports"], cfg["plan"], cfg["duration"]
T0 = time.monotonic()
results = []

def status_of(data):
    if not data:
        return None
    if not data.startswith(b"HTTP/1."):
        return "garbled"
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return "garbled"

async def read_answer(reader, limit):
    data = b""
    try:
        while True:
            chunk = await asyncio.wait_for(reader.read(65536), timeout=limit)
            if not chunk:
                return data, "eof"
            data += chunk
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                head = data[:end].lower()
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    if line.startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(data) - end - 4 >= length:
                    return data, "answered"
    except asyncio.TimeoutError:
        return data, "timeout"
    except (ConnectionResetError, BrokenPipeError, OSError):
        return data, "reset"

def outcome(kind, data, how, seconds):
    s = status_of(data)
    if s == 503 or (s is None and how == "reset"):
        return "refused"
    if s is None and how == "eof":
        # Closed at once without a word: over the cap (a peer that ends its
        # own request early is closed at once too, as it should be).
        return "refused" if seconds < 1.0 and kind != "cut_json" else "closed"
    if s is None:
        return "open"
    return s

def request_for(kind, port):
    host = f"host: {HOST}:{port}\r\n".encode()
    if kind == "discover":
        return b"GET /discover HTTP/1.1\r\n" + host + b"\r\n", b""
    if kind == "garbage":
        return bytes(random.randrange(1, 256) for _ in range(200)).replace(b"\r", b"").replace(b"\n", b"") + b"\r\n\r\n", b""
    if kind == "huge_head":
        return b"GET /discover HTTP/1.1\r\n" + host + b"x-filler: " + b"f" * (32 * 1024) + b"\r\n\r\n", b""
    if kind == "bad_length":
        return b"POST /connect-trusted HTTP/1.1\r\n" + host + b"content-type: application/json\r\ncontent-length: 12abc\r\n\r\n{}", b""
    if kind == "bad_chunks":
        return b"POST /connect-trusted HTTP/1.1\r\n" + host + b"transfer-encoding: chunked\r\n\r\nzz\r\n{}\r\nq\r\n", b""
    if kind == "cut_json":
        return (b"POST /connect-trusted HTTP/1.1\r\n" + host + b"content-type: application/json\r\ncontent-length: 400\r\n\r\n"
                + b'{"fromName": "cut', b"eof")
    if kind == "big_json":
        return b"POST /connect-trusted HTTP/1.1\r\n" + host + b"content-type: application/json\r\ncontent-length: 50000000\r\n\r\n{", b""
    raise ValueError(kind)

async def one(kind, port, deadline):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout=5)
    except (asyncio.TimeoutError, OSError) as e:
        results.append([kind, port, "connect failed", time.monotonic() - start])
        return
    try:
        left = max(0.1, deadline - time.monotonic())
        if kind == "idle":
            data, how = await read_answer(reader, left)
        elif kind == "slow":
            writer.write(b"GET /discover HTTP/1.1\r\nx-slow: ")
            task = asyncio.ensure_future(read_answer(reader, left))
            while not task.done():
                await asyncio.wait([task], timeout=1.0)
                if not task.done():
                    try:
                        writer.write(b"s")
                        await writer.drain()
                    except (ConnectionError, OSError):
                        pass
            data, how = task.result()
        else:
            head, tail = request_for(kind, port)
            try:
                writer.write(head)
                await writer.drain()
                if tail == b"eof":
                    writer.write_eof()
            except (ConnectionError, OSError):
                pass
            data, how = await read_answer(reader, min(left, 40))
        seconds = time.monotonic() - start
        results.append([kind, port, outcome(kind, data, how, seconds), seconds])
    finally:
        writer.transport.abort()

async def main():
    deadline = T0 + DURATION
    tasks = []
    # Idle and slow peers come first and at once; requests follow in bursts
    # every two seconds over most of the window, a bounded number at a time.
    for kind in ("idle", "slow"):
        for i in range(PLAN.get(kind, 0)):
            tasks.append(asyncio.ensure_future(one(kind, PORTS[i % len(PORTS)], deadline)))
    rest = [k for k, n in PLAN.items() if k not in ("idle", "slow") for _ in range(n)]
    random.Random(7).shuffle(rest)
    bursts = max(1, int(DURATION * 0.8 / 2))
    gate = asyncio.Semaphore(48)
    async def paced(i, kind):
        await asyncio.sleep(2.0 * (i * bursts // max(1, len(rest))))
        async with gate:
            await one(kind, PORTS[i % len(PORTS)], deadline)
    tasks += [asyncio.ensure_future(paced(i, k)) for i, k in enumerate(rest)]
    print("started", flush=True)
    done, pending = await asyncio.wait(tasks, timeout=DURATION + 5)
    for t in pending:
        t.cancel()
    print(json.dumps({"results": results, "unfinished": len(pending)}), flush=True)

asyncio.run(main())
"""


sha256_file = lab.file_sha256

def make_big_file(path, mib, seed):
    """A file of ``mib`` MiB that no block repeats in; returns its SHA-256."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(mib):
            block = hashlib.sha256(f"{seed}{i}".encode()).digest() * (1 << 15)
            f.write(block)
            h.update(block)
    return h.hexdigest()


def proc_memory_mib(pid):
    """VmRSS and VmHWM of ``pid`` in MiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(line.split()[1]) / 1024.0
    return out


def run_queue_ms(pid):
    """Milliseconds the main thread of ``pid`` has spent runnable but
    waiting for a processor (schedstat's run delay)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[1]) / 1e6


def reset_peak(pid):
    """Starts VmHWM anew at the current RSS (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class RssSampler(threading.Thread):
    """Highest VmRSS of ``pid`` seen every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop_flag = pid, 0.0, False

    def run(self):
        while not self.stop_flag:
            try:
                rss = proc_memory_mib(self.pid).get("VmRSS")
            except OSError:
                return
            if rss is None:  # the process has ended
                return
            self.peak = max(self.peak, rss)
            time.sleep(0.02)


def set_niceness(pid, niceness):
    """Sets the priority of every thread of ``pid`` (threads started later
    inherit it). Lab hosts share this machine's processors with each other
    and with whatever else runs on it, while the devices they stand for
    would each have their own: B, whose event loop is measured, goes first,
    and the sender and the hostile host yield to it, so that a stall
    measured on B is B's own work and not time spent waiting for a
    processor."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), niceness)
        except (ProcessLookupError, PermissionError):
            pass


def start_load(host, target_ip, duration=30, plan=None):
    """Starts the load client in ``host`` against ``target_ip`` (at a low
    priority, see set_niceness); returns once its connections are on their
    way."""
    cfg = {"host": target_ip, "ports": [RECEIVE_PORT, BG_PORT], "plan": plan or LOAD_PLAN, "duration": duration}
    proc = host.popen(["nice", "-n", "10", sys.executable, "-c", LOAD_CLIENT, json.dumps(cfg)],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "started":
        raise AssertionError(f"load client did not start: {line!r} {proc.stderr.read()}")
    return proc


def finish_load(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise AssertionError(f"load client gave no summary: {out[-500:]!r} {err[-2000:]}")


def summarize(results):
    """Counts of the load client's outcomes: opened, answered, refused,
    closed by B, failed to connect, and by kind."""
    s = {"opened": 0, "answered": 0, "refused": 0, "closed": 0, "connect failed": 0, "other": 0, "by kind": {}}
    for kind, _port, outcome, _secs in results:
        per = s["by kind"].setdefault(kind, {})
        per[str(outcome)] = per.get(str(outcome), 0) + 1
        if outcome == "connect failed":
            s["connect failed"] += 1
            continue
        s["opened"] += 1
        if outcome == "refused":
            s["refused"] += 1
        elif outcome == "closed":
            s["closed"] += 1
        elif isinstance(outcome, int):
            s["answered"] += 1
        else:
            s["other"] += 1
    return s


class LoadRun:
    """C's load on B's ports. start() returns at once; finish() waits for
    the load to end and gives what became of the connections ("summary"),
    B's longest loop stall ("stall") and B's memory in MiB ("before", at its
    "peak", "after"). With ``bystander`` (another lab host), that host asks
    /discover on both ports while C's idle and slow connections are held;
    the statuses are under "bystander"."""

    def __init__(self, b, hb, hc, duration=30, bystander=None):
        self.b, self.hb, self.hc, self.duration, self.bystander = b, hb, hc, duration, bystander
        self.statuses = []

    def start(self):
        pid = self.b.proc.pid
        self.before = proc_memory_mib(pid)["VmRSS"]
        reset_peak(pid)
        self.sampler = RssSampler(pid)
        self.sampler.start()
        self.b.fact("loopStall", {"reset": True})
        self.started = time.monotonic()
        self.waited = run_queue_ms(pid)
        self.proc = start_load(self.hc, self.hb.ip, duration=self.duration)
        self.asker = None
        if self.bystander:
            # Once C's first connections are in place, well within the head limit.
            self.asker = threading.Timer(3.0, self._ask)
            self.asker.start()
        return self

    def _ask(self):
        self.statuses = [self.bystander.http_get(f"http://{self.hb.ip}:{port}/discover").status
                         for port in (RECEIVE_PORT, BG_PORT)]

    def finish(self):
        summary = finish_load(self.proc, timeout=self.duration + 60)
        if self.asker:
            self.asker.join()
        stall = self.b.fact("loopStall", {"reset": True})
        # A stall is B's own work or time B's loop could not get a
        # processor (a busy machine); this tells them apart.
        stall["runQueueMs"] = round(run_queue_ms(self.b.proc.pid) - self.waited)
        stall["seconds"] = round(time.monotonic() - self.started, 1)
        mem = proc_memory_mib(self.b.proc.pid)
        self.sampler.stop_flag = True
        self.sampler.join()
        return {"summary": summary, "stall": stall, "before": self.before, "bystander": self.statuses,
                "peak": max(self.sampler.peak, mem["VmHWM"]), "after": mem["VmRSS"]}


def received_record(app, peer, name, timeout, accept=False):
    """The record of ``name`` received from ``peer``; with ``accept``, a
    request dialog on the way is accepted."""
    def find():
        for r in app.fact("history", peer):
            if r["fileName"] == name and not r["sent"]:
                return r
        if accept and "fileRequestDialog" in app.names():
            app.tap("fileRequestAccept")
        return None
    return lab.wait_until(find, timeout=timeout, interval=0.1, what=f"{name} received from {peer}")


def send_file(sender, path):
    sender.fact("pickFile", {"path": path})
    sender.wait("fileSendSheet")
    tap_until(sender, "fileSendButton", "fileSendSheet", visible=False)


def setup_pair(net, apps):
    """B and A started, paired and saved, B in receive mode, A's page of B
    open. Returns (a, b, a_name, b_name)."""
    ha, hb = net.host(1), net.host(2)
    b = apps["B"] = start_testhost(net, hb)
    a = apps["A"] = start_testhost(net, ha)
    b.fact("loopStall")  # starts B's loop watch
    b_name, a_name = b.device_name(), a.device_name()
    pair(a, b, b_name, "classifySaved")
    if not b.read("receiveModeSwitch", "on"):
        b.tap("receiveModeSwitch")
    lab.wait_until(lambda: hb.listeners(RECEIVE_PORT) and hb.listeners(BG_PORT), timeout=20,
                   what="B listening on 4567 and 4569")
    open_page(a, f"savedOpenButton_{b_name}", b_name)
    set_niceness(b.proc.pid, -10)
    set_niceness(a.proc.pid, 5)
    return a, b, a_name, b_name


def big_transfer(a, b, a_name, path, digest, load=None):
    """A sends ``path`` to B (over B's size limit, so B accepts it in its
    dialog); ``load`` (a LoadRun) starts once the bytes flow. Returns the
    seconds from the acceptance to the file recorded on B."""
    name = os.path.basename(path)
    send_file(a, path)
    b.wait("fileRequestDialog", timeout_ms=30000)
    b.tap("fileRequestAccept")
    t0 = time.monotonic()
    if load:
        def flowing():
            return any(t["fileName"] == name and t["bytesTransferred"] > 0
                       for t in b.fact("activeTransfers", a_name))
        lab.wait_until(flowing, timeout=30, what=f"{name} flowing to B")
        load.start()
    record = received_record(b, a_name, os.path.basename(path), timeout=600)
    seconds = time.monotonic() - t0
    wait_status(a, "Sent!")  # A is done too (it keeps a copy of what it sent)
    if record["failed"] or sha256_file(record["filePath"]) != digest:
        raise AssertionError(f"large file damaged or failed on B: {record}")
    return seconds


class LoadE2E(AppE2E):
    tag = "load"

    def test_hostile_peer_during_large_transfer(self):
        self.in_lab(3, self.run_all)

    def run_all(self, net):
        hb, hc = net.host(2), net.host(3)
        a, b, a_name, b_name = setup_pair(net, self.apps)
        files = net.tempdir("files")
        big = os.path.join(files, "big.bin")
        digest = make_big_file(big, BIG_MIB, "load")
        run = LoadRun(b, hb, hc, bystander=net.host(1))
        transfer_s = big_transfer(a, b, a_name, big, digest, run)
        load = run.finish()
        summary, stall, before, peak, after = (load[k] for k in ("summary", "stall", "before", "peak", "after"))

        results = summary["results"]
        counts = summarize(results)
        print(f"\nload: {counts['opened']} connections opened of {len(results)} attempted, "
              f"{counts['answered']} answered, {counts['refused']} refused (503 or reset), "
              f"{counts['closed']} closed by B without an answer, {counts['connect failed']} failed to connect, "
              f"{summary['unfinished']} unfinished", file=sys.stderr)
        for kind, per in counts["by kind"].items():
            print(f"  {kind:11s} {per}", file=sys.stderr)
        print(f"longest event-loop stall on B during the load: {stall['worstMs']} ms over {stall['ticks']} ticks "
              f"(B's loop waited {stall['runQueueMs']} ms in all for a processor in {stall['seconds']} s)",
              file=sys.stderr)
        print(f"B's memory: before {before:.1f} MiB, peak {peak:.1f} MiB, after {after:.1f} MiB", file=sys.stderr)
        print(f"{BIG_MIB} MiB A -> B under load: {transfer_s:.1f} s ({BIG_MIB / transfer_s:.0f} MiB/s)",
              file=sys.stderr)

        self.assertEqual(len(results), sum(LOAD_PLAN.values()))
        self.assertEqual(summary["unfinished"], 0)
        self.assertEqual(counts["connect failed"], 0, counts)
        for kind, _port, outcome, secs in results:
            self.assertIn(outcome, ALLOWED[kind], f"{kind}: {outcome} after {secs:.1f} s")
            if kind in ("idle", "slow") and outcome == "closed":
                # Dropped once the head's time was up, not before, not much after.
                self.assertGreater(secs, HEAD_LIMIT_S - 1, kind)
                self.assertLess(secs, HEAD_LIMIT_S + 5, kind)
        # C's connections count against C alone: A's host is served meanwhile.
        self.assertEqual(load["bystander"], [200, 200])
        # B answered requests while under load, not only refused them.
        self.assertGreater(counts["by kind"]["discover"].get("200", 0), 0, counts["by kind"]["discover"])
        # A loop kept from a processor for a good part of the load (other
        # work on this machine) stalls whatever the app does: the figure then
        # says nothing about B and is only printed.
        starved = stall["runQueueMs"] > MAX_STARVED_SHARE * stall["seconds"] * 1000
        if starved:
            print(f"NOTE: stall not judged, B's loop waited for a processor "
                  f"{stall['runQueueMs'] / (10 * stall['seconds']):.0f}% of the load", file=sys.stderr)
        else:
            self.assertLessEqual(stall["worstMs"], lab.scaled(MAX_STALL_MS), stall)
        if not lab.SANITIZER_REPORTS:  # ASan's quarantine keeps up to 256 MiB of freed memory
            self.assertLess(peak - before, MAX_GROWTH_MIB, (before, peak))
        self.assertLess(after - before, MAX_GROWTH_MIB, (before, after))

        # B serves as before: /discover on both ports, a small file from A.
        for port in (RECEIVE_PORT, BG_PORT):
            r = hc.http_get(f"http://{hb.ip}:{port}/discover")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["name"], b_name)
        small = os.path.join(files, "after.txt")
        with open(small, "wb") as f:
            f.write(b"still here\n" * 1000)
        send_file(a, small)
        record = received_record(b, a_name, "after.txt", timeout=60, accept=True)
        self.assertFalse(record["failed"])
        self.assertEqual(sha256_file(record["filePath"]), sha256_file(small))


if __name__ == "__main__":
    lab.main()
