#!/usr/bin/env python3
"""A client that is not installed: every end-to-end suite skips the part that
needs it and says which, and under CI=true fails instead, naming it, so a CI
run cannot pass with a suite left out. Each suite runs here with a PATH that
holds no program at all.

Usage: test_missing_clients.py PATH-TO-quillshare-server
"""
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import MissingClientException, need  # noqa: E402

SERVER = None
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class NeedTest(unittest.TestCase):
    def test_only_ci_true_turns_a_skip_into_a_failure(self):
        for ci in ("true", "TRUE", "false", "1", "", None):
            with self.subTest(ci=ci):
                env = {k: v for k, v in os.environ.items() if k != "CI"}
                if ci is not None:
                    env["CI"] = ci
                with mock.patch.dict(os.environ, env, clear=True):
                    need(sys.executable, "sh", modules=("unittest",))  # all there: nothing happens
                    expected = MissingClientException if ci in ("true", "TRUE") else unittest.SkipTest
                    with self.assertRaises(expected) as raised:
                        need("sh", "quill-no-such-client", modules=("quill_no_such_module",))
                    self.assertIn("quill-no-such-client", str(raised.exception))
                    self.assertIn("quill_no_such_module", str(raised.exception))
                    self.assertNotIn("sh,", str(raised.exception))


class SuitesTest(unittest.TestCase):
    # (script under tests/, its arguments after the server or build folder,
    # the first missing program it must name, exit status when it skips)
    SUITES = [
        ("e2e/test_clients.py", ["CurlTest"], "curl", 0),
        ("e2e/test_clients.py", ["NcftpTest"], "ncftpls", 0),
        ("e2e/test_cli.py", ["ServerTest.test_lftp_logs_in_and_sends_commands"], "lftp", 0),
        ("e2e/test_tls.py", ["TlsTest.test_rclone_downloads_and_uploads"], "rclone", 0),
        ("e2e/test_web.py", [], "curl", 0),
        ("e2e/test_web_browser.py", [], "chromium", 0),
        ("e2e/test_router.py", [], "ip", 0),
        ("package/check_package.py", [], "cpack", 77),
    ]

    def test_each_suite_skips_without_ci_and_fails_under_ci_naming_the_client(self):
        with tempfile.TemporaryDirectory(prefix="quill-no-clients-") as empty:
            for script, args, program, skipped in self.SUITES:
                # The package test takes the build folder, the others the server.
                first = os.path.dirname(os.path.dirname(SERVER)) if script.startswith("package/") else SERVER
                cmd = [sys.executable, os.path.join(TESTS, script), first, *args]
                base = {k: v for k, v in os.environ.items() if k != "CI"}
                base["PATH"] = empty
                for ci in (False, True):
                    with self.subTest(script=script, args=args, ci=ci):
                        env = dict(base, CI="true") if ci else base
                        done = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env,
                                              stdin=subprocess.DEVNULL)
                        said = done.stdout + done.stderr
                        self.assertIn("not installed: %s (Debian package" % program, said)
                        if ci:
                            self.assertNotIn(done.returncode, (0, 77), said)
                        else:
                            self.assertEqual(done.returncode, skipped, said)
                            self.assertIn("skipped", said)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
