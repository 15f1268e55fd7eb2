#!/usr/bin/env bash
# House rules: every C++ file formatted as .clang-format says, and no clang-tidy finding in the
# server's own code (core, client, http, mcp). Uses the compile commands of the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t sources < <(git ls-files '*.cc' '*.h')
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "lint: files above are not formatted; run: clang-format -i \$(git ls-files '*.cc' '*.h')" >&2
  exit 1
fi
echo "clang-format: ${#sources[@]} files formatted"

[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja -DTESVO_WERROR=ON >/dev/null
mapfile -t product < <(git ls-files 'core/*.cc' 'client/*.cc' 'http/*.cc' 'mcp/*.cc')
# clang-tidy counts the warnings it suppressed in system headers on standard error; drop those.
set +e
printf '%s\n' "${product[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build --quiet 2>&1 |
  grep -v ' warnings\? generated\.$'
status=${PIPESTATUS[1]}
set -e
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#product[@]} files clean"
