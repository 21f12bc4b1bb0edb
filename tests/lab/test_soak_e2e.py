#!/usr/bin/env python3
"""Two minutes of bench/soak.py with a fixed seed: two saved app instances
on lab hosts send files and texts both ways through their conversation pages
while either side is killed and restarted, a link is cut and a save folder
turns read-only. Fails when the soak reports a broken invariant (a send
recorded as sent missing or different on its receiver, a file without a
record, a record without its file, a temporary file left behind, a damaged
preferences store); its full output is printed either way."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "soak.py")
DURATION_S = 120
SEED = 4242


class SoakE2E(unittest.TestCase):
    def test_two_minute_soak(self):
        r = subprocess.run([sys.executable, SOAK, "--build", lab.BUILD_DIR, "--duration", str(DURATION_S),
                            "--seed", str(SEED)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(r.stdout, flush=True)
        self.assertNotEqual(r.returncode, lab.SKIP_EXIT_CODE, "the lab went away between the check and the soak")
        self.assertEqual(r.returncode, 0, f"soak with seed {SEED} broke an invariant (see its output above)")
        self.assertIn("invariant violations    0", r.stdout)


if __name__ == "__main__":
    lab.main()
