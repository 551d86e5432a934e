#!/usr/bin/env bash
# Builds the ThreadSanitizer test build of the concurrent parts and runs their suites inside a
# private D-Bus session with an unlocked gnome-keyring: the block cache, the metadata store, staging,
# the SFTP client and transport (with the SFTP mounts of the volume suite, against a real sshd), the
# token sources (with the rest of the Google Drive and Dropbox suites, against their fakes on
# loopback) and the volume. A race reported in any of them fails its test. Extra arguments go to ctest.
# tests/support/tsan.supp keeps out what the tool reports inside libraries not built with it (GLib and
# GIO behind the Secret Service, the test fakes' HTTP server library); each entry says why.
set -euo pipefail
cd "$(dirname "$0")/.."
# CTest labels of the suites.
labels='^(blockcache|metadata|staging|sftp|google|dropbox|volume)$'
echo "ThreadSanitizer: block cache, metadata store, staging, SFTP client and transport, token sources (Google Drive and Dropbox suites), volume (CTest labels $labels)"
scripts/build.sh tsan blockcache_tests metadata_tests staging_tests sftp_tests sftp_freed_memory_tests \
  google_tests dropbox_tests volume_tests
export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
tests/support/with-keyring.sh ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" --timeout 900 \
  --no-tests=error -L "$labels" "$@"
