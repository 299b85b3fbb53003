#!/usr/bin/env bash
# The server core against nginx, side by side in one run: a small body over
# HTTP/1.1 (wrk, 64 connections) and HTTP/2 (h2load, 16 connections x 10
# streams), full ECDSA handshakes (a Python client that never resumes), and
# the memory held by 10,000 idle TLS connections. Server on core 0, load on
# core 1; CPU per request comes from the server processes' own CPU time.
# Handshakes are also compared with nginx set to resume as the service does
# (sessions in its cache, one ticket per connection: "nginx-cache", port 8444).
#   sudo bench/http.sh   (LISTA_BIN=... to pick the executable; BENCH_SECONDS=10)
source "$(dirname "$0")/common.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
setup
start_service
start_nginx

# The host is shared and noisy: every comparison runs BENCH_ROUNDS times,
# the two servers alternating which goes first, and the medians close the table.
ROUNDS=${BENCH_ROUNDS:-3}
row() {
  printf '%-28s %-8s %12s %12s %14s %10s\n' "$@"
  [[ $1 == test ]] || printf '%s %s %s %s %s\n' "$1" "$2" "$3" "$(to_ms "$4")" "$5" >>"$WORK/rows"
}
to_ms() { # "850.00us", "3.2ms", "1.02s" -> milliseconds; "-" stays
  awk -v v="$1" 'BEGIN {
    if (v == "-") { print "-"; exit }
    if (v ~ /us$/) printf "%.3f\n", v / 1000; else if (v ~ /ms$/) printf "%.2f\n", v + 0; else printf "%.2f\n", v * 1000 }'
}
medians() {
  echo "medians of $ROUNDS rounds:"
  sort -k1,1 "$WORK/rows" | awk '
    function med(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { key = $1; server[key] = $2; rps[key] = rps[key] " " $3; p99[key] = p99[key] " " $4; cpu[key] = cpu[key] " " $5 }
    END { for (k in rps) printf "%-28s %-8s %12s %12s %14s\n", "median " k, server[k], med(rps[k]), (p99[k] ~ /-/ ? "-" : med(p99[k]) "ms"), med(cpu[k]) }' | sort
  # Each round runs the two servers back to back, so the ratio within a round
  # is less exposed to the host's drift than either median on its own.
  echo "lista/nginx within each round, median of $ROUNDS rounds (below 1: lista spends less):"
  awk '
    function med(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { base = $1; sub(/-(lista|nginx)$/, "", base); i = ++seen[$1]; cpu[$1, i] = $5; p99[$1, i] = $4; bases[base] = 1 }
    END {
      for (b in bases) {
        c = ""; p = ""
        for (i = 1; (b "-lista", i) in cpu && (b "-nginx", i) in cpu; i++) {
          c = c " " sprintf("%.3f", cpu[b "-lista", i] / cpu[b "-nginx", i])
          if (p99[b "-lista", i] != "-") p = p " " sprintf("%.3f", p99[b "-lista", i] / p99[b "-nginx", i])
        }
        if (c != "") printf "%-28s cpu %6s   p99 %6s   (cpu per round:%s)\n", b, med(c), (p == "" ? "-" : med(p)), c
      }
    }' "$WORK/rows" | sort
}
row test server req/s p99 "cpu us/req" requests

wrk_run() { # name pid port
  local cpu reqs rps p99
  cpu=$(measure "$1" "$2" load wrk -t1 -c64 -d"${SECONDS_PER_RUN}s" --latency "https://$HOST:$3${4:-/hola.txt}")
  reqs=$(awk '/requests in/ {print $1}' "$WORK/$1.out")
  if grep -q 'Non-2xx' "$WORK/$1.out"; then echo "$1: non-2xx answers: $(grep Non-2xx "$WORK/$1.out")" >&2; fi
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/$1.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/$1.out")
  row "$1" "$5" "$rps" "$p99" "$(awk -v c="$cpu" -v n="$reqs" 'BEGIN {printf "%.1f", c * 1e6 / n}')" "$reqs"
}

h2load_run() { # name pid port path label
  local cpu reqs rps p99
  cpu=$(measure "$1" "$2" load h2load -c16 -m10 -D"$SECONDS_PER_RUN" --log-file="$WORK/$1.log" "https://$HOST:$3${4:-/hola.txt}")
  reqs=$(awk '/^requests:/ {print $8}' "$WORK/$1.out")
  if ! grep -q ' 0 4xx, 0 5xx' "$WORK/$1.out"; then echo "$1: error answers: $(grep '^status codes' "$WORK/$1.out")" >&2; fi
  rps=$(awk '/^finished in/ {print $4}' "$WORK/$1.out")
  # The log holds one line per request: start, status, duration in microseconds.
  p99=$(awk '{print $3}' "$WORK/$1.log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", v[i] / 1000}')
  row "$1" "$5" "$rps" "$p99" "$(awk -v c="$cpu" -v n="$reqs" 'BEGIN {printf "%.1f", c * 1e6 / n}')" "$reqs"
}

# pair FUNCTION ROUND NAME ARGS...: the service and nginx, in turns.
pair() {
  local fn=$1 round=$2 name=$3; shift 3
  if ((round % 2)); then
    "$fn" "$name-nginx" "$NGINX_PID" 8443 "$@" nginx
    "$fn" "$name-lista" "$SVC_PID" 443 "$@" lista
  else
    "$fn" "$name-lista" "$SVC_PID" 443 "$@" lista
    "$fn" "$name-nginx" "$NGINX_PID" 8443 "$@" nginx
  fi
}
for round in $(seq "$ROUNDS"); do
  for path in /hola.txt ${BENCH_EXTRA_PATHS:-}; do
    pair wrk_run "$round" "h1${path//\//_}" "$path"
    pair h2load_run "$round" "h2${path//\//_}" "$path"
  done
done

handshakes() { # name pid port label: full handshakes (a new TLS context each: no resumption)
  local cpu n
  cpu=$(measure "$1" "$2" load /usr/bin/python3 - "$HOST" "$3" "$SECONDS_PER_RUN" <<'PY'
import socket, ssl, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
n, end, kinds = 0, time.time() + seconds, set()
while time.time() < end:
    # No session is passed in: every connection is a full handshake.
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname=host) as s:
        kinds.add((s.version(), s.cipher()[0]))
    n += 1
print("handshakes", n)
print("negotiated", sorted(kinds))
PY
)
  n=$(awk '/^handshakes/ {print $2}' "$WORK/$1.out")
  grep '^negotiated' "$WORK/$1.out" | sed "s/^/$1: /" >&2
  row "$1" "$4" "$(awk -v n="$n" -v s="$SECONDS_PER_RUN" 'BEGIN {printf "%.0f", n / s}')" "-" \
    "$(awk -v c="$cpu" -v n="$n" 'BEGIN {printf "%.1f", c * 1e6 / n}')" "$n"
}
if [[ -n ${BENCH_SKIP_HANDSHAKES:-} ]]; then
  medians
  exit 0
fi
for round in $(seq "$ROUNDS"); do
  # Three in turns: nginx at its defaults, the service, nginx resuming as the
  # service does; the service's row counts against each of the two.
  if ((round % 2)); then
    handshakes handshake-nginx "$NGINX_PID" 8443 nginx
    handshakes handshake-lista "$SVC_PID" 443 lista
    handshakes handshake_vs_cache-nginx "$NGINX_PID" 8444 nginx-cache
  else
    handshakes handshake_vs_cache-nginx "$NGINX_PID" 8444 nginx-cache
    handshakes handshake-lista "$SVC_PID" 443 lista
    handshakes handshake-nginx "$NGINX_PID" 8443 nginx
  fi
  grep '^handshake-lista ' "$WORK/rows" | tail -n 1 | sed 's/^handshake-lista /handshake_vs_cache-lista /' >>"$WORK/rows"
done
medians

# 10,000 idle TLS connections held open against the service.
before=$(rss_kib "$SVC_PID")
in_ns /usr/bin/python3 - "$HOST" <<'PY' &
import resource, socket, ssl, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
held = [ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=sys.argv[1]) for _ in range(10000)]
print("held", len(held), flush=True)
time.sleep(120)  # killed once measured
PY
holder=$!
for _ in $(seq 300); do
  [[ $(in_ns ss -Htn state established 'sport = :443' | wc -l) -ge 10000 ]] && break
  sleep 0.5
done
sleep 1
held=$(in_ns ss -Htn state established 'sport = :443' | wc -l)
after=$(rss_kib "$SVC_PID")
kill "$holder" 2>/dev/null || true
echo "idle TLS connections held: $held; service RSS $((before / 1024)) MiB before, $((after / 1024)) MiB with them"
