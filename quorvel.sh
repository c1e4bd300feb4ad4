#!/usr/bin/env bash
# Set-up and main entry points:
#   ./quorvel.sh run    install what is missing, build, start the app (or `quorvelctl serve` without a display)
#   ./quorvel.sh test   install what is missing, build, run every test (plus the sanitizer build)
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
  return "$status"
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  test) shift; cmd_test "$@" ;;
  build) install_packages; build_main ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
