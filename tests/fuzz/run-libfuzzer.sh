#!/usr/bin/env bash
# Builds the reader fuzz target with clang's libFuzzer and the address and
# undefined-behaviour sanitizers, then either replays the committed corpus once,
# input by input (--replay: deterministic, as the test suite runs it), or fuzzes
# from it for a while (by hand).
# Usage: run-libfuzzer.sh [--replay] <clang++> <source root> <work dir> [seconds]
set -euo pipefail
replay=0
if [ "${1:-}" = "--replay" ]; then
  replay=1
  shift
fi
cxx=$1 root=$2 work=$3 seconds=${4:-60}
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
for s in "${sources[@]}" "$root"/Tarvello/Media/*.h "$root"/Platform/Files/*.h; do
  [ "$s" -nt "$binary" ] && stale=1
done
if [ $stale -eq 1 ]; then
  # One translation unit that includes every source: they share most of their
  # headers, and parsing those once takes less than half the compile time of
  # one object per source. ccache (when there is one) keeps the object.
  compile=("$cxx")
  command -v ccache >/dev/null && compile=(ccache "$cxx")
  mkdir -p "$work/objects"
  unity="$work/objects/reader-fuzzer-sources.cpp"
  { for s in "${sources[@]}"; do printf '#include "%s"\n' "$s"; done; } > "$unity.new"
  if cmp -s "$unity.new" "$unity"; then rm "$unity.new"; else mv "$unity.new" "$unity"; fi
  object="$work/objects/reader-fuzzer-sources.o"
  "${compile[@]}" -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -c "$unity" -o "$object"
  "$cxx" -fsanitize=fuzzer,address,undefined "$object" -o "$binary.new"
  mv "$binary.new" "$binary"
fi
cd "$work"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
limits=(-rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10)
if [ $replay -eq 1 ]; then
  # Given files rather than folders, libFuzzer runs each once and stops.
  mapfile -t inputs < <(find "$root/tests/fuzz/corpus" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || { echo "no corpus inputs" >&2; exit 1; }
  exec "$binary" "${limits[@]}" "${inputs[@]}"
fi
# New findings go to the work folder; the committed corpus is only read.
exec "$binary" -max_total_time="$seconds" -max_len=4096 "${limits[@]}" -print_final_stats=1 \
  "$work/corpus" "$root/tests/fuzz/corpus"
