# Shared set-up of the benchmarks: a network namespace with the service and
# nginx side by side, the same ECDSA certificate for both, the server pinned
# to core 0 and the load tool to core 1. Sourced by the bench scripts (root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${LISTA_BIN:-$root/build/release/lista-compras}
HOST=compras.example.org
NS=bench$$
WORK=$(mktemp -d /tmp/lista-bench.XXXXXX)
SERVER_CPU=${BENCH_SERVER_CPU:-0}
LOAD_CPU=${BENCH_LOAD_CPU:-1}
SVC_PID=
NGINX_PID=

cleanup() {
  [[ -n $SVC_PID ]] && kill "$SVC_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  sleep 0.3
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "/etc/netns/$NS" "$WORK"
}
trap cleanup EXIT INT TERM

in_ns() { ip netns exec "$NS" "$@"; }
load() { in_ns taskset -c "$LOAD_CPU" "$@"; }

# Sum of user and system CPU time (seconds) of a process and its children.
cpu_seconds() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$(awk -v t="$total" '{print t + ($14 + $15) / 100}' "/proc/$pid/stat")
  done
  echo "$total"
}
# Resident memory (KiB) of a process and its children: now (VmRSS) or at its
# peak (VmHWM).
rss_kib() { sum_status "$1" VmRSS; }
peak_rss_kib() { sum_status "$1" VmHWM; }
sum_status() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk -v f="$2:" '$1 == f {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

setup() {
  ip netns add "$NS"
  ip -n "$NS" link set lo up
  mkdir -p "/etc/netns/$NS"
  printf '127.0.0.1 localhost %s\n' "$HOST" >"/etc/netns/$NS/hosts"
  mkdir -p "$WORK/srv" "$WORK/ca"
  # The service reads its certificate from its cache; nginx gets the same files.
  /usr/bin/python3 - "$root/tests/system" "$WORK" "$HOST" <<'PY'
import pathlib, sys
sys.path.insert(0, sys.argv[1])
from certs import populate_cache
work = pathlib.Path(sys.argv[2])
populate_cache(work / "srv", sys.argv[3], work / "ca")
PY
  local entry=$WORK/srv/certs/$HOST
  awk '/BEGIN PRIVATE KEY/,/END PRIVATE KEY/' "$entry" >"$WORK/nginx.key"
  awk '/BEGIN CERTIFICATE/,0' "$entry" >"$WORK/nginx.crt"
  printf 'hola\n' >"$WORK/srv/hola.txt"
  head -c 4096 /dev/urandom >"$WORK/srv/4k.bin"
  # nginx's workers run unprivileged: let them read the served folder.
  chmod 755 "$WORK" "$WORK/srv"
  chmod 644 "$WORK/srv/hola.txt" "$WORK/srv/4k.bin"
}

start_service() {
  (cd "$WORK/srv" && exec ip netns exec "$NS" taskset -c "$SERVER_CPU" "$BIN" >"$WORK/service.out" 2>"$WORK/service.err") &
  SVC_PID=$!
  for _ in $(seq 100); do
    in_ns ss -Hltn 'sport = :443' | grep -q . && break
    sleep 0.05
  done
  SVC_PID=$(pgrep -f -n "^$BIN$" || echo "$SVC_PID")
}

start_nginx() {
  cat >"$WORK/nginx.conf" <<NGX
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 20000; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on;
  # The same protocol versions as the service (this nginx leaves TLS 1.3
  # off unless asked), so that both negotiate TLS 1.3 with the same clients.
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $WORK/nginx.crt;
  ssl_certificate_key $WORK/nginx.key;
  root $WORK/srv;
  keepalive_requests 100000;
  server {
    listen 8443 ssl http2;
    server_name $HOST;
  }
  # The same site with the service's resumption settings: sessions kept in
  # the server's cache (no sealed tickets), one TLS 1.3 ticket per connection.
  server {
    listen 8444 ssl http2;
    server_name $HOST;
    ssl_session_tickets off;
    ssl_session_cache builtin:20480;
    ssl_conf_command NumTickets 1;
  }
}
NGX
  in_ns taskset -c "$SERVER_CPU" nginx -c "$WORK/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  for _ in $(seq 100); do
    in_ns ss -Hltn 'sport = :8443' | grep -q . && break
    sleep 0.05
  done
  NGINX_PID=$(cat "$WORK/nginx.pid" 2>/dev/null || echo "$NGINX_PID")
}

# measure NAME PID COMMAND...: runs the load, prints its output and the
# server's CPU seconds spent during it.
measure() {
  local name=$1 pid=$2; shift 2
  local before after
  before=$(cpu_seconds "$pid")
  "$@" >"$WORK/$name.out" 2>&1
  after=$(cpu_seconds "$pid")
  echo "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.3f", a - b}')"
}
