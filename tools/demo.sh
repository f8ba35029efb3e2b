#!/usr/bin/env bash
# The tool's main job on a fresh machine: installs what is missing, builds,
# starts a throwaway MariaDB and runs seed-pet-doctor from the back end's
# source tree (backend/, with the knowledge files in ../docs) against it.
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
BUILD_DIR="$build" "$root/tools/build.sh"

# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
trap stop_mariadb EXIT
trap 'exit 130' INT TERM
start_mariadb

# A secret made for this run only; it is never written to a file.
APP_AUTH_JWT_SECRET=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export APP_AUTH_JWT_SECRET

cd "$root/backend"
status=0
"$build/scripts/seed-pet-doctor/seed-pet-doctor" "$@" || status=$?
echo "seed-pet-doctor exited with status $status" >&2
if [ "$status" -eq 0 ]; then
  echo "tables in $APP_DATABASE_NAME:" >&2
  /usr/bin/mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot --batch --skip-column-names \
    -e "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$APP_DATABASE_NAME' ORDER BY TABLE_NAME" |
    paste -sd' ' >&2
fi
exit "$status"
