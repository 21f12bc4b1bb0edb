#!/usr/bin/env python3
"""Photos, a video and a PDF made smaller on the way, between two app
instances on lab hosts, driven through their screens.

A is started with five photos (two of them stored sideways with an EXIF
orientation) and a video on its command line: the main page shows them as
the carried-files thumbnail. A pairs with B by PIN and both save each other;
once A's save question closes, B's conversation opens on A with the media
send sheet. The quality preview is opened from the first photo, 50 % is
chosen there and "Done" pressed; Send: B receives five smaller JPEGs, each
upright with the size the photo is seen at, and the byte-identical video,
in the sheet's order, under their own names. A's history points at the
user's own photos, and no prepared copy is left in A's temporary folder.
Last, A sends a PDF at 25 % through the file sheet: B receives a smaller,
valid PDF with the same number of pages."""

import hashlib
import os
import re
import shutil
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import lab_flows as flows  # noqa: E402
from lab_flows import AppE2E  # noqa: E402
from testhost_client import start_testhost  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


sha256 = lab.file_sha256

def jpeg_info(path):
    """(width, height, EXIF orientation or None) from a JPEG's headers."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8", f"{path} is not a JPEG"
    pos = 2
    orientation = None
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            raise AssertionError(f"{path}: no marker at {pos}")
        marker = data[pos + 1]
        if marker == 0xFF:
            pos += 1
            continue
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        segment = data[pos + 4:pos + 2 + length]
        if marker == 0xE1 and segment[:6] == b"Exif\x00\x00":
            orientation = exif_orientation(segment[6:])
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", segment[1:5])
            return width, height, orientation
        pos += 2 + length
    raise AssertionError(f"{path}: no frame header")


def exif_orientation(tiff):
    endian = "<" if tiff[:2] == b"II" else ">"
    ifd = struct.unpack(endian + "I", tiff[4:8])[0]
    count = struct.unpack(endian + "H", tiff[ifd:ifd + 2])[0]
    for i in range(count):
        entry = tiff[ifd + 2 + 12 * i:ifd + 14 + 12 * i]
        tag, _type, _n = struct.unpack(endian + "HHI", entry[:8])
        if tag == 0x0112:
            return struct.unpack(endian + "H", entry[8:10])[0]
    return None


def upright_size(path):
    width, height, orientation = jpeg_info(path)
    return (height, width) if orientation in (5, 6, 7, 8) else (width, height)


def write_pdf(path, pages, seed):
    """A PDF whose pages each hold a noisy, uncompressed RGB picture (so a
    page rebuilt as a JPEG is much smaller)."""
    w, h = 300, 400
    objects = []
    kids = []
    state = seed
    for p in range(pages):
        pixels = bytearray()
        for y in range(h):
            for x in range(w):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                n = state >> 27
                pixels += bytes(((x + n) & 0xFF, (y + p * 60 + n) & 0xFF, (x + y) & 0xFF))
        image_id = len(objects) + 3
        objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                       b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (w, h, len(pixels)) + bytes(pixels)
                       + b"\nendstream")
        content = b"q 216 0 0 288 0 0 cm /Im0 Do Q"
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        page_id = len(objects) + 3
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 216 288] /Contents %d 0 R "
                       b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (image_id + 1, image_id))
        kids.append(page_id)
    head = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(head + objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)
    return path


def pdf_pages(path):
    """The number of page objects; compressed object streams are opened."""
    with open(path, "rb") as f:
        data = f.read()
    count = len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", data))
    for m in re.finditer(rb"/Type\s*/ObjStm.*?stream\r?\n", data, re.S):
        end = data.find(b"endstream", m.end())
        try:
            count += len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", zlib.decompress(data[m.end():end])))
        except zlib.error:
            pass
    return count


class MediaE2E(AppE2E):
    tag = "media"

    def test_photos_video_and_pdf_made_smaller(self):
        self.in_lab(2, self.run_all)

    def run_all(self, net):
        ha, hb = net.host(1), net.host(2)
        files = net.tempdir("files")
        a_tmp = net.tempdir("a-tmp")
        sources = ["photo_landscape.jpg", "photo_exif_rotated.jpg", "photo_portrait.jpg",
                   "photo_exif_rotated.jpg", "photo_landscape.jpg"]
        photos = []
        for i, source in enumerate(sources, start=1):
            photos.append(shutil.copy(os.path.join(FIXTURES, source), os.path.join(files, f"IMG_{i:04d}.jpg")))
        video = os.path.join(files, "clip.mp4")
        with open(video, "wb") as f:
            f.write(hashlib.sha256(b"clip").digest() * (3 * 1024 * 1024 // 32))

        b = self.apps["B"] = start_testhost(net, hb)
        b_name = b.device_name()
        a = self.apps["A"] = flows.start_testhost_with_args(net, ha, photos + [video], env={"TMPDIR": a_tmp})
        a_name = a.device_name()

        # The files from the command line wait on A's main page.
        a.wait("carriedFileThumbnail", timeout_ms=10000)
        self.assertEqual(a.read("carriedBadgeText"), "+5")
        self.assertEqual(a.read("carriedCaption"), "Tap a device to send")
        self.grab("A", "carried")

        # Saved on both sides; once A's question closes, B's page opens with
        # the media sheet.
        flows.pair(a, b, b_name, "classifySaved")
        flows.page_settled(a, b_name)
        a.wait("mediaSendSheet", timeout_ms=10000)
        self.assertEqual(a.read("mediaSendTitle"), "6 items selected")
        self.assertEqual(a.fact("carriedFiles"), [])
        self.grab("A", "sheet")

        # The preview from the first photo: 50 %, then Done.
        flows.tap_until(a, "mediaThumbTap", "photoQualityPreview", visible=True)
        self.assertEqual(a.read("previewCounter"), "1 / 5")
        # A tap while the page is still coming in can be lost: tap again.
        for _ in range(5):
            a.tap("previewLevel_50")
            try:
                lab.wait_until(lambda: a.read("photoQualityPreview", "quality") == 50, timeout=3,
                               what="level 50 chosen")
                break
            except TimeoutError:
                continue
        lab.wait_until(lambda: a.read("photoQualityPreview", "quality") == 50
                       and not a.read("photoQualityPreview", "compressing"), timeout=20, what="preview at 50")
        self.grab("A", "preview")
        flows.tap_until(a, "previewDone", "photoQualityPreview", visible=False)
        self.assertIn("~", a.read("mediaSizeLabel"))

        flows.tap_until(a, "mediaSendButton", "mediaSendSheet", visible=False)
        flows.wait_status(a, "All 6 files sent!", timeout=120)
        self.grab("A", "sent")

        # Between two instances up to four files of a batch go at once, so
        # they may end in another order than picked: each arrives once.
        by_name = {r["fileName"]: r for r in flows.received_records(b, a_name, 6)}
        names = [os.path.basename(p) for p in photos] + ["clip.mp4"]
        self.assertEqual(sorted(by_name), sorted(names))
        records = [by_name[name] for name in names]
        for record, original in zip(records, photos):
            got = record["filePath"]
            width, height, orientation = jpeg_info(got)
            self.assertIn(orientation, (None, 1), got)
            self.assertEqual((width, height), upright_size(original), got)
            self.assertLess(os.path.getsize(got), os.path.getsize(original), got)
        self.assertEqual(sha256(records[5]["filePath"]), sha256(video))

        # A's history stands for the user's own files; nothing prepared stays.
        sent = [r for r in reversed(a.fact("history", b_name)) if r["sent"]]
        self.assertEqual(sorted(r["filePath"] for r in sent), sorted(photos + [video]))
        self.assertTrue(all(not r["failed"] for r in sent), sent)
        self.assertEqual([n for n in os.listdir(a_tmp) if n.startswith("ws2_")], [])
        self.grab("B", "received")

        # A PDF at 25 % through the file sheet.
        pdf = write_pdf(os.path.join(files, "scan.pdf"), 2, 7)
        a.fact("pickFile", {"path": pdf})
        a.wait("fileSendSheet")
        a.tap("fileSendQuality25")
        flows.tap_until(a, "fileSendButton", "fileSendSheet", visible=False)
        flows.wait_status(a, "Sent!", timeout=120)
        record = lab.wait_until(
            lambda: next((r for r in b.fact("history", a_name) if r["fileName"] == "scan.pdf" and not r["sent"]),
                         None),
            timeout=60, what="scan.pdf received")
        with open(record["filePath"], "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        self.assertLess(os.path.getsize(record["filePath"]), os.path.getsize(pdf))
        self.assertEqual(pdf_pages(record["filePath"]), 2)
        self.assertEqual([n for n in os.listdir(a_tmp) if n.startswith("ws2_")], [])


if __name__ == "__main__":
    lab.main()
