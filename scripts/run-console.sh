#!/usr/bin/env bash
# Installs what the programs need, builds them without the test suites (into
# ./build, or $BUILD_DIR), and starts the desktop console Quillshare.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh console
bash scripts/build.sh -DQUILL_BUILD_TESTS=OFF
exec "./${BUILD_DIR:-build}/console/Quillshare"
