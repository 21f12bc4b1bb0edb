#!/usr/bin/env python3
"""A stranger on the network cannot pass for a saved device.

A and B pair through their screens and save each other as "My Device"; both
derive the same pairing secret and keep it wrapped under a 0600 key file.
C is a forger that knows every name and address (it reads the "/discover"
answers). It reconnects to B as A without a proof and with a made-up one,
offers and pushes files in A's name (plain and with a nonce), and sends B
every presence notice in A's name. Nothing reaches B's folders, B's saved
devices and history stay as they were and no dialog opens. Then A sends B a
file and a text, both arrive, and A shows B online."""

import base64
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, send_text, tap_until, wait_status  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

PORT = 4569
DIALOGS = ("fileRequestDialog", "timeAdjustDialog", "disconnectDialog", "pinDialog", "classifyDialog")


def folder_entries(folders):
    out = {}
    for kind in ("files", "media"):
        folder = folders[kind]
        out[kind] = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return out


class ForgerE2E(AppE2E):
    tag = "forger"

    def test_forger_changes_nothing(self):
        self.in_lab(3, self.run_all)

    def post(self, forger, target, path, body=b"", headers=None):
        h = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("content-type", "application/json")
        return forger.http_request("POST", f"http://{target}:{PORT}{path}", body=body, headers=h)

    def state_of(self, app, peer):
        return {
            "saved": app.fact("trustedDevices"),
            "history": app.fact("history", peer),
            "folders": folder_entries(app.fact("saveFolders")),
        }

    def run_all(self, net):
        ha, hb, hc = net.host(1), net.host(2), net.host(3)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        a_name, b_name = a.device_name(), b.device_name()

        # ---- A and B pair through their screens and save each other.
        pair(a, b, b_name, "classifyMyDevice")
        a.wait(f"savedTile_{b_name}", timeout_ms=10000)
        b.wait(f"savedTile_{a_name}", timeout_ms=10000)
        secrets_a = {s["name"]: s for s in a.fact("pairingSecrets")}
        secrets_b = {s["name"]: s for s in b.fact("pairingSecrets")}
        self.assertTrue(secrets_a[b_name]["usable"] and secrets_b[a_name]["usable"], (secrets_a, secrets_b))
        self.assertEqual(secrets_a[b_name]["fingerprint"], secrets_b[a_name]["fingerprint"])
        self.assertEqual(secrets_b[a_name]["lastIp"], ha.ip)
        for app in (a, b):
            key_file = app.fact("wrapKeyFile")
            self.assertTrue(key_file["exists"], key_file)
            self.assertEqual(key_file["mode"], "600", key_file)

        # ---- C learns names and addresses from the discovery answers.
        found = {}
        for host in (ha, hb):
            r = hc.http_get(f"http://{host.ip}:{PORT}/discover")
            self.assertEqual(r.status, 200, r)
            found[r.json()["name"]] = host.ip
        self.assertEqual(found, {a_name: ha.ip, b_name: hb.ip})

        before = self.state_of(b, a_name)
        self.grab("B", "before_forger")

        # ---- C reconnects to B as A: refused like a stranger, with no proof
        #      or a made-up one, whichever address it claims.
        fake_key = base64.b64encode(os.urandom(32)).decode()
        for claimed_ip in (hc.ip, ha.ip):
            for proof in (None, base64.b64encode(os.urandom(32)).decode()):
                body = {"senderName": a_name, "senderIP": claimed_ip, "pubKey": fake_key,
                        "platform": "linux", "senderTrustType": "mydevice"}
                if proof:
                    body["proof"] = proof
                r = self.post(hc, hb.ip, "/connect-trusted", body)
                self.assertEqual((r.status, r.body), (403, b"not_trusted"), (claimed_ip, bool(proof)))

        # ---- Files in A's name: refused before any dialog; payloads pushed
        #      without an offer, plain or with a nonce, store nothing.
        offer = {"fileName": "evil.exe", "fileSize": 12, "senderName": a_name}
        r = self.post(hc, hb.ip, "/filerequest", offer)
        self.assertEqual(r.status, 403, r)
        nonce = base64.b64encode(os.urandom(12)).decode()
        for extra in ({}, {"x-nonce": nonce}):
            headers = {"content-type": "application/octet-stream", "x-filename": "evil.exe", "x-sender-ip": ha.ip}
            headers.update(extra)
            r = self.post(hc, hb.ip, "/receive", b"MZ-not-a-gift", headers)
            self.assertEqual(r.status, 403, (extra, r))

        # ---- Presence in A's name: every notice is answered "ok" and ignored.
        notices = [
            ("/nameupdate", {"name": "Hijacked"}, None),
            ("/demote-trust", {"deviceName": a_name}, None),
            ("/disconnect", b"", {"x-from-ip": ha.ip}),
            ("/disconnect", b"", {"x-from-ip": hc.ip}),
            ("/settings", {"minutes": 240, "senderName": a_name, "senderIP": ha.ip}, None),
            ("/settings", {"minutes": 240, "senderName": a_name, "senderIP": hc.ip}, None),
            ("/announce", {"fromName": a_name, "fromIp": hc.ip, "platform": "windows"}, None),
            ("/announce", {"fromName": a_name, "fromIp": ha.ip, "platform": "windows"}, None),
        ]
        for path, body, headers in notices:
            r = self.post(hc, hb.ip, path, body, headers)
            self.assertEqual((r.status, r.body), (200, b"ok"), (path, body))

        # Nothing happened on B: same saved records (name, lastIp, secret),
        # same history, nothing in its folders, no dialog.
        time.sleep(1.5)
        self.assertEqual(self.state_of(b, a_name), before)
        self.assertEqual(b.fact("history", "Hijacked"), [])
        names = b.names()
        for dialog in DIALOGS:
            self.assertNotIn(dialog, names)
        self.assertEqual({s["name"]: s for s in b.fact("pairingSecrets")}, secrets_b)
        self.grab("B", "after_forger")

        # ---- The real A still reaches B: a file and a text arrive.
        open_page(a, f"savedOpenButton_{b_name}", b_name)
        files = net.tempdir("files")
        path = os.path.join(files, "real.bin")
        content = hashlib.sha256(b"real").digest() * 4096
        with open(path, "wb") as f:
            f.write(content)
        a.fact("pickFile", {"path": path})
        a.wait("fileSendSheet")
        tap_until(a, "fileSendButton", "fileSendSheet", visible=False)
        wait_status(a, "Sent!")
        record = lab.wait_until(
            lambda: next((r for r in b.fact("history", a_name)
                          if r["fileName"] == "real.bin" and not r["sent"] and not r["failed"]), None),
            timeout=30, what="real.bin received on B")
        with open(record["filePath"], "rb") as f:
            self.assertEqual(f.read(), content)
        send_text(a, "still me")
        wait_status(a, "Text sent!")
        lab.wait_until(
            lambda: any(r["fileName"].startswith("text_") and not r["sent"] and not r["failed"]
                        for r in b.fact("history", a_name)),
            timeout=30, what="text received on B")
        self.assertNotIn("evil.exe", folder_entries(b.fact("saveFolders"))["files"])
        a.tap("backButton")
        a.wait("connectionPage", visible=False)
        lab.wait_until(lambda: a.read(f"savedOpenButton_{b_name}") == "Open", timeout=30,
                       what="B online on A")
        self.grab("A", "b_online_after_forger")


if __name__ == "__main__":
    lab.main()
