#!/usr/bin/env bash
# Installs what is missing, builds everything, starts a throwaway MariaDB and
# runs every test against it. The server is stopped on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/tools/build.sh"

# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
trap stop_mariadb EXIT
trap 'exit 130' INT TERM
start_mariadb
# Database tests fail rather than skip when this is set.
export SEED_TEST_REQUIRE_DB=1
# The report page's browser test fails rather than skips without chromium.
export SEED_TEST_REQUIRE_BROWSER=1

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
