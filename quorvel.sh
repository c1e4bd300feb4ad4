#!/usr/bin/env bash
# Set-up and main entry points:
#   ./quorvel.sh run    install what is missing, build, start the app (or `quorvelctl serve` without a display)
#   ./quorvel.sh test   install what is missing, build, run every test (plus the sanitizer build
#                       and a short run of every fuzz target)
#   ./quorvel.sh fuzz [SECONDS]   build the fuzz targets and run each for SECONDS (default 60)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
# Paths inside the tree hash relative to it, so every clone shares the compiler cache.
export CCACHE_BASEDIR="$ROOT"
# Debug info would otherwise put the build folder into every hash, and a clone elsewhere (CI)
# would miss the cache for every object.
export CCACHE_NOHASHDIR=1

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl ca-certificates curl libasio-dev node-llhttp nlohmann-json3-dev libicu-dev
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtqml qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qttest libgl-dev libgl1-mesa-dri fonts-dejavu-core fonts-wqy-microhei
  xvfb xauth imagemagick trayer dbus libsystemd-dev libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas
  dconf-cli dconf-gsettings-backend dconf-service libnss3-tools lsof wrk chromium fish
  clang libclang-rt-14-dev
)

log() { printf '==> %s\n' "$*" >&2; }

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Node.js comes from Debian unless the machine already has one (the MCP client tests need it).
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

build_main() { configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; }

build_sanitized() {
  # Qt-free targets only, to keep CI inside its time.
  configure_and_build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_APP=OFF -DQUORVEL_BUILD_BENCH=OFF
}

# The fuzz targets: a clang build of their own, Qt-free, with every library instrumented.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_APP=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$ROOT/build-fuzz" --target fuzzers -j "$JOBS"
}

fuzz_dictionary() {  # target name
  case $1 in
    request_intake|response_intake|cors_headers) echo "$ROOT/fuzz/dictionaries/http.dict" ;;
    snapshot|defaults_file|mcp) echo "$ROOT/fuzz/dictionaries/json.dict" ;;
    destination|forward_context|header_rules|whistle) echo "$ROOT/fuzz/dictionaries/rules.dict" ;;
  esac
}

# Runs every fuzz target for SECONDS, starting from its checked-in corpus (new inputs go to a
# scratch folder, never into the tree). Prints executions and findings per target; fails when
# any target crashes, hangs, leaks or breaks a check.
run_fuzzers() {  # seconds
  local seconds=$1 work="$ROOT/build-fuzz/fuzz-work" status=0 target name dict rc executions findings
  printf '%-18s %12s  %s\n' target executions findings >&2
  for target in "$ROOT"/build-fuzz/fuzz/fuzz_*; do
    name=${target##*/fuzz_}
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name/new" "$work/$name/findings"
    # The rule engines keep per-thread caches, which libFuzzer's per-input leak check takes for
    # leaks and answers with a scan of the whole heap (a hundred times slower); leaks are still
    # reported when a target exits.
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -detect_leaks=0
                -artifact_prefix="$work/$name/findings/")
    dict=$(fuzz_dictionary "$name")
    [ -z "$dict" ] || args+=(-dict="$dict")
    rc=0
    "$target" "${args[@]}" "$work/$name/new" "$ROOT/fuzz/corpus/$name" >"$work/$name/log" 2>&1 || rc=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)
    findings=$(find "$work/$name/findings" -type f | wc -l)
    if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
      status=1
      printf '%-18s %12s  %s (exit %s; log %s)\n' "$name" "${executions:-?}" "$findings" "$rc" "$work/$name/log" >&2
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|artifact_prefix|Test unit written)' "$work/$name/log" | head -8 >&2 || true
    else
      printf '%-18s %12s  %s\n' "$name" "${executions:-?}" "$findings" >&2
    fi
  done
  return "$status"
}

cmd_fuzz() {  # [seconds]
  local seconds=${1:-60}
  case $seconds in ''|*[!0-9]*) echo "usage: $0 fuzz [SECONDS]" >&2; return 2 ;; esac
  install_packages
  build_fuzz
  run_fuzzers "$seconds"
}

# Runs ctest in a private session bus (and a virtual display when there is none).
run_ctest() {  # dir
  local dir=$1
  local runner=(dbus-run-session --)
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    runner=(xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --)
  fi
  (cd "$dir" && XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}" \
     ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
     "${runner[@]}" ctest --output-on-failure -j "$JOBS" --timeout 600)
}

cmd_run() {
  install_packages
  build_main
  if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x "$ROOT/build/bin/quorvel" ]; then
    exec "$ROOT/build/bin/quorvel" "$@"
  fi
  log "no display: serving the proxy headless on 127.0.0.1:9090 (Ctrl-C stops it)"
  exec "$ROOT/build/bin/quorvelctl" serve --port 9090 "$@"
}

cmd_test() {
  install_packages
  build_main
  build_sanitized
  build_fuzz
  log "sanitizer build tests"
  local asan_status=0
  run_ctest "$ROOT/build-asan" || asan_status=$?
  log "main build tests"
  local status=0
  run_ctest "$ROOT/build" || status=$?
  if [ "$asan_status" -ne 0 ]; then
    log "the sanitizer build's tests failed (see above)"
    [ "$status" -ne 0 ] || status=$asan_status
  fi
  # A few seconds per parser over its corpus: a regression that crashes a parser fails here.
  log "fuzz targets, 10 s each"
  if ! run_fuzzers 10; then
    log "a fuzz target found a failure (see above)"
    [ "$status" -ne 0 ] || status=1
  fi
  return "$status"
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  test) shift; cmd_test "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  build) install_packages; build_main ;;
  *) echo "usage: $0 run|test|fuzz [SECONDS]" >&2; exit 2 ;;
esac
