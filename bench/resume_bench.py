#!/usr/bin/env python3
"""Resuming under repeated cuts: a large file (4 GiB by default) from one
headless instance to another on lab hosts, cut ``--cuts`` times (10) at
random moments, alternately by killing the sender's run and the receiver's
run (each started again at once). Reports the bytes the sender's host put
on the wire (its eth0 transmit counter, TCP and HTTP included) over the
file's size (aim: at most 1.1), the time taken, and whether the file that
arrived has the source's SHA-256.

    sudo bench/resume_bench.py --build build [--size-mib 4096] [--cuts 10] [--seed 1]
"""

import argparse
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
import test_resume_e2e as flow  # noqa: E402


def tx_bytes(host):
    return int(host.run(["cat", "/sys/class/net/eth0/statistics/tx_bytes"]).stdout.strip())


def run(net, size, cuts, seed):
    rnd = random.Random(seed)
    h1, h2 = net.host(1), net.host(2)
    r_root, s_root = net.tempdir("receiver"), net.tempdir("sender")
    receiver, sender = flow.Headless(net, h1, r_root), flow.Headless(net, h2, s_root)
    env_r, env_s = net.app_env(r_root), net.app_env(s_root)
    try:
        r_name = flow.pair_as_own_devices(net, h1, h2, r_root, s_root)
        source = os.path.join(s_root, "movie.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(size >> 20):
                f.write(i.to_bytes(8, "little") + block[8:])
        want = flow.sha256(source)

        def send():
            return h2.popen([flow.binary(), "send", "--to", r_name, source], env=env_s, cwd=s_root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        start_tx, started = tx_bytes(h2), time.monotonic()
        for i in range(cuts):
            have = flow.partial_size(r_root)
            target = have + int((size - have) * rnd.uniform(0.05, 0.2))
            proc = send()
            lab.wait_until(lambda: flow.partial_size(r_root) > target, timeout=600, interval=0.01,
                           what=f"cut {i + 1}")
            victim = sender if i % 2 == 0 else receiver
            victim.kill()
            proc.kill()
            proc.communicate(timeout=30)
            victim.start()
        rc = None
        for _ in range(5):
            p = send()
            out, err = p.communicate(timeout=3600)
            rc = p.returncode
            if rc == 0:
                break
            time.sleep(2)
        elapsed = time.monotonic() - started
        wire = tx_bytes(h2) - start_tx
        got = flow.find_file(r_root, "movie.bin")
        intact = bool(got) and flow.sha256(got) == want
        print(f"file {size / 2**20:.0f} MiB, {cuts} cuts, {elapsed:.1f} s, last send exit {rc}")
        print(f"bytes on the wire / file size: {wire / size:.4f} (aim <= 1.1)")
        print(f"arrived intact: {intact}")
    finally:
        receiver.end()
        sender.end()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--size-mib", type=int, default=4096)
    ap.add_argument("--cuts", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)
    lab.check_available()
    lab.cleanup_stale()
    with lab.Lab(2) as net:
        run(net, args.size_mib << 20, args.cuts, args.seed)


if __name__ == "__main__":
    main()
