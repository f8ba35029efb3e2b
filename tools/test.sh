#!/usr/bin/env bash
# Installs what is missing, builds everything twice and runs every test in
# both builds, each against a throwaway MariaDB of its own:
#   build/       optimised (the demo's build), against a server in MySQL
#                8.0's default sql_mode;
#   build-asan/  Debug with assertions, AddressSanitizer and
#                UndefinedBehaviorSanitizer, against a lax server (empty
#                sql_mode), so both server modes are covered.
# Arguments are passed to ctest. The servers are stopped on every way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
asan=${ASAN_BUILD_DIR:-$root/build-asan}
# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
# Database tests fail rather than skip when this is set.
export SEED_TEST_REQUIRE_DB=1
# The report page's browser test fails rather than skips without chromium.
export SEED_TEST_REQUIRE_BROWSER=1
# Any sanitizer finding ends the test with a failure.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One build's tests against a server of their own, stopped on every way out.
run() (
  local dir=$1 mode=$2
  shift 2
  trap stop_mariadb EXIT
  trap 'exit 130' INT TERM
  echo "== tests in ${dir#"$root"/} against a MariaDB in sql_mode $mode" >&2
  start_mariadb "$mode" || exit 1
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
)

status=0
# Background steps whose output waits in a file until they are joined; an
# exit on any path joins them first, so nothing outlives the command.
declare -A bg_pid bg_log
start_bg() { # name command...
  local name=$1
  shift
  bg_log[$name]=$(mktemp)
  "$@" >"${bg_log[$name]}" 2>&1 &
  bg_pid[$name]=$!
}
join_bg() { # name: fails when the step failed, after printing its output
  local name=$1 failed=0
  [ -n "${bg_pid[$name]:-}" ] || return 0
  wait "${bg_pid[$name]}" || failed=1
  cat "${bg_log[$name]}" >&2
  rm -f "${bg_log[$name]}"
  unset "bg_pid[$name]"
  return $failed
}
join_all() {
  local name
  for name in "${!bg_pid[@]}"; do join_bg "$name" || true; done
}
trap join_all EXIT
trap 'exit 130' INT TERM

# The builds need the compiler and the libraries; what only the tests use
# (the cluster, the browser, the package tools) installs while the
# optimised build compiles.
"$root/install-deps.sh" demo
start_bg install "$root/install-deps.sh" tests
SEED_DEPS=none BUILD_DIR="$build" "$root/tools/build.sh"
join_bg install
# The optimised build's tests wait on their server much of the time, so
# they run while the sanitizer build compiles; their output follows the
# build's.
start_bg tests run "$build" mysql8 "$@"
asan_built=0
SEED_DEPS=none BUILD_DIR="$asan" "$root/tools/build.sh" -DCMAKE_BUILD_TYPE=Debug \
  -DSEED_SANITIZE=ON && asan_built=1
join_bg tests || status=1
if [ $asan_built = 1 ]; then run "$asan" lax "$@" || status=1; else status=1; fi

# ---- cluster tests ----
# The tests labelled "cluster" and the cluster demo, in the optimised build,
# against a 3-node cluster of their own (tools/galera.sh, about 10s to start
# and 6s to stop). SEED_TEST_CLUSTER=0 leaves them out.
run_cluster_tests() (
  # shellcheck source=tools/galera.sh
  source "$root/tools/galera.sh"
  trap stop_galera EXIT
  echo "== cluster tests in ${build#"$root"/} against a 3-node cluster" >&2
  start_galera || exit 1
  failed=0
  SEED_TEST_REQUIRE_CLUSTER=1 ctest --test-dir "$build" --output-on-failure -L cluster || failed=1
  "$root/tools/demo.sh" --galera || failed=1
  exit $failed
)
if [ "${SEED_TEST_CLUSTER:-1}" = 1 ]; then run_cluster_tests || status=1; fi
exit $status
