#!/usr/bin/env bash
# The tool against a 3-node multi-primary cluster (run as `tools/demo.sh
# --galera`): builds, starts a throwaway cluster on loopback (or uses the one
# that GALERA_PORTS and GALERA_SOCKETS describe, as tools/test.sh does),
# creates the default tenant and its administrator as the back end's own
# set-up would, seeds through nodes 1, 2 and 3 in turn, then through all
# three at the same moment, and shows what every node holds afterwards. Exits
# non-zero when a node holds anything but one scenario, one package and one SOP.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
SEED_TARGETS="seed-pet-doctor" BUILD_DIR="$build" "$root/tools/build.sh"

# shellcheck source=tools/galera.sh
source "$root/tools/galera.sh"
if [ -z "${GALERA_PORTS:-}" ] || [ -z "${GALERA_SOCKETS:-}" ]; then
  trap stop_galera EXIT
  trap 'exit 130' INT TERM
  start_galera
fi
read -r -a ports <<<"$GALERA_PORTS"
read -r -a sockets <<<"$GALERA_SOCKETS"

# A database of its own, made through node 1 (schema changes replicate).
name="seed_demo_$$_$RANDOM"
sql() { # node sql…
  local node=$1
  shift
  /usr/bin/mariadb --no-defaults --socket="${sockets[$((node - 1))]}" -uroot --batch \
    --skip-column-names "$name" -e "$*"
}
/usr/bin/mariadb --no-defaults --socket="${sockets[0]}" -uroot \
  -e "CREATE DATABASE \`$name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
export APP_DATABASE_NAME=$name
APP_AUTH_JWT_SECRET=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export APP_AUTH_JWT_SECRET
seed="$build/scripts/seed-pet-doctor/seed-pet-doctor"
logs=$(mktemp -d)
cleanup_demo() {
  /usr/bin/mariadb --no-defaults --socket="${sockets[0]}" -uroot \
    -e "DROP DATABASE IF EXISTS \`$name\`" 2>/dev/null || true
  rm -rf "$logs"
}
trap 'cleanup_demo; stop_galera' EXIT

run_through() { # node log
  (cd "$root/backend" && APP_DATABASE_PORT=${ports[$(($1 - 1))]} "$seed" -env prod >"$2" 2>&1)
}

# The first run synchronises the schema, then stops: the default tenant is
# the back end's to create, never the tool's.
status=0
run_through 1 "$logs/schema.log" || status=$?
if [ "$status" -ne 1 ] || ! grep -q 'find default tenant: record not found' "$logs/schema.log"; then
  cat "$logs/schema.log" >&2
  echo "the first run should have synchronised the schema and stopped at the missing tenant" >&2
  exit 1
fi
echo "node 1: schema synchronised (the run stops: no default tenant yet)" >&2

# The back end's set-up, through node 2: the default tenant, its
# administrator role, an active administrator and the membership.
sql 2 "
INSERT INTO tenants (created_at, updated_at, name, slug, status)
  VALUES (NOW(3), NOW(3), '默认租户', 'default', 'active');
SET @tenant = LAST_INSERT_ID();
INSERT INTO roles (created_at, updated_at, tenant_id, name, code, permissions)
  VALUES (NOW(3), NOW(3), @tenant, '管理员', 'admin', '[\"*\"]');
SET @role = LAST_INSERT_ID();
INSERT INTO users (created_at, updated_at, username, password_hash, display_name, status)
  VALUES (NOW(3), NOW(3), 'admin', '!', '管理员', 'active');
SET @user = LAST_INSERT_ID();
INSERT INTO tenant_members (created_at, updated_at, tenant_id, user_id, role_id, status)
  VALUES (NOW(3), NOW(3), @tenant, @user, @role, 'active');"
echo "node 2: default tenant and administrator created" >&2

for node in 1 2 3; do
  status=0
  run_through "$node" "$logs/seq$node.log" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$logs/seq$node.log" >&2
    exit 1
  fi
  echo "node $node: seeded (exit 0)" >&2
done

# Three runs at once: exactly one set of rows; a run that loses says so.
pids=()
for node in 1 2 3; do
  run_through "$node" "$logs/par$node.log" &
  pids+=($!)
done
for node in 1 2 3; do
  status=0
  wait "${pids[$((node - 1))]}" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "node $node, at the same time: seeded (exit 0)" >&2
  elif grep -q 'another run changed the same data first' "$logs/par$node.log"; then
    echo "node $node, at the same time: lost to another run, nothing kept (exit $status)" >&2
  else
    cat "$logs/par$node.log" >&2
    exit 1
  fi
done

summary() {
  sql "$1" "SET SESSION wsrep_sync_wait = 1;
    SELECT CONCAT('scenarios=', (SELECT COUNT(*) FROM scenarios),
      ' packages=', (SELECT COUNT(*) FROM script_packages),
      ' sops=', (SELECT COUNT(*) FROM sops),
      ' sop_nodes=', (SELECT COUNT(*) FROM sop_nodes),
      ' audit_logs=', (SELECT COUNT(*) FROM audit_logs),
      ' pending_outbox=', (SELECT COUNT(*) FROM multitable_outbox WHERE status = 'pending'))"
}
first=$(summary 1)
for node in 1 2 3; do
  got=$(summary "$node")
  echo "node $node holds: $got" >&2
  if [ "$got" != "$first" ]; then echo "node $node differs from node 1" >&2; exit 1; fi
done
case $first in
scenarios=1\ packages=1\ sops=1\ *) ;;
*) echo "expected one scenario, one package and one SOP" >&2; exit 1 ;;
esac
echo "scenario: $(sql 3 "SELECT CONCAT(name, ' (', industry, ', ', status, ')') FROM scenarios")" >&2
echo "SOP: $(sql 3 "SELECT GROUP_CONCAT(title ORDER BY position_y SEPARATOR ' → ') FROM sop_nodes")" >&2
