#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined sanitizers, coverage on every library)
# and runs each one for a bounded time over a scratch copy of its seed corpus. Any crash, leak,
# sanitizer report, time-out or memory blow-up fails the step. Seeds that once crashed stay in
# fuzz/corpus/<target>/, so every run replays them first.
#
# FUZZ_SECONDS (default 30) is the time per target; FUZZ_JOBS (default: number of cores) how
# many targets run at once.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S . -B build-fuzz -G Ninja -DTESVO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESVO_SANITIZE=address,undefined -DTESVO_FUZZ=ON \
  -DTESVO_TESTS=OFF -DTESVO_BENCH=OFF >/dev/null

targets=()
for src in fuzz/*_fuzz.cc; do
  targets+=("$(basename "$src" .cc)")
done
# The targets and the libraries they link, nothing else.
ninja -C build-fuzz "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: its own corpus copy, artifacts and log under the scratch dir.
run_target() {
  local name=$1
  local corpus="$work/$name/corpus"
  mkdir -p "$corpus" "$work/$name/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  local dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  # Wire replies are read through a 64 KiB reader: inputs must be able to outgrow it.
  local max_len=16384
  if [ "$name" = wire_reply_fuzz ]; then max_len=262144; fi
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$work/$name/artifacts/" "$corpus" >"$work/$name/log" 2>&1
}

declare -A pid_of=()
status=0
finish() {
  local name=$1
  local rc=0
  wait "${pid_of[$name]}" || rc=$?
  local done_line execs
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$name/log" | tail -n 1 || true)
  execs=$(grep -E '^stat::number_of_executed_units:' "$work/$name/log" | awk '{print $2}' || true)
  if [ "$rc" -ne 0 ]; then
    status=1
    printf 'FAIL %s (exit %d)\n' "$name" "$rc"
    tail -n 60 "$work/$name/log"
    for artifact in "$work/$name/artifacts"/*; do
      [ -e "$artifact" ] || continue
      printf 'input that failed (%s), base64:\n' "$(basename "$artifact")"
      base64 "$artifact" | head -c 65536
      echo
    done
  else
    printf 'ok   %-22s %s execs  %s\n' "$name" "${execs:-?}" "${done_line#*DONE}"
  fi
}

running=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pid_of[$name]=$!
  running+=("$name")
  if [ "${#running[@]}" -ge "$jobs" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for name in "${running[@]}"; do finish "$name"; done

if [ "$status" -ne 0 ]; then
  echo "fuzz: a target failed; keep the failing input in fuzz/corpus/<target>/ once it is fixed"
  exit 1
fi
printf 'fuzz: %d targets ran, no findings\n' "${#targets[@]}"
