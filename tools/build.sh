#!/usr/bin/env bash
# Installs what is missing and builds into BUILD_DIR (default build/ at the
# repository root). The test and demo scripts start with it.
#
#   build.sh [cmake options...]
#
# SEED_TARGETS (space-separated) builds only those targets and what they
# need. SEED_DEPS names the install-deps.sh groups to install first
# (default: demo and tests; "none" installs nothing): the demo installs
# "demo" and builds the two commands only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${SEED_DEPS:-demo tests}
if [ "$deps" != none ]; then
  # shellcheck disable=SC2086 # group names
  "$root/install-deps.sh" $deps
fi

build=${BUILD_DIR:-$root/build}
# ccache keeps rebuilds of other checkouts and build types cheap; paths are
# taken relative to the checkout so that several checkouts share one cache.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # The tests' precompiled header: cached like any other input.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/backend" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${SEED_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
