#!/usr/bin/env python3
"""Many small files in one go between two app instances on lab hosts.

A starts with N files of 4 KiB on its command line, pairs with B and both
save each other; B's conversation opens on A with the media send sheet
holding the files, and Send hands them all to one `/connect-trusted` and a
request pair per file. Measured: the time from the tap on Send to "All {n}
files sent!" on A, the time until B has recorded every file, and files per
second for both. Every file is checked byte for byte on B.

    sudo python3 bench/many_files_bench.py --build build [--files 1000]

Runs only inside the lab (network namespaces); never in the machine's own
network.
"""

import argparse
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "lab"))
import lab  # noqa: E402
import lab_flows as flows  # noqa: E402
from testhost_client import start_testhost  # noqa: E402


def cpu_seconds(pid):
    """User plus system CPU time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=4096)
    args = parser.parse_args()
    lab.BUILD_DIR = os.path.abspath(args.build)
    n = args.files

    with lab.Lab(2) as net:
        ha, hb = net.host(1), net.host(2)
        folder = net.tempdir("many")
        paths, digests = [], {}
        for i in range(n):
            name = f"note_{i:05d}.bin"
            data = hashlib.sha256(name.encode()).digest() * (args.size // 32)
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
            digests[name] = hashlib.sha256(data).hexdigest()

        b = start_testhost(net, hb)
        b_name = b.device_name()
        a = flows.start_testhost_with_args(net, ha, paths)
        a_name = a.device_name()
        try:
            a.wait("carriedFileThumbnail", timeout_ms=30000)
            flows.pair(a, b, b_name, "classifySaved")
            flows.page_settled(a, b_name)
            a.wait("mediaSendSheet", timeout_ms=30000)

            for app in (a, b):
                app.fact("loopStall", {"reset": True})
            cpu_start = {label: cpu_seconds(app.proc.pid) for label, app in (("A", a), ("B", b))}
            start = time.monotonic()
            flows.tap_until(a, "mediaSendButton", "mediaSendSheet", visible=False)
            # Polled gently: every look at the screen costs the app a walk of
            # its object tree, which would count as transfer work.
            lab.wait_until(lambda: a.read("statusText") == f"All {n} files sent!", timeout=600,
                           interval=0.5, what="all files sent")
            sent_s = time.monotonic() - start

            def all_received():
                got = [r for r in b.fact("history", a_name) if not r["sent"] and not r["failed"]]
                return got if len(got) >= n else None
            records = lab.wait_until(all_received, timeout=600, interval=0.2, what=f"{n} files on B")
            received_s = time.monotonic() - start
            cpu = {label: cpu_seconds(app.proc.pid) - cpu_start[label] for label, app in (("A", a), ("B", b))}

            stalls = {label: app.fact("loopStall") for label, app in (("A", a), ("B", b))}
            bad = 0
            for r in records:
                with open(r["filePath"], "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != digests.get(r["fileName"]):
                        bad += 1
        finally:
            for app in (a, b):
                app.quit()

    print(f"files: {n} x {args.size} B")
    print(f"A 'All {n} files sent!': {sent_s:.2f} s  ({n / sent_s:.0f} files/s)")
    print(f"B recorded every file:  {received_s:.2f} s  ({n / received_s:.0f} files/s)")
    print(f"CPU per file: A {cpu['A'] * 1000 / n:.1f} ms, B {cpu['B'] * 1000 / n:.1f} ms")
    print(f"longest event-loop stall: A {stalls['A']} ms, B {stalls['B']} ms")
    print(f"files differing on B: {bad}")
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
