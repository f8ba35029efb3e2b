#!/usr/bin/env bash
# The man pages and bash completions the build in $1 generated from the
# commands' option tables:
#   - man renders each page without a warning;
#   - each page documents every option the command's usage listing shows;
#   - completion offers what the commands accept (a table of command lines
#     and the words offered for their last word).
set -euo pipefail
export LC_ALL=C.UTF-8
build=$(cd "$1" && pwd)
man_dir=$build/share/man/man1
completions=$build/share/bash-completion/completions
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for page in "$man_dir"/seed-pet-doctor.1 "$man_dir"/pet-knowledge.1; do
  [ -f "$page" ] || { fail "missing $page"; continue; }
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# Every option of a usage listing is on the page, as the page writes it.
options_of() { sed -n 's/^  -\([a-z-]*\).*/\1/p'; }
check_page() {
  local page=$1
  shift
  local option
  for option in $("$@" 2>&1 | options_of); do
    needle=$(printf '\\fB\\-%s\\fR' "$(printf '%s' "$option" | sed 's/-/\\-/g')")
    grep -qF -- "$needle" "$page" || fail "$page lacks -$option ($*)"
  done
}
check_page "$man_dir/seed-pet-doctor.1" "$build/scripts/seed-pet-doctor/seed-pet-doctor" -h
for sub in export check plan status; do
  check_page "$man_dir/pet-knowledge.1" "$build/scripts/pet-knowledge/pet-knowledge" "$sub" -h
done

# Completion: runs the command's completion function for the words given,
# the last being the one completed, and prints what it offers, sorted.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/dir"
touch "$scratch/a.json"
complete_line() {
  local command=$1
  shift
  bash --norc --noprofile -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    fn=$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")
    "$fn"
    if [ ${#COMPREPLY[@]} -gt 0 ]; then printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "; fi' _ "$completions/$command" "$command" "$@"
}
while IFS='|' read -r words want; do
  [ -n "$words" ] || continue
  read -r -a argv <<<"$words"
  # A trailing blank in the table means an empty word to complete.
  [[ $words == *" " ]] && argv+=("")
  got=$(complete_line "${argv[@]}")
  [ "$got" = "$want" ] || fail "completing \"$words\": got \"$got\", want \"$want\""
done <<EOF_CASES
pet-knowledge |-version check export plan status workbook 
pet-knowledge pl|plan 
pet-knowledge plan -fo|-format 
pet-knowledge plan -format |json text 
pet-knowledge check -format |gcc json sarif text 
pet-knowledge check --format s|sarif 
pet-knowledge status -format |json text 
pet-knowledge export -docs $scratch/d|$scratch/dir 
pet-knowledge plan -docs $scratch/d|$scratch/dir 
seed-pet-doctor -docs $scratch/d|$scratch/dir 
pet-knowledge check -s|-script-file -small-ask-script-file -small-category-file -strict 
pet-knowledge status -script|
pet-knowledge export -classification-file $scratch/a|$scratch/a.json 
pet-knowledge check -html $scratch/d|$scratch/dir 
pet-knowledge check -docs $scratch/d|$scratch/dir 
pet-knowledge workbook -o $scratch/d|$scratch/dir 
pet-knowledge nope -|
seed-pet-doctor -env p|prod 
seed-pet-doctor -con|-config-dir -confirm-script-file 
seed-pet-doctor --config-dir $scratch/|$scratch/dir 
seed-pet-doctor -ver|-version 
seed-pet-doctor -env prod -knowledge-file $scratch/a|$scratch/a.json 
EOF_CASES

exit $failed
