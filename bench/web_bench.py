#!/usr/bin/env python3
"""Web access side by side with Debian's web servers, on loopback.

Usage: web_bench.py PATH-TO-quillshare-server [--scale small|full] [--servers a,b,...]

Servers: quillshare (its --http-port), nginx (nginx-light: sendfile on,
autoindex on), lighttpd (dir-listing) and python3 -m http.server, each
serving the same folder on a free loopback port and stopped by PID.

Scenarios (full scale; "small" runs the same with small sizes, to check the
script works):
  download     one 1 GiB file, curl to /dev/null
  small-files  2,000 files of 4 KiB over one keep-alive connection
  folder-page  the page of a folder of 10,000 files
  parallel     20 parallel downloads of 64 MiB
  idle-memory  resident memory per idle keep-alive connection (1,000 of them)
  upload       one 1 GiB PUT (servers that take uploads)
Figures are printed as a table; the lead runs the full scale.
"""
import argparse
import base64
import concurrent.futures
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
PASSWORD = "bench"
SCALES = {
    "small": dict(big=16 << 20, files=50, page=200, parallel=4, parallel_size=4 << 20, idle=50, upload=16 << 20),
    "full": dict(big=1 << 30, files=2000, page=10000, parallel=20, parallel_size=64 << 20, idle=1000,
                 upload=1 << 30),
}


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    out = [pid]
    try:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        kids = []
    for k in kids:
        out += children(int(k))
    return out


class Server:
    uploads = False

    def __init__(self, name, share, work):
        self.name, self.share, self.work = name, share, work
        self.proc = None
        self.port = None
        self.auth = None

    def headers(self):
        return {"Authorization": "Basic " + base64.b64encode(self.auth.encode()).decode()} if self.auth else {}

    def curl_auth(self):
        return ["-u", self.auth] if self.auth else []

    def pids(self):
        return children(self.proc.pid)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Quillshare(Server):
    uploads = True

    def start(self, binary):
        self.proc = subprocess.Popen([binary, "--dir", self.share, "--password", PASSWORD, "--port", "0",
                                      "--http-port", "0", "--address", HOST, "--allow", "all",
                                      "--max-per-address", "0", "--idle-timeout", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()
        self.port = int(self.proc.stdout.readline().strip().rstrip("/").rsplit(":", 1)[1])
        self.auth = "bench:" + PASSWORD
        # The log goes to a pipe nobody reads past this: drain it.
        subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)


class Nginx(Server):
    def start(self, _):
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
events { worker_connections 4096; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy; fastcgi_temp_path %(w)s/fcgi;
  uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server { listen %(h)s:%(p)d; root %(s)s; location / { autoindex on; } } }
""" % dict(w=self.work, h=HOST, p=self.port, s=self.share))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.work], stderr=subprocess.DEVNULL)
        wait_port(self.port)


class Lighttpd(Server):
    def start(self, _):
        self.port = free_port()
        conf = os.path.join(self.work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "%s"\n'
                    'server.modules = ("mod_dirlisting")\ndir-listing.activate = "enable"\n'
                    'server.max-keep-alive-requests = 100000\nserver.max-connections = 4096\n'
                    % (self.share, self.port, HOST))
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], stderr=subprocess.DEVNULL)
        wait_port(self.port)


class PythonHttp(Server):
    def start(self, _):
        self.port = free_port()
        self.proc = subprocess.Popen(["python3", "-m", "http.server", str(self.port), "--bind", HOST,
                                      "--directory", self.share], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)


KINDS = {"quillshare": Quillshare, "nginx": Nginx, "lighttpd": Lighttpd, "python-http": PythonHttp}


def make_share(root, scale):
    os.makedirs(os.path.join(root, "small"))
    os.makedirs(os.path.join(root, "page"))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(scale["big"])
    with open(os.path.join(root, "par.bin"), "wb") as f:
        f.truncate(scale["parallel_size"])
    block = os.urandom(4096)
    for i in range(scale["files"]):
        with open(os.path.join(root, "small", "f%05d" % i), "wb") as f:
            f.write(block)
    for i in range(scale["page"]):
        open(os.path.join(root, "page", "entry-%05d.txt" % i), "w").close()


def curl_seconds(server, path, extra=()):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                          *server.curl_auth(), *extra, "http://%s:%d%s" % (HOST, server.port, path)],
                         capture_output=True, text=True, timeout=3600).stdout.split()
    return float(out[0]) if out and out[1].startswith("2") else None


def scenario_download(server, scale):
    t = curl_seconds(server, "/big.bin")
    return "%.0f MiB/s" % (scale["big"] / t / 2**20) if t else "failed"


def scenario_small_files(server, scale):
    conn = http.client.HTTPConnection(HOST, server.port, timeout=30)
    start = time.monotonic()
    for i in range(scale["files"]):
        conn.request("GET", "/small/f%05d" % i, headers=server.headers())
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            return "failed (%d)" % r.status
    conn.close()
    return "%.0f files/s" % (scale["files"] / (time.monotonic() - start))


def scenario_folder_page(server, scale):
    t = curl_seconds(server, "/page/")
    return "%.1f ms" % (t * 1000) if t else "failed"


def scenario_parallel(server, scale):
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(scale["parallel"]) as pool:
        results = list(pool.map(lambda _: curl_seconds(server, "/par.bin"), range(scale["parallel"])))
    if None in results:
        return "failed"
    return "%.0f MiB/s total" % (scale["parallel"] * scale["parallel_size"] / (time.monotonic() - start) / 2**20)


def scenario_idle_memory(server, scale):
    before = rss_kib(server.pids())
    conns = []
    try:
        for _ in range(scale["idle"]):
            c = http.client.HTTPConnection(HOST, server.port, timeout=30)
            c.request("GET", "/small/f00000", headers=server.headers())
            c.getresponse().read()
            conns.append(c)
        after = rss_kib(server.pids())
    finally:
        for c in conns:
            c.close()
    return "%.1f KiB/conn" % ((after - before) / scale["idle"])


def scenario_upload(server, scale, work):
    if not server.uploads:
        return "n/a"
    src = os.path.join(work, "upload.bin")
    with open(src, "wb") as f:
        f.truncate(scale["upload"])
    t = curl_seconds(server, "/uploaded-%d.bin" % time.monotonic_ns(), ("-T", src))
    os.unlink(src)
    return "%.0f MiB/s" % (scale["upload"] / t / 2**20) if t else "failed"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scale", choices=SCALES, default="small")
    parser.add_argument("--servers", default=",".join(KINDS))
    args = parser.parse_args()
    scale = SCALES[args.scale]
    work = tempfile.mkdtemp(prefix="quill-web-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    rows = []
    try:
        share = os.path.join(work, "share")
        make_share(share, scale)
        for name in args.servers.split(","):
            if name != "quillshare" and name != "python-http" and not shutil.which(name):
                print("%s: not installed, skipped" % name, file=sys.stderr)
                continue
            server_work = os.path.join(work, name)
            os.makedirs(server_work)
            server = KINDS[name](name, share, server_work)
            try:
                server.start(args.server)
                row = [name, scenario_download(server, scale), scenario_small_files(server, scale),
                       scenario_folder_page(server, scale), scenario_parallel(server, scale),
                       scenario_idle_memory(server, scale), scenario_upload(server, scale, work)]
            finally:
                server.stop()
            rows.append(row)
            print("done: " + name, file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    head = ["server", "download", "small files", "folder page", "parallel", "idle memory", "upload"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
