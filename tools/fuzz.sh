#!/usr/bin/env bash
# Fuzzes the knowledge readers with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), outside the unit tests. Each target runs for
# FUZZ_SECONDS (default 60); a crash, a timeout (10 s per input) or more
# than 2 GiB of memory stops it and leaves the input in the work directory.
#
#   tools/fuzz.sh [target...]     targets: json_readers xlsx (default: both)
#
# The corpus grows in $FUZZ_DIR (default build/fuzz), so later runs start
# from what earlier ones found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/backend"
work=${FUZZ_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_readers xlsx)
mkdir -p "$work"

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src")
libs=(-lzip -lexpat -lpugixml -lfmt)
common=("$src/internal/errors/error.cc" "$src/internal/text/text.cc"
        "$src/internal/xlsx/xlsx.cc" "$src/internal/knowledge/readers.cc")

for t in "${targets[@]}"; do
  bin="$work/${t}_fuzz"
  corpus="$work/corpus-$t"
  mkdir -p "$corpus"
  echo "== building $t"
  clang++ "${flags[@]}" "$src/fuzz/${t}_fuzz.cc" "${common[@]}" "${libs[@]}" -o "$bin"
  case "$t" in
    json_readers)
      cp "$root"/docs/*.json "$src"/internal/knowledge/testdata/knowledge/*.json "$corpus"/ ;;
    xlsx)
      cp "$root"/docs/*.xlsx "$src"/fuzz/seeds/xlsx/* "$corpus"/ ;;
  esac
  echo "== fuzzing $t for ${seconds}s"
  (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 "$corpus")
done
