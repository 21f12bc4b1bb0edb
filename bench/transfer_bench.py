#!/usr/bin/env python3
"""A large encrypted file between two app instances on lab hosts, next to a
raw TCP copy of the same bytes between the same hosts in the same run.

Two test hosts (the app plus its control channel) pair by PIN and save each
other; A sends B one file of --size MiB through its conversation page (each
send reconnects with /connect-trusted and encrypts under a fresh key). The
baseline is a plain TCP stream of the same file from host A to host B,
written to a file in B's save folder, as the app does.

Reported: throughput of both and their ratio (the app's up to the file
published on B, and up to "Sent!" on A, which also includes A keeping its
own copy of the sent file); the peak memory (VmRSS) of
both app processes above their idle figure, sampled every 20 ms; the
longest stall of each app's event loop during the transfer; how much of
the time the disk had a write in flight, during the raw copy and during the
app's transfer (below all of it, the disk waited for the writer), and the
share of the machine's cores both apps used (the two lab hosts share the
cores as well as the disk, which two devices on a network do not), the
busiest threads of each app, and B's own account of the payload from its
log (how long it waited for the sender's bytes, for the disk, and for the
final sync before the file was published).

    sudo python3 bench/transfer_bench.py [--build build] [--size 2048] [--rounds N] [--perf DIR]

--rounds N runs the raw copy and the app's transfer in turn N times in the
same lab (each round a new name for the same bytes; between rounds A's copy
is let finish and both files are removed) and gives each round's ratio with
their minimum and median: on a machine whose disk and cores are shared the
raw figure alone varies by half from run to run, so one pair says little.

--perf DIR samples both apps (perf record with DWARF call stacks, each
inside its lab host) from the accept to "Sent!" and writes where their time
went to DIR/receiver.txt and DIR/sender.txt (DIR/*.callers.txt: inclusive
figures); the measured figures then include perf's cost.
"""
import argparse
import hashlib
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

RAW_PORT = 5601

RAW_RECEIVER = r"""
import socket, sys
out = sys.argv[1]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
with open(out, "wb") as f:
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        f.write(b)
    f.flush()
    import os; os.fsync(f.fileno())
c.sendall(b"ok"); c.close()
"""

RAW_SENDER = r"""
import socket, sys, time, os
path, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = socket.create_connection((host, port))
t0 = time.monotonic()
with open(path, "rb") as f:
    c.sendfile(f)
c.shutdown(socket.SHUT_WR)
c.recv(2)
print(f"{time.monotonic() - t0:.4f}")
"""


class DiskActivity:
    """What the block device holding `path` did between start() and stop():
    MiB written and the time it had a request in flight (io_ticks), from
    its /sys stat. Both hosts of the lab share that device; what else runs
    on the machine shows up here too."""

    def __init__(self, path):
        st = os.stat(path)
        self.stat_path = f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/stat"

    def read(self):
        with open(self.stat_path) as f:
            v = [int(x) for x in f.read().split()]
        # Fields: ... [6] sectors written, [9] ms with I/O in flight.
        return time.monotonic(), v[6] / 2048, v[9] / 1000

    def start(self):
        self.first = self.read()
        return self

    def stop(self):
        last = self.read()
        self.wall = last[0] - self.first[0]
        self.written = last[1] - self.first[1]
        self.busy = last[2] - self.first[2]
        return self

    def summary(self):
        return (f"{self.written:.0f} MiB written, busy {self.busy:.2f} s of {self.wall:.2f} "
                f"({100 * min(self.busy / max(self.wall, 1e-3), 1):.0f}%)")


def stat_cpu(path):
    """The name and the user plus system CPU seconds of the process or
    thread whose /proc stat file is `path`."""
    with open(path) as f:
        raw = f.read()
    fields = raw.rsplit(")", 1)[1].split()
    return raw[raw.index("(") + 1:raw.rindex(")")], (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time of a process and its threads so far."""
    return stat_cpu(f"/proc/{pid}/stat")[1]


def thread_cpu(pid):
    """CPU seconds so far of each of a process's threads, by thread id,
    with the thread's name."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = stat_cpu(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue
    return out


class ThreadCpuSampler(threading.Thread):
    """Every 250 ms, the CPU time of each of a process's threads, so that a
    worker that ends before the transfer does (the writer's, the
    fingerprint's) still counts with what it had used at its last sample."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop_flag = pid, False
        self.first = thread_cpu(pid)
        self.last = dict(self.first)

    def run(self):
        while not self.stop_flag:
            try:
                self.last.update(thread_cpu(self.pid))
            except OSError:
                return
            time.sleep(0.25)

    def stop(self):
        """The busiest threads since the start, by name."""
        self.stop_flag = True
        self.last.update(thread_cpu(self.pid))
        used = sorted(((cpu - self.first.get(tid, ("", 0.0))[1], name)
                       for tid, (name, cpu) in self.last.items()), reverse=True)
        return ", ".join(f"{name} {cpu:.2f} s" for cpu, name in used[:4] if cpu >= 0.05) or "none"


def receive_phases(log_path, name):
    """The receiver's own account of where its time went, from its log."""
    mark = f"Received {name} in pieces: "
    try:
        with open(log_path, errors="replace") as f:
            lines = [line.split(mark, 1)[1].strip() for line in f if mark in line]
    except OSError:
        return "no log"
    return lines[-1] if lines else "not in the log"


def vm_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop_flag = pid, 0.0, False

    def run(self):
        while not self.stop_flag:
            try:
                self.peak = max(self.peak, vm_rss_mib(self.pid))
            except OSError:
                return
            time.sleep(0.02)




class QueueSampler(threading.Thread):
    """Every 100 ms, the bytes waiting in the kernel on the transfer's
    connection: unread on B (Recv-Q: B is behind) and unsent on A (Send-Q:
    the link or B's window holds A back). Taken with ss inside each host."""

    def __init__(self, ha, hb):
        super().__init__(daemon=True)
        self.ha, self.hb, self.stop_flag = ha, hb, False
        self.recv_q, self.send_q = [], []

    @staticmethod
    def queue(host, column):
        out = host.run(["ss", "-Htn", "state", "established"], check=False).stdout
        # Recv-Q and Send-Q lead each line; the largest is the bulk connection.
        return max((int(line.split()[column]) for line in out.splitlines() if line.strip()), default=0)

    def run(self):
        while not self.stop_flag:
            try:
                self.recv_q.append(self.queue(self.hb, 0))
                self.send_q.append(self.queue(self.ha, 1))
            except Exception:  # noqa: BLE001 - the lab is going away
                return
            time.sleep(0.1)

    def summary(self, values):
        if not values:
            return "no samples"
        v = sorted(values)
        busy = sum(1 for x in v if x > 0) * 100 // len(v)
        return f"median {v[len(v) // 2] / 1024:.0f} KiB, p90 {v[len(v) * 9 // 10] / 1024:.0f} KiB, non-empty {busy}%"


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(hashlib.sha256(block + i.to_bytes(4, "little")).digest() + block[32:])
    return path


sha256 = lab.file_sha256


def one_round(args, ha, hb, a, b, a_name, name, src, digest, folders):
    """Raw TCP of the file, then the app's transfer of it, in one lab."""
    # Baseline: raw TCP of the same bytes into B's files folder.
    os.makedirs(folders["files"], exist_ok=True)
    raw_out = os.path.join(folders["files"], "raw.bin")
    recv = hb.popen([sys.executable, "-c", RAW_RECEIVER, raw_out, str(RAW_PORT)],
                    stdout=subprocess.PIPE, text=True)
    assert recv.stdout.readline().strip() == "ready"
    raw_disk = DiskActivity(folders["files"]).start()
    raw_s = float(ha.run([sys.executable, "-c", RAW_SENDER, src, hb.ip, str(RAW_PORT)],
                         timeout=600).stdout.strip())
    recv.wait(timeout=60)
    raw_disk.stop()
    assert sha256(raw_out) == digest
    os.remove(raw_out)
    # Freeing the raw copy's blocks is disk work too (the file system
    # discards them at its next commit): it is done before the app's turn,
    # as tidy_round does before the raw copy's.
    os.sync()

    # The app: idle figures, then the transfer.
    time.sleep(2.0)
    idle = {"A": vm_rss_mib(a.proc.pid), "B": vm_rss_mib(b.proc.pid)}
    samplers = {"A": RssSampler(a.proc.pid), "B": RssSampler(b.proc.pid)}
    for app in (a, b):
        app.fact("loopStall", {"reset": True})
    for s in samplers.values():
        s.start()
    a.fact("pickFile", {"path": src})
    a.wait("fileSendSheet")
    tapped = time.monotonic()
    a.tap("fileSendButton")
    # Over the default size limit: B's user is asked first.
    b.wait("fileRequestDialog", timeout_ms=20000)
    offer_s = time.monotonic() - tapped
    perfs = []
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
        for role, host, app in (("receiver", hb, b), ("sender", ha, a)):
            data = os.path.abspath(os.path.join(args.perf, f"{role}.perf"))
            # Qt's libraries have no frame pointers: stacks come from DWARF.
            perfs.append((role, data, host.popen(
                ["perf", "record", "-q", "-F", "250", "--call-graph", "dwarf,16384",
                 "-p", str(app.proc.pid), "-o", data],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        time.sleep(1.0)
    queues = QueueSampler(ha, hb)
    queues.start()
    cpu0 = {"A": cpu_seconds(a.proc.pid), "B": cpu_seconds(b.proc.pid)}
    thread_samplers = {"A": ThreadCpuSampler(a.proc.pid), "B": ThreadCpuSampler(b.proc.pid)}
    for s in thread_samplers.values():
        s.start()
    threads_at_b = {}
    b.tap("fileRequestAccept")
    t0 = time.monotonic()
    accepted_at = time.time()
    app_disk = DiskActivity(folders["files"]).start()
    marks = {}
    cpu_at_b = {}

    def progress():
        now = time.monotonic() - t0
        if "B" not in marks and any(r["fileName"] == name and not r["sent"]
                                    for r in b.fact("history", a_name)):
            marks["B"] = now
            app_disk.stop()
            queues.stop_flag = True
            cpu_at_b.update(A=cpu_seconds(a.proc.pid) - cpu0["A"], B=cpu_seconds(b.proc.pid) - cpu0["B"])
            threads_at_b.update({label: s.stop() for label, s in thread_samplers.items()})
        if "A" not in marks and a.read("statusText") == "Sent!":
            marks["A"] = now
        return len(marks) == 2
    lab.wait_until(progress, timeout=900, interval=0.02, what="the file received on B and Sent! on A")
    for role, data, proc in perfs:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=120)
        for out, extra in ((f"{role}.txt", ["--no-children", "--sort", "dso,sym", "--percent-limit", "0.5"]),
                           (f"{role}.callers.txt", ["--children", "--sort", "sym", "--percent-limit", "1"])):
            with open(os.path.join(args.perf, out), "w") as f:
                subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", *extra],
                               stdout=f, stderr=subprocess.DEVNULL, timeout=280)
    stalls = {label: app.fact("loopStall", {"reset": True}) for label, app in (("A", a), ("B", b))}
    for stall in stalls.values():
        # Seconds from B's accept to the end of the longest stall (before
        # it: picking the file, the fingerprint and the offer).
        stall["at"] = stall["worstAtMs"] / 1000 - accepted_at if stall.get("worstAtMs") else None
    for s in samplers.values():
        s.stop_flag = True
        s.join()
    got = [r for r in b.fact("history", a_name) if r["fileName"] == name and not r["sent"]]
    assert got and sha256(got[0]["filePath"]) == digest, got
    return {"raw_s": raw_s, "recv_s": marks["B"], "app_s": marks["A"], "cpu": cpu_at_b, "queues": queues,
            "threads": threads_at_b, "phases": receive_phases(b.log_path, name),
            "raw_disk": raw_disk, "app_disk": app_disk, "offer_s": offer_s,
            "idle": idle, "peak": {k: v.peak for k, v in samplers.items()}, "stalls": stalls,
            "received": got[0]["filePath"]}


def tidy_round(a, b, a_name, b_name, name, src):
    """Between rounds: A's copy of the sent file finished (its record points
    at the copy, no longer at the source), both files gone, so the next round
    starts with the disk as this one did."""
    def copy_kept():
        sent = [r for r in a.fact("history", b_name) if r["fileName"] == name and r["sent"]]
        return bool(sent) and sent[0]["filePath"] not in ("", src)
    lab.wait_until(copy_kept, timeout=300, interval=0.2, what="A's copy of the sent file")
    for app, other, sent in ((a, b_name, True), (b, a_name, False)):
        for r in app.fact("history", other):
            if (r["fileName"] == name and r["sent"] == sent and r["filePath"] not in ("", src)
                    and os.path.exists(r["filePath"])):
                os.remove(r["filePath"])
    # What the copy left for the disk to write goes now, not in the next
    # round.
    os.sync()
    time.sleep(2.0)


def stall_when(stall):
    at = stall.get("at")
    return "" if at is None else f" (ending {at:+.2f} s from the accept)"


def report(results, size):
    mib = size / (1 << 20)
    print(f"file                 {mib:.0f} MiB, encrypted (AES-256-GCM), A -> B over the lab link")
    if len(results) > 1:
        ratios = sorted(r["raw_s"] / r["recv_s"] for r in results)
        print(f"rounds               {len(results)} (raw TCP and the app alternate in one lab); "
              f"file-on-B ratio min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, max {ratios[-1]:.2f}")
        print("last round:")
    r = results[-1]
    raw_s, recv_s, app_s, cpu_at_b, queues = r["raw_s"], r["recv_s"], r["app_s"], r["cpu"], r["queues"]
    print(f"raw TCP              {raw_s:.2f} s   {mib / raw_s:.0f} MiB/s")
    print(f"app, file on B       {recv_s:.2f} s   {mib / recv_s:.0f} MiB/s   ratio {raw_s / recv_s:.2f}"
          "   (accepted on B to the file published and recorded on B)")
    print(f"app, Sent! on A      {app_s:.2f} s   {mib / app_s:.0f} MiB/s   ratio {raw_s / app_s:.2f}"
          "   (also A's copy of the sent file in its own save folder)")
    print(f"offer on B           {r['offer_s']:.2f} s after the tap on A   (A reads the whole file for its fingerprint first)")
    print(f"CPU until file on B  A {cpu_at_b['A']:.2f} s, B {cpu_at_b['B']:.2f} s"
          "   (how busy each side was; the rest of the time it waited)")
    print(f"B's account          {r['phases']}   (B's log; the body's rest is its own reading and decrypting)")
    for label in ("A", "B"):
        print(f"busiest threads {label}    {r['threads'][label]}")
    cores = os.cpu_count() or 1
    print(f"CPU share            {100 * (cpu_at_b['A'] + cpu_at_b['B']) / (cores * recv_s):.0f}% of the machine's "
          f"{cores} cores   (both apps until the file is on B; they share the cores, not only the disk)")
    print(f"disk during raw TCP  {r['raw_disk'].summary()}")
    print(f"disk during the app  {r['app_disk'].summary()}   (less than all of it: the disk waited for the app)")
    print(f"kernel queue B recv  {queues.summary(queues.recv_q)}   (bytes B has not read yet)")
    print(f"kernel queue A send  {queues.summary(queues.send_q)}   (bytes A wrote that B has not taken)")
    for label in ("A", "B"):
        above = max(x["peak"][label] - x["idle"][label] for x in results)
        print(f"memory {label}             idle {r['idle'][label]:.1f} MiB, peak {r['peak'][label]:.1f} MiB, "
              f"above idle {r['peak'][label] - r['idle'][label]:.1f} MiB"
              + (f" (most in any round {above:.1f})" if len(results) > 1 else ""))
    for label in ("A", "B"):
        worst = max(x["stalls"][label]["worstMs"] for x in results)
        print(f"event loop {label}         longest stall {r['stalls'][label]['worstMs']} ms{stall_when(r['stalls'][label])} "
              f"over {r['stalls'][label]['ticks']} ticks"
              + (f" (longest in any round {worst} ms)" if len(results) > 1 else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--size", type=int, default=2048, help="file size in MiB")
    ap.add_argument("--perf", help="profile the receiving app into this folder")
    ap.add_argument("--rounds", type=int, default=1,
                    help="raw TCP and the app in turn this many times in one lab (a ratio per round)")
    args = ap.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)

    with lab.Lab(2) as net:
        ha, hb = net.host(1), net.host(2)
        b = start_testhost(net, hb)
        a = start_testhost(net, ha)
        b_name, a_name = b.device_name(), a.device_name()
        src = make_file(os.path.join(net.tempdir("src"), "big.bin"), args.size)
        # The new file goes to the disk now, not during the first raw copy.
        os.sync()
        size = os.path.getsize(src)
        digest = sha256(src)

        # Pair and save, then open B's page on A.
        a.wait(f"connectButton_{b_name}", timeout_ms=30000)
        a.tap(f"connectButton_{b_name}")
        a.wait("senderPinDialog")
        b.wait("pinDialog")
        a.type("senderPinField", b.read("pinText"))
        a.tap("senderPinConfirm")
        for app in (a, b):
            app.wait("classifyDialog", timeout_ms=20000)
            app.tap("classifySaved")
            app.wait("classifyDialog", visible=False)
        a.wait(f"savedOpenButton_{b_name}", timeout_ms=30000)
        a.tap(f"savedOpenButton_{b_name}")
        a.wait("connectionPage")
        folders = b.fact("saveFolders")

        results = []
        for k in range(1, args.rounds + 1):
            # Each round its own name (a hard link to the same bytes), so
            # that every round's file and records are told apart.
            name = "big.bin" if args.rounds == 1 else f"big-{k}.bin"
            path = src if name == "big.bin" else os.path.join(os.path.dirname(src), name)
            if path != src:
                os.link(src, path)
            r = one_round(args, ha, hb, a, b, a_name, name, path, digest, folders)
            results.append(r)
            if args.rounds > 1:
                print(f"round {k}: raw TCP {r['raw_s']:.2f} s, file on B {r['recv_s']:.2f} s, "
                      f"ratio {r['raw_s'] / r['recv_s']:.2f}, Sent! ratio {r['raw_s'] / r['app_s']:.2f}; disk busy "
                      f"{100 * r['raw_disk'].busy / r['raw_disk'].wall:.0f}% during raw TCP, "
                      f"{100 * r['app_disk'].busy / r['app_disk'].wall:.0f}% during the app; B: {r['phases']}; "
                      f"threads B: {r['threads']['B']}; longest stall "
                      + ", ".join(f"{k} {v['worstMs']} ms{stall_when(v)}" for k, v in r["stalls"].items()), flush=True)
            if k < args.rounds:
                tidy_round(a, b, a_name, b_name, name, path)
        report(results, size)
        a.quit()
        b.quit()


if __name__ == "__main__":
    main()
