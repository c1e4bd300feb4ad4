#!/usr/bin/env bash
# End to end with a real browser: headless Chromium loads a page over HTTPS through
# `quorvelctl serve`, with the local root trusted in a scratch NSS database, and shows that a
# response header rule changed what the browser received, and that `quorvelctl log list` shows
# the page's requests with their statuses and the rules that acted. Then, through `quorvelctl
# serve --keep-alive`, it loads a page of MODULES (default 300) ES modules over intercepted HTTPS
# and counts CONNECTs against decrypted requests in serve's events: with connections kept alive
# the browser sends many requests over each TLS connection.
#
#   bench/chromium-e2e.sh [build-dir]     (default: build)
#
# Everything lives in a temporary home; the real trust stores and settings are never touched.
# The page's host (e2e.quorvel.test) exists nowhere: a forwarding rule sends it to a local
# plain-HTTP origin, so the proxy decrypts, rules and relays it.
set -euo pipefail
cd "$(dirname "$0")/.."
# `quorvelctl log` reaches the proxy over the session bus: run on a private one.
if [ -z "${QUORVEL_E2E_BUS:-}" ]; then
  exec env QUORVEL_E2E_BUS=1 dbus-run-session -- "$0" "$@"
fi
BUILD=${1:-build}
QUORVELCTL=$(pwd)/$BUILD/bin/quorvelctl
. bench/scratch.sh
SCRATCH=$WORK

export HOME=$SCRATCH XDG_CONFIG_HOME=$SCRATCH/config XDG_DATA_HOME=$SCRATCH/data
unset SSL_CERT_FILE SSL_CERT_DIR

# The origin: a page that reads one response header of a same-origin fetch into the DOM.
mkdir -p "$SCRATCH/site"
cat > "$SCRATCH/site/index.html" <<'HTML'
<!doctype html><html><body><p id="out">pending</p>
<script>
fetch('/data.txt').then(r => { document.getElementById('out').textContent = 'x-injected=' + r.headers.get('x-injected'); });
</script></body></html>
HTML
echo data > "$SCRATCH/site/data.txt"
MODULES=${MODULES:-300}
mkdir -p "$SCRATCH/site/m"
{
  echo '<!doctype html><html><body><p id="count">0</p>'
  for i in $(seq "$MODULES"); do
    echo "<script type=\"module\" src=\"/m/$i.js\"></script>"
    echo "const c = document.getElementById('count'); c.textContent = String(Number(c.textContent) + 1);" > "$SCRATCH/site/m/$i.js"
  done
  echo '</body></html>'
} > "$SCRATCH/site/modules.html"
python3 -m http.server 0 --bind 127.0.0.1 --directory "$SCRATCH/site" > "$SCRATCH/origin.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  ORIGIN_PORT=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$SCRATCH/origin.log" | head -1)
  [ -n "$ORIGIN_PORT" ] && break
  sleep 0.1
done

# The rules, stored the way the app stores them.
"$QUORVELCTL" forward add --match e2e.quorvel.test/ --target "http://127.0.0.1:$ORIGIN_PORT/" > /dev/null
"$QUORVELCTL" header add --name X-Injected --value by-quorvel --stage response > /dev/null

serve() {  # events file, serve options... -> SERVE_PORT
  local events=$1; shift
  "$QUORVELCTL" serve --port 0 "$@" > "$events" &
  PIDS+=($!)
  SERVE_PORT=""
  for _ in $(seq 200); do
    SERVE_PORT=$(sed -n 's/.*"listening","port":\([0-9]*\).*/\1/p' "$events" | head -1)
    [ -n "$SERVE_PORT" ] && return 0
    sleep 0.1
  done
  echo "quorvelctl serve $* did not start" >&2
  exit 1
}
serve "$SCRATCH/events.jsonl"
PROXY_PORT=$SERVE_PORT

# Trust the root for the browser only: the scratch home's NSS database.
mkdir -p "$HOME/.pki/nssdb"
certutil -N --empty-password -d "sql:$HOME/.pki/nssdb"
certutil -A -d "sql:$HOME/.pki/nssdb" -n "quorvel Local Root CA" -t "C,," \
  -i "$XDG_DATA_HOME/quorvel/Certificates/quorvelRootCA.pem"

DOM=$(timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$SCRATCH/profile" --proxy-server="127.0.0.1:$PROXY_PORT" \
  --virtual-time-budget=5000 --dump-dom "https://e2e.quorvel.test/index.html" 2> "$SCRATCH/chromium.log" || true)

# The traffic log as an agent reads it: the page and its fetch, each 200 over intercepted HTTPS,
# forwarded by the rule and touched by the header rule.
LOG=$("$QUORVELCTL" log list --filter e2e.quorvel.test --limit 50)
log_check() {
  python3 - "$LOG" <<'PY'
import json, sys
listing = json.loads(sys.argv[1])
assert listing["ok"], listing
rows = listing["data"]
rows = rows.get("exchanges", rows) if isinstance(rows, dict) else rows
seen = {}
for row in rows:
    path = row["url"].split("e2e.quorvel.test", 1)[1]
    seen[path] = row
    print(f'  #{row["id"]} {row["kind"]} {row["method"]} {row["url"]} -> {row["status"]} '
          f'{row["durationMs"]} ms rules={",".join(row["rules"])}')
for path in ("/index.html", "/data.txt"):
    row = seen.get(path)
    assert row, f"{path} is missing from the log"
    assert row["status"] == 200 and row["kind"] == "https", row
    assert {"forward", "header", "interception"} <= set(row["rules"]), row
PY
}

if grep -q 'x-injected=by-quorvel' <<< "$DOM"; then
  echo "PASS: Chromium received the page over intercepted HTTPS with the injected response header"
  grep -c '"interceptedHTTPS"' "$SCRATCH/events.jsonl" | sed 's/^/intercepted requests: /'
  if ! log_check; then
    echo "FAIL: the traffic log does not show the page's requests as expected" >&2
    echo "$LOG" | head -c 4000
    exit 1
  fi
  echo "PASS: quorvelctl log list shows the page's requests, their statuses and the rules that acted"
else
  echo "FAIL: the page did not show the injected header" >&2
  echo "--- DOM"; echo "$DOM" | head -20
  echo "--- events"; head -20 "$SCRATCH/events.jsonl"
  echo "--- chromium"; tail -20 "$SCRATCH/chromium.log"
  exit 1
fi

# Many subresources through a proxy that keeps client connections alive.
serve "$SCRATCH/keepalive.jsonl" --keep-alive
KEEP_PORT=$SERVE_PORT
START=$(date +%s.%N)
DOM=$(timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$SCRATCH/profile-keepalive" --proxy-server="127.0.0.1:$KEEP_PORT" \
  --virtual-time-budget=20000 --dump-dom "https://e2e.quorvel.test/modules.html" 2> "$SCRATCH/chromium-keepalive.log" || true)
ELAPSED=$(python3 -c "import time; print(f'{time.time() - $START:.1f}')")
LOADED=$(sed -n 's/.*<p id="count">\([0-9]*\)<\/p>.*/\1/p' <<< "$DOM" | head -1)
CONNECTS=$(grep -c '"event":"tunnel"' "$SCRATCH/keepalive.jsonl" || true)
REQUESTS=$(grep -c '"event":"interceptedHTTPS"' "$SCRATCH/keepalive.jsonl" || true)
echo "keep-alive: $LOADED of $MODULES modules loaded in ${ELAPSED}s; $REQUESTS decrypted requests over $CONNECTS CONNECTs"
if [ "${LOADED:-0}" = "$MODULES" ] && [ "$CONNECTS" -gt 0 ] && [ "$CONNECTS" -lt "$REQUESTS" ]; then
  echo "PASS: Chromium reused its intercepted connections"
  exit 0
fi
echo "FAIL: every module should load, over fewer CONNECTs than requests" >&2
tail -20 "$SCRATCH/chromium-keepalive.log"
exit 1
