#!/usr/bin/env bash
# Builds the sanitizer test build and runs every test inside a private D-Bus session with an
# unlocked gnome-keyring, then says how many tests were skipped (and why, in the list above it).
# Extra arguments go to ctest (e.g. -R BlockCache). Run it as yourself or as root: it needs no sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$(mktemp /tmp/tolvenmark-test.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
tests/support/with-keyring.sh ctest --test-dir build/test --output-on-failure -j"$(nproc)" --timeout 600 "$@" \
  2>&1 | tee "$log" || status=${PIPESTATUS[0]}
# CTest lists the tests that did not run after its summary; a skipped one ends in "(Skipped)".
skipped=$(awk '/^The following tests did not run:/ { listing = 1; next }
               listing && /\(Skipped\)$/ { count++ }
               END { print count + 0 }' "$log")
echo "Skipped: $skipped test(s)."
exit "$status"
