#!/usr/bin/env python3
"""The front doors without a window, between two lab hosts.

Headless: host 1 runs ``wispernest --headless``; ``wispernest pair`` on the
same host prints the PIN, the window app on host 2 pairs with it by that PIN,
and both save each other as their own devices. The window then sends a file
and the headless run takes it by the stored rules; the headless host sends a
text back with ``wispernest send``; SIGTERM ends it in order.

Command line: a window app on each host. ``wispernest pair --to`` on host 1
pairs host 1's window with host 2's (the PIN typed on the terminal), then
``devices``, ``send`` of files and of a text both ways, the usage errors,
``--quit`` (a second one finds nobody) and a send by a core of the command's
own once no instance runs on host 1."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, tap_until  # noqa: E402
from testhost_client import start_testhost  # noqa: E402


def binary():
    return os.path.join(lab.BUILD_DIR, "wispernest")


sha256 = lab.file_sha256

def make_file(path, size, seed):
    with open(path, "wb") as f:
        f.write((hashlib.sha256(seed.encode()).digest() * (size // 32 + 1))[:size])
    return path


def cli(net, host, root, args, cwd=None, timeout=90):
    """``wispernest args...`` on ``host`` as the user of the instance whose
    folders are under ``root``: (exit status, stdout, stderr)."""
    p = host.run([binary(), *args], env=net.app_env(root), check=False, timeout=lab.scaled(timeout),
                 cwd=cwd or root, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def name_at(host, peer_ip):
    """The device name ``peer_ip`` gives in its discovery reply."""
    return lab.wait_until(lambda: _discover(host, peer_ip), timeout=30, what=f"{peer_ip} answering")


def _discover(host, peer_ip):
    try:
        return host.http_get(f"http://{peer_ip}:4569/discover").json()["name"]
    except Exception:  # noqa: BLE001 - not up yet
        return None


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def find_file(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    return None


class PairCommand:
    """``wispernest pair`` running on a host, read line by line."""

    def __init__(self, net, host, root, args):
        self.log_path = os.path.join(root, "pair.err")
        self.err = open(self.log_path, "w")
        self.proc = host.popen([binary(), "pair", *args], env=net.app_env(root), cwd=root,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []

    def read_line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"pair ended early:\n{self.stderr()}")
        self.lines.append(line.rstrip("\n"))
        return self.lines[-1]

    def pin(self):
        line = self.read_line()
        m = re.fullmatch(r"PIN (\d{4})", line)
        assert m, line
        return m.group(1)

    def finish(self, timeout=60):
        out, _ = self.proc.communicate(timeout=lab.scaled(timeout))
        self.err.close()
        self.lines += [l for l in out.splitlines() if l]
        return self.proc.returncode

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        return read(self.log_path)


class CliE2E(AppE2E):
    tag = "cli"

    def test_headless_pairing_receiving_and_ending(self):
        self.in_lab(2, self.headless_steps)

    def test_command_line_against_running_windows(self):
        self.in_lab(2, self.window_steps)

    # -- headless on host 1, the window on host 2 ------------------------------

    def headless_steps(self, net):
        h1, h2 = net.host(1), net.host(2)
        root = net.tempdir("headless")
        env = net.app_env(root)
        log_path = os.path.join(root, "headless.log")
        with open(log_path, "w") as log:
            headless = h1.popen([binary(), "--headless"], env=env, cwd=root, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.headless_flow(net, root, env, log_path, headless)
        except BaseException:
            print(f"\n----- log of the headless run -----\n{read(log_path)}", file=sys.stderr)
            raise

    def headless_flow(self, net, root, env, log_path, headless):
        h1, h2 = net.host(1), net.host(2)
        w = self.apps["W"] = start_testhost(net, h2)
        w_name = w.device_name()
        h_name = name_at(h2, h1.ip)

        # A second headless run finds the first.
        rc, _, err = cli(net, h1, root, ["--headless"])
        self.assertEqual(rc, 1, err)
        self.assertIn("already running", err)

        # Receive mode on the headless run; the window pairs by its PIN.
        pairing = PairCommand(net, h1, root, ["--as", "my-device", "--timeout", "120"])
        pin = pairing.pin()
        w.wait(f"connectButton_{h_name}", timeout_ms=60000)
        w.tap(f"connectButton_{h_name}")
        w.wait("senderPinDialog")
        w.type("senderPinField", pin)
        w.tap("senderPinConfirm")
        w.wait("classifyDialog", timeout_ms=20000)
        w.tap("classifyMyDevice")
        w.wait("classifyDialog", visible=False)
        self.assertEqual(pairing.finish(), 0, pairing.stderr())
        self.assertIn(f"Paired with {w_name}, my device", pairing.lines)

        # Saved on the headless side, and online.
        rc, out, err = cli(net, h1, root, ["devices", "--json"])
        self.assertEqual(rc, 0, err)
        saved = {d["name"]: d for d in json.loads(out)["saved"]}
        self.assertEqual(saved[w_name]["type"], "mydevice")

        # The window sends a file; the headless run takes it (its own device).
        files = net.tempdir("files")
        photo = make_file(os.path.join(files, "report.bin"), 300_000, "report")
        open_page(w, f"savedOpenButton_{h_name}", h_name)
        w.fact("pickFile", {"path": photo})
        w.wait("fileSendSheet")
        tap_until(w, "fileSendButton", "fileSendSheet", visible=False)
        got = lab.wait_until(lambda: find_file(root, "report.bin"), timeout=60,
                             what="report.bin on the headless host")
        lab.wait_until(lambda: sha256(got) == sha256(photo), timeout=10, what="whole file")
        lab.wait_until(lambda: f"Received report.bin from {w_name}" in read(log_path), timeout=10,
                       what="the headless log line")

        # The headless host sends a text back over the command line.
        rc, out, err = cli(net, h1, root, ["send", "--to", w_name, "--text", "from the headless side"])
        self.assertEqual((rc, out.strip()), (0, "text: sent"), err)
        lab.wait_until(lambda: any(r["fileName"].startswith("text_") and not r["sent"]
                                   for r in w.fact("history", h_name)), timeout=30, what="text on W")

        # SIGTERM: ended in order, exit 0.
        headless.send_signal(signal.SIGTERM)
        self.assertEqual(headless.wait(timeout=lab.scaled(15)), 0)
        text = read(log_path)
        self.assertIn("Ended in order", text)
        self.assertFalse(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "wispernest.sock")))

    # -- a window on each host -------------------------------------------------

    def window_steps(self, net):
        h1, h2 = net.host(1), net.host(2)
        a = self.apps["A"] = start_testhost(net, h1)
        b = self.apps["B"] = start_testhost(net, h2)
        a_name, b_name = a.device_name(), b.device_name()

        # B has nothing saved, so it is in receive mode; A's instance pairs
        # with it for the command, the PIN typed on the terminal.
        lab.wait_until(lambda: b_name in cli(net, h1, a.root, ["devices"])[1], timeout=60,
                       what="B nearby in receive mode")
        pairing = h1.popen([binary(), "pair", "--to", b_name, "--as", "my-device"], env=net.app_env(a.root),
                           cwd=a.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        b.wait("pinDialog", timeout_ms=30000)
        pin = b.read("pinText")
        pairing.stdin.write(pin + "\n")
        pairing.stdin.flush()
        b.wait("classifyDialog", timeout_ms=20000)
        b.tap("classifyMyDevice")
        b.wait("classifyDialog", visible=False)
        out, err = pairing.communicate(timeout=lab.scaled(60))
        self.assertEqual(pairing.returncode, 0, err)
        self.assertIn(f"Paired with {b_name}, my device", out)
        self.assertIn(f"PIN shown on {b_name}", err)

        # devices: B saved and online, as text and JSON.
        def b_online():
            rc, out, _ = cli(net, h1, a.root, ["devices", "--json"])
            saved = {d["name"]: d for d in json.loads(out)["saved"]} if rc == 0 else {}
            return saved.get(b_name, {}).get("online") and saved[b_name]
        entry = lab.wait_until(b_online, timeout=60, what="B online for A")
        self.assertEqual(entry["address"], h2.ip)
        rc, out, _ = cli(net, h1, a.root, ["devices"])
        self.assertRegex(out, rf"{re.escape(b_name)}\s+online\s+{re.escape(h2.ip)}")

        # send files and a text, A to B, by name and by address.
        files = net.tempdir("files")
        one = make_file(os.path.join(files, "one.bin"), 200_000, "one")
        two = make_file(os.path.join(files, "two words.txt"), 1234, "two")
        rc, out, err = cli(net, h1, a.root, ["send", "--to", b_name, "one.bin", "two words.txt"], cwd=files)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), ["one.bin: sent", "two words.txt: sent"])
        for path in (one, two):
            name = os.path.basename(path)
            record = lab.wait_until(lambda: next((r for r in b.fact("history", a_name)
                                                  if r["fileName"] == name and not r["sent"]), None),
                                    timeout=30, what=f"{name} on B")
            self.assertEqual(sha256(record["filePath"]), sha256(path))
        rc, out, err = cli(net, h1, a.root, ["send", "--to", h2.ip, "--text", "by address"])
        self.assertEqual((rc, out.strip()), (0, "text: sent"), err)

        # Usage errors: 2, with a clear message, nothing offered.
        rc, _, err = cli(net, h1, a.root, ["send", "--to", "Nobody Here", one])
        self.assertEqual(rc, 2)
        self.assertIn("unknown device Nobody Here", err)
        rc, _, err = cli(net, h1, a.root, ["send", "--to", b_name, os.path.join(files, "missing.bin")])
        self.assertEqual(rc, 2)
        self.assertIn("no such file", err)
        rc, _, err = cli(net, h1, a.root, ["send", "--to", b_name])
        self.assertEqual(rc, 2)

        # B to A: B saved A as its device during the pairing.
        back = make_file(os.path.join(files, "back.bin"), 50_000, "back")
        rc, out, err = cli(net, h2, b.root, ["send", "--to", a_name, back])
        self.assertEqual((rc, out.strip()), (0, "back.bin: sent"), err)
        lab.wait_until(lambda: any(r["fileName"] == "back.bin" and not r["sent"] for r in a.fact("history", b_name)),
                       timeout=30, what="back.bin on A")

        # --quit ends A's window; a second finds nobody.
        rc, _, err = cli(net, h1, a.root, ["--quit"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(a.proc.wait(timeout=lab.scaled(15)), 0)
        del self.apps["A"]
        rc, _, err = cli(net, h1, a.root, ["--quit"])
        self.assertEqual(rc, 1)
        self.assertIn("not running", err)

        # No instance on host 1: the command runs a core of its own.
        rc, out, err = cli(net, h1, a.root, ["send", "--to", b_name, one])
        self.assertEqual((rc, out.strip()), (0, "one.bin: sent"), err)
        self.assertFalse(os.path.exists(os.path.join(net.app_env(a.root)["XDG_RUNTIME_DIR"], "wispernest.sock")))


if __name__ == "__main__":
    lab.main()
