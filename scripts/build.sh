#!/usr/bin/env bash
# Builds Tolvenmark. Usage: scripts/build.sh [release|test|tsan|bench] [target...]
#   release  optimised build of the mount command in build/release (default)
#   test     tests with AddressSanitizer and UndefinedBehaviorSanitizer in build/test
#   tsan     tests with ThreadSanitizer in build/tsan
#   bench    optimised benchmarks in build/bench (the target "benchmarks" builds only them)
# Targets after the kind build only those (and what they need); none builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
[ $# -gt 0 ] && shift
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTOLVENMARK_TESTS=OFF) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVENMARK_SANITIZE=ON) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVENMARK_TSAN=ON) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DTOLVENMARK_TESTS=ON -DTOLVENMARK_BENCH=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$kind" -j"$(nproc)" "${targets[@]}"
