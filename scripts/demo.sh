#!/usr/bin/env bash
# A newcomer's demo on a fresh Debian 12 machine:
#   scripts/demo.sh         installs what's needed, builds, starts a private loopback OpenSSH
#                           server with a demo account, adds it as a drive (`tolvenmarkfs add sftp`)
#                           and mounts the drive at /tmp/tolvenmark-demo/mnt for whoever runs it
#   scripts/demo.sh stop    unmounts the drive and stops everything the demo started
# Run it as root, or as yourself: then the steps that need root (packages, the demo's local user
# and its SSH server) go through sudo, and the drive is mounted as you.
# TM_DEMO_SKIP_INSTALL=1 skips the package installation (for a machine that already has them).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
state=/tmp/tolvenmark-demo
user=tolvenmark-demo

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
else
  if ! command -v sudo >/dev/null; then
    echo "Some of the demo's steps need root and sudo is not installed: run it as root." >&2
    exit 1
  fi
  as_root() { sudo "$@"; }
fi

stop() {
  if [ -d "$state/mnt" ] && grep -q " $state/mnt " /proc/mounts; then
    fusermount3 -u "$state/mnt" 2>/dev/null || as_root fusermount3 -uz "$state/mnt"
  fi
  for pidfile in "$state"/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || as_root kill "$pid" 2>/dev/null || true
  done
  # The SSH server is root's, and so is its folder.
  if as_root test -f "$state/sshd/sshd.pid"; then as_root kill "$(as_root cat "$state/sshd/sshd.pid")" 2>/dev/null || true; fi
  if id "$user" >/dev/null 2>&1; then as_root userdel -r "$user" >/dev/null 2>&1 || true; fi
  as_root rm -rf "$state"
  echo "Demo stopped and removed."
}

if [ "${1:-}" = stop ]; then stop; exit 0; fi
if [ -e "$state" ]; then stop >/dev/null; fi

[ -n "${TM_DEMO_SKIP_INSTALL:-}" ] || scripts/install-deps.sh
scripts/build.sh release
tool=$repo/build/release/tools/tolvenmarkfs

mkdir -p "$state/mnt" "$state/data" "$state/runtime"
chmod 755 "$state"   # the demo user reaches its home below it
chmod 700 "$state/runtime"

# The demo account on the machine: a throwaway user with a random password and a few files.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
as_root useradd -m -d "$state/home" -s /bin/sh "$user"
printf '%s:%s\n' "$user" "$password" | as_root chpasswd
printf 'Hello from the demo SFTP server.\n' | as_root tee "$state/home/welcome.txt" >/dev/null
as_root mkdir -p "$state/home/photos"
as_root dd if=/dev/urandom of="$state/home/photos/random.bin" bs=1M count=4 status=none
as_root chown -R "$user:" "$state/home"

# A private OpenSSH server on a free loopback port; its files are root's.
port=$(for p in $(seq 42200 42299); do (echo >/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; break; }; done)
as_root mkdir -m 700 "$state/sshd"
as_root ssh-keygen -q -t ed25519 -N '' -f "$state/sshd/ssh_host_ed25519_key"
as_root tee "$state/sshd/sshd_config" >/dev/null <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $state/sshd/ssh_host_ed25519_key
PidFile $state/sshd/sshd.pid
AllowUsers $user
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
Subsystem sftp internal-sftp
CONF
as_root mkdir -p /run/sshd
as_root /usr/sbin/sshd -f "$state/sshd/sshd_config"

# A Secret Service: the session's own when there is one, else a private D-Bus session with an
# unlocked gnome-keyring that lives as long as the demo.
if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
     org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
  export XDG_RUNTIME_DIR=$state/runtime
  eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | { read -r a; read -r p; echo "export DBUS_SESSION_BUS_ADDRESS='$a'; echo $p > '$state/dbus.pid'"; })"
  # Its keyring files live in the demo's folder, under a random password nobody needs to know.
  mkdir -p "$state/keyring-home"
  head -c 24 /dev/urandom | base64 | HOME=$state/keyring-home XDG_DATA_HOME=$state/keyring-home \
    gnome-keyring-daemon --daemonize --unlock --components=secrets > /dev/null
  pgrep -n -u "$(id -u)" -f "gnome-keyring-daemon --daemonize --unlock" > "$state/keyring.pid" || true
  printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" > "$state/bus-address"
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
fi

# The drive: `add sftp` logs in once with the password (read from standard input), pins the
# server's host key and stores the password in the Secret Service.
export XDG_DATA_HOME=$state/data
mkdir -p "$XDG_DATA_HOME"
chmod 700 "$XDG_DATA_HOME"
added=$(printf '%s\n' "$password" | "$tool" add sftp "$user@127.0.0.1:$port" --root "$state/home" --name "Demo Drive")
printf '%s\n' "$added"
uuid=$(printf '%s\n' "$added" | sed -n 's/^Account: //p')

"$tool" mount "tolvenmark://$uuid" "$state/mnt"
pgrep -n -u "$(id -u)" -f "tolvenmarkfs mount tolvenmark://$uuid" > "$state/mount.pid" || true

cat <<DONE

The demo drive is mounted at $state/mnt (SFTP account $user@127.0.0.1:$port, the files of $state/home).
Try:   ls -l $state/mnt; cat $state/mnt/welcome.txt; cp /etc/hostname $state/mnt/
       XDG_DATA_HOME=$state/data $tool list
Unmount and remove the demo:   $repo/scripts/demo.sh stop
DONE
