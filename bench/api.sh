#!/usr/bin/env bash
# The product endpoints: GET /productos on 1,000 and 100,000 rows over
# HTTP/1.1 (wrk) and HTTP/2 (h2load); the time to produce the 100,000-row
# document against the engine's own JSON export (hyperfine, same run); and
# POST /insertar from 16 concurrent clients against a plain C insert loop
# with the same connection settings. Server on core 0, load on core 1.
#   sudo bench/api.sh   (LISTA_BIN=...; BENCH_SECONDS=10; BENCH_ROUNDS=3)
source "$(dirname "$0")/common.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-3}
setup
DB=$WORK/srv/base_de_Datos.db

fill() { # rows
  rm -f "$DB"
  /usr/bin/python3 - "$DB" "$1" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("CREATE TABLE productos (id INTEGER PRIMARY KEY, fecha DATE NOT NULL, nombre STRING NOT NULL, cantidad INTEGER NOT NULL)")
con.executemany("INSERT INTO productos (fecha, nombre, cantidad) VALUES (?, ?, ?)",
                (("2025-03-09 17:05:03.25+01:00", f"producto {i} & <más>", i % 7) for i in range(int(sys.argv[2]))))
con.commit()
PY
}

row() { printf '%-26s %12s %12s %14s %10s\n' "$@"; }
restart() {
  [[ -n $SVC_PID ]] && kill "$SVC_PID" && sleep 0.3
  start_service
}

row test req/s p99 "cpu us/req" requests
for rows in 1000 100000; do
  fill "$rows"
  restart
  cpu=$(measure "list$rows-h1" "$SVC_PID" load wrk -t1 -c16 -d"${SECONDS_PER_RUN}s" --latency "https://$HOST/productos")
  reqs=$(awk '/requests in/ {print $1}' "$WORK/list$rows-h1.out")
  row "GET $rows rows h1" "$(awk '/Requests\/sec/ {print $2}' "$WORK/list$rows-h1.out")" \
    "$(awk '$1 == "99%" {print $2}' "$WORK/list$rows-h1.out")" "$(awk -v c="$cpu" -v n="$reqs" 'BEGIN {printf "%.0f", c * 1e6 / n}')" "$reqs"
  cpu=$(measure "list$rows-h2" "$SVC_PID" load h2load -c4 -m4 -D"$SECONDS_PER_RUN" --log-file="$WORK/list$rows-h2.log" "https://$HOST/productos")
  reqs=$(awk '/^requests:/ {print $8}' "$WORK/list$rows-h2.out")
  row "GET $rows rows h2" "$(awk '/^finished in/ {print $4}' "$WORK/list$rows-h2.out")" \
    "$(awk '{print $3}' "$WORK/list$rows-h2.log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", v[i] / 1000}')" \
    "$(awk -v c="$cpu" -v n="$reqs" 'BEGIN {printf "%.0f", c * 1e6 / n}')" "$reqs"
done

echo
echo "100,000-row document: the service against sqlite3 -json on the same file"
echo "(the host is noisy: $ROUNDS rounds of hyperfine, the order alternating). The fetch"
echo "over HTTPS includes curl's start, the handshake and the transfer; the same bytes"
echo "fetched as a static file cost those alone, so the difference is the time the"
echo "service takes to produce the document."
load curl -sk --http1.1 -o "$WORK/srv/copia.json" "https://$HOST/productos"
fetch="curl -sk --http1.1 -o /dev/null https://$HOST/productos"
export_cmd="sqlite3 -json $DB 'SELECT id, fecha, nombre, cantidad FROM productos'"
copy="curl -sk --http1.1 -o /dev/null https://$HOST/copia.json"
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then order=("$fetch" "$export_cmd" "$copy"); else order=("$copy" "$export_cmd" "$fetch"); fi
  load hyperfine -N --warmup 2 --runs 10 --export-json "$WORK/doc$r.json" "${order[@]}" >/dev/null 2>&1
  /usr/bin/python3 - "$WORK/doc$r.json" "$r" <<'PY' | tee -a "$WORK/doc.ratios"
import json, sys
rows = {("sqlite" if x["command"].startswith("sqlite3") else "copy" if "copia" in x["command"] else "fetch"): x["mean"] * 1000
        for x in json.load(open(sys.argv[1]))["results"]}
made = rows["fetch"] - rows["copy"]
print(f"round {sys.argv[2]}: fetch {rows['fetch']:.1f} ms, static copy {rows['copy']:.1f} ms, "
      f"sqlite3 -json {rows['sqlite']:.1f} ms; produced in {made:.1f} ms, "
      f"ratio produced/sqlite3 {made / rows['sqlite']:.2f}, fetch/sqlite3 {rows['fetch'] / rows['sqlite']:.2f}")
PY
done
for k in 'produced/sqlite3' 'fetch/sqlite3'; do
  awk -v k="$k" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) + 0}' "$WORK/doc.ratios" | sort -n |
    awk -v k="$k" '{v[NR] = $1} END {print "median ratio " k ": " v[int((NR + 1) / 2)]}'
done
echo
echo "POST /insertar, 16 clients for ${SECONDS_PER_RUN}s, against the plain C loop (one connection per row),"
echo "in $ROUNDS rounds, the order alternating (both are bound by the disk's fsync, which drifts)"
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"producto":"pan","cantidad":1}'
wrk.headers["Content-Type"] = "application/json"
LUA
cc -O2 -o "$WORK/insert_loop" "$root/bench/insert_loop.c" -lsqlite3

service_inserts() { # round
  fill 0
  restart
  load wrk -t1 -c16 -d"${SECONDS_PER_RUN}s" -s "$WORK/post.lua" "https://$HOST/insertar" >"$WORK/post$1.out" 2>&1
  local ok bad stored extra
  ok=$(awk '/requests in/ {print $1}' "$WORK/post$1.out")
  bad=$(awk '/Non-2xx/ {print $4}' "$WORK/post$1.out")
  sleep 1
  stored=$(sqlite3 -cmd '.timeout 5000' "$DB" 'select count(*) from productos')
  # wrk stops counting with one request in flight per connection: those rows
  # are stored but their replies are not counted.
  extra=$((stored - ok))
  echo "round $1 service: $ok replies ($(awk -v n="$ok" -v s="$SECONDS_PER_RUN" 'BEGIN {printf "%.0f", n / s}')/s), non-200: ${bad:-0}, rows stored: $stored (rows - replies: $extra, at most the 16 in flight)"
  if ((extra < 0 || extra > 16)); then
    echo "rows and replies disagree beyond the 16 requests in flight: $extra" >&2
  fi
  echo "$ok" >"$WORK/service$1.n"
}

loop_inserts() { # round
  fill 0
  # One loop: the service runs its own inserts one at a time too, so this is
  # the rate the disk allows for that pattern.
  (cd "$WORK/srv" && taskset -c "$SERVER_CPU" "$WORK/insert_loop" ./base_de_Datos.db "$SECONDS_PER_RUN" >"$WORK/loop$1.out")
  echo "round $1 C loop: $(awk '{print $1}' "$WORK/loop$1.out") rows, failed: $(awk '{print $2}' "$WORK/loop$1.out")"
  awk '{print $1}' "$WORK/loop$1.out" >"$WORK/loop$1.n"
}

for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then service_inserts "$r"; loop_inserts "$r"; else loop_inserts "$r"; service_inserts "$r"; fi
  awk -v a="$(cat "$WORK/service$r.n")" -v b="$(cat "$WORK/loop$r.n")" 'BEGIN {printf "%.3f\n", a / b}' >>"$WORK/insert.ratios"
done
echo "ratio service/loop per round: $(paste -sd' ' "$WORK/insert.ratios")"
sort -n "$WORK/insert.ratios" | awk '{v[NR] = $1} END {print "median ratio service/loop: " v[int((NR + 1) / 2)]}'
