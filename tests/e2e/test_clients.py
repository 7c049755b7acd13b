#!/usr/bin/env python3
"""Real FTP clients against quillshare-server on loopback, each with its own
default settings: what they download, upload, mirror and delete is compared
with the folders on disk byte for byte.

Usage: test_clients.py PATH-TO-quillshare-server

One server per client (one class each). A client that is not installed is
skipped with a message, or fails the run under CI=true (e2e_support.need);
scripts/install-deps.sh installs them all.
"""
import ftplib
import io
import os
import random
import shutil
import socket
import sys
import tempfile
import time
import unittest

from e2e_support import PASSWORD, Server, have_ipv6_loopback, need, run, tree_difference

SERVER = None
USER = "visitor"


def make_fixture(root):
    """A small tree with the names clients stumble on: a blank, UTF-8, a
    folder three levels down, and binary data with every byte value (CR and
    LF among them) that an ASCII-mode transfer would change."""
    rnd = random.Random(11)
    binary = bytes(range(256)) * 64 + bytes(rnd.getrandbits(8) for _ in range(50000))
    files = {
        "hello.txt": b"hello, visitor\r\nsecond line\n",
        "data.bin": binary,
        "with blank.txt": b"a name with a blank\n",
        "caf\u00e9.txt": "caf\u00e9 au lait\n".encode(),
        "sub/a.txt": b"in sub\n",
        "sub/deeper/b.bin": binary[::-1],
        "sub/deeper/deepest/c.txt": b"three levels down\n",
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def write_big(path, size=4 << 20):
    rnd = random.Random(size)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(size))


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def names_in(folder):
    return sorted(os.listdir(folder))


class ClientCase(unittest.TestCase):
    """One server with uploads and changes allowed, sharing a fresh fixture
    tree plus a large file."""

    clients = ()  # the programs the class drives
    address = "127.0.0.1"
    options = ()  # the server's options beyond the fixture's

    @classmethod
    def setUpClass(cls):
        need(*cls.clients)
        if ":" in cls.address and not have_ipv6_loopback():
            raise unittest.SkipTest("no IPv6 loopback (::1) on this machine")
        cls.tmp = tempfile.mkdtemp(prefix="quill-clients-")
        cls.share = os.path.join(cls.tmp, "share")
        make_fixture(cls.share)
        write_big(os.path.join(cls.share, "big.bin"))
        try:
            cls.server = Server(SERVER, cls.share, "--allow", "all", *cls.options, address=cls.address,
                                log_path=os.path.join(cls.tmp, "server.log"))
        except Exception:
            shutil.rmtree(cls.tmp)
            raise
        # What the server holds with no visitor, once one has come and gone
        # (some of its parts start with the first visitor).
        f = ftplib.FTP(timeout=20)
        f.connect(cls.address, cls.server.port)
        f.login(USER, PASSWORD)
        f.quit()
        f.close()
        cls.descriptors = cls.server_descriptors()
        wait_until(lambda: cls.server_descriptors() < cls.descriptors, 0.5)  # it may still close its end
        cls.descriptors = min(cls.descriptors, cls.server_descriptors())

    @classmethod
    def server_descriptors(cls):
        return len(os.listdir("/proc/%d/fd" % cls.server.proc.pid))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self._testMethodName + "-", dir=self.tmp)
        self.addCleanup(self.assertNothingLeftOpen)  # runs after every other clean-up

    def assertNothingLeftOpen(self):
        """Every connection a client made is closed on the server's side too."""
        if not wait_until(lambda: self.server_descriptors() <= self.descriptors, 10):
            fds = "/proc/%d/fd" % self.server.proc.pid
            self.fail("the server holds %d descriptors, %d with no visitor: %s" % (
                self.server_descriptors(), self.descriptors,
                ", ".join(sorted(os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)))))

    def shared(self, *rel):
        return os.path.join(self.share, *rel)

    def local(self, *rel):
        return os.path.join(self.work, *rel)

    def upload_source(self, name):
        """A local tree to upload: the fixture again, under `name`."""
        source = self.local(name)
        make_fixture(source)
        return source

    def assertRan(self, result):
        if result.returncode != 0:
            log = self.server.log().splitlines()[-40:]
            self.fail("%s\nexit %d\nstdout: %s\nstderr: %s\nserver log (end):\n%s" % (
                " ".join(result.args), result.returncode, result.stdout[-3000:], result.stderr[-3000:],
                "\n".join(log)))
        return result

    def assertSameTree(self, expected, got):
        self.assertEqual(tree_difference(expected, got), "", "%s against %s" % (expected, got))

    def assertSameFile(self, expected, got):
        with open(expected, "rb") as a, open(got, "rb") as b:
            self.assertTrue(a.read() == b.read(), "%s differs from %s" % (got, expected))

    def assertListsNames(self, output, folder):
        """Every name of the folder ends a line of a long listing."""
        lines = output.splitlines()
        for name in names_in(folder):
            self.assertTrue(any(line.endswith(" " + name) for line in lines), "%s not in:\n%s" % (name, output))


class CurlTest(ClientCase):
    clients = ("curl",)

    def curl(self, *args):
        return self.assertRan(run(["curl", "-sS", "--user", "%s:%s" % (USER, PASSWORD), *args]))

    def test_listings_of_a_folder(self):
        for options, path, folder in (([], "sub/", "sub"),
                                      (["--ftp-method", "nocwd"], "sub/deeper/", "sub/deeper"),
                                      ([], "%2Fsub/deeper/", "sub/deeper")):
            with self.subTest(options=options, path=path):
                self.assertListsNames(self.curl(*options, self.server.url(path)).stdout, self.shared(folder))
                names = self.curl(*options, "--list-only", self.server.url(path)).stdout.splitlines()
                self.assertEqual(sorted(n.rsplit("/", 1)[-1] for n in names), names_in(self.shared(folder)))

    def test_downloads(self):
        for options, path, rel in (([], "sub/deeper/b.bin", "sub/deeper/b.bin"),
                                   (["--ftp-method", "nocwd"], "sub/deeper/b.bin", "sub/deeper/b.bin"),
                                   ([], "%2Fsub/deeper/deepest/c.txt", "sub/deeper/deepest/c.txt"),
                                   ([], "with%20blank.txt", "with blank.txt"),
                                   ([], "caf%C3%A9.txt", "caf\u00e9.txt"),
                                   (["-P", "127.0.0.1"], "data.bin", "data.bin")):  # active mode
            with self.subTest(options=options, path=path):
                target = self.local("got-" + os.path.basename(rel))
                self.curl(*options, "-o", target, self.server.url(path))
                self.assertSameFile(self.shared(rel), target)

    def test_uploads(self):
        source = self.shared("data.bin")
        for options, path in ((["--ftp-create-dirs"], "up-curl/new/deeper/data.bin"),
                              (["--ftp-create-dirs"], "%2Fup-curl-abs/x/data.bin"),
                              (["--ftp-method", "nocwd"], "sub/deeper/nocwd.bin")):  # STOR with the path
            with self.subTest(options=options, path=path):
                self.curl(*options, "-T", source, self.server.url(path))
                self.assertSameFile(source, self.shared(path.replace("%2F", "")))

    def test_resumed_download_and_upload(self):
        big = self.shared("big.bin")
        with open(big, "rb") as f:
            data = f.read()
        partial = self.local("big.bin")
        with open(partial, "wb") as f:
            f.write(data[:1234567])
        self.curl("-C", "-", "-o", partial, self.server.url("big.bin"))
        self.assertSameFile(big, partial)
        # Upload: curl asks SIZE and appends the rest.
        with open(self.shared("resumed-up.bin"), "wb") as f:
            f.write(data[:777777])
        self.curl("-C", "-", "-T", big, self.server.url("resumed-up.bin"))
        self.assertSameFile(big, self.shared("resumed-up.bin"))


class WgetTest(ClientCase):
    clients = ("wget",)

    def wget(self, *args):
        return self.assertRan(run(["wget", "-nv", "--ftp-user=" + USER, "--ftp-password=" + PASSWORD, "-nH",
                                   "-P", self.work, *args], timeout=60))

    def test_recursive_download_of_a_folder(self):
        self.wget("-r", self.server.url("sub/"))
        self.assertSameTree(self.shared("sub"), self.local("sub"))

    def test_mirror_of_the_share(self):
        self.wget("-m", self.server.url(""))
        for folder, _, files in os.walk(self.work):  # wget -m keeps the listings it read
            if ".listing" in files:
                os.remove(os.path.join(folder, ".listing"))
        self.assertSameTree(self.share, self.work)

    def test_continue(self):
        with open(self.shared("big.bin"), "rb") as f:
            head = f.read(1 << 20)
        with open(self.local("big.bin"), "wb") as f:
            f.write(head)
        self.wget("--continue", self.server.url("big.bin"))
        self.assertSameFile(self.shared("big.bin"), self.local("big.bin"))


# lftp asks for TLS whenever it may and refuses a certificate nobody vouched
# for, so with its default settings it needs a server that offers no TLS (its
# TLS runs, with the certificate given, are in test_tls.py).
NO_TLS = ("--tls", "off")


class LftpTest(ClientCase):
    clients = ("lftp",)
    options = NO_TLS

    def lftp(self, script):
        opening = 'open -u "%s,%s" %s; ' % (USER, PASSWORD, self.server.url().rstrip("/"))
        return self.assertRan(run(["lftp", "-c", opening + script], timeout=60, cwd=self.work))

    def test_cd_and_ls(self):
        self.assertListsNames(self.lftp("cd sub; ls").stdout, self.shared("sub"))
        self.assertListsNames(self.lftp("ls sub").stdout, self.shared("sub"))
        self.assertListsNames(self.lftp("cd sub/deeper; ls").stdout, self.shared("sub/deeper"))

    def test_mirror_down(self):
        self.lftp("mirror . %s" % self.local("copy"))
        self.assertSameTree(self.share, self.local("copy"))

    def test_mirror_up(self):
        source = self.upload_source("lftp-up")
        self.lftp("mirror -R %s up-lftp" % source)
        self.assertSameTree(source, self.shared("up-lftp"))

    def test_rm_r(self):
        make_fixture(self.shared("to-remove"))
        self.lftp("rm -r to-remove")
        self.assertFalse(os.path.exists(self.shared("to-remove")))

    def test_pget_in_four_parts(self):
        self.lftp("pget -n 4 big.bin -o %s" % self.local("big.bin"))
        self.assertSameFile(self.shared("big.bin"), self.local("big.bin"))


class FtplibTest(ClientCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Larger than every buffer on the way, so that a download of it is
        # still running when it is aborted (a hole: no disk used).
        with open(os.path.join(cls.share, "huge.bin"), "wb") as f:
            f.truncate(256 << 20)

    def ftp(self):
        f = ftplib.FTP(timeout=20)
        f.connect(self.server.address, self.server.port)
        f.login(USER, PASSWORD)
        self.addCleanup(f.close)
        return f

    def test_nlst_of_a_folder_and_mlsd(self):
        f = self.ftp()
        for folder in ("sub", "sub/deeper"):
            names = f.nlst(folder)
            self.assertEqual(sorted(n.rsplit("/", 1)[-1] for n in names), names_in(self.shared(folder)), names)
        facts = dict(f.mlsd())
        for name in names_in(self.share):
            path = self.shared(name)
            self.assertEqual(facts[name]["type"], "dir" if os.path.isdir(path) else "file", name)
            if os.path.isfile(path):
                self.assertEqual(int(facts[name]["size"]), os.path.getsize(path), name)
        self.assertEqual(set(facts) - {".", ".."}, set(names_in(self.share)))

    def test_retrbinary_from_offset_zero(self):
        f = self.ftp()
        for rel in ("data.bin", "sub/deeper/b.bin", "caf\u00e9.txt"):
            got = io.BytesIO()
            f.retrbinary("RETR " + rel, got.write, rest=0)
            with open(self.shared(rel), "rb") as expected:
                self.assertTrue(got.getvalue() == expected.read(), rel)

    def test_abort_mid_download_keeps_the_session(self):
        f = self.ftp()
        conn = f.transfercmd("RETR huge.bin")
        self.assertEqual(len(conn.recv(4096, socket.MSG_WAITALL)), 4096)
        answer = f.abort()
        conn.close()
        if answer.startswith("426"):  # the transfer's end first, then the ABOR's own
            self.assertTrue(f.getresp().startswith("226"))
        self.assertEqual(f.voidcmd("NOOP")[:3], "200")
        got = io.BytesIO()
        f.retrbinary("RETR hello.txt", got.write)
        with open(self.shared("hello.txt"), "rb") as expected:
            self.assertEqual(got.getvalue(), expected.read())

    def test_mkd_answers_the_new_folder(self):
        os.makedirs(self.shared("mkd-here"))
        f = self.ftp()
        f.cwd("mkd-here")
        for name, made in (("made-by-ftplib", "/mkd-here/made-by-ftplib"), ('say "hi"', '/mkd-here/say "hi"'),
                           ("deux caf\u00e9s", "/mkd-here/deux caf\u00e9s"), ("/mkd-here/abs", "/mkd-here/abs")):
            with self.subTest(name=name):
                self.assertEqual(f.mkd(name), made)
                self.assertTrue(os.path.isdir(self.shared(made[1:])), made)

    def test_cwd_of_a_missing_folder_is_refused(self):
        f = self.ftp()
        for name in ("missing", "sub/missing", "hello.txt"):
            with self.subTest(name=name):
                with self.assertRaises(ftplib.error_perm) as refused:
                    f.cwd(name)
                self.assertTrue(str(refused.exception).startswith("550"), refused.exception)
        self.assertEqual(f.pwd(), "/")


class TnftpTest(ClientCase):
    clients = ("tnftp",)

    def tnftp(self, *commands):
        script = "user %s \"%s\"\n%s\nbye\n" % (USER, PASSWORD, "\n".join(commands))
        return self.assertRan(run(["tnftp", "-n", self.server.address, str(self.server.port)],
                                  input=script, stdin=None, cwd=self.work))

    def test_ls_of_a_folder(self):
        self.assertListsNames(self.tnftp("ls sub").stdout, self.shared("sub"))

    def test_mget_in_a_folder_with_folders(self):
        out = self.tnftp("binary", "prompt off", "cd sub", "lcd " + self.work, "mget *")
        # The folder "deeper" cannot be fetched: no empty local file for it.
        self.assertEqual(names_in(self.work), ["a.txt"], out.stdout)
        self.assertSameFile(self.shared("sub", "a.txt"), self.local("a.txt"))


class NcftpTest(ClientCase):
    clients = ("ncftpls", "ncftpget", "ncftpput")

    def ncftp(self, program, *args):
        env = dict(os.environ, HOME=self.work)  # its preferences and history stay in the test's folder
        return self.assertRan(run([program, "-u", USER, "-p", PASSWORD, "-P", str(self.server.port), *args],
                                  timeout=60, env=env, cwd=self.work))

    def test_ncftpls(self):
        out = self.ncftp("ncftpls", "-1", self.server.url("sub/"))
        self.assertEqual(sorted(out.stdout.split("\n")[:-1]), names_in(self.shared("sub")))
        self.assertListsNames(self.ncftp("ncftpls", "-l", self.server.url("sub/deeper/")).stdout,
                              self.shared("sub/deeper"))

    def test_ncftpget_recursive(self):
        os.makedirs(self.local("got"))
        self.ncftp("ncftpget", "-R", self.server.address, self.local("got"), "/sub")
        self.assertSameTree(self.shared("sub"), self.local("got", "sub"))

    def test_ncftpput_recursive(self):
        source = self.upload_source("ncftp-up")
        self.ncftp("ncftpput", "-R", self.server.address, "/", source)
        self.assertSameTree(source, self.shared("ncftp-up"))


class RcloneTest(ClientCase):
    clients = ("rclone",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.config = os.path.join(cls.tmp, "rclone.conf")
        open(cls.config, "w").close()
        obscured = run(["rclone", "obscure", PASSWORD], env=dict(os.environ, RCLONE_CONFIG=cls.config))
        cls.remote = ":ftp,host=%s,port=%d,user=%s,pass=%s:" % (cls.server.address, cls.server.port, USER,
                                                                obscured.stdout.strip())

    def rclone(self, *args):
        env = dict(os.environ, RCLONE_CONFIG=self.config)
        return self.assertRan(run(["rclone", *args], timeout=60, env=env))

    def test_copy_down(self):
        self.rclone("copy", self.remote + "sub", self.local("got"))
        self.assertSameTree(self.shared("sub"), self.local("got"))

    def test_copy_up(self):
        source = self.upload_source("rclone-up")
        self.rclone("copy", source, self.remote + "up-rclone")
        self.assertSameTree(source, self.shared("up-rclone"))

    def test_sync_then_check(self):
        source = self.upload_source("rclone-sync")
        make_fixture(self.shared("synced"))
        with open(self.shared("synced", "stale.txt"), "wb") as f:
            f.write(b"not in the source")
        with open(self.shared("synced", "sub", "a.txt"), "wb") as f:
            f.write(b"changed on the server, longer than before\n")
        os.remove(self.shared("synced", "hello.txt"))
        self.rclone("sync", source, self.remote + "synced")
        self.assertSameTree(source, self.shared("synced"))
        out = self.rclone("check", source, self.remote + "synced")
        self.assertIn(" 0 differences found", out.stderr)


class Ipv6Test(ClientCase):
    """Downloads and uploads over ::1 with the clients that speak IPv6 to us."""

    address = "::1"
    options = NO_TLS  # for lftp

    def test_curl(self):
        need("curl")
        user = ["--user", "%s:%s" % (USER, PASSWORD)]
        self.assertRan(run(["curl", "-sS", *user, "-o", self.local("data.bin"), self.server.url("sub/deeper/b.bin")]))
        self.assertSameFile(self.shared("sub/deeper/b.bin"), self.local("data.bin"))
        self.assertRan(run(["curl", "-sS", *user, "-T", self.shared("data.bin"), self.server.url("up6/curl.bin"),
                            "--ftp-create-dirs"]))
        self.assertSameFile(self.shared("data.bin"), self.shared("up6", "curl.bin"))

    def test_lftp(self):
        need("lftp")
        opening = 'open -u "%s,%s" %s; ' % (USER, PASSWORD, self.server.url().rstrip("/"))
        self.assertRan(run(["lftp", "-c", opening + "get big.bin -o %s; put %s -o lftp6.bin"
                            % (self.local("big.bin"), self.shared("data.bin"))], timeout=60))
        self.assertSameFile(self.shared("big.bin"), self.local("big.bin"))
        self.assertSameFile(self.shared("data.bin"), self.shared("lftp6.bin"))

    def test_ftplib(self):
        f = ftplib.FTP(timeout=20)
        f.connect("::1", self.server.port)
        self.addCleanup(f.close)
        f.login(USER, PASSWORD)
        got = io.BytesIO()
        f.retrbinary("RETR data.bin", got.write)
        with open(self.shared("data.bin"), "rb") as expected:
            data = expected.read()
        self.assertTrue(got.getvalue() == data)
        f.storbinary("STOR ftplib6.bin", io.BytesIO(data))
        self.assertSameFile(self.shared("data.bin"), self.shared("ftplib6.bin"))
        f.quit()


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
