#!/usr/bin/env python3
"""A PDF sent smaller between two app instances on lab hosts.

A pairs with B by B's PIN and opens the conversation. A picks a three-page
PDF of scanned-looking pages: the file sheet shows "3 pages · {size}" and the
quality row starting at the stored default level ("Original" on a fresh
install). A taps "25%" and sends; B accepts. B receives a valid PDF
of three pages, smaller than the original, under the original name; A's
temporary copy is gone. A PDF that cannot be read is then picked at 25%:
nothing is offered to B and A's status line says why."""

import glob
import os
import random
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab_flows import AppE2E, open_page, pair, tap_until  # noqa: E402
from testhost_client import start_testhost  # noqa: E402


def write_scanned_pdf(path, pages, width=800, height=1131):
    """A PDF whose pages are grainy full-page RGB pictures (Flate), like a
    scan: large, and much smaller once its pages are JPEG at a low quality."""
    rnd = random.Random(5)
    objects = []  # (number, bytes)
    kids = []
    for p in range(pages):
        rows = []
        for y in range(height):
            base = 200 - (y * 80) // height
            row = bytearray()
            for x in range(width):
                g = rnd.randrange(48)
                row += bytes((min(255, base + g), min(255, base + g), min(255, base - 20 + g)))
            rows.append(bytes(row))
        raw = zlib.compress(b"".join(rows), 6)
        page_no, content_no, image_no = 3 + 3 * p, 4 + 3 * p, 5 + 3 * p
        kids.append(page_no)
        objects.append((page_no, (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] "
                                  f"/Resources << /XObject << /Im0 {image_no} 0 R >> >> "
                                  f"/Contents {content_no} 0 R >>").encode()))
        content = b"q 595.28 0 0 841.89 0 0 cm /Im0 Do Q"
        objects.append((content_no, b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"))
        objects.append((image_no, (f"<< /Type /XObject /Subtype /Image /Width {width} /Height {height} "
                                   f"/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode "
                                   f"/Length {len(raw)} >>\nstream\n").encode() + raw + b"\nendstream"))
    objects.append((1, b"<< /Type /Catalog /Pages 2 0 R >>"))
    objects.append((2, ("<< /Type /Pages /Kids [" + " ".join(f"{k} 0 R" for k in kids)
                        + f"] /Count {pages} >>").encode()))
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for number, body in objects:
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    size = max(offsets) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for number in range(1, size):
        out += b"%010d 00000 n \n" % offsets[number]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    with open(path, "wb") as f:
        f.write(out)
    return path


def page_objects(data):
    """Pages of a PDF as this app writes it (one "/Type /Page" per page)."""
    return data.count(b"/Type /Page ") + data.count(b"/Type /Page>>") + data.count(b"/Type /Page/")


class PdfE2E(AppE2E):
    tag = "pdf"

    def test_pdf_sent_smaller(self):
        self.in_lab(2, self.run_all)

    def wait_status(self, app, text, timeout=90):
        return lab.wait_until(lambda: app.read("statusText") == text, timeout=timeout,
                              what=f"status {text!r} (now {app.read('statusText')!r})")

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        a_tmp = net.tempdir("a-tmp")
        b = self.apps["B"] = start_testhost(net, hb)
        a = self.apps["A"] = start_testhost(net, ha, env={"TMPDIR": a_tmp})
        b_name, a_name = b.device_name(), a.device_name()
        files = net.tempdir("files")
        source = write_scanned_pdf(os.path.join(files, "scan.pdf"), 3)
        broken = os.path.join(files, "broken.pdf")
        with open(broken, "wb") as f:
            f.write(b"%PDF-1.4\nthis is not a document\n")

        pair(a, b, b_name, "classifyDecideLater")
        open_page(a, f"liveOpenButton_{b_name}", b_name)

        # The sheet: pages, size and the quality row.
        a.fact("pickFile", {"path": source})
        a.wait("fileSendSheet")
        size_label = a.read("fileSendSize")
        self.assertTrue(size_label.startswith("3 pages · "), size_label)
        self.assertEqual([a.read("fileSendQualityLabel", index=i) for i in range(4)],
                         ["Original", "75%", "50%", "25%"])
        self.assertTrue(a.read("fileSendQuality100", "selected"))
        a.tap("fileSendQuality25")
        lab.wait_until(lambda: a.read("fileSendQuality25", "selected") is True, timeout=5, what="25% chosen")
        self.grab("A", "sheet")
        tap_until(a, "fileSendButton", "fileSendSheet", visible=False)

        b.wait("fileRequestDialog", timeout_ms=60000)
        b.tap("fileRequestAccept")
        b.wait("fileRequestDialog", visible=False)
        self.wait_status(a, "Sent!")

        def received():
            for r in b.fact("history", a_name):
                if r["fileName"] == "scan.pdf" and not r["sent"] and not r["failed"]:
                    return r
            return None
        record = lab.wait_until(received, timeout=30, what="scan.pdf received")
        with open(record["filePath"], "rb") as f:
            got = f.read()
        self.assertTrue(got.startswith(b"%PDF-"), got[:16])
        self.assertTrue(got.rstrip().endswith(b"%%EOF"))
        self.assertEqual(page_objects(got), 3)
        self.assertLess(len(got), os.path.getsize(source) // 2)
        self.assertEqual(record["fileSize"], len(got))
        self.assertEqual(glob.glob(os.path.join(a_tmp, "ws2_*")), [])
        self.grab("A", "sent")
        self.grab("B", "received")

        # A PDF that cannot be rebuilt is not offered at all.
        a.fact("pickFile", {"path": broken})
        a.wait("fileSendSheet")
        self.assertEqual(a.read("fileSendSize"), a.read("fileSendSize").split(" · ")[-1])
        a.tap("fileSendQuality25")
        lab.wait_until(lambda: a.read("fileSendQuality25", "selected") is True, timeout=5, what="25% chosen")
        tap_until(a, "fileSendButton", "fileSendSheet", visible=False)
        self.wait_status(a, "Could not compress the PDF. The PDF could not be read.", timeout=30)
        self.assertEqual([r for r in b.fact("history", a_name) if r["fileName"] == "broken.pdf"], [])
        self.assertEqual(glob.glob(os.path.join(a_tmp, "ws2_*")), [])
        self.grab("A", "not_compressed")


if __name__ == "__main__":
    lab.main()
