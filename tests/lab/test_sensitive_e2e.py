#!/usr/bin/env python3
"""Sensitive texts between two saved app instances on lab hosts.

A sends a text through the text sheet with "Sensitive — delete after 5
minutes" ticked. B shows it in the conversation and holds it in memory only
(no file, an empty path); when the clocks of both move on five minutes, the
text is gone on both sides and the records read deleted ("Sensitive text —
deleted"). A second sensitive text is cut short by B being killed within
its five minutes: at the next start B marks it deleted at once and keeps no
pending deletion."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, bubble_names, open_page, pair, send_text  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

FIVE_MINUTES_MS = 300000
DELETED = "Sensitive text — deleted"


class SensitiveE2E(AppE2E):
    tag = "sensitive"

    def test_sensitive_texts_vanish(self):
        self.in_lab(2, self.run_all)

    # -- checks ---------------------------------------------------------------

    def sensitive_record(self, app, peer, sent, exclude=(), timeout=30):
        """The sensitive record `app` keeps for a text sent to or received
        from `peer`, other than those at the times in `exclude`."""
        def find():
            for r in app.fact("sensitiveRecords", peer):
                if r["sent"] == sent and r["timeMs"] not in exclude:
                    return r
            return None
        return lab.wait_until(find, timeout=timeout, what=f"sensitive record on {peer}'s side")

    def record_at(self, app, peer, time_ms):
        return next(r for r in app.fact("sensitiveRecords", peer) if r["timeMs"] == time_ms)

    def assert_held(self, app, peer, record, text):
        self.assertEqual(record["filePath"], "")
        self.assertFalse(record["sensitiveDeleted"])
        self.assertEqual(app.fact("sensitiveContent", {"timeMs": record["timeMs"]}), text)
        self.assertIn(f"sdel_{record['timeMs']}", app.fact("sensitivePending"))

    def assert_gone(self, app, peer, time_ms):
        self.assertIsNone(app.fact("sensitiveContent", {"timeMs": time_ms}))
        self.assertTrue(self.record_at(app, peer, time_ms)["sensitiveDeleted"])
        self.assertNotIn(f"sdel_{time_ms}", app.fact("sensitivePending"))

    def no_text_files(self, app):
        folders = app.fact("saveFolders")
        for folder in (folders["files"], folders["media"]):
            if os.path.isdir(folder):
                self.assertEqual([e for e in os.listdir(folder) if e.startswith("text_")], [], folder)

    # -- the run --------------------------------------------------------------

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha)
        b_name, a_name = b.device_name(), a.device_name()

        pair(a, b, b_name, "classifySaved")
        open_page(a, f"savedOpenButton_{b_name}", b_name)

        # ---- A first text, deleted on both sides after five minutes.
        first = "PIN 4711 — für dich ✓"
        send_text(a, first, sensitive=True)
        lab.wait_until(lambda: a.read("statusText") == "Text sent!", timeout=30,
                       what=f"status 'Text sent!' (now {a.read('statusText')!r})")
        got = self.sensitive_record(b, a_name, sent=False)
        self.assert_held(b, a_name, got, first)
        mine = self.sensitive_record(a, b_name, sent=True)
        self.assert_held(a, b_name, mine, first)
        self.no_text_files(a)
        self.no_text_files(b)

        open_page(b, f"savedOpenButton_{a_name}", a_name)
        lab.wait_until(lambda: got["fileName"] in bubble_names(b), timeout=10, what="the text on B's page")
        self.grab("A", "sent")
        self.grab("B", "received")

        # Just before the five minutes nothing is gone; then both delete.
        now = b.fact("clock", {"advanceMs": 0})  # stops B's clock, so the next step is exact
        b.fact("clock", {"advanceMs": got["timeMs"] + FIVE_MINUTES_MS - 1 - now})
        self.assertEqual(b.fact("sensitiveContent", {"timeMs": got["timeMs"]}), first)
        b.fact("clock", {"advanceMs": 1})
        self.assert_gone(b, a_name, got["timeMs"])
        lab.wait_until(lambda: DELETED in bubble_names(b), timeout=10, what="B's bubble reads deleted")
        self.assertNotIn(got["fileName"], bubble_names(b))
        a.fact("clock", {"advanceMs": FIVE_MINUTES_MS})
        self.assert_gone(a, b_name, mine["timeMs"])
        lab.wait_until(lambda: DELETED in bubble_names(a), timeout=10, what="A's bubble reads deleted")
        self.grab("A", "deleted")
        self.grab("B", "deleted")

        # ---- A second text; B is killed within its five minutes.
        second = "one-time code 902113"
        send_text(a, second, sensitive=True)
        got2 = self.sensitive_record(b, a_name, sent=False, exclude={got["timeMs"]})
        self.assert_held(b, a_name, got2, second)
        b.proc.kill()
        b.proc.wait(timeout=10)

        b = self.apps["B"] = start_testhost(net, hb, env=net.app_env(b.root))
        self.assertEqual(b.device_name(), b_name)
        # Deleted at start-up, before anything shows it.
        self.assertEqual(b.fact("sensitivePending"), [])
        self.assertIsNone(b.fact("sensitiveContent", {"timeMs": got2["timeMs"]}))
        open_page(b, f"savedOpenButton_{a_name}", a_name)
        lab.wait_until(lambda: bubble_names(b).count(DELETED) == 2, timeout=10,
                       what=f"both texts deleted on B's page (now {bubble_names(b)})")
        for r in b.fact("sensitiveRecords", a_name):
            self.assertTrue(r["sensitiveDeleted"], r)
        self.grab("B", "restarted")


if __name__ == "__main__":
    lab.main()
