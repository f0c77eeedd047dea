#!/bin/bash
# Hostile-load benchmark: starts a fresh kyreldb_server in a temporary
# directory and runs bench/kyrel_hostile against it (idle sockets beside
# active clients, failed logins beside an INSERT client, a reply-limited
# 2 GB join, a flood of connections that never log in beside clients that
# do, one READ user's many cursors beside another user, tables dropped and
# loaded again, a queue-like table's inserts and deletes, one READ user's
# parallel large replies, a churning flood of connections not logged in from
# many local addresses beside newcomers, a READ user's long CALL beside an
# INSERT and a login, local guessers of the administrator's password beside
# its own login, and 16 connections of one READ user scanning a large table
# beside a client's primary-key SELECTs and fresh logins), each beside
# clients whose figures are reported alone and under it, then stops it.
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
#   HOSTILE_RELOAD_ROUNDS (default 1000) and HOSTILE_RELOAD_ROWS (default
#   50000) the drop-and-reload rounds and their rows,
#   HOSTILE_QUEUE_ROWS (default 70000) and HOSTILE_QUEUE_PAIRS (default
#   1000000) the queue's rows and its insert-and-delete pairs,
#   HOSTILE_REPLY_ROWS (default 160000, a reply of about 44 MiB) and
#   HOSTILE_REPLY_CLIENTS (default 16) the large replies read at once,
#   HOSTILE_SCANNERS (default 16) and HOSTILE_FLOOD_ROWS (default 5000000)
#   how many scanners read how large a table,
#   HOSTILE_FRAME_CONNS (default 2000) the connections announcing 8 MiB,
#   HOSTILE_SLOW_WRITERS (default 300) and HOSTILE_SLOW_MS (default 20) the
#   writers and the added time of each log sync of the slow-sync scenario,
#   HOSTILE_GUESSERS (default 16) the local guessers of the administrator's
#   password,
#   HOSTILE_SCENARIOS (default idle,logins,join,pending,cursors,reload,queue,
#   replies,router-frames,router-places,router-accepts,churn,slowsync,call,
#   guessers,scanners) the scenarios; guessers last on the first server, as
#   the administrator's logins stay slowed for a minute after it (scanners
#   run on a server of their own).
set -u
BUILD=${1:?usage: hostile_bench.sh <build dir> [seconds]}
SECS=${2:-${BENCH_SECONDS:-10}}
IDLE=${HOSTILE_IDLE:-10000}
PENDING=${HOSTILE_PENDING:-19000}
CURSOR_ROWS=${HOSTILE_CURSOR_ROWS:-200000}
CURSOR_CONNS=${HOSTILE_CURSOR_CONNS:-32}
CURSOR_EACH=${HOSTILE_CURSOR_EACH:-16}
FD_LIMIT=${HOSTILE_FD_LIMIT:-}
RELOAD_ROUNDS=${HOSTILE_RELOAD_ROUNDS:-1000}
RELOAD_ROWS=${HOSTILE_RELOAD_ROWS:-50000}
QUEUE_ROWS=${HOSTILE_QUEUE_ROWS:-70000}
QUEUE_PAIRS=${HOSTILE_QUEUE_PAIRS:-1000000}
REPLY_ROWS=${HOSTILE_REPLY_ROWS:-160000}
REPLY_CLIENTS=${HOSTILE_REPLY_CLIENTS:-16}
SCANNERS=${HOSTILE_SCANNERS:-16}
FLOOD_ROWS=${HOSTILE_FLOOD_ROWS:-5000000}
FRAME_CONNS=${HOSTILE_FRAME_CONNS:-2000}
SLOW_WRITERS=${HOSTILE_SLOW_WRITERS:-300}
SLOW_MS=${HOSTILE_SLOW_MS:-20}
GUESSERS=${HOSTILE_GUESSERS:-16}
SCEN=${HOSTILE_SCENARIOS:-idle,logins,join,pending,cursors,reload,queue,replies,router-frames,router-places,router-accepts,churn,slowsync,call,guessers,scanners}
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

# start_server CONFIG: a fresh server of its own data directory; PORT and PID.
start_server() {
  rm -rf "$DIR"/*
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '%b' "$1" > "$DIR/kyreldb.config"
  (cd "$DIR" && { [ -z "$FD_LIMIT" ] || ulimit -n "$FD_LIMIT"; } && \
    exec "$SERVER" --port "$PORT" > server.out 2>&1) &
  PID=$!
  for _ in $(seq 1 100); do
    grep -q listening "$DIR/server.out" 2>/dev/null && break
    kill -0 "$PID" 2>/dev/null || { echo "hostile_bench: server exited:" >&2; cat "$DIR/server.out" >&2; exit 1; }
    sleep 0.1
  done
  head -1 "$DIR/server.out"
  "$REPO/bench/first_login.py" "$PORT" lumen406 "$PW" || { echo "hostile_bench: first login failed" >&2; exit 1; }
}
# start_router: a router with its settings as shipped in front of the server;
# its users log in to the server as its administrator. router-places appends
# a setting and reloads. Sets RPID and ROUTER_ARGS.
ROUTER_ARGS=()
start_router() {
  local rport
  rport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$DIR/router"
  printf '%s\n' "LISTEN_HOST=127.0.0.1" "BACKEND main 127.0.0.1 $PORT" "DATABASE default main" \
    "DATABASE hostile main" "ADMIN admin router-pw admin $PW" "USER flooder flooder-pw admin $PW" \
    "GRANT flooder hostile READ" "USER other other-pw admin $PW" "GRANT other hostile READ" \
    > "$DIR/router/kyreldb_router.config"
  chmod 600 "$DIR/router/kyreldb_router.config"
  (cd "$DIR/router" && exec "$ROUTER" --config kyreldb_router.config --port "$rport" > router.out 2>&1) &
  RPID=$!
  for _ in $(seq 1 100); do
    grep -q listening "$DIR/router/router.out" 2>/dev/null && break
    kill -0 "$RPID" 2>/dev/null || { echo "hostile_bench: router exited:" >&2; cat "$DIR/router/router.out" >&2; exit 1; }
    sleep 0.1
  done
  head -1 "$DIR/router/router.out"
  ROUTER_ARGS=(--router-port "$rport" --router-pid "$RPID" --router-password router-pw
               --router-config "$DIR/router/kyreldb_router.config" --frame-conns "$FRAME_CONNS")
}
# start_slow_server: the slow-sync server, every log sync made SLOW_MS slower
# while the scenario writes the rule into its fault file. Sets SLOW_ARGS, or
# takes slowsync out of OTHERS when the fault library is not built.
SLOW_ARGS=()
start_slow_server() {
  local shim=$BUILD/lib/libkyrel_fault_shim.so slow_port
  if [ ! -f "$shim" ]; then
    echo "hostile_bench: $shim not built: no slowsync" >&2
    OTHERS=$(echo ",$OTHERS," | sed 's/,slowsync,/,/; s/^,//; s/,$//')
    return
  fi
  mkdir -p "$DIR/slow"
  : > "$DIR/slow/faults"
  printf 'WAL_SYNC_EVERY=1\nCOMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\n' \
    > "$DIR/slow/kyreldb.config"
  slow_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$DIR/slow" && LD_PRELOAD="$shim" KYREL_FAULT_FILE="$DIR/slow/faults" \
    exec "$SERVER" --port "$slow_port" > server.out 2>&1) &
  SLOW_PID=$!
  for _ in $(seq 1 100); do
    grep -q listening "$DIR/slow/server.out" 2>/dev/null && break
    sleep 0.1
  done
  "$REPO/bench/first_login.py" "$slow_port" lumen406 "$PW" || { echo "hostile_bench: slow server login failed" >&2; exit 1; }
  SLOW_ARGS=(--slow-port "$slow_port" --slow-pid "$SLOW_PID" --fault-file "$DIR/slow/faults"
             --slow-writers "$SLOW_WRITERS" --slow-ms "$SLOW_MS")
}
stop_server() {
  if [ -n "$RPID" ]; then kill "$RPID" 2>/dev/null; wait "$RPID" 2>/dev/null; RPID=; ROUTER_ARGS=(); fi
  if [ -n "$SLOW_PID" ]; then kill "$SLOW_PID" 2>/dev/null; wait "$SLOW_PID" 2>/dev/null; SLOW_PID=; SLOW_ARGS=(); fi
  kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=
}
run_load() { # run_load SCENARIOS
  "$LOAD" --port "$PORT" --password "$PW" --seconds "$SECS" --idle "$IDLE" --scenario "$1" \
    --pending "$PENDING" --cursor-rows "$CURSOR_ROWS" --cursor-conns "$CURSOR_CONNS" \
    --cursor-each "$CURSOR_EACH" --reload-rounds "$RELOAD_ROUNDS" --reload-rows "$RELOAD_ROWS" \
    --queue-rows "$QUEUE_ROWS" --queue-pairs "$QUEUE_PAIRS" --reply-rows "$REPLY_ROWS" \
    --reply-clients "$REPLY_CLIENTS" --scanners "$SCANNERS" --flood-rows "$FLOOD_ROWS" --server-pid "$PID" \
    --guessers "$GUESSERS" "${ROUTER_ARGS[@]}" "${SLOW_ARGS[@]}"
}
PW=bench-pw
STATUS=0
# The idle and flood sockets never log in: the login time-out must outlast
# the run, so that only the server's share per address bounds them. A memory
# limit of 256 MiB is one the cursor flood can reach in a few seconds.
OTHERS=$(echo "$SCEN" | tr ',' '\n' | grep -vx scanners | paste -sd, -)
if [ -n "$OTHERS" ]; then
  start_server 'COMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\nLOGIN_TIMEOUT_SECONDS=3600\nMEMORY_LIMIT_MB=256\n'
  if [[ ",$OTHERS," == *,router-* ]]; then start_router; fi
  if [[ ",$OTHERS," == *,slowsync,* ]]; then start_slow_server; fi
  run_load "$OTHERS" || STATUS=1
  stop_server
fi
# The scanners read a table of FLOOD_ROWS rows: a server of its own, with
# room for it.
if echo "$SCEN" | tr ',' '\n' | grep -qx scanners; then
  start_server 'COMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\nMEMORY_LIMIT_MB=12288\n'
  run_load scanners || STATUS=1
  stop_server
fi
exit "$STATUS"
