#!/usr/bin/env python3
"""Hostile visitors against quillshare-server's web side, on loopback.

Usage: web_hostile.py PATH-TO-quillshare-server [--only NAME,...]

Checks (each prints one line with its figures, and fails the run when it
does not hold):
  exhaustion  under a 300-descriptor limit, 320 FTP connections and a web
              connection waiting: the server does not spin while descriptors
              are out, and once the FTP connections close a web visitor is
              answered within a second
  silent      1,100 connections from 22 addresses that send nothing, on HTTP
              and HTTPS, with and without --max-clients 100: a new visitor is
              answered within a second
  slowloris   200 connections from 5 addresses trickling header lines, with
              and without --max-clients 100: a new visitor is answered within
              a second, and the tricklers are cut off by the head deadline
Every loop is bounded in count and time; servers are stopped by their PID.
"""
import argparse
import asyncio
import base64
import os
import re
import resource
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support  # noqa: E402

PASSWORD = "right one"
HOST = "127.0.0.1"
AUTH = "Basic " + base64.b64encode(b"visitor:" + PASSWORD.encode()).decode()


class Server(e2e_support.Server):
    """quillshare-server with web access; its web ports read from its output."""

    def __init__(self, binary, share, *extra, https=False, descriptor_limit=None):
        ports = ["--http-port", "0"] + (["--https-port", "0"] if https else [])
        super().__init__(binary, share, *ports, *extra, address=HOST, password=PASSWORD,
                         descriptor_limit=descriptor_limit)
        deadline = time.monotonic() + 10
        self.http = self.https = None
        while time.monotonic() < deadline and (self.http is None or (https and self.https is None)):
            text = self.log()
            found = re.search(r"^http://[^:]+:(\d+)/$", text, re.M)
            self.http = int(found.group(1)) if found else None
            found = re.search(r"^https://[^:]+:(\d+)/$", text, re.M)
            self.https = int(found.group(1)) if found else None
            time.sleep(0.02)
        if self.http is None:
            self.stop()
            raise RuntimeError("no web link from the server")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def visit(port, tls=False, timeout=5.0):
    """One GET / with the password; (status line, seconds taken) or (error, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as raw:
            s = raw
            if tls:
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                s = context.wrap_socket(raw)
            s.sendall(("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                       % AUTH).encode())
            head = s.recv(4096).decode(errors="replace")
            return head.split("\r\n", 1)[0], time.monotonic() - start
    except OSError as e:
        return "error: %s" % e, time.monotonic() - start


async def hold(port, sources, per_source, trickle=None, seconds=3.0):
    """Opens per_source connections from each source address and holds them
    for `seconds`; with `trickle`, sends a header line every `trickle`
    seconds. Returns (opened, cut by the server)."""
    writers = []
    for source in sources:
        for _ in range(per_source):
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(HOST, port, local_addr=(source, 0)), 5)
                if trickle:
                    writer.write(b"GET / HTTP/1.1\r\n")
                writers.append((reader, writer))
            except (OSError, asyncio.TimeoutError):
                pass
    deadline = time.monotonic() + seconds
    while trickle and time.monotonic() < deadline:
        for reader, writer in writers:
            if not reader.at_eof() and not writer.transport.is_closing():
                writer.write(b"X-Slow: 1\r\n")
        await asyncio.sleep(trickle)
    cut = 0
    for reader, writer in writers:
        try:
            cut += await asyncio.wait_for(reader.read(1), 0.01) == b""
        except OSError:
            cut += 1  # reset
        except asyncio.TimeoutError:
            pass
        writer.close()
    return len(writers), cut


def crowd_then_visit(port, tls, sources, per_source, trickle=None, hold_seconds=3.0):
    """A visit made while the crowd holds its connections."""
    async def run():
        task = asyncio.ensure_future(hold(port, sources, per_source, trickle, hold_seconds))
        await asyncio.sleep(min(2.0, hold_seconds / 2))
        answer = await asyncio.get_running_loop().run_in_executor(None, visit, port, tls)
        opened, cut = await task
        return answer, opened, cut
    return asyncio.run(run())


def check(ok, text, failures):
    print(("ok      " if ok else "FAILED  ") + text, flush=True)
    if not ok:
        failures.append(text)


def exhaustion(binary, share, failures):
    server = Server(binary, share, descriptor_limit=300)
    held = []
    try:
        waiting = socket.create_connection((HOST, server.http), timeout=5)
        for _ in range(320):
            try:
                held.append(socket.create_connection((HOST, server.port), timeout=2))
            except OSError:
                break
        time.sleep(0.5)
        before = server.cpu_seconds()
        time.sleep(2)
        busy = (server.cpu_seconds() - before) / 2
        waiting.close()
        for s in held:
            s.close()
        held.clear()
        time.sleep(0.5)
        status, took = visit(server.http)
        check(busy < 0.2 and status.startswith("HTTP/1.1 200") and took < 1.0,
              "exhaustion: CPU %.0f%% while out of descriptors; afterwards %s in %.3f s"
              % (busy * 100, status, took), failures)
    finally:
        for s in held:
            s.close()
        server.stop()


def silent(binary, share, failures):
    sources = ["127.0.1.%d" % i for i in range(1, 23)]
    for extra in ([], ["--max-clients", "100"]):
        server = Server(binary, share, *extra, https=True)
        try:
            for name, port, tls in (("HTTP", server.http, False), ("HTTPS", server.https, True)):
                (status, took), opened, _ = crowd_then_visit(port, tls, sources, 50, hold_seconds=3)
                check(status.startswith("HTTP/1.1 200") and took < 1.0,
                      "silent %s %s: %d silent connections held, a visitor got %s in %.3f s"
                      % (name, " ".join(extra) or "(no limit)", opened, status, took), failures)
        finally:
            server.stop()


def slowloris(binary, share, failures):
    sources = ["127.0.2.%d" % i for i in range(1, 6)]
    for extra in ([], ["--max-clients", "100"]):
        server = Server(binary, share, *extra)
        try:
            # The head deadline is 10 s: held for 12, every trickler is cut.
            (status, took), opened, cut = crowd_then_visit(server.http, False, sources, 40, trickle=0.5,
                                                         hold_seconds=12)
            check(status.startswith("HTTP/1.1 200") and took < 1.0 and cut == opened,
                  "slowloris %s: %d trickling connections (%d cut off), a visitor got %s in %.3f s"
                  % (" ".join(extra) or "(no limit)", opened, cut, status, took), failures)
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    raise_own_limit()
    checks = {"exhaustion": exhaustion, "silent": silent, "slowloris": slowloris}
    chosen = [c for c in args.only.split(",") if c] or list(checks)
    failures = []
    with tempfile.TemporaryDirectory() as top:
        share = os.path.join(top, "share")
        os.mkdir(share)
        with open(os.path.join(share, "a.txt"), "w") as f:
            f.write("hello\n")
        for name in chosen:
            checks[name](args.server, share, failures)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("web hostile: all held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
