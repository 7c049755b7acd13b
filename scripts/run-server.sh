#!/usr/bin/env bash
# Installs what the programs need, builds them without the test suites (into
# ./build, or $BUILD_DIR), and shares ~/Quillshare (made if missing) on port
# 2121 with the password given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
password=${1:?usage: scripts/run-server.sh PASSWORD [FOLDER]}
folder=${2:-$HOME/Quillshare}
bash scripts/install-deps.sh console
bash scripts/build.sh -DQUILL_BUILD_TESTS=OFF
mkdir -p "$folder"
exec "./${BUILD_DIR:-build}/cli/quillshare-server" --dir "$folder" --password "$password"
