#!/usr/bin/env bash
# Benchmarks reading the knowledge files and building the script package on
# synthetic corpora of 1x, 10x and 100x the sample, and a 100,000-row
# workbook; then times Debian's openpyxl on that same workbook and prints how
# many times faster our reader is; then runs pet-knowledge export on the
# 100,000-row corpus, with its workbook saved with shared strings and with
# inline strings, beside openpyxl reading each workbook, and prints the
# speed ratios and the peak memory against the size of the printed JSON.
# Figures only: nothing here passes or fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/install-deps.sh" demo bench
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target corpus_gen knowledge_bench pet-knowledge >/dev/null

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
read -r theirs prows pcells _ < <(/usr/bin/python3 "$root/tools/bench-openpyxl.py" "$sheet")
awk -v ours="$ours" -v theirs="$theirs" -v rows="$rows" -v cells="$cells" \
    -v prows="$prows" -v pcells="$pcells" -v mib="$ours_mib" 'BEGIN {
  printf "\nworkbook of %d rows, %d cells (openpyxl saw %d rows, %d cells):\n", rows, cells, prows, pcells
  printf "  our reader        %8.3f s  (%.2f us per row, peak %s MiB)\n", ours, ours * 1e6 / rows, mib
  printf "  openpyxl (r/o)    %8.3f s\n", theirs
  printf "  ratio             %8.1f x faster\n", theirs / ours
}'

# export on the 100,000-row corpus: best of seven runs of the command, wall
# clock and processor time (user + system), the latter being what counts
# on a shared machine; peak resident memory of the process.
"$gen" synthetic 100 "$work/x100-inline" 100000 inline
pet="$build/scripts/pet-knowledge/pet-knowledge"
export_run() {
  local dir=$1 args=()
  for opt in script-file:症状-疾病-话术.json knowledge-file:症状-疾病-方案.xlsx \
      ask-script-file:症状询问话术.json confirm-script-file:疾病确认话术.json \
      small-category-file:症状小类-大类.json small-ask-script-file:症状小类询问话术.json \
      pre-guide-file:症状确认前引导话术.json classification-file:症状分类.json; do
    args+=("-${opt%%:*}" "$dir/${opt#*:}")
  done
  read -r wall cpu kib < <(/usr/bin/python3 "$root/tools/bench-command.py" 7 "$work/export.json" \
    "$pet" export "${args[@]}")
  echo "$wall $cpu $kib $(stat -c %s "$work/export.json")"
}
for kind in shared inline; do
  dir="$work/x100-rows"
  [ "$kind" = inline ] && dir="$work/x100-inline"
  read -r ewall ecpu ekib ebytes < <(export_run "$dir")
  read -r owall _ _ ocpu < <(/usr/bin/python3 "$root/tools/bench-openpyxl.py" "$dir/症状-疾病-方案.xlsx")
  awk -v kind="$kind" -v ewall="$ewall" -v ecpu="$ecpu" -v ekib="$ekib" -v ebytes="$ebytes" \
      -v owall="$owall" -v ocpu="$ocpu" 'BEGIN {
    printf "\nexport of the 100,000-row corpus, %s-string workbook:\n", kind
    printf "  pet-knowledge export   %7.3f s wall  %7.3f s cpu  peak %.1f MiB\n", ewall, ecpu, ekib / 1024
    printf "  openpyxl (r/o) alone   %7.3f s wall  %7.3f s cpu\n", owall, ocpu
    printf "  ratio                  %7.1f x wall  %7.1f x cpu faster\n", owall / ewall, ocpu / ecpu
    printf "  printed JSON           %7.1f MiB; peak memory is %.2f x its size\n", ebytes / 1048576, ekib * 1024 / ebytes
  }'
done
