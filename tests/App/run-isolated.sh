#!/bin/sh
# Runs a command with its own HOME, XDG folders and session bus, so that the defaults, the
# certificates and the GNOME proxy settings (dconf) it changes are all thrown away afterwards.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-apptest.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
       XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" XDG_CURRENT_DESKTOP=GNOME
unset DBUS_SESSION_BUS_ADDRESS KDE_FULL_SESSION GSETTINGS_BACKEND
status=0
dbus-run-session -- "$@" || status=$?
exit $status
