#!/usr/bin/env python3
"""Every figure we race on, against the best peer, in one run.

    sudo python3 bench/scorecard.py [--quillshare build-rel/cli/quillshare-server]
                                   [--repeat 3] [--tmp /dev/shm] [--quick]

Runs the three benchmarks one after another, each with its peers installed or
fetched by itself:
  compare_servers.py  FTP upload, another visitor's NOOP while one lists
                      200,000 files, 10,000 idle sessions (vsftpd, pure-ftpd,
                      pyftpdlib)
  ftps_bench.py       FTPS download and upload, PROT P (vsftpd, pure-ftpd,
                      pyftpdlib)
  web_bench.py        the web side (nginx, lighttpd, h2o as a candidate
                      library, python3 -m http.server)
and prints one table: our median, the best peer's, the ratio (above 1 is ahead
whichever way the figure counts), and the target where there is one. Each
benchmark's own output, with the spread of its runs, is kept beside it in the
folder printed at the end. Run by hand on a quiet machine; never by a test.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PEERS = ("vsftpd", "pure-ftpd", "pyftpdlib", "nginx", "lighttpd", "python-http")
# h2o is measured as a library we might build on, not as a peer to beat.
CANDIDATES = ("h2o",)

# (source, the figure's label as a regular expression, lower is better, target for ours or None)
ROWS = [
    ("ftp", r"upload [\d,]+ [KMG]iB", False, None),
    ("ftp", r"upload [\d,]+ [KMG]iB / server CPU per GiB received", True, None),
    ("ftp", r"NOOP while one lists [\d,]+ files: max", True, ("<=", 10.0)),
    ("ftp", r"memory per idle session \(PSS\)", True, ("<=", 2.5)),
    ("ftp", r"whole server with them \(PSS\)", True, ("<", 30.0)),
    ("ftps", r"download [\d,]+ [KMG]iB, PROT P", False, None),
    ("ftps", r"download [\d,]+ [KMG]iB, PROT P / server CPU per GiB sent", True, None),
    ("ftps", r"upload [\d,]+ [KMG]iB, PROT P", False, None),
    ("ftps", r"upload [\d,]+ [KMG]iB, PROT P / server CPU per GiB received", True, None),
    ("web", r"web download", False, None),
    ("web", r"web download CPU", True, None),
    ("web", r"web small", False, None),
    ("web", r"web parallel", False, None),
    ("web", r"web upload", False, None),
    ("web", r"web upload CPU", True, None),
    ("web", r"web folder page", True, None),
    ("web", r"web idle", True, ("<=", 4.0)),
]


def records(path):
    """The benchmark's JSON lines; a CPU line is named after the transfer it follows."""
    out, last = [], None
    with open(path, errors="replace") as f:
        for line in f:
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            figure = r.get("figure", "")
            if figure.startswith("server CPU") or figure.startswith("curl's CPU"):
                figure = "%s / %s" % (last, figure)
            else:
                last = figure
            r["figure"] = figure
            out.append(r)
    return out


def find(recs, server, pattern):
    """The first median of the server's whose figure the pattern names."""
    for r in recs:
        if r.get("server") == server and "median" in r and re.fullmatch(pattern, r["figure"]):
            return r["median"]
    return None


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return "{:,.0f}".format(value)
    return "%.2f" % value


def run_bench(name, cmd, folder):
    log = os.path.join(folder, name + ".txt")
    print("# running %s ..." % " ".join(cmd), file=sys.stderr, flush=True)
    with open(log, "w") as f:
        done = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, cwd=REPO)
    if done.returncode != 0:
        print("# %s ended with %d; see %s" % (name, done.returncode, log), file=sys.stderr)
    return records(log)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quillshare", default=os.path.join(REPO, "build-rel", "cli", "quillshare-server"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tmp", default=None)
    ap.add_argument("--quick", action="store_true", help="small sizes: checks the run in a few minutes")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="quill-scorecard-")
    tmp = ["--tmp", args.tmp] if args.tmp else []
    py = sys.executable
    ftp = [py, os.path.join(HERE, "compare_servers.py"), "--quillshare", args.quillshare, "--repeat", str(args.repeat),
           "--figures", "upload,noop,idle", "--idle-counts", "1000" if args.quick else "10000", *tmp]
    ftps = [py, os.path.join(HERE, "ftps_bench.py"), "--quillshare", args.quillshare, "--repeat", str(args.repeat),
            "--figures", "download,upload", *tmp]
    web = [py, os.path.join(HERE, "web_bench.py"), args.quillshare, "--repeat", str(args.repeat), *tmp]
    if args.quick:
        ftp.append("--quick")
        ftps += ["--size-mib", "64"]
        web += ["--scale", "small"]
    found = {"ftp": run_bench("compare_servers", ftp, folder), "ftps": run_bench("ftps_bench", ftps, folder),
             "web": run_bench("web_bench", web, folder)}

    table = [("figure", "Quillshare", "best peer", "ratio", "target", "h2o")]
    for source, figure, lower, target in ROWS:
        recs = found[source]
        ours = find(recs, "quillshare", figure)
        best_name, best = None, None
        for peer in PEERS:
            value = find(recs, peer, figure)
            if value is not None and (best is None or (value < best if lower else value > best)):
                best_name, best = peer, value
        ratio = None
        if ours is not None and best is not None and ours > 0 and best > 0:  # a memory delta can dip below 0
            ratio = best / ours if lower else ours / best
        goal = "-"
        if target and ours is not None:
            op, bound = target
            met = ours <= bound if op == "<=" else ours < bound
            goal = "%s %s %s" % (op, fmt(bound), "met" if met else "MISSED")
        candidate = find(recs, CANDIDATES[0], figure) if source == "web" else None
        label = figure.replace(r"[\d,]+ [KMG]iB", "N").replace(r"[\d,]+", "N")
        label = re.sub(r"\\(.)", r"\1", label)
        table.append((source + ": " + label, fmt(ours), "%s %s" % (best_name or "-", fmt(best)),
                      "%.2fx" % ratio if ratio else "-", goal, fmt(candidate)))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for row in table:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
    print("\nratio: ours against the best peer's, above 1 when ours is ahead (for times, CPU and memory too)")
    print("each benchmark's own report, with the spread of its runs: %s" % folder)


if __name__ == "__main__":
    main()
