#!/bin/bash
# `make bench`: measures KyrelDB against fresh kyreldb_servers in temporary
# directories (for all but the single-row INSERT modes: COMMIT_GROUP_WAIT_MS=0,
# auto-vacuum off, a memory limit of 12 GiB so that no pressure checkpoint
# runs) with bench/kyrel_load, then the
# same workloads against a throwaway PostgreSQL cluster (bench/pg_compare.sh,
# skipped with one line when PostgreSQL is not installed), and prints one
# Markdown table for the writes, one for the reads and one for the earlier
# workloads, with both systems' figures, their ratio and the goals.
#
# The servers, one after another (R = BENCH_ROWS, B = BENCH_BIG_ROWS):
#   0. single-row INSERT at 1, 8, 32 and 128 clients on two servers of their
#      own: one as shipped (no configuration file: auto-tuned), one with
#      WAL_SYNC_EVERY=1 (every answer durable). With PostgreSQL's runs at
#      synchronous_commit=on and off, the table sets them side by side in
#      three modes: as shipped (KyrelDB's defaults against on), durable
#      (WAL_SYNC_EVERY=1 against on) and relaxed (KyrelDB's defaults against
#      off). Beside each rate: the server's CPU time and context switches
#      per request over the middle half of the run (from /proc);
#   1. the other rate and query workloads of kyrel_load's main mode (R-row
#      tables), then the primary-key map passing 2^19 entries, then the
#      primary-key SELECT of 100,000 rows again at 32 and 128 clients;
#   1a. single-row INSERT from 1 client on a server of its own, directly and
#      through a kyreldb_router_macos in front of it (its settings as
#      shipped), twice each in turn; beside the router's rate the router's
#      CPU time and context switches per request;
#   2. resident memory per row (R rows of 3 short columns, then one index);
#      kill -9 and start-up (everything still in the log), then a clean stop
#      and start-up;
#   3. the longest write while an ALTER checkpoints an R-row table beside 8
#      writers;
#   4. B rows loaded, a clean stop and start-up, CREATE INDEX on B rows and
#      the B-row reads;
#   5. (after the tables, with a table of its own) B rows loaded, kill -9
#      and start-up.
# Start-up is the time from the server's exec to "listening" in its output
# and to the first answered login.
#
# Ratios are KyrelDB's speed over PostgreSQL's: above 1, KyrelDB is faster
# (for rates KyrelDB's rate over PostgreSQL's, for times PostgreSQL's time
# over KyrelDB's, for memory PostgreSQL's bytes over KyrelDB's). PostgreSQL
# runs every workload under both -M simple and -M prepared, and the faster of
# the two counts. The figures come from one run on whatever else the machine
# is doing: read the ratios as those of one run.
#
# Usage: bench/run_bench.sh <build dir> [seconds-per-workload]
#   BENCH_SECONDS (default 10)  length of each timed workload, and the most
#                               time the timed runs of one query take
#   BENCH_QUERIES (default 3)   up to 100 x this many timed runs per query
#   BENCH_ROWS (default 1000000), BENCH_BIG_ROWS (default 5000000)
#   BENCH_QUICK=1               100,000 and 500,000 rows, 2 s per workload
#                               (a few minutes; the explicit settings win)
# The full run took 16 minutes on 8 cores shared with other work (load
# average about 25: KyrelDB 8 minutes, PostgreSQL 7, the build 1); the quick
# one 4-5 minutes.
set -u
BUILD=${1:?usage: run_bench.sh <build dir> [seconds]}
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  : "${BENCH_SECONDS:=2}" "${BENCH_ROWS:=100000}" "${BENCH_BIG_ROWS:=500000}"
fi
SECS=${2:-${BENCH_SECONDS:-10}}
QUERIES=${BENCH_QUERIES:-3}
ROWS=${BENCH_ROWS:-1000000}
BIG_ROWS=${BENCH_BIG_ROWS:-5000000}
export BENCH_ROWS=$ROWS BENCH_BIG_ROWS=$BIG_ROWS
CLIENTS=8
INSERT_CLIENTS=1,8,32,128
BUILD=$(cd "$BUILD" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
SERVER=$BUILD/bin/kyreldb_server
LOAD=$BUILD/bin/kyrel_load
for f in "$SERVER" "$LOAD"; do
  [ -x "$f" ] || { echo "run_bench: $f not built" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kyrel_bench.XXXXXX)
OUT=$WORK/results.txt
: >"$OUT"
DIR=
PID=
PORT=
PW=bench-pw
STATUS=0
stop_server() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=; fi
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
    2>/dev/null || echo $((30000 + RANDOM % 20000))
}
# start_server NAME: starts the server of $DIR on a new port and waits until
# it answers; the start-up line goes into the results as startup-NAME.
start_server() {
  local t0
  PORT=$(free_port)
  rm -f "$DIR/server.out"
  t0=$(date +%s%N)
  (cd "$DIR" && exec "$SERVER" --port "$PORT" > server.out 2>&1) &
  PID=$!
  if ! "$LOAD" --mode startup --port "$PORT" --password "$PW" --name "$1" --since "$t0" \
       --server-out "$DIR/server.out" --server-pid "$PID" | tee -a "$OUT" | grep 's to first reply'; then
    echo "run_bench: the server did not start:" >&2
    cat "$DIR/server.out" >&2
    exit 1
  fi
}
# new_server N [CONFIG]: a fresh data directory and server (CONFIG is its
# kyreldb.config, the bench's settings by default); the first login.
new_server() {
  DIR=$WORK/server$1
  mkdir -p "$DIR"
  printf '%b' "${2-COMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=16\nAUTO_VACUUM=OFF\nMEMORY_LIMIT_MB=12288\n}" \
    > "$DIR/kyreldb.config"
  PW=lumen406
  start_server "fresh-$1"
  PW=bench-pw
  # The default administrator must change its password before anything else.
  "$REPO/bench/first_login.py" "$PORT" lumen406 "$PW" || { echo "run_bench: first login failed" >&2; exit 1; }
}
# clean_stop NAME: SIGTERM and the wait for the exit, timed.
clean_stop() {
  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$PID"; wait "$PID" 2>/dev/null; PID=
  t1=$(date +%s%N)
  awk -v n="$1" -v d=$((t1 - t0)) 'BEGIN { printf "kyreldb stop-%s 1 clients: %.3f s to exit\n", n, d / 1e9 }' | tee -a "$OUT"
}
kill_9() { kill -KILL "$PID"; wait "$PID" 2>/dev/null; PID=; }
load() { # load ARGS...: kyrel_load against the running server
  "$LOAD" --port "$PORT" --password "$PW" --seconds "$SECS" --queries "$QUERIES" \
    --rows "$ROWS" --big-rows "$BIG_ROWS" "$@" 2>&1 | tee -a "$OUT"
  [ "${PIPESTATUS[0]}" = 0 ] || STATUS=1
}

for m in "shipped:no configuration file (auto-tuned)" durable:WAL_SYNC_EVERY=1; do
  echo "== KyrelDB: single-row INSERT, $INSERT_CLIENTS clients, $SECS s each, ${m%%:*}: ${m#*:}"
  conf=${m#*:}; [ "${m%%:*}" = shipped ] && conf=
  new_server "insert-${m%%:*}" "$conf${conf:+\n}"
  head -1 "$DIR/server.out"
  load --only insert --insert-clients "$INSERT_CLIENTS" --suffix "-${m%%:*}" --server-pid "$PID"
  stop_server; rm -rf "$DIR"
done

echo "== KyrelDB: $CLIENTS clients, $SECS s per workload, $ROWS and $BIG_ROWS rows"
new_server 1
head -1 "$DIR/server.out"
load --clients "$CLIENTS" --skip insert --server-pid "$PID"
echo "== KyrelDB: primary-key SELECT over 100,000 rows at 32 and 128 clients"
load --only pk-select-100k --clients 32,128 --setup no --server-pid "$PID"
stop_server; rm -rf "$DIR"

ROUTER=$BUILD/bin/kyreldb_router_macos
if [ -x "$ROUTER" ]; then
  echo "== KyrelDB: single-row INSERT, 1 client, directly and through the router"
  new_server router
  RDIR=$WORK/router
  mkdir -p "$RDIR"
  RPORT=$(free_port)
  printf '%s\n' "LISTEN_HOST=127.0.0.1" "BACKEND main 127.0.0.1 $PORT" "DATABASE default main" \
    "DATABASE bench main" "ADMIN admin router-pw admin $PW" > "$RDIR/kyreldb_router.config"
  chmod 600 "$RDIR/kyreldb_router.config"
  (cd "$RDIR" && exec "$ROUTER" --config kyreldb_router.config --port "$RPORT" > router.out 2>&1) &
  RPID=$!
  for _ in $(seq 1 100); do grep -q listening "$RDIR/router.out" 2>/dev/null && break; sleep 0.1; done
  # The first run makes the database and its tables; the runs take turns, so
  # that a change in the machine's load weighs on both alike.
  load --only insert --insert-clients 1 --suffix -direct --server-pid "$PID"
  for round in 1 2; do
    load --only insert --insert-clients 1 --suffix "-router$round" --setup no \
      --first-id $((round * 2000000000)) --port "$RPORT" --password router-pw --server-pid "$RPID"
    [ "$round" = 2 ] && break
    load --only insert --insert-clients 1 --suffix -direct2 --setup no --first-id 3000000000 \
      --server-pid "$PID"
  done
  kill "$RPID" 2>/dev/null; wait "$RPID" 2>/dev/null
  stop_server; rm -rf "$DIR" "$RDIR"
fi

echo "== KyrelDB: resident memory per row; start-up of $ROWS rows after kill -9 and after a clean stop"
new_server 2
load --mode memory --server-pid "$PID"
kill_9
start_server kill-1m
clean_stop clean-1m
start_server clean-1m
stop_server; rm -rf "$DIR"

echo "== KyrelDB: writes while a checkpoint writes $ROWS rows"
new_server 3
load --mode stall
stop_server; rm -rf "$DIR"

echo "== KyrelDB: $BIG_ROWS rows: start-up after a clean stop, CREATE INDEX, reads"
new_server 4
load --mode huge
clean_stop 5m
start_server 5m
load --mode huge-reads
stop_server; rm -rf "$DIR"

echo "== PostgreSQL"
KYREL_LOAD=$LOAD bash "$REPO/bench/pg_compare.sh" "$SECS" "$QUERIES" 2>&1 | tee -a "$OUT"

# ---- the tables --------------------------------------------------------------
# fig SYSTEM WORKLOAD CLIENTS KEY: a figure from the result lines ("" when
# missing). KEY: rate (requests/s), rows (rows/s), ms (ms per query, or the
# first figure of any other line), or the figure after a label such as p50,
# p99, max; or with a leading "<" the figure before a word ("<writes").
fig() {
  awk -v s="$1" -v w="$2" -v c="$3" -v k="$4" '
    $1 == s && $2 == w && $3 == c && $5 ~ /^[0-9.-]+$/ {
      if (k == "rate" || k == "ms") { print $5; exit }
      if (k == "rows") { print $7; exit }
      for (i = 6; i <= NF; i++) {
        f = $i; sub(/[,;()]+$/, "", f)
        if (substr(k, 1, 1) == "<" && f == substr(k, 2)) { print $(i - 1); exit }
        if (f == k && i < NF) { print $(i + 1); exit }
      }
      exit
    }' "$OUT"
}
div() { # a / b with two decimals, or two significant digits below 0.1
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print ""; else { r = a / b; printf (r >= 0.1 ? "%.2f" : "%.2g"), r } }'
}
ms() { # a time in ms for the table
  [ -z "$1" ] && { echo "n/a"; return; }
  awk -v v="$1" 'BEGIN { if (v >= 1000) printf "%.2f s", v / 1000; else if (v < 1) printf "%.3f ms", v; else printf "%.1f ms", v }'
}
num() { # a count for the table, with thousands set off by commas
  [ -z "$1" ] && { echo "n/a"; return; }
  awk -v v="$1" 'BEGIN { s = sprintf("%.0f", v); o = ""; while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) } print s o }'
}
x() { [ -z "$1" ] && echo "n/a" || echo "${1}x"; }
xo() { [ -n "$1" ] && echo "${1}x"; }  # a ratio where there may be none
met() { # met VALUE OP LIMIT
  [ -z "$1" ] && { echo "n/a"; return; }
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = (op == ">=") ? v + 0 >= l + 0 : (op == "<=") ? v + 0 <= l + 0 : v + 0 < l + 0; print ok ? "yes" : "no" }'
}
line() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
rows_label() { num "$1"; }
R=$(rows_label "$ROWS")
B=$(rows_label "$BIG_ROWS")

# rate_row LABEL WORKLOAD CLIENTS KEY UNIT GOAL LIMIT: a throughput, its
# latencies and the ratio of the rates; met when the ratio >= LIMIT.
rate_row() {
  local k p r kt pt
  k=$(fig kyreldb "$2" "$3" "$4"); p=$(fig postgresql "$2" "$3" "$4")
  r=$(div "$k" "$p")
  kt="$(num "$k")$5"; pt="$(num "$p")$5"
  [ -n "$k" ] && kt="$kt (p50 $(ms "$(fig kyreldb "$2" "$3" p50)"), p99 $(ms "$(fig kyreldb "$2" "$3" p99)"))"
  [ -n "$p" ] && pt="$pt (p50 $(ms "$(fig postgresql "$2" "$3" p50)"), p99 $(ms "$(fig postgresql "$2" "$3" p99)"))"
  [ -z "$k" ] && kt=n/a; [ -z "$p" ] && pt=n/a
  line "$1" "$kt" "$pt" "$(x "$r")" "$6" "$([ -n "$7" ] && met "$r" ">=" "$7")"
}
# usage_of SYSTEM WORKLOAD CLIENTS: "; cpu X us, Y switches per request"
# when the line has them.
usage_of() {
  local u w
  u=$(fig "$1" "$2" "$3" cpu); w=$(fig "$1" "$2" "$3" switches)
  [ -n "$u" ] && echo "; cpu $u us, $w switches per request"
}
# mode_row LABEL KYRELDB-WORKLOAD POSTGRESQL-WORKLOAD CLIENTS GOAL LIMIT: a
# single-row INSERT rate of one mode, its latencies and the server's use
# per request; met when the ratio >= LIMIT.
mode_row() {
  local k p r kt pt
  k=$(fig kyreldb "$2" "$4" rate); p=$(fig postgresql "$3" "$4" rate)
  r=$(div "$k" "$p")
  kt=n/a; pt=n/a
  [ -n "$k" ] && kt="$(num "$k")/s (p50 $(ms "$(fig kyreldb "$2" "$4" p50)"), p99 $(ms "$(fig kyreldb "$2" "$4" p99)")$(usage_of kyreldb "$2" "$4"))"
  [ -n "$p" ] && pt="$(num "$p")/s (p50 $(ms "$(fig postgresql "$3" "$4" p50)"), p99 $(ms "$(fig postgresql "$3" "$4" p99)")$(usage_of postgresql "$3" "$4"))"
  line "$1" "$kt" "$pt" "$(x "$r")" "$5" "$([ -n "$6" ] && met "$r" ">=" "$6")"
}
# time_row LABEL WORKLOAD CLIENTS KEY GOAL LIMIT: a time (ms) on both sides,
# ratio PostgreSQL's over KyrelDB's; met when the ratio >= LIMIT.
time_row() {
  local k p r
  k=$(fig kyreldb "$2" "$3" "$4"); p=$(fig postgresql "$2" "$3" "$4")
  r=$(div "$p" "$k")
  line "$1" "$(ms "$k")" "$(ms "$p")" "$(x "$r")" "$5" "$([ -n "$6" ] && met "$r" ">=" "$6")"
}
# abs_row LABEL SHOWN VALUE GOAL OP LIMIT [POSTGRESQL-SHOWN RATIO]: a
# KyrelDB figure against an absolute goal.
abs_row() {
  line "$1" "$2" "${7:-}" "$(xo "${8:-}")" "$4" "$(met "$3" "$5" "$6")"
}
startup_row() { # startup_row LABEL NAME GOAL LIMIT-S
  local l a
  l=$(fig kyreldb "startup-$2" 1 ms)
  a=$(awk -v n="startup-$2" '$1 == "kyreldb" && $2 == n { for (i = 1; i < NF; i++) if ($(i + 1) == "s" && $(i + 2) == "to" && $(i + 3) == "first") { print $i; exit } }' "$OUT")
  abs_row "$1" "$([ -n "$a" ] && echo "$a s to first reply ($l s to listening)" || echo n/a)" "$a" "$3" "<" "$4"
}

COMMIT=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)
TABLE_NOTE="(commit $COMMIT; one run: KyrelDB/PostgreSQL above 1 means KyrelDB faster; PostgreSQL at the faster of -M simple and -M prepared)"
echo
echo "== Writes $(date -u '+%Y-%m-%d %H:%M UTC') $TABLE_NOTE"
echo
echo "| workload | KyrelDB | PostgreSQL | KyrelDB/PostgreSQL | goal | met |"
echo "|---|---|---|---|---|---|"
# Single-row INSERT in the three modes (see the head of this file).
for m in "as shipped (KyrelDB auto-tuned / synchronous_commit=on):shipped:on:" \
         "durable (WAL_SYNC_EVERY=1 / synchronous_commit=on):durable:on:1.0" \
         "relaxed (KyrelDB auto-tuned / synchronous_commit=off):shipped:off:1.5"; do
  IFS=: read -r what kw pw goal <<<"$m"
  for c in 1 8 32 128; do
    g=$goal; [ "$c" = 1 ] && g=2.0
    who="$c clients"; [ "$c" = 1 ] && who="1 client"
    mode_row "single-row INSERT, $who, $what" "insert-$kw" "insert-$pw" "$c" \
      "$([ -n "$g" ] && echo ">= ${g}x")" "$g"
  done
done
rate_row "100-row INSERT, 8 clients" insert-100 8 rows " rows/s" ">= 2x" 2
STALL=$(fig kyreldb ckpt-stall 8 ms)
abs_row "longest write while a $R-row table is checkpointed (8 writers; an ALTER of a small table checkpoints)" \
  "$([ -n "$STALL" ] && echo "$(ms "$STALL"), $(num "$(fig kyreldb ckpt-stall 8 "<writes")") writes during the $(fig kyreldb ckpt-stall 8 "<s") s checkpoint" || echo n/a)" \
  "$STALL" "< 50 ms" "<" 50
MAPMAX=$(fig kyreldb map-grow 8 max)
abs_row "longest request while the primary-key map passes 2^19 entries (single-row INSERTs, 8 clients)" \
  "$(ms "$MAPMAX")" "$MAPMAX" "< 5 ms" "<" 5
startup_row "start-up of $R rows after a clean stop" clean-1m "< 1.5 s" 1.5
startup_row "start-up of $R rows after kill -9" kill-1m "< 2.5 s" 2.5
startup_row "start-up of $B rows after a clean stop" 5m "< 8 s" 8
CI=$(fig kyreldb create-index-5m 1 ms)
abs_row "CREATE INDEX on $B rows" "$(ms "$CI")" "$(awk -v v="$CI" 'BEGIN { if (v != "") print v / 1000 }')" \
  "< 5 s" "<" 5 "$(ms "$(fig postgresql create-index-5m 1 ms)")" "$(div "$(fig postgresql create-index-5m 1 ms)" "$CI")"
# Through the router against the same server directly: each side's better
# run of two, taken in turn.
best_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || (b != "" && b + 0 > a + 0)) a = b; print a }'; }
RI=$(best_of "$(fig kyreldb insert-router1 1 rate)" "$(fig kyreldb insert-router2 1 rate)")
DI=$(best_of "$(fig kyreldb insert-direct 1 rate)" "$(fig kyreldb insert-direct2 1 rate)")
RC=$(fig kyreldb insert-router1 1 cpu)
abs_row "single-row INSERT, 1 client, through the router / the same server directly" \
  "$([ -n "$RI" ] && echo "$(num "$RI")/s / $(num "$DI")/s${RC:+ (router cpu $RC us, $(fig kyreldb insert-router1 1 switches) switches per request)}" || echo n/a)" \
  "$(div "$RI" "$DI")" ">= 0.8x direct" ">=" 0.8 "" "$(div "$RI" "$DI")"

echo
echo "== Reads $(date -u '+%Y-%m-%d %H:%M UTC') $TABLE_NOTE; median latency of one client for the queries"
echo
echo "| query | KyrelDB | PostgreSQL | KyrelDB/PostgreSQL | goal | met |"
echo "|---|---|---|---|---|---|"
rate_row "primary-key SELECT, 8 clients, $R rows" pk-select-1m 8 rate /s ">= 1.5x" 1.5
for c in 8 32 128; do
  rate_row "primary-key SELECT, $c clients, 100,000 rows" pk-select-100k "$c" rate /s ">= 1.5x" 1.5
done
time_row "equality on a one-column secondary index, $R rows (10 per value)" sec-eq-1m 1 p50 ">= 1.0x" 1.0
time_row "equality on a one-column secondary index, $B rows (10 per value)" sec-eq-5m 1 p50 ">= 1.0x" 1.0
time_row "WHERE id >= x ORDER BY id LIMIT 10, $R rows" range-1m 1 p50 ">= 1.0x" 1.0
time_row "WHERE id >= x ORDER BY id LIMIT 10, $B rows" range-5m 1 p50 ">= 1.0x" 1.0
time_row "GROUP BY over 100 groups, whole table, $R rows" group-1m 1 p50 ">= 1.0x" 1.0
time_row "GROUP BY over 100 groups, whole table, $B rows" group-5m 1 p50 ">= 1.0x" 1.0
time_row "ORDER BY a column without index LIMIT 10 (top-N), $R rows" topn-1m 1 p50 ">= 1.0x" 1.0
time_row "ORDER BY a column without index LIMIT 10 (top-N), $B rows" topn-5m 1 p50 ">= 1.0x" 1.0
for m in mem-row:"":100 mem-row-index:", one index":150; do
  w=${m%%:*}; rest=${m#*:}; what=${rest%:*}; what=${what//\"/}; lim=${rest##*:}
  k=$(fig kyreldb "$w" 1 ms); p=$(fig postgresql "$w" 1 ms)
  abs_row "resident memory per row, 3 short columns$what" "$([ -n "$k" ] && echo "$k bytes" || echo n/a)" \
    "$k" "<= $lim bytes" "<=" "$lim" "$([ -n "$p" ] && echo "$p bytes" || echo n/a)" "$(div "$p" "$k")"
done

K100=$(fig kyreldb pk-select-100k 8 rate)
K1M=$(fig kyreldb pk-select-1m 8 rate)
G1=$(fig kyreldb grow-1 8 rows)
G10=$(fig kyreldb grow-10 8 rows)
echo
echo "== Earlier workloads (one client for the queries, mean time)"
echo
echo "| workload | KyrelDB | PostgreSQL | KyrelDB/PostgreSQL | goal | met |"
echo "|---|---|---|---|---|---|"
rate_row "primary-key SELECT, 8 clients, 100,000 rows" pk-select-100k 8 rate /s ">= 1.5x" 1.5
abs_row "primary-key SELECT, 8 clients, $R rows / 100,000 rows" "$(x "$(div "$K1M" "$K100")")" \
  "$(div "$K1M" "$K100")" ">= 0.9" ">=" 0.9
rate_row "100-row INSERTs 0 -> $R rows, first tenth" grow-1 8 rows " rows/s" "" ""
rate_row "100-row INSERTs 0 -> $R rows, last tenth" grow-10 8 rows " rows/s" "" ""
abs_row "100-row INSERTs, last tenth / first tenth" "$(x "$(div "$G10" "$G1")")" "$(div "$G10" "$G1")" \
  ">= 0.8" ">=" 0.8
time_row "two-table JOIN, 2,000 x 2,000 rows on an int column" join 1 ms "" ""
abs_row "  the same, KyrelDB's time" "$(ms "$(fig kyreldb join 1 ms)")" "$(fig kyreldb join 1 ms)" "< 20 ms" "<" 20
time_row "GROUP BY over 10,000 groups (20,000 rows) with ORDER BY" group-order 1 ms "" ""
abs_row "  the same, KyrelDB's time" "$(ms "$(fig kyreldb group-order 1 ms)")" "$(fig kyreldb group-order 1 ms)" "< 100 ms" "<" 100
time_row "GROUP BY over 10,000 groups (20,000 rows), no ORDER BY" group 1 ms "" ""
time_row "ORDER BY a column without index LIMIT 10, 100,000 rows" topn-100k 1 ms "" ""
time_row "GROUP BY over 100 groups, 100,000 rows" group-100k 1 ms "" ""

# ---- joins ------------------------------------------------------------------
# A fresh server for the one-row JOIN of the R-row table big with itself on
# its key (WHERE a.id = 5), timed, with the server's peak resident memory
# while it runs above its resident memory before (PostgreSQL: its backend's);
# beside it the 2,000 x 2,000 JOIN of the first server.
echo
echo "== KyrelDB: the one-row JOIN of $ROWS rows with itself, and its peak resident memory"
new_server 5
load --only join-1row-1m --server-pid "$PID"
stop_server; rm -rf "$DIR"
JP=$(fig kyreldb join-1row-peak 1 ms)
PJP=$(fig postgresql join-1row-peak 1 ms)
echo
echo "== Joins $(date -u '+%Y-%m-%d %H:%M UTC') $TABLE_NOTE; mean latency of one client"
echo
echo "| query | KyrelDB | PostgreSQL | KyrelDB/PostgreSQL | goal | met |"
echo "|---|---|---|---|---|---|"
time_row "two-table JOIN, 2,000 x 2,000 rows on an int column" join 1 ms ">= 1.0x" 1.0
time_row "one-row JOIN of a $R-row table with itself on its key, WHERE a.id = 5" join-1row-1m 1 ms "" ""
abs_row "  the same, KyrelDB's time" "$(ms "$(fig kyreldb join-1row-1m 1 ms)")" \
  "$(fig kyreldb join-1row-1m 1 ms)" "< 1 ms" "<" 1
abs_row "  the same, peak resident memory above the resident memory before" \
  "$([ -n "$JP" ] && echo "$JP MB" || echo n/a)" "$JP" "< 1 MB (no growth)" "<" 1 \
  "$([ -n "$PJP" ] && echo "$PJP MB" || echo n/a)"

# ---- start-up of B rows after kill -9 ---------------------------------------
# B rows loaded and nothing checkpointed: the server is killed and started
# again, so every row comes back from the log (the clean-stop start-up above
# reads them from a segment).
echo
echo "== KyrelDB: $BIG_ROWS rows: start-up after kill -9"
new_server 5
load --mode huge
kill_9
start_server kill-5m
stop_server; rm -rf "$DIR"
echo
echo "| workload | KyrelDB | PostgreSQL | KyrelDB/PostgreSQL | goal | met |"
echo "|---|---|---|---|---|---|"
startup_row "start-up of $B rows after kill -9" kill-5m "< 8 s" 8

exit "$STATUS"
