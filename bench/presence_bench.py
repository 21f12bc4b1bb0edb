#!/usr/bin/env python3
"""Idle cost of staying in touch with many saved devices, and how fast a
saved device shows online, on lab hosts.

Host 1 runs the measured app (the test host, for its facts) with 50 saved
devices: 10 of them are app instances running on hosts 2-11, the other 40
have last addresses in the lab's /24 where nothing answers (and one more,
started at the end). Every peer has
the measured app saved too. After the first scan window has closed, the
measured app's CPU time is sampled over --idle seconds, with its memory and
open sockets. Then one more saved device (host 12, not running so far) is
started, and the time from its process start to the measured app showing it
online is taken.

    sudo python3 bench/presence_bench.py [--build build] [--idle 60]
"""
import argparse
import json
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

ONLINE_PEERS = 10


def seed_preferences(root, name, saved):
    """Writes the app's preferences store before its first start."""
    folder = os.path.join(root, ".local", "share", "Wispernest")
    os.makedirs(folder, exist_ok=True)
    db = sqlite3.connect(os.path.join(folder, "preferences.sqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS prefs (key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value)")
    db.execute("INSERT OR REPLACE INTO prefs VALUES ('device_name', 1, ?)", (name,))
    records = [{"name": n, "label": n, "icon": "person", "type": "friend", "platform": "linux", "lastIp": ip}
               for n, ip in saved]
    db.execute("INSERT OR REPLACE INTO prefs VALUES ('trusted_devices', 1, ?)", (json.dumps(records),))
    db.commit()
    db.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def open_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--idle", type=float, default=60.0)
    args = ap.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)
    app_bin = os.path.join(lab.BUILD_DIR, "wispernest")

    with lab.Lab(ONLINE_PEERS + 2) as net:
        main_host = net.host(1)
        peers = [(f"Peer-{i:02d}", net.host(i + 1)) for i in range(1, ONLINE_PEERS + 1)]
        late_name, late_host = "Peer-Late", net.host(ONLINE_PEERS + 2)
        offline = [(f"Away-{i:02d}", f"{net.subnet}.{100 + i}") for i in range(50 - ONLINE_PEERS)]
        saved = [(n, h.ip) for n, h in peers] + offline + [(late_name, late_host.ip)]

        me_root = net.tempdir("me")
        seed_preferences(me_root, "Bench-Main", saved)
        for name, host in peers + [(late_name, late_host)]:
            root = net.tempdir(name.lower())
            seed_preferences(root, name, [("Bench-Main", main_host.ip)])
            if host is not late_host:
                host.popen([app_bin], env=net.app_env(root))
            else:
                late_root = root

        me = start_testhost(net, main_host, env=net.app_env(me_root))
        lab.wait_until(lambda: len(me.fact("onlineTrusted")) >= ONLINE_PEERS, timeout=60,
                       what="the running peers online")
        # Measure outside scan windows: the first closes 30 s after start.
        lab.wait_until(lambda: not me.fact("scanner")["windowOpen"], timeout=60, what="scan window closed")
        pid = me.proc.pid
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.idle)
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        windows_opened = me.fact("scanner")["windowOpen"]
        online = me.fact("onlineTrusted")
        print(f"saved devices        {len(saved)} ({ONLINE_PEERS} running, {len(offline)} away, 1 started later)")
        print(f"online shown         {len(online)}")
        print(f"idle CPU             {100.0 * (cpu1 - cpu0) / (t1 - t0):.2f} % of one core over {t1 - t0:.0f} s"
              f"{' (a scan window opened meanwhile)' if windows_opened else ''}")
        print(f"memory               VmRSS {rss_mib(pid):.1f} MiB")
        print(f"open sockets         {open_sockets(pid)}")

        # A saved device starts: how long until it shows online here.
        started = time.monotonic()
        late_host.popen([app_bin], env=net.app_env(late_root))
        lab.wait_until(lambda: late_name in me.fact("onlineTrusted"), timeout=60, interval=0.05,
                       what="the late device online")
        print(f"start to online      {(time.monotonic() - started) * 1000:.0f} ms "
              f"(process start of {late_name} to shown online here)")
        me.quit()


if __name__ == "__main__":
    main()
