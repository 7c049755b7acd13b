#!/usr/bin/env python3
"""A friend on the internet reaches the share through the home router.

The owner's home network is built from network namespaces joined by veth
pairs: the home host (192.168.77.10) runs quillshare-server --internet; the
router (192.168.77.1 inside, 23.0.113.1 outside) does NAT and runs Debian's
miniupnpd (UPnP IGD and NAT-PMP, its iptables chains made with
iptables-legacy); the friend (23.0.113.2) sits outside and has no route to
the home network, so only what the router forwards reaches it.

From the friend, with default client settings, curl, lftp (the server's
certificate accepted) and Python's ftplib list, download and upload byte for
byte in passive mode, and the web link serves a file; after the server stops
the router holds no mapping. With the switch off nothing is mapped; with UPnP
off in miniupnpd, NAT-PMP maps; with no router, the log says so and LAN
visitors are served.

Every server and client runs under `ip netns exec`; nothing is sent from
the machine's own namespace to the test addresses; every step is bounded in
time; the namespaces are deleted at the end, also when a step fails.

Needs root and `ip netns`; skipped otherwise (under CI=true it fails instead).

Usage: test_router.py PATH-TO-quillshare-server
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import LoggedProcess, in_ci, need  # noqa: E402

SERVER = None
PASSWORD = "through the router"
TAG = "%d" % (os.getpid() % 100000)
HOME, ROUTER, FRIEND = "qs-home-" + TAG, "qs-router-" + TAG, "qs-friend-" + TAG
HOME_IP, ROUTER_LAN, ROUTER_WAN, FRIEND_IP = "192.168.77.10", "192.168.77.1", "23.0.113.1", "23.0.113.2"
FTP_PORT, HTTP_PORT = 2121, 8080
REACHABLE = r"Reachable from the internet at 23\.0\.113\.1: the router forwards the share's ports \((UPnP|NAT-PMP)\)"


def sh(*cmd, timeout=20, check=True, **kw):
    out = subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(cmd), out.returncode,
                                                      out.stdout.decode(errors="replace"),
                                                      out.stderr.decode(errors="replace")))
    return out


def in_ns(ns, *cmd, **kw):
    return sh("ip", "netns", "exec", ns, *cmd, **kw)


def can_run():
    """Why this suite cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    probe = "qs-probe-" + TAG
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=10)
    if made.returncode != 0:
        return "ip netns does not work here: " + made.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=10)
    return None


class HomeNetwork:
    """The three namespaces, the links between them and the router's NAT."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.miniupnpd = None
        for ns in (HOME, ROUTER, FRIEND):
            sh("ip", "netns", "add", ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", "qh" + TAG, "netns", HOME, "type", "veth", "peer", "name", "qrl" + TAG,
           "netns", ROUTER)
        sh("ip", "link", "add", "qf" + TAG, "netns", FRIEND, "type", "veth", "peer", "name", "qrw" + TAG,
           "netns", ROUTER)
        for ns, dev, addr in ((HOME, "qh", HOME_IP), (ROUTER, "qrl", ROUTER_LAN), (ROUTER, "qrw", ROUTER_WAN),
                              (FRIEND, "qf", FRIEND_IP)):
            in_ns(ns, "ip", "addr", "add", addr + "/24", "dev", dev + TAG)
            in_ns(ns, "ip", "link", "set", dev + TAG, "up")
        in_ns(HOME, "ip", "route", "add", "default", "via", ROUTER_LAN)
        # SSDP's multicast search leaves by the LAN link.
        in_ns(HOME, "ip", "route", "add", "239.0.0.0/8", "dev", "qh" + TAG)
        in_ns(ROUTER, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        ipt = ["iptables-legacy"]
        wan = "qrw" + TAG
        for args in (["-t", "nat", "-N", "MINIUPNPD"], ["-t", "nat", "-A", "PREROUTING", "-i", wan, "-j", "MINIUPNPD"],
                     ["-t", "mangle", "-N", "MINIUPNPD"],
                     ["-t", "mangle", "-A", "PREROUTING", "-i", wan, "-j", "MINIUPNPD"],
                     ["-t", "filter", "-N", "MINIUPNPD"],
                     ["-t", "nat", "-N", "MINIUPNPD-POSTROUTING"],
                     ["-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MINIUPNPD-POSTROUTING"],
                     ["-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MASQUERADE"],
                     # Nothing from outside gets in unless a mapping lets it.
                     ["-P", "FORWARD", "DROP"],
                     ["-A", "FORWARD", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
                     ["-A", "FORWARD", "-i", wan, "!", "-o", wan, "-j", "MINIUPNPD"],
                     ["-A", "FORWARD", "-i", "qrl" + TAG, "-o", wan, "-j", "ACCEPT"]):
            in_ns(ROUTER, *ipt, *args)

    def start_router(self, upnp=True, natpmp=True):
        self.stop_router()
        conf = os.path.join(self.tmp, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write("ext_ifname=qrw%s\nlistening_ip=qrl%s\next_ip=%s\nhttp_port=5000\n"
                    "enable_upnp=%s\nenable_natpmp=%s\nsecure_mode=yes\nsystem_uptime=yes\n"
                    "uuid=3c0e3a8c-7a59-4bd1-9c6e-%012d\nlease_file=%s\n"
                    "upnp_forward_chain=MINIUPNPD\nupnp_nat_chain=MINIUPNPD\n"
                    "upnp_nat_postrouting_chain=MINIUPNPD-POSTROUTING\n"
                    "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"
                    % (TAG, TAG, ROUTER_WAN, "yes" if upnp else "no", "yes" if natpmp else "no", int(TAG),
                       os.path.join(self.tmp, "leases")))
        self.router_log = open(os.path.join(self.tmp, "miniupnpd.log"), "ab")
        self.miniupnpd = subprocess.Popen(
            ["ip", "netns", "exec", ROUTER, "miniupnpd", "-d", "-f", conf, "-P", os.path.join(self.tmp, "m.pid")],
            stdout=self.router_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # Ready once it listens: HTTP for UPnP, else give NAT-PMP's socket a moment.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listening = in_ns(ROUTER, "ss", "-Hlnu" if not upnp else "-Hlnt", check=False).stdout.decode()
            if (":5000" in listening) if upnp else (":5351" in listening):
                return
            if self.miniupnpd.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("miniupnpd did not start: " + open(os.path.join(self.tmp, "miniupnpd.log")).read())

    def stop_router(self):
        if self.miniupnpd and self.miniupnpd.poll() is None:
            self.miniupnpd.send_signal(signal.SIGTERM)
            try:
                self.miniupnpd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.miniupnpd.kill()
                self.miniupnpd.wait(timeout=5)
        self.miniupnpd = None
        if getattr(self, "router_log", None):
            self.router_log.close()
            self.router_log = None

    def router_said(self, lines=40):
        """The end of miniupnpd's log, for a failure's message."""
        try:
            with open(os.path.join(self.tmp, "miniupnpd.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def forwards(self):
        """The router's forwarding rules miniupnpd made."""
        rules = in_ns(ROUTER, "iptables-legacy", "-t", "nat", "-S", "MINIUPNPD").stdout.decode()
        return [line for line in rules.splitlines() if "DNAT" in line]

    def upnp_list(self):
        """The mappings `upnpc -l` lists from the home host."""
        out = in_ns(HOME, "upnpc", "-l", timeout=20, check=False).stdout.decode(errors="replace")
        return [line for line in out.splitlines() if re.match(r"\s*\d+\s+(TCP|UDP)\s+\d+->", line)]

    def close(self):
        self.stop_router()
        for ns in (HOME, ROUTER, FRIEND):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)


class HomeServer(LoggedProcess):
    def __init__(self, tmp, share, *extra):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "settings"))
        super().__init__(["ip", "netns", "exec", HOME, SERVER, "--dir", share, "--password", PASSWORD, "--port",
                          str(FTP_PORT), "--http-port", str(HTTP_PORT), "--allow", "all", *extra],
                         os.path.join(tmp, "server-%d.log" % time.monotonic_ns()), env)
        self.wait_for(r"ftp://")


FTPLIB = r"""
import ftplib, hashlib, io, sys
host, port, password, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
f = ftplib.FTP(timeout=10)
f.connect(host, port)
f.login("friend", password)
names = f.nlst()
got = io.BytesIO()
f.retrbinary("RETR down.bin", got.write)
f.storbinary("STOR up-ftplib-%s.bin" % tag, io.BytesIO(got.getvalue()[::-1]))
reply = f.sendcmd("PASV")
f.quit()
print(",".join(sorted(names)))
print(hashlib.sha256(got.getvalue()).hexdigest())
print(reply)
"""


class RouterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("ip", "miniupnpd", "upnpc", "iptables-legacy", "curl", "lftp")
        why = can_run()
        if why:
            if in_ci():
                raise AssertionError("with CI=true this suite must run: " + why)
            raise unittest.SkipTest(why)
        cls.tmp = tempfile.mkdtemp(prefix="qs-router-")
        os.chmod(cls.tmp, 0o755)
        cls.share = os.path.join(cls.tmp, "share")
        os.makedirs(cls.share)
        cls.content = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(cls.share, "down.bin"), "wb") as f:
            f.write(cls.content)
        with open(os.path.join(cls.share, "hello.txt"), "w") as f:
            f.write("hello from home\n")
        cls.net = None
        try:
            cls.net = HomeNetwork(cls.tmp)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "net", None):
            cls.net.close()
        if getattr(cls, "tmp", None):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def shared(self, name):
        with open(os.path.join(self.share, name), "rb") as f:
            return f.read()

    def friend_clients(self):
        """curl, lftp and ftplib from the friend, then the web link."""
        url = "ftp://%s:%d/" % (ROUTER_WAN, FTP_PORT)
        auth = "friend:" + PASSWORD
        listing = in_ns(FRIEND, "curl", "-sS", "--max-time", "20", "-u", auth, url, timeout=30).stdout.decode()
        self.assertIn("down.bin", listing)
        got = in_ns(FRIEND, "curl", "-sS", "--max-time", "20", "-u", auth, url + "down.bin", timeout=30).stdout
        self.assertTrue(got == self.content, "curl's download differs")
        up = os.path.join(self.tmp, "up.bin")
        with open(up, "wb") as f:
            f.write(self.content[::-1])
        in_ns(FRIEND, "curl", "-sS", "--max-time", "20", "-u", auth, "-T", up, url + "up-curl.bin", timeout=30)
        self.assertTrue(self.shared("up-curl.bin") == self.content[::-1], "curl's upload differs")

        lftp_out = os.path.join(self.tmp, "lftp.bin")
        script = ("set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 10; "
                  "open -u friend,'%s' -p %d %s; ls; get down.bin -o %s; put %s -o up-lftp.bin; bye"
                  % (PASSWORD, FTP_PORT, ROUTER_WAN, lftp_out, up))
        out = in_ns(FRIEND, "lftp", "-c", script, timeout=60, env=dict(os.environ, HOME=self.tmp))
        self.assertIn("down.bin", out.stdout.decode())
        with open(lftp_out, "rb") as f:
            self.assertTrue(f.read() == self.content, "lftp's download differs")
        self.assertTrue(self.shared("up-lftp.bin") == self.content[::-1], "lftp's upload differs")

        out = in_ns(FRIEND, sys.executable, "-c", FTPLIB, ROUTER_WAN, str(FTP_PORT), PASSWORD, "friend",
                    timeout=60).stdout.decode().splitlines()
        self.assertIn("down.bin", out[0])
        self.assertEqual(out[1], hashlib.sha256(self.content).hexdigest())
        self.assertTrue(self.shared("up-ftplib-friend.bin") == self.content[::-1], "ftplib's upload differs")
        # The friend is named the router's address, where its ports are forwarded.
        self.assertTrue(out[2].startswith("227 Entering Passive Mode (23,0,113,1,"), out[2])

        page = in_ns(FRIEND, "curl", "-sS", "--max-time", "20", "-u", auth,
                     "http://%s:%d/hello.txt" % (ROUTER_WAN, HTTP_PORT), timeout=30).stdout
        self.assertEqual(page, b"hello from home\n")

    def lan_visitor(self):
        """A visitor on the home network (the router's inside address) is
        named the LAN address and served."""
        out = in_ns(ROUTER, sys.executable, "-c", FTPLIB, HOME_IP, str(FTP_PORT), PASSWORD, "lan-%d" % time.monotonic_ns(),
                    timeout=60).stdout.decode().splitlines()
        self.assertEqual(out[1], hashlib.sha256(self.content).hexdigest())
        self.assertTrue(out[2].startswith("227 Entering Passive Mode (192,168,77,10,"), out[2])

    def test_upnp_maps_the_friend_is_served_and_the_stop_removes_every_mapping(self):
        self.net.start_router()
        server = HomeServer(self.tmp, self.share, "--internet", "--qr")
        try:
            server.wait_for(REACHABLE)
            self.assertIn("(UPnP)", server.text())
            # The links printed anew once mapped: the friend's under their heading, the QR code the web one.
            server.wait_for(r"The links on this network work there only\.\nFrom the internet:\n"
                            r"ftp://23\.0\.113\.1:2121\nhttp://23\.0\.113\.1:8080/\n")
            server.wait_for(r"QR code of http://23\.0\.113\.1:8080/:")
            listed = self.net.upnp_list()
            self.assertEqual(len(listed), 52, listed)  # FTP, 50 passive ports, web
            self.assertTrue(all("Quillshare on " in line for line in listed), listed)
            self.friend_clients()
            self.lan_visitor()
        finally:
            status = server.stop()
        self.assertEqual(status, 0)
        self.assertEqual(self.net.forwards(), [], self.net.router_said())
        self.assertEqual(self.net.upnp_list(), [])

    def test_switch_off_maps_nothing(self):
        self.net.start_router()
        server = HomeServer(self.tmp, self.share)
        try:
            self.lan_visitor()
            time.sleep(2)  # as long as a mapping would take
            self.assertEqual(self.net.forwards(), [])
            self.assertNotIn("router", server.text().lower())
        finally:
            server.stop()
        # Nor can the friend get in.
        out = in_ns(FRIEND, "curl", "-sS", "--max-time", "3", "ftp://%s:%d/" % (ROUTER_WAN, FTP_PORT),
                    timeout=10, check=False)
        self.assertNotEqual(out.returncode, 0)

    def test_nat_pmp_maps_when_upnp_is_off(self):
        self.net.start_router(upnp=False)
        server = HomeServer(self.tmp, self.share, "--internet")
        try:
            server.wait_for(REACHABLE, seconds=20)
            self.assertIn("(NAT-PMP)", server.text())
            self.assertEqual(len(self.net.forwards()), 52)
            got = in_ns(FRIEND, "curl", "-sS", "--max-time", "20", "-u", "friend:" + PASSWORD,
                        "ftp://%s:%d/down.bin" % (ROUTER_WAN, FTP_PORT), timeout=30).stdout
            self.assertTrue(got == self.content, "curl's download through NAT-PMP differs")
        finally:
            status = server.stop()
        self.assertEqual(status, 0)
        self.assertEqual(self.net.forwards(), [], server.text()[-3000:] + self.net.router_said())

    def test_no_router_is_one_log_line_and_the_lan_is_served(self):
        self.net.stop_router()
        server = HomeServer(self.tmp, self.share, "--internet")
        try:
            server.wait_for(r"No router: .*; the share keeps serving the local network\.", seconds=20)
            self.assertEqual(len(re.findall("No router", server.text())), 1)
            self.lan_visitor()
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
