# Sourced by the bench scripts: a scratch folder in WORK, and PIDS for the background processes
# they start; when the script ends the processes are stopped and the folder removed.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench.XXXXXX")
chmod 755 "$WORK"  # peers started as another user (squid) read their files here
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
