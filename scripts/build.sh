#!/usr/bin/env bash
# Configures and builds Quillshare into ./build (or $BUILD_DIR), test suites
# included unless the arguments say -DQUILL_BUILD_TESTS=OFF (the setting is
# given on every run, so a build without them does not stick to the folder).
# With ccache installed, compiles go through it; paths are taken relative to
# the tree, so separate checkouts of the same sources share the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" \
  -DQUILL_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$build_dir"
