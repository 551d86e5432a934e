#!/usr/bin/env bash
# Builds the ThreadSanitizer test build of the concurrent parts and runs their suites inside a
# private D-Bus session with an unlocked gnome-keyring: the block cache, the metadata store, staging,
# the SFTP client and transport (with the SFTP mounts of the volume suite, against a real sshd), the
# token sources (with the rest of the Google Drive and Dropbox suites, against their fakes on
# loopback) and the volume. A race reported in any of them fails its test. Extra arguments go to ctest.
# tests/support/tsan.supp keeps out what the tool reports inside libraries not built with it (GLib and
# GIO behind the Secret Service, the test fakes' HTTP server library); each entry says why.
# Left out: the three tests where callers waiting on one failed token refresh all get its error
# (GoogleTokenSource.ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt,
# GoogleTokenSource.AFailedRefreshIsReportedToAllAndTriedAgainNextTime,
# DropboxTokenSourceDeadline.ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt). The token
# sources' one refresh (platform/oauth/TokenSource) hands that error to every waiter as one shared
# exception object (std::shared_future::get rethrows the stored exception_ptr); the waiters copy it
# and the last of them to let go destroys it, ordered by the C++ runtime's reference count, which is
# not built with the tool, so it reports the destruction as racing with the copies. No suppression can name that runtime frame without
# also naming our own, so the tests stay out until each waiter gets its own copy of the error.
set -euo pipefail
cd "$(dirname "$0")/.."
# CTest labels of the suites, and the tests left out (above).
labels='^(blockcache|metadata|staging|sftp|google|dropbox|volume)$'
left_out='^(GoogleTokenSource\.(ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt|AFailedRefreshIsReportedToAllAndTriedAgainNextTime)|DropboxTokenSourceDeadline\.ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt)$'
echo "ThreadSanitizer: block cache, metadata store, staging, SFTP client and transport, token sources (Google Drive and Dropbox suites), volume (CTest labels $labels; three token-source tests left out, see scripts/test-tsan.sh)"
scripts/build.sh tsan blockcache_tests metadata_tests staging_tests sftp_tests sftp_freed_memory_tests \
  google_tests dropbox_tests volume_tests
export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
tests/support/with-keyring.sh ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" --timeout 900 \
  --no-tests=error -L "$labels" -E "$left_out" "$@"
