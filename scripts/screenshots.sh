#!/usr/bin/env bash
# Saves screenshots of the main window and of the tray popup, in the light and the dark palette,
# to docs/screenshots/. Runs the app under Xvfb with trayer as the tray, in throw-away HOME, XDG
# folders and session bus. Build first: cmake --build build --target quorvel
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${QUORVEL_BIN:-$ROOT/build/bin/quorvel}
OUT=$ROOT/docs/screenshots
WIDTH=1400
HEIGHT=900

if [ "${1:-}" != "--inside" ]; then
  [ -x "$BIN" ] || { echo "missing $BIN: build the quorvel target first" >&2; exit 1; }
  mkdir -p "$OUT"
  for scheme in light dark; do
    # The session bus (and the dconf service it starts) must see the scratch folders too, so
    # they are set before the bus starts; nothing reaches the real user's settings.
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-shots.XXXXXX")
    mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/runtime"
    chmod 700 "$tmp/runtime"
    status=0
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
      XDG_RUNTIME_DIR="$tmp/runtime" XDG_CURRENT_DESKTOP=GNOME \
      xvfb-run -a -s "-screen 0 ${WIDTH}x${HEIGHT}x24" dbus-run-session -- "$0" --inside "$scheme" || status=$?
    rm -rf "$tmp"
    [ $status -eq 0 ] || exit $status
  done
  # Each rule tab filled with rules, the app picker, the import window and the traffic log window,
  # rendered offscreen by the panel's screenshot tool on a scratch configuration.
  SHOTS=${QUORVEL_PANEL_SHOTS:-$(dirname "$BIN")/PanelShots}
  if [ -x "$SHOTS" ]; then
    for scheme in light dark; do
      tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-shots.XXXXXX")
      mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/runtime"
      chmod 700 "$tmp/runtime"
      status=0
      env -u DBUS_SESSION_BUS_ADDRESS HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
        XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=offscreen "$SHOTS" "$OUT" "$scheme" || status=$?
      rm -rf "$tmp"
      [ $status -eq 0 ] || exit $status
    done
  else
    echo "missing $SHOTS: build the PanelShots target for the rule tab screenshots" >&2
  fi
  echo "saved: $(cd "$OUT" && ls *.png | tr '\n' ' ')"
  exit 0
fi

scheme=$2
tmp=$XDG_RUNTIME_DIR
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
case "$HOME" in "${TMPDIR:-/tmp}"/quorvel-shots.*) ;; *) echo "refusing to run outside scratch folders" >&2; exit 1 ;; esac

# Polls a condition for up to ~10 s.
await() { for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "timed out: $*" >&2; return 1; }
has_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

if [ "$scheme" = dark ]; then
  gsettings set org.gnome.desktop.interface color-scheme prefer-dark
  [ "$(gsettings get org.gnome.desktop.interface color-scheme)" = "'prefer-dark'" ] || { echo "dconf did not take the setting" >&2; exit 1; }
  tint=0x2A2927
else
  tint=0xF2EEE8
fi

trayer --edge top --align right --widthtype request --height 28 --transparent true --alpha 0 --tint "$tint" \
  --SetDockType true --expand false >/dev/null 2>&1 &
pids+=($!)
await sh -c "xwininfo -root -tree 2>/dev/null | grep -qi panel || xwininfo -root -tree 2>/dev/null | grep -qi trayer" || true
sleep 1

"$BIN" >"$tmp/app.log" 2>&1 &
pids+=($!)
await has_name com.ostrevane.quorvel.App
sleep 2  # first frames

# The popup opens under the tray icon at the top right; the main window sits at the top left.
gdbus call --session --dest com.ostrevane.quorvel.App --object-path /com/ostrevane/quorvel/App \
  --method com.ostrevane.quorvel.App.TogglePopover >/dev/null
sleep 2
import -window root "$tmp/screen.png"
convert "$tmp/screen.png" -crop 760x680+0+0 +repage "$OUT/window-$scheme.png"
convert "$tmp/screen.png" -crop 600x740+$((WIDTH - 600))+0 +repage "$OUT/tray-popup-$scheme.png"
