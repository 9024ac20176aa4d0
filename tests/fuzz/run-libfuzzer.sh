#!/usr/bin/env bash
# Builds the reader fuzz target with clang's libFuzzer and the address and
# undefined-behaviour sanitizers, then fuzzes for a few seconds from the
# committed corpus. Usage: run-libfuzzer.sh <clang++> <source root> <work dir> [seconds]
set -euo pipefail
cxx=$1 root=$2 work=$3 seconds=${4:-10}
mkdir -p "$work/corpus"
sources=(
  "$root/tests/fuzz/ReaderFuzzTarget.cpp"
  "$root/Tarvello/Media/MediaReadHandle.cpp"
  "$root/Tarvello/Media/PCMSampleData.cpp"
  "$root/Tarvello/Media/WAVPCMInspector.cpp"
  "$root/Tarvello/Media/AIFFPCMInspector.cpp"
  "$root/Tarvello/Media/WavMetadata.cpp"
  "$root/Platform/Files/FileOps.cpp"
)
binary="$work/reader-fuzzer"
stale=0
[ -x "$binary" ] || stale=1
for s in "${sources[@]}" "$root"/Tarvello/Media/*.h; do
  [ "$s" -nt "$binary" ] && stale=1
done
if [ $stale -eq 1 ]; then
  "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" "${sources[@]}" -o "$binary.new"
  mv "$binary.new" "$binary"
fi
# New findings go to the work folder; the committed corpus is only read.
cd "$work"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$binary" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=256 \
  -timeout=10 -print_final_stats=1 "$work/corpus" "$root/tests/fuzz/corpus"
