#!/bin/bash
# Hostile-load benchmark: starts a fresh kyreldb_server in a temporary
# directory and runs bench/kyrel_hostile against it (idle sockets beside
# active clients, failed logins beside an INSERT client, a reply-limited
# 2 GB join, a flood of connections that never log in beside clients that
# do, one READ user's many cursors beside another user, a churning flood of
# connections not logged in from many local addresses beside newcomers, a
# READ user's long CALL beside an INSERT and a login, and local guessers of
# the administrator's password beside its own login), then stops it.
# For the router scenarios (router-frames: connections announcing 8 MiB
# frames; router-places: one user taking the router's places; router-accepts:
# a connect flood against the server and the router) a kyreldb_router_macos
# is started in front of the server, with its settings as shipped. For
# writers on slow syncs (slowsync) a second server is started with
# WAL_SYNC_EVERY=1 and the fault library slowing its log syncs (when the
# library is built). Traffic goes to loopback addresses only.
# Usage: bench/hostile_bench.sh <build dir> [seconds-per-phase]
#   HOSTILE_IDLE (default 10000) sets the number of idle sockets,
#   HOSTILE_PENDING (default 19000) the sockets the flood keeps open,
#   HOSTILE_CURSOR_ROWS (default 200000) the rows the cursors read,
#   HOSTILE_CURSOR_CONNS (default 32) and HOSTILE_CURSOR_EACH (default 16)
#   how many connections open how many cursors each,
#   HOSTILE_FD_LIMIT (default: inherited) the server's limit of open files,
#   which sets how many connections it takes (for a smaller flood),
#   HOSTILE_FRAME_CONNS (default 2000) the connections announcing 8 MiB,
#   HOSTILE_SLOW_WRITERS (default 300) and HOSTILE_SLOW_MS (default 20) the
#   writers and the added time of each log sync of the slow-sync scenario,
#   HOSTILE_GUESSERS (default 16) the local guessers of the administrator's
#   password,
#   HOSTILE_SCENARIOS (default idle,logins,join,pending,cursors,router-frames,
#   router-places,router-accepts,churn,slowsync,call,guessers) the scenarios;
#   guessers last, as the administrator's logins stay slowed for a minute
#   after it.
set -u
BUILD=${1:?usage: hostile_bench.sh <build dir> [seconds]}
SECS=${2:-${BENCH_SECONDS:-10}}
IDLE=${HOSTILE_IDLE:-10000}
PENDING=${HOSTILE_PENDING:-19000}
CURSOR_ROWS=${HOSTILE_CURSOR_ROWS:-200000}
CURSOR_CONNS=${HOSTILE_CURSOR_CONNS:-32}
CURSOR_EACH=${HOSTILE_CURSOR_EACH:-16}
FD_LIMIT=${HOSTILE_FD_LIMIT:-}
FRAME_CONNS=${HOSTILE_FRAME_CONNS:-2000}
SLOW_WRITERS=${HOSTILE_SLOW_WRITERS:-300}
SLOW_MS=${HOSTILE_SLOW_MS:-20}
GUESSERS=${HOSTILE_GUESSERS:-16}
SCEN=${HOSTILE_SCENARIOS:-idle,logins,join,pending,cursors,router-frames,router-places,router-accepts,churn,slowsync,call,guessers}
BUILD=$(cd "$BUILD" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
SERVER=$BUILD/bin/kyreldb_server
ROUTER=$BUILD/bin/kyreldb_router_macos
LOAD=$BUILD/bin/kyrel_hostile
for f in "$SERVER" "$LOAD" "$ROUTER"; do
  [ -x "$f" ] || { echo "hostile_bench: $f not built" >&2; exit 1; }
done
DIR=$(mktemp -d /tmp/kyrel_hostile.XXXXXX)
PID=
RPID=
SLOW_PID=
cleanup() {
  for p in $RPID $PID $SLOW_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The idle and flood sockets never log in: the login time-out must outlast
# the run, so that only the server's share per address bounds them. A memory
# limit of 256 MiB is one the cursor flood can reach in a few seconds.
printf 'COMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\nLOGIN_TIMEOUT_SECONDS=3600\nMEMORY_LIMIT_MB=256\n' \
  > "$DIR/kyreldb.config"
(cd "$DIR" && { [ -z "$FD_LIMIT" ] || ulimit -n "$FD_LIMIT"; } && \
  exec "$SERVER" --port "$PORT" > server.out 2>&1) &
PID=$!
for _ in $(seq 1 100); do
  grep -q listening "$DIR/server.out" 2>/dev/null && break
  kill -0 "$PID" 2>/dev/null || { echo "hostile_bench: server exited:" >&2; cat "$DIR/server.out" >&2; exit 1; }
  sleep 0.1
done
head -1 "$DIR/server.out"
PW=bench-pw
"$REPO/bench/first_login.py" "$PORT" lumen406 "$PW" || { echo "hostile_bench: first login failed" >&2; exit 1; }
ROUTER_ARGS=()
if [[ ",$SCEN," == *,router-* ]]; then
  # The router's own settings as shipped; its users log in to the server as
  # its administrator. router-places appends a setting and reloads.
  RPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$DIR/router"
  printf '%s\n' "LISTEN_HOST=127.0.0.1" "BACKEND main 127.0.0.1 $PORT" "DATABASE default main" \
    "DATABASE hostile main" "ADMIN admin router-pw admin $PW" "USER flooder flooder-pw admin $PW" \
    "GRANT flooder hostile READ" "USER other other-pw admin $PW" "GRANT other hostile READ" \
    > "$DIR/router/kyreldb_router.config"
  chmod 600 "$DIR/router/kyreldb_router.config"
  (cd "$DIR/router" && exec "$ROUTER" --config kyreldb_router.config --port "$RPORT" > router.out 2>&1) &
  RPID=$!
  for _ in $(seq 1 100); do
    grep -q listening "$DIR/router/router.out" 2>/dev/null && break
    kill -0 "$RPID" 2>/dev/null || { echo "hostile_bench: router exited:" >&2; cat "$DIR/router/router.out" >&2; exit 1; }
    sleep 0.1
  done
  head -1 "$DIR/router/router.out"
  ROUTER_ARGS=(--router-port "$RPORT" --router-pid "$RPID" --router-password router-pw
               --router-config "$DIR/router/kyreldb_router.config" --frame-conns "$FRAME_CONNS")
fi

# The slow-sync server: every log sync made SLOW_MS slower while the
# scenario writes the rule into its fault file.
SLOW_ARGS=()
SHIM=$BUILD/lib/libkyrel_fault_shim.so
if [[ ,$SCEN, == *,slowsync,* ]]; then
  if [ ! -f "$SHIM" ]; then
    echo "hostile_bench: $SHIM not built: no slowsync" >&2
    SCEN=$(echo ",$SCEN," | sed 's/,slowsync,/,/; s/^,//; s/,$//')
  else
    mkdir -p "$DIR/slow"
    : > "$DIR/slow/faults"
    printf 'WAL_SYNC_EVERY=1\nCOMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\n' \
      > "$DIR/slow/kyreldb.config"
    SLOW_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    (cd "$DIR/slow" && LD_PRELOAD="$SHIM" KYREL_FAULT_FILE="$DIR/slow/faults" \
      exec "$SERVER" --port "$SLOW_PORT" > server.out 2>&1) &
    SLOW_PID=$!
    for _ in $(seq 1 100); do
      grep -q listening "$DIR/slow/server.out" 2>/dev/null && break
      sleep 0.1
    done
    "$REPO/bench/first_login.py" "$SLOW_PORT" lumen406 "$PW" || { echo "hostile_bench: slow server login failed" >&2; exit 1; }
    SLOW_ARGS=(--slow-port "$SLOW_PORT" --slow-pid "$SLOW_PID" --fault-file "$DIR/slow/faults"
               --slow-writers "$SLOW_WRITERS" --slow-ms "$SLOW_MS")
  fi
fi
"$LOAD" --port "$PORT" --password "$PW" --seconds "$SECS" --idle "$IDLE" --scenario "$SCEN" \
  --pending "$PENDING" --cursor-rows "$CURSOR_ROWS" --cursor-conns "$CURSOR_CONNS" \
  --cursor-each "$CURSOR_EACH" --server-pid "$PID" --guessers "$GUESSERS" "${ROUTER_ARGS[@]}" \
  "${SLOW_ARGS[@]}"
