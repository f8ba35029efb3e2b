#!/usr/bin/env bash
# Builds the Debian package of both commands from the build in BUILD_DIR
# (default build/, the optimised one):
#
#   tools/package.sh [--no-build] [--lintian] [--quick] [OUT_DIR]
#
# It holds /usr/bin/seed-pet-doctor and /usr/bin/pet-knowledge (stripped),
# their man pages and bash completions as the build generated them, the
# README, the copyright file and changelog, the example SQL of a trial
# database's owner (examples/demo-owner.sql), the configuration in
# /etc/seed-pet-doctor (backend/configs/, secrets empty, conffiles: an
# upgrade keeps the operator's edits) pointing seed.knowledge_dir at the
# knowledge files in /usr/share/seed-pet-doctor/docs, so that the commands
# run from any directory. Runtime dependencies come from the shared
# libraries the binaries link (dpkg-shlibdeps).
#
# --no-build takes the build as it is (the package test runs after the
# build); --lintian checks the package with lintian, which must report no
# error; --quick compresses with gzip -1 instead of xz, for a package that
# is tested and thrown away (the sanitizer build's binaries take xz minutes).
# Prints the path of the .deb (OUT_DIR, default BUILD_DIR/package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
build_first=yes
lintian_check=no
compression=(-Zxz)
out=
for arg in "$@"; do
  case $arg in
    --no-build) build_first=no ;;
    --lintian) lintian_check=yes ;;
    --quick) compression=(-Zgzip -z1) ;;
    -*) echo "usage: $0 [--no-build] [--lintian] [--quick] [OUT_DIR]" >&2; exit 2 ;;
    *) out=$arg ;;
  esac
done
out=${out:-$build/package}

if [ "$build_first" = yes ]; then
  "$root/install-deps.sh"
  if [ ! -f "$build/build.ninja" ]; then BUILD_DIR="$build" "$root/tools/build.sh"; fi
  cmake --build "$build" -t seed-pet-doctor pet-knowledge docs >&2
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
if [ -z "$version" ]; then
  echo "no project version in $build/CMakeCache.txt" >&2
  exit 1
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
doc=$stage/usr/share/doc/seed-pet-doctor
share=$stage/usr/share/seed-pet-doctor

for command in seed-pet-doctor pet-knowledge; do
  binary=$build/scripts/$command/$command
  install -D -m 0755 "$binary" "$stage/usr/bin/$command"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$stage/usr/bin/$command"
  install -D -m 0644 "$build/share/man/man1/$command.1" "$stage/usr/share/man/man1/$command.1"
  gzip -9n "$stage/usr/share/man/man1/$command.1"
  install -D -m 0644 "$build/share/bash-completion/completions/$command" \
    "$stage/usr/share/bash-completion/completions/$command"
done

install -D -m 0644 "$root/README.md" "$doc/README.md"
gzip -9n "$doc/README.md"
install -D -m 0644 "$root/tools/debian/copyright" "$doc/copyright"
# A changelog of the one version, dated by the commit it was built from.
date=$(git -C "$root" log -1 --format=%aD 2>/dev/null || date -R)
printf 'seed-pet-doctor (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$(sed -n 's/^Maintainer: //p' "$root/tools/debian/control.in")" "$date" \
  >"$work/changelog"
install -D -m 0644 "$work/changelog" "$doc/changelog"
gzip -9n "$doc/changelog"
if [ -s "$root/tools/debian/lintian-overrides" ]; then
  install -D -m 0644 "$root/tools/debian/lintian-overrides" \
    "$stage/usr/share/lintian/overrides/seed-pet-doctor"
fi

install -D -m 0644 "$root/tools/demo-owner.sql" "$doc/examples/demo-owner.sql"

etc=$stage/etc/seed-pet-doctor
for f in "$root"/backend/configs/*.yml; do
  install -D -m 0644 "$f" "$etc/$(basename "$f")"
done
# Installed, the knowledge files are not at ../docs of wherever a job
# starts.
sed -i 's|^seed:$|seed:\n  # The folder of the eight knowledge files (-docs and the file options win).\n  knowledge_dir: /usr/share/seed-pet-doctor/docs|' \
  "$etc/config.yml"
grep -q '^  knowledge_dir: ' "$etc/config.yml" || {
  echo "config.yml has no seed section for knowledge_dir" >&2
  exit 1
}
for f in "$root"/docs/*.json "$root"/docs/*.xlsx; do
  install -D -m 0644 "$f" "$share/docs/$(basename "$f")"
done

# dpkg-shlibdeps reads the package's name from a debian/control.
mkdir -p "$work/src/debian"
printf 'Source: seed-pet-doctor\n\nPackage: seed-pet-doctor\nArchitecture: any\n' \
  >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$stage/usr/bin/seed-pet-doctor" \
  -e"$stage/usr/bin/pet-knowledge" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

size=$(du -sk --apparent-size "$stage" | cut -f1)
mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$root/tools/debian/control.in" >"$stage/DEBIAN/control"
# Conffiles have their digests in the conffiles database, not in md5sums.
(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
  sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
# The configuration is the operator's: dpkg keeps edits on upgrade and
# removes the files on purge.
(cd "$stage" && find etc -type f -printf '/%p\n' | sort) >"$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums" "$stage/DEBIAN/conffiles"
find "$stage" -type d -exec chmod 0755 {} +

deb=$out/seed-pet-doctor_${version}_${arch}.deb
dpkg-deb --root-owner-group "${compression[@]}" --build "$stage" "$deb" >/dev/null
if [ "$lintian_check" = yes ]; then
  # Errors fail; warnings are shown. Overrides with their reasons are in
  # tools/debian/lintian-overrides.
  lintian --fail-on error "$deb" >&2
fi
echo "$deb"
