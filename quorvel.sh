#!/usr/bin/env bash
# Set-up and main entry points:
#   ./quorvel.sh run    install what is missing, build, start the app (or `quorvelctl serve` without a display)
#   ./quorvel.sh test   install what is missing, build, run every test (plus the sanitizer build
#                       and a short run of every fuzz target) and check the Debian package from
#                       an extracted copy
#   ./quorvel.sh fuzz [SECONDS] [TARGET...]   build the fuzz targets and run each (or the TARGETs
#                       named, e.g. destination forward_context) for SECONDS (default 60)
#   ./quorvel.sh package  build quorvel_<version>_<arch>.deb into build/package (lintian when present)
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
  dconf-cli dconf-gsettings-backend dconf-service libnss3-tools lsof wrk chromium fish file
  clang libclang-rt-14-dev zlib1g-dev media-types libnghttp2-dev nghttp2-client libqrencode-dev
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

# Test tools from npm, into folders of the tree (ignored by git) at the versions their lock
# files pin: har-validator, which the HAR export test runs over its output. Installed again only
# when the lock file changed.
install_test_tools() {
  local dir="$ROOT/tests/ProxyServer/har" stamp
  stamp="$dir/node_modules/.installed-lock"
  if [ -f "$dir/node_modules/har-validator/package.json" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
    return 0
  fi
  log "installing har-validator (npm) into ${dir#"$ROOT"/}/node_modules"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || { log "npm ci failed in $dir"; return 1; }
  cp "$dir/package-lock.json" "$stamp"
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
    request_intake|request_reframe|response_intake|cors_headers|upstream_proxy_answer|har_export|log_filter|local_file_path|file_conditions)
      echo "$ROOT/fuzz/dictionaries/http.dict" ;;
    snapshot|defaults_file|mcp|exchange_presentation) echo "$ROOT/fuzz/dictionaries/json.dict" ;;
    destination|forward_context|header_rules|whistle) echo "$ROOT/fuzz/dictionaries/rules.dict" ;;
  esac
}

# Runs every fuzz target for SECONDS, starting from its checked-in corpus (new inputs go to a
# scratch folder, never into the tree). Prints executions and findings per target; fails when
# any target crashes, hangs, leaks or breaks a check. SECONDS 0 replays the corpus once: the
# same inputs every time, so a regression fails and a lucky new finding never does.
run_fuzzers() {  # seconds [target names...]
  local seconds=$1 work="$ROOT/build-fuzz/fuzz-work" status=0 target name dict rc executions findings
  shift
  local targets=()
  if [ $# -eq 0 ]; then
    targets=("$ROOT"/build-fuzz/fuzz/fuzz_*)
  else
    for name in "$@"; do
      [ -x "$ROOT/build-fuzz/fuzz/fuzz_$name" ] || { log "no fuzz target named $name"; return 2; }
      targets+=("$ROOT/build-fuzz/fuzz/fuzz_$name")
    done
  fi
  printf '%-22s %12s  %s\n' target executions findings >&2
  for target in "${targets[@]}"; do
    name=${target##*/fuzz_}
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name/new" "$work/$name/findings"
    # The rule engines keep per-thread caches, which libFuzzer's per-input leak check takes for
    # leaks and answers with a scan of the whole heap (a hundred times slower); leaks are still
    # reported when a target exits.
    local budget=(-max_total_time="$seconds")
    [ "$seconds" -ne 0 ] || budget=(-runs=0)
    local args=("${budget[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -detect_leaks=0
                -artifact_prefix="$work/$name/findings/")
    dict=$(fuzz_dictionary "$name")
    [ -z "$dict" ] || args+=(-dict="$dict")
    rc=0
    "$target" "${args[@]}" "$work/$name/new" "$ROOT/fuzz/corpus/$name" >"$work/$name/log" 2>&1 || rc=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)
    findings=$(find "$work/$name/findings" -type f | wc -l)
    if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
      status=1
      printf '%-22s %12s  %s (exit %s; log %s)\n' "$name" "${executions:-?}" "$findings" "$rc" "$work/$name/log" >&2
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|artifact_prefix|Test unit written)' "$work/$name/log" | head -8 >&2 || true
    else
      printf '%-22s %12s  %s\n' "$name" "${executions:-?}" "$findings" >&2
    fi
  done
  return "$status"
}

cmd_fuzz() {  # [seconds] [target names...]
  local seconds=${1:-60}
  case $seconds in ''|*[!0-9]*) echo "usage: $0 fuzz [SECONDS] [TARGET...]" >&2; return 2 ;; esac
  [ $# -eq 0 ] || shift
  install_packages
  build_fuzz
  run_fuzzers "$seconds" "$@"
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

# The Debian package, made by CPack from the main build (stripped, Depends from dpkg-shlibdeps).
build_package() {
  rm -rf "$ROOT/build/package"
  (cd "$ROOT/build" && cpack -G DEB >/dev/null 2>&1) || { log "cpack failed (run cpack -G DEB in build/)"; return 1; }
  local deb
  deb=$(ls "$ROOT"/build/package/quorvel_*.deb) || return 1
  log "package: $deb"
  echo "$deb"
}

# Runs the programs of the package from an extracted copy, away from the source and build trees:
# the tool finds its resources beside itself, the proxy forwards one request, the app starts.
check_package() {  # deb
  local deb=$1 scratch
  scratch=$(mktemp -d)
  (
    set -euo pipefail
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$scratch"' EXIT
    fail() { log "package check: $*"; exit 1; }
    dpkg-deb -x "$deb" "$scratch/root"
    mkdir -p "$scratch/home"
    export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/config" XDG_DATA_HOME="$scratch/home/data"
    cd "$scratch"
    ctl="$scratch/root/usr/bin/quorvelctl"

    "$ctl" manifest > manifest.json || fail "quorvelctl manifest failed"
    grep -q '"commands"' manifest.json || fail "quorvelctl manifest printed no commands"
    "$ctl" status > status.json || fail "quorvelctl status failed"
    grep -q "\"resourceDirectory\": *\"$scratch/root/usr/share/quorvel/QuorvelAI\"" status.json ||
      fail "resources not found beside the extracted tool: $(cat status.json)"

    # The origin is a second proxy whose mock answers the request the first one forwards.
    empty='"forwardRuleGroups":[],"headerRules":[],"corsRules":[]'
    echo "{\"schemaVersion\":1,\"appIdentifier\":\"com.ostrevane.quorvel\",$empty,\"mockRules\":[{\"id\":\"6F4C8B1E-2D3A-4B5C-9D8E-7F6A5B4C3D2E\",\"urlContains\":\"/hello\",\"methods\":\"GET\",\"statusCodeText\":\"200\",\"responseBody\":\"hello from the package\",\"isEnabled\":true}],\"sourceApps\":\"\"}" > origin.json
    echo "{\"schemaVersion\":1,\"appIdentifier\":\"com.ostrevane.quorvel\",$empty,\"mockRules\":[],\"sourceApps\":\"\"}" > proxy.json
    "$ctl" serve --port 0 --config origin.json > origin.events & pids+=($!); origin_pid=$!
    "$ctl" serve --port 0 --config proxy.json > proxy.events & pids+=($!); proxy_pid=$!
    port() { sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$1"; }
    for _ in $(seq 100); do [ -n "$(port origin.events)" ] && [ -n "$(port proxy.events)" ] && break; sleep 0.1; done
    [ -n "$(port origin.events)" ] && [ -n "$(port proxy.events)" ] || fail "quorvelctl serve did not listen"
    body=$(curl -sS --max-time 20 -x "http://127.0.0.1:$(port proxy.events)" "http://127.0.0.1:$(port origin.events)/hello") ||
      fail "the request through the extracted quorvelctl serve failed"
    [ "$body" = "hello from the package" ] || fail "unexpected answer through the proxy: $body"
    # The event line may follow the answer by a moment.
    for _ in $(seq 50); do grep -q '"event":"request"' proxy.events && break; sleep 0.1; done
    grep -q '"event":"request"' proxy.events || fail "the proxy reported no request event: $(cat proxy.events)"
    kill -TERM "$proxy_pid" "$origin_pid"
    wait "$proxy_pid" || fail "quorvelctl serve did not stop cleanly"
    wait "$origin_pid" || fail "quorvelctl serve (origin) did not stop cleanly"
    pids=()
    tail -1 proxy.events | grep -q '"event":"stopped"' || fail "no stopped event"

    version=$(xvfb-run -a "$scratch/root/usr/bin/quorvel" --version) || fail "quorvel --version failed"
    [[ "$version" == "quorvel "* ]] || fail "unexpected version text: $version"
    log "package check passed ($version)"
  )
}

cmd_package() {
  install_packages
  build_main
  local deb
  deb=$(build_package)
  if command -v lintian >/dev/null 2>&1; then
    log "lintian"
    lintian --info "$deb" || true
  fi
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
  install_test_tools
  build_main
  build_sanitized
  build_fuzz
  log "sanitizer build tests"
  local asan_status=0
  run_ctest "$ROOT/build-asan" || asan_status=$?
  log "main build tests"
  local status=0
  run_ctest "$ROOT/build" || status=$?
  log "package"
  local deb
  if deb=$(build_package); then
    check_package "$deb" || status=1
  else
    log "the package could not be built"
    status=1
  fi
  if [ "$asan_status" -ne 0 ]; then
    log "the sanitizer build's tests failed (see above)"
    [ "$status" -ne 0 ] || status=$asan_status
  fi
  # Every parser replays its checked-in corpus: a regression that crashes a parser fails here.
  log "fuzz targets over their corpora"
  if ! run_fuzzers 0; then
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
  package) shift; cmd_package ;;
  *) echo "usage: $0 run|test|fuzz [SECONDS] [TARGET...]|package" >&2; exit 2 ;;
esac
