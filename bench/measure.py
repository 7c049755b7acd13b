"""What the benchmark's parts share: the log, placing processes on CPUs, running
commands with a time limit, and reading a process tree's CPU time and memory
from /proc."""
import collections
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BENCH_USER = "quillbench"
HOST = "127.0.0.1"

T0 = time.monotonic()


def log(msg):
    print("# %7.1fs %s" % (time.monotonic() - T0, msg), file=sys.stderr, flush=True)


# CPUs for the two sides when pinned (--pin, set by the runner): {"server": {...}, "client": {...}},
# or None.
PIN = None


def server_side(kw):
    """Popen arguments that start a process on the server's CPUs when the run is pinned."""
    if PIN:
        cpus = PIN["server"]
        kw = dict(kw, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return kw


def choose_pinning(mode):
    """Server on the first CPU, every client (this process and what it starts) on the others."""
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if mode == "off" or len(cpus) < 2:
        return None
    return {"server": {cpus[0]}, "client": set(cpus[1:])}


def run(cmd, timeout=600, check=True, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), out.returncode, (out.stderr or out.stdout).strip()[-500:]))
    return out


# ---------------------------------------------------------------- processes

def proc_table():
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(name)] = fields  # fields[0] is the state, [1] the parent
    return table


def process_tree(root):
    """The PIDs of root and of all its descendants, with their /proc stat fields."""
    table = proc_table()
    children = collections.defaultdict(list)
    for pid, fields in table.items():
        children[int(fields[1])].append(pid)
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        if pid in table and pid not in found:
            found.append(pid)
            stack.extend(children[pid])
    return {pid: table[pid] for pid in found}


CPUACCT_ROOT = "/sys/fs/cgroup/cpuacct"


def tree_cpu_seconds(root):
    """utime+stime of the live processes, plus those of the children they reaped."""
    total = 0
    for fields in process_tree(root).values():
        total += sum(int(x) for x in fields[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def tree_pss_kib(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def ftp_processes():
    found = {}
    for pid, fields in proc_table().items():
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm.startswith(("vsftpd", "pure-ftpd")):
            found[pid] = comm
    return found


def gib(nbytes):
    return nbytes / (1 << 30)


def settle(server, timeout=10):
    """Waits until the sessions the server forked are gone and reaped, so that their CPU time has been
    added to the parent's (a process read while it is being reaped would be missed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tree = process_tree(server.proc.pid)
        if len(tree) <= server.base_processes and all(f[0] != "Z" for f in tree.values()):
            break
        time.sleep(0.05)
