#!/usr/bin/env python3
"""How quillshare-server --internet meets the faults real routers answer,
against a stand-in UPnP router on loopback that answers their recorded SOAP
replies: 725 OnlyPermanentLeasesSupported, 402 Invalid Args to a lease, a
lease longer than the router takes, 718 ConflictInMappingEntry, mappings an
earlier run left, an external address that is not public, malformed and
silent replies. The server is pointed at the stand-in's description with
QUILLSHARE_TEST_ROUTER_URL (a test-only setting: no discovery, no gateway
check). Each case ends with the server stopped and the stand-in's table
empty.

Usage: test_router_faults.py PATH-TO-quillshare-server
"""
import http.server
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import LoggedProcess  # noqa: E402

SERVER = None
PASSWORD = "router faults"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
HOST = socket.gethostname()

ROOT_DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>stand-in</friendlyName><deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cif</controlURL>
<eventSubURL>/evt/cif</eventSubURL><SCPDURL>/cif.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>%s</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL>
<eventSubURL>/evt/ipc</eventSubURL><SCPDURL>/ipc.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
""" % SERVICE


def envelope(body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>' % body)


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, text))


def answer(action, **values):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, inner, action))


class Router:
    """The stand-in: a table of mappings and a rule that may answer an
    AddPortMapping with a fault instead."""

    def __init__(self, rule=None, external="23.0.113.1", table=(), silent=False):
        self.rule = rule or (lambda m, router: None)
        self.external = external
        self.table = {(m["ext"], "TCP"): dict(m) for m in table}
        self.silent = silent
        self.added = []  # every AddPortMapping asked, answered or not
        self.lock = threading.Lock()
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = ROOT_DESC.encode() if self.path == "/rootDesc.xml" else b""
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                request = self.rfile.read(length).decode(errors="replace")
                action = self.headers.get("SOAPAction", "").strip('"').rsplit("#", 1)[-1]
                if router.silent and action != "GetGenericPortMappingEntry":
                    time.sleep(30)  # never answers within the client's wait
                    return
                with router.lock:
                    reply = router.act(action, request)
                body = reply.encode()
                self.send_response(500 if "<s:Fault>" in reply else 200)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False  # a silent answer's thread is not waited for
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/rootDesc.xml" % self.httpd.server_address[1]

    def act(self, action, request):
        def arg(name):
            m = re.search(r"<%s>(.*?)</%s>" % (name, name), request, re.S)
            return m.group(1) if m else ""
        if action == "GetExternalIPAddress":
            if self.external is None:
                return "<html>not a SOAP reply"
            return answer(action, NewExternalIPAddress=self.external)
        if action == "AddPortMapping":
            m = {"ext": arg("NewExternalPort"), "int": arg("NewInternalPort"), "client": arg("NewInternalClient"),
                 "desc": arg("NewPortMappingDescription"), "lease": arg("NewLeaseDuration")}
            self.added.append(m)
            refused = self.rule(m, self)
            if refused:
                return fault(*refused)
            held = self.table.get((m["ext"], "TCP"))
            if held and held["client"] != m["client"]:
                return fault(718, "ConflictInMappingEntry")
            self.table[(m["ext"], "TCP")] = m
            return answer(action)
        if action == "DeletePortMapping":
            if self.table.pop((arg("NewExternalPort"), arg("NewProtocol")), None) is None:
                return fault(714, "NoSuchEntryInArray")
            return answer(action)
        if action == "GetGenericPortMappingEntry":
            entries = list(self.table.values())
            index = int(arg("NewPortMappingIndex") or 0)
            if index >= len(entries):
                return fault(713, "SpecifiedArrayIndexInvalid")
            m = entries[index]
            return answer(action, NewRemoteHost="", NewExternalPort=m["ext"], NewProtocol="TCP",
                          NewInternalPort=m["int"], NewInternalClient=m["client"], NewEnabled="1",
                          NewPortMappingDescription=m["desc"], NewLeaseDuration=m["lease"])
        return fault(401, "Invalid Action")

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def lease_over(limit, code, text):
    """A rule: a lease above `limit` seconds is answered with the fault."""
    return lambda m, router: (code, text) if int(m["lease"] or 0) > limit else None


def ftp_port_taken_by_another_host(m, router):
    """A rule: the FTP port's own external port is mapped to another host."""
    if m["desc"].endswith("(FTP)") and m["ext"] == m["int"]:
        return (718, "ConflictInMappingEntry")
    return None


class RunningServer(LoggedProcess):
    def __init__(self, share, router, settings, lease=None):
        env = dict(os.environ, QUILLSHARE_TEST_ROUTER_URL=router.url, XDG_CONFIG_HOME=settings)
        if lease:
            env["QUILLSHARE_TEST_ROUTER_LEASE"] = str(lease)
        super().__init__([SERVER, "--dir", share, "--password", PASSWORD, "--port", "0", "--address", "127.0.0.1",
                          "--http-port", "0", "--passive-ports", "45000-45002", "--internet"],
                         os.path.join(settings, "server.log"), env)


class RouterFaultTest(unittest.TestCase):
    def run_case(self, router, expect):
        """Starts the server against `router`, waits for the log line
        `expect`, stops it; returns the log and the stand-in."""
        with tempfile.TemporaryDirectory() as tmp:
            share = os.path.join(tmp, "share")
            os.makedirs(share)
            server = RunningServer(share, router, tmp)
            try:
                found = server.wait_for(expect)
            finally:
                status = server.stop()
                router.close()
            self.assertEqual(status, 0, server.text())
            return found, server.text()

    def test_faults_and_what_each_leaves_mapped(self):
        stale = {"ext": "2999", "int": "2999", "client": "127.0.0.1", "desc": "Quillshare on %s (FTP)" % HOST,
                 "lease": "0"}
        others = {"ext": "3999", "int": "3999", "client": "127.0.0.1", "desc": "Somebody else's game",
                  "lease": "0"}
        reachable = r"Reachable from the internet at 23\.0\.113\.1: the router forwards the share's ports \(UPnP\)"
        cases = [
            # (name, router, log line awaited, the lease of every mapping, check)
            ("725: permanent leases only", Router(lease_over(0, 725, "OnlyPermanentLeasesSupported")),
             reachable, "0", None),
            ("402 to any lease", Router(lease_over(0, 402, "Invalid Args")), reachable, "0", None),
            ("a lease longer than the router takes", Router(lease_over(600, 402, "Invalid Args")),
             reachable, "600", None),
            ("718: the FTP port is another host's", Router(ftp_port_taken_by_another_host),
             reachable + r" \(FTP on port \d+: the router's own port \d+ belongs to another computer\)", "3600",
             "moved"),
            ("a mapping an earlier run left", Router(table=[stale, others]), reachable, "3600", "stale"),
        ]
        for name, router, expect, lease, check in cases:
            with self.subTest(name):
                found, log = self.run_case(router, expect)
                self.assertEqual(router.table, {} if check != "stale" else {("3999", "TCP"): others},
                                 "the stop left mappings: " + log)
                last = {}
                for m in router.added:  # the last request for each internal port is the one that held
                    last[m["int"]] = m
                self.assertEqual(len(last), 5, router.added)  # FTP, three passive ports, web
                for m in last.values():
                    self.assertEqual(m["lease"], lease, m)
                    self.assertEqual(m["client"], "127.0.0.1")
                    self.assertTrue(m["desc"].startswith("Quillshare on %s (" % HOST), m)
                passive = sorted(int(m["int"]) for m in last.values() if m["desc"].endswith("(FTP data)"))
                self.assertEqual(passive, [45000, 45001, 45002])
                self.assertTrue(all(m["ext"] == m["int"] for m in last.values() if "(FTP data)" in m["desc"]))
                if check == "moved":
                    ftp = [m for m in last.values() if m["desc"].endswith("(FTP)")][0]
                    self.assertNotEqual(ftp["ext"], ftp["int"])
                    self.assertIn("FTP on port %s:" % ftp["ext"], found.group(0))
                if check == "stale":
                    self.assertIn("Removed 1 port mapping(s) an earlier run left on the router.", log)

    def test_a_lease_is_renewed_before_it_runs_out_on_the_same_ports(self):
        router = Router()
        with tempfile.TemporaryDirectory() as tmp:
            share = os.path.join(tmp, "share")
            os.makedirs(share)
            server = RunningServer(share, router, tmp, lease=2)
            try:
                server.wait_for(r"Reachable from the internet")
                deadline = time.monotonic() + 10
                while len(router.added) < 3 * 5 and time.monotonic() < deadline:
                    time.sleep(0.05)
                mapped = dict(router.table)
            finally:
                status = server.stop()
                router.close()
        self.assertEqual(status, 0)
        # Three rounds within the time two leases last: each renewal came
        # halfway, for the same external ports, with the same lease.
        self.assertGreaterEqual(len(router.added), 15, router.added)
        self.assertEqual({(m["ext"], m["int"], m["lease"]) for m in router.added},
                         {(m["ext"], m["int"], "2") for m in mapped.values()})
        self.assertEqual(router.table, {})

    def test_replies_no_friend_could_use(self):
        cases = [
            ("a carrier's shared address", Router(external="100.64.3.4"),
             r"its own address \(100\.64\.3\.4\) is not a public one: a friend outside cannot reach this share"),
            ("a private address", Router(external="192.168.1.1"),
             r"its own address \(192\.168\.1\.1\) is not a public one"),
            ("a malformed reply", Router(external=None), r"its own address \(unknown\) is not a public one"),
            ("a router that refuses every port", Router(lambda m, router: (606, "Action not authorized")),
             r"No router: the UPnP router mapped no port \(error 606 [^)]*\); .*the share keeps serving the local"),
            ("a silent router", Router(silent=True),
             r"No router: .*; the share keeps serving the local network\."),
        ]
        for name, router, expect in cases:
            with self.subTest(name):
                started = time.monotonic()
                _, log = self.run_case(router, expect)
                self.assertNotIn("Reachable from the internet", log)
                # One log line, and one more at most; the notice printed with the links is not the log's.
                log_lines = [line for line in re.findall(r"(?im)^.*router.*$", log)
                             if not line.startswith("A friend outside cannot reach")]
                self.assertLessEqual(len(log_lines), 2, log)
                self.assertEqual(router.table, {}, log)
                self.assertLess(time.monotonic() - started, 40)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
