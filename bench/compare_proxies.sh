#!/usr/bin/env bash
# The same loads against `quorvelctl serve`, the proxies Debian ships (squid, tinyproxy, privoxy,
# mitmproxy's mitmdump) and straight to the origin, side by side in one run; writes
# docs/benchmarks.md with a table and docs/benchmarks.png (gnuplot).
#
#   cmake --build build --target quorvelctl ProxyLoadOrigin ProxyLoadTLS
#   bench/compare_proxies.sh            (as root: installs the peers with apt-get the first time,
#                                        and the TLS origin listens on 127.0.0.77-78:443)
#
# Not part of CI. Every server it starts listens on 127.0.0.x only, in a scratch folder, under a
# `timeout`, and is stopped when the script ends. Package installs never start the peers' system
# services (a policy-rc.d denies it for the duration of the install).
# Settings: DURATION (seconds per load, 8), CLIENTS (16), ROUNDS (best of, 2), TUNNEL_MB (1024),
# UPLOAD_MB (128), KEEPALIVE_REQUESTS (intercepted requests per TLS connection, 100),
# OUT (docs/benchmarks.md). Quorvel runs twice: as configured by default, and with
# "keep client connections alive" on (`serve --keep-alive`, which also reuses upstream connections).
set -euo pipefail
cd "$(dirname "$0")/.."
# `quorvelctl serve` announces itself on the session bus: give it one when there is none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "bench/$(basename "$0")" "$@"
fi
BIN=${BIN:-build/bin}
DURATION=${DURATION:-8}
CLIENTS=${CLIENTS:-16}
ROUNDS=${ROUNDS:-2}
TUNNEL_MB=${TUNNEL_MB:-1024}
UPLOAD_MB=${UPLOAD_MB:-128}
KEEPALIVE_REQUESTS=${KEEPALIVE_REQUESTS:-100}
OUT=${OUT:-docs/benchmarks.md}
CHART=${OUT%.md}.png
LIFETIME=3600   # no server outlives this many seconds, whatever happens to the script

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
log() { printf '==> %s\n' "$*" >&2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (apt-get, and the TLS origin on port 443)" >&2; exit 1; }
for tool in quorvelctl ProxyLoadOrigin ProxyLoadTLS; do
  [ -x "$BIN/$tool" ] || { echo "build $tool first (cmake --build build --target $tool)" >&2; exit 1; }
done

# --- peers and tools, from Debian, only now -------------------------------------------------
PEERS=(squid tinyproxy privoxy mitmproxy)
TOOLS=(wrk curl gnuplot-nox openssl python3)
missing=()
for p in "${PEERS[@]}" "${TOOLS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  created_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
  fi
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ -n "$created_policy" ] && rm -f /usr/sbin/policy-rc.d
  [ "${status:-0}" -eq 0 ] || { echo "apt-get install failed" >&2; exit 1; }
fi

. bench/peer_squid.sh
. bench/scratch.sh
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {  # port
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on 127.0.0.1:$1" >&2; return 1
}
declare -A TIMEOUT_PID
start() {  # log name, command... (in the background, bounded by LIFETIME)
  local name=$1; shift
  timeout "$LIFETIME" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" & PIDS+=($!)
  TIMEOUT_PID[$name]=$!
}

# --- origins ----------------------------------------------------------------------------------
# Plain HTTP: one thread, like a typical development server. HTTPS: on 127.0.0.77:443 (loads)
# and 127.0.0.78:443 (a host no proxy has made a certificate for yet).
start origin "$BIN/ProxyLoadOrigin" 0 1
for _ in $(seq 50); do [ -s "$WORK/origin.out" ] && break; sleep 0.1; done
ORIGIN=$(head -1 "$WORK/origin.out")
mkdir -p "$WORK/tls"
(
  cd "$WORK/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=bench origin root" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.77" \
    -keyout origin.key -out origin.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.77,IP:127.0.0.78\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext
  openssl x509 -req -in origin.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" -days 2 \
    -extfile ext -out origin.pem 2>/dev/null
)
# A thread per connection, and keep-alive connections hold theirs: room for every client and
# for the idle connections a proxy keeps for reuse (16 per loop at most).
for address in 127.0.0.77 127.0.0.78; do
  start "tls-$address" "$BIN/ProxyLoadTLS" origin "$address" "$WORK/tls/origin.pem" "$WORK/tls/origin.key" 64
done
sleep 0.5
grep -q ready "$WORK/tls-127.0.0.77.out" && grep -q ready "$WORK/tls-127.0.0.78.out" ||
  { cat "$WORK"/tls-*.err >&2; echo "the TLS origin could not listen on 127.0.0.77-78:443" >&2; exit 1; }

# --- proxies ----------------------------------------------------------------------------------
declare -A PORT PID ROOTCA
NAMES=(quorvel quorvel-ka squid tinyproxy privoxy mitmdump)

mkdir -p "$WORK/quorvel/config" "$WORK/quorvel/data"
echo '{"schemaVersion":1,"appIdentifier":"com.ostrevane.quorvel","forwardRuleGroups":[],"headerRules":[],"corsRules":[],"mockRules":[],"sourceApps":""}' \
  > "$WORK/quorvel/empty.json"
start quorvel env XDG_CONFIG_HOME="$WORK/quorvel/config" XDG_DATA_HOME="$WORK/quorvel/data" SSL_CERT_FILE="$WORK/tls/ca.pem" \
  "$BIN/quorvelctl" serve --port 0 --config "$WORK/quorvel/empty.json"
for _ in $(seq 100); do grep -q listening "$WORK/quorvel.out" 2>/dev/null && break; sleep 0.1; done
PORT[quorvel]=$(head -1 "$WORK/quorvel.out" | sed 's/.*"port":\([0-9]*\).*/\1/')
ROOTCA[quorvel]=$WORK/quorvel/data/quorvel/Certificates/quorvelRootCA.pem
# The same with "keep client connections alive" on (same root CA: the data folder is shared).
start quorvel-ka env XDG_CONFIG_HOME="$WORK/quorvel/config" XDG_DATA_HOME="$WORK/quorvel/data" SSL_CERT_FILE="$WORK/tls/ca.pem" \
  "$BIN/quorvelctl" serve --port 0 --config "$WORK/quorvel/empty.json" --keep-alive
for _ in $(seq 100); do grep -q listening "$WORK/quorvel-ka.out" 2>/dev/null && break; sleep 0.1; done
PORT[quorvel-ka]=$(head -1 "$WORK/quorvel-ka.out" | sed 's/.*"port":\([0-9]*\).*/\1/')
ROOTCA[quorvel-ka]=${ROOTCA[quorvel]}

PORT[squid]=$(free_port)
squid_configure "$WORK/squid" "${PORT[squid]}"
start squid squid -N -f "$WORK/squid/squid.conf"

PORT[tinyproxy]=$(free_port)
mkdir -p "$WORK/tinyproxy"
cat > "$WORK/tinyproxy/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port ${PORT[tinyproxy]}
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 60
MaxClients 512
LogLevel Critical
DisableViaHeader Yes
EOF
start tinyproxy tinyproxy -d -c "$WORK/tinyproxy/tinyproxy.conf"

PORT[privoxy]=$(free_port)
mkdir -p "$WORK/privoxy"
cat > "$WORK/privoxy/config" <<EOF
confdir $WORK/privoxy
logdir $WORK/privoxy
listen-address 127.0.0.1:${PORT[privoxy]}
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
max-client-connections 512
keep-alive-timeout 5
socket-timeout 60
EOF
start privoxy privoxy --no-daemon "$WORK/privoxy/config"

PORT[mitmdump]=$(free_port)
mkdir -p "$WORK/mitm"
start mitmdump mitmdump -q --listen-host 127.0.0.1 --listen-port "${PORT[mitmdump]}" --set confdir="$WORK/mitm" \
  --set ssl_verify_upstream_trusted_ca="$WORK/tls/ca.pem" --set stream_large_bodies=1m
ROOTCA[mitmdump]=$WORK/mitm/mitmproxy-ca-cert.pem

for name in "${NAMES[@]}"; do
  wait_port "${PORT[$name]}" || { cat "$WORK/$name.err" >&2; exit 1; }
done
for name in "${NAMES[@]}"; do
  # The process that serves is the child of `timeout` (env execs quorvelctl).
  PID[$name]=$(pgrep -P "${TIMEOUT_PID[$name]}" | head -1)
done
for _ in $(seq 50); do [ -s "${ROOTCA[mitmdump]}" ] && [ -s "${ROOTCA[quorvel]}" ] && break; sleep 0.1; done
log "origin :$ORIGIN; proxies: $(for n in "${NAMES[@]}"; do printf '%s :%s (pid %s)  ' "$n" "${PORT[$n]}" "${PID[$n]}"; done)"

# --- loads --------------------------------------------------------------------------------------
declare -A CLOSE KEEP TLS TLSKEEP MINT CACHED TUNNEL UPLOAD RSS
best() { printf '%s\n' "$@" | sort -g | tail -1; }
cat > "$WORK/absolute.lua" <<EOF
request = function() return wrk.format("GET", "http://127.0.0.1:$ORIGIN/") end
EOF
wrk_rate() {  # extra wrk arguments... -> requests/s
  wrk -t2 -c"$CLIENTS" -d"${DURATION}s" --timeout 10s "$@" 2>&1 | awk '/Requests\/sec/ {print $2}'
}
plain_rate() {  # target (direct or a proxy name), keep-alive (0/1)
  local extra=()
  [ "$2" = 1 ] || extra=(-H "Connection: close")
  if [ "$1" = direct ]; then wrk_rate "${extra[@]}" "http://127.0.0.1:$ORIGIN/"
  else wrk_rate "${extra[@]}" -s "$WORK/absolute.lua" "http://127.0.0.1:${PORT[$1]}/"; fi
}
TARGETS=(direct "${NAMES[@]}")
INTERCEPTING=(direct quorvel quorvel-ka mitmdump)

# First certificate for a new host, then the same host again (certificate cached).
for name in quorvel mitmdump; do
  MINT[$name]=$("$BIN/ProxyLoadTLS" once "${PORT[$name]}" 127.0.0.78 "${ROOTCA[$name]}" || echo "-1")
  CACHED[$name]=$("$BIN/ProxyLoadTLS" once "${PORT[$name]}" 127.0.0.78 "${ROOTCA[$name]}" || echo "-1")
done
MINT[direct]=$("$BIN/ProxyLoadTLS" once 0 127.0.0.78 "$WORK/tls/ca.pem" || echo "-1")
CACHED[direct]=${MINT[direct]}
# The load host's certificate is made once before the loads, so they measure the steady state.
for name in quorvel quorvel-ka mitmdump; do
  "$BIN/ProxyLoadTLS" once "${PORT[$name]}" 127.0.0.77 "${ROOTCA[$name]}" >/dev/null || log "$name: warm-up request failed"
done

for round in $(seq "$ROUNDS"); do
  for target in "${TARGETS[@]}"; do
    log "round $round: $target"
    CLOSE[$target]="${CLOSE[$target]:-} $(plain_rate "$target" 0)"
    KEEP[$target]="${KEEP[$target]:-} $(plain_rate "$target" 1)"
  done
  for target in "${INTERCEPTING[@]}"; do
    port=0 root=$WORK/tls/ca.pem
    [ "$target" = direct ] || { port=${PORT[$target]}; root=${ROOTCA[$target]}; }
    read -r rate failures < <("$BIN/ProxyLoadTLS" load "$port" 127.0.0.77 "$root" "$CLIENTS" "$DURATION")
    [ "$failures" = 0 ] || log "$target: $failures failed HTTPS requests"
    TLS[$target]="${TLS[$target]:-} $rate"
    # Keep-alive TLS clients: KEEPALIVE_REQUESTS requests per connection.
    [ "$target" = quorvel ] && continue
    read -r rate failures < <("$BIN/ProxyLoadTLS" load "$port" 127.0.0.77 "$root" "$CLIENTS" "$DURATION" "$KEEPALIVE_REQUESTS")
    [ "$failures" = 0 ] || log "$target: $failures failed keep-alive HTTPS connections"
    TLSKEEP[$target]="${TLSKEEP[$target]:-} $rate"
  done
done

# Bulk transfers: one client, a download through CONNECT and an upload (PUT) through the proxy.
dd if=/dev/urandom of="$WORK/upload.bin" bs=1M count="$UPLOAD_MB" status=none
bytes=$((TUNNEL_MB * 1024 * 1024))
for target in "${TARGETS[@]}"; do
  log "transfers: $target"
  proxy=()
  [ "$target" = direct ] || proxy=(-x "http://127.0.0.1:${PORT[$target]}")
  tunnel=()
  [ "$target" = direct ] || tunnel=(-p)
  TUNNEL[$target]=$(curl -s -o /dev/null --max-time 60 -w '%{speed_download}' "${proxy[@]}" "${tunnel[@]}" \
    "http://127.0.0.1:$ORIGIN/bytes/$bytes" || true)
  UPLOAD[$target]=$(curl -s -o /dev/null --max-time 60 -w '%{speed_upload}' -H 'Expect:' -T "$WORK/upload.bin" \
    "${proxy[@]}" "http://127.0.0.1:$ORIGIN/upload" || true)
done
for name in "${NAMES[@]}"; do
  RSS[$name]=$(awk '/VmHWM/ {print $2}' "/proc/${PID[$name]}/status" 2>/dev/null || echo 0)
done

# --- the page ---------------------------------------------------------------------------------
version_of() {
  case $1 in
    quorvel) sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt ;;
    squid) squid -v | sed -n '1s/.*Version //p' ;;
    tinyproxy) tinyproxy -v 2>&1 | awk '{print $2}' ;;
    privoxy) privoxy --version | awk '{print $3}' ;;
    mitmdump) mitmdump --version 2>/dev/null | awk '/Mitmproxy:/ {print $2}' ;;
  esac
}
cell_rate() {  # values, direct best -> "1234 (56%)"
  local b; b=$(best $1)
  python3 -c 'import sys; b, d = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(f"{b:,.0f} ({100 * b / d:.0f}%)" if d else f"{b:,.0f}")' "$b" "$2"
}
mb() { python3 -c 'import sys; v = float(sys.argv[1] or 0); print(f"{v / 1e6:,.0f}" if v > 0 else "failed")' "$1"; }

D_CLOSE=$(best ${CLOSE[direct]}) D_KEEP=$(best ${KEEP[direct]}) D_TLS=$(best ${TLS[direct]}) D_TLSKEEP=$(best ${TLSKEEP[direct]})
{
  echo "| | new connection per request (req/s) | keep-alive clients (req/s) | intercepted HTTPS (req/s) | intercepted HTTPS, $KEEPALIVE_REQUESTS per connection (req/s) | tunnel download (MB/s) | upload (MB/s) | peak RSS (MB) | first certificate / cached (ms) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for target in "${TARGETS[@]}"; do
    label=$target
    [ "$target" = direct ] && label="direct to the origin"
    [ "$target" = quorvel ] && label="**quorvelctl serve**"
    [ "$target" = quorvel-ka ] && label="**quorvelctl serve --keep-alive**"
    tls="—" tlskeep="—" mint="—" rss="—"
    [ -n "${TLS[$target]:-}" ] && tls=$(cell_rate "${TLS[$target]}" "$D_TLS")
    [ -n "${TLSKEEP[$target]:-}" ] && tlskeep=$(cell_rate "${TLSKEEP[$target]}" "$D_TLSKEEP")
    [ -n "${MINT[$target]:-}" ] && mint="${MINT[$target]} / ${CACHED[$target]}"
    [ "$target" = direct ] && mint="${MINT[direct]} (TLS request)"
    [ -n "${RSS[$target]:-}" ] && rss=$(python3 -c "print(f'{${RSS[$target]} / 1024:.1f}')")
    echo "| $label | $(cell_rate "${CLOSE[$target]}" "$D_CLOSE") | $(cell_rate "${KEEP[$target]}" "$D_KEEP") | $tls | $tlskeep | $(mb "${TUNNEL[$target]}") | $(mb "${UPLOAD[$target]}") | $rss | $mint |"
  done
} > "$WORK/table.md"

{
  for target in "${TARGETS[@]}"; do
    tls=NaN tlskeep=NaN
    [ -n "${TLS[$target]:-}" ] && tls=$(best ${TLS[$target]})
    [ -n "${TLSKEEP[$target]:-}" ] && tlskeep=$(best ${TLSKEEP[$target]})
    echo "$target $(best ${CLOSE[$target]}) $(best ${KEEP[$target]}) $tls $tlskeep"
  done
} > "$WORK/rates.dat"
{
  for target in "${TARGETS[@]}"; do
    echo "$target $(python3 -c "print(${TUNNEL[$target]:-0} / 1e6, ${UPLOAD[$target]:-0} / 1e6)")"
  done
} > "$WORK/transfers.dat"
gnuplot <<EOF
set terminal pngcairo size 1200,520 font "DejaVu Sans,10"
set output "$CHART"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set xtics nomirror
set title "Requests per second, log scale (higher is better)"
set logscale y
set yrange [1:*]
plot "$WORK/rates.dat" using 2:xtic(1) title "new connection per request", '' using 3 title "keep-alive clients", '' using 4 title "intercepted HTTPS", '' using 5 title "intercepted HTTPS, keep-alive"
unset logscale y
set yrange [0:*]
set title "Transfer speed, MB/s (higher is better)"
plot "$WORK/transfers.dat" using 2:xtic(1) title "tunnel download", '' using 3 title "upload"
unset multiplot
EOF

CPU=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
{
  cat <<EOF
# Benchmarks

Made by \`bench/compare_proxies.sh\`, which runs the same loads against \`quorvelctl serve\`, the
proxies Debian ships, and straight to the origin, side by side in one run, and writes this page
and its chart. **Absolute figures vary from machine to machine and from run to run; the ratios
between the rows are the point.**

This run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($CPU), $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo) RAM,
Linux $(uname -r), Debian $(cat /etc/debian_version). Load average $LOAD_START at the start and
$LOAD_END at the end (on $(nproc) cores; anything well above the benchmark's own share means other work
ran beside it and every figure is lower than on an idle machine); each rate is the best of $ROUNDS
rounds of ${DURATION} s, the targets taking turns within each round.

Versions: quorvel $(version_of quorvel), squid $(version_of squid), tinyproxy $(version_of tinyproxy),
privoxy $(version_of privoxy), mitmproxy $(version_of mitmdump), wrk $(wrk -v 2>&1 | awk 'NR == 1 {print $2}'),
curl $(curl --version | awk 'NR == 1 {print $2}'), OpenSSL $(openssl version | awk '{print $2}').

![Requests per second and transfer speeds](benchmarks.png)

$(cat "$WORK/table.md")

Percentages compare with the direct row of the same column.

## What each column measures

- **New connection per request**: \`wrk -t2 -c$CLIENTS -H "Connection: close"\` for an absolute-form
  \`GET\` of a 13-byte answer from a one-thread origin on 127.0.0.1 (\`bench/ProxyLoadOrigin\`).
- **Keep-alive clients**: the same without \`Connection: close\`. By default Quorvel answers every
  proxied request with \`Connection: close\` and opens a fresh upstream connection for each, so its
  clients reconnect after every answer. With \`--keep-alive\` (the setting "keep client connections
  alive") it keeps client connections open and reuses idle upstream connections to the same origin
  (at most 8 per origin and event loop, closed after 30 s idle); the peers keep both open.
- **Intercepted HTTPS**: $CLIENTS clients each doing CONNECT to 127.0.0.77:443, a full TLS handshake
  with the proxy's certificate for that host (verified against the proxy's root), one \`GET\`,
  close (\`bench/ProxyLoadTLS\`); the proxy makes its own TLS connection to the origin (EC P-256
  certificate) for each. Only quorvel and mitmdump intercept; the direct row is a fresh TLS
  request straight to the origin.
- **Intercepted HTTPS, $KEEPALIVE_REQUESTS per connection**: the same clients sending $KEEPALIVE_REQUESTS \`GET\`s one
  after the other over each TLS connection (the last says \`Connection: close\`), against the
  same origin, which keeps its connections too; the direct row is the same client straight to the
  origin. Quorvel with \`--keep-alive\` reuses its TLS connection to the origin (and resumes its
  TLS session when it needs a new one).
- **Tunnel download**: one \`curl -p\` download of $TUNNEL_MB MiB through CONNECT (mitmdump
  inspects the plain HTTP inside the tunnel, with \`stream_large_bodies=1m\`). 60 s at most.
- **Upload**: one \`curl -T\` PUT of $UPLOAD_MB MiB through the proxy, which the origin reads and drops.
  Quorvel streams the body on as it arrives, holding at most 1 MiB of it at a time.
- **Peak RSS**: the proxy process's \`VmHWM\` at the end of the run (after every load above).
- **First certificate / cached**: one intercepted request to a host the proxy has no certificate
  for (127.0.0.78), then a second one to the same host.

Peers run with a minimal configuration: squid without a cache (\`cache deny all\`, no access log),
tinyproxy and privoxy with filtering and logging off, mitmdump \`-q\`; each listens on 127.0.0.1
at a free port. The two intercepting proxies verify the origin against its test root.

## Running it

\`\`\`
cmake --build build --target quorvelctl ProxyLoadOrigin ProxyLoadTLS
sudo bench/compare_proxies.sh          # DURATION=8 CLIENTS=16 ROUNDS=2 TUNNEL_MB=1024 UPLOAD_MB=128 KEEPALIVE_REQUESTS=100
\`\`\`

The first run installs squid, tinyproxy, privoxy, mitmproxy, wrk and gnuplot from Debian
without starting their services. \`bench/proxy_load.sh\` (quorvel alone, with a realistic rule
set) and the Google Benchmark programs in \`bench/\` measure single parts in more detail.
EOF
} > "$OUT"
log "wrote $OUT and $CHART"
cat "$WORK/table.md"
