#!/usr/bin/env python3
"""The share mounted as a network folder, end to end on loopback: the
conformance suite litmus, the clients cadaver, rclone and gio (each compared
byte for byte with the tree on disk), the rights and the fence for every
changing method, hostile bodies and headers, and a folder of 200,000 files
listed with bounded memory while another visitor is served.

Usage: test_webdav.py PATH-TO-quillshare-server
"""
import base64
import http.client
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support  # noqa: E402
from e2e_support import need, run, tree_difference  # noqa: E402

# No blank: cadaver's netrc and gio's prompt read the password as one word.
web_support.PASSWORD = "OpenSesame7"
PASSWORD = web_support.PASSWORD
SERVER = None


def curl(method, url, *args, body=None, timeout=20):
    """(status, headers text, body bytes) of one request with the password."""
    cmd = ["curl", "-s", "-S", "--max-time", str(timeout), "-D", "-", "-o", "-", "-u", "visitor:" + PASSWORD,
           "-X", method, *args]
    if body is not None:
        cmd += ["--data-binary", "@-"]
    out = subprocess.run(cmd + [url], input=body if body is not None else b"", capture_output=True,
                         timeout=timeout + 5).stdout
    head, _, rest = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, rest = rest.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode("latin-1"), rest


def header(headers, name):
    m = re.search(r"^%s:\s*(.*?)\r?$" % re.escape(name), headers, re.I | re.M)
    return m.group(1) if m else None


def fixture(root):
    rnd = random.Random(29)
    files = {
        "hello.txt": b"hello, visitor\r\n",
        "data.bin": bytes(range(256)) * 64 + rnd.randbytes(70000),
        "with blank.txt": b"a blank\n",
        "caf\u00e9.txt": "caf\u00e9\n".encode(),
        "sub/a.txt": b"in sub\n",
        "sub/deeper/b.bin": rnd.randbytes(5000),
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def attributes(root):
    """Every extended attribute under root, by relative path."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = sorted(os.listxattr(path))
    return found


class DavTest(unittest.TestCase):
    rights = "all"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quill-dav-")
        self.share = os.path.join(self.tmp, "share")
        os.makedirs(self.share)
        fixture(self.share)
        self.server = web_support.WebServer(SERVER, self.share, "--allow", self.rights)
        self.url = self.server.url

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class LitmusTest(DavTest):
    def test_every_suite_passes(self):
        need("litmus")
        work = os.path.join(self.tmp, "litmus")
        os.makedirs(work)
        done = run(["litmus", self.url + "/", "visitor", PASSWORD], timeout=240, cwd=work)
        out = done.stdout + done.stderr
        summaries = dict(re.findall(r"summary for `(\w+)': of \d+ tests run: \d+ passed, (\d+) failed", out))
        self.assertEqual(sorted(summaries), ["basic", "copymove", "http", "locks", "props"], out)
        for suite, failed in summaries.items():
            self.assertEqual(failed, "0", "%s:\n%s" % (suite, out))
        for line in out.splitlines():
            if "WARNING" in line:
                print("litmus " + line.strip(), file=sys.stderr)


class ClientsTest(DavTest):
    def test_cadaver(self):
        need("cadaver")
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".netrc"), "w") as f:
            f.write("machine 127.0.0.1 login visitor password %s\n" % PASSWORD)
        os.chmod(os.path.join(home, ".netrc"), 0o600)
        local = os.path.join(self.tmp, "local")
        os.makedirs(local)
        upload = random.Random(1).randbytes(200000)
        with open(os.path.join(local, "up.bin"), "wb") as f:
            f.write(upload)
        script = ("ls\nget data.bin got.bin\nput up.bin up.bin\nmkcol made\nmove up.bin made/up.bin\n"
                  "delete hello.txt\nls made\nquit\n")
        done = run(["cadaver", self.url + "/"], input=script, cwd=local, timeout=60,
                   env=dict(os.environ, HOME=home), stdin=None)
        self.assertIn("with blank.txt", done.stdout, done.stdout + done.stderr)
        with open(os.path.join(local, "got.bin"), "rb") as f, open(os.path.join(self.share, "data.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(self.share, "made", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), upload)
        self.assertFalse(os.path.exists(os.path.join(self.share, "hello.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.share, "up.bin")))

    def test_rclone(self):
        need("rclone")
        obscured = run(["rclone", "obscure", PASSWORD]).stdout.strip()
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.tmp, "none.conf"), RCLONE_CONFIG_Q_TYPE="webdav",
                   RCLONE_CONFIG_Q_URL=self.url + "/", RCLONE_CONFIG_Q_VENDOR="other",
                   RCLONE_CONFIG_Q_USER="visitor", RCLONE_CONFIG_Q_PASS=obscured)
        down = os.path.join(self.tmp, "down")
        done = run(["rclone", "copy", "q:", down], env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(tree_difference(self.share, down), "")
        src = os.path.join(self.tmp, "src")
        fixture(src)
        with open(os.path.join(src, "sub", "new.bin"), "wb") as f:
            f.write(random.Random(2).randbytes(300000))
        for step in (["copy", src, "q:up"], ["sync", src, "q:synced"]):
            done = run(["rclone", *step], env=env, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(tree_difference(src, os.path.join(self.share, "up")), "")
        # A sync removes what the source no longer has.
        os.remove(os.path.join(src, "hello.txt"))
        done = run(["rclone", "sync", src, "q:synced"], env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(tree_difference(src, os.path.join(self.share, "synced")), "")
        done = run(["rclone", "check", src, "q:synced"], env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("0 differences found", done.stderr)

    def test_gio_mount(self):
        need("gio", "dbus-run-session")
        port = self.server.port
        base = "dav://visitor@127.0.0.1:%d/" % port
        local = os.path.join(self.tmp, "local")
        os.makedirs(local)
        upload = random.Random(3).randbytes(100000)
        with open(os.path.join(local, "in.bin"), "wb") as f:
            f.write(upload)
        script = """set -e
printf '%s\\n' | gio mount "$B"
gio list "$B" > "$L/list.txt"
gio copy "$B"data.bin "$L/out.bin"
gio copy "$L/in.bin" "$B"sub/in.bin
gio rename "$B"sub/a.txt renamed.txt
gio remove "$B"hello.txt
gio mount -u "$B"
""" % PASSWORD
        done = run(["dbus-run-session", "--", "bash", "-c", script], timeout=120,
                   env=dict(os.environ, B=base, L=local, HOME=self.tmp))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(local, "list.txt")) as f:
            self.assertEqual(sorted(f.read().split("\n")[:-1]),
                             sorted(["hello.txt", "data.bin", "with blank.txt", "caf\u00e9.txt", "sub"]))
        with open(os.path.join(local, "out.bin"), "rb") as f, open(os.path.join(self.share, "data.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(self.share, "sub", "in.bin"), "rb") as f:
            self.assertEqual(f.read(), upload)
        self.assertTrue(os.path.exists(os.path.join(self.share, "sub", "renamed.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.share, "sub", "a.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.share, "hello.txt")))


PROPPATCH = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z">'
             b'<D:set><D:prop><Z:note>kept</Z:note></D:prop></D:set></D:propertyupdate>')
LOCK = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
        b'<D:locktype><D:write/></D:locktype></D:lockinfo>')


class ReadOnlyTest(DavTest):
    rights = "none"

    def test_every_change_is_refused_and_nothing_changes(self):
        before, xattrs = tree_difference, attributes(self.share)
        snapshot = {k: v for k, v in web_support.snapshot(self.share).items()}
        folders = sorted(d for d, _, _ in os.walk(self.share))
        dest = ["-H", "Destination: %s/copied.txt" % self.url]
        cases = [
            ("PUT", "/new.txt", [], b"x"),
            ("PUT", "/hello.txt", [], b"x"),
            ("MKCOL", "/made", [], None),
            ("DELETE", "/hello.txt", [], None),
            ("DELETE", "/sub", [], None),
            ("COPY", "/hello.txt", dest, None),
            ("MOVE", "/hello.txt", dest, None),
            ("COPY", "/sub", dest, None),
            ("PROPPATCH", "/hello.txt", [], PROPPATCH),
            ("LOCK", "/hello.txt", [], LOCK),
            ("LOCK", "/unmapped.txt", [], LOCK),
        ]
        for method, path, args, body in cases:
            with self.subTest(method=method, path=path):
                status, headers, _ = curl(method, self.url + path, *args, body=body)
                self.assertEqual(status, 403)
        self.assertEqual(web_support.snapshot(self.share), snapshot)
        self.assertEqual(sorted(d for d, _, _ in os.walk(self.share)), folders)
        self.assertEqual(attributes(self.share), xattrs)
        del before
        # Reading goes on, and OPTIONS tells what is left.
        status, headers, _ = curl("OPTIONS", self.url + "/")
        self.assertEqual((status, header(headers, "DAV")), (200, "1, 2"))
        self.assertNotIn("PUT", header(headers, "Allow"))
        status, _, body = curl("PROPFIND", self.url + "/", "-H", "Depth: 1")
        self.assertEqual(status, 207)
        self.assertIn(b"caf%C3%A9.txt", body)


class PolicyTest(unittest.TestCase):
    """Each right guards its methods, read when the request comes."""

    def test_rights_guard_methods(self):
        tmp = tempfile.mkdtemp(prefix="quill-dav-")
        try:
            cases = [
                # rights, method, path, headers, status
                ("Upload", "PUT", "/hello.txt", [], 403),  # replacing needs DeleteFiles
                ("Upload,DeleteFiles", "PUT", "/hello.txt", [], 204),
                ("Upload", "PUT", "/fresh.txt", [], 201),
                ("Upload", "MKCOL", "/made", [], 403),
                ("CreateDir", "MKCOL", "/made", [], 201),
                ("DeleteFiles", "DELETE", "/sub", [], 403),
                ("DeleteDir", "DELETE", "/sub", [], 207),  # the folder stays: its files need DeleteFiles
                ("DeleteDir,DeleteFiles", "DELETE", "/sub", [], 200),
                ("Upload", "MOVE", "/hello.txt", ["Destination: /moved.txt"], 403),
                ("Rename", "MOVE", "/hello.txt", ["Destination: /moved.txt"], 201),
                ("Rename", "MOVE", "/hello.txt", ["Destination: /data.bin"], 403),  # over a file
                ("Rename", "COPY", "/hello.txt", ["Destination: /copied.txt"], 403),
                ("Upload", "COPY", "/hello.txt", ["Destination: /copied.txt"], 201),
                ("Upload", "COPY", "/sub", ["Destination: /copied"], 403),  # a folder needs CreateDir
                ("Upload,CreateDir", "COPY", "/sub", ["Destination: /copied"], 201),
                ("all", "COPY", "/hello.txt", ["Destination: /data.bin", "Overwrite: F"], 412),
                ("all", "COPY", "/hello.txt", ["Destination: /data.bin"], 204),
                ("all", "COPY", "/hello.txt", ["Destination: /nowhere/x.txt"], 409),
                ("all", "COPY", "/hello.txt", ["Destination: /.quill-upload-1"], 403),
                # Over the folder that holds the source: refused, nothing lost.
                ("all", "COPY", "/sub/deeper", ["Destination: /sub"], 403),
                ("all", "MOVE", "/sub/deeper", ["Destination: /sub"], 403),
                ("all", "MOVE", "/sub", ["Destination: /sub/deeper/sub"], 403),
            ]
            for rights, method, path, headers, expected in cases:
                with self.subTest(rights=rights, method=method, path=path, headers=headers):
                    share = os.path.join(tmp, "share")
                    shutil.rmtree(share, ignore_errors=True)
                    fixture(share)
                    server = web_support.WebServer(SERVER, share, "--allow", rights)
                    try:
                        args = []
                        for h in headers:
                            args += ["-H", h.replace(": /", ": %s/" % server.url) if "Destination" in h else h]
                        body = b"new" if method == "PUT" else None
                        status = curl(method, server.url + path, *args, body=body)[0]
                        self.assertEqual(status, expected)
                    finally:
                        server.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class BadInputTest(DavTest):
    def test_refused_with_4xx_and_nothing_changes(self):
        snapshot = web_support.snapshot(self.share)
        xattrs = attributes(self.share)
        deep = b'<D:propfind xmlns:D="DAV:">' + b"<x>" * 200 + b"</x>" * 200 + b"</D:propfind>"
        bomb = (b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]>'
                b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><n xmlns="urn:x">&b;</n></D:prop></D:set>'
                b'</D:propertyupdate>')
        big = b'<D:propfind xmlns:D="DAV:"><D:allprop/>' + b" " * 70000 + b"</D:propfind>"
        u = self.url
        cases = [
            ("PROPFIND", "/", ["-H", "Depth: 1"], big, 413),
            ("PROPFIND", "/", ["-H", "Depth: 1"], deep, 400),
            ("PROPFIND", "/", ["-H", "Depth: 1"], b"<D:propfind", 400),
            ("PROPFIND", "/", ["-H", "Depth: 2"], None, 400),
            ("PROPFIND", "/", ["-H", "Depth: infinity"], None, 403),
            ("PROPPATCH", "/hello.txt", [], bomb, 400),
            ("PROPPATCH", "/hello.txt", [], b"<not-xml", 400),
            ("LOCK", "/hello.txt", ["-H", "Timeout: Minute-5"], LOCK, 400),
            ("LOCK", "/hello.txt", [], deep.replace(b"propfind", b"lockinfo"), 400),
            ("COPY", "/hello.txt", ["-H", "Destination: nonsense"], None, 400),
            ("COPY", "/hello.txt", ["-H", "Destination: http://elsewhere.example/x.txt"], None, 502),
            ("COPY", "/hello.txt", ["-H", "Destination: http://127.0.0.1:1/x.txt"], None, 502),
            ("COPY", "/hello.txt", ["-H", "Destination: %s/sub/%%2e%%2e/%%2e%%2e/x.txt" % u], None, 403),
            ("MOVE", "/hello.txt", ["-H", "Destination: %s/x.txt" % u, "-H", "Overwrite: maybe"], None, 400),
            ("MOVE", "/hello.txt", ["-H", "Destination: %s/x.txt" % u, "-H", "Depth: 0"], None, 400),
            ("PUT", "/hello.txt", ["-H", "If: garbage"], b"x", 400),
            ("PUT", "/hello.txt", ["-H", 'If: (["wrong-etag"])'], b"x", 412),
            ("UNLOCK", "/hello.txt", ["-H", "Lock-Token: nothing"], None, 400),
        ]
        for method, path, args, body, expected in cases:
            with self.subTest(method=method, args=args, body=(body or b"")[:40]):
                status, headers, _ = curl(method, u + path, *args, body=body)
                self.assertEqual(status, expected)
        self.assertEqual(web_support.snapshot(self.share), snapshot)
        self.assertEqual(attributes(self.share), xattrs)
        # The server is still there for the next visitor.
        self.assertEqual(curl("PROPFIND", u + "/hello.txt", "-H", "Depth: 0")[0], 207)

    def test_405_tells_what_is_allowed(self):
        status, headers, _ = curl("MKCOL", self.url + "/sub")
        self.assertEqual(status, 405)
        self.assertIn("PROPFIND", header(headers, "Allow"))
        status, headers, _ = curl("BREW", self.url + "/")
        self.assertEqual(status, 405)
        self.assertIsNotNone(header(headers, "Allow"))


class LocksAndPutTest(DavTest):
    def test_lock_guards_until_unlocked_and_put_replaces_whole(self):
        status, headers, _ = curl("LOCK", self.url + "/hello.txt", "-H", "Timeout: Second-60", body=LOCK)
        self.assertEqual(status, 200)
        token = header(headers, "Lock-Token")
        self.assertRegex(token, r"^<urn:uuid:[0-9a-f-]{36}>$")
        self.assertEqual(curl("PUT", self.url + "/hello.txt", body=b"no")[0], 423)
        self.assertEqual(curl("PUT", self.url + "/hello.txt", "-H", "If: (%s)" % token, body=b"yes")[0], 204)
        with open(os.path.join(self.share, "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), b"yes")
        self.assertEqual(curl("UNLOCK", self.url + "/hello.txt", "-H", "Lock-Token: " + token)[0], 204)
        self.assertEqual(curl("DELETE", self.url + "/hello.txt")[0], 200)

    def test_put_fills_the_file_its_lock_made_with_upload_alone(self):
        self.server.stop()
        self.server = web_support.WebServer(SERVER, self.share, "--allow", "Upload")
        url = self.server.url
        status, headers, _ = curl("LOCK", url + "/report.docx", body=LOCK)
        self.assertEqual(status, 201)
        token = header(headers, "Lock-Token")
        # Without the lock's token it is an ordinary replacement: refused.
        self.assertEqual(curl("PUT", url + "/report.docx", body=b"other")[0], 403)
        self.assertEqual(curl("PUT", url + "/report.docx", "-H", "If: (%s)" % token, body=b"draft")[0], 204)
        # Once it holds something, replacing it needs the right to delete.
        self.assertEqual(curl("PUT", url + "/report.docx", "-H", "If: (%s)" % token, body=b"again")[0], 403)
        with open(os.path.join(self.share, "report.docx"), "rb") as f:
            self.assertEqual(f.read(), b"draft")

    def test_cut_put_leaves_the_old_file_whole(self):
        old = web_support.snapshot(self.share)["data.bin"]
        auth = base64.b64encode(("visitor:" + PASSWORD).encode())
        head = (b"PUT /data.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + auth
                + b"\r\nContent-Length: 10000000\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(head + b"x" * 300000)
            self.assertIsNotNone(self.server.wait_line(lambda l: "PUT /data.bin" in l))
        self.assertIsNotNone(self.server.wait_line(lambda l: "upload cut short" in l), self.server.lines)
        self.assertEqual(web_support.snapshot(self.share)["data.bin"], old)
        self.assertEqual(sorted(os.listdir(self.share)), sorted(["hello.txt", "data.bin", "with blank.txt",
                                                                 "caf\u00e9.txt", "sub"]))


class LargeFolderTest(unittest.TestCase):
    COUNT = 200000

    def test_listing_streams_in_bounded_memory(self):
        tmp = tempfile.mkdtemp(prefix="quill-dav-big-")
        share = os.path.join(tmp, "share")
        big = os.path.join(share, "big")
        os.makedirs(big)
        for i in range(self.COUNT):
            os.close(os.open(os.path.join(big, "file-%06d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        # A sanitized build keeps what is freed in quarantine (256 MiB by
        # default): a small one leaves the listing's own memory to measure.
        asan = os.environ.get("ASAN_OPTIONS")
        if asan is not None:
            os.environ["ASAN_OPTIONS"] = asan + ":quarantine_size_mb=8"
        try:
            server = web_support.WebServer(SERVER, share)
        finally:
            if asan is not None:
                os.environ["ASAN_OPTIONS"] = asan
        try:
            def rss():
                with open("/proc/%d/status" % server.proc.pid) as f:
                    return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) // 1024
            base = rss()
            auth = base64.b64encode(("visitor:" + PASSWORD).encode())
            request = (b"PROPFIND /big/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nAuthorization: Basic " + auth
                       + b"\r\n\r\n")
            got = []
            stalls = []
            stop = threading.Event()

            def other_visitor():
                # Another visitor, timed while the listing is on its way.
                other = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                headers = {"Depth": "0", "Authorization": "Basic " + auth.decode()}
                while not stop.is_set() and len(stalls) < 500:
                    started = time.monotonic()
                    other.request("PROPFIND", "/big/file-000001.txt", headers=headers)
                    reply = other.getresponse()
                    reply.read()
                    stalls.append((time.monotonic() - started, reply.status, time.monotonic()))
                    time.sleep(0.01)
                other.close()

            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                s.sendall(request)
                first = s.recv(65536)
                got.append(first)
                # The visitor reads nothing for a while: the server must not
                # make the whole answer meanwhile.
                time.sleep(1.5)
                held = rss() - base
                watcher = threading.Thread(target=other_visitor)
                watcher.start()
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    got.append(chunk)
                    if chunk.endswith(b"0\r\n\r\n"):
                        break
                listed = time.monotonic()
                stop.set()
                watcher.join(30)
            head, _, rest = b"".join(got).partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 207"), head)
            parts, at = [], 0
            while at < len(rest):  # the chunks, put together
                end = rest.index(b"\r\n", at)
                size = int(rest[at:end], 16)
                if size == 0:
                    break
                parts.append(rest[end + 2:end + 2 + size])
                at = end + 4 + size
            body = b"".join(parts)
            self.assertEqual(body.count(b"<D:response>"), self.COUNT + 1)
            self.assertTrue(body.endswith(b"</D:multistatus>\n"), body[-100:])
            self.assertLess(held, 64, "memory held for an unread listing: %d MiB" % held)
            self.assertTrue(stalls and all(status == 207 for _, status, _ in stalls), stalls)
            times = sorted(t for t, _, _ in stalls)
            p95 = times[len(times) * 95 // 100]
            print("large folder: %d files, %d MiB held while unread; the other visitor's %d answers meanwhile: "
                  "median %.1f ms, 95th percentile %.1f ms, worst %.1f ms"
                  % (self.COUNT, held, len(times), times[len(times) // 2] * 1000, p95 * 1000, times[-1] * 1000),
                  file=sys.stderr)
            # The other visitor is served while the listing streams, not
            # after it: a loop held by the listing would answer it only at
            # the end. How fast it is answered is the benchmark's to say
            # (bench/dav_bench.py), not a test's on a machine that may be busy.
            meanwhile = sum(1 for _, _, done in stalls if done < listed)
            self.assertGreaterEqual(meanwhile, 3, "answers while the listing streamed: %d" % meanwhile)
        finally:
            server.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
