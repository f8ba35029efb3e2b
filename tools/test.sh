#!/usr/bin/env bash
# Installs what is missing, builds everything twice and runs every test in
# both builds, each against a throwaway MariaDB of its own:
#   build/       optimised (the demo's build), against a server in MySQL
#                8.0's default sql_mode;
#   build-asan/  Debug with assertions, AddressSanitizer and
#                UndefinedBehaviorSanitizer, against a lax server (empty
#                sql_mode), so both server modes are covered.
# Then the tests labelled "cluster" and the cluster demo, in the optimised
# build, against a 3-node cluster of their own (tools/galera.sh);
# SEED_TEST_CLUSTER=0 leaves them out.
#
# Steps that mostly wait run beside steps that compute: what only the tests
# use installs while the optimised build compiles, and the optimised build's
# tests and the cluster block run while the sanitizer build compiles. Their
# output is printed when they are joined, after the build's.
#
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
# Leaks inside Debian's libraries that are not ours to mend.
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One build's tests against a server of their own.
run_tests() ( # dir mode ctest-arguments...
  local dir=$1 mode=$2
  shift 2
  trap stop_mariadb EXIT
  trap 'exit 130' INT TERM
  echo "== tests in ${dir#"$root"/} against a MariaDB in sql_mode $mode" >&2
  start_mariadb "$mode" || exit 1
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
)

# The cluster tests and the cluster demo (about 10s to start the cluster
# and 6s to stop it).
run_cluster_tests() (
  # shellcheck source=tools/galera.sh
  source "$root/tools/galera.sh"
  trap stop_galera EXIT
  trap 'exit 130' INT TERM
  echo "== cluster tests in ${build#"$root"/} against a 3-node cluster" >&2
  start_galera || exit 1
  failed=0
  SEED_TEST_REQUIRE_CLUSTER=1 ctest --test-dir "$build" --output-on-failure -L cluster || failed=1
  "$root/tools/demo.sh" --galera || failed=1
  exit $failed
)

# Everything the optimised build is tested with, one after the other.
test_optimised_build() ( # ctest-arguments...
  failed=0
  run_tests "$build" mysql8 "$@" || failed=1
  if [ "${SEED_TEST_CLUSTER:-1}" = 1 ]; then run_cluster_tests || failed=1; fi
  exit $failed
)

# Background steps, their output kept in a file until they are joined; an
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

status=0
"$root/install-deps.sh" demo
start_bg install "$root/install-deps.sh" tests
SEED_DEPS=none BUILD_DIR="$build" "$root/tools/build.sh"
join_bg install

start_bg optimised test_optimised_build "$@"
asan_built=0
SEED_DEPS=none BUILD_DIR="$asan" "$root/tools/build.sh" -DCMAKE_BUILD_TYPE=Debug \
  -DSEED_SANITIZE=ON && asan_built=1
join_bg optimised || status=1

if [ $asan_built = 1 ]; then run_tests "$asan" lax "$@" || status=1; else status=1; fi
exit $status
