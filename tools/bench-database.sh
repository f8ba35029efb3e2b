#!/usr/bin/env bash
# Builds the database benchmark, starts a throwaway MariaDB, runs the
# benchmark against it and stops the server on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target database_bench

# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
trap stop_mariadb EXIT
trap 'exit 130' INT TERM
start_mariadb
"$build/bench/database_bench"
