"""Steps that several end-to-end tests take through the app's screens:
starting a test host with command-line arguments, pairing two instances by
PIN, opening and closing conversation pages, tapping until a sheet moves,
waiting for a status line and for received files.

    a = start_testhost_with_args(net, net.host(1), ["/path/photo.jpg"])
    pair(a, b, b_name, "classifySaved")
"""

import os
import subprocess

import lab
from testhost_client import TestHost, TestHostError, testhost_binary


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
