#!/usr/bin/env bash
# Whole-run time of seed-pet-doctor on one server and through node 1 of a
# 3-node cluster, for the sample corpus and a synthetic corpus of 100 times
# its size: the first seeding of a database and later runs over it (median
# of three), with the statements and SELECTs one run sends. Then what a
# causal read costs on a cluster node (causal_reads_bench, on node 2).
# Figures only: nothing here passes or fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root/backend" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target seed-pet-doctor corpus_gen causal_reads_bench >/dev/null

work=$(mktemp -d -t galera-bench.XXXXXX)
# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
# shellcheck source=tools/galera.sh
source "$root/tools/galera.sh"
trap 'stop_mariadb; stop_galera; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

"$build/internal/knowledge/corpus_gen" synthetic 100 "$work/x100" >/dev/null
# An operator's tree per corpus: backend/configs and docs beside it.
for corpus in sample x100; do
  mkdir -p "$work/tree-$corpus/backend"
  cp -r "$root/backend/configs" "$work/tree-$corpus/backend/"
done
ln -s "$root/docs" "$work/tree-sample/docs"
ln -s "$work/x100" "$work/tree-x100/docs"

start_mariadb
one=("$APP_DATABASE_PORT" "$APP_DATABASE_USER" "$APP_DATABASE_PASSWORD" "$MARIADB_SOCKET")
start_galera
read -r -a gports <<<"$GALERA_PORTS"
read -r -a gsockets <<<"$GALERA_SOCKETS"
cluster=("${gports[0]}" "$APP_DATABASE_USER" "$APP_DATABASE_PASSWORD" "${gsockets[0]}")
APP_AUTH_JWT_SECRET=$(head -c 32 /dev/urandom | base64 | tr -d '/+=')
export APP_AUTH_JWT_SECRET

now() { date +%s.%N; }
root_sql() { # socket database sql
  /usr/bin/mariadb --no-defaults --socket="$1" -uroot --batch --skip-column-names "$2" -e "$3"
}
# The server's counters of statements received and of SELECTs run (a
# prepared SELECT counts as one too): "questions selects".
counters() { # socket
  root_sql "$1" "" "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
    WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_SELECT') ORDER BY VARIABLE_NAME DESC" | paste -sd' '
}

# target label, port user password socket, corpus tree
bench() {
  local label=$1 port=$2 user=$3 pass=$4 sock=$5 tree=$6 corpus=$7
  local name="bench_${corpus}_$RANDOM"
  root_sql "$sock" "" "CREATE DATABASE \`$name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
  run() {
    (cd "$tree/backend" && APP_DATABASE_PORT=$port APP_DATABASE_USER=$user \
      APP_DATABASE_PASSWORD=$pass APP_DATABASE_NAME=$name \
      "$build/scripts/seed-pet-doctor/seed-pet-doctor" -env prod >"$work/run.log" 2>&1)
  }
  # The schema first: the run stops at the missing default tenant.
  run || true
  root_sql "$sock" "$name" "
    INSERT INTO tenants (created_at, updated_at, name, slug, status)
      VALUES (NOW(3), NOW(3), 'default', 'default', 'active');
    SET @t = LAST_INSERT_ID();
    INSERT INTO roles (created_at, updated_at, tenant_id, name, code, permissions)
      VALUES (NOW(3), NOW(3), @t, 'admin', 'admin', '[]');
    SET @r = LAST_INSERT_ID();
    INSERT INTO users (created_at, updated_at, username, password_hash, display_name, status)
      VALUES (NOW(3), NOW(3), 'admin', '!', 'admin', 'active');
    SET @u = LAST_INSERT_ID();
    INSERT INTO tenant_members (created_at, updated_at, tenant_id, user_id, role_id, status)
      VALUES (NOW(3), NOW(3), @t, @u, @r, 'active');"
  local t0 t1 q1 q2 s1 s2 repeats=()
  t0=$(now)
  run || { cat "$work/run.log" >&2; return 1; }
  t1=$(now)
  # Later runs over the seeded database, three times: the median is shown.
  for _ in 1 2 3; do
    local a b
    read -r q1 s1 < <(counters "$sock")
    a=$(now)
    run || { cat "$work/run.log" >&2; return 1; }
    b=$(now)
    read -r q2 s2 < <(counters "$sock")
    repeats+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }')")
  done
  local median
  median=$(printf '%s\n' "${repeats[@]}" | sort -n | sed -n 2p)
  # Each counter read counts itself once as a statement and as a SELECT.
  awk -v l="$label" -v c="$corpus" -v a="$t0" -v b="$t1" -v m="$median" \
    -v q=$((q2 - q1 - 1)) -v n=$((s2 - s1 - 1)) 'BEGIN {
    printf "%-14s %-6s first run %6.2f s  later run %6.2f s  statements %6d  SELECTs %4d\n",
      l, c, b - a, m, q, n }'
  root_sql "$sock" "" "DROP DATABASE \`$name\`"
}

for corpus in sample x100; do
  tree=$work/tree-$corpus
  bench "one server" "${one[@]}" "$tree" "$corpus"
  bench "3-node cluster" "${cluster[@]}" "$tree" "$corpus"
done

APP_DATABASE_PORT=${gports[1]} "$build/bench/causal_reads_bench"
