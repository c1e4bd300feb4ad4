#!/usr/bin/env bash
# Rules limited to chosen applications, end to end: headless Chromium loads a plain HTTP page
# from a local origin through `quorvelctl serve`; with Chromium selected a response-header rule
# reaches the page, with another application selected it does not.
#   bench/chromium-selection.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
QUORVELCTL=$(realpath "${1:-build}")/bin/quorvelctl
SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
export HOME=$SCRATCH XDG_CONFIG_HOME=$SCRATCH/config XDG_DATA_HOME=$SCRATCH/data

mkdir -p "$SCRATCH/site"
cat > "$SCRATCH/site/index.html" <<'HTML'
<!doctype html><html><body><p id="out">pending</p>
<script>
fetch('/data.txt').then(r => { document.getElementById('out').textContent = 'x-injected=' + r.headers.get('x-injected'); });
</script></body></html>
HTML
echo data > "$SCRATCH/site/data.txt"
python3 -m http.server 0 --bind 127.0.0.1 --directory "$SCRATCH/site" > "$SCRATCH/origin.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  ORIGIN_PORT=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$SCRATCH/origin.log" | head -1)
  [ -n "$ORIGIN_PORT" ] && break
  sleep 0.1
done

"$QUORVELCTL" header add --name X-Injected --value by-quorvel --stage response > /dev/null

# One page load through a fresh `serve` of the stored configuration; prints the page's text.
load_page() {
  : > "$SCRATCH/events.jsonl"
  local profile
  profile=$(mktemp -d "$SCRATCH/profile.XXXXXX")
  "$QUORVELCTL" serve --port 0 > "$SCRATCH/events.jsonl" 2> /dev/null &
  local serve=$!
  local port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/.*"listening","port":\([0-9]*\).*/\1/p' "$SCRATCH/events.jsonl" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  # <-loopback> makes Chromium send loopback traffic through the proxy too.
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --proxy-server="127.0.0.1:$port" --proxy-bypass-list='<-loopback>' \
    --virtual-time-budget=5000 --dump-dom "http://127.0.0.1:$ORIGIN_PORT/index.html" 2> /dev/null \
    | sed -n 's/.*<p id="out">\([^<]*\)<.*/\1/p' || true
  kill "$serve"; wait "$serve" 2>/dev/null || true
}

"$QUORVELCTL" apps set --apps chromium > /dev/null
selected=$(load_page)
"$QUORVELCTL" apps set --apps some-other-app > /dev/null
unselected=$(load_page)
echo "Chromium selected:       $selected"
echo "another app selected:    $unselected"
if [ "$selected" = "x-injected=by-quorvel" ] && [ "$unselected" = "x-injected=null" ]; then
  echo "PASS: the rule applies to Chromium's traffic only while Chromium is selected"
  exit 0
fi
echo "FAIL" >&2
exit 1
