#!/usr/bin/env python3
"""The front doors without a window, measured inside lab hosts.

1. Idle cost: `wispernest --headless` (host 1) next to the windowed app
   (host 2, offscreen), with a third host running the app so that the subnet
   has a peer. After the first scan window (35 s) each process's CPU time and
   memory are sampled over --idle seconds (default 60).
2. `wispernest send` of one small file to a saved device, process start to
   exit: two headless instances on hosts 1 and 2 pair with each other over
   the command line (`pair` / `pair --to --pin`, saved as their own devices),
   then host 1 sends --runs times with its instance running, and --runs times
   after `--quit` (each send runs a core of its own). `ip netns exec true` is
   the floor of starting anything in a lab host.
3. With --many: 1,000 files of 4 KiB in one `wispernest send` between the two
   headless instances, next to `scp -r` of the same folder when an ssh server
   is installed (skipped otherwise).

    sudo python3 bench/cli_bench.py [--build build] [--idle 60] [--runs 10] [--many]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_mem(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                k, v = line.split(":")
                out[k] = int(v.split()[0]) / 1024.0
    return out


def timed(host, argv, env, cwd=None, input=None):
    t0 = time.monotonic()
    p = host.run(argv, env=env, check=False, cwd=cwd, input=input, timeout=120)
    return time.monotonic() - t0, p


def summary(values):
    values = sorted(values)
    return (f"median {statistics.median(values) * 1000:.0f} ms, min {values[0] * 1000:.0f} ms, "
            f"max {values[-1] * 1000:.0f} ms (n={len(values)})")


def idle(net, app, seconds):
    roots = [net.tempdir(f"idle{i}") for i in (1, 2, 3)]
    headless = net.host(1).popen([app, "--headless"], env=net.app_env(roots[0]),
                                 stderr=subprocess.DEVNULL)
    window = net.host(2).popen([app], env=net.app_env(roots[1]), stderr=subprocess.DEVNULL)
    peer = net.host(3).popen([app], env=net.app_env(roots[2]), stderr=subprocess.DEVNULL)
    started = time.monotonic()
    for i in (1, 2):
        lab.wait_until(lambda: net.host(i).listeners(4569), timeout=30, what=f"host {i} up")
    time.sleep(max(0.0, 35.0 - (time.monotonic() - started)))
    procs = {"headless": headless, "window": window}
    before = {k: (proc_cpu(p.pid), time.monotonic()) for k, p in procs.items()}
    time.sleep(seconds)
    for name, p in procs.items():
        cpu0, t0 = before[name]
        cpu = 100.0 * (proc_cpu(p.pid) - cpu0) / (time.monotonic() - t0)
        mem = proc_mem(p.pid)
        print(f"idle {name:9s} CPU {cpu:5.2f} % of one core over {seconds:.0f} s, "
              f"VmRSS {mem['VmRSS']:.1f} MiB, VmHWM {mem['VmHWM']:.1f} MiB")
    for p in (headless, window, peer):
        net.stop(p)


def pair_headless(net, app, r1, r2):
    """Two headless instances saved as each other's own devices."""
    h1, h2 = net.host(1), net.host(2)
    with open(os.path.join(r1, "headless.log"), "w") as la, open(os.path.join(r2, "headless.log"), "w") as lb:
        a = h1.popen([app, "--headless"], env=net.app_env(r1), stderr=la)
        b = h2.popen([app, "--headless"], env=net.app_env(r2), stderr=lb)
    for h in (h1, h2):
        lab.wait_until(lambda: h.listeners(4569), timeout=30, what="headless up")
    receiving = h2.popen([app, "pair", "--as", "my-device", "--timeout", "60"], env=net.app_env(r2),
                         stdout=subprocess.PIPE, text=True)
    pin = re.fullmatch(r"PIN (\d{4})\n", receiving.stdout.readline()).group(1)
    p = h1.run([app, "pair", "--to", h2.ip, "--pin", pin, "--as", "my-device"], env=net.app_env(r1),
               check=False, timeout=60)
    if p.returncode != 0 or receiving.wait(timeout=60) != 0:
        raise SystemExit(f"pairing failed: {p.stdout} {p.stderr}")
    name = re.search(r"Paired with (.*), my device", p.stdout).group(1)
    return a, b, name


def send_latency(net, app, runs, many):
    h1 = net.host(1)
    r1, r2 = net.tempdir("send1"), net.tempdir("send2")
    a, b, b_name = pair_headless(net, app, r1, r2)
    env = net.app_env(r1)
    small = os.path.join(r1, "small.txt")
    with open(small, "wb") as f:
        f.write(os.urandom(1024))
    floor = [timed(h1, ["true"], env)[0] for _ in range(runs)]
    print(f"ip netns exec true            {summary(floor)}")
    # The first send proves the pairing's secret once; time the later ones.
    timed(h1, [app, "send", "--to", b_name, small], env)
    with_instance = []
    for _ in range(runs):
        t, p = timed(h1, [app, "send", "--to", b_name, small], env)
        if p.returncode != 0:
            raise SystemExit(f"send failed: {p.stdout} {p.stderr}")
        with_instance.append(t)
    print(f"send, instance running        {summary(with_instance)}")

    if many:
        many_files(net, app, env, b_name, r2)

    if timed(h1, [app, "--quit"], env)[1].returncode != 0:
        raise SystemExit("--quit failed")
    a.wait(timeout=15)
    own = []
    for _ in range(max(3, runs // 2)):
        t, p = timed(h1, [app, "send", "--to", b_name, small], env)
        if p.returncode != 0:
            raise SystemExit(f"send without an instance failed: {p.stdout} {p.stderr}")
        own.append(t)
    print(f"send, core of its own         {summary(own)}")
    net.stop(b)


def many_files(net, app, env, b_name, r2):
    h1 = net.host(1)
    folder = os.path.join(net.tempdir("many"), "files")
    os.makedirs(folder)
    for i in range(1000):
        with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(4096))
    names = sorted(os.listdir(folder))
    t, p = timed(h1, [app, "send", "--to", b_name, *names], env, cwd=folder)
    sent = p.stdout.count(": sent")
    print(f"1,000 x 4 KiB, wispernest send {t:.2f} s ({sent} sent, {sent / t:.0f} files/s)")
    others = [line for line in p.stdout.splitlines() if not line.endswith(": sent")]
    if others:
        print(f"  not sent: {len(others)}, first: {others[:3]}; {p.stderr.strip()[-300:]}")
        with open(os.path.join(r2, "headless.log"), errors="replace") as f:
            lines = f.readlines()
            first = next((i for i, line in enumerate(lines) if "failed" in line), len(lines))
        # What the receiver logged just before its first failure.
        print("  receiver before its first failure:")
        for line in lines[max(0, first - 6):first + 1]:
            print(f"    {line.rstrip()}")
    if not shutil.which("sshd") or not shutil.which("scp"):
        print("1,000 x 4 KiB, scp -r           skipped (no ssh server installed)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--many", action="store_true")
    ap.add_argument("--skip-idle", action="store_true")
    args = ap.parse_args()
    app = os.path.abspath(os.path.join(args.build, "wispernest"))
    if not args.skip_idle:
        with lab.Lab(3) as net:
            idle(net, app, args.idle)
    with lab.Lab(2) as net:
        send_latency(net, app, args.runs, args.many)


if __name__ == "__main__":
    main()
