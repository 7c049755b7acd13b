#!/usr/bin/env python3
"""Port mapping on the home router, timed (run by hand, as root).

Builds the home network of tests/e2e/test_router.py (a home host, a router
running miniupnpd, a friend outside, in network namespaces) and, for each
run, starts quillshare-server --internet on the home host and measures:

- Start to mapped: from the server's first line (it listens, the share has
  started) to its "Reachable from the internet" line; the log is written out
  at most every 100 ms, so both ends are up to that late.
- NOOP latency of another visitor: a LAN visitor logged in as soon as the
  server listens sends NOOPs back to back while discovery and mapping run;
  each reply's round trip is recorded.

Usage: router_bench.py PATH-TO-quillshare-server [--runs 5] [--natpmp]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_router  # noqa: E402
from test_router import HOME_IP, ROUTER, FTP_PORT, HomeNetwork, HomeServer, in_ns  # noqa: E402

NOOPS = r"""
import socket, sys, time
host, port, password, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
deadline = time.monotonic() + 10
while True:
    try:
        s = socket.create_connection((host, port), timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.005)
f = s.makefile("rb")
def command(line):
    s.sendall(line.encode() + b"\r\n")
    while True:
        reply = f.readline()
        if reply[3:4] != b"-":
            return reply
f.readline()
command("USER lan")
command("PASS " + password)
times = []
end = time.monotonic() + seconds
while time.monotonic() < end and len(times) < 100000:
    t = time.monotonic()
    assert command("NOOP").startswith(b"200")
    times.append(time.monotonic() - t)
command("QUIT")
print(" ".join("%.6f" % t for t in times))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--natpmp", action="store_true", help="miniupnpd with UPnP off: NAT-PMP maps")
    args = parser.parse_args()
    why = test_router.can_run()
    if why:
        sys.exit("router_bench: " + why)
    test_router.SERVER = os.path.abspath(args.server)
    tmp = tempfile.mkdtemp(prefix="qs-router-bench-")
    os.chmod(tmp, 0o755)
    share = os.path.join(tmp, "share")
    os.makedirs(share)
    net = None
    try:
        net = HomeNetwork(tmp)
        net.start_router(upnp=not args.natpmp)
        mapped, noops = [], []
        for run in range(args.runs):
            visitor = subprocess.Popen(
                ["ip", "netns", "exec", ROUTER, sys.executable, "-c", NOOPS, HOME_IP, str(FTP_PORT),
                 test_router.PASSWORD, "4"], stdout=subprocess.PIPE, text=True)
            server = HomeServer(tmp, share, "--internet")
            started = time.monotonic()  # HomeServer returns once the first line is out
            try:
                server.wait_for(test_router.REACHABLE, seconds=20)
                mapped.append(time.monotonic() - started)
                out, _ = visitor.communicate(timeout=20)
                noops.extend(float(t) for t in out.split())
            finally:
                if visitor.poll() is None:
                    visitor.kill()
                    visitor.wait(timeout=5)
                server.stop()
            if net.forwards():
                sys.exit("router_bench: mappings left after the stop")
        noops.sort()
        print("start to mapped (%s, %d runs): median %.0f ms, max %.0f ms"
              % ("NAT-PMP" if args.natpmp else "UPnP", len(mapped), 1000 * statistics.median(mapped),
                 1000 * max(mapped)))
        print("another visitor's NOOP while mapping runs (%d NOOPs): median %.2f ms, 99th %.2f ms, max %.2f ms"
              % (len(noops), 1000 * statistics.median(noops), 1000 * noops[int(len(noops) * 0.99)],
                 1000 * noops[-1]))
    finally:
        if net:
            net.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
