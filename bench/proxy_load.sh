#!/usr/bin/env bash
# Load test of the proxy engine against a local origin, side by side with the same load sent
# straight to the origin. Builds nothing: run it after building quorvelctl and ProxyLoadOrigin
#   cmake --build build --target quorvelctl ProxyLoadOrigin
#   bench/proxy_load.sh [seconds per wrk run, default 10]
#   REQUEST_ORIGIN=nginx bench/proxy_load.sh     (the request runs against nginx instead;
#                                                  needs /usr/sbin/nginx, e.g. nginx-light)
# Prints: requests/s (a new connection per request, 16 clients) direct, through the proxy with
# no rules and with a realistic rule set; CONNECT tunnel MB/s vs direct; the proxy's peak RSS
# after the request runs and while a client reads a 1 GiB response at 1 MB/s; a 512 MiB upload
# through the proxy vs direct, and the peak RSS of a fresh proxy during it; the request rate
# with the traffic log off (it is on everywhere else); and the peak RSS after LOG_REQUESTS
# (default 100,000) requests with 10 KB bodies through a fresh proxy whose log keeps them.
# Keep-alive rows: wrk without "Connection: close" straight to the origin and through proxies
# with "keep client connections alive" off and on; intercepted HTTPS (CONNECT to 127.0.0.77:443,
# forwarded by a rule to the origin) with one request per TLS connection and KEEPALIVE_REQUESTS
# (default 100) per connection (needs ProxyLoadTLS built too).
#   SQUID=1 bench/proxy_load.sh     also measures squid (installed from Debian when missing; root)
#   PARTS=requests bench/proxy_load.sh   only the request-rate rows
set -euo pipefail
cd "$(dirname "$0")/.."
# `quorvelctl serve` announces itself on the session bus: give it one when there is none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "bench/$(basename "$0")" "$@"
fi
BIN=${BIN:-build/bin}
DURATION=${1:-10}
CLIENTS=${CLIENTS:-16}
WRK_THREADS=${WRK_THREADS:-2}
. bench/scratch.sh

for tool in wrk curl python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x "$BIN/quorvelctl" ] && [ -x "$BIN/ProxyLoadOrigin" ] && [ -x "$BIN/ProxyLoadTLS" ] ||
  { echo "build quorvelctl, ProxyLoadOrigin and ProxyLoadTLS first" >&2; exit 1; }
PARTS=${PARTS:-all}
KEEPALIVE_REQUESTS=${KEEPALIVE_REQUESTS:-100}
. bench/peer_squid.sh
if [ "${SQUID:-0}" = 1 ]; then squid_install || { echo "cannot install squid" >&2; exit 1; }; fi

export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

# The origin: one thread, like a typical development server.
"$BIN/ProxyLoadOrigin" 0 1 > "$WORK/origin.out" & PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/origin.out" ] && break; sleep 0.1; done
ORIGIN=$(head -1 "$WORK/origin.out")
# The origin of the request-rate runs: the same one, or nginx (as many workers as cores, the
# kind of origin a typical measurement of other proxies uses). Downloads always use the above.
REQUEST_ORIGIN_PORT=$ORIGIN
if [ "${REQUEST_ORIGIN:-}" = nginx ]; then
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$NGINX" ] || { echo "REQUEST_ORIGIN=nginx needs nginx (apt-get install nginx-light)" >&2; exit 1; }
  REQUEST_ORIGIN_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$WORK/nginx"
  cat > "$WORK/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$REQUEST_ORIGIN_PORT; location / { return 200 "hello, world\n"; } }
}
NGINX
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2> "$WORK/nginx/start.log" & PIDS+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$REQUEST_ORIGIN_PORT/" && break; sleep 0.1; done
fi

# A realistic configuration none of whose rules matches the benchmark URL: 10 forwarding
# groups with 100 rows in all (ROWS_PER_GROUP=100 gives 1000), 20 header, 20 CORS and 20 mock rules.
# BREAKPOINTS=1 adds one breakpoint rule at both stages that never matches, with the switch on.
python3 - "$WORK/rules.json" "${ROWS_PER_GROUP:-10}" "${BREAKPOINTS:-0}" <<'PY'
import json, sys, uuid
u = lambda: str(uuid.uuid4()).upper()
groups = [{"id": u(), "name": f"group {g}", "isEnabled": True, "rulesText": "",
           "rules": [{"id": u(), "matchText": f"service{g}-{r}.example.test/api", "targetURL": f"http://127.0.0.1:{4000 + r}/v{g}",
                      "methods": "", "excludeFilter": ""} for r in range(int(sys.argv[2]))]} for g in range(10)]
headers = [{"id": u(), "name": f"X-Debug-{i}", "value": "on", "headersText": f"X-Debug-{i}: on",
            "stage": "request" if i % 2 else "response", "isEnabled": True,
            "rules": {"urlContains": f"/only-{i}/", "methods": "", "sourceApps": ""}} for i in range(20)]
cors = [{"id": u(), "urlContains": f"cors-{i}.example.test", "isEnabled": True} for i in range(20)]
mocks = [{"id": u(), "urlContains": f"/mock-{i}/", "methods": "GET", "statusCodeText": "200", "responseBody": "{}",
          "isEnabled": True} for i in range(20)]
document = {"schemaVersion": 1, "appIdentifier": "com.ostrevane.quorvel", "forwardRuleGroups": groups,
            "headerRules": headers, "corsRules": cors, "mockRules": mocks, "sourceApps": ""}
if sys.argv[3] == "1":
    document["breakpointRules"] = [{"id": u(), "urlContains": "/never-held/", "stage": "both"}]
    document["breakpoints"] = {"enabled": True}
json.dump(document, open(sys.argv[1], "w"))
PY

start_proxy() {  # name, extra args... -> STARTED_PID, STARTED_PORT
  local name=$1; shift
  "$BIN/quorvelctl" serve --port 0 "$@" > "$WORK/$name.events" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 50); do grep -q listening "$WORK/$name.events" 2>/dev/null && break; sleep 0.1; done
  STARTED_PORT=$(head -1 "$WORK/$name.events" | sed 's/.*"port":\([0-9]*\).*/\1/')
}

cat > "$WORK/absolute.lua" <<EOF
request = function() return wrk.format("GET", "http://127.0.0.1:$REQUEST_ORIGIN_PORT/") end
EOF

keep_rate() {  # wrk arguments... -> "requests/s requests" (clients keep their connections)
  wrk -t"$WRK_THREADS" -c"$CLIENTS" -d"${DURATION}s" "$@" 2>&1 |
    awk '/requests in/ {n=$1} /Requests\/sec/ {r=$2} /Non-2xx|Socket errors/ {print "  (" $0 ")" > "/dev/stderr"} END {print r, n}'
}
rate() { keep_rate -H "Connection: close" "$@"; }  # a new connection per request
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }

hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

echo '{"schemaVersion":1,"appIdentifier":"com.ostrevane.quorvel","forwardRuleGroups":[],"headerRules":[],"corsRules":[],"mockRules":[],"sourceApps":""}' > "$WORK/empty.json"
start_proxy plain --config "$WORK/empty.json"
PLAIN_PID=$STARTED_PID PLAIN_PORT=$STARTED_PORT
start_proxy rules --config "$WORK/rules.json"
RULES_PID=$STARTED_PID RULES_PORT=$STARTED_PORT
start_proxy upload --config "$WORK/empty.json"
UPLOAD_PID=$STARTED_PID UPLOAD_PORT=$STARTED_PORT
start_proxy nolog --config "$WORK/empty.json" --no-log
NOLOG_PORT=$STARTED_PORT
start_proxy keepalive --config "$WORK/empty.json" --keep-alive
KEEP_PORT=$STARTED_PORT
# Interception: decrypted requests to 127.0.0.77 go to the origin by a rule (no TLS origin needed).
python3 - "$WORK/mitm.json" "$REQUEST_ORIGIN_PORT" <<'PY'
import json, sys, uuid
u = lambda: str(uuid.uuid4()).upper()
json.dump({"schemaVersion": 1, "appIdentifier": "com.ostrevane.quorvel", "headerRules": [], "corsRules": [],
           "mockRules": [], "sourceApps": "",
           "forwardRuleGroups": [{"id": u(), "name": "bench", "isEnabled": True, "rulesText": "",
                                  "rules": [{"id": u(), "matchText": "https://127.0.0.77/", "methods": "", "excludeFilter": "",
                                             "targetURL": f"http://127.0.0.1:{sys.argv[2]}/"}]}]}, open(sys.argv[1], "w"))
PY
start_proxy mitm --config "$WORK/mitm.json" --keep-alive
MITM_PORT=$STARTED_PORT
MITM_ROOT=$XDG_DATA_HOME/quorvel/Certificates/quorvelRootCA.pem
SQUID_PORT=""
if [ "${SQUID:-0}" = 1 ]; then
  SQUID_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  squid_configure "$WORK/squid" "$SQUID_PORT"
  squid -N -f "$WORK/squid/squid.conf" 2> "$WORK/squid/start.log" & PIDS+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$SQUID_PORT") 2>/dev/null && break; sleep 0.1; done
fi

echo "origin :$ORIGIN (requests: ${REQUEST_ORIGIN:-the same} :$REQUEST_ORIGIN_PORT), proxy :$PLAIN_PORT (no rules), proxy :$RULES_PORT (realistic rules); ${DURATION}s per run, $CLIENTS clients, new connection per request" >&2
# Warm up every path once.
curl -s -o /dev/null -x "http://127.0.0.1:$PLAIN_PORT" "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"
curl -s -o /dev/null -x "http://127.0.0.1:$RULES_PORT" "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"
curl -s -o /dev/null -x "http://127.0.0.1:$NOLOG_PORT" "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"

# Two rounds, interleaved, best of each: the machine may be shared with other work.
D=() P=() R=() N=() PCPU=() RCPU=()
for round in 1 2; do
  read -r rps _ < <(rate "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"); D+=("$rps")
  before=$(cpu_ticks "$PLAIN_PID")
  read -r rps n < <(rate -s "$WORK/absolute.lua" "http://127.0.0.1:$PLAIN_PORT/"); P+=("$rps")
  PCPU+=("$(python3 -c "print(($(cpu_ticks "$PLAIN_PID") - $before) * 1e6 / $(getconf CLK_TCK) / max(1, $n))")")
  before=$(cpu_ticks "$RULES_PID")
  read -r rps n < <(rate -s "$WORK/absolute.lua" "http://127.0.0.1:$RULES_PORT/"); R+=("$rps")
  RCPU+=("$(python3 -c "print(($(cpu_ticks "$RULES_PID") - $before) * 1e6 / $(getconf CLK_TCK) / max(1, $n))")")
  read -r rps _ < <(rate -s "$WORK/absolute.lua" "http://127.0.0.1:$NOLOG_PORT/"); N+=("$rps")
done
DIRECT=$(best "${D[@]}") PROXIED=$(best "${P[@]}") RULED=$(best "${R[@]}") NOLOG=$(best "${N[@]}")
echo "runs: direct ${D[*]}; proxied ${P[*]}; rules ${R[*]}; log off ${N[*]}; proxy CPU µs/request ${PCPU[*]} / with rules ${RCPU[*]}" >&2

# Keep-alive clients, the same way: two interleaved rounds, best of each.
curl -s -o /dev/null -x "http://127.0.0.1:$KEEP_PORT" "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"
"$BIN/ProxyLoadTLS" once "$MITM_PORT" 127.0.0.77 "$MITM_ROOT" >/dev/null || echo "intercepted warm-up request failed" >&2
KD=() KOFF=() KON=() KSQ=() SQ=() TONE=() TKEEP=()
for round in 1 2; do
  read -r rps _ < <(keep_rate "http://127.0.0.1:$REQUEST_ORIGIN_PORT/"); KD+=("$rps")
  read -r rps _ < <(keep_rate -s "$WORK/absolute.lua" "http://127.0.0.1:$PLAIN_PORT/"); KOFF+=("$rps")
  read -r rps _ < <(keep_rate -s "$WORK/absolute.lua" "http://127.0.0.1:$KEEP_PORT/"); KON+=("$rps")
  if [ -n "$SQUID_PORT" ]; then
    read -r rps _ < <(keep_rate -s "$WORK/absolute.lua" "http://127.0.0.1:$SQUID_PORT/"); KSQ+=("$rps")
    read -r rps _ < <(rate -s "$WORK/absolute.lua" "http://127.0.0.1:$SQUID_PORT/"); SQ+=("$rps")
  fi
  read -r rps _ < <("$BIN/ProxyLoadTLS" load "$MITM_PORT" 127.0.0.77 "$MITM_ROOT" "$CLIENTS" "$DURATION" 1); TONE+=("$rps")
  read -r rps _ < <("$BIN/ProxyLoadTLS" load "$MITM_PORT" 127.0.0.77 "$MITM_ROOT" "$CLIENTS" "$DURATION" "$KEEPALIVE_REQUESTS"); TKEEP+=("$rps")
done
echo "keep-alive runs: direct ${KD[*]}; setting off ${KOFF[*]}; setting on ${KON[*]}; squid ${KSQ[*]:-} (new connection ${SQ[*]:-}); intercepted one per connection ${TONE[*]}, $KEEPALIVE_REQUESTS per connection ${TKEEP[*]}" >&2
KEEP_DIRECT=$(best "${KD[@]}") KEEP_OFF=$(best "${KOFF[@]}") KEEP_ON=$(best "${KON[@]}")
KEEP_SQUID=$( [ ${#KSQ[@]} -gt 0 ] && best "${KSQ[@]}" || echo 0) SQUID_CLOSE=$( [ ${#SQ[@]} -gt 0 ] && best "${SQ[@]}" || echo 0)
TLS_ONE=$(best "${TONE[@]}") TLS_KEEP=$(best "${TKEEP[@]}")
python3 - "$DIRECT" "$PROXIED" "$KEEP_DIRECT" "$KEEP_OFF" "$KEEP_ON" "$KEEP_SQUID" "$SQUID_CLOSE" "$TLS_ONE" "$TLS_KEEP" "$KEEPALIVE_REQUESTS" <<'PY'
import sys
d, p, kd, koff, kon, ksq, sq, t1, tk = map(float, sys.argv[1:10])
n = sys.argv[10]
print(f"new connection, direct     {d:10.0f} req/s")
print(f"new connection, proxy      {p:10.0f} req/s   {100 * p / d:5.1f}% of direct  (target >= 45%)")
if sq: print(f"new connection, squid      {sq:10.0f} req/s   {100 * sq / d:5.1f}% of direct")
print(f"keep-alive, direct         {kd:10.0f} req/s")
print(f"keep-alive, setting off    {koff:10.0f} req/s   {100 * koff / kd:5.1f}% of direct")
squid = f", {kon / ksq:4.2f}x squid (target >= 1.5x)" if ksq else ""
print(f"keep-alive, setting on     {kon:10.0f} req/s   {100 * kon / kd:5.1f}% of direct (target >= 30%){squid}")
if ksq: print(f"keep-alive, squid          {ksq:10.0f} req/s   {100 * ksq / kd:5.1f}% of direct")
print(f"intercepted, 1 per conn.   {t1:10.0f} req/s")
print(f"intercepted, {n} per conn. {tk:10.0f} req/s   {tk / t1:5.1f}x one per connection (target >= 10x)")
PY
[ "$PARTS" = requests ] && exit 0
HWM_REQUESTS=$(hwm_kb "$PLAIN_PID")
HWM_RULES=$(hwm_kb "$RULES_PID")

# Tunnel: a bulk download through CONNECT against the same download straight from the origin.
BULK=$((2 * 1024 * 1024 * 1024))
speed() { curl -s -o /dev/null -w '%{speed_download}' "$@"; }
# Three rounds, interleaved, best of each, as for the request rates: single downloads on
# loopback swing by a third from one to the next.
TD=() TT=()
for round in 1 2 3; do
  TD+=("$(speed "http://127.0.0.1:$ORIGIN/bytes/$BULK")")
  TT+=("$(speed -p -x "http://127.0.0.1:$PLAIN_PORT" "http://127.0.0.1:$ORIGIN/bytes/$BULK")")
done
echo "downloads (bytes/s): direct ${TD[*]}; tunnel ${TT[*]}" >&2
TUNNEL_DIRECT=$(best "${TD[@]}") TUNNEL=$(best "${TT[@]}")

# A slow client: 1 GiB at 1 MB/s, for a few seconds, through the relay and through a tunnel.
SLOW=${SLOW_SECONDS:-8}
timeout "$SLOW" curl -s -o /dev/null --limit-rate 1M -x "http://127.0.0.1:$PLAIN_PORT" "http://127.0.0.1:$ORIGIN/bytes/1073741824" || true
timeout "$SLOW" curl -s -o /dev/null --limit-rate 1M -p -x "http://127.0.0.1:$PLAIN_PORT" "http://127.0.0.1:$ORIGIN/bytes/1073741824" || true
HWM_SLOW=$(hwm_kb "$PLAIN_PID")

# Upload: 512 MiB with a Content-Length (no "Expect", which the origin does not answer), the
# proxy streaming it on; best of three interleaved rounds each.
UPLOAD_BYTES=$((512 * 1024 * 1024))
head -c "$UPLOAD_BYTES" /dev/zero > "$WORK/upload.bin"
upload() { curl -s -o /dev/null -H "Expect:" -T "$WORK/upload.bin" -w '%{speed_upload}' "$@"; }
UD=() UP=()
for round in 1 2 3; do
  UD+=("$(upload "http://127.0.0.1:$ORIGIN/upload")")
  UP+=("$(upload -x "http://127.0.0.1:$UPLOAD_PORT" "http://127.0.0.1:$ORIGIN/upload")")
done
rm -f "$WORK/upload.bin"
echo "uploads (bytes/s): direct ${UD[*]}; proxied ${UP[*]}" >&2
UPLOAD_DIRECT=$(best "${UD[@]}") UPLOAD_PROXIED=$(best "${UP[@]}")
HWM_UPLOAD=$(hwm_kb "$UPLOAD_PID")

# The log at its bounds: a fresh proxy, LOG_REQUESTS requests answered with 10 KB bodies.
LOG_REQUESTS=${LOG_REQUESTS:-100000}
start_proxy logmem --config "$WORK/empty.json"
LOGMEM_PID=$STARTED_PID LOGMEM_PORT=$STARTED_PORT
echo "request = function() return wrk.format(\"GET\", \"http://127.0.0.1:$ORIGIN/bytes/10240\") end" > "$WORK/tenk.lua"
SENT=0
while [ "$SENT" -lt "$LOG_REQUESTS" ]; do
  read -r _ n < <(DURATION=5 rate -s "$WORK/tenk.lua" "http://127.0.0.1:$LOGMEM_PORT/")
  [ "${n:-0}" -gt 0 ] || { echo "no requests got through the log-memory proxy" >&2; break; }
  SENT=$((SENT + n))
done
HWM_LOG=$(hwm_kb "$LOGMEM_PID")
echo "log memory run: $SENT requests with 10 KB bodies" >&2

python3 - "$DIRECT" "$DIRECT" "$PROXIED" "$RULED" "$TUNNEL_DIRECT" "$TUNNEL" "$HWM_REQUESTS" "$HWM_RULES" "$HWM_SLOW" \
  "$UPLOAD_DIRECT" "$UPLOAD_PROXIED" "$HWM_UPLOAD" "$NOLOG" "$HWM_LOG" "$SENT" <<'PY'
import sys
d1, d2, p, r, td, t = map(float, sys.argv[1:7])
hwm, hwm_rules, hwm_slow = map(int, sys.argv[7:10])
ud, up = map(float, sys.argv[10:12])
hwm_upload = int(sys.argv[12])
nolog, hwm_log, sent = float(sys.argv[13]), int(sys.argv[14]), int(sys.argv[15])
d = (d1 + d2) / 2
print(f"direct to origin           {d:10.0f} req/s")
print(f"through proxy, no rules    {p:10.0f} req/s   {100 * p / d:5.1f}% of direct  (target >= 45%)")
print(f"through proxy, rule set    {r:10.0f} req/s   {100 * r / p:5.1f}% of no rules (target >= 95%)")
print(f"through proxy, log off     {nolog:10.0f} req/s   log on is {100 * p / nolog:5.1f}% of it (target >= 95%)")
print(f"download direct            {td / 1e6:10.1f} MB/s")
print(f"download via CONNECT       {t / 1e6:10.1f} MB/s  {100 * t / td:5.1f}% of direct  (target >= 70%)")
print(f"proxy peak RSS after load  {hwm / 1024:10.1f} MB (rules: {hwm_rules / 1024:.1f} MB)  (target < 30 MB)")
print(f"peak RSS with slow readers {hwm_slow / 1024:10.1f} MB")
print(f"upload 512 MiB direct      {ud / 1e6:10.1f} MB/s")
print(f"upload 512 MiB via proxy   {up / 1e6:10.1f} MB/s  {100 * up / ud:5.1f}% of direct  (target >= 70%)")
print(f"proxy peak RSS, upload     {hwm_upload / 1024:10.1f} MB  (target < 64 MB)")
print(f"peak RSS, log after {sent} 10 KB requests {hwm_log / 1024:6.1f} MB  (target < 100 MB)")
PY
