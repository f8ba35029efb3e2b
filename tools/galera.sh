#!/usr/bin/env bash
# Throwaway 3-node MariaDB Galera cluster on 127.0.0.1 for the cluster tests,
# the cluster demo and the cluster benchmark.
#
# Source this file, then call start_galera; it exports
#   APP_DATABASE_HOST/PORT/NAME/USER/PASSWORD  node 1, for the tool and tests
#   GALERA_PORTS    the client ports of nodes 1, 2 and 3, space-separated
#   GALERA_PIDS     the server process ids of nodes 1, 2 and 3
#   GALERA_SOCKETS  the nodes' unix sockets (root logins, for scripts)
#   GALERA_DIR      the data directory of the whole cluster
# and stop_galera (for example from an EXIT trap) stops the nodes by process
# id and removes the directory. galera_sql N SQL runs SQL as root on node N.
#
# Run as a command, `tools/galera.sh run CMD [ARG…]` starts a cluster, runs
# CMD with those variables set and stops the cluster on every way out.
#
# Each node is `mariadbd` with the Galera provider of Debian's galera-4.
# Node 1 bootstraps the cluster; nodes 2 and 3 start with an empty data
# directory and receive node 1's data by an rsync state transfer, one after
# the other. Ports: four per node (client, group communication, incremental
# and full state transfer), chosen free at start.

galera_dir=""
galera_base=""

_galera_provider=${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

_galera_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A base port B for which B+1..3, B+11..13, B+21..23 and B+31..33 are free.
_galera_free_base() {
  local base off ok
  for _ in $(seq 1 50); do
    # Below the kernel's range of ephemeral ports (32768 and up), which
    # outgoing connections may take at any moment.
    base=$(( 10000 + (RANDOM % 220) * 100 ))
    ok=1
    for off in 1 2 3 11 12 13 21 22 23 31 32 33; do
      _galera_port_free $((base + off)) || { ok=0; break; }
    done
    if [ $ok = 1 ]; then echo "$base"; return 0; fi
  done
  return 1
}

galera_sql() { # node sql
  /usr/bin/mariadb --no-defaults --socket="$galera_dir/n$1/sock" -uroot -N -B -e "$2"
}

_galera_status() { # node variable
  galera_sql "$1" "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

_galera_start_node() { # node [extra mariadbd options]
  local i=$1 n
  shift
  n=$galera_dir/n$i
  # A temporary directory of its own (see tools/mariadb.sh).
  mkdir -p "$n/data" "$n/tmp"
  chmod 755 "$galera_dir" "$n"
  # The joiner's state transfer script starts an rsync daemon, which root
  # starts as the account "nobody": an empty joiner data directory must
  # belong to it, and every parent directory must be traversable.
  if [ "$(id -u)" = 0 ] && [ -z "$(ls -A "$n/data")" ]; then chown nobody "$n/data"; fi
  local b=$galera_base
  /usr/sbin/mariadbd --no-defaults --user="$(id -un)" --datadir="$n/data" \
    --bind-address=127.0.0.1 --port=$((b + i)) --socket="$n/sock" \
    --pid-file="$n/mysqld.pid" --log-error="$n/error.log" --skip-name-resolve --tmpdir="$n/tmp" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-log-file-size=16M --innodb-buffer-pool-size=128M \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$_galera_provider" --wsrep-cluster-name=seed-test \
    --wsrep-cluster-address="gcomm://127.0.0.1:$((b + 11)),127.0.0.1:$((b + 12)),127.0.0.1:$((b + 13))" \
    --wsrep-node-name="node$i" --wsrep-node-address="127.0.0.1:$((b + 10 + i))" \
    --wsrep-node-incoming-address="127.0.0.1:$((b + i))" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$((b + 10 + i));ist.recv_addr=127.0.0.1:$((b + 20 + i));gcache.size=32M" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$((b + 30 + i))" \
    "$@" >>"$n/stdout.log" 2>&1 &
  echo $! >"$n/pid"
}

_galera_wait_synced() { # node
  local i=0 pid
  pid=$(cat "$galera_dir/n$1/pid")
  while :; do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 30 "$galera_dir/n$1/error.log" >&2
      echo "galera: node $1 exited" >&2
      return 1
    fi
    if [ "$(_galera_status "$1" wsrep_ready)" = ON ] &&
      [ "$(_galera_status "$1" wsrep_local_state_comment)" = Synced ]; then
      return 0
    fi
    i=$((i + 1))
    if [ $i -ge 600 ]; then
      echo "galera: node $1 not synced after 120s (see $galera_dir/n$1/error.log)" >&2
      return 1
    fi
    sleep 0.2
  done
}

# Waits until every node is synced in a cluster of three again, for example
# after nodes were stopped with SIGSTOP and resumed.
galera_wait_cluster() {
  local i
  for i in 1 2 3; do _galera_wait_synced "$i" || return 1; done
  for i in 1 2 3; do
    local j=0
    until [ "$(_galera_status "$i" wsrep_cluster_size)" = 3 ]; do
      j=$((j + 1))
      if [ $j -ge 600 ]; then echo "galera: node $i not in a cluster of 3" >&2; return 1; fi
      sleep 0.2
    done
  done
}

# Makes a new data directory, picks free ports and starts the three nodes;
# false when a node does not come up.
_galera_start_nodes() {
  galera_dir=$(mktemp -d /tmp/gal.XXXXXX)
  galera_base=$(_galera_free_base) || { echo "galera: no free ports" >&2; return 1; }
  mkdir -p "$galera_dir/n1/data" "$galera_dir/n1/tmp"
  /usr/bin/mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$galera_dir/n1/data" \
    --tmpdir="$galera_dir/n1/tmp" --skip-test-db --auth-root-authentication-method=socket --innodb-log-file-size=16M \
    >"$galera_dir/n1/install.log" 2>&1 || { cat "$galera_dir/n1/install.log" >&2; return 1; }
  _galera_start_node 1 --wsrep-new-cluster
  _galera_wait_synced 1 || return 1
  _galera_start_node 2
  _galera_wait_synced 2 || return 1
  _galera_start_node 3
  _galera_wait_synced 3 || return 1
  galera_wait_cluster
}

start_galera() {
  if [ ! -f "$_galera_provider" ]; then
    echo "galera: $_galera_provider missing (apt-get install galera-4)" >&2
    return 1
  fi
  command -v rsync >/dev/null || { echo "galera: rsync missing (apt-get install rsync)" >&2; return 1; }
  local t0=$SECONDS attempt
  # A port found free may be taken before a node binds it (by another
  # server started on this machine meanwhile): start afresh on other ports.
  for attempt in 1 2 3; do
    if _galera_start_nodes; then break; fi
    stop_galera
    if [ $attempt = 3 ]; then return 1; fi
    echo "galera: starting on other ports" >&2
  done

  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  # Account statements and DDL replicate to every node. The test account
  # may create scratch databases, so it gets every privilege on this
  # throwaway cluster.
  galera_sql 1 "CREATE DATABASE \`seed_pet_doctor\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
    CREATE USER 'seed'@'127.0.0.1' IDENTIFIED BY '$password';
    GRANT ALL PRIVILEGES ON *.* TO 'seed'@'127.0.0.1' WITH GRANT OPTION;" || return 1
  export APP_DATABASE_HOST=127.0.0.1
  export APP_DATABASE_PORT=$((galera_base + 1))
  export APP_DATABASE_NAME=seed_pet_doctor
  export APP_DATABASE_USER=seed
  export APP_DATABASE_PASSWORD="$password"
  export GALERA_DIR="$galera_dir"
  export GALERA_PORTS="$((galera_base + 1)) $((galera_base + 2)) $((galera_base + 3))"
  export GALERA_PIDS="$(cat "$galera_dir/n1/pid") $(cat "$galera_dir/n2/pid") $(cat "$galera_dir/n3/pid")"
  export GALERA_SOCKETS="$galera_dir/n1/sock $galera_dir/n2/sock $galera_dir/n3/sock"
  echo "galera: 3 nodes on 127.0.0.1 ports $GALERA_PORTS (pids $GALERA_PIDS), $((SECONDS - t0))s" >&2
}

stop_galera() {
  local i pid j
  if [ -n "$galera_dir" ]; then
    # Node 3 first: the bootstrap node leaves last.
    for i in 3 2 1; do
      [ -f "$galera_dir/n$i/pid" ] || continue
      pid=$(cat "$galera_dir/n$i/pid")
      # A node left stopped by a test would never see the signal.
      kill -CONT "$pid" 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || continue
      j=0
      while kill -0 "$pid" 2>/dev/null && [ $j -lt 300 ]; do
        sleep 0.1
        j=$((j + 1))
      done
      kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$galera_dir"
  fi
  galera_dir=""
  galera_base=""
}

# As a command: run CMD against a fresh cluster.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "${1:-}" != run ] || [ $# -lt 2 ]; then
    echo "usage: $0 run CMD [ARG…]  (or source it and call start_galera / stop_galera)" >&2
    exit 2
  fi
  shift
  trap stop_galera EXIT
  trap 'exit 130' INT TERM
  start_galera
  status=0
  "$@" || status=$?
  exit "$status"
fi
