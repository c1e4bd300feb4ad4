#!/usr/bin/env bash
# Large downloads through the proxy, checked byte for byte: ROUNDS downloads of each size with
# curl, through the plain forwarding relay and through an intercepted HTTPS connection (a
# forwarding rule sends https://big.test/ to the same plain origin). The origin answers
# Content-Length: N and a counter pattern in 64 KiB writes, then closes.
#   cmake --build build --target quorvelctl
#   bench/large_downloads.sh [ROUNDS, default 100]
# Prints, per path and size, how many downloads were complete and byte-exact.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/bin}
ROUNDS=${1:-100}
SIZES=(1000000 1500000 2097152 4194304 8388608 16777216 20971520)
. bench/scratch.sh
for tool in curl python3 sha256sum; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ -x "$BIN/quorvelctl" ] || { echo "build quorvelctl first" >&2; exit 1; }
export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

# The origin, and the expected digest of each size.
python3 - "$WORK" "${SIZES[@]}" > "$WORK/origin.out" <<'PY' &
import hashlib, socket, sys, threading
work, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
largest = max(sizes)
pattern = bytes(((i // 4) * 2654435761 >> (8 * (i % 4))) & 0xFF for i in range(4096)) * (largest // 4096 + 1)
with open(f"{work}/digests", "w") as out:
    for size in sizes:
        out.write(f"{size} {hashlib.sha256(pattern[:size]).hexdigest()}\n")
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def serve(conn):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            part = conn.recv(4096)
            if not part:
                return
            request += part
        size = int(request.split(b" ")[1].rsplit(b"/", 1)[1])
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        view = memoryview(pattern)
        for offset in range(0, size, 65536):
            conn.sendall(view[offset:min(size, offset + 65536)])
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/origin.out" ] && [ -s "$WORK/digests" ] && break; sleep 0.1; done
ORIGIN=$(head -1 "$WORK/origin.out")

cat > "$WORK/config.json" <<JSON
{"schemaVersion":1,"appIdentifier":"com.ostrevane.quorvel","headerRules":[],"corsRules":[],"mockRules":[],"sourceApps":"",
 "forwardRuleGroups":[{"id":"6C0F7B1E-5D0A-4C43-9F3B-2E1C3B8D7A10","name":"big","isEnabled":true,"rules":[],
   "rulesText":"https://big.test/ http://127.0.0.1:$ORIGIN/"}]}
JSON
"$BIN/quorvelctl" serve --port 0 --config "$WORK/config.json" > "$WORK/events" &
PIDS+=($!)
for _ in $(seq 100); do grep -q listening "$WORK/events" 2>/dev/null && break; sleep 0.1; done
PORT=$(head -1 "$WORK/events" | sed 's/.*"port":\([0-9]*\).*/\1/')
ROOT_CA=$XDG_DATA_HOME/quorvel/Certificates/quorvelRootCA.pem
for _ in $(seq 100); do [ -s "$ROOT_CA" ] && break; sleep 0.1; done

download() {  # path size -> the body's digest, or what went wrong
  local path=$1 size=$2
  if [ "$path" = plain ]; then
    curl -sS --max-time 120 -x "http://127.0.0.1:$PORT" "http://127.0.0.1:$ORIGIN/$size" 2>"$WORK/curl.err" | sha256sum | cut -d' ' -f1
  else
    curl -sS --max-time 120 --cacert "$ROOT_CA" -x "http://127.0.0.1:$PORT" "https://big.test/$size" 2>"$WORK/curl.err" | sha256sum | cut -d' ' -f1
  fi
}

echo "origin :$ORIGIN, proxy :$PORT, $ROUNDS downloads per size and path" >&2
FAILED=0
for path in plain intercepted; do
  for size in "${SIZES[@]}"; do
    expected=$(awk -v s="$size" '$1 == s {print $2}' "$WORK/digests")
    good=0
    for _ in $(seq "$ROUNDS"); do
      if [ "$(download "$path" "$size")" = "$expected" ]; then good=$((good + 1)); else cat "$WORK/curl.err" >&2; fi
    done
    printf '%-12s %9d bytes  %3d of %d complete and byte-exact\n' "$path" "$size" "$good" "$ROUNDS"
    [ "$good" -eq "$ROUNDS" ] || FAILED=1
  done
done
FAILURES=$(grep -c '"failure"' "$WORK/events" || true)
echo "failure events: $FAILURES"
exit $FAILED
