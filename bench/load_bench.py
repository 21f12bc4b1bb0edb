#!/usr/bin/env python3
"""A large file between two app instances on lab hosts, first alone, then
while a third host hammers the receiver with 1,000 connections (idle, slow,
floods of /discover, malformed requests) on both of its ports.

Reported: the transfer time and rate without and with the load; what became
of the load's connections (answered, refused, closed by the receiver, by
kind); the receiver's longest event-loop stall and its memory (VmRSS before,
at its peak, after) during the loaded transfer. The limits themselves are
asserted by tests/lab/test_load_e2e.py, which runs the same steps.

    sudo python3 bench/load_bench.py [--build build] [--size 1024] [--duration 30]

Runs only inside the lab (network namespaces); never in the machine's own
network.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
import test_load_e2e as load  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--size", type=int, default=load.BIG_MIB, help="file size in MiB")
    ap.add_argument("--duration", type=int, default=30, help="seconds the load lasts (at most 60)")
    args = ap.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)
    duration = max(5, min(args.duration, 60))

    apps = {}
    with lab.Lab(3) as net:
        hb, hc = net.host(2), net.host(3)
        a, b, a_name, b_name = load.setup_pair(net, apps)
        try:
            folder = net.tempdir("files")
            plain = os.path.join(folder, "plain.bin")
            loaded = os.path.join(folder, "loaded.bin")
            digests = {p: load.make_big_file(p, args.size, os.path.basename(p)) for p in (plain, loaded)}

            alone_s = load.big_transfer(a, b, a_name, plain, digests[plain])
            # B's copy of the first file is not needed for the second run.
            for r in b.fact("history", a_name):
                if r["fileName"] == "plain.bin" and r["filePath"]:
                    os.remove(r["filePath"])

            run = load.LoadRun(b, hb, hc, duration=duration)
            loaded_s = load.big_transfer(a, b, a_name, loaded, digests[loaded], run)
            result = run.finish()
        finally:
            for app in (a, b):
                try:
                    app.quit()
                except Exception:  # noqa: BLE001 - already gone
                    pass

    summary, stall = result["summary"], result["stall"]
    before, peak, after = result["before"], result["peak"], result["after"]
    counts = load.summarize(summary["results"])
    print(f"file                 {args.size} MiB, A -> B (saved peers, port 4569), encrypted")
    print(f"alone                {alone_s:.1f} s   {args.size / alone_s:.0f} MiB/s")
    print(f"under load           {loaded_s:.1f} s   {args.size / loaded_s:.0f} MiB/s   "
          f"ratio {alone_s / loaded_s:.2f}")
    print(f"load                 {len(summary['results'])} connections in {duration} s to 4567 and 4569: "
          f"{counts['opened']} opened, {counts['answered']} answered, {counts['refused']} refused, "
          f"{counts['closed']} closed by B, {counts['connect failed']} failed to connect")
    for kind, per in counts["by kind"].items():
        print(f"  {kind:18s} {per}")
    print(f"event loop B         longest stall {stall['worstMs']} ms over {stall['ticks']} ticks; "
          f"waited {stall['runQueueMs']} ms in all for a processor in {stall['seconds']} s")
    print(f"memory B             before {before:.1f} MiB, peak {peak:.1f} MiB, after {after:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
