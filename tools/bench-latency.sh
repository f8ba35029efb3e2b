#!/usr/bin/env bash
# What a distant database costs a run: the built commands as an operator
# runs them, against a throwaway MariaDB reached directly or through
# tools/latency-proxy.py, which delays each direction by half the round trip.
# Figures only: nothing here passes or fails.
#
#   bench-latency.sh [CORPUS...]        CORPUS: sample, 10x or 100x
#                                       (default: sample 10x)
#
# For each corpus and each round trip of LATENCY_RTTS (milliseconds, default
# "0 1 10 30"; 0 is the server directly) it prints, per command: the
# statements the server answered for it (its general log, Connect, Quit and
# statement closes left out: each of the rest is one round trip), the wall
# time, and for a seeding run how long the scenario row stayed locked (from
# the seeding's first write to that row to its COMMIT, as the server logged
# them). "first" is a run on a synchronised schema with the back end's
# owner and nothing seeded; "repeat" the run after it, which changes
# nothing. SEED_BINARY_DIR names another build's directory to measure
# (another version of the commands); LATENCY_RUNS repeats each run and
# prints the median (default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=${SEED_BINARY_DIR:-$build}
if [ -z "${SEED_BINARY_DIR:-}" ]; then
  SEED_DEPS=none SEED_TARGETS="seed-pet-doctor pet-knowledge corpus_gen" BUILD_DIR="$build" \
    "$root/tools/build.sh" >/dev/null
fi
rtts=${LATENCY_RTTS:-0 1 10 30}
runs=${LATENCY_RUNS:-1}
corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(sample 10x)

work=$(mktemp -d -t bench-latency.XXXXXX)
proxy_pid=""
# shellcheck source=tools/mariadb.sh
source "$root/tools/mariadb.sh"
stop_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=""
  fi
}
trap 'stop_proxy; stop_mariadb; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
start_mariadb >/dev/null
server_port=$APP_DATABASE_PORT

admin() {
  /usr/bin/mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot -N -B "$@"
}
admin -e "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"

corpus_dir() {
  case "$1" in
    sample) echo "$root/docs" ;;
    *x)
      if [ ! -d "$work/$1" ]; then
        "$build/internal/knowledge/corpus_gen" synthetic "${1%x}" "$work/$1" >/dev/null
      fi
      echo "$work/$1"
      ;;
    *) echo "unknown corpus $1 (sample, 10x, 100x)" >&2; return 1 ;;
  esac
}

# A tree an operator runs from: backend/configs and the corpus as docs/.
make_tree() { # corpus-dir
  rm -rf "$work/tree"
  mkdir -p "$work/tree/backend"
  cp -r "$root/backend/configs" "$work/tree/backend/configs"
  ln -s "$1" "$work/tree/docs"
}

export APP_AUTH_JWT_SECRET=bench-latency-secret-0123456789
export APP_DATABASE_HOST=127.0.0.1

# The statements the server answered on the connections to database $1
# opened after thread $2; prints "count last-thread".
answered() {
  admin mysql -e "
    SELECT COUNT(*), COALESCE(MAX(thread_id), $2) FROM general_log
    WHERE thread_id > $2 AND command_type NOT IN ('Connect', 'Quit', 'Close stmt')
      AND thread_id IN (SELECT thread_id FROM general_log WHERE command_type = 'Connect'
                        AND argument LIKE '% on $1 using %')"
}

# Seconds from the seeding's first write to the scenario row to its COMMIT,
# on the connections opened after thread $1.
lock_hold() {
  admin mysql -e "
    SELECT COALESCE(ROUND(TIMESTAMPDIFF(MICROSECOND, w.t,
      (SELECT MIN(c.event_time) FROM general_log c WHERE c.thread_id = w.thread_id
         AND c.event_time >= w.t AND c.argument = 'COMMIT')) / 1e6, 2), '-')
    FROM (SELECT thread_id, MIN(event_time) AS t FROM general_log
          WHERE thread_id > $1 AND command_type IN ('Execute', 'Query')
            AND (argument LIKE 'INSERT INTO \`scenarios\`%' OR argument LIKE 'UPDATE \`scenarios\`%')
          GROUP BY thread_id ORDER BY t LIMIT 1) w"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-8s %-6s %-14s %12s %10s %10s\n' corpus rtt command "round trips" wall "row held"
for corpus in "${corpora[@]}"; do
  dir=$(corpus_dir "$corpus")
  make_tree "$dir"
  for rtt in $rtts; do
    stop_proxy
    port=$server_port
    if [ "$rtt" != 0 ]; then
      port=$(_mariadb_free_port)
      python3 "$root/tools/latency-proxy.py" --listen "$port" --to "$server_port" \
        --rtt-ms "$rtt" --lifetime 7200 --parent $$ >"$work/proxy.out" &
      proxy_pid=$!
      for _ in $(seq 1 100); do grep -q ready "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
    fi
    declare -A walls=() trips=() held=()
    for run in $(seq 1 "$runs"); do
      db="bench_${corpus}_${rtt}_${run}"
      admin -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db CHARACTER SET utf8mb4
                COLLATE utf8mb4_unicode_ci"
      export APP_DATABASE_NAME=$db APP_DATABASE_PORT=$server_port
      # The schema, then the back end's owner: not measured.
      (cd "$work/tree/backend" && "$bin/scripts/seed-pet-doctor/seed-pet-doctor" -env prod) \
        >/dev/null 2>&1 || true
      admin "$db" <"$root/tools/demo-owner.sql"
      last=$(admin mysql -e "SELECT COALESCE(MAX(thread_id), 0) FROM general_log")
      export APP_DATABASE_PORT=$port
      for command in first repeat plan status; do
        case $command in
          first | repeat) cmd=("$bin/scripts/seed-pet-doctor/seed-pet-doctor" -env prod) ;;
          *) cmd=("$bin/scripts/pet-knowledge/pet-knowledge" "$command" -env prod) ;;
        esac
        begin=$(date +%s.%N)
        (cd "$work/tree/backend" && "${cmd[@]}") >"$work/out" 2>&1 ||
          { echo "$command failed:" >&2; tail -5 "$work/out" >&2; exit 1; }
        end=$(date +%s.%N)
        read -r count next < <(answered "$db" "$last")
        hold="-"
        case $command in first | repeat) hold=$(lock_hold "$last") ;; esac
        last=$next
        walls[$command]+="$(echo "$end - $begin" | bc) "
        trips[$command]=$count
        held[$command]+="$hold "
      done
      admin -e "DROP DATABASE $db"
    done
    for command in first repeat plan status; do
      wall=$(tr ' ' '\n' <<<"${walls[$command]}" | grep . | median)
      hold=$(tr ' ' '\n' <<<"${held[$command]}" | grep . | median)
      printf '%-8s %-6s %-14s %12s %9.2fs %10s\n' "$corpus" "${rtt}ms" "$command" \
        "${trips[$command]}" "$wall" "$hold"
    done
    unset walls trips held
  done
  admin mysql -e "TRUNCATE TABLE general_log"
done
