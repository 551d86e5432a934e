#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Tolvenmark needs.
set -euo pipefail
# As root it installs directly (a fresh machine may have no sudo); anyone else goes through sudo.
if [ "$(id -u)" -eq 0 ]; then
  SUDO=
elif command -v sudo >/dev/null; then
  SUDO=sudo
else
  echo "Installing packages needs root and sudo is not installed: run $0 as root." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libsqlite3-dev libssl-dev libgcrypt20-dev libssh-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev \
  libfuse3-dev fuse3 libsecret-1-dev \
  gnome-keyring libsecret-tools dbus \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  openssh-server openssh-client libcpp-httplib-dev attr sshfs sqlite3 procps python3 rsync
