#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (Secret Service),
# with a fresh HOME and XDG_RUNTIME_DIR in a temporary folder. Usage: with-keyring.sh CMD [ARGS...]
set -euo pipefail
work=$(mktemp -d /tmp/tm-keyring.XXXXXX)
chmod 700 "$work"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share"
export TM_KEYRING_PW
TM_KEYRING_PW=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
# The inner script starts the keyring, waits for its bus name, runs the command, and stops the daemon.
dbus-run-session -- bash -c '
  set -u
  printf %s "$TM_KEYRING_PW" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  unset TM_KEYRING_PW
  for _ in $(seq 1 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      break
    fi
    sleep 0.05
  done
  "$@"
  rc=$?
  kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null
  exit $rc
' with-keyring "$@" </dev/null
