# Throwaway MariaDB server for the tests and the demo. Source this file, then
# call start_mariadb [MODE]; MODE is the server's global sql_mode: "mysql8"
# (MySQL 8.0's default, strict; the default) or "lax" (empty, as a server
# configured to truncate and store zero dates would be). It exports APP_DATABASE_* for the tool and the tests and
# MARIADB_ADMIN_* for scripts that need the server's root account. Call
# stop_mariadb (for example from an EXIT trap) to stop it by process id and
# remove its data directory.

mariadb_base=""
mariadb_pid=""

_mariadb_free_port() {
  local port
  for _ in $(seq 1 50); do
    # Below the kernel's range of ephemeral ports (32768 and up), which
    # outgoing connections may take at any moment.
    port=$(( 10000 + RANDOM % 22000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# MySQL 8.0's default sql_mode.
mariadb_mysql8_mode="ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"

start_mariadb() {
  local mode=${1:-mysql8} sql_mode
  case "$mode" in
    mysql8) sql_mode=$mariadb_mysql8_mode ;;
    lax) sql_mode="" ;;
    *) echo "start_mariadb: unknown mode $mode (mysql8 or lax)" >&2; return 1 ;;
  esac
  local sbin=/usr/sbin bin=/usr/bin
  mariadb_base=$(mktemp -d /tmp/mdb.XXXXXX)
  local sock="$mariadb_base/s.sock" port attempt i
  # A temporary directory of its own: a server deletes every "#sql*" file
  # in its temporary directory when it starts, including the internal
  # temporary tables of any other server sharing /tmp mid-query.
  mkdir -p "$mariadb_base/data" "$mariadb_base/tmp"
  "$bin/mariadb-install-db" --no-defaults --user="$(id -un)" --datadir="$mariadb_base/data" \
    --tmpdir="$mariadb_base/tmp" --skip-test-db --auth-root-authentication-method=socket --innodb-log-file-size=16M \
    >"$mariadb_base/install.log" 2>&1 || { cat "$mariadb_base/install.log" >&2; return 1; }
  # A port found free may be taken before the server binds it (by another
  # server started on this machine meanwhile): then try another one.
  for attempt in 1 2 3; do
    port=$(_mariadb_free_port)
    "$sbin/mariadbd" --no-defaults --user="$(id -un)" --datadir="$mariadb_base/data" \
      --bind-address=127.0.0.1 --port="$port" --socket="$sock" --tmpdir="$mariadb_base/tmp" \
      --pid-file="$mariadb_base/mysqld.pid" --log-error="$mariadb_base/error.log" \
      --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-log-file-size=16M --sql-mode="$sql_mode" >/dev/null 2>&1 &
    mariadb_pid=$!
    i=0
    until "$bin/mariadb-admin" --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; do
      if ! kill -0 "$mariadb_pid" 2>/dev/null; then
        mariadb_pid=""
        break
      fi
      i=$((i + 1))
      if [ $i -ge 600 ]; then echo "mariadb did not start" >&2; return 1; fi
      sleep 0.1
    done
    if [ -n "$mariadb_pid" ]; then break; fi
    if [ $attempt = 3 ]; then cat "$mariadb_base/error.log" >&2; return 1; fi
    echo "mariadb: port $port could not be used; trying another" >&2
  done
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  # The test account may create scratch databases, so it gets every privilege
  # on this throwaway server.
  "$bin/mariadb" --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE \`seed_pet_doctor\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'seed'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'seed'@'127.0.0.1' WITH GRANT OPTION;
SQL
  export APP_DATABASE_HOST=127.0.0.1
  export APP_DATABASE_PORT="$port"
  export APP_DATABASE_NAME=seed_pet_doctor
  export APP_DATABASE_USER=seed
  export APP_DATABASE_PASSWORD="$password"
  export MARIADB_SOCKET="$sock"
  echo "mariadb: started on 127.0.0.1:$port (pid $mariadb_pid, sql_mode $mode)" >&2
}

stop_mariadb() {
  if [ -n "$mariadb_pid" ] && kill -0 "$mariadb_pid" 2>/dev/null; then
    kill "$mariadb_pid" 2>/dev/null || true
    local i=0
    while kill -0 "$mariadb_pid" 2>/dev/null && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -9 "$mariadb_pid" 2>/dev/null || true
  fi
  mariadb_pid=""
  if [ -n "$mariadb_base" ]; then rm -rf "$mariadb_base"; fi
  mariadb_base=""
}
