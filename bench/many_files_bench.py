#!/usr/bin/env python3
"""Many small files in one go between two lab hosts, by the app and by the
usual tools, in one run over the same folder and the same link.

Modes (run in the order given by --modes; all by default, rsync only when
it is installed):

  headless  Two `wispernest --headless` instances saved as each other's own
          devices (paired over the command line); `wispernest send --to B
          <files>` on A. Measured: process start to exit of the send (it
          exits once every file has its answer), CPU per file of both
          instances.
  window  A starts with N files of 4 KiB on its command line, pairs with B
          and both save each other; B's conversation opens on A with the
          media send sheet holding the files, and Send hands them all to one
          `/connect-trusted` and a request pair per file. Measured: the time
          from the tap on Send to "All {n} files sent!" on A, the time until
          B has recorded every file, files per second for both, CPU per file
          on each side and the longest event-loop stall of each side.
  scp     `scp -r` of the same folder from host A to host B: OpenSSH's sshd
          runs inside host B, listening on B's lab address only, with a host
          key and a user key made for the run in a temporary folder. The
          cipher is AES-256-GCM, as the app's.
  rsync   `rsync -a` of the same folder over the same ssh (only when rsync
          is installed).

Another way to send (for example the core sending without a window) is one
more function registered with @mode: it gets the Run (lab, hosts, source
folder, digests) and returns a dict with at least "seconds"; the table and
the JSON pick it up.

Both hosts' folders (the app's save folders, scp's target) lie under
TMPDIR: set it to compare file systems. The app makes every file durable
before it answers (file and folder synced), scp does not; on a journaled
file system those syncs wait for the journal, so the app keeps up to 16
files under way and syncs them together. An ext4 without a journal (this
machine's /tmp) instead scans the inodes deleted in the last minutes each
time a file is created, so a run right after another that deleted
thousands of files is slower for every mode.

Every file is checked byte for byte on B in every mode. Results go to a
table on stdout and, with --json, to a JSON file.

    sudo python3 bench/many_files_bench.py --build build [--files 1000]
        [--modes headless,window,scp,rsync] [--json out.json]
        [--profile perf|strace|log --profile-dir DIR]

--profile looks into the window mode (its figures then include the
profiler's cost): "perf" samples both apps with call stacks and writes the
top symbols, "strace" counts both apps' system calls, "log" stamps every
log line with the process time (QT_MESSAGE_PATTERN) and keeps the logs.

Runs only inside the lab (network namespaces); never in the machine's own
network.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
import lab_flows as flows  # noqa: E402
from cli_bench import pair_headless  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

SSH_PORT = 22  # B's own namespace: nothing else listens there
SSH_CIPHER = "aes256-gcm@openssh.com"

MODES = {}


def mode(name, available=lambda: True):
    """Registers a way of sending the folder from host A to host B."""
    def register(fn):
        MODES[name] = (fn, available)
        return fn
    return register


def cpu_seconds(pid):
    """User plus system CPU time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


sha256_file = lab.file_sha256

class Run:
    """What every mode shares: the lab, its two hosts and the source folder."""

    def __init__(self, net, args):
        self.net, self.args = net, args
        self.ha, self.hb = net.host(1), net.host(2)
        self.n = args.files
        self.folder = os.path.join(net.tempdir("many"), "notes")
        os.makedirs(self.folder)
        self.paths, self.digests = [], {}
        for i in range(self.n):
            name = f"note_{i:05d}.bin"
            data = hashlib.sha256(name.encode()).digest() * (args.size // 32)
            path = os.path.join(self.folder, name)
            with open(path, "wb") as f:
                f.write(data)
            self.paths.append(path)
            self.digests[name] = hashlib.sha256(data).hexdigest()

    def differing(self, got):
        """Files missing or different, given {name: path on B}."""
        return sum(1 for name, digest in self.digests.items()
                   if name not in got or sha256_file(got[name]) != digest)


# ----------------------------------------------------------------- profilers

class Profiler:
    """Attaches perf or strace to both apps (inside their lab hosts) for the
    duration of the send."""

    def __init__(self, kind, out_dir):
        self.kind, self.out_dir = kind, out_dir
        self.procs = {}

    def start(self, apps):
        if self.kind not in ("perf", "strace"):
            return
        for label, (host, app) in apps.items():
            out = os.path.join(self.out_dir, f"{label}.{self.kind}")
            if self.kind == "perf":
                # Qt's libraries have no frame pointers: stacks come from DWARF.
                cmd = ["perf", "record", "-q", "-F", "250", "--call-graph", "dwarf,16384",
                       "-p", str(app.proc.pid), "-o", out]
            else:
                cmd = ["strace", "-c", "-f", "-p", str(app.proc.pid), "-o", out + ".txt"]
            self.procs[label] = (host.popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out)
        time.sleep(1.0)  # attached before the first byte moves

    def stop(self):
        for label, (proc, out) in self.procs.items():
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=60)
            if self.kind == "perf":
                with open(out + ".txt", "w") as f:
                    subprocess.run(["perf", "report", "-i", out, "--stdio", "--no-children", "-g", "none",
                                    "--sort", "dso,sym", "--percent-limit", "0.7"],
                                   stdout=f, stderr=subprocess.DEVNULL, timeout=240)
                with open(out + ".callers.txt", "w") as f:
                    subprocess.run(["perf", "report", "-i", out, "--stdio", "--children", "-g", "none",
                                    "--sort", "sym", "--percent-limit", "3"],
                                   stdout=f, stderr=subprocess.DEVNULL, timeout=240)
            print(f"profile {label}: {out}.txt", file=sys.stderr)


# --------------------------------------------------------------------- modes

@mode("window")
def send_through_window(run):
    args, n = run.args, run.n
    env = {}
    if args.profile == "log":
        env["QT_MESSAGE_PATTERN"] = "%{time process} %{message}"
    b = start_testhost(run.net, run.hb, env=env)
    b_name = b.device_name()
    a = flows.start_testhost_with_args(run.net, run.ha, run.paths, env=env)
    a_name = a.device_name()
    profiler = Profiler(args.profile, args.profile_dir)
    try:
        a.wait("carriedFileThumbnail", timeout_ms=30000)
        flows.pair(a, b, b_name, "classifySaved")
        flows.page_settled(a, b_name)
        a.wait("mediaSendSheet", timeout_ms=30000)

        profiler.start({"A": (run.ha, a), "B": (run.hb, b)})
        for app in (a, b):
            app.fact("loopStall", {"reset": True})
        cpu_start = {label: cpu_seconds(app.proc.pid) for label, app in (("A", a), ("B", b))}
        start = time.monotonic()
        flows.tap_until(a, "mediaSendButton", "mediaSendSheet", visible=False)
        # Polled gently: every look at the screen costs the app a walk of
        # its object tree, which would count as transfer work.
        lab.wait_until(lambda: a.read("statusText") == f"All {n} files sent!", timeout=240,
                       interval=0.5, what="all files sent")
        sent_s = time.monotonic() - start

        def all_received():
            got = [r for r in b.fact("history", a_name) if not r["sent"] and not r["failed"]]
            return got if len(got) >= n else None
        records = lab.wait_until(all_received, timeout=240, interval=0.2, what=f"{n} files on B")
        received_s = time.monotonic() - start
        cpu = {label: cpu_seconds(app.proc.pid) - cpu_start[label] for label, app in (("A", a), ("B", b))}
        stalls = {label: app.fact("loopStall") for label, app in (("A", a), ("B", b))}
        profiler.stop()
        bad = run.differing({r["fileName"]: r["filePath"] for r in records})
    finally:
        for app in (a, b):
            app.quit()
        if args.profile == "log":
            for label, app in (("A", a), ("B", b)):
                shutil.copy(app.log_path, os.path.join(args.profile_dir, f"{label}.log"))

    return {
        "seconds": received_s,
        "sent_on_a_s": sent_s,
        "cpu_ms_per_file": {k: v * 1000 / n for k, v in cpu.items()},
        "stall_worst_ms": {k: v["worstMs"] for k, v in stalls.items()},
        "stall_ticks": {k: v["ticks"] for k, v in stalls.items()},
        "differing": bad,
    }


class _Proc:
    """What the profiler attaches to: a process in a lab host."""

    def __init__(self, proc):
        self.proc = proc


@mode("headless")
def send_between_headless(run):
    args, n, net = run.args, run.n, run.net
    app = os.path.join(lab.BUILD_DIR, "wispernest")
    r1, r2 = net.tempdir("headless-a"), net.tempdir("headless-b")
    a, b, b_name = pair_headless(net, app, r1, r2)
    profiler = Profiler(args.profile, args.profile_dir)
    try:
        profiler.start({"A": (run.ha, _Proc(a)), "B": (run.hb, _Proc(b))})
        cpu_start = {"A": cpu_seconds(a.pid), "B": cpu_seconds(b.pid)}
        names = [os.path.basename(p) for p in run.paths]
        start = time.monotonic()
        p = run.ha.run([app, "send", "--to", b_name, *names], env=net.app_env(r1), cwd=run.folder,
                       check=False, timeout=280)
        seconds = time.monotonic() - start
        cpu = {"A": cpu_seconds(a.pid) - cpu_start["A"], "B": cpu_seconds(b.pid) - cpu_start["B"]}
        profiler.stop()
        if p.returncode != 0:
            raise RuntimeError(f"wispernest send failed ({p.returncode}): {p.stderr[-2000:]}")
    finally:
        for proc in (a, b):
            net.stop(proc)
    got = {}
    for folder, _, files in os.walk(r2):
        for name in files:
            if name in run.digests:
                got[name] = os.path.join(folder, name)
    return {"seconds": seconds, "cpu_ms_per_file": {k: v * 1000 / n for k, v in cpu.items()},
            "differing": run.differing(got)}


class SshServer:
    """OpenSSH's sshd inside lab host B, on B's lab address only, with keys
    made for this run; and the client options that reach it from A."""

    def __init__(self, run):
        self.run = run
        d = self.dir = run.net.tempdir("ssh")
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)],
                           check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(d, "user.pub"), os.path.join(d, "authorized_keys"))
        with open(os.path.join(d, "host.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(d, "known_hosts"), "w") as f:
            f.write(f"{run.hb.ip} {host_key}\n")
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write("\n".join([
                f"ListenAddress {run.hb.ip}:{SSH_PORT}",
                f"HostKey {d}/host",
                f"AuthorizedKeysFile {d}/authorized_keys",
                f"PidFile {d}/sshd.pid",
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "Subsystem sftp internal-sftp",
                f"Ciphers {SSH_CIPHER}",
                "",
            ]))
        # sshd insists on its privilege separation folder (a plain empty
        # folder; the service that would make it is not running here).
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.home = os.path.join(d, "home")
        os.makedirs(self.home)
        with open(os.path.join(d, "sshd.log"), "w") as log:
            self.proc = run.hb.popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")],
                                     stdout=log, stderr=subprocess.STDOUT)
        lab.wait_until(lambda: run.hb.listeners(SSH_PORT), timeout=10, what="sshd listening in host B")

    def ssh_options(self):
        d = self.dir
        return ["-F", "/dev/null", "-i", f"{d}/user", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", f"UserKnownHostsFile={d}/known_hosts", "-o", "StrictHostKeyChecking=yes",
                "-c", SSH_CIPHER, "-o", f"Port={SSH_PORT}"]

    def copy_from_a(self, cmd):
        """Runs `cmd` in host A (HOME in the run's folder) and gives its
        wall time and what landed on B as {name: path}."""
        dest = self.run.net.tempdir("ssh-dest")
        start = time.monotonic()
        r = self.run.ha.run(cmd(dest), env={"HOME": self.home}, check=False, timeout=280)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            raise RuntimeError(f"{cmd(dest)[0]} failed ({r.returncode}): {r.stderr[-2000:]}")
        landed = os.path.join(dest, os.path.basename(self.run.folder))
        return seconds, {name: os.path.join(landed, name) for name in os.listdir(landed)}


def ssh_server(run):
    """One sshd serves every ssh mode of a run."""
    if not hasattr(run, "ssh"):
        run.ssh = SshServer(run)
    return run.ssh


@mode("scp", available=lambda: bool(shutil.which("scp")) and os.path.exists("/usr/sbin/sshd"))
def send_with_scp(run):
    ssh = ssh_server(run)
    # OpenSSH 9 speaks SFTP underneath scp.
    seconds, got = ssh.copy_from_a(lambda dest: ["scp", "-q", "-r", *ssh.ssh_options(), run.folder,
                                                 f"root@{run.hb.ip}:{dest}/"])
    return {"seconds": seconds, "differing": run.differing(got)}


@mode("rsync", available=lambda: bool(shutil.which("rsync")) and os.path.exists("/usr/sbin/sshd"))
def send_with_rsync(run):
    ssh = ssh_server(run)
    shell = " ".join(["ssh", *ssh.ssh_options()])
    seconds, got = ssh.copy_from_a(lambda dest: ["rsync", "-a", "-e", shell, run.folder,
                                                 f"root@{run.hb.ip}:{dest}/"])
    return {"seconds": seconds, "differing": run.differing(got)}


# ---------------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--modes", default=",".join(MODES), help="comma-separated: " + ", ".join(MODES))
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--profile", choices=("perf", "strace", "log"))
    parser.add_argument("--profile-dir", default="many_files_profile")
    args = parser.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)
    if args.profile:
        args.profile_dir = os.path.abspath(args.profile_dir)
        os.makedirs(args.profile_dir, exist_ok=True)

    wanted = [m.strip() for m in args.modes.split(",") if m.strip()]
    unknown = [m for m in wanted if m not in MODES]
    if unknown:
        parser.error(f"unknown modes: {', '.join(unknown)}")

    results = {}
    with lab.Lab(2) as net:
        run = Run(net, args)
        for name in wanted:
            fn, available = MODES[name]
            if not available():
                results[name] = {"skipped": "not installed"}
                continue
            r = fn(run)
            r["files_per_s"] = run.n / r["seconds"]
            results[name if name not in results else f"{name}#{len(results)}"] = r

    print(f"files: {args.files} x {args.size} B, host A -> host B over the lab link"
          f" (load average {os.getloadavg()[0]:.1f})")
    print(f"{'mode':8} {'seconds':>8} {'files/s':>8} {'differing':>9}  notes")
    for name, r in results.items():
        if "skipped" in r:
            print(f"{name:8} {'-':>8} {'-':>8} {'-':>9}  skipped: {r['skipped']}")
            continue
        notes = ""
        if "cpu_ms_per_file" in r and "stall_worst_ms" not in r:
            notes = f"CPU/file A {r['cpu_ms_per_file']['A']:.1f} ms, B {r['cpu_ms_per_file']['B']:.1f} ms"
        if "stall_worst_ms" in r:
            notes = (f"'All sent!' on A at {r['sent_on_a_s']:.2f} s; CPU/file A {r['cpu_ms_per_file']['A']:.1f} ms,"
                     f" B {r['cpu_ms_per_file']['B']:.1f} ms; worst loop stall A {r['stall_worst_ms']['A']} ms,"
                     f" B {r['stall_worst_ms']['B']} ms")
        print(f"{name:8} {r['seconds']:8.2f} {r['files_per_s']:8.0f} {r['differing']:9d}  {notes}")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"files": args.files, "size": args.size, "load_average": os.getloadavg()[0],
                       "profile": args.profile, "modes": results}, f, indent=2)
    return 0 if all(r.get("differing", 0) == 0 for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
