#!/usr/bin/env bash
# Regenerates the knowledge workbooks from their tab-separated sources:
# docs/症状-疾病-方案.xlsx from docs/source/症状-疾病-方案.tsv, and the
# package builder tests' workbook from backend/internal/knowledge/testdata/builder/knowledge.tsv.
# Edit a TSV (first line the header, an empty line a blank sheet row), then
# run this script and commit both files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target corpus_gen >/dev/null
gen="$build/internal/knowledge/corpus_gen"
"$gen" workbook "$root/docs/source/症状-疾病-方案.tsv" "$root/docs/症状-疾病-方案.xlsx"
echo "wrote $root/docs/症状-疾病-方案.xlsx"
testdata="$root/backend/internal/knowledge/testdata/builder"
"$gen" workbook "$testdata/knowledge.tsv" "$testdata/knowledge.xlsx"
echo "wrote $testdata/knowledge.xlsx"
