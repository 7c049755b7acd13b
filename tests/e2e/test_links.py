#!/usr/bin/env python3
"""The links quillshare-server prints: the friend's link as a QR code in the
terminal (--qr), read back by a QR reader (zbarimg) from an image made of the
printed half blocks; and a global IPv6 address, which needs no router, given
as an internet link after the links on this network, in a network namespace
the test makes and removes.

Usage: test_links.py PATH-TO-quillshare-server
"""
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import need  # noqa: E402

SERVER = None
PASSWORD = "Open Sesame"
QR_HEADING = "QR code of "
# Each character is two modules, one above the other: the ink is dark.
HALF_BLOCKS = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}


def png(rows, path, scale=6, border=8):
    """Writes rows of 0 (light) and 1 (dark) as a grey PNG file, `scale`
    pixels a module, with a light border of `border` modules."""
    width = len(rows[0]) + 2 * border
    pixels = [[0] * width] * border + [[0] * border + row + [0] * border for row in rows] + [[0] * width] * border
    raw = b""
    for row in pixels:
        line = bytes(0 if dark else 255 for dark in row for _ in range(scale))
        raw += (b"\0" + line) * scale

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width * scale, len(pixels) * scale,
                                                                    8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def decode_half_blocks(lines, folder):
    """What zbarimg reads from the printed code (lines of half blocks)."""
    rows = []
    for line in lines:
        pairs = [HALF_BLOCKS[ch] for ch in line]
        rows.append([upper for upper, _ in pairs])
        rows.append([lower for _, lower in pairs])
    path = os.path.join(folder, "qr.png")
    png(rows, path)
    out = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class Server:
    """A quillshare-server (under `prefix`, e.g. `ip netns exec NS`), its
    output read line by line with a time limit, stopped by its PID."""

    def __init__(self, share, *extra, prefix=(), address="127.0.0.1"):
        self.proc = subprocess.Popen(
            [*prefix, SERVER, "--dir", share, "--password", PASSWORD, "--port", "0", "--address", address, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""

    def lines_until_quiet(self, quiet=1.5, limit=20):
        """Every line printed until nothing more comes for `quiet` seconds."""
        lines, deadline = [], time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], quiet)
            if not ready:
                break
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                break
            self.pending += data
            *complete, self.pending = self.pending.split(b"\n")
            lines += [line.decode("utf-8", "replace") for line in complete]
        return lines

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()


def qr_block(lines):
    """The link the heading names and the lines of the code under it."""
    heading = next(i for i, line in enumerate(lines) if line.startswith(QR_HEADING))
    link = lines[heading][len(QR_HEADING):].rstrip(":")
    code = []
    for line in lines[heading + 1:]:
        if not line or any(ch not in HALF_BLOCKS for ch in line):
            break
        code.append(line)
    return link, code


class QrTest(unittest.TestCase):
    def setUp(self):
        need("zbarimg")
        self.tmp = tempfile.mkdtemp(prefix="quill-links-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_the_printed_code_reads_as_the_friends_link(self):
        # The web link first when the folder is on the web; else the FTP link.
        for extra, scheme in ((["--http-port", "0"], "http://127.0.0.1:"), ([], "ftp://127.0.0.1:")):
            with self.subTest(scheme=scheme):
                server = Server(self.tmp, "--qr", "--tls", "off", *extra)
                try:
                    lines = server.lines_until_quiet()
                finally:
                    server.stop()
                self.assertTrue(lines[0].startswith("ftp://127.0.0.1:"), lines)  # the links come first
                link, code = qr_block(lines)
                self.assertTrue(link.startswith(scheme), lines)
                self.assertIn(link, lines[:2])
                self.assertGreater(len(code), 10, lines)
                self.assertEqual(decode_half_blocks(code, self.tmp), link)

    def test_without_qr_no_code_is_printed(self):
        server = Server(self.tmp, "--tls", "off")
        try:
            lines = server.lines_until_quiet(quiet=1.0)
        finally:
            server.stop()
        self.assertFalse(any(line.startswith(QR_HEADING) for line in lines), lines)


class GlobalIPv6Test(unittest.TestCase):
    """A namespace with a private IPv4 address and a global IPv6 one: the
    server on every address lists the IPv6 link as an internet link, after
    the links on this network, which it marks as working there only; a
    client in the namespace is served through it."""

    LAN = "192.168.77.10"
    GLOBAL = "2a01:4f8:77::10"

    def setUp(self):
        need("ip", "curl", "zbarimg")
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        self.ns = "quill-links-%d" % os.getpid()
        self.tmp = tempfile.mkdtemp(prefix="quill-links-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.ns], capture_output=True, timeout=20)
        for cmd in (["netns", "add", self.ns],
                    ["-n", self.ns, "link", "set", "lo", "up"],
                    ["-n", self.ns, "link", "add", "home0", "type", "veth", "peer", "name", "home1"],
                    ["-n", self.ns, "addr", "add", self.LAN + "/24", "dev", "home0"],
                    ["-n", self.ns, "addr", "add", self.GLOBAL + "/64", "dev", "home0", "nodad"],
                    ["-n", self.ns, "link", "set", "home1", "up"],
                    ["-n", self.ns, "link", "set", "home0", "up"]):
            done = subprocess.run(["ip", *cmd], capture_output=True, text=True, timeout=20)
            if done.returncode != 0:
                self.skipTest("cannot make the namespace: " + done.stderr.strip())

    def test_a_global_ipv6_address_is_an_internet_link(self):
        with open(os.path.join(self.tmp, "hello.txt"), "w") as f:
            f.write("hello from home\n")
        server = Server(self.tmp, "--qr", "--tls", "off", "--http-port", "0",
                        prefix=("ip", "netns", "exec", self.ns), address="::")
        try:
            lines = server.lines_until_quiet()
            ftp_lan = next(line for line in lines if line.startswith("ftp://"))
            port = ftp_lan.rsplit(":", 1)[1]
            web_port = next(line for line in lines if line.startswith("http://")).rstrip("/").rsplit(":", 1)[1]
            self.assertEqual(lines[:5], [
                "ftp://%s:%s" % (self.LAN, port),
                "http://%s:%s/" % (self.LAN, web_port),
                "The links above work on this network only.",
                "From the internet:",
                "ftp://[%s]:%s" % (self.GLOBAL, port),
            ], lines)
            internet_web = "http://[%s]:%s/" % (self.GLOBAL, web_port)
            self.assertEqual(lines[5], internet_web)
            # The friend's link is the internet one, web first.
            link, code = qr_block(lines)
            self.assertEqual(link, internet_web)
            self.assertEqual(decode_half_blocks(code, self.tmp), internet_web)
            # And it serves: a client in the namespace fetches through it.
            got = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-sS", "--max-time", "10", "-g",
                                  "--user", "friend:" + PASSWORD,
                                  "ftp://[%s]:%s/hello.txt" % (self.GLOBAL, port)],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(got.stdout, "hello from home\n", got.stderr)
        finally:
            server.stop()


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
