#!/usr/bin/env python3
"""A large transfer between two headless instances, cut several times,
arrives intact and each attempt sends only the rest.

Host 1 receives (``wispernest --headless``), host 2 sends with
``wispernest send`` through its own headless run. The two pair by PIN as
each other's own devices. The transfer is cut three times while its
partial file grows on host 1: the sender's run is killed, the receiver's run
is killed and started again, and host 2's link goes down while the
sender's run is killed. Every later send says "Resuming movie.bin at X of Y", and the
file that arrives has the source's SHA-256."""

import hashlib
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

SIZE = 256 * 1024 * 1024


def binary():
    return os.path.join(lab.BUILD_DIR, "wispernest")


sha256 = lab.file_sha256

def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(size // len(block)):
            f.write(hashlib.sha256(str(i).encode()).digest() + block[32:])
    return path


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def partial_size(root):
    """Bytes in the hidden partial file of a cut payload under ``root``."""
    for folder, _, files in os.walk(root):
        for name in files:
            if ".wnresume-" in name:
                try:
                    return os.path.getsize(os.path.join(folder, name))
                except OSError:
                    return 0
    return 0


def find_file(root, name):
    for folder, _, files in os.walk(root):
        if name in files:
            return os.path.join(folder, name)
    return None


class Headless:
    def __init__(self, net, host, root):
        self.net, self.host, self.root = net, host, root
        self.log_path = os.path.join(root, "headless.log")
        self.proc = None
        self.start()

    def started(self):
        return read(self.log_path).count("Running without a window") if os.path.exists(self.log_path) else 0

    def start(self):
        # A killed run leaves its socket file: ready is when the new run says so.
        before = self.started()
        with open(self.log_path, "a") as log:
            self.proc = self.host.popen([binary(), "--headless"], env=self.net.app_env(self.root), cwd=self.root,
                                        stdout=log, stderr=subprocess.STDOUT)
        lab.wait_until(lambda: self.started() > before, timeout=20, what="the headless run")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def end(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=lab.scaled(15))


def pair_as_own_devices(net, h1, h2, r_root, s_root):
    """The headless runs on ``h1`` and ``h2`` pair by PIN as each other's own
    devices: the receiver shows a PIN, the sender gives it. The receiver's
    name."""
    pairing = h1.popen([binary(), "pair", "--as", "my-device", "--timeout", "120"],
                       env=net.app_env(r_root), cwd=r_root, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pin = re.fullmatch(r"PIN (\d{4})", pairing.stdout.readline().strip()).group(1)
    r_name = lab.wait_until(lambda: h2.http_get(f"http://{h1.ip}:4569/discover").json()["name"], timeout=30,
                            what="the receiver's name")
    h2.run([binary(), "pair", "--to", h1.ip, "--as", "my-device", "--pin", pin], env=net.app_env(s_root),
           cwd=s_root, timeout=lab.scaled(120), stdin=subprocess.DEVNULL)
    pairing.communicate(timeout=lab.scaled(60))
    assert pairing.returncode == 0, pairing.returncode
    return r_name


def run_between_headless(flow):
    """Runs ``flow(net, h1, h2, r_root, s_root, receiver, sender)`` with a
    headless receiver on host 1 and sender on host 2; their logs are printed
    when it fails."""
    with lab.Lab(2) as net:
        h1, h2 = net.host(1), net.host(2)
        r_root, s_root = net.tempdir("receiver"), net.tempdir("sender")
        receiver, sender = Headless(net, h1, r_root), Headless(net, h2, s_root)
        try:
            flow(net, h1, h2, r_root, s_root, receiver, sender)
        except BaseException:
            for label, h in (("receiver", receiver), ("sender", sender)):
                print(f"\n----- log of the {label} -----\n{read(h.log_path)[-30000:]}", file=sys.stderr)
            raise
        finally:
            receiver.end()
            sender.end()


class ResumeE2E(unittest.TestCase):
    def test_cut_three_times_arrives_intact(self):
        run_between_headless(self.flow)

    def cli(self, net, host, root, args, timeout=120):
        p = host.run([binary(), *args], env=net.app_env(root), check=False, timeout=lab.scaled(timeout),
                     cwd=root, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr

    def flow(self, net, h1, h2, r_root, s_root, receiver, sender):
        r_name = pair_as_own_devices(net, h1, h2, r_root, s_root)

        source = make_file(os.path.join(s_root, "movie.bin"), SIZE)
        want = sha256(source)

        def send_in_background():
            return h2.popen([binary(), "send", "--to", r_name, source], env=net.app_env(s_root), cwd=s_root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def grows_past(n):
            try:
                lab.wait_until(lambda: partial_size(r_root) > n, timeout=40, interval=0.01,
                               what=f"the partial file past {n} bytes")
            except TimeoutError:
                send.kill()
                out, err = send.communicate(timeout=30)
                print(f"\n----- the send -----\n{out}\n{err}", file=sys.stderr)
                raise

        resumed = []
        # 1. The sender's run is killed.
        send = send_in_background()
        grows_past(SIZE // 6)
        sender.kill()
        send.communicate(timeout=30)
        sender.start()
        # 2. The receiver's run is killed and started again.
        send = send_in_background()
        grows_past(SIZE // 2)
        receiver.kill()
        out, _ = send.communicate(timeout=lab.scaled(120))
        resumed.append(out)
        receiver.start()
        # 3. The sender's link goes down and its run is killed; the link comes
        #    back with a new run.
        send = send_in_background()
        grows_past(SIZE * 3 // 4)
        h2.run(["ip", "link", "set", "eth0", "down"])
        send.kill()
        send.communicate(timeout=30)
        sender.kill()
        h2.run(["ip", "link", "set", "eth0", "up"])
        sender.start()
        # The last attempt goes through.
        rc, out, err = lab.wait_until(
            lambda: (lambda r: r if r[0] == 0 else None)(self.cli(net, h2, s_root, ["send", "--to", r_name, source])),
            timeout=120, interval=2, what="the last send")
        resumed.append(out)
        for text in resumed:
            self.assertRegex(text, r"Resuming movie\.bin at [0-9.]+[KM]?B of 256\.0MB")
        got = lab.wait_until(lambda: find_file(r_root, "movie.bin"), timeout=30, what="movie.bin")
        self.assertEqual(sha256(got), want)
        self.assertEqual(partial_size(r_root), 0)


if __name__ == "__main__":
    lab.main(globals())
