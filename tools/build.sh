#!/usr/bin/env bash
# Installs what is missing and builds everything into BUILD_DIR (default
# build/ at the repository root). The test and demo scripts start with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/install-deps.sh"

build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)"
