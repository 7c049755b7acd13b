#!/usr/bin/env python3
"""End-to-end checks of quillshare-server's explicit FTP over TLS with real clients on loopback:
curl, lftp, rclone and Python's ftplib, each downloading and uploading under PROT P, compared byte
for byte; the certificate made on the first start; --tls required.

Usage: test_tls.py PATH-TO-quillshare-server
"""
import ftplib
import hashlib
import io
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import need  # noqa: E402

SERVER = None
PASSWORD = "Open Sesame"
FINGERPRINT = "Fingerprint of the server's certificate: "


class RunningServer:
    """A quillshare-server on a system-chosen loopback port, with its own settings folder; stopped by PID.
    Made with started=False, it is launched but not yet waited for: wait_for_links() does that."""

    def __init__(self, share, config, *extra, started=True):
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        self.proc = subprocess.Popen(
            [SERVER, "--dir", share, "--password", PASSWORD, "--port", "0", "--address", "127.0.0.1", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        if started:
            self.wait_for_links()

    def wait_for_links(self):
        link = self.proc.stdout.readline().strip()
        assert link.startswith("ftp://127.0.0.1:"), (link, self.proc.stderr.read() if self.proc.poll() else "")
        self.port = int(link.rsplit(":", 1)[1])
        self.lines = [link]
        second = self.proc.stdout.readline().strip()
        self.lines.append(second)
        self.fingerprint = second[len(FINGERPRINT):] if second.startswith(FINGERPRINT) else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.lines += out.splitlines()
        return self.proc.returncode


class SessionReusingFTP_TLS(ftplib.FTP_TLS):
    """ftplib's FTP_TLS does not resume the control connection's session on its data connections; servers
    that insist on it (as this one does) need the usual small change."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


class TlsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quill-tls-")
        self.share = os.path.join(self.tmp, "share")
        self.config = os.path.join(self.tmp, "config")
        os.makedirs(self.share)
        rnd = random.Random(11)
        self.content = bytes(rnd.getrandbits(8) for _ in range(1024 * 1024 + 37))
        with open(os.path.join(self.share, "down.bin"), "wb") as f:
            f.write(self.content)
        self.local = os.path.join(self.tmp, "local.bin")
        with open(self.local, "wb") as f:
            f.write(self.content[::-1])
        self.server = RunningServer(self.share, self.config, "--allow", "all")
        self.cert = os.path.join(self.config, "Quillshare", "server-certificate.pem")

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp)

    def secured(self):
        """An ftplib session under AUTH TLS and PROT P that trusts the kept certificate."""
        f = SessionReusingFTP_TLS(context=ssl.create_default_context(cafile=self.cert), timeout=10)
        f.connect("127.0.0.1", self.server.port)
        f.auth()
        f.login("visitor", PASSWORD)
        f.prot_p()
        return f

    def shared(self, name):
        with open(os.path.join(self.share, name), "rb") as f:
            return f.read()

    def fetched(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_certificate_made_on_first_start_kept_and_printed(self):
        with open(self.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        digest = hashlib.sha256(der).hexdigest().upper()
        self.assertEqual(self.server.fingerprint, ":".join(digest[i:i + 2] for i in range(0, 64, 2)))
        key = os.path.join(self.config, "Quillshare", "server-key.pem")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.server.stop()
        # The next start shows the same certificate.
        again = RunningServer(self.share, self.config)
        try:
            self.assertEqual(again.fingerprint, self.server.fingerprint)
        finally:
            again.stop()

    def test_ftplib_downloads_and_uploads_under_prot_p(self):
        f = self.secured()
        got = io.BytesIO()
        f.retrbinary("RETR down.bin", got.write)
        self.assertTrue(got.getvalue() == self.content)
        with open(self.local, "rb") as src:
            f.storbinary("STOR up-ftplib.bin", src)
        self.assertTrue(self.shared("up-ftplib.bin") == self.content[::-1])
        self.assertIn("down.bin", f.nlst())
        f.quit()
        self.server.stop()
        tls_lines = [line for line in self.server.lines if line.startswith("! TLS ")]
        self.assertTrue(any("control connection: TLS1." in line for line in tls_lines), tls_lines)

    def test_ftplib_without_session_reuse_is_refused_with_522(self):
        context = ssl.create_default_context(cafile=self.cert)
        f = ftplib.FTP_TLS(context=context, timeout=10)
        f.connect("127.0.0.1", self.server.port)
        f.auth()
        f.login("visitor", PASSWORD)
        f.prot_p()
        with self.assertRaises((ftplib.error_temp, ftplib.error_perm, ssl.SSLError, OSError)) as refused:
            f.retrbinary("RETR down.bin", lambda _: None)
            f.voidresp()
        if isinstance(refused.exception, ftplib.Error):
            self.assertTrue(str(refused.exception).startswith("522 "), refused.exception)
        f.close()

    def test_curl_downloads_and_uploads_verifying_the_certificate(self):
        need("curl")
        url = "ftp://127.0.0.1:%d/" % self.server.port
        common = ["curl", "-sS", "--max-time", "30", "--ssl-reqd", "--cacert", self.cert,
                  "--user", "visitor:" + PASSWORD]
        out_file = os.path.join(self.tmp, "curl.bin")
        out = run(common + ["-o", out_file, url + "down.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.fetched(out_file) == self.content)
        out = run(common + ["-T", self.local, url + "up-curl.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.shared("up-curl.bin") == self.content[::-1])

    def test_lftp_downloads_and_uploads(self):
        need("lftp")
        out_file = os.path.join(self.tmp, "lftp.bin")
        script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file %s; "
                  "set net:max-retries 1; set net:timeout 10; "
                  "open -u visitor,'%s' -p %d 127.0.0.1; get down.bin -o %s; put %s -o up-lftp.bin; bye"
                  % (self.cert, PASSWORD, self.server.port, out_file, self.local))
        out = run(["lftp", "-c", script], env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(out.returncode, 0, out.stderr + out.stdout)
        self.assertTrue(self.fetched(out_file) == self.content)
        self.assertTrue(self.shared("up-lftp.bin") == self.content[::-1])

    def make_empties(self):
        os.makedirs(os.path.join(self.share, "tree", "hollow"))
        open(os.path.join(self.share, "tree", "nothing.txt"), "wb").close()

    def test_ftplib_moves_and_lists_nothing_under_prot_p(self):
        # A data connection that carries no byte still completes its
        # handshake and ends with a TLS close, which ftplib insists on.
        self.make_empties()
        f = self.secured()
        for round_ in range(2):  # the second on a control connection that already moved nothing once
            with self.subTest(round=round_):
                got = io.BytesIO()
                f.retrbinary("RETR tree/nothing.txt", got.write)
                self.assertEqual(got.getvalue(), b"")
                self.assertEqual(f.nlst("tree/hollow"), [])
                self.assertEqual(list(f.mlsd("tree/hollow")), [])
                lines = []
                f.retrlines("LIST tree/hollow", lines.append)
                f.storbinary("STOR tree/hollow/zero-%d.bin" % round_, io.BytesIO(b""))
                self.assertEqual(self.shared("tree/hollow/zero-%d.bin" % round_), b"")
                os.remove(os.path.join(self.share, "tree", "hollow", "zero-%d.bin" % round_))
        f.quit()

    def test_lftp_moves_and_lists_nothing_without_a_stall(self):
        need("lftp")
        self.make_empties()
        local = os.path.join(self.tmp, "mirrored")
        back = os.path.join(self.tmp, "back")
        os.makedirs(os.path.join(back, "empty-up"))
        open(os.path.join(back, "zero-up.txt"), "wb").close()
        script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file %s; "
                  "set net:max-retries 1; set net:timeout 10; "
                  "open -u visitor,'%s' -p %d 127.0.0.1; get tree/nothing.txt -o %s; cls tree/hollow; "
                  "mirror tree %s; mirror -R %s tree/back; bye"
                  % (self.cert, PASSWORD, self.server.port, os.path.join(self.tmp, "nothing.txt"), local, back))
        started = time.monotonic()
        out = run(["lftp", "-c", script], env=dict(os.environ, HOME=self.tmp))
        elapsed = time.monotonic() - started
        self.assertEqual(out.returncode, 0, out.stderr + out.stdout)
        # A connection left without its TLS close makes lftp wait out its timeout.
        self.assertLess(elapsed, 8, out.stderr + out.stdout)
        self.assertEqual(self.fetched(os.path.join(self.tmp, "nothing.txt")), b"")
        self.assertTrue(os.path.isdir(os.path.join(local, "hollow")))
        self.assertEqual(self.fetched(os.path.join(local, "nothing.txt")), b"")
        self.assertTrue(os.path.isdir(os.path.join(self.share, "tree", "back", "empty-up")))
        self.assertEqual(self.shared("tree/back/zero-up.txt"), b"")

    def test_rclone_downloads_and_uploads(self):
        need("rclone")
        obscured = run(["rclone", "obscure", PASSWORD]).stdout.strip()
        remote = (":ftp,host=127.0.0.1,port=%d,user=visitor,pass=%s,explicit_tls=true,no_check_certificate=true:"
                  % (self.server.port, obscured))
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.tmp, "rclone.conf"))
        out_file = os.path.join(self.tmp, "rclone.bin")
        out = run(["rclone", "copyto", remote + "down.bin", out_file], env=env)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.fetched(out_file) == self.content)
        out = run(["rclone", "copyto", self.local, remote + "up-rclone.bin"], env=env)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(self.shared("up-rclone.bin") == self.content[::-1])


class KeptCertificateTest(unittest.TestCase):
    def test_servers_started_at_once_on_a_fresh_folder_share_one_certificate(self):
        for round_ in range(3):
            with self.subTest(round=round_), tempfile.TemporaryDirectory() as tmp:
                config = os.path.join(tmp, "config")
                servers = [RunningServer(tmp, config, started=False) for _ in range(3)]
                try:
                    for server in servers:
                        server.wait_for_links()
                    fingerprints = {server.fingerprint for server in servers}
                    self.assertEqual(len(fingerprints), 1, fingerprints)
                    self.assertTrue(all(server.proc.poll() is None for server in servers))
                finally:
                    for server in servers:
                        server.stop()
                later = RunningServer(tmp, config)
                try:
                    self.assertEqual(later.fingerprint, servers[0].fingerprint)
                finally:
                    later.stop()

    def test_a_pair_that_does_not_match_is_replaced_and_the_log_says_so(self):
        with tempfile.TemporaryDirectory() as tmp:
            first = RunningServer(tmp, os.path.join(tmp, "first"))
            first.stop()
            other = RunningServer(tmp, os.path.join(tmp, "other"))
            other.stop()
            shutil.copy(os.path.join(tmp, "other", "Quillshare", "server-key.pem"),
                        os.path.join(tmp, "first", "Quillshare", "server-key.pem"))
            again = RunningServer(tmp, os.path.join(tmp, "first"))
            notice = again.proc.stdout.readline().strip()  # right after the fingerprint
            self.assertEqual(again.stop(), 0)
            self.assertNotIn(again.fingerprint, (None, first.fingerprint))
            self.assertTrue(notice.startswith("! TLS: "), notice)
            self.assertIn("were not a matching pair", notice)
            self.assertIn("fingerprint has changed", notice)


class RequiredTest(unittest.TestCase):
    def test_required_refuses_a_plain_login_and_serves_a_secured_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            share = os.path.join(tmp, "share")
            os.makedirs(share)
            with open(os.path.join(share, "f.txt"), "wb") as f:
                f.write(b"secured only")
            server = RunningServer(share, os.path.join(tmp, "config"), "--tls", "required")
            try:
                plain = ftplib.FTP(timeout=10)
                plain.connect("127.0.0.1", server.port)
                with self.assertRaises(ftplib.error_perm) as refused:
                    plain.login("visitor", PASSWORD)
                self.assertTrue(str(refused.exception).startswith("530 "), refused.exception)
                plain.close()

                context = ssl.create_default_context(
                    cafile=os.path.join(tmp, "config", "Quillshare", "server-certificate.pem"))
                f = SessionReusingFTP_TLS(context=context, timeout=10)
                f.connect("127.0.0.1", server.port)
                f.login("visitor", PASSWORD)  # AUTH TLS first, by itself
                with self.assertRaises(ftplib.error_perm) as clear:
                    f.retrbinary("RETR f.txt", lambda _: None)
                self.assertTrue(str(clear.exception).startswith("521 "), clear.exception)
                # Nor can it turn protection off for later.
                f.sendcmd("PBSZ 0")
                with self.assertRaises(ftplib.error_perm) as off:
                    f.sendcmd("PROT C")
                self.assertTrue(str(off.exception).startswith("534 "), off.exception)
                f.prot_p()
                got = io.BytesIO()
                f.retrbinary("RETR f.txt", got.write)
                self.assertEqual(got.getvalue(), b"secured only")
                f.quit()
            finally:
                server.stop()

    def test_every_tls_port_refuses_tls_1_0_and_1_1(self):
        need("openssl")
        with tempfile.TemporaryDirectory() as tmp:
            server = RunningServer(tmp, os.path.join(tmp, "config"), "--https-port", "0")
            try:
                https = next(int(line.rsplit(":", 1)[1].rstrip("/")) for line in server.lines + [
                    server.proc.stdout.readline().strip()] if line.startswith("https://"))
                ports = [("ftp", server.port, ["-starttls", "ftp"]), ("https", https, [])]
                for name, port, starttls in ports:
                    for version, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True),
                                              ("-tls1_3", True)):
                        with self.subTest(port=name, version=version):
                            # The client is allowed the old versions (its own
                            # security level would refuse them first), so a
                            # refusal is the server's.
                            done = subprocess.run(
                                ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, version,
                                 "-cipher", "DEFAULT@SECLEVEL=0", *starttls],
                                input="", capture_output=True, text=True, timeout=30)
                            said = done.stdout + done.stderr
                            if accepted:
                                self.assertIn("New, TLSv1.%s," % version[-1], said)
                            else:
                                # The hello went out; no session came of it
                                # (the FTP side says why, the web side closes).
                                self.assertNotIn("written 0 bytes", said)
                                self.assertIn("Cipher is (NONE)", said)
            finally:
                server.stop()

    def test_tls_off_refuses_auth_and_prints_no_fingerprint(self):
        with tempfile.TemporaryDirectory() as tmp:
            server = RunningServer(tmp, os.path.join(tmp, "config"), "--tls", "off")
            try:
                self.assertIsNone(server.fingerprint)
                f = ftplib.FTP(timeout=10)
                f.connect("127.0.0.1", server.port)
                with self.assertRaises(ftplib.error_perm):
                    f.sendcmd("AUTH TLS")
                f.quit()
            finally:
                server.stop()


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
