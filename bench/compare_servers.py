#!/usr/bin/env python3
"""Quillshare side by side with vsftpd, pure-ftpd and pyftpdlib, on loopback.

    sudo bench/compare_servers.py [--servers quillshare,vsftpd,pure-ftpd,pyftpdlib]
                                  [--quillshare build-rel/cli/quillshare-server]
                                  [--size-mib 1024] [--repeat 3] [--quick]
                                  [--native-hashes] [--tmp DIR] [--idle-counts 500,1000]
                                  [--figures raw,download,upload,small,list,mlsd,idle,logins,parallel,noop]

Run as root: it installs the peers from Debian when they are missing, creates a
system user for the run (removed at the end) and starts every server itself on
127.0.0.1. Every server gets the same temporary share and one password account,
and then the same measurements, one server at a time:

  * download of one large file (MB/s from RETR to the end of the data) and the
    server's CPU seconds per GiB sent (of all its processes, the finished ones
    included: from a CPU-accounting control group the server is started in,
    or from /proc where there is none). The client is bench/ftp_get.c
    (compiled here with cc): a minimal passive-mode client that receives with
    the raw loop's own recv() loop, so that a download and the limit below
    have the same receiver; curl, which takes most of a CPU at these rates,
    is used where cc is missing (a note says so);
  * upload of half that size (MB/s, server CPU per GiB received), after one
    unmeasured upload and with two runs more than the other figures (the
    first upload into fresh memory pages is slow for every server);
  * 2,000 files of 4 KiB downloaded one after another on one connection
    (Python's ftplib, passive mode);
  * LIST of folders of 10,000 and 100,000 files (ms), after one unmeasured
    listing of each (the first server to list a folder finds the directory
    cache cold);
  * MLSD of the folder of 10,000 files (ms), likewise, on the servers that
    have MLSD (a server that answers 500 or 502 shows no figure);
  * 500 and 1,000 idle logged-in sessions (--idle-counts 10000 for the
    server at scale): time to log them in (50 in flight) and the server's
    memory per session, as PSS summed over its processes
    (/proc/PID/smaps_rollup), (PSS with the sessions - PSS idle) / sessions;
  * logins per second with 50 in flight (connect, USER, PASS, QUIT), and the
    server's CPU milliseconds per login. The client is bench/login_load.c
    (compiled here with cc): one process that takes about as much CPU per
    login as the quickest server, most of it in the system's TCP, so it no
    longer sets the rate by itself as a Python client does; without cc the
    Python client is used instead (a note says so) and is the slower side;
  * 20 downloads of 64 MiB at once (aggregate MB/s);
  * another visitor's NOOP round trip (max and p99, ms), sent one after
    another from a thread: with nothing else going on, while one visitor
    lists a folder of 200,000 files three times, and while one sends 100
    pathological masks (LIST and SIZE of 250 stars and an x, which no name
    matches): a server that does a visitor's work in one go makes the others
    wait for it.

The limit is measured too: bench/raw_loop.c (compiled here with cc) reads the
same large file block by block and sends it over a loopback connection to a
child that receives it as ftp_get does, with blocks of 2 KiB and 64 KiB (and
with sendfile(), which some peers use), so each server's download shows as a
fraction of a plain loop with the same client.

With two or more CPUs, each server (with every process it starts) runs on the
first CPU and the clients on the others; --pin off lets the system place them.
Left to itself, the system now and then keeps a server and its client on one
CPU for a whole figure, which moves the login rate by a third between runs.

Noisy figures are run --repeat times and reported as medians; one table is
printed, then one JSON line per figure. All servers run for the whole
measurement, and for each figure they take turns run by run, the order turning
each round, so that a slow spell of the machine falls on all of them. Every step has a time limit; every
process started here is stopped by its PID. A server that fails to start is
reported as such, and the others go on.

Peers' setup, chosen so that the figures compare the servers and not their
settings:
  vsftpd     standalone (listen=YES, background=NO) from a generated config,
             local user quillbench with local_root = the share, no transfer log.
  pure-ftpd  standalone with one virtual user in a temporary PureDB whose files
             belong to quillbench, no anonymous login. Debian will not install
             it next to vsftpd (both provide ftp-server), so when it is not
             installed it is unpacked from Debian's package into a cache folder
             (~/.cache/quillshare-bench) and run from there.
  pyftpdlib  Debian's /usr/bin/python3 with python3-pyftpdlib, an FTPServer with
             one DummyAuthorizer user, logging at WARNING.
  quillshare --allow all --max-clients 0; its log lines go to /dev/null through
             a pipe.
Reading the figures: vsftpd and pyftpdlib send files with sendfile(); the raw
loop's sendfile line shows what that costs on this machine next to a plain
read-then-send loop (in a virtual machine it is often no cheaper). The clients
(ftp_get, curl, ftplib, asyncio, login_load) run on the same machine and take
CPU too. A full run with --repeat 3 takes about 10 minutes, most of it the
forking peers' logins.
Password hashes: by default the two peers that check a password hash get a
SHA-512 crypt() hash (a few ms), so the login figures measure the servers and
not a key-derivation function. --native-hashes keeps each package's own default
instead (yescrypt for the system user, argon2id for pure-pw), which makes every
login cost tens of milliseconds to seconds of CPU.

This file is the run; the servers and their set-up are in peers.py, the
clients and measurements in figures.py, and what both use in measure.py.
The same servers over TLS (transfers under PROT P, TLS logins): ftps_bench.py.
"""
import argparse
import json
import os
import resource
import signal
import sys

import measure as bench
from figures import (ALL_FIGURES, Results, SkipRaw, add_bench_user, derived, finish_run, prepare_run, raw_loop, repeated,
                     run_figure, server_figures, start_servers)
from measure import HERE, REPO, log, run
from peers import ALL_SERVERS, SERVER_CLASSES


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "{:,.0f}".format(v)
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


def print_report(res, servers, failures, ctx):
    columns = servers
    width = max([len(r[1]) for r in res.rows] + [20]) + 2
    head = "%-*s %-9s" % (width, "figure", "unit") + "".join("%14s" % c for c in columns)
    print()
    print("Quillshare and peers on 127.0.0.1 - medians of %d run(s)%s" % (ctx.sizes.repeat, " (--quick)" if ctx.quick else ""))
    print(head)
    print("-" * len(head))
    errors = []
    for key, label, unit in res.rows:
        if key.startswith("raw"):
            continue
        cells = []
        for c in columns:
            if c in failures:
                cells.append("not run")
                continue
            v = res.values[key].get(c)
            if v is None:
                cells.append("-")
            elif "error" in v:
                errors.append("%s, %s: %s" % (c, label.strip(), v["error"]))
                cells.append("FAILED")
            else:
                cells.append(fmt(v["median"]))
        print("%-*s %-9s" % (width, label, unit) + "".join("%14s" % x for x in cells))
    print()
    print("The limit: one process reads %s block by block and sends it over loopback" % ctx.big_label)
    for key, label, unit in res.rows:
        if key.startswith("raw"):
            v = res.values[key].get("raw", {})
            print("%-*s %-9s %14s" % (width, label, unit, fmt(v.get("median")) if "median" in v else v.get("error", "-")))
    if failures or errors:
        print()
    for name, why in failures.items():
        print("%s did not run: %s" % (name, why))
    for e in errors:
        print("failed: " + e)
    for n in ctx.notes:
        print("note: " + n)
    print()
    for key, label, unit in res.rows:
        for server, v in res.values[key].items():
            record = {"server": server, "figure": label.strip(), "unit": unit}
            record.update(v)
            print(json.dumps(record))
    for name, why in failures.items():
        print(json.dumps({"server": name, "figure": "start", "error": why}))


# ---------------------------------------------------------------- set-up

class Sizes:
    def __init__(self, args):
        q = args.quick
        self.download_mib = args.size_mib or (64 if q else 1024)
        self.upload_mib = max(1, self.download_mib // 2)
        self.small_files = 200 if q else 2000
        self.list_counts = (1000, 10000) if q else (10000, 100000)
        self.idle_counts = tuple(args.idle_counts) if args.idle_counts else (50, 100) if q else (500, 1000)
        self.logins = 200 if q else 2000
        self.in_flight = 50
        self.parallel = 20
        self.parallel_mib = 4 if q else 64
        self.noop_files = 20000 if q else 200000
        self.noop_listings = 1 if q else 3
        self.noop_masks = 20 if q else 100
        self.repeat = args.repeat or (1 if q else 3)


def write_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))


def make_share(ctx):
    s = ctx.sizes
    share = ctx.share
    os.makedirs(share)
    log("writing the share in %s" % share)
    ctx.big = os.path.join(share, "big.bin")
    ctx.big_size = s.download_mib << 20
    write_file(ctx.big, ctx.big_size)
    ctx.parallel_size = s.parallel_mib << 20
    write_file(os.path.join(share, "p.bin"), ctx.parallel_size)
    ctx.upload_source = os.path.join(ctx.tmp, "upload.bin")  # outside the share
    ctx.upload_size = s.upload_mib << 20
    write_file(ctx.upload_source, ctx.upload_size)
    os.makedirs(os.path.join(share, "small"))
    for i in range(s.small_files):
        with open(os.path.join(share, "small", "f%05d" % i), "wb") as f:
            f.write(os.urandom(4096))
    counts = list(s.list_counts)
    if ctx.figures is None or "noop" in ctx.figures:
        counts.append(s.noop_files)
    for count in sorted(set(counts)):
        folder = os.path.join(share, "list%d" % count)
        os.makedirs(folder)
        for i in range(count):  # empty: no data blocks to write now and to discard at the end
            open(os.path.join(folder, "entry-%06d.txt" % i), "wb").close()


def mib_label(mib):
    return "%d GiB" % (mib >> 10) if mib % 1024 == 0 else "%d MiB" % mib


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--servers", default=",".join(ALL_SERVERS), help="comma-separated subset of " + ",".join(ALL_SERVERS))
    ap.add_argument("--quillshare", default=os.path.join(REPO, "build-rel", "cli", "quillshare-server"))
    ap.add_argument("--size-mib", type=int, default=None, help="size of the downloaded file (default 1024; 64 with --quick)")
    ap.add_argument("--repeat", type=int, default=None, help="runs per figure (default 3; 1 with --quick)")
    ap.add_argument("--quick", action="store_true", help="small sizes: a smoke test of the whole run")
    ap.add_argument("--native-hashes", action="store_true",
                    help="keep each peer package's default password hash (slow logins) instead of SHA-512 crypt")
    ap.add_argument("--idle-counts", type=lambda v: [int(n) for n in v.split(",")], default=None,
                    help="idle sessions held at once for the memory figures, comma-separated (default 500,1000; "
                         "10000 shows the server at scale)")
    ap.add_argument("--figures", default=None,
                    help="comma-separated subset of " + ",".join(ALL_FIGURES) + " (default: all)")
    ap.add_argument("--pin", choices=("auto", "off"), default="auto",
                    help="auto (default): with two or more CPUs, run the server on the first and the clients on "
                         "the others; off: let the system place them")
    ap.add_argument("--tmp", default=None,
                    help="where to make the share (default: the system's temporary folder; /dev/shm keeps the disk out)")
    args = ap.parse_args()
    bench.PIN = bench.choose_pinning(args.pin)
    if bench.PIN:
        os.sched_setaffinity(0, bench.PIN["client"])

    figures = None
    if args.figures:
        figures = {f.strip() for f in args.figures.split(",") if f.strip()}
        if not figures or figures - set(ALL_FIGURES):
            ap.error("unknown figure(s): %s" % ", ".join(sorted(figures - set(ALL_FIGURES))))
    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    unknown = [s for s in servers if s not in ALL_SERVERS]
    if unknown or not servers:
        ap.error("unknown server(s): %s" % ", ".join(unknown))
    if os.geteuid() != 0 and any(s != "quillshare" for s in servers):
        ap.error("run as root: the peers need packages, a system user and root to start")

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the servers started here inherit it

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)

    class Ctx:
        pass
    ctx = Ctx()
    ctx.quick = args.quick
    ctx.figures = figures
    ctx.sizes = Sizes(args)
    ctx.native_hashes = args.native_hashes
    ctx.quillshare = os.path.abspath(args.quillshare)
    failures = prepare_run(ctx, servers, args.native_hashes, args.tmp, "quill-compare-")
    ctx.big_label = mib_label(ctx.sizes.download_mib)
    ctx.upload_label = mib_label(ctx.sizes.upload_mib)
    ctx.parallel_label = mib_label(ctx.sizes.parallel_mib)
    scale = max(1, ctx.sizes.download_mib // 256)
    ctx.limits = {"transfer": 120 * scale, "small": 600, "list": 300, "sessions": 600, "logins": 600, "parallel": 300,
                  "noop": 300}
    res = Results()
    running = []
    try:
        make_share(ctx)
        add_bench_user(ctx, servers, failures)

        ctx.raw_loop = os.path.join(ctx.tmp, "raw_loop")
        ctx.c_clients = {}  # bench/*.c clients, compiled on first use by c_client()
        try:
            if figures is not None and "raw" not in figures:
                raise SkipRaw()
            log("compiling and running bench/raw_loop.c")
            run(["cc", "-O2", "-o", ctx.raw_loop, os.path.join(HERE, "raw_loop.c")], timeout=120)
            for block, mode, label in ((2048, "read", "read+send, 2 KiB blocks"),
                                       (65536, "read", "read+send, 64 KiB blocks"),
                                       (65536, "sendfile", "sendfile, 64 KiB at a time")):
                key = "raw%d" % block + ("" if mode == "read" else "_sendfile")
                runs = repeated(ctx.sizes.repeat, lambda: raw_loop(ctx, block, mode))
                res.put("raw", key, "raw loop, " + label, "MB/s", [r["speed"] for r in runs])
                res.put("raw", key + "_cpu", "  its CPU per GiB sent", "s", [r["cpu"] for r in runs])
        except SkipRaw:
            pass
        except Exception as e:  # noqa: BLE001
            res.put("raw", "raw65536", "raw loop, read+send, 64 KiB blocks", "MB/s", error=str(e))

        start_servers(ctx, servers, SERVER_CLASSES, failures, running)
        for figure in server_figures(ctx):
            run_figure(figure, running, ctx, res)
        derived(res, [s for s in servers if s not in failures], ctx)
    finally:
        finish_run(ctx, running)
    print_report(res, servers, failures, ctx)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        log("interrupted; everything started here is stopped")
        sys.exit(130)
