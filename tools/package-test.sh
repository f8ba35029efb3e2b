#!/usr/bin/env bash
# The Debian package of the build in $1, as an operator gets it: built by
# tools/package.sh from the binaries already built, installed with dpkg into
# a scratch root (its own dpkg database; conffiles listed and purged without
# a trace), and its commands run from there with nothing of the build on
# their way: -version, -h, pet-knowledge export on the knowledge files the
# package ships, which must print what the build's own command prints, and,
# given a database (APP_DATABASE_*), plan, the seed command and status from
# / with the configuration of /etc/seed-pet-doctor alone (the scratch root's
# /etc laid over the machine's in a mount namespace of their own; root
# only) and -docs.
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

# The configuration is the operator's to edit: conffiles, secrets empty.
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
want_conffiles=$'/etc/seed-pet-doctor/config.prod.yml\n/etc/seed-pet-doctor/config.test.yml\n/etc/seed-pet-doctor/config.yml'
[ "$conffiles" = "$want_conffiles" ] || fail "conffiles: $conffiles"

dest=$scratch/root
# dpkg's database of the scratch root; the shared libraries are the
# machine's (checked above), so dependencies are not looked for there.
mkdir -p "$dest/var/lib/dpkg/info" "$dest/var/lib/dpkg/updates"
touch "$dest/var/lib/dpkg/status" "$dest/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$dest" --force-not-root --force-depends --force-script-chrootless "$@"; }
dpkg_root -i "$deb" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
for f in usr/bin/seed-pet-doctor usr/bin/pet-knowledge \
  usr/share/man/man1/seed-pet-doctor.1.gz usr/share/man/man1/pet-knowledge.1.gz \
  usr/share/bash-completion/completions/seed-pet-doctor \
  usr/share/bash-completion/completions/pet-knowledge \
  usr/share/doc/seed-pet-doctor/copyright usr/share/doc/seed-pet-doctor/README.md.gz \
  usr/share/doc/seed-pet-doctor/changelog.gz \
  usr/share/doc/seed-pet-doctor/examples/demo-owner.sql \
  etc/seed-pet-doctor/config.yml etc/seed-pet-doctor/config.test.yml \
  etc/seed-pet-doctor/config.prod.yml \
  usr/share/seed-pet-doctor/docs/症状-疾病-方案.xlsx; do
  [ -f "$dest/$f" ] || fail "missing /$f"
done
grep -q '^  password: ""$' "$dest/etc/seed-pet-doctor/config.yml" ||
  fail "/etc/seed-pet-doctor/config.yml holds a database password"
grep -q '^  jwt_secret: ""$' "$dest/etc/seed-pet-doctor/config.yml" ||
  fail "/etc/seed-pet-doctor/config.yml holds a token secret"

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

# export from anywhere, with the shipped knowledge files named by -docs.
(cd / && run pet-knowledge export -docs "$dest/usr/share/seed-pet-doctor/docs") \
  >"$scratch/installed.json" || fail "installed pet-knowledge export: status $?"
(cd "$root/backend" && "$build/scripts/pet-knowledge/pet-knowledge" export) >"$scratch/built.json"
cmp -s "$scratch/installed.json" "$scratch/built.json" ||
  fail "the installed export differs from the build's"
[ -s "$scratch/installed.json" ] || fail "installed export printed nothing"

# The installed man pages render without a warning.
for page in "$dest"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# plan, the seed command and status from /, against a scratch database,
# with the installed /etc/seed-pet-doctor and -docs: first without the
# default tenant (the run says what makes it), then with the package's
# example owner applied.
database_test() {
  local db=pkgtest_$$ client
  client=(mariadb -h "$APP_DATABASE_HOST" -P "$APP_DATABASE_PORT" -u "$APP_DATABASE_USER" \
    "-p$APP_DATABASE_PASSWORD")
  "${client[@]}" -e "CREATE DATABASE $db" || { fail "create database $db"; return; }
  # In a mount namespace of its own, the scratch root's /etc over the
  # machine's: the commands see /etc/seed-pet-doctor as installed.
  cat >"$scratch/installed.sh" <<'EOF_INSTALLED'
set -u
mount -t overlay overlay -o "lowerdir=$DEST/etc:/etc" /etc || exit 99
cd /
docs=$DEST/usr/share/seed-pet-doctor/docs
step() { # name command...: its status, standard output and error in $SCRATCH/NAME.*
  local name=$1
  shift
  env -i PATH="$DEST/usr/bin:/usr/bin:/bin" HOME="$SCRATCH" APP_DATABASE_HOST="$APP_DATABASE_HOST" \
    APP_DATABASE_PORT="$APP_DATABASE_PORT" APP_DATABASE_NAME="$DB" \
    APP_DATABASE_USER="$APP_DATABASE_USER" APP_DATABASE_PASSWORD="$APP_DATABASE_PASSWORD" \
    APP_AUTH_JWT_SECRET=0123456789abcdef0123 "$@" >"$SCRATCH/$name.out" 2>"$SCRATCH/$name.err"
  echo $? >"$SCRATCH/$name.status"
}
step plan-no-owner pet-knowledge plan -docs "$docs"
step seed-no-owner seed-pet-doctor -docs "$docs"
mariadb -h "$APP_DATABASE_HOST" -P "$APP_DATABASE_PORT" -u "$APP_DATABASE_USER" \
  "-p$APP_DATABASE_PASSWORD" "$DB" <"$DEST/usr/share/doc/seed-pet-doctor/examples/demo-owner.sql" || exit 98
step plan pet-knowledge plan -docs "$docs" -out "$SCRATCH/reviewed.json"
step seed seed-pet-doctor -docs "$docs" -plan "$SCRATCH/reviewed.json"
step plan-again pet-knowledge plan -docs "$docs"
step status pet-knowledge status
EOF_INSTALLED
  local status=0
  DEST=$dest SCRATCH=$scratch DB=$db unshare --mount bash "$scratch/installed.sh" || status=$?
  "${client[@]}" -e "DROP DATABASE $db" || fail "drop database $db"
  [ $status -eq 0 ] || { fail "the installed commands could not be run from / (status $status)"; return; }
  expect() { # name status pattern: the step's status, and the pattern in its output
    local got
    got=$(cat "$scratch/$1.status")
    [ "$got" = "$2" ] || fail "$1: status $got, want $2: $(cat "$scratch/$1.out" "$scratch/$1.err")"
    grep -q -- "$3" "$scratch/$1.out" || fail "$1: no \"$3\" in: $(cat "$scratch/$1.out")"
  }
  expect plan-no-owner 1 'The seeding would fail and be rolled back: find default tenant: record not found'
  expect seed-no-owner 1 'examples/demo-owner.sql'
  grep -q stacktrace "$scratch/seed-no-owner.out" && fail "seed-no-owner: a call stack for an expected step"
  expect plan 3 "saved the plan to $scratch/reviewed.json; apply it with: seed-pet-doctor -plan $scratch/reviewed.json"
  expect seed 0 'pet doctor scenario is ready'
  expect seed 0 '"changes": "scenario 1 created; '
  expect plan-again 0 'Nothing to change.'
  expect status 0 'package   宠物问诊问药话术包 (active)'
}
if [ -n "${APP_DATABASE_NAME:-}" ] && [ "$(id -u)" -eq 0 ]; then
  database_test
elif [ "${SEED_TEST_REQUIRE_DB:-}" = 1 ]; then
  fail "the installed commands need a database (APP_DATABASE_*) and root for their run from /"
else
  echo "skipped the installed commands' run against a database: no APP_DATABASE_* or not root" >&2
fi

# Purged, the package leaves nothing behind in the scratch root but dpkg's
# own database.
dpkg_root --purge seed-pet-doctor >"$scratch/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$scratch/dpkg.log")"
left=$(cd "$dest" && find . -mindepth 1 -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*' \
  -not -path ./var/lib -not -path ./var | sort)
[ -z "$left" ] || fail "left after dpkg --purge: $left"

exit $failed
