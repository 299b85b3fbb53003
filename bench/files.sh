#!/usr/bin/env bash
# Static files against nginx serving the same folder: a 4 KiB file over
# HTTP/1.1 (wrk, 64 connections) and HTTP/2 (h2load, 16 x 10), and a 64 MiB
# file for throughput with each server's peak memory. Server on core 0, load
# on core 1. The small-file rows come from http.sh.
#   sudo bench/files.sh   (LISTA_BIN=...; BENCH_SECONDS=10)
here=$(cd "$(dirname "$0")" && pwd)
BENCH_EXTRA_PATHS=/4k.bin BENCH_SKIP_HANDSHAKES=1 "$here/http.sh" | grep -E '^test|4k.bin'
source "$here/common.sh"
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
setup
head -c $((64 << 20)) /dev/urandom >"$WORK/srv/big.bin"
chmod 644 "$WORK/srv/big.bin"
start_service
start_nginx
for target in "lista $SVC_PID 443" "nginx $NGINX_PID 8443"; do
  read -r name pid port <<<"$target"
  cpu=$(measure "big-$name" "$pid" load wrk -t1 -c4 -d"${SECONDS_PER_RUN}s" "https://$HOST:$port/big.bin")
  printf '%-6s 64 MiB file: %s/s, %s files, server cpu %ss, peak RSS %s MiB\n' "$name" \
    "$(awk '/Transfer\/sec/ {print $2}' "$WORK/big-$name.out")" "$(awk '/requests in/ {print $1}' "$WORK/big-$name.out")" \
    "$cpu" "$(($(peak_rss_kib "$pid") / 1024))"
done
