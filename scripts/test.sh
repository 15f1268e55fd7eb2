#!/usr/bin/env bash
# Every test: the plain build, the AddressSanitizer + UndefinedBehaviorSanitizer build of the
# same suite, and the suites that need their own build or tooling.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "build (release, warnings as errors)"
cmake -S . -B build -G Ninja -DTESVO_WERROR=ON >/dev/null
ninja -C build
step "unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build (address,undefined sanitizers, clang)"
cmake -S . -B build-asan -G Ninja -DTESVO_WERROR=ON -DTESVO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DTESVO_SANITIZE=address,undefined >/dev/null
ninja -C build-asan
step "tests under address,undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra" .sh)"
  bash "$extra"
done
