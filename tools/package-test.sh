#!/usr/bin/env bash
# The Debian package of the build in $1, as an operator gets it: built by
# tools/package.sh from the binaries already built, unpacked into a scratch
# root with dpkg-deb -x (no maintainer scripts to run, and no root needed),
# and its commands run from there with nothing of the build on their way:
# -version, -h, and pet-knowledge export on the knowledge files the package
# ships, which must print what the build's own command prints.
set -euo pipefail
export LC_ALL=C.UTF-8
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# --lintian or --quick, passed on to package.sh.
checks=("${@:2}")
deb=$(BUILD_DIR="$build" "$root/tools/package.sh" --no-build "${checks[@]}" "$scratch/out")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$deb")" = "seed-pet-doctor_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package file $deb"

# Runtime dependencies only, among them the database client and the C++
# library, each installed here (the commands run below).
depends=$(dpkg-deb -f "$deb" Depends)
for want in libc6 libstdc++6 libmariadb3; do
  [[ ", $depends" == *", $want "* ]] || fail "Depends lacks $want: $depends"
done
[[ $depends != *-dev* ]] || fail "Depends names a development package: $depends"
for p in $(echo "$depends" | tr -s ',|' '\n' | sed 's/(.*//; s/ //g' | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    fail "dependency $p is not installed"
done

dest=$scratch/root
dpkg-deb -x "$deb" "$dest"
for f in usr/bin/seed-pet-doctor usr/bin/pet-knowledge \
  usr/share/man/man1/seed-pet-doctor.1.gz usr/share/man/man1/pet-knowledge.1.gz \
  usr/share/bash-completion/completions/seed-pet-doctor \
  usr/share/bash-completion/completions/pet-knowledge \
  usr/share/doc/seed-pet-doctor/copyright usr/share/doc/seed-pet-doctor/README.md.gz \
  usr/share/doc/seed-pet-doctor/changelog.gz \
  usr/share/seed-pet-doctor/backend/configs/config.yml \
  usr/share/seed-pet-doctor/docs/症状-疾病-方案.xlsx; do
  [ -f "$dest/$f" ] || fail "missing /$f"
done

# The installed commands, with a bare environment.
run() { env -i PATH="$dest/usr/bin:/usr/bin:/bin" HOME="$scratch" "$@"; }
for command in seed-pet-doctor pet-knowledge; do
  got=$(run "$command" -version) || fail "$command -version: status $?"
  [[ $got == "$command $version"* ]] || fail "$command -version printed: $got"
done
run seed-pet-doctor -h 2>"$scratch/seed-help" >/dev/null || fail "seed-pet-doctor -h: status $?"
grep -q '^  -version$' "$scratch/seed-help" || fail "seed-pet-doctor -h: $(cat "$scratch/seed-help")"
run pet-knowledge -h >"$scratch/help" || fail "pet-knowledge -h: status $?"
grep -q '^Usage: pet-knowledge <command>' "$scratch/help" || fail "pet-knowledge -h: $(cat "$scratch/help")"

# export from the shipped tree, with its default paths.
(cd "$dest/usr/share/seed-pet-doctor/backend" && run pet-knowledge export) >"$scratch/installed.json" ||
  fail "installed pet-knowledge export: status $?"
(cd "$root/backend" && "$build/scripts/pet-knowledge/pet-knowledge" export) >"$scratch/built.json"
cmp -s "$scratch/installed.json" "$scratch/built.json" ||
  fail "the installed export differs from the build's"
[ -s "$scratch/installed.json" ] || fail "installed export printed nothing"

# The installed man pages render without a warning.
for page in "$dest"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

exit $failed
