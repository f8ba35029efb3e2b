#!/usr/bin/env bash
# Installs what is missing and builds everything into BUILD_DIR (default
# build/ at the repository root). The test and demo scripts start with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/install-deps.sh"

build=${BUILD_DIR:-$root/build}
# ccache keeps rebuilds of other checkouts and build types cheap; paths are
# taken relative to the checkout so that several checkouts share one cache.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/backend" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
