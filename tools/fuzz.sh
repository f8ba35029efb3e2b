#!/usr/bin/env bash
# Fuzzes the knowledge readers with libFuzzer, outside the unit tests. The
# targets are the CMake targets of backend/fuzz, built with clang and
# -DSEED_FUZZ=ON in a build directory of their own (FUZZ_BUILD_DIR, default
# build-fuzz/): the product's libraries with coverage instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer. Each target runs for
# FUZZ_SECONDS (default 60); a crash, a timeout (10 s per input) or more
# than 2 GiB of memory stops it and leaves the input in the work directory.
# Keep such an input in backend/fuzz/seeds/<target>/: the tests replay it.
#
#   tools/fuzz.sh [target...]     targets: json_readers xlsx (default: both)
#
# The corpus grows in $FUZZ_DIR (default build-fuzz/corpus), so later runs
# start from what earlier ones found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/backend"
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${FUZZ_DIR:-$build/corpus}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_readers xlsx)
mkdir -p "$work"
"$root/install-deps.sh" demo fuzz

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DSEED_FUZZ=ON "${launcher[@]}" >/dev/null
echo "== building ${targets[*]}"
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

for t in "${targets[@]}"; do
  corpus="$work/corpus-$t"
  mkdir -p "$corpus"
  cp "$src"/fuzz/seeds/"$t"/* "$corpus"/
  case "$t" in
    json_readers) cp "$root"/docs/*.json "$src"/internal/knowledge/testdata/knowledge/*.json "$corpus"/ ;;
    xlsx) cp "$root"/docs/*.xlsx "$corpus"/ ;;
  esac
  # A target's dictionary holds the tokens of the format its strict path
  # refuses: that path may be a library without coverage instrumentation
  # (expat), whose comparisons lead the fuzzer nowhere.
  dict=()
  [ -f "$src/fuzz/$t.dict" ] && dict=(-dict="$src/fuzz/$t.dict")
  echo "== fuzzing $t for ${seconds}s"
  (cd "$work" && "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "${dict[@]}" "$corpus")
done
