#!/usr/bin/env python3
"""Builds the Debian package from an already built tree and checks it.

The package must hold the three programs, the two menu entries (valid for
desktop-file-validate, naming programs and icons that the package holds) and
the icons at every size of the icon theme plus the scalable one, each PNG of
the size its folder names; its Depends (from dpkg-shlibdeps) must name Qt's
core and widgets libraries, libcurl and the Avahi client library.

usage: check_package.py BUILD_DIR
exit 77 (skipped) when a tool is missing, or 1 under CI=true (e2e_support.need)
"""
import configparser
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
from e2e_support import MissingClientException, need  # noqa: E402

PROGRAMS = ["Quillshare", "QuillshareTour", "quillshare-server"]
ENTRIES = {"quillshare.desktop": "Quillshare", "quillshare-tour.desktop": "QuillshareTour"}
ICON_SIZES = [16, 32, 48, 64, 128, 256]
DEPENDS = [r"libqt6core6\b", r"libqt6widgets6\b", r"libcurl\S*", r"libavahi-client3\b"]
TOOLS = ["cpack", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=240, **kwargs)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        need(*TOOLS)
    except unittest.SkipTest as e:
        print("skipped: %s" % e)
        return 77
    except MissingClientException as e:
        print("failed: %s" % e)
        return 1
    build = os.path.abspath(sys.argv[1])

    with tempfile.TemporaryDirectory(prefix="quill-package-") as tmp:
        out = os.path.join(tmp, "out")
        run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            print("expected one package, found: %s" % debs)
            return 1
        deb = os.path.join(out, debs[0])
        print("package:", debs[0])

        # --- The control fields
        fields = run("dpkg-deb", "-f", deb).stdout
        print(fields)
        control = dict(re.findall(r"^(\S+): (.*)$", fields, re.M))
        depends = [d.strip() for d in control.get("Depends", "").split(",")]
        for pattern in DEPENDS:
            check(any(re.fullmatch(pattern + r"(\s*\(.*\))?", d) for d in depends), "Depends lacks " + pattern)
        for key in ["Maintainer", "Description", "Section"]:
            check(control.get(key, "").strip() != "", "no " + key)

        # --- The files
        root = os.path.join(tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        usr = os.path.join(root, "usr")
        for program in PROGRAMS:
            path = os.path.join(usr, "bin", program)
            check(os.path.isfile(path) and os.access(path, os.X_OK), "no program " + program)
        icons = os.path.join(usr, "share", "icons", "hicolor")
        icon_names = []
        for entry, program in ENTRIES.items():
            path = os.path.join(usr, "share", "applications", entry)
            if not os.path.isfile(path):
                check(False, "no menu entry " + entry)
                continue
            result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True, timeout=60)
            check(result.returncode == 0 and not result.stdout.strip(),
                  "%s does not validate: %s" % (entry, result.stdout + result.stderr))
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read(path, encoding="utf-8")
            desktop = parser["Desktop Entry"]
            check(desktop.get("Exec", "").split()[0:1] == [program], "%s starts %s" % (entry, desktop.get("Exec")))
            icon_names.append(desktop.get("Icon", ""))
        for name in icon_names:
            check(os.path.isfile(os.path.join(icons, "scalable", "apps", name + ".svg")), "no scalable " + name)
            for size in ICON_SIZES:
                path = os.path.join(icons, "%dx%d" % (size, size), "apps", name + ".png")
                check(os.path.isfile(path) and png_size(path) == (size, size), "no %d px icon %s" % (size, name))

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
