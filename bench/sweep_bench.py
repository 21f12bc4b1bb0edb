#!/usr/bin/env python3
"""One subnet sweep on a lab /24 with three live devices.

Host 1 runs ``sweep_bench`` (one ``scanForDevices()``, then a bare-TCP
baseline over the same 508 targets); hosts 2-4 run the app (or, with
``--responder`` or when the app is not built, a minimal "/discover"
responder on 4569, and on 4567 too for host 2). Prints the figures and exits
non-zero when not all three devices were found.

    sudo python3 bench/sweep_bench.py --build build [--responder] [--runs N]

Everything runs inside lab network namespaces (tests/lab/lab.py).
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import lab  # noqa: E402

RESPONDER = r"""
import http.server, json, socketserver, sys, threading
name, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/discover":
            self.send_response(404); self.end_headers(); return
        body = json.dumps({"name": name, "platform": "linux"}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
servers = [S(("0.0.0.0", p), H) for p in ports]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("listening", flush=True)
servers[0].serve_forever()
"""


def start_devices(net, build, responder):
    app = os.path.join(build, "wispernest")
    use_app = not responder and os.access(app, os.X_OK)
    procs = []
    for i in (2, 3, 4):
        host = net.host(i)
        if use_app:
            root = net.tempdir(f"h{i}")
            log = open(os.path.join(root, "app.log"), "w")
            procs.append(host.popen([app], env=net.app_env(root), cwd=root,
                                    stdout=log, stderr=subprocess.STDOUT))
            log.close()
        else:
            ports = ["4569", "4567"] if i == 2 else ["4569"]
            p = host.popen([sys.executable, "-c", RESPONDER, f"Device-{i}", *ports],
                           stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline().strip() == "listening"
            procs.append(p)
    # Ready when host 1 gets an answer from each device's background port.
    for i in (2, 3, 4):
        url = f"http://{net.host(i).ip}:4569/discover"
        lab.wait_until(lambda: net.host(1).http_get(url, timeout=2).status == 200,
                       timeout=60, interval=0.3, what=f"/discover on host {i}")
    return "app" if use_app else "responder", procs


def run_bench(host, binary, *args):
    r = host.run([binary, *args], env={"QT_QPA_PLATFORM": "offscreen"}, timeout=120)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--responder", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "bench", "sweep_bench")
    if not os.access(binary, os.X_OK):
        sys.exit(f"not built: {binary}")

    with lab.Lab(4) as net:
        kind, _ = start_devices(net, build, args.responder)
        h1 = net.host(1)
        sweeps = [run_bench(h1, binary) for _ in range(args.runs)]
        raws = [run_bench(h1, binary, "--raw") for _ in range(args.runs)]

    print(f"devices: 3 x {kind} on {net.subnet}.0/24, sweeping from {h1.ip}")
    for s in sweeps:
        names = sorted(f"{d['name']}@{d['ip']} via {d['discoveredVia']}" for d in s["devices"])
        print(f"sweep: {s['wallMs']} ms, found {s['found']}, VmHWM {s['vmHwmKb']} kB "
              f"(RSS before {s['rssBeforeKb']} kB), peak fds {s['peakFds']} "
              f"(before {s['fdsBefore']}): {', '.join(names)}")
    for r in raws:
        print(f"raw connect baseline: {r['wallMs']} ms, {r['connected']} ports connected, "
              f"VmHWM {r['vmHwmKb']} kB, peak fds {r['peakFds']}")
    med = sorted(s["wallMs"] for s in sweeps)[len(sweeps) // 2]
    base = sorted(r["wallMs"] for r in raws)[len(raws) // 2]
    print(f"median sweep {med} ms vs raw connects {base} ms: ratio {med / max(base, 1):.2f}")
    if any(s["found"] != 3 for s in sweeps):
        sys.exit("not every sweep found all three devices")


if __name__ == "__main__":
    main()
