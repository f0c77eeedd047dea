#!/bin/bash
# Hostile-load benchmark: starts a fresh kyreldb_server in a temporary
# directory and runs bench/kyrel_hostile against it (idle sockets beside
# active clients, failed logins beside an INSERT client, a reply-limited
# 2 GB join, a flood of connections that never log in beside clients that
# do, one READ user's many cursors beside another user, tables dropped and
# loaded again, a queue-like table's inserts and deletes, and one READ
# user's parallel large replies, each beside clients whose figures are
# reported alone and under it), then stops it.
# Traffic goes to loopback addresses only.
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
#   HOSTILE_SCENARIOS (default idle,logins,join,pending,cursors,reload,queue,
#   replies) the scenarios.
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
SCEN=${HOSTILE_SCENARIOS:-idle,logins,join,pending,cursors,reload,queue,replies}
BUILD=$(cd "$BUILD" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
SERVER=$BUILD/bin/kyreldb_server
LOAD=$BUILD/bin/kyrel_hostile
for f in "$SERVER" "$LOAD"; do
  [ -x "$f" ] || { echo "hostile_bench: $f not built" >&2; exit 1; }
done
DIR=$(mktemp -d /tmp/kyrel_hostile.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; fi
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
"$LOAD" --port "$PORT" --password "$PW" --seconds "$SECS" --idle "$IDLE" --scenario "$SCEN" \
  --pending "$PENDING" --cursor-rows "$CURSOR_ROWS" --cursor-conns "$CURSOR_CONNS" \
  --cursor-each "$CURSOR_EACH" --reload-rounds "$RELOAD_ROUNDS" --reload-rows "$RELOAD_ROWS" \
  --queue-rows "$QUEUE_ROWS" --queue-pairs "$QUEUE_PAIRS" --reply-rows "$REPLY_ROWS" \
  --reply-clients "$REPLY_CLIENTS" --server-pid "$PID"
