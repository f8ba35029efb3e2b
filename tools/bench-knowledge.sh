#!/usr/bin/env bash
# Benchmarks reading the knowledge files and building the script package on
# synthetic corpora of 1x, 10x and 100x the sample, and a 100,000-row
# workbook; then times Debian's openpyxl on that same workbook and prints how
# many times faster our reader is. Figures only: nothing here passes or fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target corpus_gen knowledge_bench >/dev/null

work=$(mktemp -d -t knowledge-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
gen="$build/internal/knowledge/corpus_gen"
bench="$build/bench/knowledge_bench"

"$gen" synthetic 1 "$work/x1"
"$gen" synthetic 10 "$work/x10"
"$gen" synthetic 100 "$work/x100"
"$gen" synthetic 100 "$work/x100-rows" 100000

for dir in "$root/docs" "$work/x1" "$work/x10" "$work/x100" "$work/x100-rows"; do
  "$bench" corpus "$dir"
done

sheet="$work/x100-rows/症状-疾病-方案.xlsx"
read -r ours rows cells ours_mib < <("$bench" sheet "$sheet")
read -r theirs prows pcells < <(/usr/bin/python3 "$root/tools/bench-openpyxl.py" "$sheet")
awk -v ours="$ours" -v theirs="$theirs" -v rows="$rows" -v cells="$cells" \
    -v prows="$prows" -v pcells="$pcells" -v mib="$ours_mib" 'BEGIN {
  printf "\nworkbook of %d rows, %d cells (openpyxl saw %d rows, %d cells):\n", rows, cells, prows, pcells
  printf "  our reader        %8.3f s  (%.2f us per row, peak %s MiB)\n", ours, ours * 1e6 / rows, mib
  printf "  openpyxl (r/o)    %8.3f s\n", theirs
  printf "  ratio             %8.1f x faster\n", theirs / ours
}'
