#!/usr/bin/env bash
# Fuzzes the frame scan against a plain line-by-line reading of the same
# bytes (tests/fuzz/scan_fuzz.cpp) for SECONDS (default 60), starting from
# the corpus in tests/fuzz/corpus/, with JOBS fuzzers side by side (default
# 1), each for SECONDS / JOBS: the same fuzzing spread over JOBS cores.
# Exits non-zero on a crash, a sanitizer report or a difference in any of
# them; the input that shows it is left in build/fuzz/found/. Installs clang
# and its fuzzer runtime when they are missing.
set -euo pipefail
seconds=${1:-60}
jobs=${2:-1}
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
     | clang++ -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  echo "installing clang and its fuzzer runtime" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-14-dev >&2
fi

out=build/fuzz
mkdir -p "$out/found"
clang++ -std=c++20 -g -O1 -Wall -Wextra -Werror -Isrc \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  src/frame_scan.cpp tests/fuzz/scan_fuzz.cpp -o "$out/scan_fuzz"
# New inputs go to a folder of their own; the kept corpus is only read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(-max_total_time="$((seconds / jobs))" -max_len=8192 -timeout=60 -print_final_stats=1
         -artifact_prefix="$repo/$out/found/")
if [ "$jobs" -eq 1 ]; then
  "$out/scan_fuzz" "${options[@]}" "$work" tests/fuzz/corpus
else
  # Each job writes to fuzz-N.log in the working folder, which libFuzzer
  # shows as the job ends; a job that fails fails the whole.
  rm -f "$out"/fuzz-*.log
  (cd "$out" && ./scan_fuzz -jobs="$jobs" -workers="$jobs" "${options[@]}" "$work" "$repo/tests/fuzz/corpus")
fi
