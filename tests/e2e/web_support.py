"""A quillshare-server with web access on loopback, for the web tests."""
import os
import queue
import signal
import subprocess
import threading
import time

PASSWORD = "Open Sesame"


class WebServer:
    """quillshare-server on system-chosen loopback ports, stopped by PID.

    Its output is read by a thread into a queue, so a test can wait (bounded)
    for a log line."""

    def __init__(self, server, share, *extra):
        self.proc = subprocess.Popen(
            [server, "--dir", share, "--password", PASSWORD, "--port", "0", "--http-port", "0",
             "--address", "127.0.0.1", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []
        self._queue = queue.Queue()
        ftp = self.proc.stdout.readline().strip()
        web = self.proc.stdout.readline().strip()
        assert ftp.startswith("ftp://127.0.0.1:"), ftp
        assert web.startswith("http://127.0.0.1:") and web.endswith("/"), web
        self.ftp_port = int(ftp.rsplit(":", 1)[1])
        self.port = int(web.rstrip("/").rsplit(":", 1)[1])
        self.url = "http://127.0.0.1:%d" % self.port
        self.lines += [ftp, web]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))

    def wait_line(self, predicate, timeout=10):
        """The first new line for which predicate holds, or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return None
            self.lines.append(line)
            if predicate(line):
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def snapshot(root):
    """Every file under root with its bytes, by relative path."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out
