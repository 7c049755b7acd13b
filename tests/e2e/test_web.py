#!/usr/bin/env python3
"""Web access of quillshare-server, driven by curl and raw sockets on loopback.

Usage: test_web.py PATH-TO-quillshare-server
"""
import ftplib
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib
import io

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import need  # noqa: E402
from web_support import PASSWORD, WebServer, snapshot  # noqa: E402

SERVER = None


def setUpModule():
    need("curl")


def curl(*args, auth=True, timeout=20):
    """Runs curl; returns (status code, headers text, body bytes)."""
    cmd = ["curl", "-s", "-S", "--max-time", str(timeout), "-D", "-", "-o", "-"]
    if auth:
        cmd += ["-u", "visitor:" + PASSWORD]
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=timeout + 5).stdout
    # The last header block (after any 100 Continue, and a 401 that --digest answered) and the body.
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100") or (head.startswith(b"HTTP/1.1 401") and body.startswith(b"HTTP/1.1 ")):
        head, _, body = body.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode("latin-1"), body


def header(headers, name):
    m = re.search(r"^%s:\s*(.*?)\r?$" % re.escape(name), headers, re.I | re.M)
    return m.group(1) if m else None


def headers_named(headers, name):
    return re.findall(r"^%s:\s*(.*?)\r?$" % re.escape(name), headers, re.I | re.M)


EVERY_METHOD = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE",
                "LOCK", "UNLOCK"}


def allowed(headers):
    """The methods the Allow headers list, as a set (their order means nothing)."""
    return {m.strip() for line in headers_named(headers, "Allow") for m in line.split(",") if m.strip()}


def digest_challenge(url, algorithm):
    """The nonce a 401 offers with `algorithm`, and whether it is marked stale."""
    _, headers, _ = curl(url, auth=False)
    for offer in headers_named(headers, "WWW-Authenticate"):
        if offer.startswith("Digest") and "algorithm=%s," % algorithm in offer:
            return re.search(r'nonce="([^"]+)"', offer).group(1)
    raise AssertionError("no Digest %s offer in %r" % (algorithm, headers))


def digest_authorization(algorithm, nonce, method, uri, user, password, nc=1):
    """An Authorization header answering `nonce` as a client does (qop auth)."""
    import hashlib

    def h(text):
        return hashlib.new("md5" if algorithm == "MD5" else "sha256", text.encode()).hexdigest()
    count, cnonce = "%08x" % nc, "c%d" % nc
    answer = h(":".join([h(":".join([user, "Quillshare", password])), nonce, count, cnonce, "auth",
                         h(method + ":" + uri)]))
    return ('Digest username="%s", realm="Quillshare", nonce="%s", uri="%s", algorithm=%s, qop=auth, nc=%s, '
            'cnonce="%s", response="%s"' % (user, nonce, uri, algorithm, count, cnonce, answer))


def raw_request(port, data, read=True, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b""
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            got += chunk
            if b"\r\n\r\n" in got:
                break
        return got


class WebTest(unittest.TestCase):
    rights = "all"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quill-web-")
        self.share = os.path.join(self.tmp, "share")
        os.makedirs(os.path.join(self.share, "sub", "deeper"))
        with open(os.path.join(self.tmp, "secret.txt"), "w") as f:
            f.write("outside")
        self.data = bytes(range(256)) * 4096  # 1 MiB
        with open(os.path.join(self.share, "sub", "data.bin"), "wb") as f:
            f.write(self.data)
        with open(os.path.join(self.share, "a & <b>.txt"), "w") as f:
            f.write("hello\n")
        self.server = WebServer(SERVER, self.share, "--allow", self.rights)
        self.url = self.server.url

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class ReadingTest(WebTest):
    def test_password_is_asked_and_checked(self):
        status, headers, _ = curl(self.url + "/", auth=False)
        self.assertEqual(status, 401)
        # Digest (SHA-256, then MD5) beside Basic on plain HTTP: each client takes the strongest it knows.
        offered = [re.sub(r' nonce="[0-9a-f]{32}"', " nonce=N", c) for c in headers_named(headers, "WWW-Authenticate")]
        self.assertEqual(offered, ['Digest realm="Quillshare", qop="auth", algorithm=SHA-256, nonce=N',
                                   'Digest realm="Quillshare", qop="auth", algorithm=MD5, nonce=N',
                                   'Basic realm="Quillshare"'])
        status, _, body = curl(self.url + "/")
        self.assertEqual(status, 200)
        self.assertIn(b"sub/", body)

    def test_folder_page_escapes_names_and_sorts_folders_first(self):
        status, headers, body = curl(self.url + "/?sort=size&order=desc")
        page = body.decode()
        self.assertEqual(status, 200)
        self.assertIn("a &amp; &lt;b&gt;.txt", page)
        self.assertIn('href="a%20%26%20%3Cb%3E.txt"', page)
        self.assertNotIn("<b>", page)
        self.assertLess(page.index("sub/"), page.index("a &amp;"))
        self.assertIn('name="viewport"', page)
        self.assertIn("script-src 'self'", header(headers, "Content-Security-Policy"))
        status, _, body = curl(self.url + "/sub/")
        self.assertIn(b'href="/sub/">sub</a>', body)  # the breadcrumb

    def test_folder_downloads_as_one_zip(self):
        sub = os.path.join(self.share, "sub")
        with open(os.path.join(sub, "deeper", "Grüße 日本.txt"), "wb") as f:
            f.write("ünïcödé\n".encode())
        open(os.path.join(sub, "deeper", "empty"), "wb").close()
        os.symlink(os.path.join(self.tmp, "secret.txt"), os.path.join(sub, "out.txt"))
        os.symlink(self.tmp, os.path.join(sub, "outdir"))
        os.symlink("data.bin", os.path.join(sub, "inside.bin"))
        expected = {os.path.join("sub", k): v for k, v in snapshot(sub).items()}
        del expected[os.path.join("sub", "out.txt")]  # a link that leads out of the share
        self.assertFalse(any(k.startswith(os.path.join("sub", "outdir")) for k in expected))

        status, _, page = curl(self.url + "/sub/")
        self.assertIn(b'<form method="get" action="./"><p><button class="link" name="zip" value="1">', page)
        status, headers, body = curl(self.url + "/sub/?zip=1")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Type"), "application/zip")
        self.assertIn('attachment; filename="sub.zip"', header(headers, "Content-Disposition"))
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertIsNone(z.testzip())
            got = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
            self.assertIn("sub/deeper/", z.namelist())
        self.assertEqual(sorted(got), sorted(expected))
        self.assertEqual(got, expected)

        # The share's root is named after the shared folder, and holds the rest too.
        status, headers, body = curl(self.url + "/?zip=1")
        self.assertIn('filename="share.zip"', header(headers, "Content-Disposition"))
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.read("share/a & <b>.txt"), b"hello\n")
            self.assertEqual(z.read("share/sub/data.bin"), self.data)

        # A visitor that leaves after the first bytes costs the server nothing lasting.
        reply = raw_request(self.server.port, b"GET /?zip=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                            + self._basic() + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:40])
        self.assertEqual(curl(self.url + "/sub/?zip=1")[0], 200)

    def test_range_resume_head_and_validators(self):
        file_url = self.url + "/sub/data.bin"
        status, headers, body = curl("-r", "1000-1999", file_url)
        self.assertEqual((status, body), (206, self.data[1000:2000]))
        self.assertEqual(header(headers, "Content-Range"), "bytes 1000-1999/%d" % len(self.data))
        status, _, body = curl("-r", "-10", file_url)
        self.assertEqual((status, body), (206, self.data[-10:]))
        status, headers, _ = curl("-r", "%d-" % (len(self.data) + 5), file_url)
        self.assertEqual(status, 416)
        self.assertEqual(header(headers, "Content-Range"), "bytes */%d" % len(self.data))

        # Resume: half of the file on disk, curl -C - fetches the rest.
        part = os.path.join(self.tmp, "part.bin")
        with open(part, "wb") as f:
            f.write(self.data[:300000])
        subprocess.run(["curl", "-s", "-u", "v:" + PASSWORD, "-C", "-", "-o", part, file_url],
                       check=True, timeout=30)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), self.data)

        status, headers, _ = curl("-I", file_url)
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Length"), str(len(self.data)))
        self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
        self.assertIn("sandbox", header(headers, "Content-Security-Policy"))
        etag, modified = header(headers, "ETag"), header(headers, "Last-Modified")
        self.assertEqual(curl("-H", "If-None-Match: " + etag, file_url)[0], 304)
        self.assertEqual(curl("-H", "If-Modified-Since: " + modified, file_url)[0], 304)
        self.assertEqual(curl("-H", 'If-None-Match: "other"', file_url)[0], 200)
        # If-Range with an old validator: the whole file, not the range.
        status, _, body = curl("-r", "0-9", "-H", 'If-Range: "old"', file_url)
        self.assertEqual((status, len(body)), (200, len(self.data)))
        status, headers, _ = curl(self.url + "/a%20%26%20%3Cb%3E.txt?download=1")
        self.assertTrue(header(headers, "Content-Disposition").startswith("attachment"))

    def test_every_traversal_spelling_is_refused(self):
        spellings = [
            "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/sub/..%2f..%2fsecret.txt",
            "/sub%2f..%2f..%2fsecret.txt", "/..%5csecret.txt", "/sub\\..\\..\\secret.txt",
            "/a%00.txt", "/%zz", "/" + "n" * 300, "/sub/./data.bin", "/.%2e/secret.txt",
        ]
        for spelling in spellings:
            with self.subTest(spelling=spelling):
                status, _, body = curl("--path-as-is", self.url + spelling)
                self.assertIn(status, (400, 403, 404))
                self.assertNotIn(b"outside", body)
        # The raw request line, as no client would normalise it.
        answer = raw_request(self.server.port, b"GET /../../secret.txt HTTP/1.1\r\nHost: x\r\n"
                             b"Authorization: Basic " + self._basic() + b"\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 403"), answer[:40])
        self.assertIsNotNone(self.server.wait_line(lambda l: "path refused" in l))

    def test_oversized_headers_are_refused(self):
        status, _, _ = curl("-H", "X-Big: " + "b" * 100000, self.url + "/")
        self.assertIn(status, (400, 413, 431))
        self.assertEqual(curl(self.url + "/")[0], 200)  # the server goes on

    def test_wrong_passwords_are_throttled_and_count_with_ftp(self):
        started = time.monotonic()
        status, _, _ = curl("-u", "v:wrong", self.url + "/", auth=False)
        self.assertEqual(status, 401)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)  # the delay, not a speed figure
        for _ in range(10):
            curl("-u", "v:wrong", self.url + "/", auth=False)
        self.assertIsNotNone(self.server.wait_line(lambda l: "blocked for a minute" in l))
        # Blocked on the web, even with the password, and on FTP.
        self.assertEqual(curl(self.url + "/")[0], 429)
        with socket.create_connection(("127.0.0.1", self.server.ftp_port), timeout=5) as s:
            self.assertTrue(s.recv(200).startswith(b"421 Too many failed logins"))

    def _basic(self):
        import base64
        return base64.b64encode(("v:" + PASSWORD).encode())


def sparse_crc32(fd, start, length):
    """The CRC-32 of a stretch of a sparse file, its holes taken as zeros
    without reading them (reading 4 GiB of holes fills the page cache)."""
    zeros, crc, pos, end = memoryview(bytes(16 << 20)), 0, start, start + length
    while pos < end:
        try:
            data = min(os.lseek(fd, pos, os.SEEK_DATA), end)
        except OSError:  # no data up to the end of the file
            data = end
        while pos < data:
            n = min(data - pos, len(zeros))
            crc, pos = zlib.crc32(zeros[:n], crc), pos + n
        hole = min(os.lseek(fd, pos, os.SEEK_HOLE), end) if pos < end else end
        crc, pos = zlib.crc32(os.pread(fd, hole - pos, pos), crc), hole
    return crc


class FileManagerTest(WebTest):
    """What mounting clients ask before and while they log in: OPTIONS, Digest."""

    def test_options_answers_without_credentials_and_the_same_for_any_path(self):
        answers = []
        for path in ("/", "/sub/data.bin", "/no/such/file", "/../x"):
            status, headers, body = curl("--path-as-is", "-X", "OPTIONS", self.url + path, auth=False)
            self.assertEqual((status, body), (200, b""), path)
            answers.append((header(headers, "DAV"), header(headers, "MS-Author-Via"), allowed(headers)))
        self.assertEqual(answers[0], ("1, 2", "DAV", EVERY_METHOD))
        self.assertEqual(answers, answers[:1] * len(answers))

    def test_every_405_says_what_is_allowed(self):
        with open(os.path.join(self.tmp, "up.bin"), "wb") as f:
            f.write(b"x")
        for args, allow in [(("-T", os.path.join(self.tmp, "up.bin"), self.url + "/.quill/app.js"),
                             {"OPTIONS", "GET", "HEAD"}),
                            (("-F", "a=b", self.url + "/sub/data.bin"), EVERY_METHOD - {"POST"}),
                            (("-X", "BREW", self.url + "/"), EVERY_METHOD)]:
            status, headers, _ = curl(*args)
            self.assertEqual((status, allowed(headers)), (405, allow), args)

    def test_digest_with_any_user_name_both_algorithms_and_no_replay(self):
        # curl as a client does it: the challenge, then the answer.
        for user in ("anyname", "Jäsøn Doe"):
            status, _, body = curl("--digest", "-u", user + ":" + PASSWORD, self.url + "/sub/data.bin", auth=False)
            self.assertTrue((status, body == self.data) == (200, True), user)
        status, headers, _ = curl("--digest", "-u", "anyname:" + PASSWORD, "-X", "PROPFIND", "-H", "Depth: 1",
                                  self.url + "/sub/", auth=False)
        self.assertTrue(status == 207 or (status == 405 and "PROPFIND" in header(headers, "Allow")), headers)
        for algorithm in ("SHA-256", "MD5"):
            with self.subTest(algorithm=algorithm):
                nonce = digest_challenge(self.url + "/", algorithm)
                answer = digest_authorization(algorithm, nonce, "GET", "/sub/", "someone", PASSWORD)
                status, _, body = curl("-H", "Authorization: " + answer, self.url + "/sub/", auth=False)
                self.assertEqual(status, 200)
                self.assertIn(b"data.bin", body)
                # The same request again is a replay: asked again, stale, at once (no failure counted).
                started = time.monotonic()
                status, headers, _ = curl("-H", "Authorization: " + answer, self.url + "/sub/", auth=False)
                self.assertEqual(status, 401)
                self.assertLess(time.monotonic() - started, 0.9)
                self.assertIn("stale=true", headers_named(headers, "WWW-Authenticate")[0])
                # A later count of the same nonce is a new request.
                answer = digest_authorization(algorithm, nonce, "GET", "/sub/", "someone", PASSWORD, nc=2)
                self.assertEqual(curl("-H", "Authorization: " + answer, self.url + "/sub/", auth=False)[0], 200)
        self.assertFalse(any("blocked" in line for line in self.server.lines))

    def test_wrong_digest_passwords_lock_the_address_out_as_basic_ones_do(self):
        import concurrent.futures
        nonce = digest_challenge(self.url + "/", "SHA-256")

        def wrong(n):
            answer = digest_authorization("SHA-256", nonce, "GET", "/", "v", "wrong", nc=n)
            started = time.monotonic()
            status = curl("-H", "Authorization: " + answer, self.url + "/", auth=False)[0]
            return status, time.monotonic() - started
        with concurrent.futures.ThreadPoolExecutor(11) as pool:
            tries = list(pool.map(wrong, range(1, 12)))
        self.assertTrue(all(status == 401 and took >= 0.9 for status, took in tries), tries)
        self.assertIsNotNone(self.server.wait_line(lambda l: "blocked for a minute" in l))
        # Blocked on the web, with either scheme and the password, and on FTP.
        self.assertEqual(curl(self.url + "/")[0], 429)
        self.assertEqual(curl("--digest", "-u", "v:" + PASSWORD, self.url + "/", auth=False)[0], 429)
        with socket.create_connection(("127.0.0.1", self.server.ftp_port), timeout=5) as s:
            self.assertTrue(s.recv(200).startswith(b"421 Too many failed logins"))


class LargeZipTest(WebTest):
    def test_a_file_over_4_gib_zips_with_64_bit_sizes_and_crc(self):
        big = os.path.join(self.share, "big")
        os.makedirs(big)
        size = (4 << 30) + 12345  # past every 32-bit field
        with open(os.path.join(big, "zeros.bin"), "wb") as f:
            f.truncate(size)  # sparse: no disk
        with open(os.path.join(big, "small.txt"), "wb") as f:
            f.write(b"small\n")
        # The archive lands in a sparse file as well: runs of zeros are
        # skipped over, only the headers and the small file are written.
        path = os.path.join(self.tmp, "big.zip")
        cmd = ["curl", "-s", "-S", "--max-time", "240", "-u", "visitor:" + PASSWORD, self.url + "/big/?zip=1"]
        zeros, real = bytes(1 << 20), 0
        with subprocess.Popen(cmd, stdout=subprocess.PIPE) as p, open(path, "wb") as out:
            while chunk := p.stdout.read(len(zeros)):
                if chunk == zeros[: len(chunk)]:
                    out.seek(len(chunk), os.SEEK_CUR)
                    continue
                real += len(chunk)
                if real > 64 << 20:  # not zeros: keep the disk from filling
                    p.kill()
                    self.fail("the archive holds more than headers and zeros")
                out.write(chunk)
            out.truncate()
        self.assertEqual(p.returncode, 0)

        with zipfile.ZipFile(path) as z:
            infos = {i.filename: i for i in z.infolist()}
            self.assertEqual(sorted(infos), ["big/small.txt", "big/zeros.bin"])
            self.assertEqual(z.read("big/small.txt"), b"small\n")
            info = infos["big/zeros.bin"]
            self.assertEqual((info.file_size, info.compress_size), (size, size))
        # A reader that streams (no central directory) needs the real size in
        # the local header's zip64 field, or a 64-bit data descriptor.
        with open(path, "rb") as f:
            f.seek(info.header_offset)
            head = f.read(30)
            sig, _, flags, _, _, _, crc, csize, usize, nlen, xlen = struct.unpack("<IHHHHHIIIHH", head)
            self.assertEqual(sig, 0x04034B50)
            name, extra = f.read(nlen), f.read(xlen)
            self.assertEqual(name, b"big/zeros.bin")
            data = f.tell()
            self.assertEqual(sparse_crc32(f.fileno(), data, size), info.CRC)
            f.seek(data + size)
            if flags & 8:
                desc = f.read(24)
                if desc[:4] == b"PK\x07\x08":
                    desc = desc[4:]
                self.assertEqual(struct.unpack("<IQQ", desc[:20]), (info.CRC, size, size))
            else:
                self.assertEqual((crc, csize, usize), (info.CRC, 0xFFFFFFFF, 0xFFFFFFFF))
                fields = {}
                while len(extra) >= 4:
                    tag, n = struct.unpack("<HH", extra[:4])
                    fields[tag], extra = extra[4 : 4 + n], extra[4 + n :]
                self.assertEqual(struct.unpack("<QQ", fields[1][:16]), (size, size))


class ChangingTest(WebTest):
    def test_put_upload_and_conflict(self):
        body = os.urandom(300000)
        src = os.path.join(self.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(body)
        status, _, _ = curl("-T", src, self.url + "/sub/up.bin")
        self.assertEqual(status, 201)
        with open(os.path.join(self.share, "sub", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        # Again, with the right to delete files: the file is replaced whole.
        with open(src, "wb") as f:
            f.write(body[:1000])
        self.assertEqual(curl("-T", src, self.url + "/sub/up.bin")[0], 204)
        with open(os.path.join(self.share, "sub", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body[:1000])
        # From another site's page: refused.
        self.assertEqual(curl("-T", src, "-H", "Origin: http://elsewhere.example", self.url + "/sub/x.bin")[0], 403)
        self.assertFalse(os.path.exists(os.path.join(self.share, "sub", "x.bin")))

    def test_interrupted_upload_leaves_nothing(self):
        head = (b"PUT /sub/cut.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                + ReadingTest._basic(self) + b"\r\nContent-Length: 10000000\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(head + b"x" * 50000)
            # Once the request is under way its temporary file exists...
            self.assertIsNotNone(self.server.wait_line(lambda l: "PUT /sub/cut.bin" in l))
            s.sendall(b"y" * 50000)
        # ...and the connection's end takes it away.
        self.assertIsNotNone(self.server.wait_line(lambda l: "upload cut short" in l), self.server.lines)
        self.assertEqual(sorted(os.listdir(os.path.join(self.share, "sub"))), ["data.bin", "deeper"])

    def test_form_actions_need_the_token(self):
        status, _, page = curl(self.url + "/")
        token = re.search(rb'name="token" value="([0-9a-f]+)"', page).group(1).decode()
        one, two = os.path.join(self.tmp, "one.txt"), os.path.join(self.tmp, "two.txt")
        for path in (one, two):
            with open(path, "w") as f:
                f.write(path)
        status, _, _ = curl("-F", "token=" + token, "-F", "file=@" + one, "-F", "file=@" + two, self.url + "/sub/")
        self.assertEqual(status, 303)
        self.assertTrue(os.path.exists(os.path.join(self.share, "sub", "one.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.share, "sub", "two.txt")))
        cases = [
            ({"action": "mkdir", "name": "made"}, lambda: os.path.isdir(os.path.join(self.share, "made"))),
            ({"action": "rename", "name": "made", "to": "moved"},
             lambda: os.path.isdir(os.path.join(self.share, "moved"))),
            ({"action": "delete", "name": "moved"}, lambda: not os.path.exists(os.path.join(self.share, "moved"))),
        ]
        for fields, done in cases:
            with self.subTest(fields=fields):
                args = []
                for k, v in fields.items():
                    args += ["--data-urlencode", "%s=%s" % (k, v)]
                self.assertEqual(curl(*args, "-d", "token=wrong", self.url + "/")[0], 403)
                self.assertEqual(curl(*args, "-d", "token=" + token, self.url + "/")[0], 303)
                self.assertTrue(done())
        # The rename link's page posts to the entry's folder with the token.
        status, _, page = curl(self.url + "/sub/data.bin?rename=1")
        self.assertEqual(status, 200)
        self.assertIn(b'action="/sub/"', page)
        self.assertIn(('value="%s"' % token).encode(), page)
        # A name that leads elsewhere is no name.
        status, _, _ = curl("-d", "token=" + token, "-d", "action=mkdir", "--data-urlencode", "name=../x",
                            self.url + "/sub/")
        self.assertEqual(status, 400)


class HostileNamesTest(WebTest):
    def ftp(self):
        """A visitor over FTP whose names go out byte for byte."""
        f = ftplib.FTP(encoding="latin-1", timeout=10)
        f.connect("127.0.0.1", self.server.ftp_port)
        f.login("visitor", PASSWORD)
        return f

    def test_names_that_are_not_utf8_zip_escaped_and_the_server_lives_on(self):
        # Latin-1 names, made through FTP as such a visitor makes them.
        f = self.ftp()
        f.mkd("TL\xf5")
        f.storbinary("STOR TL\xf5/caf\xe9.txt", io.BytesIO(b"inside\n"))
        f.storbinary("STOR caf\xe9.txt", io.BytesIO(b"top\n"))
        self.assertTrue(os.path.isfile(os.path.join(self.share.encode(), b"TL\xf5", b"caf\xe9.txt")))
        status, _, body = curl(self.url + "/?zip=1")
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertIsNone(z.testzip())
            names = set(z.namelist())
            # Each stray byte as %XX, the rest as it was.
            self.assertLessEqual({"share/TL%F5/", "share/TL%F5/caf%E9.txt", "share/caf%E9.txt",
                                  "share/sub/data.bin", "share/a & <b>.txt"}, names)
            self.assertEqual(z.read("share/TL%F5/caf%E9.txt"), b"inside\n")
        self.assertEqual(curl(self.url + "/TL%F5/?zip=1")[0], 200)
        # Both sides still answer.
        self.assertEqual(curl(self.url + "/")[0], 200)
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        f.quit()

    def test_disguised_names_are_refused_and_shown_escaped(self):
        rlo = "\u202e"  # shows "evil<RLO>txt.exe" as "evilexe.txt"
        disguised = "evil" + rlo + "txt.exe"
        src = os.path.join(self.tmp, "up.bin")
        with open(src, "wb") as out:
            out.write(b"MZ")
        encoded = "evil%E2%80%AEtxt.exe"
        # Visitors cannot make such a name, by any way in.
        self.assertEqual(curl("-T", src, self.url + "/" + encoded)[0], 403)
        status, _, page = curl(self.url + "/")
        token = re.search(rb'name="token" value="([0-9a-f]+)"', page).group(1).decode()
        self.assertEqual(curl("-F", "token=" + token, "-F", "file=@%s;filename=%s" % (src, disguised),
                              self.url + "/")[0], 403)
        self.assertEqual(curl("-d", "token=" + token, "-d", "action=mkdir", "--data-urlencode",
                              "name=" + disguised, self.url + "/")[0], 400)
        f = ftplib.FTP(timeout=10)  # UTF-8
        f.connect("127.0.0.1", self.server.ftp_port)
        f.login("visitor", PASSWORD)
        with self.assertRaises(ftplib.error_perm):
            f.storbinary("STOR " + disguised, io.BytesIO(b"MZ"))
        with self.assertRaises(ftplib.error_perm):
            f.mkd(disguised)
        self.assertEqual(sorted(os.listdir(self.share)), ["a & <b>.txt", "sub"])

        # The owner's such names show their controls; links and fetches keep them exact.
        with open(os.path.join(self.share, disguised), "wb") as out:
            out.write(b"owner's")
        with open(os.path.join(self.share, "t\x1b]0;owned\x07.txt"), "wb") as out:
            out.write(b"osc")
        status, _, page = curl(self.url + "/")
        self.assertIn(b">evil\\u202Etxt.exe</a>", page)
        self.assertIn(b">t\\x1b]0;owned\\x07.txt</a>", page)
        self.assertIn(('href="%s"' % encoded).encode(), page)
        self.assertNotIn(b"\x1b", page)
        self.assertEqual(curl(self.url + "/" + encoded)[:3:2], (200, b"owner's"))
        lines = []
        f.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith(" evil\\u202Etxt.exe") for line in lines), lines)
        self.assertIn(disguised, f.nlst())
        got = io.BytesIO()
        f.retrbinary("RETR " + disguised, got.write)
        self.assertEqual(got.getvalue(), b"owner's")
        f.quit()
        # The log shows the escape, never the character itself.
        self.assertIsNotNone(self.server.wait_line(lambda l: "RETR evil\\u202Etxt.exe" in l), self.server.lines)
        self.assertFalse(any(rlo in l for l in self.server.lines))


class HttpsTest(unittest.TestCase):
    def test_the_same_pages_over_https_with_the_servers_certificate(self):
        tmp = tempfile.mkdtemp(prefix="quill-https-")
        self.addCleanup(shutil.rmtree, tmp, True)
        share = os.path.join(tmp, "share")
        os.makedirs(share)
        with open(os.path.join(share, "f.bin"), "wb") as f:
            f.write(bytes(range(256)) * 64)
        # Larger than one read block, with no period a misplaced block could hide in.
        data = random.Random(7).randbytes(700 * 1024)
        with open(os.path.join(share, "g.bin"), "wb") as f:
            f.write(data)
        config = os.path.join(tmp, "config")
        os.environ["XDG_CONFIG_HOME"], saved = config, os.environ.get("XDG_CONFIG_HOME")
        try:
            server = WebServer(SERVER, share, "--https-port", "0")
        finally:
            if saved is None:
                del os.environ["XDG_CONFIG_HOME"]
            else:
                os.environ["XDG_CONFIG_HOME"] = saved
        self.addCleanup(server.stop)
        link = server.wait_line(lambda line: line.startswith("https://"))
        self.assertRegex(link or "", r"^https://127\.0\.0\.1:\d+/$")
        cert = os.path.join(config, "Quillshare", "server-certificate.pem")
        status, _, body = curl("--cacert", cert, link + "f.bin")
        self.assertEqual((status, body), (200, bytes(range(256)) * 64))
        # (Large bodies are compared as a flag: a diff of them takes minutes.)
        status, _, body = curl("--cacert", cert, link + "g.bin")
        self.assertEqual((status, body == data), (200, True))
        for spec, first, last in [("300000-599999", 300000, 599999), ("-1000", len(data) - 1000, len(data) - 1)]:
            status, headers, body = curl("--cacert", cert, "-H", "Range: bytes=" + spec, link + "g.bin")
            self.assertEqual((status, len(body), body == data[first : last + 1]), (206, last + 1 - first, True), spec)
            self.assertEqual(header(headers, "Content-Range"), "bytes %d-%d/%d" % (first, last, len(data)))
        status, _, body = curl("--cacert", cert, link + "?zip=1")
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.read("share/f.bin"), bytes(range(256)) * 64)
        status, headers, _ = curl("--cacert", cert, link, auth=False)
        self.assertEqual((status, headers_named(headers, "WWW-Authenticate")), (401, ['Basic realm="Quillshare"']))
        # Plain HTTP on the HTTPS port is no way in.
        self.assertEqual(curl(link.replace("https", "http") + "f.bin")[0], 0)


class CrawlTest(WebTest):
    def test_wget_mirror_brings_back_the_tree_and_its_pages_only(self):
        need("wget")
        got = os.path.join(self.tmp, "got")
        out = subprocess.run(
            ["wget", "-r", "-np", "-nH", "--tries", "1", "--timeout", "10", "-P", got, "--user", "visitor",
             "--password", PASSWORD, "--no-proxy", self.url + "/"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        fetched = snapshot(got)
        # wget keeps the robots.txt it read (the one that asks it to leave the page's script alone).
        self.assertEqual(fetched.pop("robots.txt"), b"User-agent: *\nDisallow: /.quill/\n")
        pages = {"index.html", "sub/index.html", "sub/deeper/index.html"}
        self.assertEqual(set(fetched) - pages, set(snapshot(self.share)), sorted(fetched))
        for name, data in snapshot(self.share).items():
            self.assertTrue(fetched[name] == data, name)
        # The owner's own robots.txt is served as any other file.
        with open(os.path.join(self.share, "robots.txt"), "wb") as f:
            f.write(b"the owner's own")
        self.assertEqual(curl(self.url + "/robots.txt")[::2], (200, b"the owner's own"))
        # A browser keeps every view: the sort orders, the zip, rename and download.
        status, _, page = curl(self.url + "/sub/")
        for offered in (b'name="sort" value="size"', b'name="order" value="asc"', b'name="zip" value="1"',
                        b'formaction="data.bin" name="rename" value="1"', b'href="data.bin" title="Download" download'):
            self.assertIn(offered, page)
        self.assertEqual(curl(self.url + "/sub/?order=desc&sort=size")[0], 200)


class DualStackTest(unittest.TestCase):
    def test_address_any_ipv6_serves_web_and_ftp_on_127_0_0_1_and_ipv6_loopback(self):
        tmp = tempfile.mkdtemp(prefix="quill-dual-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "f.txt"), "wb") as f:
            f.write(b"both ways")
        proc = subprocess.Popen(
            [SERVER, "--dir", tmp, "--password", PASSWORD, "--port", "0", "--http-port", "0", "--address", "::"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
        self.addCleanup(stop)
        ftp = proc.stdout.readline().strip()
        web = proc.stdout.readline().strip()
        self.assertTrue(ftp.startswith("ftp://") and web.startswith("http://"), (ftp, web))
        ftp_port = int(ftp.rsplit(":", 1)[1])
        web_port = int(web.rstrip("/").rsplit(":", 1)[1])
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                status, _, body = curl("http://%s:%d/f.txt" % (host, web_port))
                self.assertEqual((status, body), (200, b"both ways"))
                f = ftplib.FTP(timeout=10)
                f.connect(host.strip("[]"), ftp_port)
                f.login("visitor", PASSWORD)
                got = io.BytesIO()
                f.retrbinary("RETR f.txt", got.write)
                self.assertEqual(got.getvalue(), b"both ways")
                f.quit()


class NoRightsTest(WebTest):
    rights = "none"

    def test_changes_are_refused_without_their_rights(self):
        src = os.path.join(self.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(b"data")
        self.assertEqual(curl("-T", src, self.url + "/sub/up.bin")[0], 403)
        self.assertEqual(curl("-X", "DELETE", self.url + "/sub/data.bin")[0], 403)
        self.assertEqual(curl(self.url + "/sub/data.bin?rename=1")[0], 403)
        status, _, page = curl(self.url + "/")
        self.assertNotIn(b'type="file"', page)
        self.assertNotIn(b">Delete<", page)
        self.assertEqual(curl(self.url + "/sub/?zip=1")[0], 200)  # reading is all a zip needs
        _, headers, _ = curl("-X", "OPTIONS", self.url + "/", auth=False)
        self.assertEqual(allowed(headers), {"OPTIONS", "GET", "HEAD", "PROPFIND"})
        self.assertEqual(sorted(os.listdir(os.path.join(self.share, "sub"))), ["data.bin", "deeper"])


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
