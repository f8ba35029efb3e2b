#!/usr/bin/env bash
# describe.cmake against source trees made here: a tree without git history
# (an unpacked tarball) has no commit; a checkout has git describe's name,
# marked when it has changes; a tree inside some other checkout has none.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/describe.cmake
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

commit_of() {  # the Commit() text describe.cmake writes for the tree in $1
  cmake -DSOURCE_DIR="$1" -DVERSION=9.8.7 -DOUT="$scratch/out.cc" -P "$script"
  grep -q 'Release() { return "9.8.7"; }' "$scratch/out.cc" || echo "no release"
  sed -n 's/.*Commit() { return "\(.*\)"; }.*/\1/p' "$scratch/out.cc"
}
expect() {  # expect WANT TREE LABEL
  local got
  got=$(commit_of "$2")
  if [ "$got" != "$1" ]; then
    echo "FAIL: $3: got \"$got\", want \"$1\"" >&2
    failed=1
  fi
}

mkdir "$scratch/tarball"
expect "" "$scratch/tarball" "tree without git"

repo=$scratch/repo
git init -q "$repo"
git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
git -C "$repo" -c user.name=t -c user.email=t@t tag -a -m release v9.8.7
echo x >"$repo/file"
git -C "$repo" add file
expect "v9.8.7-dirty" "$repo" "checkout with a staged change"
git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m two
hash=$(git -C "$repo" rev-parse --short HEAD)
expect "v9.8.7-1-g$hash" "$repo" "a commit after the tag"
mkdir "$repo/unpacked"
expect "" "$repo/unpacked" "tree inside another checkout"

# The file is rewritten only when its text changes: an unchanged tree
# leaves it, and what depends on it, alone.
commit_of "$repo" >/dev/null
touch -d '2000-01-01' "$scratch/out.cc"
commit_of "$repo" >/dev/null
[ "$(stat -c %Y "$scratch/out.cc")" = "$(date -d '2000-01-01' +%s)" ] ||
  { echo "FAIL: an unchanged text was rewritten" >&2; failed=1; }
exit $failed
