"""The servers measured: Quillshare and its peers from Debian, each started on a
loopback port with the run's share and password account, and stopped by PID."""
import ftplib
import glob
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from measure import (BENCH_USER, CPUACCT_ROOT, HOST, REPO, free_port, ftp_processes, proc_table, process_tree, run,
                     server_side, tree_cpu_seconds)

ALL_SERVERS = ["quillshare", "vsftpd", "pure-ftpd", "pyftpdlib"]
DEBIAN_PYTHON = "/usr/bin/python3"
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quillshare-bench")
# Passive port ranges of the peers that need one: below the ephemeral range.
VSFTPD_PASSIVE = (20000, 24999)
PUREFTPD_PASSIVE = (25000, 29999)
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

PYFTPDLIB_LAUNCHER = r'''
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
share, user, password, host = sys.argv[1:5]
logging.basicConfig(level=logging.WARNING)
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, share, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer((host, 0), FTPHandler)
server.max_cons = 100000
server.max_cons_per_ip = 0
print("ftp://%s:%d" % (host, server.address[1]), flush=True)
server.serve_forever()
'''

VSFTPD_CONF = """\
listen=YES
listen_ipv6=NO
listen_address={host}
listen_port={port}
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root={share}
pasv_enable=YES
pasv_address={host}
pasv_min_port={pasv_min}
pasv_max_port={pasv_max}
connect_from_port_20=NO
max_clients=100000
max_per_ip=100000
xferlog_enable=NO
{ssl}
pam_service_name=vsftpd
secure_chroot_dir={empty}
{extra}"""


# ---------------------------------------------------------------- peers' packages

def apt_install(packages, notes):
    """apt-get install that never removes a package; stops any daemon the install started."""
    before = ftp_processes()
    cmd = ["apt-get", "install", "-y", "-q", "--no-remove", *packages]
    out = run(cmd, timeout=900, check=False, env=APT_ENV)
    if out.returncode != 0:
        run(["apt-get", "update", "-q"], timeout=600, check=False, env=APT_ENV)
        out = run(cmd, timeout=900, check=False, env=APT_ENV)
    for pid, comm in ftp_processes().items():
        if pid not in before:
            name = "vsftpd" if comm.startswith("vsftpd") else "pure-ftpd"
            run(["invoke-rc.d", name, "stop"], timeout=60, check=False)
            notes.append("the install of %s started %s (PID %d): stopped it with invoke-rc.d %s stop"
                         % (" ".join(packages), comm, pid, name))
    if out.returncode != 0:
        raise RuntimeError("apt-get install %s failed: %s" % (" ".join(packages), out.stdout.strip()[-400:]))


def dpkg_installed(package):
    out = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return out.returncode == 0 and "install ok installed" in out.stdout


def unpack_deb(package, wanted, notes):
    """Debian's package unpacked under the cache folder (not installed); its libraries installed."""
    dest = os.path.join(CACHE, package)
    if all(os.path.exists(os.path.join(dest, w.lstrip("/"))) for w in wanted):
        return dest
    os.makedirs(CACHE, exist_ok=True)
    work = tempfile.mkdtemp(prefix="deb-", dir=CACHE)
    os.chmod(work, 0o755)  # lets apt's unprivileged downloader write there
    try:
        cmd = ["apt-get", "download", "-q", package]
        if run(cmd, cwd=work, timeout=600, check=False).returncode != 0:
            run(["apt-get", "update", "-q"], timeout=600, check=False, env=APT_ENV)
            run(cmd, cwd=work, timeout=600)
        deb = glob.glob(os.path.join(work, "*.deb"))[0]
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        libs = sorted({d.split()[0].split(":")[0] for alt in depends.split(",") for d in [alt.split("|")[0].strip()]
                       if d.startswith("lib")})
        missing = [lib for lib in libs if not dpkg_installed(lib)]
        if missing:
            apt_install(missing, notes)
        shutil.rmtree(dest, ignore_errors=True)
        run(["dpkg-deb", "-x", deb, dest])
        notes.append("%s: unpacked %s into %s (not installed: it conflicts with an installed ftp-server)"
                     % (package, os.path.basename(deb), dest))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return dest


def ensure_peers(selected, notes):
    """Paths of each selected peer's programs, or the reason it cannot run."""
    found = {}
    others = ["vsftpd", "pure-ftpd", "pure-ftpd-mysql", "pure-ftpd-ldap", "pure-ftpd-postgresql", "proftpd-core",
              "inetutils-ftpd", "ftpd-ssl", "ftpd"]
    if "vsftpd" in selected:
        try:
            if not os.path.exists("/usr/sbin/vsftpd"):
                if any(dpkg_installed(p) for p in others if p != "vsftpd"):
                    root = unpack_deb("vsftpd", ["/usr/sbin/vsftpd"], notes)
                    found["vsftpd"] = {"vsftpd": os.path.join(root, "usr/sbin/vsftpd")}
                else:
                    apt_install(["vsftpd"], notes)
                    notes.append("vsftpd: installed from Debian (its service was not left running)")
            found.setdefault("vsftpd", {"vsftpd": "/usr/sbin/vsftpd"})
        except Exception as e:  # noqa: BLE001 - reported in the table
            found["vsftpd"] = str(e)
    if "pure-ftpd" in selected:
        try:
            if os.path.exists("/usr/sbin/pure-ftpd") and os.path.exists("/usr/bin/pure-pw"):
                found["pure-ftpd"] = {"pure-ftpd": "/usr/sbin/pure-ftpd", "pure-pw": "/usr/bin/pure-pw"}
            else:
                root = unpack_deb("pure-ftpd", ["/usr/sbin/pure-ftpd", "/usr/bin/pure-pw"], notes)
                found["pure-ftpd"] = {"pure-ftpd": os.path.join(root, "usr/sbin/pure-ftpd"),
                                      "pure-pw": os.path.join(root, "usr/bin/pure-pw")}
            missing = [line for line in run(["ldd", found["pure-ftpd"]["pure-ftpd"]]).stdout.splitlines()
                       if "not found" in line]
            if missing:
                raise RuntimeError("pure-ftpd lacks libraries: " + "; ".join(missing))
        except Exception as e:  # noqa: BLE001
            found["pure-ftpd"] = str(e)
    if "pyftpdlib" in selected:
        try:
            probe = [DEBIAN_PYTHON, "-c", "import pyftpdlib"]
            if not os.path.exists(DEBIAN_PYTHON) or run(probe, check=False).returncode != 0:
                apt_install(["python3-pyftpdlib"], notes)
                notes.append("pyftpdlib: installed python3-pyftpdlib from Debian")
            run(probe)
            found["pyftpdlib"] = {"python": DEBIAN_PYTHON}
        except Exception as e:  # noqa: BLE001
            found["pyftpdlib"] = str(e)
    return found


# ---------------------------------------------------------------- the run's account

class BenchUser:
    """A system user for the peers that run sessions as one; removed at the end if created here."""

    def __init__(self, home, password, sha512_hash, notes):
        self.created = False
        self.name = BENCH_USER
        if run(["id", "-u", self.name], check=False).returncode == 0:
            notes.append("user %s already existed: used it and left it in place" % self.name)
            run(["usermod", "-d", home, self.name])
        else:
            run(["useradd", "-M", "-N", "-d", home, "-s", "/bin/sh", "-c", "quillshare benchmark", self.name])
            self.created = True
        if sha512_hash:
            run(["chpasswd", "-e"], input="%s:%s\n" % (self.name, sha512_hash))
        else:
            run(["chpasswd"], input="%s:%s\n" % (self.name, password))
        self.uid = int(run(["id", "-u", self.name]).stdout)
        self.gid = int(run(["id", "-g", self.name]).stdout)

    def remove(self):
        if self.created:
            run(["userdel", self.name], check=False)
            self.created = False


def sha512_crypt(password):
    salt = secrets.token_hex(8)
    if shutil.which("openssl"):
        return run(["openssl", "passwd", "-6", "-salt", salt, password]).stdout.strip()
    import crypt  # noqa: PLC0415 - older Pythons only
    return crypt.crypt(password, "$6$" + salt)


# ---------------------------------------------------------------- servers

class Server:
    name = "?"

    def __init__(self, ctx):
        self.ctx = ctx
        self.proc = None
        self.port = None
        self.user = BENCH_USER
        self.password = ctx.password
        self.logfile = os.path.join(ctx.tmp, "%s.log" % self.name)
        self.helpers = []  # processes started next to the server (the log drain)
        self.base_processes = 1

    def start(self):
        self.launch()
        self.started()

    def popen(self, *args, **kw):
        """Starts the server's process, in a CPU-accounting group of its own when the system offers one."""
        proc = subprocess.Popen(*args, **server_side(kw))
        self.cgroup = None
        if os.path.isdir(CPUACCT_ROOT) and os.geteuid() == 0:
            path = os.path.join(CPUACCT_ROOT, "quillbench-%s-%d" % (self.name, proc.pid))
            try:
                os.mkdir(path)
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write(str(proc.pid))
                self.cgroup = path
            except OSError:
                self.release_cgroup(path)
        return proc

    def release_cgroup(self, path):
        try:
            os.rmdir(path)
        except OSError:
            pass

    def cpu_seconds(self):
        """CPU time of the server and every process it started, those that ended included.

        Read from the accounting group when there is one: the /proc tree misses the time of a process
        whose parent never waited for it (a forking server's transfer process, for one)."""
        if self.cgroup:
            try:
                with open(os.path.join(self.cgroup, "cpuacct.usage")) as f:
                    return int(f.read()) / 1e9
            except OSError:
                pass
        return tree_cpu_seconds(self.proc.pid)

    def launch(self):
        raise NotImplementedError

    def started(self):
        """The number of processes the server has with no session (the start-up probes gone)."""
        counts = []
        for _ in range(20):
            counts.append(len(process_tree(self.proc.pid)))
            if len(counts) >= 3 and counts[-1] == counts[-2] == counts[-3]:
                break
            time.sleep(0.1)
        self.base_processes = counts[-1]

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError("exited with %s; log: %s" % (self.proc.returncode, self.log_tail()))
            try:
                with socket.create_connection((HOST, self.port), timeout=5) as s:
                    s.settimeout(5)
                    if s.recv(4096).startswith(b"220"):
                        return
            except OSError as e:
                last = e
            time.sleep(0.2)
        raise RuntimeError("no 220 greeting on port %s within %ds (%s); log: %s" % (self.port, timeout, last, self.log_tail()))

    def log_tail(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-5:]) or "(empty)"
        except OSError:
            return "(none)"

    def stop(self):
        if self.proc is None:
            return
        tree = process_tree(self.proc.pid) if self.alive() else {}
        if self.alive():
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        # Sessions the server forked, if any outlived it: the same PIDs with the same start times.
        tree.pop(self.proc.pid, None)

        def still_there(tree):
            table = proc_table()
            return {pid: f for pid, f in tree.items()
                    if pid in table and table[pid][19] == f[19] and table[pid][0] != "Z"}
        for sig in (signal.SIGTERM, signal.SIGKILL):
            tree = still_there(tree)
            if not tree:
                break
            for pid in tree:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 5
            while tree and time.monotonic() < deadline:
                time.sleep(0.2)
                tree = still_there(tree)
        for helper in self.helpers:
            try:
                helper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                helper.kill()
                helper.wait()
        self.helpers = []
        self.proc = None
        if getattr(self, "cgroup", None):
            self.release_cgroup(self.cgroup)
            self.cgroup = None


def read_first_line(proc, timeout):
    """The first stdout line of proc, read without blocking past timeout."""
    fd = proc.stdout.fileno()
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None and not select.select([fd], [], [], 0)[0]:
            break
        if select.select([fd], [], [], min(left, 0.5))[0]:
            chunk = os.read(fd, 1)  # one byte at a time: the rest stays for the drain
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace").strip()


def port_of_link(line):
    m = re.match(r"ftp://[^/\s]*:(\d+)", line)
    if not m:
        raise RuntimeError("expected ftp://HOST:PORT as the first line, got %r" % line)
    return int(m.group(1))


class Quillshare(Server):
    name = "quillshare"
    extra_args = ()
    env = None  # the environment of the server's process; this one's when None

    def launch(self):
        binary = self.ctx.quillshare
        if not os.access(binary, os.X_OK):
            raise RuntimeError("%s not found; build it: cmake -S %s -B %s/build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release "
                               "-DQUILL_BUILD_TESTS=OFF && ninja -C %s/build-rel quillshare-server"
                               % (binary, REPO, REPO, REPO))
        # Hundreds of sessions from one address and idle sessions held on
        # purpose: the per-address limit and the idle timeout are off (a
        # build older than them takes neither option).
        usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
        limits = [arg for option, value in (("--max-per-address", "0"), ("--idle-timeout", "0"))
                  if option in usage for arg in (option, value)]
        with open(self.logfile, "w") as err:
            self.proc = self.popen([binary, "--dir", self.ctx.share, "--password", self.password, "--port", "0",
                                          "--address", HOST, "--allow", "all", "--max-clients", "0",
                                          *limits, *self.extra_args],
                                         stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=self.env)
        line = read_first_line(self.proc, 20)
        self.port = port_of_link(line)
        # One log line per event follows: a separate reader sends it to /dev/null so the server never blocks.
        self.helpers.append(subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL,
                                             **server_side({})))
        self.proc.stdout.close()
        self.wait_ready()


class Vsftpd(Server):
    name = "vsftpd"

    def launch(self):
        self.port = free_port()
        empty = os.path.join(self.ctx.tmp, "vsftpd-empty")
        os.makedirs(empty, mode=0o755, exist_ok=True)
        conf = os.path.join(self.ctx.tmp, "vsftpd.conf")
        extra = getattr(self.ctx, "vsftpd_extra", "")
        for attempt in range(2):
            with open(conf, "w") as f:
                f.write(VSFTPD_CONF.format(host=HOST, port=self.port, share=self.ctx.share, pasv_min=VSFTPD_PASSIVE[0],
                                           pasv_max=VSFTPD_PASSIVE[1], empty=empty, extra=extra,
                                           ssl=getattr(self.ctx, "vsftpd_ssl", "ssl_enable=NO")))
            os.chmod(conf, 0o600)
            with open(self.logfile, "w") as out:
                self.proc = self.popen([self.ctx.peers["vsftpd"]["vsftpd"], conf], stdout=out, stderr=out,
                                             stdin=subprocess.DEVNULL)
            self.wait_ready()
            # The seccomp sandbox can refuse sessions in some containers: try one login, else turn it off.
            try:
                f = ftplib.FTP(timeout=20)
                f.connect(HOST, self.port)
                f.login(self.user, self.password)
                f.nlst()
                f.quit()
                return
            except Exception as e:  # noqa: BLE001
                if attempt:
                    raise RuntimeError("login or listing fails: %s" % e)
                self.ctx.notes.append("vsftpd: a session failed with the default sandbox (%s): seccomp_sandbox=NO" % e)
                self.stop()
                extra = self.ctx.vsftpd_extra = "seccomp_sandbox=NO\n"


class PureFtpd(Server):
    name = "pure-ftpd"
    extra_args = ()

    def launch(self):
        bins = self.ctx.peers["pure-ftpd"]
        passwd = os.path.join(self.ctx.tmp, "pureftpd.passwd")
        pdb = os.path.join(self.ctx.tmp, "pureftpd.pdb")
        home = self.ctx.share.rstrip("/") + "/./"  # "/./" keeps the virtual user inside the share
        if self.ctx.native_hashes:
            run([bins["pure-pw"], "useradd", self.user, "-u", str(self.ctx.user.uid), "-g", str(self.ctx.user.gid),
                 "-d", self.ctx.share, "-f", passwd, "-m", "-F", pdb], input="%s\n%s\n" % (self.password, self.password))
        else:
            with open(passwd, "w") as f:
                f.write("%s:%s:%d:%d::%s::::::::::::\n" % (self.user, self.ctx.sha512, self.ctx.user.uid,
                                                             self.ctx.user.gid, home))
            run([bins["pure-pw"], "mkdb", pdb, "-f", passwd])
        self.port = free_port()
        with open(self.logfile, "w") as out:
            self.proc = self.popen(
                [bins["pure-ftpd"], "-l", "puredb:" + pdb, "-S", "%s,%d" % (HOST, self.port),
                 "-c", "50000", "-C", "50000",      # connections in all and per address
                 "-E", "-H",                        # no anonymous login, no reverse DNS
                 "-p", "%d:%d" % PUREFTPD_PASSIVE,
                 "-L", "1000000:8",                 # LIST may return up to 1,000,000 entries
                 "-g", os.path.join(self.ctx.tmp, "pure-ftpd.pid"), *self.extra_args],
                stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        self.wait_ready()


class Pyftpdlib(Server):
    name = "pyftpdlib"

    def launch(self):
        launcher = os.path.join(self.ctx.tmp, "pyftpdlib_server.py")
        with open(launcher, "w") as f:
            f.write(PYFTPDLIB_LAUNCHER)
        with open(self.logfile, "w") as err:
            self.proc = self.popen([self.ctx.peers["pyftpdlib"]["python"], launcher, self.ctx.share, self.user,
                                          self.password, HOST], stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self.port = port_of_link(read_first_line(self.proc, 30))
        self.helpers.append(subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL,
                                             **server_side({})))
        self.proc.stdout.close()
        self.wait_ready()


SERVER_CLASSES = {"quillshare": Quillshare, "vsftpd": Vsftpd, "pure-ftpd": PureFtpd, "pyftpdlib": Pyftpdlib}
