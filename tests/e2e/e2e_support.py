"""What the end-to-end suites share: the one rule for a client that is not
installed; a quillshare-server on loopback with its log in a file, stopped by
its PID; running a client with a time limit; and comparing folders byte for
byte."""
import importlib.util
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import time
import unittest

PASSWORD = "Open Sesame"

# The Debian package that brings a program or Python module the suites use,
# where its name differs (scripts/install-deps.sh tests installs them all).
PACKAGE_OF = {
    "ncftpls": "ncftp", "ncftpget": "ncftp", "ncftpput": "ncftp",
    "chromedriver": "chromium-driver", "/usr/bin/chromedriver": "chromium-driver", "selenium": "python3-selenium",
    "cpack": "cmake", "dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev", "desktop-file-validate": "desktop-file-utils",
    "ip": "iproute2", "upnpc": "miniupnpc", "iptables-legacy": "iptables",
}


class MissingClientException(Exception):
    """A program or module a suite needs is not installed, in a CI run."""


def in_ci():
    """True when the environment says CI=true: every client must be there."""
    return os.environ.get("CI", "").lower() == "true"


def missing(programs=(), modules=()):
    """The programs (names looked up on PATH, or absolute paths) and Python
    modules that are not installed, in the order given."""
    def installed(program):
        return os.access(program, os.X_OK) if os.path.isabs(program) else shutil.which(program) is not None
    return ([p for p in programs if not installed(p)]
            + [m for m in modules if importlib.util.find_spec(m) is None])


def need(*programs, modules=()):
    """Makes sure a suite, a class or a test has the clients it drives. When
    one is missing, a CI run (CI=true) fails with MissingClientException
    naming it, so no suite goes quietly unrun where every client is meant to
    be installed; elsewhere the caller is skipped (unittest.SkipTest) with the
    same names."""
    absent = missing(programs, modules)
    if not absent:
        return
    text = "not installed: " + ", ".join(
        "%s (Debian package %s)" % (name, PACKAGE_OF.get(name, name)) for name in absent)
    if in_ci():
        raise MissingClientException(text + "; with CI=true a missing client fails the run "
                                     "(scripts/install-deps.sh tests installs every one)")
    raise unittest.SkipTest(text)


class Server:
    """quillshare-server on a system-chosen port of `address`. Its output goes
    to a file, so a talkative run never blocks the server on a full pipe."""

    def __init__(self, binary, share, *extra, address="127.0.0.1", password=PASSWORD, log_path=None,
                 descriptor_limit=None):
        self.log_path = log_path or os.path.join(os.path.dirname(share.rstrip("/")), "server-%d.log" % id(self))
        self.address = address
        self.password = password
        self._log = open(self.log_path, "wb")

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.proc = subprocess.Popen(
            [binary, "--dir", share, "--password", password, "--port", "0", "--address", address, *extra],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            preexec_fn=limit_descriptors if descriptor_limit else None)
        self.link = self._first_line(10)
        found = re.match(r"ftp://(\[[^\]]+\]|[^/:]+):(\d+)/?$", self.link)
        if not found:
            self.stop()
            raise RuntimeError("no link from the server: %r" % self.link)
        self.port = int(found.group(2))
        self.url_host = "[%s]" % address if ":" in address else address

    def _first_line(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                text = f.read()
            if b"\n" in text:
                return text.split(b"\n", 1)[0].decode(errors="replace").strip()
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        return ""

    def url(self, path=""):
        return "ftp://%s:%d/%s" % (self.url_host, self.port, path)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def status(self, field):
        """A figure of the server process's /proc status, in its unit (VmRSS: KiB)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM, seconds=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._log.close()
        return self.proc.returncode


def run(cmd, timeout=60, **kw):
    """A client run with a time limit; a run that overstays is killed and
    reported like a failure (exit status -9 and what it printed so far)."""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=timeout,
                              stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return subprocess.CompletedProcess(cmd, -9, out, err + "\n(killed after %d s)" % timeout)


def wait_for(predicate, seconds):
    """Polls predicate until it holds or the seconds are up; its last answer."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class LoggedProcess:
    """A server started with its output in a log file, read as it grows;
    stopped with SIGTERM by its PID (killed when it overstays)."""

    def __init__(self, cmd, log_path, env=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, seconds=15):
        """The first match of the regular expression in the log, once there;
        an AssertionError with the log when it does not come in time or the
        process ends first."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r in the log:\n%s" % (pattern, self.text()))

    def stop(self, seconds=30):
        """Its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise
        finally:
            self.log.close()


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def tree(root):
    """{relative path: bytes} for every file under root, {relative path: None}
    for every folder."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            found[os.path.normpath(os.path.join(rel, d))] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.normpath(os.path.join(rel, name))] = f.read()
    return found


def tree_difference(expected_root, got_root):
    """What differs between two folders, as text; empty when they are equal."""
    a, b = tree(expected_root), tree(got_root)
    lines = ["missing: %s" % p for p in sorted(a.keys() - b.keys())]
    lines += ["extra: %s" % p for p in sorted(b.keys() - a.keys())]
    lines += ["differs: %s (%s vs %s bytes)" % (p, len(a[p] or b""), len(b[p] or b""))
              for p in sorted(a.keys() & b.keys()) if a[p] != b[p]]
    return "\n".join(lines)
