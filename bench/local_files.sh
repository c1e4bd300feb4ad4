#!/usr/bin/env bash
# Local file answers against the same files relayed from nginx through the proxy.
#   cmake --build build --target quorvelctl
#   bench/local_files.sh [ROUNDS, default 3]        (root: installs nginx from Debian when missing)
#   PARTS=requests bench/local_files.sh          only the 10 KB request rows
# Prints, for a 1 GiB file downloaded with curl through plain and intercepted connections: the
# median MB/s answered from disk by a local file rule and relayed from nginx by a forwarding
# rule, and the peak RSS of each proxy process (a fresh one per row) after its downloads; then
# 10,000 requests for a 10 KB file (curl, 16 at a time, a new connection per request) answered
# from disk vs forwarded to nginx; and the load average, since the machine may be shared.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/bin}
ROUNDS=${1:-3}
REQUESTS=${REQUESTS:-10000}
. bench/scratch.sh

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  [ "$(id -u)" = 0 ] || { echo "nginx is missing (apt-get install nginx)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >/dev/null
  # The package starts its own service; the bench runs its own instance only.
  (systemctl stop nginx || service nginx stop || /usr/sbin/nginx -s stop) >/dev/null 2>&1 || true
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in curl python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x "$BIN/quorvelctl" ] || { echo "build quorvelctl first" >&2; exit 1; }
export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$WORK/site" "$WORK/nginx/logs"

# Real bytes (not a sparse file of zeros), read once so both sides start from the page cache.
PARTS=${PARTS:-all}  # PARTS=requests: the 10 KB rows only
[ "$PARTS" = requests ] || head -c $((1 << 30)) /dev/urandom > "$WORK/site/big.bin"
head -c 10240 /dev/urandom > "$WORK/site/small.bin"
[ "$PARTS" = requests ] || cat "$WORK/site/big.bin" > /dev/null

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
user root;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/site; }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" & PIDS+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small.bin" && break; sleep 0.1; done

# One rule per path: files.test is answered from the folder, relay.test forwarded to nginx.
python3 - "$WORK/config.json" "$WORK/site" "$NGINX_PORT" <<'PY'
import json, sys, uuid
u = lambda: str(uuid.uuid4()).upper()
path, site, port = sys.argv[1], sys.argv[2], sys.argv[3]
json.dump({"schemaVersion": 1, "appIdentifier": "com.ostrevane.quorvel", "headerRules": [], "corsRules": [],
           "mockRules": [], "sourceApps": "",
           "forwardRuleGroups": [{"id": u(), "name": "relay", "isEnabled": True, "rulesText": "",
                                  "rules": [{"id": u(), "matchText": "relay.test/", "targetURL": f"http://127.0.0.1:{port}/",
                                             "methods": "", "excludeFilter": ""}]}],
           "localFileRules": [{"id": u(), "urlContains": "files.test/", "methods": "", "excludeFilter": "",
                               "path": site, "isEnabled": True}]}, open(path, "w"))
PY

start_proxy() {  # name -> STARTED_PID, STARTED_PORT (a fresh process: its peak RSS is its own)
  "$BIN/quorvelctl" serve --port 0 --config "$WORK/config.json" > "$WORK/$1.events" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 100); do grep -q listening "$WORK/$1.events" 2>/dev/null && break; sleep 0.1; done
  STARTED_PORT=$(head -1 "$WORK/$1.events" | sed 's/.*"port":\([0-9]*\).*/\1/')
}
hwm_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ROOT_CA=$XDG_DATA_HOME/quorvel/Certificates/quorvelRootCA.pem

download_row() {  # label url [curl args...]
  local label=$1 url=$2; shift 2
  start_proxy "$label"
  for _ in $(seq 100); do [ -s "$ROOT_CA" ] && break; sleep 0.1; done
  local speeds=() size
  for _ in $(seq "$ROUNDS"); do
    read -r speed size < <(curl -sS --max-time 600 -x "http://127.0.0.1:$STARTED_PORT" "$@" -o /dev/null \
                             -w '%{speed_download} %{size_download}\n' "$url")
    [ "$size" = $((1 << 30)) ] || echo "  $label: got $size bytes" >&2
    speeds+=("$(awk -v s="$speed" 'BEGIN {printf "%.0f", s / 1e6}')")
  done
  printf '%-34s %6s MB/s (median of %d)  peak RSS %6s MB\n' "$label" "$(median "${speeds[@]}")" "$ROUNDS" \
    "$(hwm_mb "$STARTED_PID")"
  kill "$STARTED_PID"
}

if [ "$PARTS" != requests ]; then
  echo "1 GiB file, curl through the proxy"
  download_row "plain, local file (sendfile)" "http://files.test/big.bin"
  download_row "plain, relayed from nginx" "http://relay.test/big.bin"
  download_row "intercepted, local file (TLS)" "https://files.test/big.bin" --cacert "$ROOT_CA"
  download_row "intercepted, relayed from nginx" "https://relay.test/big.bin" --cacert "$ROOT_CA"
fi

# curl fetches the URL REQUESTS times, 16 at a time (a new connection per request: the proxy
# closes after each answer); the rate is requests over the wall time of the whole run.
requests_row() {  # label url
  start_proxy "$1"
  { echo 'output = "/dev/null"'; for _ in $(seq "$REQUESTS"); do echo "url = \"$2\""; echo 'output = "/dev/null"'; done; } \
    > "$WORK/urls.curl"
  local started ended failed
  started=$(date +%s.%N)
  failed=$(curl -sS --no-progress-meter --parallel --parallel-max 16 -x "http://127.0.0.1:$STARTED_PORT" -K "$WORK/urls.curl" \
             -w '%{http_code}\n' | grep -vc '^200$' || true)
  ended=$(date +%s.%N)
  awk -v label="$1" -v n="$REQUESTS" -v s="$started" -v e="$ended" -v f="$failed" \
    'BEGIN {printf "%-34s %8.0f requests/s (%d requests in %.1f s, %d not 200)\n", label, n / (e - s), n, e - s, f}'
  kill "$STARTED_PID"
}
echo "$REQUESTS requests for a 10 KB file, 16 at a time"
requests_row "local file" "http://files.test/small.bin"
requests_row "forwarded to nginx" "http://relay.test/small.bin"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
