"""Steps that several end-to-end tests take through the app's screens:
starting a test host with command-line arguments, pairing two instances by
PIN, opening and closing conversation pages, tapping until a sheet moves,
waiting for a status line and for received files.

    a = start_testhost_with_args(net, net.host(1), ["/path/photo.jpg"])
    pair(a, b, b_name, "classifySaved")
"""

import os
import subprocess
import sys
import unittest

import lab
from testhost_client import TestHost, TestHostError, testhost_binary


class AppE2E(unittest.TestCase):
    """Base of the end-to-end tests that drive app instances: ``self.apps``
    maps a label to a running TestHost; ``in_lab(n, steps)`` runs
    ``steps(net)`` in a fresh lab of n hosts and, when it fails, saves every
    app's screen to build/screens/e2e_{tag}_{label}_failure.png and prints
    its log."""

    tag = "e2e"

    def setUp(self):
        self.screens = os.path.join(lab.BUILD_DIR, "screens")
        os.makedirs(self.screens, exist_ok=True)
        self.apps = {}

    def grab(self, label, moment):
        self.apps[label].grab(os.path.join(self.screens, f"e2e_{self.tag}_{label.lower()}_{moment}.png"))

    def in_lab(self, n_hosts, steps):
        with lab.Lab(n_hosts) as net:
            try:
                steps(net)
            except BaseException:
                for label, app in self.apps.items():
                    try:
                        self.grab(label, "failure")
                    except Exception:  # noqa: BLE001 - the app may be gone
                        pass
                    print(f"\n----- log of {label} -----\n{app.log()}", file=sys.stderr)
                raise


def start_testhost_with_args(net, host, args, env=None):
    """Start the test host in lab ``host`` as ``wispernest-testhost args...``
    with fresh preferences (as testhost_client.start_testhost does)."""
    root = net.tempdir(f"th{host.index}")
    sock = os.path.join(root, "control.sock")
    full_env = net.app_env(root)
    full_env["WN_CONTROL_SOCKET"] = sock
    full_env.update(env or {})
    log_path = os.path.join(root, "app.log")
    log = open(log_path, "w")
    proc = host.popen([testhost_binary(lab.BUILD_DIR), *args], env=full_env, cwd=root,
                      stdout=log, stderr=subprocess.STDOUT)
    log.close()
    app = TestHost(sock, proc, log_path)
    app.root = root
    app.connect()
    return app


def pair(a, b, b_name, choice):
    """A pairs with B by B's PIN; both answer the save question with
    ``choice`` (an objectName of the classify dialog)."""
    a.wait(f"connectButton_{b_name}", timeout_ms=30000)
    b.wait("receiveModeSwitch")
    a.tap(f"connectButton_{b_name}")
    a.wait("senderPinDialog")
    b.wait("pinDialog")
    pin = b.read("pinText")
    a.type("senderPinField", pin)
    a.tap("senderPinConfirm")
    for app in (a, b):
        app.wait("classifyDialog", timeout_ms=20000)
        app.tap(choice)
        app.wait("classifyDialog", visible=False)


def page_settled(app, peer_name):
    """Waits until the conversation with ``peer_name`` is the settled top page."""
    app.wait("connectionPage", timeout_ms=20000)
    lab.wait_until(lambda: app.read("connectionTitle") == peer_name, timeout=10,
                   what=f"conversation with {peer_name}")
    lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="page pushed")


def open_page(app, button, peer_name):
    app.wait(button, timeout_ms=30000)
    app.tap(button)
    page_settled(app, peer_name)


def close_page(app):
    app.tap("backButton")
    app.wait("connectionPage", visible=False)
    lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="page popped")


def tap_until(app, button, name, visible, tries=3):
    """Taps ``button`` until ``name`` shows (or hides). A synthesized tap that
    lands while a sheet or page is still moving in can be lost."""
    for attempt in range(tries):
        app.tap(button)
        try:
            app.wait(name, timeout_ms=3000, visible=visible)
            return
        except TestHostError:
            if attempt == tries - 1:
                raise


def wait_status(app, text, timeout=60):
    return lab.wait_until(lambda: app.read("statusText") == text, timeout=timeout,
                          what=f"status {text!r} (now {app.read('statusText')!r})")


def received_records(app, peer, count, timeout=60):
    """The first ``count`` records of files ``app`` received from ``peer``,
    oldest first, once that many have arrived."""
    def find():
        got = [r for r in reversed(app.fact("history", peer)) if not r["sent"] and not r["failed"]]
        return got if len(got) >= count else None
    return lab.wait_until(find, timeout=timeout, what=f"{count} files received from {peer}")


def send_text(sender, text, sensitive=False):
    """Writes ``text`` in the open conversation's text sheet and sends it,
    with the sensitive row ticked when asked."""
    tap_until(sender, "textSourceButton", "textSendSheet", visible=True)
    sender.type("textField", text)
    if sensitive:
        sender.tap("textSensitiveRow")
        lab.wait_until(lambda: sender.read("textSensitiveCheckBox", "checked") is True, timeout=5,
                       what="sensitive box ticked")
    tap_until(sender, "textSendButton", "textSendSheet", visible=False)


def read_all(app, name, prop="text", limit=60):
    """``prop`` of every item named ``name``, in order (at most ``limit``)."""
    out = []
    for i in range(limit):
        try:
            out.append(app.read(name, prop, index=i))
        except TestHostError:
            break
    return out


# Names from peers are drawn inside Unicode direction isolates (so that
# right-to-left letters cannot hide an extension); the names themselves
# never contain these marks.
_ISOLATES = dict.fromkeys(map(ord, "\u2066\u2067\u2068\u2069"))


def without_isolates(text):
    return text.translate(_ISOLATES) if isinstance(text, str) else text


def bubble_names(app, limit=50):
    """The first line of every bubble on the open conversation page, as the
    names read (without the isolates they are drawn in)."""
    return [without_isolates(n) for n in read_all(app, "bubbleName", limit=limit)]
