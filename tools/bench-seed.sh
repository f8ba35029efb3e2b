#!/usr/bin/env bash
# Benchmarks whole seeding runs on the sample corpus and on synthetic corpora
# of 10x and 100x its size, on a throwaway MariaDB that is stopped on every
# way out. Figures only: nothing here passes or fails. The target is a run
# within 1.3 times its statements times the round trip of a trivial
# prepared INSERT (the "wall/that" column at 1.30 or below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target corpus_gen seed_bench >/dev/null

work=$(mktemp -d -t seed-bench.XXXXXX)
# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
trap 'stop_mariadb; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

"$build/bench/corpus_gen" synthetic 10 "$work/x10"
"$build/bench/corpus_gen" synthetic 100 "$work/x100"
start_mariadb
"$build/bench/seed_bench" "sample=$root/docs" "10x=$work/x10" "100x=$work/x100"
