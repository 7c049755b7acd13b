"""The figures: the clients that drive a server, one measurement per figure,
and how a figure is run on every server in turn and kept."""
import asyncio
import collections
import contextlib
import ftplib
import os
import secrets
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

import measure as bench
from measure import HERE, HOST, ftp_processes, gib, log, process_tree, run, settle, tree_pss_kib
from peers import BenchUser, ensure_peers, sha512_crypt


# ---------------------------------------------------------------- clients

def curl(server, *args, timeout):
    cmd = ["curl", "-sS", "--user", "%s:%s" % (server.user, server.password), "--max-time", str(int(timeout)), *args]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    if out.returncode != 0:
        raise RuntimeError("curl exit %d: %s" % (out.returncode, out.stderr.strip()))
    return out.stdout


def url(server, path):
    return "ftp://%s:%d/%s" % (HOST, server.port, path)


def ftp_login(server, timeout=60):
    f = ftplib.FTP(timeout=timeout)
    f.connect(HOST, server.port)
    f.login(server.user, server.password)
    return f


class FtpError(Exception):
    pass


async def ftp_reply(reader, timeout):
    line = await asyncio.wait_for(reader.readline(), timeout)
    if len(line) < 4 or not line[:3].isdigit():
        raise FtpError("bad or no reply: %r" % line)
    code = line[:3]
    if line[3:4] == b"-":
        deadline = time.monotonic() + timeout
        while True:
            more = await asyncio.wait_for(reader.readline(), max(0.1, deadline - time.monotonic()))
            if not more:
                raise FtpError("connection closed in a reply")
            if more[:3] == code and more[3:4] == b" ":
                break
    return int(code), line


async def ftp_command(reader, writer, command, expect, timeout):
    writer.write(command.encode() + b"\r\n")
    code, line = await ftp_reply(reader, timeout)
    if code not in expect:
        raise FtpError("%s: %r" % (command.split()[0], line))
    return code


async def open_session(server, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, server.port), timeout)
    try:
        code, line = await ftp_reply(reader, timeout)
        if code != 220:
            raise FtpError("greeting: %r" % line)
        if await ftp_command(reader, writer, "USER " + server.user, (230, 331), timeout) == 331:
            await ftp_command(reader, writer, "PASS " + server.password, (230,), timeout)
    except BaseException:
        writer.close()
        raise
    return reader, writer


async def close_session(reader, writer, timeout):
    try:
        await ftp_command(reader, writer, "QUIT", (221,), timeout)
    finally:
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), timeout)
        except (OSError, asyncio.TimeoutError):
            pass


# ---------------------------------------------------------------- measurements


def ftp_get(program, server, ctx, path):
    """(bytes, seconds from RETR to the end of the data) from ftp_get, on the first client CPU when the
    run is pinned."""
    limit = ctx.limits["transfer"]
    cmd = [program, HOST, str(server.port), server.user, server.password, path, str(limit)]
    if bench.PIN:
        cmd.append(str(min(bench.PIN["client"])))
    out = run(cmd, timeout=limit + 15, check=False)
    fields = out.stdout.split()
    if out.returncode != 0 or len(fields) != 3:
        raise RuntimeError("ftp_get exit %d: %s" % (out.returncode, (out.stderr or out.stdout).strip()[-500:]))
    size, seconds, cpu = int(fields[0]), float(fields[1]), float(fields[2])
    if size:
        log("%s: client CPU %.2f s per GiB received" % (server.name, cpu / gib(size)))
    return size, seconds


def measure_download(server, ctx):
    # ftp_get receives with the raw loop's own recv() loop, so that the download and the limit have the
    # same client; curl, used where cc is missing, takes more CPU on its side and is slower.
    program = c_client(ctx, "ftp_get", "downloads measured with curl")
    settle(server)
    before = server.cpu_seconds()
    if program:
        size, seconds = ftp_get(program, server, ctx, "big.bin")
    else:
        out = curl(server, "-o", "/dev/null", "-w", "%{size_download} %{time_pretransfer} %{time_total}",
                   url(server, "big.bin"), timeout=ctx.limits["transfer"]).split()
        size, seconds = int(float(out[0])), float(out[2]) - float(out[1])
    settle(server)
    after = server.cpu_seconds()
    if size != ctx.big_size:
        raise RuntimeError("received %d bytes of %d" % (size, ctx.big_size))
    return {"speed": size / seconds / 1e6, "cpu": (after - before) / gib(size)}


def measure_upload(server, ctx):
    target = os.path.join(ctx.share, "up.bin")
    settle(server)
    before = server.cpu_seconds()
    try:
        out = curl(server, "-T", ctx.upload_source, "-w", "%{size_upload} %{time_pretransfer} %{time_total}",
                   url(server, "up.bin"), timeout=ctx.limits["transfer"]).split()
        settle(server)
        after = server.cpu_seconds()
        size, pre, total = int(float(out[0])), float(out[1]), float(out[2])
        stored = os.path.getsize(target) if os.path.exists(target) else -1
        if size != ctx.upload_size or stored != ctx.upload_size:
            raise RuntimeError("sent %d bytes, %d stored, of %d" % (size, stored, ctx.upload_size))
    finally:
        if os.path.exists(target):
            os.remove(target)
    return {"speed": size / (total - pre) / 1e6, "cpu": (after - before) / gib(size)}


def measure_small_files(server, ctx):
    count = ctx.sizes.small_files
    f = ftp_login(server)
    try:
        f.cwd("small")
        got = 0
        start = time.perf_counter()
        deadline = time.monotonic() + ctx.limits["small"]
        for i in range(count):
            if time.monotonic() > deadline:
                raise RuntimeError("only %d of %d files within %ds" % (i, count, ctx.limits["small"]))
            chunks = []
            f.retrbinary("RETR f%05d" % i, chunks.append)
            got += sum(map(len, chunks))
        elapsed = time.perf_counter() - start
        f.quit()
    finally:
        f.close()
    if got != count * 4096:
        raise RuntimeError("received %d bytes of %d" % (got, count * 4096))
    return count / elapsed


class NotOffered(Exception):
    """The server has no such command: the figure does not apply to it."""


def measure_list(server, ctx, folder, count, command="LIST"):
    f = ftp_login(server, timeout=ctx.limits["list"])
    try:
        f.cwd(folder)
        f.sendcmd("TYPE A")
        start = time.perf_counter()
        try:
            conn = f.transfercmd(command)
        except ftplib.error_perm as e:
            if str(e)[:3] in ("500", "502"):
                raise NotOffered("%s: %s" % (command, e))
            raise
        lines, size = 0, 0
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                lines += data.count(b"\n")
                size += len(data)
        f.voidresp()
        elapsed = time.perf_counter() - start
        f.quit()
    finally:
        f.close()
    if lines < count:
        raise RuntimeError("%s gave %d lines for %d files" % (command, lines, count))
    return elapsed * 1000


# ---------------------------------------------------------------- another visitor's NOOP

class NoopProbe:
    """One logged-in visitor sending NOOP after NOOP on a thread of its own,
    timing each round trip, while the main thread loads the server."""

    def __init__(self, server, limit):
        self.f = ftp_login(server, timeout=limit)
        self.times = []
        self.error = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            while not self.stop.is_set():
                start = time.perf_counter()
                self.f.voidcmd("NOOP")
                self.times.append((time.perf_counter() - start) * 1000)
                self.stop.wait(0.002)
        except Exception as e:  # noqa: BLE001 - reported by finish()
            self.error = e

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)
        try:
            self.f.quit()
        except Exception:  # noqa: BLE001
            pass
        self.f.close()

    def figures(self, what):
        if self.error is not None:
            raise RuntimeError("NOOP %s: %r" % (what, self.error))
        if not self.times:
            raise RuntimeError("no NOOP answered %s" % what)
        ordered = sorted(self.times)
        return ordered[-1], ordered[int(0.99 * (len(ordered) - 1))]


def read_listing(f, command):
    conn = f.transfercmd(command)
    size = 0
    with conn:
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            size += len(data)
    f.voidresp()
    return size


PATHOLOGICAL_MASK = "*" * 250 + "x"  # no name here ends in x: a backtracking matcher tries every split


def measure_noop(server, ctx):
    """Another visitor's NOOP round trip (max and p99, ms): with nothing else going on, while one visitor
    lists the folder of many files, and while one sends masks that are slow to match."""
    s, limit = ctx.sizes, ctx.limits["noop"]
    result = {}
    with NoopProbe(server, limit) as probe:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and probe.thread.is_alive():
            time.sleep(0.05)
    result["noop_idle"], result["noop_idle_p99"] = probe.figures("with no other visitor")

    busy = ftp_login(server, timeout=limit)
    try:
        busy.cwd("list%d" % s.noop_files)
        busy.sendcmd("TYPE A")
        with NoopProbe(server, limit) as probe:
            for _ in range(s.noop_listings):
                if read_listing(busy, "LIST") < s.noop_files * 20:
                    raise RuntimeError("a short listing of %d files" % s.noop_files)
        result["noop_list"], result["noop_list_p99"] = probe.figures("during the listings")

        busy.cwd("..")
        busy.cwd("list%d" % s.list_counts[0])
        with NoopProbe(server, limit) as probe:
            deadline = time.monotonic() + limit
            for _ in range(s.noop_masks):
                if time.monotonic() > deadline:
                    raise RuntimeError("the masks took more than %d s" % limit)
                try:
                    read_listing(busy, "LIST " + PATHOLOGICAL_MASK)
                except ftplib.error_perm:
                    pass  # nothing matched, or the server refuses masks: either way it answered
                try:
                    busy.sendcmd("SIZE " + PATHOLOGICAL_MASK)
                except ftplib.error_perm:
                    pass
        result["noop_mask"], result["noop_mask_p99"] = probe.figures("during the masks")
        busy.quit()
    finally:
        busy.close()
    return result


async def idle_sessions(server, count, in_flight, timeout, pss_idle):
    sem = asyncio.Semaphore(in_flight)
    sessions, errors = [], []

    async def one():
        async with sem:
            try:
                sessions.append(await open_session(server, timeout))
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

    start = time.perf_counter()
    await asyncio.gather(*(one() for _ in range(count)))
    login_ms = (time.perf_counter() - start) * 1000
    try:
        await asyncio.sleep(1.0)  # lets the server finish what follows a login
        pss = tree_pss_kib(server.proc.pid)
        processes = len(process_tree(server.proc.pid))

        async def still_there(r, w):
            try:
                await ftp_command(r, w, "NOOP", (200,), timeout)
            except Exception as e:  # noqa: BLE001
                errors.append("NOOP: " + repr(e))
        await asyncio.gather(*(still_there(r, w) for r, w in sessions))
    finally:
        async def bye(r, w):
            try:
                await close_session(r, w, timeout)
            except Exception:  # noqa: BLE001 - the figure is already taken
                pass
        await asyncio.gather(*(bye(r, w) for r, w in sessions))
    if errors:
        raise RuntimeError("%d of %d sessions failed, first: %s" % (len(errors), count, errors[0]))
    return {"login_ms": login_ms, "pss_kib": pss, "per_session_kib": (pss - pss_idle) / count, "processes": processes}


def measure_idle(server, ctx, count):
    # A fresh server, so that memory the transfers left free inside it does not hide the sessions' own.
    server.stop()
    server.start()
    time.sleep(1.0)
    pss_idle = tree_pss_kib(server.proc.pid)
    result = asyncio.run(asyncio.wait_for(
        idle_sessions(server, count, ctx.sizes.in_flight, 30, pss_idle), ctx.limits["sessions"]))
    result["pss_idle_kib"] = pss_idle
    settle(server, 30)  # the server closes them all before the next step
    return result


async def login_loop(server, total, in_flight, limit):
    done, errors = [0], []
    issued = [0]
    deadline = time.monotonic() + limit

    async def worker():
        while issued[0] < total and time.monotonic() < deadline:
            issued[0] += 1
            try:
                r, w = await open_session(server, 30)
                await close_session(r, w, 30)
                done[0] += 1
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(in_flight)))
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError("%d of %d logins failed, first: %s" % (len(errors), issued[0], errors[0]))
    if done[0] < total:
        raise RuntimeError("only %d of %d logins within %ds (%.1f/s)" % (done[0], total, limit, done[0] / elapsed))
    return done[0] / elapsed


def c_client(ctx, name, instead):
    """bench/NAME.c compiled into ctx.tmp on first use; None where it cannot be built (said once, with
    what is measured `instead`)."""
    if name not in ctx.c_clients:
        path = os.path.join(ctx.tmp, name)
        try:
            run(["cc", "-O2", "-o", path, os.path.join(HERE, name + ".c")], timeout=120)
            ctx.c_clients[name] = path
        except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
            ctx.c_clients[name] = None
            note = "bench/%s.c not built (%s): %s" % (name, str(e)[:200], instead)
            log(note)
            ctx.notes.append(note)
    return ctx.c_clients[name]


def login_load(ctx):
    return c_client(ctx, "login_load", "logins measured with the Python client")


def login_load_rate(program, server, ctx):
    """Logins per second from login_load, on the first client CPU when the run is pinned."""
    s, limit = ctx.sizes, ctx.limits["logins"]
    cmd = [program, HOST, str(server.port), server.user, server.password, str(s.logins), str(s.in_flight), str(limit)]
    if bench.PIN:
        cmd.append(str(min(bench.PIN["client"])))
    out = run(cmd, timeout=limit + 60, check=False)
    line = out.stdout.strip()
    if not line.startswith("done=") or " first_error=" not in line:
        raise RuntimeError("login_load exit %d: %s" % (out.returncode, (out.stderr or out.stdout).strip()[-500:]))
    head, first_error = line.split(" first_error=", 1)
    f = dict(kv.split("=", 1) for kv in head.split())
    done, failed, rate = int(f["done"]), int(f["failed"]), float(f["rate"])
    if failed:
        raise RuntimeError("%d of %d logins failed, first: %s" % (failed, done + failed, first_error))
    if out.returncode != 0 or done < s.logins:
        raise RuntimeError("only %d of %d logins within %ds (%.1f/s): %s" % (done, s.logins, limit, rate, first_error))
    log("%s: %.0f logins/s, client CPU %.3f ms per login" % (server.name, rate, float(f["cpu"]) * 1000 / done))
    return rate


def measure_logins(server, ctx):
    # login_load takes about as much CPU per login as the quickest server, so the client no longer sets the
    # rate by itself; the Python loop, used where cc is missing, takes several times more and does. The
    # server's own CPU per login is measured around either.
    settle(server)
    program = login_load(ctx)
    before = server.cpu_seconds()
    if program:
        rate = login_load_rate(program, server, ctx)
    else:
        rate = asyncio.run(login_loop(server, ctx.sizes.logins, ctx.sizes.in_flight, ctx.limits["logins"]))
    settle(server)
    return {"rate": rate, "cpu_ms": (server.cpu_seconds() - before) * 1000 / ctx.sizes.logins}


def measure_parallel(server, ctx):
    n = ctx.sizes.parallel
    cmd = ["curl", "-sS", "--user", "%s:%s" % (server.user, server.password), "--max-time", str(ctx.limits["parallel"]),
           "-o", "/dev/null", "-w", "%{size_download}", url(server, "p.bin")]
    start = time.perf_counter()
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(n)]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=ctx.limits["parallel"] + 15)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        results.append((p.returncode, out.strip(), err.strip()))
    elapsed = time.perf_counter() - start
    bad = [r for r in results if r[0] != 0 or r[1] != str(ctx.parallel_size)]
    if bad:
        raise RuntimeError("%d of %d downloads failed, first: exit %s, %s bytes, %s" % (len(bad), n, *bad[0]))
    return n * ctx.parallel_size / elapsed / 1e6


def raw_loop(ctx, block, mode):
    pins = [str(min(bench.PIN["server"])), str(min(bench.PIN["client"]))] if bench.PIN else []
    out = run([ctx.raw_loop, ctx.big, str(block), mode, str(ctx.limits["transfer"])] + pins,
              timeout=ctx.limits["transfer"] + 15).stdout.split()
    size, seconds, cpu = int(out[0]), float(out[1]), float(out[2])
    return {"speed": size / seconds / 1e6, "cpu": cpu / gib(size)}


# ---------------------------------------------------------------- bookkeeping

class Results:
    def __init__(self):
        self.rows = []                       # (key, label, unit) in order of first appearance
        self.values = collections.defaultdict(dict)   # key -> server -> {"median", "runs"} or {"error"}

    def row(self, key, label, unit):
        if key not in [r[0] for r in self.rows]:
            self.rows.append((key, label, unit))

    def put(self, server, key, label, unit, runs=None, error=None):
        self.row(key, label, unit)
        if error is not None:
            self.values[key][server] = {"error": error}
        else:
            self.values[key][server] = {"median": statistics.median(runs), "runs": runs}

    def median(self, server, key):
        return self.values.get(key, {}).get(server, {}).get("median")


ALL_FIGURES = ("raw", "download", "upload", "small", "list", "mlsd", "idle", "logins", "parallel", "noop")


class SkipRaw(Exception):
    pass


def repeated(times, fn):
    return [fn() for _ in range(times)]


class Figure:
    """One figure, measured on every server it applies to. `once(server)` makes one measured run and
    returns a value for each of `rows` ((key, label, unit) in the order of the report; `rows[main]` is
    the figure's own)."""

    def __init__(self, rows, once, runs=None, warm_up=None, only=None, around=None, main=0):
        self.rows = rows
        self.key, self.label, _ = rows[main]
        self.once = once
        self.runs = runs          # runs per server; the run's --repeat when None
        self.warm_up = warm_up    # (server): an unmeasured run before the measured ones
        self.only = only          # the one server it applies to, or None for all
        self.around = around      # (server): a context manager for the server's set-up and tear-down


def server_figures(ctx):
    s = ctx.sizes
    one = lambda key, label, unit, measure: Figure([(key, label, unit)], lambda sv: {key: measure(sv)})

    def transfer(key, label, measure, what, **kw):
        def once(server):
            r = measure(server, ctx)
            return {key: r["speed"], key + "_cpu": r["cpu"]}
        return Figure([(key, label, "MB/s"), (key + "_cpu", "  server CPU per GiB %s" % what, "s")], once, **kw)

    @contextlib.contextmanager
    def small_blocks(server):
        # The engine's own default block, against the plain loop with the same block.
        server.stop()
        server.extra_args = ("--block-size", "2048")
        try:
            server.start()
            yield
        finally:
            server.stop()
            server.extra_args = ()
            server.start()

    figures = [
        transfer("download", "download %s" % ctx.big_label, measure_download, "sent"),
        transfer("download_2k", "download %s, 2 KiB blocks" % ctx.big_label, measure_download, "sent",
                 only="quillshare", around=small_blocks),
        # The system hands pages of removed files back to the machine's host a little later, and the next
        # upload into memory-backed folders pays for getting them back: the first upload after a pause runs
        # at a fraction of the speed, whoever the server is. One unmeasured upload first, and two runs more
        # than the other figures, keep that out of the median.
        transfer("upload", "upload %s" % ctx.upload_label, measure_upload, "received",
                 warm_up=lambda sv: measure_upload(sv, ctx), runs=s.repeat + 2),
        one("small", "%s x 4 KiB, one connection" % "{:,}".format(s.small_files), "files/s",
            lambda sv: measure_small_files(sv, ctx)),
    ]
    for count in s.list_counts:
        # The first server to list a folder reads it from a cold directory cache, and a fresh server
        # process pays its first allocations: one unmeasured listing first puts every server on equal terms.
        measure = lambda sv, c=count: measure_list(sv, ctx, "list%d" % c, c)
        f = one("list%d" % count, "LIST of %s files" % "{:,}".format(count), "ms", measure)
        f.warm_up = measure
        figures.append(f)
    # The machine-readable listing of the same folder, where the server has it.
    count = s.list_counts[-1] if 10000 not in s.list_counts else 10000
    measure = lambda sv, c=count: measure_list(sv, ctx, "list%d" % c, c, "MLSD")
    f = one("mlsd%d" % count, "MLSD of %s files" % "{:,}".format(count), "ms", measure)
    f.warm_up = measure
    figures.append(f)
    for count in s.idle_counts:
        key = "idle%d" % count

        def idle(server, count=count, key=key):
            r = measure_idle(server, ctx, count)
            return {"pss_idle": r["pss_idle_kib"] / 1024, key: r["login_ms"], key + "_mem": r["per_session_kib"],
                    key + "_pss": r["pss_kib"] / 1024, key + "_procs": r["processes"]}
        figures.append(Figure([("pss_idle", "server PSS, no session", "MiB"),
                               (key, "%s idle sessions: time to log in" % "{:,}".format(count), "ms"),
                               (key + "_mem", "  memory per idle session (PSS)", "KiB"),
                               (key + "_pss", "  whole server with them (PSS)", "MiB"),
                               (key + "_procs", "  server processes with them", "count")], idle, main=1))

    def logins(server):
        r = measure_logins(server, ctx)
        return {"logins": r["rate"], "logins_cpu": r["cpu_ms"]}
    figures.append(Figure([("logins", "logins, %d in flight (%s)" % (s.in_flight, "{:,}".format(s.logins)), "logins/s"),
                           ("logins_cpu", "  server CPU per login", "ms")], logins))
    figures.append(one("parallel", "%d x %s downloads at once" % (s.parallel, ctx.parallel_label), "MB/s",
                       lambda sv: measure_parallel(sv, ctx)))
    many = "{:,}".format(s.noop_files)
    figures.append(Figure([("noop_idle", "NOOP of another visitor, alone: max", "ms"),
                           ("noop_idle_p99", "  p99, alone", "ms"),
                           ("noop_list", "NOOP while one lists %s files: max" % many, "ms"),
                           ("noop_list_p99", "  p99, while one lists", "ms"),
                           ("noop_mask", "NOOP while one sends LIST/SIZE **...**x: max", "ms"),
                           ("noop_mask_p99", "  p99, while one sends masks", "ms")],
                          lambda sv: measure_noop(sv, ctx)))
    return [f for f in figures if ctx.figures is None or f.key.split("_")[0].rstrip("0123456789") in ctx.figures]


def run_figure(figure, servers, ctx, res):
    """Measures one figure on every server, the servers taking turns run by run (the order turning
    each round), so that a slow spell of the machine falls on all of them rather than on one."""
    servers = [sv for sv in servers if figure.only in (None, sv.name)]
    runs = {sv.name: collections.defaultdict(list) for sv in servers}
    failed = {}
    absent = {}  # servers without what the figure measures: no figure, no failure

    def attempt(server, what, fn):
        if server.name in failed:
            return None
        if not server.alive():
            failed[server.name] = "server exited (%s): %s" % (server.proc.returncode, server.log_tail())
            return None
        log("%s: %s" % (server.name, what))
        try:
            return fn()
        except NotOffered as e:
            absent[server.name] = str(e)
            failed[server.name] = None
            log("%s: %s does not apply: %s" % (server.name, figure.label, e))
            return None
        except Exception as e:  # noqa: BLE001 - one failed run must not stop the others
            failed[server.name] = str(e) or repr(e)
            log("%s: %s failed: %s" % (server.name, figure.label, failed[server.name]))
            return None

    with contextlib.ExitStack() as stack:
        for sv in servers:
            if figure.around is not None:
                attempt(sv, "setting up " + figure.label, lambda: stack.enter_context(figure.around(sv)))
            if figure.warm_up is not None:
                attempt(sv, figure.label + ", unmeasured run", lambda: figure.warm_up(sv))
        count = figure.runs or ctx.sizes.repeat
        for r in range(count):
            turn = r % len(servers) if servers else 0
            for sv in servers[turn:] + servers[:turn]:
                values = attempt(sv, "%s (%d of %d)" % (figure.label, r + 1, count), lambda: figure.once(sv))
                for key, value in (values or {}).items():
                    runs[sv.name][key].append(value)
    for sv in servers:
        for key, label, unit in figure.rows:
            if sv.name in absent:
                res.row(key, label, unit)
            elif sv.name in failed:
                res.put(sv.name, key, label, unit, error=failed[sv.name])
            else:
                res.put(sv.name, key, label, unit, runs[sv.name][key])


def derived(res, servers, ctx):
    """Ratios: the engine against the plain loop, and the scaling checks."""
    raw = res.median("raw", "raw65536")
    raw_cpu = res.median("raw", "raw65536_cpu")
    small, large = ctx.sizes.list_counts
    few, many = ctx.sizes.idle_counts[0], ctx.sizes.idle_counts[-1]
    for name in servers:
        def ratio(key, label, a, b):
            if key.startswith("idle_scale") and few == many:
                return
            if a is not None and b:
                res.put(name, key, label, "x", [a / b])
        ratio("vs_raw", "download / raw loop 64 KiB", res.median(name, "download"), raw)
        ratio("vs_raw_cpu", "CPU per GiB / raw loop 64 KiB", res.median(name, "download_cpu"), raw_cpu)
        ratio("vs_raw_2k", "download 2 KiB blocks / raw loop 2 KiB", res.median(name, "download_2k"),
              res.median("raw", "raw2048"))
        ratio("list_scale", "LIST %s / %s files (ideal %g)" % ("{:,}".format(large), "{:,}".format(small), large / small),
              res.median(name, "list%d" % large), res.median(name, "list%d" % small))
        ratio("idle_scale_time", "log-in time %s / %s sessions (ideal %g)" % ("{:,}".format(many), "{:,}".format(few),
                                                                             many / few),
              res.median(name, "idle%d" % many), res.median(name, "idle%d" % few))
        a, b = res.median(name, "idle%d_mem" % many), res.median(name, "idle%d_mem" % few)
        if a is not None and b and few != many:
            res.put(name, "idle_scale_mem", "session memory %s / %s sessions (ideal %g)"
                    % ("{:,}".format(many), "{:,}".format(few), many / few), "x", [a * many / (b * few)])


# ---------------------------------------------------------------- a run's set-up and end

def prepare_run(ctx, servers, native_hashes, tmp, prefix):
    """What a run needs before it writes its share: its notes (CPU pinning, FTP daemons it did not
    start), a fresh password and, unless `native_hashes`, its SHA-512 crypt hash for the peers, the
    peers found or installed (ctx.peers), and an empty temporary folder in `tmp` (ctx.tmp) for the
    share (ctx.share). Returns {server: why} for the servers that cannot run."""
    ctx.notes = []
    if bench.PIN:
        ctx.notes.append("pinned: servers on CPU %s, clients on CPU %s" % (
            ",".join(map(str, sorted(bench.PIN["server"]))), ",".join(map(str, sorted(bench.PIN["client"])))))
    ctx.password = "pw-" + secrets.token_hex(8)
    ctx.sha512 = None if native_hashes else sha512_crypt(ctx.password)
    foreign = ftp_processes()
    if foreign:
        ctx.notes.append("FTP daemons running that this run did not start (left alone): " +
                         ", ".join("%s PID %d" % (c, p) for p, c in sorted(foreign.items())))

    failures = {}
    ctx.peers = ensure_peers(servers, ctx.notes)
    for name, found in ctx.peers.items():
        if isinstance(found, str):
            failures[name] = found

    ctx.tmp = tempfile.mkdtemp(prefix=prefix, dir=tmp)
    os.chmod(ctx.tmp, 0o755)  # the peers' sessions run as the run's user
    ctx.share = os.path.join(ctx.tmp, "share")
    ctx.user = None
    return failures


def add_bench_user(ctx, servers, failures):
    """Once the share exists: the system user that vsftpd's and pure-ftpd's sessions run as, when one
    of them runs. Call it inside the run's try, so that finish_run removes the user."""
    if any(s in ("vsftpd", "pure-ftpd") and s not in failures for s in servers):
        ctx.user = BenchUser(ctx.share, ctx.password, ctx.sha512, ctx.notes)
        os.chown(ctx.share, ctx.user.uid, ctx.user.gid)  # so that its sessions may upload


def start_servers(ctx, servers, classes, failures, running):
    """Starts every server that can run (`classes`: its class by name) and adds it to `running`;
    one that fails to start goes to `failures`. Every server runs for the whole measurement, idle
    while the others are measured."""
    for name in servers:
        if name in failures:
            continue
        server = classes[name](ctx)
        running.append(server)
        log("starting %s" % name)
        try:
            server.start()
        except Exception as e:  # noqa: BLE001 - reported in the table
            failures[name] = "failed to start: %s" % e
            log("%s failed to start: %s" % (name, e))
            server.stop()
            running.pop()
            continue
        log("%s listens on %s:%d (PID %d)" % (name, HOST, server.port, server.proc.pid))


def finish_run(ctx, running):
    """Stops what the run started and removes its user and temporary folder."""
    for server in running:
        log("stopping %s" % server.name)
        server.stop()
    if ctx.user is not None:
        ctx.user.remove()
    log("removing %s" % ctx.tmp)
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    log("done")
