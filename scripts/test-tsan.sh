#!/usr/bin/env bash
# Builds the ThreadSanitizer test build of the concurrent parts and runs their suites inside a
# private D-Bus session with an unlocked gnome-keyring: the block cache, the metadata store and
# staging. A race reported in any of them fails its test. Extra arguments go to ctest.
# (The SFTP client and transport, the token sources and the volume are not run here yet: the
# token-source tests report a race inside the uninstrumented C++ runtime's shared exception objects,
# the volume's a race in the uninstrumented GLib behind the Secret Service and two failures of its
# own, and the SFTP suite has not had a clean run under ThreadSanitizer.)
set -euo pipefail
cd "$(dirname "$0")/.."
# CTest labels of the suites.
labels='^(blockcache|metadata|staging)$'
echo "ThreadSanitizer: block cache, metadata store, staging (CTest labels $labels)"
scripts/build.sh tsan blockcache_tests metadata_tests staging_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
tests/support/with-keyring.sh ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" --timeout 900 \
  --no-tests=error -L "$labels" "$@"
