#!/usr/bin/env python3
"""FTP over TLS: Quillshare side by side with vsftpd and pure-ftpd, on loopback.

    sudo bench/ftps_bench.py [--servers quillshare,vsftpd,pure-ftpd]
                             [--quillshare build-rel/cli/quillshare-server]
                             [--size-mib 1024] [--logins 2000] [--in-flight 50]
                             [--repeat 3] [--figures download,upload,logins] [--pin auto|off]
                             [--tmp DIR]

Run as root, like compare_servers.py, whose servers (peers.py) and measuring
(measure.py) it shares. Every server offers explicit TLS, and every session
here secures both its connections (AUTH TLS, PBSZ 0, PROT P):

  quillshare  as it starts by default (TLS offered), with the certificate it
              makes on its first start in a settings folder of the run's own;
  vsftpd      ssl_enable=YES, anonymous off, force_local_*_ssl=NO,
              require_ssl_reuse=YES (its default: data connections must resume
              the control connection's session, as Quillshare's do),
              ssl_ciphers=HIGH (its built-in choice is one cipher that a
              current OpenSSL no longer offers);
  pure-ftpd   -Y 1 (TLS offered) with its certificate and key given by -2.
The peers get one self-signed ECDSA P-256 certificate made here with openssl,
the key type Quillshare makes for itself, so that the handshakes cost the same.

The figures:
  * download of one large file and upload of one of the same size with curl
    (--ssl-reqd -k, -o /dev/null and -T): MB/s from the transfer's start to its
    end, the server's CPU seconds per GiB (of all its processes, the finished
    ones included, as in compare_servers.py) and curl's own CPU seconds per
    GiB: when curl's is near the seconds the transfer took, curl is what
    limits the speed;
  * TLS logins per second with --in-flight sessions at a time, each a new
    connection: 220, AUTH TLS, the handshake, PBSZ 0, PROT P, USER, PASS, QUIT.
    The client is bench/tls_login_load.c (compiled here with cc and GnuTLS):
    one process of --in-flight threads, no certificate check, no session
    resumption; where it does not compile, Python's asyncio with ssl, in one
    process per client CPU, which takes about twice its CPU per login. The
    report shows the client's CPU per login and the share of its CPUs it used:
    near 100% means the client, not the server, set the rate.

With two or more CPUs each server runs on the first CPU and the clients on the
others (--pin off lets the system place them). Every figure is run --repeat
times, the servers taking turns, and reported as the median; one table is
printed, then one JSON line per figure.
"""
import argparse
import asyncio
import concurrent.futures
import json
import os
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import time

import measure as bench
from compare_servers import fmt, mib_label, write_file
from figures import (Figure, FtpError, Results, add_bench_user, finish_run, ftp_command, ftp_reply, prepare_run,
                     run_figure, start_servers)
from measure import HOST, REPO, gib, log, run, settle
from peers import PureFtpd, Quillshare, Vsftpd

TLS_SERVERS = ["quillshare", "vsftpd", "pure-ftpd"]
TLS_FIGURES = ("download", "upload", "logins")

VSFTPD_SSL = """\
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file={cert}
rsa_private_key_file={key}"""


class TlsQuillshare(Quillshare):
    """Quillshare as it starts by default: TLS offered, with the certificate it makes in its settings
    folder (one of the run's own, so the user's own is never touched)."""

    def launch(self):
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ctx.tmp, "quillshare-config"))
        super().launch()


class TlsPureFtpd(PureFtpd):
    def launch(self):
        self.extra_args = ("-Y", "1", "-2", self.ctx.peer_pem)
        super().launch()


TLS_SERVER_CLASSES = {"quillshare": TlsQuillshare, "vsftpd": Vsftpd, "pure-ftpd": TlsPureFtpd}


def make_peer_certificate(ctx):
    """One self-signed ECDSA P-256 certificate for the peers: cert.pem, key.pem and both in one file."""
    cert, key = os.path.join(ctx.tmp, "peer-cert.pem"), os.path.join(ctx.tmp, "peer-key.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], timeout=60)
    both = os.path.join(ctx.tmp, "peer-both.pem")
    with open(both, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    for path in (cert, key, both):
        os.chmod(path, 0o600)
    ctx.peer_pem = both
    ctx.vsftpd_ssl = VSFTPD_SSL.format(cert=cert, key=key)


# ---------------------------------------------------------------- transfers

def curl_tls(server, ctx, *args):
    """curl over TLS with its wall-clock figures (-w) and its own CPU seconds."""
    limit = ctx.limit
    cmd = ["curl", "-sS", "--ssl-reqd", "-k", "--user", "%s:%s" % (server.user, server.password),
           "--max-time", str(limit), *args]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=limit + 10)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0:
        raise RuntimeError("curl exit %d: %s" % (out.returncode, out.stderr.strip()))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out.stdout.split(), cpu


def tls_url(server, path):
    return "ftp://%s:%d/%s" % (HOST, server.port, path)


def measure_tls_download(server, ctx):
    settle(server)
    before = server.cpu_seconds()
    fields, client_cpu = curl_tls(server, ctx, "-o", "/dev/null",
                                  "-w", "%{size_download} %{time_pretransfer} %{time_total}", tls_url(server, "big.bin"))
    settle(server)
    after = server.cpu_seconds()
    size, pre, total = int(float(fields[0])), float(fields[1]), float(fields[2])
    if size != ctx.size:
        raise RuntimeError("received %d bytes of %d" % (size, ctx.size))
    return {"speed": size / (total - pre) / 1e6, "cpu": (after - before) / gib(size), "client": client_cpu / gib(size)}


def measure_tls_upload(server, ctx):
    target = os.path.join(ctx.share, "up.bin")
    settle(server)
    before = server.cpu_seconds()
    try:
        fields, client_cpu = curl_tls(server, ctx, "-T", ctx.upload_source,
                                      "-w", "%{size_upload} %{time_pretransfer} %{time_total}", tls_url(server, "up.bin"))
        settle(server)
        after = server.cpu_seconds()
        size, pre, total = int(float(fields[0])), float(fields[1]), float(fields[2])
        stored = os.path.getsize(target) if os.path.exists(target) else -1
        if size != ctx.size or stored != ctx.size:
            raise RuntimeError("sent %d bytes, %d stored, of %d" % (size, stored, ctx.size))
    finally:
        if os.path.exists(target):
            os.remove(target)
    return {"speed": size / (total - pre) / 1e6, "cpu": (after - before) / gib(size), "client": client_cpu / gib(size)}


# ---------------------------------------------------------------- TLS logins

async def tls_login(port, user, password, context, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
    try:
        code, line = await ftp_reply(reader, timeout)
        if code != 220:
            raise FtpError("greeting: %r" % line)
        await ftp_command(reader, writer, "AUTH TLS", (234,), timeout)
        await asyncio.wait_for(writer.start_tls(context), timeout)
        await ftp_command(reader, writer, "PBSZ 0", (200,), timeout)
        await ftp_command(reader, writer, "PROT P", (200,), timeout)
        if await ftp_command(reader, writer, "USER " + user, (230, 331), timeout) == 331:
            await ftp_command(reader, writer, "PASS " + password, (230,), timeout)
        await ftp_command(reader, writer, "QUIT", (221,), timeout)
    finally:
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), 5)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            pass  # the server may drop the connection without its close_notify: the login is done


async def login_batch(port, user, password, count, in_flight, timeout, deadline):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    left = [count]
    errors = []

    async def worker():
        while left[0] > 0 and not errors and time.monotonic() < deadline:
            left[0] -= 1
            try:
                await tls_login(port, user, password, context, timeout)
            except Exception as e:  # noqa: BLE001 - reported, and the batch stops
                errors.append("%s: %s" % (type(e).__name__, e))
    await asyncio.gather(*(worker() for _ in range(min(in_flight, count))))
    if errors:
        raise RuntimeError("%d login(s) failed, the first: %s" % (len(errors), errors[0]))
    if left[0] > 0:
        raise RuntimeError("time limit reached with %d login(s) left" % left[0])


def login_process(port, user, password, count, in_flight, limit, cpus):
    """One client process's share of the logins: returns its CPU seconds."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    start = time.process_time()
    asyncio.run(login_batch(port, user, password, count, in_flight, 30, time.monotonic() + limit))
    return time.process_time() - start


def tls_login_client(ctx):
    """bench/tls_login_load.c compiled on first use, or None (and a note) where it cannot be."""
    if not hasattr(ctx, "tls_login_load"):
        program = os.path.join(ctx.tmp, "tls_login_load")
        source = os.path.join(bench.HERE, "tls_login_load.c")
        out = None
        if shutil.which("cc"):
            out = run(["cc", "-O2", "-pthread", "-o", program, source, "-lgnutls"], timeout=120, check=False)
        if out is None or out.returncode != 0:
            why = "no cc" if out is None else (out.stderr or out.stdout).strip()[-300:]
            ctx.notes.append("TLS logins measured with the Python client, the slower side (tls_login_load.c did "
                             "not compile: %s)" % why)
            program = None
        ctx.tls_login_load = program
    return ctx.tls_login_load


def measure_tls_logins(server, ctx):
    program = tls_login_client(ctx)
    if program:
        return measure_tls_logins_c(program, server, ctx)
    return measure_tls_logins_python(server, ctx)


def measure_tls_logins_c(program, server, ctx):
    """One process of --in-flight threads (GnuTLS), on the first client CPU when the run is pinned."""
    cmd = [program, HOST, str(server.port), server.user, server.password, str(ctx.logins), str(ctx.in_flight),
           str(ctx.limit)]
    if bench.PIN:
        cmd.append(str(min(bench.PIN["client"])))
    settle(server)
    before = server.cpu_seconds()
    out = run(cmd, timeout=ctx.limit + 30, check=False)
    settle(server)
    after = server.cpu_seconds()
    fields = dict(f.split("=", 1) for f in out.stdout.split(" first_error=")[0].split() if "=" in f)
    if out.returncode != 0 or "rate" not in fields:
        raise RuntimeError("tls_login_load exit %d: %s" % (out.returncode, (out.stdout or out.stderr).strip()[-300:]))
    seconds, cpu = float(fields["seconds"]), float(fields["cpu"])
    return {"rate": ctx.logins / seconds, "cpu_ms": (after - before) * 1000 / ctx.logins,
            "client_ms": cpu * 1000 / ctx.logins, "client_busy": 100 * cpu / seconds}


def measure_tls_logins_python(server, ctx):
    cpus = sorted(bench.PIN["client"]) if bench.PIN else sorted(os.sched_getaffinity(0))
    procs = max(1, min(len(cpus), ctx.in_flight, ctx.logins))
    counts = [ctx.logins // procs + (i < ctx.logins % procs) for i in range(procs)]
    flights = [ctx.in_flight // procs + (i < ctx.in_flight % procs) for i in range(procs)]
    with concurrent.futures.ProcessPoolExecutor(procs) as pool:
        # The pool's processes start before the clock does.
        list(pool.map(abs, range(procs)))
        settle(server)
        before = server.cpu_seconds()
        start = time.monotonic()
        jobs = [pool.submit(login_process, server.port, server.user, server.password, counts[i], flights[i],
                            ctx.limit, {cpus[i % len(cpus)]} if bench.PIN else None) for i in range(procs)]
        client_cpu = sum(j.result(timeout=ctx.limit + 30) for j in jobs)
        seconds = time.monotonic() - start
    settle(server)
    after = server.cpu_seconds()
    return {"rate": ctx.logins / seconds, "cpu_ms": (after - before) * 1000 / ctx.logins,
            "client_ms": client_cpu * 1000 / ctx.logins, "client_busy": 100 * client_cpu / (seconds * procs)}


def tls_figures(ctx):
    size = mib_label(ctx.size_mib)

    def transfer(key, label, measure, what, **kw):
        def once(server):
            r = measure(server, ctx)
            return {key: r["speed"], key + "_cpu": r["cpu"], key + "_client": r["client"]}
        return Figure([(key, label, "MB/s"), (key + "_cpu", "  server CPU per GiB %s" % what, "s"),
                       (key + "_client", "  curl's CPU per GiB", "s")], once, **kw)

    def logins(server):
        r = measure_tls_logins(server, ctx)
        return {"logins": r["rate"], "logins_cpu": r["cpu_ms"], "logins_client": r["client_ms"],
                "logins_busy": r["client_busy"]}
    figures = {
        "download": transfer("download", "download %s, PROT P" % size, measure_tls_download, "sent"),
        # One unmeasured upload first: the first into fresh memory pages is slow whoever the server is.
        "upload": transfer("upload", "upload %s, PROT P" % size, measure_tls_upload, "received",
                           warm_up=lambda sv: measure_tls_upload(sv, ctx)),
        "logins": Figure([("logins", "TLS logins, %d in flight (%s)" % (ctx.in_flight, "{:,}".format(ctx.logins)),
                           "logins/s"),
                          ("logins_cpu", "  server CPU per login", "ms"),
                          ("logins_client", "  client CPU per login", "ms"),
                          ("logins_busy", "  client CPUs busy", "%")], logins),
    }
    return [figures[f] for f in TLS_FIGURES if f in ctx.figures]


def print_report(res, servers, failures, ctx):
    width = max([len(r[1]) for r in res.rows] + [20]) + 2
    head = "%-*s %-9s" % (width, "figure", "unit") + "".join("%14s" % c for c in servers)
    print()
    print("FTP over TLS on 127.0.0.1 - medians of %d run(s)" % ctx.repeat)
    print(head)
    print("-" * len(head))
    errors = []
    for key, label, unit in res.rows:
        cells = []
        for c in servers:
            v = res.values[key].get(c)
            if c in failures:
                cells.append("not run")
            elif v is None:
                cells.append("-")
            elif "error" in v:
                errors.append("%s, %s: %s" % (c, label.strip(), v["error"]))
                cells.append("FAILED")
            else:
                cells.append(fmt(v["median"]))
        print("%-*s %-9s" % (width, label, unit) + "".join("%14s" % x for x in cells))
    if failures or errors or ctx.notes:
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
            record = {"server": server, "figure": label.strip(), "unit": unit, "tls": True}
            record.update(v)
            print(json.dumps(record))
    for name, why in failures.items():
        print(json.dumps({"server": name, "figure": "start", "tls": True, "error": why}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--servers", default=",".join(TLS_SERVERS), help="comma-separated subset of " + ",".join(TLS_SERVERS))
    ap.add_argument("--quillshare", default=os.path.join(REPO, "build-rel", "cli", "quillshare-server"))
    ap.add_argument("--size-mib", type=int, default=1024, help="size of the file downloaded and uploaded (default 1024)")
    ap.add_argument("--logins", type=int, default=2000, help="TLS logins per run (default 2000)")
    ap.add_argument("--in-flight", type=int, default=50, help="TLS logins at a time (default 50)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure (default 3)")
    ap.add_argument("--figures", default=",".join(TLS_FIGURES), help="comma-separated subset of " + ",".join(TLS_FIGURES))
    ap.add_argument("--pin", choices=("auto", "off"), default="auto",
                    help="auto (default): with two or more CPUs, the server on the first and the clients on the "
                         "others; off: let the system place them")
    ap.add_argument("--native-hashes", action="store_true",
                    help="keep each peer package's default password hash (slow logins) instead of SHA-512 crypt")
    ap.add_argument("--tmp", default=None, help="where to make the share (default: the system's temporary folder)")
    args = ap.parse_args()
    servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    if not servers or set(servers) - set(TLS_SERVERS):
        ap.error("unknown server(s): %s" % ", ".join(sorted(set(servers) - set(TLS_SERVERS))))
    figures = {f.strip() for f in args.figures.split(",") if f.strip()}
    if not figures or figures - set(TLS_FIGURES):
        ap.error("unknown figure(s): %s" % ", ".join(sorted(figures - set(TLS_FIGURES))))
    if min(args.size_mib, args.logins, args.in_flight, args.repeat) < 1:
        ap.error("--size-mib, --logins, --in-flight and --repeat are at least 1")
    if os.geteuid() != 0 and any(s != "quillshare" for s in servers):
        ap.error("run as root: the peers need packages, a system user and root to start")
    if not shutil.which("curl") and figures & {"download", "upload"}:
        ap.error("the transfers need curl")
    bench.PIN = bench.choose_pinning(args.pin)
    if bench.PIN:
        os.sched_setaffinity(0, bench.PIN["client"])

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)

    class Ctx:
        pass
    ctx = Ctx()
    ctx.figures = figures
    ctx.repeat = args.repeat
    ctx.size_mib = args.size_mib
    ctx.size = args.size_mib << 20
    ctx.logins = args.logins
    ctx.in_flight = args.in_flight
    ctx.native_hashes = args.native_hashes
    ctx.quillshare = os.path.abspath(args.quillshare)
    ctx.limit = 120 * max(1, args.size_mib // 256) + args.logins // 10
    ctx.sizes = Ctx()
    ctx.sizes.repeat = args.repeat  # what run_figure reads
    failures = prepare_run(ctx, servers, args.native_hashes, args.tmp, "quill-ftps-")
    res = Results()
    running = []
    try:
        os.makedirs(ctx.share)
        log("writing the share in %s" % ctx.share)
        write_file(os.path.join(ctx.share, "big.bin"), ctx.size)
        ctx.upload_source = os.path.join(ctx.tmp, "upload.bin")  # outside the share
        if "upload" in figures:
            write_file(ctx.upload_source, ctx.size)
        make_peer_certificate(ctx)
        add_bench_user(ctx, servers, failures)
        start_servers(ctx, servers, TLS_SERVER_CLASSES, failures, running)
        for figure in tls_figures(ctx):
            run_figure(figure, running, ctx, res)
        for server in running:
            busy = res.median(server.name, "logins_busy")
            if busy is not None and busy >= 80:
                ctx.notes.append("%s: the login client kept its CPUs %.0f%% busy: the client, not the server, may "
                                 "have set the login rate (more client CPUs, or --pin off, lift it)" % (server.name, busy))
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
