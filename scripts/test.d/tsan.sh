#!/usr/bin/env bash
# The suites that drive shared objects from several threads (the wire client's connection pool,
# the HTTP server's workers), built with clang and ThreadSanitizer in their own build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-tsan -G Ninja -DTESVO_WERROR=ON -DTESVO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESVO_SANITIZE=thread >/dev/null

# Only the suites that exist yet.
targets=()
for t in client_tests http_tests; do
  # grep must read to the end: with pipefail, an early exit would fail ninja with SIGPIPE.
  if ninja -C build-tsan -t targets all 2>/dev/null | grep "^$t:" >/dev/null; then
    targets+=("$t")
  fi
done
if ((${#targets[@]} == 0)); then
  echo "tsan: no multi-threaded suites to build"
  exit 0
fi
ninja -C build-tsan "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  echo "tsan: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/$t" || status=1
done
exit "$status"
