#!/usr/bin/env python3
"""Hostile visitors against quillshare-server on loopback, at load.

Usage: hostile_load.py PATH-TO-quillshare-server [--guesses 20000] [--only NAME,...]

Checks (each prints one line; the figures are printed, never asserted):
  silent      twenty connections that never log in fill --max-clients 20;
              a real visitor logs in at once, the oldest of them giving way
  guesses     wrong passwords from many loopback addresses, as many
              connections as needed: no connection gets a fourth try, an
              address past its failures is turned away, and a right login
              from another address still gets in (failures per second shown)
  preopened   50 connections opened from one address before guessing, one
              wrong password on each at once: no more guesses answered than
              the address is allowed
  log         1 MB of junk (repeated and varied lines, empty lines, bare
              LF, NOOP, control bytes) before and after login grows the log
              by at most twice the bytes sent; junk that is no command
              closes a connection before login
  siblings    a share named "pub*" next to "Public", "PUBLIC" and "pubx":
              LIST, NLST, MLSD, MLST, SIZE and RETR show nothing of them
  forged      file names with a line end and a listing line after it show
              no forged line in LIST, NLST or MLSD
  port        PORT to 127,0,0,1,0,22 is refused and starts nothing
  rest        REST far beyond the end of a file, then STOR: refused, the
              file untouched
  listings    30 visitors who start a LIST of 200,000 files and read none
              of it grow the server's resident memory by less than 16 MiB
Every loop is bounded in count and time; servers are stopped by their PID.
"""
import argparse
import asyncio
import ftplib
import io
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support  # noqa: E402  (the one way the suites start a server)
from e2e_support import wait_for  # noqa: E402

PASSWORD = "right one"
HOST = "127.0.0.1"


class Server(e2e_support.Server):
    """quillshare-server with this run's password, its log in a file."""

    def __init__(self, binary, share, *extra, log_path):
        # Passive ports left waiting at load outnumber the default range.
        super().__init__(binary, share, *extra, "--passive-ports", "any", address=HOST, password=PASSWORD,
                         log_path=log_path)

    def log_size(self):
        return os.path.getsize(self.log_path)

    def ftp(self, source=None):
        f = ftplib.FTP(timeout=20, source_address=(source, 0) if source else None)
        f.connect(HOST, self.port)
        f.login("visitor", PASSWORD)
        return f

    def stop(self):
        return super().stop(seconds=20)


def reply_of(f, command):
    """The reply to a command, refusals included."""
    try:
        return f.sendcmd(command)
    except ftplib.all_errors as e:
        return str(e)


def listing(f, command):
    """What a listing command sends over the data connection, as bytes, or
    its refusal as text."""
    chunks = []
    try:
        f.retrbinary(command, chunks.append)
    except ftplib.all_errors as e:
        return str(e).encode()
    return b"".join(chunks)


# ---------------------------------------------------------------- silent visitors

def silent(binary, tmp, share, args):
    server = Server(binary, share, "--max-clients", "20", log_path=os.path.join(tmp, "silent.log"))
    held = []
    try:
        # From one address, then from twenty.
        for i in range(20):
            s = socket.create_connection((HOST, server.port), timeout=10,
                                         source_address=("127.0.0.1" if i < 10 else "127.2.0.%d" % i, 0))
            s.settimeout(10)
            assert s.recv(200).startswith(b"220"), "no banner for a silent visitor"
            held.append(s)
        # A real visitor gets in at once, its place taken from the oldest silent one.
        start = time.monotonic()
        f = server.ftp()
        seconds = time.monotonic() - start
        assert seconds < 3, "a real visitor waited %.1f s behind 20 silent sockets" % seconds
        held[0].settimeout(10)
        assert held[0].recv(200) == b"", "the oldest silent socket was not asked to go"
        f.quit()
        return "20 silent sockets fill --max-clients 20; a real visitor logged in after %.0f ms" % (seconds * 1000)
    finally:
        for s in held:
            s.close()
        server.stop()


# ---------------------------------------------------------------- password guessing

MAX_TRIES = 3  # the server closes a connection after its third failed login
ADDRESS_FAILURES = 10  # an address with more failed logins is turned away


class Guessing:
    def __init__(self, port, total):
        self.port = port
        self.total = total
        self.sent = 0  # wrong passwords sent
        self.failed = 0  # 530 answers
        self.answered = {}  # address -> 530 answers it has seen
        self.connections = 0
        self.refused = 0
        self.wrongly_open = []  # connections accepted from an address past its failures
        self.fourth_try = []  # connections that were not closed after their third failure
        self.accepted_right = []  # a wrong password that logged in
        self.half_way = asyncio.Event()


async def read_line(reader, seconds=30):
    return (await asyncio.wait_for(reader.readline(), seconds)).decode("latin-1").rstrip("\r\n")


async def one_connection(g, address):
    """Wrong passwords on one connection until the server closes it.
    Returns False when the address was turned away."""
    before = g.answered.get(address, 0)
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(HOST, g.port, local_addr=(address, 0)), 30)
    g.connections += 1
    try:
        banner = await read_line(reader)
        if not banner.startswith("220"):
            g.refused += 1
            return False
        if before > ADDRESS_FAILURES:
            g.wrongly_open.append((address, before))
        tries = 0
        while g.sent < g.total:
            g.sent += 1
            writer.write(b"USER x\r\nPASS wrong-%d\r\n" % g.sent)
            await writer.drain()
            first = await read_line(reader)
            answer = await read_line(reader) if first.startswith("331") else first
            if answer.startswith("230"):
                g.accepted_right.append(answer)
                return True
            if not answer.startswith("530"):
                break  # closed (an empty line) or refused otherwise
            tries += 1
            g.failed += 1
            g.answered[address] = g.answered.get(address, 0) + 1
            if g.sent >= g.total / 2:
                g.half_way.set()
            if tries == MAX_TRIES:
                if await asyncio.wait_for(reader.read(100), 30) != b"":
                    g.fourth_try.append(address)
                break
        return True
    finally:
        writer.close()


async def guess_from(g, address, parallel):
    """Connections from one address, `parallel` at a time, until it is turned away."""
    for _ in range(20):  # an address is turned away long before this
        if g.sent >= g.total:
            # Enough sent; an address past its failures still knocks once.
            if g.answered.get(address, 0) > ADDRESS_FAILURES:
                await one_connection(g, address)
            return
        going = await asyncio.gather(*(one_connection(g, address) for _ in range(parallel)))
        if not all(going):
            return


async def right_login(port, address):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port, local_addr=(address, 0)), 30)
    try:
        banner = await read_line(reader)
        writer.write(b"USER visitor\r\nPASS " + PASSWORD.encode() + b"\r\n")
        await writer.drain()
        replies = [banner, await read_line(reader), await read_line(reader)]
        writer.write(b"QUIT\r\n")
        return replies
    finally:
        writer.close()


async def guessing_run(port, total):
    g = Guessing(port, total)
    addresses = ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(64000)]
    # Addresses guessing at a time, four connections each; a smaller run
    # (the sanitized build's) needs fewer at once.
    at_once = asyncio.Semaphore(max(10, min(300, total // 60)))

    async def attacker(address):
        async with at_once:
            if g.sent < g.total:
                await guess_from(g, address, 4)

    async def meanwhile():
        await asyncio.wait_for(g.half_way.wait(), 300)
        return await right_login(port, "127.0.0.2")

    start = time.monotonic()
    during = asyncio.ensure_future(meanwhile())
    attackers = []
    for address in addresses:
        if g.sent >= g.total:
            break
        attackers.append(asyncio.ensure_future(attacker(address)))
        if len(attackers) % 300 == 0:
            await asyncio.sleep(0)  # let them start before more are queued
        while len(attackers) - sum(t.done() for t in attackers) > 600 and g.sent < g.total:
            await asyncio.sleep(0.05)
    await asyncio.wait_for(asyncio.gather(*attackers), 600)
    seconds = time.monotonic() - start
    right = await asyncio.wait_for(during, 60)
    after = await right_login(port, "127.0.0.2")
    return g, seconds, right, after


def guesses(binary, tmp, share, args):
    server = Server(binary, share, "--max-clients", "0", log_path=os.path.join(tmp, "guesses.log"))
    try:
        g, seconds, during, after = asyncio.run(guessing_run(server.port, args.guesses))
        addresses = len(g.answered)
        assert not g.accepted_right, "a wrong password logged in: %s" % g.accepted_right[:3]
        assert g.sent >= args.guesses, "only %d wrong passwords sent" % g.sent
        assert not g.fourth_try, "%d connections stayed open after their third failure, from %s" % (
            len(g.fourth_try), g.fourth_try[:5])
        assert not g.wrongly_open, "%d connections taken from addresses past %d failures, first %s" % (
            len(g.wrongly_open), ADDRESS_FAILURES, g.wrongly_open[:3])
        assert g.failed <= addresses * (ADDRESS_FAILURES + 4 * MAX_TRIES), "more failures than the rules allow"
        assert g.refused > 0, "no address was ever turned away"
        assert during[-1].startswith("230"), "a right login from 127.0.0.2 during the guessing: %s" % during
        assert after[-1].startswith("230"), "a right login from 127.0.0.2 after the guessing: %s" % after
        return ("%d wrong passwords (%d answered 530) on %d connections from %d addresses in %.1f s: %.0f failures/s, "
                "%.1f per connection; %d connections turned away; right logins from 127.0.0.2 got in"
                % (g.sent, g.failed, g.connections, addresses, seconds, g.failed / seconds,
                   g.failed / max(1, g.connections - g.refused), g.refused))
    finally:
        server.stop()


async def preopened_run(port, connections):
    """`connections` opened from one address first, then one wrong password
    on each at once: the answers."""
    opened = []
    for _ in range(connections):
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(HOST, port, local_addr=("127.3.0.1", 0)), 30)
        banner = await read_line(reader)
        assert banner.startswith("220"), "connection %d of %d turned away: %s" % (len(opened) + 1, connections, banner)
        writer.write(b"USER x\r\n")
        await writer.drain()
        assert (await read_line(reader)).startswith("331")
        opened.append((reader, writer))
    for _, writer in opened:
        writer.write(b"PASS wrong\r\n")
    await asyncio.gather(*(writer.drain() for _, writer in opened))
    answers = await asyncio.gather(*(read_line(reader) for reader, _ in opened))
    for _, writer in opened:
        writer.close()
    return answers


def preopened(binary, tmp, share, args):
    server = Server(binary, share, log_path=os.path.join(tmp, "preopened.log"))
    try:
        answers = asyncio.run(preopened_run(server.port, 50))
        tried = sum(a.startswith("530") for a in answers)
        refused = sum(a.startswith("421") for a in answers)
        assert tried + refused == len(answers), "other answers: %s" % sorted(set(answers))
        # Each answer comes after the failure delay; by then the address is
        # blocked, and a held answer says so.
        assert tried <= ADDRESS_FAILURES + 1, "%d guesses answered 530 of 50 pre-opened connections" % tried
        f = server.ftp()  # another address still gets in
        f.quit()
        return "50 connections opened first from one address, one guess each at once: %d answered 530, " \
               "%d refused as blocked" % (tried, refused)
    finally:
        server.stop()


# ---------------------------------------------------------------- log growth

def send_and_drain(port, lines, login=False):
    """Sends the lines on one connection (before login, or after it) while
    reading every reply; returns the bytes sent."""
    head = b"USER visitor\r\nPASS " + PASSWORD.encode() + b"\r\n" if login else b""
    payload = head + b"".join(lines)
    expected = len(lines) + (2 if login else 0)
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.settimeout(30)
        s.recv(200)
        sent = 0
        lines_back = 0
        s.setblocking(False)
        deadline = time.monotonic() + 120
        while (sent < len(payload) or lines_back < expected) and time.monotonic() < deadline:
            if sent < len(payload):
                try:
                    sent += s.send(payload[sent:sent + 65536])
                except BlockingIOError:
                    pass
            try:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                lines_back += chunk.count(b"\n")
            except BlockingIOError:
                if sent >= len(payload):
                    time.sleep(0.01)
        return sent - len(head)


def log_growth(binary, tmp, share, args):
    server = Server(binary, share, log_path=os.path.join(tmp, "log.log"))
    try:
        junk = bytes(c for c in range(1, 32) if c not in b"\r\n") + b"\x7f\x80\x9b\xff\xfe\x1b[2J\x1b]0;title\x07"
        size = 1_000_000
        cases = [
            ("one line repeated", False, [b"NOOP " + junk + b"\r\n"] * (size // (len(junk) + 7))),
            ("distinct NOOPs", False, [b"NOOP %d " % i + junk + b"\r\n" for i in range(size // (len(junk) + 14))]),
            ("USER x/y", False, [b"USER x\r\n", b"USER y\r\n"] * (size // 16)),
            ("empty lines after login", True, [b"\r\n"] * (size // 2)),
            ("bare LF after login", True, [b"\n"] * size),
            ("NOOP after login", True, [b"NOOP\r\n"] * (size // 6)),
            ("control bytes after login", True, [junk + b"\r\n"] * (size // (len(junk) + 2))),
            ("X/Y after login", True, [b"X\r\n", b"Y\r\n"] * (size // 6)),
        ]
        results = []
        for name, login, lines in cases:
            before = server.log_size()
            sent = send_and_drain(server.port, lines, login)
            assert sent == len(b"".join(lines)), "%s: only %d bytes sent" % (name, sent)
            # The log is written a few times a second: wait until it stops growing.
            sizes = [server.log_size()]
            wait_for(lambda: sizes.append(server.log_size()) or sizes[-1] == sizes[-2] and sizes[-1] > before, 10)
            grown = server.log_size() - before
            assert grown <= 2 * sent, "%s: %d bytes sent grew the log by %d" % (name, sent, grown)
            results.append("%s %.3f" % (name, grown / sent))
        # Junk that is no command at all closes a connection before login.
        with socket.create_connection((HOST, server.port), timeout=10) as s:
            s.settimeout(10)
            s.recv(200)
            s.sendall((junk + b"\r\n") * 16)  # as many as the server takes before login
            replies = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                replies += chunk
            assert replies.rstrip().endswith(b"closing."), "junk before login: %r" % replies[-100:]
        f = server.ftp()
        f.quit()
        return "1 MB of each, log bytes per byte sent: " + ", ".join(results) + "; junk before login closes"
    finally:
        server.stop()


# ---------------------------------------------------------------- siblings of the share

def siblings(binary, tmp, share, args):
    root = os.path.join(tmp, "siblings")
    inner = os.path.join(root, "pub*")
    os.makedirs(os.path.join(inner, "docs"))
    with open(os.path.join(inner, "open.txt"), "w") as f:
        f.write("shared")
    for sibling in ("Public", "PUBLIC", "pubx", "pub", "pub*x"):
        os.makedirs(os.path.join(root, sibling))
        with open(os.path.join(root, sibling, "SECRET-%s.txt" % sibling.replace("*", "_")), "w") as f:
            f.write("SECRET of %s" % sibling)
    server = Server(binary, inner, log_path=os.path.join(tmp, "siblings.log"))
    try:
        f = server.ftp()
        seen = []
        for command in ("LIST", "LIST -la", "LIST *", "LIST ../*", "LIST ../P*", "LIST /../Public", "LIST ..",
                        "NLST", "NLST *", "NLST ../*", "MLSD", "MLSD ..", "LIST docs/../..", "LIST ../pub*"):
            seen.append((command, listing(f, command)))
        # A refusal may say the name it was given back; a leak is a sibling's
        # name in a listing, its content, or a command that succeeded on it.
        leaks = [(c, out[:200]) for c, out in seen if b"SECRET" in out]
        for sibling in ("Public", "PUBLIC", "pubx", "pub", "pub*x"):
            secret = "SECRET-%s.txt" % sibling.replace("*", "_")
            for name in ("../%s/%s" % (sibling, secret), "/../%s/%s" % (sibling, secret), "../%s" % sibling,
                         "%s/%s" % (sibling, secret), "../*/%s" % secret):
                for command in ("SIZE", "MLST", "MDTM"):
                    answer = reply_of(f, "%s %s" % (command, name))
                    if answer.startswith("2"):
                        leaks.append((command + " " + name, answer))
                content = listing(f, "RETR " + name)
                if b"SECRET of" in content:
                    leaks.append(("RETR " + name, content))
                seen.append(name)
            for name in ("../" + sibling, "/../" + sibling):
                answer = reply_of(f, "CWD " + name)
                if answer.startswith("2"):
                    leaks.append(("CWD " + name, answer))
        assert not leaks, "the siblings show through: %s" % leaks[:5]
        shown = listing(f, "NLST")
        assert b"open.txt" in shown and b"docs" in shown, "the share's own files are not listed: %r" % shown
        f.quit()
        return "share 'pub*' beside Public, PUBLIC, pubx, pub: %d commands, nothing of the siblings shown" % len(seen)
    finally:
        server.stop()


# ---------------------------------------------------------------- forged listing lines

FORGED_LONG = "-rw-r--r--    1 ftp      ftp           666 Jan 01 00:00 forged.txt"
FORGED_FACTS = "type=file;size=666;modify=20200101000000; forged-facts.txt"


def forged(binary, tmp, share, args):
    folder = os.path.join(tmp, "forged")
    os.makedirs(folder)
    names = ["innocent\r\n" + FORGED_LONG, "lf only\n" + FORGED_LONG, "facts\r\n" + FORGED_FACTS, "plain.txt"]
    for name in names:
        with open(os.path.join(folder, name), "w") as f:
            f.write("x")
    server = Server(binary, folder, log_path=os.path.join(tmp, "forged.log"))
    try:
        f = server.ftp()
        bad = []
        for command in ("LIST", "LIST -la", "NLST", "MLSD", "LIST *", "NLST *"):
            out = listing(f, command)
            for line in out.replace(b"\r\n", b"\n").split(b"\n"):
                text = line.decode("utf-8", "replace")
                if text.startswith(("-rw-r--r--    1 ftp", "type=file;size=666")) or text in ("forged.txt",):
                    bad.append((command, text))
        assert not bad, "forged listing lines: %s" % bad[:5]
        assert b"plain.txt" in listing(f, "NLST"), "the plain file is not listed"
        f.quit()
        return "names with line ends and listing lines after them: no forged line in LIST, NLST or MLSD"
    finally:
        server.stop()


# ---------------------------------------------------------------- PORT and REST

def port_and_rest(binary, tmp, share, args):
    folder = os.path.join(tmp, "rest")
    os.makedirs(folder)
    ten = os.path.join(folder, "ten.txt")
    with open(ten, "wb") as out:
        out.write(b"0123456789")
    server = Server(binary, folder, "--allow", "all", log_path=os.path.join(tmp, "port.log"))
    try:
        f = server.ftp()
        answer = reply_of(f, "PORT 127,0,0,1,0,22")
        assert answer.startswith("5"), "PORT to port 22 was taken: %s" % answer
        after = reply_of(f, "LIST")
        assert not after.startswith(("1", "2")), "LIST after a refused PORT: %s" % after
        assert reply_of(f, "REST 1000000000000").startswith("350")
        try:
            f.storbinary("STOR ten.txt", io.BytesIO(b"far away"))
            stored = "226"
        except ftplib.all_errors as e:
            stored = str(e)
        assert stored.startswith("5"), "STOR far beyond the end: %s" % stored
        with open(ten, "rb") as got:
            assert got.read() == b"0123456789", "the file was changed"
        assert os.path.getsize(ten) == 10
        f.quit()
        return "PORT 127,0,0,1,0,22: %s; REST past the end then STOR: %s, the file untouched" % (answer, stored)
    finally:
        server.stop()


# ---------------------------------------------------------------- unread listings

def unread_listings(binary, tmp, share, args):
    folder = os.path.join(tmp, "many")
    os.makedirs(folder)
    for i in range(200_000):
        os.close(os.open(os.path.join(folder, "entry-%06d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    server = Server(binary, folder, "--max-clients", "0", "--max-per-address", "0",
                    log_path=os.path.join(tmp, "listings.log"))
    visitors, data = [], []
    try:
        idle_kib = server.status("VmRSS")
        for _ in range(30):
            f = server.ftp()
            f.sendcmd("TYPE A")
            conn = f.transfercmd("LIST")  # connected, 150 read, never read from
            visitors.append(f)
            data.append(conn)
        # The server sends what the sockets take, then waits: its memory
        # settles. Peak and current resident memory, once it has.
        samples = [server.status("VmRSS")]
        wait_for(lambda: samples.append(server.status("VmRSS")) or len(samples) > 20 and
                 max(samples[-10:]) == min(samples[-10:]), 15)
        peak_kib = server.status("VmHWM")
        assert server.proc.poll() is None, "the server ended"
        for conn in data:
            conn.close()
        for f in visitors:
            f.close()
        g = server.ftp()
        g.quit()
        # What the listings cost, not what the build costs at rest (a
        # sanitized build starts several times larger).
        assert peak_kib - idle_kib < 16 * 1024, \
            "30 unread listings of 200,000 files took the server to %d KiB (idle %d KiB)" % (peak_kib, idle_kib)
        return "30 unread LISTs of 200,000 files: server peak resident memory %.1f MiB (idle %.1f MiB)" % (
            peak_kib / 1024, idle_kib / 1024)
    finally:
        for conn in data:
            conn.close()
        for f in visitors:
            f.close()
        server.stop()


CHECKS = {"silent": silent, "guesses": guesses, "preopened": preopened, "log": log_growth, "siblings": siblings, "forged": forged,
          "port": port_and_rest, "listings": unread_listings}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    # The sanitized build is several times slower: it guesses less (same rules).
    ap.add_argument("--guesses", type=int, default=int(os.environ.get("QUILL_HOSTILE_GUESSES", "20000")))
    ap.add_argument("--only", default=",".join(CHECKS))
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chosen = [c.strip() for c in args.only.split(",") if c.strip()]
    tmp = tempfile.mkdtemp(prefix="quill-hostile-")
    share = os.path.join(tmp, "share")
    os.makedirs(share)
    with open(os.path.join(share, "small.txt"), "wb") as f:
        f.write(b"x" * 1000)
    failures = 0
    try:
        for name in chosen:
            start = time.monotonic()
            try:
                print("%-9s ok: %s (%.1f s)" % (name, CHECKS[name](os.path.abspath(args.server), tmp, share, args),
                                                 time.monotonic() - start), flush=True)
            except (AssertionError, RuntimeError, EOFError, asyncio.TimeoutError) + ftplib.all_errors as e:
                failures += 1
                print("%-9s FAIL: %s: %s" % (name, type(e).__name__, e), flush=True)
    finally:
        shutil.rmtree(tmp)
    print("%d passed, %d failed" % (len(chosen) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
