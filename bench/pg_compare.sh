#!/bin/bash
# The PostgreSQL side of `make bench`: starts a throwaway PostgreSQL cluster in
# a temporary directory on a free loopback port, runs the workloads of
# bench/kyrel_load.cpp against it with pgbench (same tables and row shapes,
# same client counts, over TCP on 127.0.0.1), prints its figures in
# kyrel_load's line form with "postgresql" in place of "kyreldb", and stops
# and removes the cluster.
#
# Every rate and every query runs twice, under -M simple and under -M
# prepared; the line gives the faster mode's figures (the higher rate; for a
# query the lower median) and names both. The percentiles come from pgbench's
# per-transaction log (-l). The growth run fills grow under -M simple and,
# beside it, grow_p under -M prepared. CREATE INDEX on the BENCH_BIG_ROWS-row table is timed around psql.
#
# Resident memory per row, PostgreSQL's way: its rows live in relation pages
# (and in shared buffers or the page cache when read), so the figure is the
# on-disk size of the table's heap (pg_relation_size of the main fork, after
# VACUUM) plus its primary-key index, divided by the rows; with one index,
# plus that index's size. The same three short columns as KyrelDB's mem3.
#
# The cluster runs with synchronous_commit=off (fsync stays on),
# max_connections=200 (for the 128-client run) and otherwise the defaults of
# initdb. The single-row INSERT runs once per commit setting, set for its
# sessions through PGOPTIONS: insert-on (synchronous_commit=on, the shipped
# default: every answer durable) and insert-off. As root, the cluster runs
# as the postgres user (or nobody), since the server refuses to run as root;
# the clients stay as they are.
#
# With KYREL_LOAD naming bench/kyrel_load, a timed rate also reads the CPU
# time and context switches of the postmaster and every process under it
# (kyrel_load --mode proc-usage) a quarter and three quarters into the run,
# and gives them per transaction finished in between (from pgbench's log).
#
# When PostgreSQL is not installed it prints one line saying so and exits 0.
# Usage: bench/pg_compare.sh [seconds-per-workload] [timed-query-runs]
#   BENCH_ROWS (default 1000000) and BENCH_BIG_ROWS (default 5000000) are
#   the sizes of the tables, as for kyrel_load's --rows and --big-rows.
#   A query runs for half the seconds in each mode.
set -u
SECS=${1:-10}
QUERIES=${2:-3}
ROWS=${BENCH_ROWS:-1000000}
BIG_ROWS=${BENCH_BIG_ROWS:-5000000}
QSECS=$(((SECS + 1) / 2))
CLIENTS=8
QMOD=$((ROWS / 10))

say() { echo "pg_compare: $*" >&2; }

find_pg() {
  local d
  if command -v initdb >/dev/null 2>&1; then
    d=$(dirname "$(readlink -f "$(command -v initdb)")")
    [ -x "$d/pg_ctl" ] && [ -x "$d/postgres" ] && { echo "$d"; return 0; }
  fi
  for d in /usr/lib/postgresql/*/bin /usr/local/pgsql/bin; do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && [ -x "$d/postgres" ] && { echo "$d"; return 0; }
  done
  return 1
}
tool() { # tool NAME: path of a client program beside the server, else on PATH
  if [ -x "$PGBIN/$1" ]; then echo "$PGBIN/$1"; else command -v "$1"; fi
}

if ! PGBIN=$(find_pg) || ! PGBENCH=$(tool pgbench) || ! PSQL=$(tool psql); then
  echo "PostgreSQL not installed (initdb, pg_ctl, postgres, pgbench and psql needed): comparison skipped"
  exit 0
fi

DIR=$(mktemp -d /tmp/kyrel_pg.XXXXXX)
RUNAS=
if [ "$(id -u)" = 0 ]; then
  RUNAS=postgres
  getent passwd postgres >/dev/null || RUNAS=nobody
  chown "$RUNAS" "$DIR"
fi
as_owner() { # runs a server program as the cluster's owner
  if [ -n "$RUNAS" ]; then runuser -u "$RUNAS" -- "$@"; else "$@"; fi
}
STARTED=
cleanup() {
  [ -n "$STARTED" ] && as_owner "$PGBIN/pg_ctl" -D "$DIR/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
       || echo $((30000 + RANDOM % 20000)))
say "$("$PGBIN/postgres" --version), throwaway cluster on 127.0.0.1:$PORT"
if ! as_owner "$PGBIN/initdb" -D "$DIR/data" -A trust -U bench -E UTF8 --no-sync >"$DIR/initdb.log" 2>&1; then
  echo "PostgreSQL: initdb failed: comparison skipped"
  sed 's/^/  /' "$DIR/initdb.log" >&2
  exit 0
fi
if ! as_owner "$PGBIN/pg_ctl" -D "$DIR/data" -l "$DIR/data/server.log" -w -t 60 \
     -o "-p $PORT -k $DIR -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c max_connections=200" \
     start >/dev/null 2>&1; then
  echo "PostgreSQL: the server did not start: comparison skipped"
  tail -5 "$DIR/data/server.log" >&2
  exit 0
fi
STARTED=1

CONN=(-h 127.0.0.1 -p "$PORT" -U bench)
sql() { "$PSQL" "${CONN[@]}" -d bench -X -q -v ON_ERROR_STOP=1 "$@"; }
"$PSQL" "${CONN[@]}" -d postgres -X -q -c "CREATE DATABASE bench" || exit 1

say "creating the tables and loading items (100,000 rows), grp (20,000 rows), big ($ROWS rows), jl and jr (2,000 rows each)"
SHAPE="(id bigint PRIMARY KEY, name text, qty bigint, price double precision)"
sql <<EOF || exit 1
CREATE TABLE items $SHAPE;
CREATE TABLE items_one $SHAPE;
CREATE TABLE items_batch $SHAPE;
CREATE TABLE grow $SHAPE;
CREATE TABLE grow_p $SHAPE;
CREATE TABLE grp $SHAPE;
CREATE TABLE big $SHAPE;
CREATE TABLE jl (id bigint PRIMARY KEY, k bigint, v bigint);
CREATE TABLE jr (id bigint PRIMARY KEY, k bigint, v bigint);
INSERT INTO items SELECT g, 'name' || g, g % 100, g / 2 + 0.5 FROM generate_series(1, 100000) g;
INSERT INTO grp SELECT g, 'name' || g, g % 10000, g / 2 + 0.5 FROM generate_series(1, 20000) g;
INSERT INTO big SELECT g, 'name' || g, g % 100, g / 2 + 0.5 FROM generate_series(1, $ROWS) g;
INSERT INTO jl SELECT g, g, g % 10 FROM generate_series(1, 2000) g;
INSERT INTO jr SELECT g, (g * 7) % 2000 + 1, g % 10 FROM generate_series(1, 2000) g;
VACUUM ANALYZE;
EOF

# Scripts. pgbench keeps a client's variables from one transaction to the
# next, so n counts that client's requests (-D n=0 starts it); base (-D) is
# new for every run, so that no two runs write the same ids. A row's qty is
# its id mod BENCH_ROWS / 10, as kyrel_load writes it; pgbench computes it,
# so that under -M prepared no parameter's type is left to guess.
row() { echo "(:$1, 'name', :$2, 1.5)"; }
cat >"$DIR/pk100k.sql" <<EOF
\set id random(1, 100000)
SELECT * FROM items WHERE id = :id;
EOF
cat >"$DIR/pk1m.sql" <<EOF
\set id random(1, $ROWS)
SELECT * FROM grow WHERE id = :id;
EOF
cat >"$DIR/insert.sql" <<EOF
\set n :n + 1
\set id :base + 100000000 * :client_id + :n
\set q :id % $QMOD
INSERT INTO items_one VALUES $(row id q);
EOF
# insert_100 TABLE FIRST-ID-EXPRESSION: a script of one 100-row INSERT with
# literal ids from the expression on.
insert_100() {
  local i
  echo "\\set n :n + 1"
  echo "\\set b $2"
  for i in $(seq 0 99); do echo "\\set i$i :b + $i"; echo "\\set q$i :i$i % $QMOD"; done
  printf 'INSERT INTO %s VALUES ' "$1"
  for i in $(seq 0 99); do
    [ "$i" -gt 0 ] && printf ', '
    printf '%s' "$(row "i$i" "q$i")"
  done
  echo ";"
}
insert_100 items_batch ":base + 1000000000 * :client_id + :n * 100" >"$DIR/insert100.sql"

RUN=0
# bench_once MODE CLIENTS SCRIPT PGBENCH-ARGS...: one pgbench run with a
# per-transaction log; its output in $DIR/out, the latencies (ms, sorted) in
# $DIR/lat. Non-zero when it failed.
bench_once() {
  local mode=$1 clients=$2 script=$3
  shift 3
  RUN=$((RUN + 1))
  rm -f "$DIR"/txlog*
  (cd "$DIR" && "$PGBENCH" "${CONN[@]}" -n -M "$mode" -c "$clients" -j "$clients" -D n=0 \
     -D base=$((RUN * 1000000000000)) -l --log-prefix="$DIR/txlog" "$@" -f "$script" bench) \
     >"$DIR/out" 2>&1
  cat "$DIR"/txlog* 2>/dev/null | awk '{ printf "%.3f\n", $3 / 1000 }' | sort -n >"$DIR/lat"
  ! grep -qE 'number of failed transactions: [1-9]|aborted' "$DIR/out" &&
    grep -qE '^tps = ' "$DIR/out"
}
# usage_between FROM TO: ", server cpu X us/request, switches Y per request"
# from two proc-usage readings and the transactions of $DIR/txlog* that
# finished between them; nothing when either is missing.
usage_between() {
  [ -s "$1" ] && [ -s "$2" ] || return 0
  cat "$DIR"/txlog* 2>/dev/null | awk -v a="$(cat "$1")" -v b="$(cat "$2")" '
    BEGIN { split(a, f); split(b, t) }
    { at = $5 + $6 / 1e6; if (at >= f[1] && at < t[1]) n++ }
    END { if (n > 0) printf ", server cpu %.1f us/request, switches %.2f per request", (t[2] - f[2]) / 1000 / n, (t[3] - f[3]) / n }'
}
# sample_usage SECONDS: in the background, proc-usage readings of the cluster
# a quarter and three quarters into a run of SECONDS, into $DIR/u1 and $DIR/u2.
sample_usage() {
  rm -f "$DIR/u1" "$DIR/u2"
  [ -n "${KYREL_LOAD:-}" ] && [ -x "$KYREL_LOAD" ] || return 0
  local pm q
  pm=$(head -1 "$DIR/data/postmaster.pid" 2>/dev/null)
  [ -n "$pm" ] || return 0
  q=$(awk -v s="$1" 'BEGIN { printf "%.3f", s / 4 }')
  ( sleep "$q"; "$KYREL_LOAD" --mode proc-usage --server-pid "$pm" >"$DIR/u1"
    sleep "$q"; sleep "$q"; "$KYREL_LOAD" --mode proc-usage --server-pid "$pm" >"$DIR/u2" ) &
  SAMPLER=$!
}
# pct: "p50 X ms, p99 Y ms, max Z ms" of $DIR/lat.
pct() {
  awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "p50 0 ms, p99 0 ms, max 0 ms"; exit }
    i50 = int(0.50 * (NR - 1) + 0.5) + 1; i99 = int(0.99 * (NR - 1) + 0.5) + 1
    printf "p50 %.3f ms, p99 %.3f ms, max %.3f ms", v[i50], v[i99], v[NR] }' "$DIR/lat"
}
failure() { { grep -iE 'error|abort' "$DIR/out" || tail -2 "$DIR/out"; } | head -2 | tr '\n' ' '; }

# rate NAME SCRIPT ROWS-PER-REQUEST CLIENTS MODES PGBENCH-ARGS...: one
# throughput line, the faster of MODES ("simple prepared" or "simple"). When
# there is a SCRIPT with "-prepared" before its ".sql", -M prepared runs that.
rate() {
  local name=$1 script=$2 rows=$3 clients=$4 modes=$5 mode tps best= bestline= all= s secs=
  shift 5
  [ "$1" = -T ] && secs=$2
  for mode in $modes; do
    s=$script
    [ "$mode" = prepared ] && [ -f "${script%.sql}-prepared.sql" ] && s=${script%.sql}-prepared.sql
    SAMPLER=
    [ -n "$secs" ] && sample_usage "$secs"
    if ! bench_once "$mode" "$clients" "$s" "$@"; then
      [ -n "$SAMPLER" ] && wait "$SAMPLER"
      echo "postgresql $name $clients clients: failed ($mode): $(failure)"
      return
    fi
    [ -n "$SAMPLER" ] && wait "$SAMPLER"
    tps=$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' "$DIR/out" | head -1)
    all="$all${all:+, }$mode $(printf '%.0f' "$tps")/s"
    if [ -z "$best" ] || awk -v a="$tps" -v b="$best" 'BEGIN { exit !(a > b) }'; then
      best=$tps
      bestline=$(awk -v w="$name" -v c="$clients" -v t="$tps" -v r="$rows" -v p="$(pct)" -v m="$mode" \
        -v u="$(usage_between "$DIR/u1" "$DIR/u2")" \
        'BEGIN { printf "postgresql %s %d clients: %.0f requests/s, %.0f rows/s, %s%s (faster mode %s", w, c, t, t * r, p, u, m }')
    fi
  done
  echo "$bestline; $all)"
}

for c in "$CLIENTS" 32 128; do
  say "pk-select-100k: primary-key SELECT over items (100,000 rows), $c clients, $SECS s per mode"
  t=$SECS; [ "$c" -ge 128 ] && [ "$t" -lt 5 ] && t=5
  rate pk-select-100k "$DIR/pk100k.sql" 1 "$c" "simple prepared" -T "$t"
done
for commit in on off; do
  for c in 1 8 32 128; do
    say "insert-$commit: single-row INSERT into items_one, synchronous_commit=$commit, $c clients, $SECS s per mode"
    # 128 connections take pgbench a second or two to open, inside -T.
    t=$SECS; [ "$c" -ge 128 ] && [ "$t" -lt 5 ] && t=5
    PGOPTIONS="-c synchronous_commit=$commit" rate "insert-$commit" "$DIR/insert.sql" 1 "$c" \
      "simple prepared" -T "$t"
  done
done
say "insert-100: 100-row INSERT into items_batch, $CLIENTS clients, $SECS s per mode"
rate insert-100 "$DIR/insert100.sql" 100 "$CLIENTS" "simple prepared" -T "$SECS"

# Growth: ten runs of BENCH_ROWS / 1,000 requests; in run t client c writes
# ids t*ROWS/10 + c*(ROWS/10/CLIENTS) + 1 onwards. What the whole requests
# per client leave out is filled in after the tenths, so that grow ends with
# ids 1..ROWS.
TENTH=$((ROWS / 10))
PER_CLIENT=$((TENTH / CLIENTS / 100))
say "grow: 100-row INSERTs into grow from 0 to $ROWS rows, $CLIENTS clients"
for t in $(seq 0 9); do
  insert_100 grow "$((t * TENTH + 1)) + :client_id * $((TENTH / CLIENTS)) + (:n - 1) * 100" \
    >"$DIR/grow.sql"
  insert_100 grow_p "$((t * TENTH + 1)) + :client_id * $((TENTH / CLIENTS)) + (:n - 1) * 100" \
    >"$DIR/grow-prepared.sql"
  rate "grow-$((t + 1))" "$DIR/grow.sql" 100 "$CLIENTS" "simple prepared" -t "$PER_CLIENT"
  say "grow: tenth $((t + 1)) of 10 done"
done
sql -c "INSERT INTO grow SELECT g, 'name', g % $QMOD, 1.5 FROM generate_series(1, $ROWS) g ON CONFLICT DO NOTHING"
COUNT=$(sql -Atc "SELECT count(*) FROM grow")
[ "$COUNT" = "$ROWS" ] || say "grow holds $COUNT rows, not $ROWS"
sql -c "DROP TABLE grow_p" -c "VACUUM ANALYZE grow"
say "pk-select-1m: primary-key SELECT over grow ($ROWS rows), $CLIENTS clients, $SECS s per mode"
rate pk-select-1m "$DIR/pk1m.sql" 1 "$CLIENTS" "simple prepared" -T "$SECS"

# query NAME SCRIPT-FILE: under -M simple and under -M prepared, one warm-up
# run, then runs on one connection for QSECS; the line gives the mode with
# the lower median, both medians after it.
query() {
  local name=$1 script=$2 mode ms line best= bestline= all=
  say "$name: $(grep -v '^\\' "$script") (1 warm-up, then $QSECS s, simple and prepared)"
  for mode in simple prepared; do
    "$PGBENCH" "${CONN[@]}" -n -M "$mode" -c 1 -t 1 -f "$script" bench >/dev/null 2>&1
    if ! bench_once "$mode" 1 "$script" -T "$QSECS"; then
      echo "postgresql $name 1 clients: failed ($mode): $(failure)"
      return
    fi
    ms=$(sed -nE 's/^latency average = ([0-9.]+) ms.*/\1/p' "$DIR/out" | head -1)
    line="$(pct), $(wc -l <"$DIR/lat") runs"
    p50=$(echo "$line" | awk '{ print $2 }')
    all="$all${all:+, }$mode p50 $p50 ms"
    if [ -z "$best" ] || awk -v a="$p50" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$p50
      bestline="postgresql $name 1 clients: $ms ms per query, $line (faster mode $mode"
    fi
  done
  echo "$bestline; $all)"
}
# query_sql NAME SQL: query with a script of the one statement.
query_sql() {
  echo "$2;" >"$DIR/q-$1.sql"
  query "$1" "$DIR/q-$1.sql"
}
query_sql join "SELECT * FROM jl a JOIN jr b ON a.k = b.k"
query_sql group-order "SELECT qty, COUNT(*), SUM(price) FROM grp GROUP BY qty ORDER BY qty"
query_sql group "SELECT qty, COUNT(*), SUM(price) FROM grp GROUP BY qty"
for t in items:100k big:1m; do
  query_sql "topn-${t#*:}" "SELECT id, price FROM ${t%%:*} ORDER BY price DESC LIMIT 10"
  query_sql "group-${t#*:}" "SELECT qty, COUNT(*), SUM(price) FROM ${t%%:*} GROUP BY qty"
done

say "creating the index grow_qty on grow (qty)"
sql -c "CREATE INDEX grow_qty ON grow (qty)" -c "ANALYZE grow" || exit 1
# reads_of TABLE ROWS SUFFIX: the index equality and the key range over TABLE.
reads_of() {
  cat >"$DIR/seceq.sql" <<EOF
\set q random(0, $(($2 / 10 - 1)))
SELECT * FROM $1 WHERE qty = :q;
EOF
  cat >"$DIR/range.sql" <<EOF
\set x random(1, $(($2 - 10)))
SELECT * FROM $1 WHERE id >= :x ORDER BY id LIMIT 10;
EOF
  query "sec-eq-$3" "$DIR/seceq.sql"
  query "range-$3" "$DIR/range.sql"
}
reads_of grow "$ROWS" 1m

# Resident memory per row (see the head of this file).
say "mem3: $ROWS rows of 3 short columns; relation and index sizes"
sql <<EOF || exit 1
CREATE TABLE mem3 (id bigint PRIMARY KEY, name text, qty bigint);
INSERT INTO mem3 SELECT g, 'name', g % $QMOD FROM generate_series(1, $ROWS) g;
VACUUM ANALYZE mem3;
CREATE INDEX mem3_qty ON mem3 (qty);
EOF
read -r HEAP PK SEC < <(sql -Atc "SELECT pg_relation_size('mem3'), pg_relation_size('mem3_pkey'), pg_relation_size('mem3_qty')" | tr '|' ' ')
awk -v h="$HEAP" -v p="$PK" -v s="$SEC" -v n="$ROWS" 'BEGIN {
  printf "postgresql mem-row 1 clients: %.1f bytes per row (heap %.1f MB, primary key %.1f MB)\n", (h + p) / n, h / 1048576, p / 1048576
  printf "postgresql mem-row-index 1 clients: %.1f bytes per row (index %.1f MB)\n", (h + p + s) / n, s / 1048576 }'

# The big table: huge (id, name, qty = id mod B/10, price, grp = id mod 100).
say "huge: loading $BIG_ROWS rows"
sql <<EOF || exit 1
CREATE TABLE huge (id bigint PRIMARY KEY, name text, qty bigint, price double precision, grp bigint);
INSERT INTO huge SELECT g, 'name', g % $((BIG_ROWS / 10)), 1.5, g % 100 FROM generate_series(1, $BIG_ROWS) g;
VACUUM ANALYZE huge;
EOF
say "create-index-5m: CREATE INDEX huge_qty ON huge (qty)"
T0=$(date +%s%N)
if sql -c "CREATE INDEX huge_qty ON huge (qty)"; then
  T1=$(date +%s%N)
  awk -v d=$((T1 - T0)) 'BEGIN { t = d / 1e6; printf "postgresql create-index-5m 1 clients: %.3f ms per query, p50 %.3f ms, p99 %.3f ms, max %.3f ms, 1 runs\n", t, t, t, t }'
else
  echo "postgresql create-index-5m 1 clients: failed"
fi
sql -c "ANALYZE huge"
reads_of huge "$BIG_ROWS" 5m
query_sql group-5m "SELECT grp, COUNT(*), SUM(price) FROM huge GROUP BY grp"
query_sql topn-5m "SELECT id, price FROM huge ORDER BY price DESC LIMIT 10"

# The one-row JOIN of big ($ROWS rows) with itself on its key, timed, and the
# peak resident memory of the backend that runs it above its resident memory
# before (the peak reset through /proc/<pid>/clear_refs), read on one
# connection held open by a coprocess.
JOIN1="SELECT * FROM big a JOIN big b ON a.id = b.id WHERE a.id = 5"
query_sql join-1row-1m "$JOIN1"
status_kb() { awk -v l="$2" '$1 == l { print $2 }' "/proc/$1/status" 2>/dev/null; }
coproc PSQLCO { "$PSQL" "${CONN[@]}" -d bench -X -q -At 2>&1; }
echo "SELECT pg_backend_pid();" >&"${PSQLCO[1]}"
read -r -t 30 BPID <&"${PSQLCO[0]}"
if [ -n "$BPID" ] && [ -r "/proc/$BPID/status" ]; then
  echo 5 2>/dev/null >"/proc/$BPID/clear_refs" || say "join-1row-peak: the peak of backend $BPID could not be reset"
  BEFORE=$(status_kb "$BPID" VmRSS:)
  echo "SELECT count(*) FROM ($JOIN1) j;" >&"${PSQLCO[1]}"
  read -r -t 600 PAIRS <&"${PSQLCO[0]}"
  PEAK=$(status_kb "$BPID" VmHWM:)
  awk -v b="$BEFORE" -v p="$PEAK" -v n="$PAIRS" 'BEGIN { printf "postgresql join-1row-peak 1 clients: %.1f MB peak resident growth (resident %.1f MB before, peak %.1f MB, %s pair)\n", (p > b ? p - b : 0) / 1024, b / 1024, p / 1024, n }'
else
  echo "postgresql join-1row-peak 1 clients: failed: no backend status to read"
fi
echo "\\q" >&"${PSQLCO[1]}"
wait "$PSQLCO_PID" 2>/dev/null
exit 0
