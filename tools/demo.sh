#!/usr/bin/env bash
# The tool's main job on a fresh machine: installs what is missing, builds,
# and seeds the pet-doctor scenario twice from the back end's source tree
# (backend/, knowledge files in ../docs), then prints what the database
# holds. It uses the server that APP_DATABASE_NAME (with _HOST, _PORT,
# _USER, _PASSWORD) names when set, and otherwise starts a throwaway
# MariaDB that it stops again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
# Against a 3-node cluster instead of one server: tools/demo.sh --galera
# (or SEED_DEMO_GALERA=1).
if [ "${1:-}" = --galera ]; then
  shift
  SEED_DEMO_GALERA=1
fi
if [ "${SEED_DEMO_GALERA:-0}" = 1 ]; then exec "$root/tools/demo-galera.sh" "$@"; fi
# Only the two commands, and only what they need installed.
SEED_DEPS=demo SEED_TARGETS="seed-pet-doctor pet-knowledge" BUILD_DIR="$build" "$root/tools/build.sh"

if [ -n "${APP_DATABASE_NAME:-}" ]; then
  : "${APP_DATABASE_HOST:=127.0.0.1}" "${APP_DATABASE_PORT:=3306}" "${APP_DATABASE_USER:?}"
  export APP_DATABASE_HOST APP_DATABASE_PORT
  echo "using the server at $APP_DATABASE_HOST:$APP_DATABASE_PORT, database $APP_DATABASE_NAME" >&2
else
  # shellcheck source=tools/mariadb.sh
  source "$root/tools/mariadb.sh"
  trap stop_mariadb EXIT
  trap 'exit 130' INT TERM
  start_mariadb
fi

# A secret made for this run only; it is never written to a file.
APP_AUTH_JWT_SECRET=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export APP_AUTH_JWT_SECRET

# SQL against the seeded database; the password travels in the
# environment, never on the command line.
sql() {
  MYSQL_PWD="${APP_DATABASE_PASSWORD:-}" /usr/bin/mariadb --no-defaults --protocol=TCP \
    -h "$APP_DATABASE_HOST" -P "$APP_DATABASE_PORT" -u "$APP_DATABASE_USER" \
    --default-character-set=utf8mb4 "$APP_DATABASE_NAME" "$@"
}

seed() {
  (cd "$root/backend" && "$build/scripts/seed-pet-doctor/seed-pet-doctor" "$@")
}

# The back end's own set-up makes the default tenant and its administrator
# after its first schema synchronisation; the seed tool never creates them.
# On a database that has no tables yet, one run of the tool synchronises
# the schema and then stops, as it must, at the missing tenant.
has_tenant=$(sql -N -e "SELECT COUNT(*) FROM information_schema.TABLES
  WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'tenants'")
if [ "$has_tenant" = 0 ]; then
  echo "== first synchronisation of an empty database (the default tenant does not exist yet)" >&2
  status=0
  first=$(seed "$@" 2>&1) || status=$?
  if [ "$status" -ne 1 ] || [[ "$first" != *"find default tenant: record not found"* ]]; then
    printf '%s\n' "$first" >&2
    echo "unexpected: the first run ended with status $status" >&2
    exit 1
  fi
  echo "   schema synchronised; stopped as expected: find default tenant: record not found" >&2
fi
echo "== the back end's set-up: default tenant and its administrator (tools/demo-owner.sql)" >&2
sql <"$root/tools/demo-owner.sql"

for run in 1 2; do
  echo "== seed-pet-doctor, run $run" >&2
  seed "$@"
done

# What the database holds now, read back by the operator's read-only
# commands: a plan of a third run (nothing to change, exit status 0) and the
# status summary.
knowledge() {
  (cd "$root/backend" && "$build/scripts/pet-knowledge/pet-knowledge" "$@")
}
echo "== pet-knowledge plan: what a third run would change" >&2
status=0
knowledge plan "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "unexpected: the plan after two runs ended with status $status" >&2
  exit 1
fi
echo "== pet-knowledge status" >&2
knowledge status
