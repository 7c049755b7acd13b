#!/usr/bin/env python3
"""The share found on the local network with DNS-SD.

Two network namespaces joined by a veth pair: a LAN host, where
quillshare-server and an Avahi daemon run, and a browser host with a daemon
of its own and avahi-browse. Each daemon has a private system bus (a
dbus-daemon of the test's own, its socket in a temporary folder) and a
private /run (a mount namespace of its own), so nothing of the machine's own
bus or daemon is used, and every packet stays between the two namespaces.
Without a daemon at all (no bus), the server says so in one line and serves
as ever.

Needs root for the namespaces; skipped otherwise, and under CI=true (where
the tests run as root) a failure instead.

Usage: test_dnssd.py PATH-TO-quillshare-server
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PACKAGE_OF, PASSWORD, MissingClientException, in_ci, need, run, wait_for  # noqa: E402

PACKAGE_OF.update({"ip": "iproute2", "unshare": "util-linux", "dbus-daemon": "dbus", "dbus-send": "dbus",
                   "avahi-browse": "avahi-utils", "avahi-publish": "avahi-utils"})

SERVER = None
NOT_RUNNING = "Not announced on the local network (DNS-SD): the Avahi daemon is not running."
HOST = socket.gethostname()
NAME = "Quillshare on " + HOST

# Lists the share from the LAN host itself: python3 -c LIST PORT PASSWORD.
LIST = """import ftplib, sys
f = ftplib.FTP()
f.connect("10.77.0.1", int(sys.argv[1]), timeout=10)
f.login("x", sys.argv[2])
print(f.nlst())
f.quit()
"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name=%s
use-ipv4=yes
use-ipv6=no
allow-interfaces=%s
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def stop(proc, seconds=10):
    """Ends a process this test started, by its PID."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def need_root():
    if os.geteuid() == 0:
        return
    text = "needs root (network namespaces)"
    if in_ci():
        raise MissingClientException(text + "; with CI=true the suite must run")
    raise unittest.SkipTest(text)


class Host:
    """One namespace's system bus and Avahi daemon."""

    def __init__(self, ns, folder, name, interface):
        self.ns, self.name, self.interface = ns, name, interface
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder)
        self.bus_path = os.path.join(self.folder, "system_bus_socket")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.bus_path)
        self.bus = None
        self.avahi = None
        self.starts = 0

    def exec(self, *cmd):
        return ["ip", "netns", "exec", self.ns, *cmd]

    def start_bus(self):
        conf = os.path.join(self.folder, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % self.bus_path)
        with open(os.path.join(self.folder, "bus.log"), "wb") as log:
            self.bus = subprocess.Popen(self.exec("dbus-daemon", "--config-file=" + conf, "--nofork"),
                                        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.bus_path), 10):
            raise RuntimeError("the private system bus did not start: " + read(log.name))

    def start_avahi(self):
        """The daemon, with a /run of its own for its pid file and socket."""
        self.stop_avahi()
        self.starts += 1
        conf = os.path.join(self.folder, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONFIG % (self.name, self.interface))
        log_path = os.path.join(self.folder, "avahi-%d.log" % self.starts)
        script = ("mount -t tmpfs quill-dnssd /run && mkdir /run/avahi-daemon && "
                  "exec avahi-daemon -f %s --no-drop-root --no-chroot --no-rlimits --no-proc-title" % conf)
        with open(log_path, "wb") as log:
            self.avahi = subprocess.Popen(self.exec("unshare", "-m", "sh", "-c", script), env=self.env,
                                          stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: "Server startup complete" in read(log_path) or self.avahi.poll() is not None, 15):
            raise RuntimeError("avahi-daemon did not start: " + read(log_path))
        if self.avahi.poll() is not None:
            raise RuntimeError("avahi-daemon ended: " + read(log_path))

    def stop_avahi(self):
        if self.avahi is None:
            return
        stop(self.avahi)
        self.avahi = None
        # The bus lets go of the daemon's name a moment later; a daemon
        # started before that could not have it.
        ask = self.exec("dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Avahi")
        wait_for(lambda: "boolean false" in run(ask, timeout=5, env=self.env).stdout, 5)

    def stop(self):
        self.stop_avahi()
        stop(self.bus)
        self.bus = None


def unescape(text):
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


class DnssdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_root()
        need("ip", "unshare", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-browse", "avahi-publish")
        tag = os.getpid() % 100000
        cls.folder = tempfile.mkdtemp(prefix="quill-dnssd-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.namespaces = ["quill-dnssd-lan-%d" % tag, "quill-dnssd-peer-%d" % tag]
        lan_ns, peer_ns = cls.namespaces
        lan_if, peer_if = "qd%da" % tag, "qd%db" % tag
        for ns in cls.namespaces:
            subprocess.run(["ip", "netns", "add", ns], check=True, timeout=10)
            cls.addClassCleanup(subprocess.run, ["ip", "netns", "del", ns], timeout=10)
        # Both ends are made inside the namespaces: nothing of it is ever on
        # the machine's own network.
        subprocess.run(["ip", "link", "add", lan_if, "netns", lan_ns, "type", "veth", "peer", "name", peer_if,
                        "netns", peer_ns], check=True, timeout=10)
        for ns, interface, address in ((lan_ns, lan_if, "10.77.0.1/24"), (peer_ns, peer_if, "10.77.0.2/24")):
            for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", address, "dev", interface],
                        ["ip", "link", "set", interface, "up"]):
                subprocess.run(["ip", "netns", "exec", ns, *cmd], check=True, timeout=10)
        cls.lan = Host(lan_ns, cls.folder, "quill-lan", lan_if)
        cls.peer = Host(peer_ns, cls.folder, "quill-peer", peer_if)
        for host in (cls.lan, cls.peer):
            cls.addClassCleanup(host.stop)
            host.start_bus()
        cls.peer.start_avahi()

    def setUp(self):
        self.share = tempfile.mkdtemp(dir=self.folder)
        self.servers = []

    def tearDown(self):
        for proc, _ in self.servers:
            stop(proc)
        self.lan.stop_avahi()

    def start_server(self, *extra, env=None):
        """quillshare-server on the LAN host (on every address unless
        `extra` says otherwise); its log and ports ({"ftp": …, "http": …,
        "https": …} from the links it prints)."""
        log_path = os.path.join(self.share, "..", "server-%d-%d.log" % (id(self), len(self.servers)))
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(self.lan.exec(SERVER, "--dir", self.share, "--password", PASSWORD, "--port", "0",
                                                  "--address", "0.0.0.0", *extra),
                                    env=dict(self.lan.env, **(env or {})), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.servers.append((proc, log_path))
        self.assertTrue(wait_for(lambda: "! Server started" in read(log_path), 10), read(log_path))
        ports = {m.group(1): int(m.group(2))
                 for m in re.finditer(r"^(ftp|http|https)://[^/\s]+:(\d+)/?$", read(log_path), re.M)}
        self.assertIn("ftp", ports, read(log_path))
        return proc, log_path, ports

    def browse(self):
        """What the browser host finds now: (type, name, address, port, txt)
        for every service resolved on its interface."""
        done = run(self.peer.exec("avahi-browse", "-arktp"), timeout=15, env=self.peer.env)
        found = set()
        for line in done.stdout.splitlines():
            fields = line.split(";")
            if len(fields) >= 10 and fields[0] == "=" and fields[2] == "IPv4":
                txt = tuple(sorted(re.findall(r'"([^"]*)"', ";".join(fields[9:]))))
                found.add((fields[4], unescape(fields[3]), fields[7], int(fields[8]), txt))
        return found

    def browse_until(self, predicate, seconds=20):
        """Browses until predicate(found) holds or the time is up; the last find."""
        deadline = time.monotonic() + seconds
        found = self.browse()
        while not predicate(found) and time.monotonic() < deadline:
            time.sleep(0.3)
            found = self.browse()
        return found

    def test_found_with_ports_and_path_and_gone_after_stop(self):
        self.lan.start_avahi()
        proc, log_path, ports = self.start_server("--http-port", "0", "--https-port", "0")
        root = ("path=/",)
        expected = {("_ftp._tcp", NAME, "10.77.0.1", ports["ftp"], root),
                    ("_http._tcp", NAME, "10.77.0.1", ports["http"], root),
                    ("_webdav._tcp", NAME, "10.77.0.1", ports["http"], root),
                    ("_https._tcp", NAME, "10.77.0.1", ports["https"], root),
                    ("_webdavs._tcp", NAME, "10.77.0.1", ports["https"], root)}
        found = self.browse_until(lambda f: expected <= f)
        self.assertLessEqual(expected, found)
        self.assertIn('Announced on the local network (DNS-SD) as "%s".' % NAME, read(log_path))
        stop(proc)
        self.assertEqual(proc.returncode, 0, read(log_path))
        found = self.browse_until(lambda f: not any(s[1] == NAME for s in f))
        self.assertFalse([s for s in found if s[1] == NAME])

    def test_a_name_held_elsewhere_is_changed_as_avahi_changes_it(self):
        self.lan.start_avahi()
        publish_log = os.path.join(self.share, "..", "publish-%d.log" % id(self))
        with open(publish_log, "wb") as log:
            publish = subprocess.Popen(self.peer.exec("avahi-publish", "-s", NAME, "_ftp._tcp", "2100"),
                                       env=self.peer.env, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: "Established" in read(publish_log), 10), read(publish_log))
            _, log_path, ports = self.start_server()
            renamed = ("_ftp._tcp", NAME + " #2", "10.77.0.1", ports["ftp"], ("path=/",))
            found = self.browse_until(lambda f: renamed in f)
            self.assertIn(renamed, found)
            # The browser host's own (its address may come out IPv6 link-local).
            self.assertIn(("_ftp._tcp", NAME, 2100), {(s[0], s[1], s[3]) for s in found})
            self.assertIn('as "%s #2".' % NAME, read(log_path))
        finally:
            stop(publish)

    def test_announced_once_the_daemon_starts_and_again_after_it_restarts(self):
        proc, log_path, ports = self.start_server()
        self.assertTrue(wait_for(lambda: NOT_RUNNING in read(log_path), 5), read(log_path))
        service = ("_ftp._tcp", NAME, "10.77.0.1", ports["ftp"], ("path=/",))
        for round in (1, 2):
            with self.subTest(round=round):
                self.lan.start_avahi()
                self.assertIn(service, self.browse_until(lambda f: service in f))
                self.lan.stop_avahi()
                self.assertNotIn(service, self.browse_until(lambda f: service not in f))
        log = read(log_path)
        self.assertEqual(log.count(NOT_RUNNING), 1, log)
        self.assertEqual(log.count("Announced on the local network"), 2, log)
        stop(proc)
        self.assertEqual(proc.returncode, 0, read(log_path))

    def test_no_announce_and_loopback_keep_the_share_off_the_network(self):
        self.lan.start_avahi()
        quiet = [self.start_server("--no-announce"), self.start_server("--address", "127.0.0.1")]
        _, _, announced = self.start_server()
        service = ("_ftp._tcp", NAME, "10.77.0.1", announced["ftp"], ("path=/",))
        found = self.browse_until(lambda f: service in f)
        self.assertIn(service, found)
        for _, log_path, ports in quiet:
            self.assertFalse([s for s in found if s[3] == ports["ftp"]], found)
            self.assertNotIn("local network", read(log_path))

    def test_without_a_daemon_one_line_and_the_share_serves(self):
        with open(os.path.join(self.share, "hello.txt"), "wb") as f:
            f.write(b"hello")
        no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.folder, "no-bus")}
        for extra, lines in (((), 1), (("--no-announce",), 0)):
            with self.subTest(extra=extra):
                proc, log_path, ports = self.start_server(*extra, env=no_bus)
                listed = run(self.lan.exec(sys.executable, "-c", LIST, str(ports["ftp"]), PASSWORD), timeout=20)
                self.assertEqual(listed.stdout.strip(), "['hello.txt']", listed.stdout + listed.stderr)
                wait_for(lambda: read(log_path).count(NOT_RUNNING) >= lines, 2)
                self.assertEqual(read(log_path).count(NOT_RUNNING), lines, read(log_path))
                self.assertNotIn("DNS-SD", read(log_path).replace(NOT_RUNNING, ""))
                self.assertIsNone(proc.poll())


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
