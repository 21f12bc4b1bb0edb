#!/usr/bin/env python3
"""A large file between two headless instances arrives intact although the
sender's link is cut ten times at random moments, and the sender puts little
more than the file on the wire.

Host 1 receives (``wispernest --headless``), host 2 sends: one
``wispernest send`` through its own headless run, whose own retries do the
rest. Each cut takes host 2's link down for up to two seconds and drops the
transfer's connections on both hosts (as when an access point restarts), or
on host 2 only (as when the sending laptop sleeps: the receiver's end still
waits when the next attempt's payload takes over from it). Nothing is killed: every resume after the
first cut is the sender's own retry.

The size is 4 GiB; WN_LINK_CUT_MIB sets another (in MiB)."""

import os
import random
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from test_resume_e2e import (binary, find_file, make_file, pair_as_own_devices, partial_size,  # noqa: E402
                             run_between_headless, sha256)

SIZE = int(os.environ.get("WN_LINK_CUT_MIB", "4096")) << 20
CUTS = 10


def tx_bytes(host):
    return int(host.run(["cat", "/sys/class/net/eth0/statistics/tx_bytes"]).stdout.strip())


def note(message):
    print(f"[link cuts] {message}", file=sys.stderr, flush=True)


class LinkCutsE2E(unittest.TestCase):
    def test_ten_link_cuts(self):
        run_between_headless(self.flow)

    def flow(self, net, h1, h2, r_root, s_root, receiver, sender):
        rnd = random.Random(os.environ.get("WN_LINK_CUT_SEED", str(time.time_ns())))
        r_name = pair_as_own_devices(net, h1, h2, r_root, s_root)

        source = make_file(os.path.join(s_root, "movie.bin"), SIZE)
        want = sha256(source)
        start_tx, started = tx_bytes(h2), time.monotonic()
        send = h2.popen([binary(), "send", "--to", r_name, source], env=net.app_env(s_root), cwd=s_root,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for i in range(CUTS):
                have = partial_size(r_root)
                target = have + int((SIZE - have) * rnd.uniform(0.04, 0.15))
                lab.wait_until(lambda: partial_size(r_root) > target, timeout=lab.scaled(180), interval=0.01,
                               what=f"the partial file past {target} bytes before cut {i + 1}")
                both = i % 2 == 0
                down = rnd.uniform(0.2, 2.0)
                h2.run(["ip", "link", "set", "eth0", "down"])
                h2.run(["ss", "-K", "dst", h1.ip], check=False)
                if both:
                    h1.run(["ss", "-K", "dst", h2.ip], check=False)
                time.sleep(down)
                h2.run(["ip", "link", "set", "eth0", "up"])
                note(f"cut {i + 1} at {target / SIZE:.0%}: link down {down:.1f}s, "
                     f"connections dropped on {'both hosts' if both else 'the sender only'}")
            got = lab.wait_until(lambda: find_file(r_root, "movie.bin"), timeout=lab.scaled(900), interval=0.5,
                                 what="movie.bin on the receiver")
        finally:
            send.kill()
            send.communicate(timeout=30)
        elapsed = time.monotonic() - started
        ratio = (tx_bytes(h2) - start_tx) / SIZE
        note(f"{SIZE >> 20} MiB, {CUTS} cuts: arrived after {elapsed:.1f}s, "
             f"bytes on the wire / file size {ratio:.4f}")
        self.assertEqual(sha256(got), want)
        self.assertEqual(partial_size(r_root), 0)
        # Each cut wastes at most a piece and what was in flight.
        self.assertLess(ratio, 1.1)


if __name__ == "__main__":
    lab.main(globals())
