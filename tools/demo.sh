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
BUILD_DIR="$build" "$root/tools/build.sh"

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

# What the database holds now, read back from it. Every summary query is
# here.
summary() {
  local scenario sop package
  scenario=$(sql -N -e "SELECT s.id FROM scenarios s JOIN tenants t ON t.id = s.tenant_id
    WHERE t.slug = 'default' AND s.name = '宠物医生问诊问药' ORDER BY s.id LIMIT 1")
  sop=$(sql -N -e "SELECT id FROM sops WHERE scenario_id = $scenario ORDER BY id LIMIT 1")
  package=$(sql -N -e "SELECT id FROM script_packages WHERE scenario_id = $scenario")

  echo
  echo "Scenario"
  sql --table -e "SELECT id, name, industry, role_name, visibility, status, created_at, updated_at
    FROM scenarios WHERE id = $scenario"
  echo "Input fields"
  sql --table -e "SELECT sort_order AS pos, field_key, field_name, field_type, source_path
    FROM scenario_fields WHERE scenario_id = $scenario ORDER BY sort_order, id"
  echo "Rules"
  sql --table -e "SELECT rule_key, name, priority, status FROM scenario_rules
    WHERE scenario_id = $scenario ORDER BY id"
  echo "SOP"
  sql --table -e "SELECT name, status, start_node_key FROM sops WHERE id = $sop"
  sql -N -e "WITH RECURSIVE chain AS (
      SELECT n.node_key, n.title, 0 AS depth FROM sops s
      JOIN sop_nodes n ON n.sop_id = s.id AND n.node_key = s.start_node_key WHERE s.id = $sop
      UNION ALL
      SELECT n.node_key, n.title, c.depth + 1 FROM chain c
      JOIN sop_edges e ON e.sop_id = $sop AND e.source_node_key = c.node_key
      JOIN sop_nodes n ON n.sop_id = $sop AND n.node_key = e.target_node_key
      WHERE c.depth < 50)
    SELECT CONCAT('  ', GROUP_CONCAT(title ORDER BY depth SEPARATOR ' -> ')) FROM chain"
  echo "Script package"
  sql --table -e "SELECT name, status, start_stage_key, created_at, updated_at
    FROM script_packages WHERE id = $package"
  sql --table -e "SELECT st.sort_order AS pos, st.stage_key, st.name, COUNT(sc.id) AS scripts
    FROM package_stages st LEFT JOIN stage_scripts sc ON sc.stage_id = st.id
    WHERE st.package_id = $package GROUP BY st.id ORDER BY st.sort_order, st.id"
  echo "Rows per table"
  local tables query=""
  tables=$(sql -N -e "SELECT TABLE_NAME FROM information_schema.TABLES
    WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME")
  for t in $tables; do
    [ -n "$query" ] && query+=" UNION ALL "
    query+="SELECT '$t' AS table_name, COUNT(*) AS row_count FROM \`$t\`"
  done
  sql --table -e "$query"
  echo "Audit log and outbox"
  sql --table -e "SELECT l.id, l.action, l.resource, l.resource_id, l.payload,
      o.status AS outbox, o.dedupe_key
    FROM audit_logs l LEFT JOIN multitable_outbox o ON o.audit_log_id = l.id ORDER BY l.id"
}
summary
