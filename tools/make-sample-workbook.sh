#!/usr/bin/env bash
# Regenerates docs/症状-疾病-方案.xlsx from its source, docs/source/症状-疾病-方案.tsv.
# Edit the TSV (tab-separated, first line the header, an empty line a blank
# sheet row), then run this script and commit both files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target corpus_gen >/dev/null
"$build/bench/corpus_gen" workbook "$root/docs/source/症状-疾病-方案.tsv" "$root/docs/症状-疾病-方案.xlsx"
echo "wrote $root/docs/症状-疾病-方案.xlsx"
