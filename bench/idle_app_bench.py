#!/usr/bin/env python3
"""Idle cost of the running app, measured inside a lab host.

Starts build/wispernest offscreen in lab host 1 (a peer in host 2 keeps the
subnet realistic), lets the first scan window run out, then samples the
process's CPU time and memory over a quiet period.

    sudo python3 bench/idle_app_bench.py [--build build] [--idle 20]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def proc_mem(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                k, v = line.split(":")
                out[k] = int(v.split()[0]) / 1024.0
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--idle", type=float, default=20.0)
    args = ap.parse_args()
    app = os.path.abspath(os.path.join(args.build, "wispernest"))
    with lab.Lab(2) as net:
        homes = [net.tempdir(f"idle{i}") for i in (1, 2)]
        peer = net.host(2).popen([app], env=net.app_env(homes[1]))
        started = time.monotonic()
        proc = net.host(1).popen([app], env=net.app_env(homes[0]))
        lab.wait_until(lambda: net.host(1).listeners(4569), timeout=30, what="app up")
        up = time.monotonic() - started
        # The first scan window lasts 30 s; measure after it closed.
        time.sleep(max(0.0, 35.0 - (time.monotonic() - started)))
        cpu0, t0 = proc_stat(proc.pid), time.monotonic()
        time.sleep(args.idle)
        cpu1, t1 = proc_stat(proc.pid), time.monotonic()
        mem = proc_mem(proc.pid)
        print(f"listening after      {up * 1000:.0f} ms")
        print(f"idle CPU             {100.0 * (cpu1 - cpu0) / (t1 - t0):.2f} % of one core over {t1 - t0:.0f} s")
        print(f"memory               VmRSS {mem['VmRSS']:.1f} MiB, VmHWM {mem['VmHWM']:.1f} MiB")
        net.stop(proc)
        net.stop(peer)


if __name__ == "__main__":
    main()
