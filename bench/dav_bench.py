#!/usr/bin/env python3
"""WebDAV side by side with Apache's mod_dav (and nginx's dav modules), on loopback.

    bench/dav_bench.py PATH-TO-quillshare-server [--servers quillshare,apache,nginx]
                       [--scale full|small] [--repeat 3] [--pin auto|off] [--tmp DIR]

Run by hand; no test runs it. Each server serves the same folder on a free
loopback port, started by this script with a configuration of its own in a
temporary folder and stopped by PID:
  quillshare  its --http-port, every right allowed, Basic login
  apache      apache2 with mpm_event, dav and dav_fs (DavLockDB in the work
              folder), no login
  nginx       nginx-light with dav_methods, and PROPFIND through the dav-ext
              module when it is there (libnginx-mod-http-dav-ext), no login.
              When nginx is not installed it is skipped with a line saying so
              (this script installs nothing: the package's own service would
              start with it).

Figures (full scale; "small" runs the same with small sizes, to check the
script works), medians over --repeat rounds, the servers taken in turn:
  PROPFIND    Depth 1 of a folder of 10,000 files (allprop): ms for the whole
              answer, and its size
  PUT         one 1 GiB file: MB/s, and the server's CPU seconds per GiB
  GET         the same file back: MB/s, and CPU seconds per GiB
  busy        while one visitor takes a PROPFIND Depth 1 of a folder of
              200,000 files, another GETs a small file over and over on its
              own connection: the worst and the 99th percentile of its
              answer times, ms (how long the listing holds other visitors up)
A server that does not serve a method shows "not served" in its cells.

The client is web_bench.py's minimal HTTP/1.1 code (sendfile for the body,
recv_into a 1 MiB buffer); with two or more CPUs each server runs on the
first CPU and the client on the others.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402
import web_bench  # noqa: E402
from measure import HOST, free_port, log  # noqa: E402

SCALES = {
    "small": dict(files=500, big=64 << 20, large=5000),
    "full": dict(files=10000, big=1 << 30, large=200000),
}
PROPFIND_BODY = b'<?xml version="1.0" encoding="utf-8"?>\n<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>\n'
NOT_SERVED = "not served"


class Client(web_bench.Client):
    """web_bench's client with headers and a small body of the caller's."""

    def send(self, method, path, headers=(), body=b""):
        if self.closing:
            self.close()
            self.connect()
        extra = "".join("%s: %s\r\n" % h for h in headers)
        if body:
            extra += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(("%s %s HTTP/1.1\r\nHost: bench\r\n%s%s\r\n" % (method, path, self.auth, extra)).encode()
                          + body)
        status, length, chunked = self._head()
        if chunked:
            length = 0
            while True:
                chunk = int(self._line().split(b";")[0], 16)
                if chunk == 0:
                    while self._line():
                        pass
                    break
                self._skip(chunk)
                self._line()
                length += chunk
        elif length is not None:
            self._skip(length)
        return status, length or 0


# ---------------------------------------------------------------- servers

class Quillshare(web_bench.Quillshare):
    pass


class Apache(web_bench.Server):
    def start(self, _):
        self.port = free_port()
        locks = os.path.join(self.work, "locks")
        os.makedirs(locks)
        os.chmod(locks, 0o777)  # the workers run as www-data
        conf = os.path.join(self.work, "apache2.conf")
        modules = "/usr/lib/apache2/modules"
        with open(conf, "w") as f:
            f.write("""ServerRoot "%(w)s"
ServerName bench
Listen %(h)s:%(p)d
PidFile %(w)s/apache2.pid
DefaultRuntimeDir %(w)s
Mutex file:%(w)s default
ErrorLog %(w)s/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module %(m)s/mod_mpm_event.so
LoadModule authz_core_module %(m)s/mod_authz_core.so
LoadModule dav_module %(m)s/mod_dav.so
LoadModule dav_fs_module %(m)s/mod_dav_fs.so
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 300
EnableSendfile On
LimitRequestBody 0
DavLockDB %(l)s/DavLock
DocumentRoot "%(s)s"
<Directory "%(s)s">
  Dav On
  Require all granted
</Directory>
""" % dict(w=self.work, h=HOST, p=self.port, m=modules, l=locks, s=self.share))
        self.popen(["apache2", "-f", conf, "-D", "FOREGROUND"], stderr=subprocess.DEVNULL)
        self.wait_ready()


class Nginx(web_bench.Server):
    DAV_EXT = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"

    def start(self, _):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        ext = os.path.exists(self.DAV_EXT)
        with open(conf, "w") as f:
            f.write("""%(load)sdaemon off; worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 1024; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000; keepalive_timeout 300s;
  client_max_body_size 0; client_body_temp_path %(s)s/.nginx-body; proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fcgi; uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server { listen %(h)s:%(p)d; root %(s)s;
    location / { dav_methods PUT DELETE MKCOL COPY MOVE; %(ext)s } } }
""" % dict(load=("load_module %s;\n" % self.DAV_EXT) if ext else "", w=self.work, h=HOST, p=self.port,
                s=self.share, ext="dav_ext_methods PROPFIND OPTIONS;" if ext else ""))
        self.popen(["nginx", "-c", conf, "-p", self.work], stderr=subprocess.DEVNULL)
        self.wait_ready()


KINDS = {"quillshare": Quillshare, "apache": Apache, "nginx": Nginx}
BINARIES = {"apache": "apache2", "nginx": "nginx"}


# ---------------------------------------------------------------- figures

def make_share(root, scale):
    for folder, count in (("many", scale["files"]), ("large", scale["large"])):
        os.makedirs(os.path.join(root, folder))
        for i in range(count):
            open(os.path.join(root, folder, "entry-%06d.txt" % i), "w").close()
    with open(os.path.join(root, "one.txt"), "wb") as f:
        f.write(os.urandom(4096))


def busy_listing(server, scale):
    """Another visitor's GETs, timed while the large folder's listing streams."""
    times, failed = [], []
    stop = threading.Event()

    def other_visitor():
        c = Client(server.port, server.auth)
        while not stop.is_set() and len(times) < 100000:
            start = time.monotonic()
            status, _ = c.request("GET", "/one.txt")
            times.append(time.monotonic() - start)
            if status != 200:
                failed.append(status)
                break
            time.sleep(0.002)
        c.close()

    c = Client(server.port, server.auth)
    watcher = threading.Thread(target=other_visitor)
    watcher.start()
    try:
        status, _ = c.send("PROPFIND", "/large/", [("Depth", "1"), ("Content-Type", "application/xml")],
                           PROPFIND_BODY)
    finally:
        stop.set()
        watcher.join(60)
        c.close()
    if status != 207:
        return {"busy max ms": NOT_SERVED, "busy p99 ms": NOT_SERVED}
    if failed or not times:
        raise RuntimeError("%s: the other visitor's GET answered %s" % (server.name, failed))
    times.sort()
    return {"busy max ms": times[-1] * 1000, "busy p99 ms": times[len(times) * 99 // 100] * 1000}


def propfind(server, scale):
    c = Client(server.port, server.auth)
    times, size = [], 0
    for _ in range(3):
        start = time.monotonic()
        status, size = c.send("PROPFIND", "/many/", [("Depth", "1"), ("Content-Type", "application/xml")],
                              PROPFIND_BODY)
        times.append(time.monotonic() - start)
        if status != 207:
            c.close()
            return {"PROPFIND ms": NOT_SERVED, "PROPFIND KiB": NOT_SERVED}
    c.close()
    return {"PROPFIND ms": min(times) * 1000, "PROPFIND KiB": size / 1024}


def put_and_get(server, scale, work):
    src = os.path.join(work, "upload.bin")
    if not os.path.exists(src):
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(scale["big"] >> 20):
                f.write(block)
    target = "/uploaded-%s-%d.bin" % (server.name, time.monotonic_ns())
    row = {}
    cpu = measure.tree_cpu_seconds(server.proc.pid)
    c = Client(server.port, server.auth)
    start = time.monotonic()
    with open(src, "rb") as f:
        status, _ = c.request("PUT", target, body_file=f)
    seconds = time.monotonic() - start
    cpu = measure.tree_cpu_seconds(server.proc.pid) - cpu
    written = os.path.join(server.share, target[1:])
    if status not in (200, 201, 204) or os.path.getsize(written) != scale["big"]:
        raise RuntimeError("%s: PUT answered %d" % (server.name, status))
    row.update({"PUT MB/s": scale["big"] / seconds / 1e6, "PUT CPU s/GiB": cpu / measure.gib(scale["big"])})
    cpu = measure.tree_cpu_seconds(server.proc.pid)
    start = time.monotonic()
    status, length = c.request("GET", target)
    seconds = time.monotonic() - start
    cpu = measure.tree_cpu_seconds(server.proc.pid) - cpu
    c.close()
    if status != 200 or length != scale["big"]:
        raise RuntimeError("%s: GET answered %d" % (server.name, status))
    row.update({"GET MB/s": length / seconds / 1e6, "GET CPU s/GiB": cpu / measure.gib(length)})
    os.unlink(written)
    return row


COLUMNS = ["PROPFIND ms", "PROPFIND KiB", "PUT MB/s", "PUT CPU s/GiB", "GET MB/s", "GET CPU s/GiB", "busy max ms",
           "busy p99 ms"]


def median(values):
    numbers = [v for v in values if not isinstance(v, str)]
    return statistics.median(numbers) if numbers else NOT_SERVED


def measure_all(servers, scale, work, repeat):
    runs = {s.name: [] for s in servers}
    for server in servers:
        propfind(server, scale)  # warms the directory cache and the server
    for i in range(repeat):
        k = i % len(servers)
        for server in servers[k:] + servers[:k]:
            row = propfind(server, scale)
            row.update(put_and_get(server, scale, work))
            row.update(busy_listing(server, scale))
            runs[server.name].append(row)
            log("%s run %d: %s" % (server.name, i + 1, ", ".join(
                "%s %s" % (key, value if isinstance(value, str) else "%.2f" % value) for key, value in row.items())))
    return {name: {key: median(r[key] for r in rows) for key in COLUMNS} for name, rows in runs.items()}


def cell(value, key):
    if isinstance(value, str):
        return value
    if "CPU" in key:
        return "%.2f" % value
    if "ms" in key:
        return "%.1f" % value
    return "{:,.0f}".format(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scale", choices=SCALES, default="full")
    parser.add_argument("--servers", default=",".join(KINDS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--pin", choices=("auto", "off"), default="auto")
    parser.add_argument("--tmp", default=None, help="where the share is made (default: the system's)")
    args = parser.parse_args()
    scale = SCALES[args.scale]
    names = args.servers.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    measure.PIN = measure.choose_pinning(args.pin)
    if measure.PIN:
        os.sched_setaffinity(0, measure.PIN["client"])
    # The two client threads take turns often, so that the other visitor's
    # times are the server's and not the reader's hold on the interpreter.
    sys.setswitchinterval(0.0005)
    work = tempfile.mkdtemp(prefix="quill-dav-bench-", dir=args.tmp)
    os.chmod(work, 0o755)  # apache's and nginx's workers run as another user
    results, skipped = {}, []
    try:
        share = os.path.join(work, "share")
        log("making the share")
        make_share(share, scale)
        os.chmod(share, 0o777)  # their workers write the uploads
        servers = []
        try:
            for name in names:
                binary = BINARIES.get(name)
                if binary and not shutil.which(binary):
                    skipped.append("%s: not installed, skipped (Debian: nginx-light libnginx-mod-http-dav-ext)" % name)
                    log(skipped[-1])
                    continue
                server_work = os.path.join(work, name)
                os.makedirs(server_work)
                server = KINDS[name](name, share, server_work)
                log("starting " + name)
                server.start(args.server)
                servers.append(server)
            results = measure_all(servers, scale, work, args.repeat)
        finally:
            for server in servers:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if measure.PIN:
        print("pinned: servers on CPU %s, clients on CPU %s" % (
            ",".join(map(str, sorted(measure.PIN["server"]))), ",".join(map(str, sorted(measure.PIN["client"])))))
    for line in skipped:
        print(line)
    head = ["server"] + COLUMNS
    rows = [[name] + [cell(r.get(k), k) for k in COLUMNS] for name, r in results.items()]
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
