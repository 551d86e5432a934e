#!/usr/bin/env bash
# Builds the sanitizer test build and runs every test inside a private D-Bus session with an
# unlocked gnome-keyring. Extra arguments go to ctest (e.g. -R BlockCache).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec tests/support/with-keyring.sh ctest --test-dir build/test --output-on-failure -j"$(nproc)" --timeout 600 "$@"
