#!/usr/bin/env python3
"""Web access side by side with Debian's web servers, on loopback.

    bench/web_bench.py PATH-TO-quillshare-server [--servers quillshare,nginx,lighttpd,h2o,python-http]
                       [--scale full|small] [--repeat 3] [--pin auto|off] [--tmp DIR]

Servers: quillshare (its --http-port), nginx (sendfile on, autoindex on, PUT
through its WebDAV module), lighttpd (dir-listing), h2o (file.dirlisting; the
server around the HTTP library of that name, measured as a candidate for our
own web side) and python3 -m http.server, each serving the same folder on a
free loopback port, started by this script and stopped by PID. A peer that is
not installed is fetched by this script: Debian's package is downloaded and
unpacked under ~/.cache/quillshare-bench (never installed, so no daemon of it
starts); only the libraries it needs are installed.

All the servers run at once; each round measures them one after another,
the first of a round being the second of the round before. Figures (full
scale; "small" runs the same with small sizes, to check the script works),
medians over --repeat rounds, then the spread of the rounds (lowest to highest):
  download     one 1 GiB file: MB/s, and the server's CPU seconds per GiB
  small files  2,000 files of 4 KiB one after another on one keep-alive
               connection: files/s
  folder page  the page of a folder of 10,000 files: ms
  parallel     20 downloads of 64 MiB at once: aggregate MB/s
  idle memory  PSS of the server's processes per idle keep-alive connection
               (1,000 connections that each made one request): KiB
  upload       one 1 GiB PUT: MB/s and the server's CPU seconds per GiB
               (servers that take uploads)

The clients are this script's own minimal HTTP/1.1 code over plain sockets
(recv_into a 1 MiB buffer, sendfile for the upload): curl takes most of a
CPU at these rates and would set the figure itself. With two or more CPUs
each server runs on the first CPU and every client on the others, as in
compare_servers.py.
"""
import argparse
import base64
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402
from measure import HOST, free_port, log  # noqa: E402
from peers import unpack_deb  # noqa: E402

PASSWORD = "bench"
SCALES = {
    "small": dict(big=64 << 20, files=200, page=1000, parallel=4, parallel_size=8 << 20, idle=100,
                  upload=64 << 20),
    "full": dict(big=1 << 30, files=2000, page=10000, parallel=20, parallel_size=64 << 20, idle=1000,
                 upload=1 << 30),
}


# ---------------------------------------------------------------- client

class Client:
    """One keep-alive HTTP/1.1 connection; bodies are counted, not kept."""

    def __init__(self, port, auth, timeout=60):
        self.port, self.timeout = port, timeout
        self.connect()
        self.auth = ("Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()) if auth else ""
        self.buf = bytearray(1 << 20)
        self.view = memoryview(self.buf)
        self.pending = b""

    def connect(self):
        self.sock = socket.create_connection((HOST, self.port), timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.closing = False

    def close(self):
        self.sock.close()

    def _more(self):
        n = self.sock.recv_into(self.view)
        if not n:
            raise ConnectionError("closed mid-answer")
        self.pending += self.buf[:n]

    def _line(self):
        while b"\r\n" not in self.pending:
            self._more()
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def _head(self):
        while b"\r\n\r\n" not in self.pending:
            self._more()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length, chunked = None, False
        # An HTTP/1.0 server (python's) closes after each answer: the next request reconnects.
        self.closing = lines[0].startswith(b"HTTP/1.0")
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name, value = name.strip().lower(), value.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"transfer-encoding":
                chunked = value == b"chunked"
            elif name == b"connection":
                self.closing = value == b"close"
        return status, length, chunked

    def _skip(self, length):
        """Reads and drops length bytes of body, straight into the buffer when they are many."""
        got = min(len(self.pending), length)
        self.pending = self.pending[got:]
        while got < length:
            n = self.sock.recv_into(self.view[:min(len(self.buf), length - got)])
            if not n:
                raise ConnectionError("closed in the body")
            got += n

    def request(self, method, path, body_file=None):
        """Sends one request; returns (status, body length). The body is read and dropped."""
        if self.closing:
            self.close()
            self.connect()
        extra = ""
        size = 0
        if body_file is not None:
            size = os.fstat(body_file.fileno()).st_size
            extra = "Content-Length: %d\r\n" % size
        self.sock.sendall(("%s %s HTTP/1.1\r\nHost: bench\r\n%s%s\r\n" % (method, path, self.auth, extra)).encode())
        if body_file is not None:
            self.sock.sendfile(body_file)
        status, length, chunked = self._head()
        if chunked:
            length = 0
            while True:
                chunk = int(self._line().split(b";")[0], 16)
                if chunk == 0:
                    while self._line():  # trailers, up to the empty line
                        pass
                    break
                self._skip(chunk)
                self._line()
                length += chunk
        elif length is not None:
            self._skip(length)
        elif method != "HEAD":
            raise ConnectionError("an answer without its length")
        return status, length


def get_child(port, auth, path):
    """One of the parallel downloads, in its own process (--get): connects, says so, and starts on
    the line that starts them all."""
    c = Client(port, auth)
    print("ready", flush=True)
    sys.stdin.readline()
    status, length = c.request("GET", path)
    c.close()
    sys.exit(0 if status == 200 else 1)


# ---------------------------------------------------------------- servers

class Server:
    uploads = False
    # Debian's package and the program in it, for peers this script fetches when missing.
    package = None
    program = None

    @classmethod
    def locate(cls, notes):
        """The peer's program: the installed one, else the one unpacked from Debian's package."""
        if cls.program is None:
            return None
        installed = shutil.which(os.path.basename(cls.program))
        if installed:
            return installed
        return os.path.join(unpack_deb(cls.package, [cls.program], notes), cls.program.lstrip("/"))

    def __init__(self, name, share, work):
        self.name, self.share, self.work = name, share, work
        self.proc = None
        self.port = None
        self.auth = None

    def popen(self, cmd, **kw):
        self.proc = subprocess.Popen(cmd, **measure.server_side(dict(kw, start_new_session=True)))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("%s did not start listening" % self.name)


class Quillshare(Server):
    uploads = True

    def start(self, binary):
        self.popen([binary, "--dir", self.share, "--password", PASSWORD, "--port", "0", "--http-port", "0",
                    "--address", HOST, "--allow", "all", "--max-per-address", "0", "--idle-timeout", "0"],
                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()  # the FTP link
        self.port = int(self.proc.stdout.readline().strip().rstrip("/").rsplit(":", 1)[1])
        self.auth = "bench:" + PASSWORD
        # The activity log goes on in the pipe: drain it so the server never waits on it.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)
        self.wait_ready()

    def stop(self):
        super().stop()
        self.drain.wait(timeout=10)


class Nginx(Server):
    uploads = True
    package, program = "nginx", "/usr/sbin/nginx"

    def start(self, nginx):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 4096; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000; keepalive_timeout 300s;
  client_max_body_size 0; client_body_temp_path %(s)s/.nginx-body; proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fcgi; uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server { listen %(h)s:%(p)d; root %(s)s; location / { autoindex on; dav_methods PUT; } } }
""" % dict(w=self.work, h=HOST, p=self.port, s=self.share))
        self.popen([nginx, "-c", conf, "-p", self.work, "-e", os.path.join(self.work, "nginx.err")],
                   stderr=subprocess.DEVNULL)
        self.wait_ready()


class Lighttpd(Server):
    package, program = "lighttpd", "/usr/sbin/lighttpd"

    def start(self, lighttpd):
        self.port = free_port()
        conf = os.path.join(self.work, "lighttpd.conf")
        # Its modules beside the program: /usr/lib/lighttpd, or the unpacked package's.
        modules = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(lighttpd))), "usr", "lib", "lighttpd")
        if not os.path.isdir(modules):
            modules = "/usr/lib/lighttpd"
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "%s"\n'
                    'server.modules-dir = "%s"\n'
                    'server.modules = ("mod_dirlisting")\ndir-listing.activate = "enable"\n'
                    'server.max-keep-alive-requests = 100000\nserver.max-keep-alive-idle = 300\n'
                    'server.max-connections = 4096\nserver.max-fds = 8192\n'
                    % (self.share, self.port, HOST, modules))
        self.popen([lighttpd, "-D", "-f", conf], stderr=subprocess.DEVNULL)
        self.wait_ready()


class H2o(Server):
    package, program = "h2o", "/usr/bin/h2o"

    def start(self, h2o):
        self.port = free_port()
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf, "w") as f:
            f.write("listen:\n  host: %s\n  port: %d\nnum-threads: 1\nmax-connections: 4096\n"
                    "error-log: %s/h2o.err\n"
                    "hosts:\n  default:\n    paths:\n      /:\n        file.dir: %s\n        file.dirlisting: ON\n"
                    % (HOST, self.port, self.work, self.share))
        self.popen([h2o, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_ready()


class PythonHttp(Server):
    def start(self, _):
        self.port = free_port()
        self.popen(["python3", "-m", "http.server", str(self.port), "--bind", HOST, "--directory", self.share],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_ready()


KINDS = {"quillshare": Quillshare, "nginx": Nginx, "lighttpd": Lighttpd, "h2o": H2o, "python-http": PythonHttp}


# ---------------------------------------------------------------- figures

def make_share(root, scale):
    os.makedirs(os.path.join(root, "small"))
    os.makedirs(os.path.join(root, "page"))
    for name, size in (("big.bin", scale["big"]), ("par.bin", scale["parallel_size"])):
        with open(os.path.join(root, name), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
    block = os.urandom(4096)
    for i in range(scale["files"]):
        with open(os.path.join(root, "small", "f%05d" % i), "wb") as f:
            f.write(block)
    for i in range(scale["page"]):
        open(os.path.join(root, "page", "entry-%05d.txt" % i), "w").close()


def download(server, scale):
    cpu = measure.tree_cpu_seconds(server.proc.pid)
    c = Client(server.port, server.auth)
    start = time.monotonic()
    status, length = c.request("GET", "/big.bin")
    seconds = time.monotonic() - start
    c.close()
    if status != 200 or length != scale["big"]:
        raise RuntimeError("download answered %d" % status)
    cpu = measure.tree_cpu_seconds(server.proc.pid) - cpu
    return {"download MB/s": length / seconds / 1e6, "download CPU s/GiB": cpu / measure.gib(length)}


def small_files(server, scale):
    c = Client(server.port, server.auth)
    start = time.monotonic()
    for i in range(scale["files"]):
        status, _ = c.request("GET", "/small/f%05d" % i)
        if status != 200:
            raise RuntimeError("small file answered %d" % status)
    seconds = time.monotonic() - start
    c.close()
    return {"small files/s": scale["files"] / seconds}


def folder_page(server, scale):
    times = []
    c = Client(server.port, server.auth)
    for _ in range(5):
        start = time.monotonic()
        status, _ = c.request("GET", "/page/")
        times.append(time.monotonic() - start)
        if status != 200:
            raise RuntimeError("folder page answered %d" % status)
    c.close()
    return {"folder page ms": min(times) * 1000}


def parallel(server, scale):
    cmd = [sys.executable, os.path.abspath(__file__), "--get", str(server.port), server.auth or "", "/par.bin"]
    children = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(scale["parallel"])]
    for p in children:
        p.stdout.readline()
    start = time.monotonic()
    for p in children:
        p.stdin.write("go\n")
        p.stdin.flush()
    failed = sum(p.wait(timeout=600) != 0 for p in children)
    seconds = time.monotonic() - start
    if failed:
        raise RuntimeError("%d parallel downloads failed" % failed)
    return {"parallel MB/s": scale["parallel"] * scale["parallel_size"] / seconds / 1e6}


def idle_memory(server, scale):
    before = measure.tree_pss_kib(server.proc.pid)
    conns = []
    try:
        for _ in range(scale["idle"]):
            c = Client(server.port, server.auth)
            c.request("GET", "/small/f00000")
            if c.closing:
                return {}  # the server keeps no connection open
            conns.append(c)
        time.sleep(0.5)
        after = measure.tree_pss_kib(server.proc.pid)
    finally:
        for c in conns:
            c.close()
    return {"idle KiB/conn": (after - before) / scale["idle"]}


def upload(server, scale, work):
    if not server.uploads:
        return {}
    src = os.path.join(work, "upload.bin")
    if not os.path.exists(src):
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(scale["upload"] >> 20):
                f.write(block)
    target = "/uploaded-%d.bin" % time.monotonic_ns()
    cpu = measure.tree_cpu_seconds(server.proc.pid)
    c = Client(server.port, server.auth)
    start = time.monotonic()
    with open(src, "rb") as f:
        status, _ = c.request("PUT", target, body_file=f)
    seconds = time.monotonic() - start
    c.close()
    cpu = measure.tree_cpu_seconds(server.proc.pid) - cpu
    if status not in (200, 201, 204):
        raise RuntimeError("upload answered %d" % status)
    written = os.path.join(server.share, target[1:])
    if os.path.getsize(written) != scale["upload"]:
        raise RuntimeError("upload stored %d bytes" % os.path.getsize(written))
    os.unlink(written)
    return {"upload MB/s": scale["upload"] / seconds / 1e6, "upload CPU s/GiB": cpu / measure.gib(scale["upload"])}


COLUMNS = ["download MB/s", "download CPU s/GiB", "small files/s", "folder page ms", "parallel MB/s",
           "idle KiB/conn", "upload MB/s", "upload CPU s/GiB"]


def one_round(server, scale, work):
    row = {}
    for figure in (download, small_files, folder_page, parallel):
        row.update(figure(server, scale))
    row.update(upload(server, scale, work))
    return row


def measure_all(servers, scale, work, repeat):
    """Every server runs all the time; each round measures them in turn, starting each round with the
    next one, so that no server always comes first or last in a spell of the machine."""
    runs = {s.name: [] for s in servers}
    for server in servers:
        # One unmeasured pass warms the page cache and each server's first allocations.
        download(server, scale)
        folder_page(server, scale)
    for i in range(repeat):
        k = i % len(servers)
        for server in servers[k:] + servers[:k]:
            row = one_round(server, scale, work)
            runs[server.name].append(row)
            log("%s run %d: %s" % (server.name, i + 1, ", ".join("%s %.2f" % kv for kv in row.items())))
    results = {}
    for server in servers:
        rows = runs[server.name]
        results[server.name] = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        results[server.name].update(idle_memory(server, scale))
    return results, runs


def cell(value, key):
    if value is None:
        return "n/a"
    if "CPU" in key or "KiB" in key:
        return "%.2f" % value
    if "ms" in key:
        return "%.1f" % value
    return "{:,.0f}".format(value)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--get":
        return get_child(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scale", choices=SCALES, default="full")
    parser.add_argument("--servers", default=",".join(KINDS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--pin", choices=("auto", "off"), default="auto")
    parser.add_argument("--tmp", default=None, help="where the share is made (default: the system's)")
    args = parser.parse_args()
    scale = SCALES[args.scale]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    measure.PIN = measure.choose_pinning(args.pin)
    if measure.PIN:
        os.sched_setaffinity(0, measure.PIN["client"])
    work = tempfile.mkdtemp(prefix="quill-web-bench-", dir=args.tmp)
    os.chmod(work, 0o755)  # nginx's worker runs as another user
    results, runs, notes = {}, {}, []
    try:
        share = os.path.join(work, "share")
        log("making the share")
        make_share(share, scale)
        os.chmod(share, 0o777)  # nginx's worker writes uploads
        servers = []
        try:
            for name in args.servers.split(","):
                kind = KINDS[name]
                program = kind.locate(notes) if kind.program else args.server
                server_work = os.path.join(work, name)
                os.makedirs(server_work)
                server = kind(name, share, server_work)
                log("starting " + name)
                server.start(program)
                servers.append(server)
            results, runs = measure_all(servers, scale, work, args.repeat)
        finally:
            for server in servers:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if measure.PIN:
        print("pinned: servers on CPU %s, clients on CPU %s" % (
            ",".join(map(str, sorted(measure.PIN["server"]))), ",".join(map(str, sorted(measure.PIN["client"])))))
    for note in notes:
        print("note: " + note)
    head = ["server"] + COLUMNS
    print_table(head, [[name] + [cell(r.get(k), k) for k in COLUMNS] for name, r in results.items()])
    print("\nspread of the %d rounds (lowest-highest):" % args.repeat)
    spread = [[name] + ["%s-%s" % (cell(min(r[k] for r in rows), k), cell(max(r[k] for r in rows), k))
                        if k in rows[0] else "n/a" for k in COLUMNS] for name, rows in runs.items()]
    print_table(head, spread)
    print()
    # One JSON line per figure, as the FTP benchmarks print them.
    for name, r in results.items():
        for key in COLUMNS:
            if key in r:
                figure, unit = key.rsplit(" ", 1)
                record = {"server": name, "figure": "web " + figure, "unit": unit, "median": r[key]}
                if runs[name] and key in runs[name][0]:
                    record["runs"] = [row[key] for row in runs[name]]
                print(json.dumps(record))


def print_table(head, rows):
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
