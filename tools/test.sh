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

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

# ---- cluster tests ----
# The tests labelled "cluster" and the cluster demo, against a 3-node cluster
# of their own (tools/galera.sh, about 10s to start and 6s to stop), after
# everything above has passed. SEED_TEST_CLUSTER=0 leaves them out.
run_cluster_tests() (
  # shellcheck source=tools/galera.sh
  source "$root/tools/galera.sh"
  trap stop_galera EXIT
  start_galera
  SEED_TEST_REQUIRE_CLUSTER=1 ctest --test-dir "$build" --output-on-failure -L cluster
  "$root/tools/demo.sh" --galera
)
if [ "${SEED_TEST_CLUSTER:-1}" = 1 ]; then run_cluster_tests; fi
