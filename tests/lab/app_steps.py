"""Steps that drive app instances through their screens, shared by lab tests.

Each takes TestHost objects (testhost_client.py) and waits with bounds."""

import lab
from testhost_client import TestHostError


def pair(a, b, b_name, choice):
    """A pairs with B by B's PIN (B in receive mode, as it starts with no
    saved device); both answer the save question with ``choice``
    ("classifySaved", "classifyMyDevice" or "classifyDecideLater")."""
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


def open_page(app, button, peer_name):
    """Taps ``button`` and waits for the conversation with ``peer_name``."""
    app.wait(button, timeout_ms=30000)
    app.tap(button)
    app.wait("connectionPage")
    lab.wait_until(lambda: app.read("connectionTitle") == peer_name, timeout=10,
                   what=f"conversation with {peer_name}")
    # Taps during the push transition do not reach the page.
    lab.wait_until(lambda: not app.read("pageStack", "busy"), timeout=10, what="page pushed")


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


def bubble_names(app, limit=50):
    """The first line of every bubble on the open conversation page."""
    out = []
    for i in range(limit):
        try:
            out.append(app.read("bubbleName", index=i))
        except TestHostError:
            break
    return out
