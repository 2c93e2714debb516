#!/usr/bin/env bash
# Cost of the admin listener on the public hot path: GET /v1/health on a server with
# TW_ADMIN_ADDR set and /metrics scraped every second, against the same server
# without it, in alternating rounds (the machine's cores are shared, so one round
# of each is not enough to tell a few percent from noise).
# Usage: bench/admin_overhead.sh BINARY  (DURATION, CONNS, THREADS, ROUNDS from the environment)
set -euo pipefail
BIN=$(realpath "$1")
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-4}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

OFF=$(free_port)
(cd "$WORK" && TARNWICK_DESKTOP_LOCAL_API=1 PORT=$OFF exec "$BIN" >/dev/null 2>"$WORK/off.err") &
ON=$(free_port)
ADMIN=$(free_port)
(cd "$WORK" && TARNWICK_DESKTOP_LOCAL_API=1 PORT=$ON TW_ADMIN_ADDR=127.0.0.1:$ADMIN exec "$BIN" >/dev/null 2>"$WORK/on.err") &
wait_port "$OFF"
wait_port "$ON"
wait_port "$ADMIN"
# The scraper, as Prometheus would: one GET /metrics per second for the whole run.
(while true; do curl -s -o /dev/null "http://127.0.0.1:$ADMIN/metrics"; sleep 1; done) &

rps() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/v1/health" | awk '/Requests\/sec/ {print $2}'; }
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$OFF/v1/health" >/dev/null
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$ON/v1/health" >/dev/null

echo "== admin listener overhead: GET /v1/health, wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS alternating rounds,"
echo "   admin on = TW_ADMIN_ADDR set (every request counted) and /metrics scraped every second; $(nproc) cores shared"
ratios=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then a=$(rps "$OFF"); b=$(rps "$ON"); else b=$(rps "$ON"); a=$(rps "$OFF"); fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
  ratios+=("$ratio")
  printf "round %d: off %.0f req/s, on %.0f req/s, on/off %.3f\n" "$r" "$a" "$b" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1; s += $1 } END {
  med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "on/off: mean %.3f, median %.3f (within 3%% means >= 0.970)\n", s / NR, med }'
curl -s "http://127.0.0.1:$ADMIN/metrics" | grep -E '^tw_http_requests_total\{route="/v1/health"' || true
