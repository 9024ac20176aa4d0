#!/usr/bin/env bash
# Builds the reader fuzz target with clang's libFuzzer and the address and
# undefined-behaviour sanitizers, then either replays the committed corpus once,
# input by input (--replay: deterministic, as the test suite runs it), or fuzzes
# from it for a while (by hand).
# Usage: run-libfuzzer.sh [--replay] [--target readers|state|answers] <clang++> <source root> <work dir> [seconds]
# The targets: the WAV and AIFF readers (the default), the reader of stored
# plug-in states, or the reading of the plug-in helpers' answers.
set -euo pipefail
replay=0 target=readers
while [ $# -gt 0 ]; do
  case "$1" in
    --replay) replay=1; shift ;;
    --target) target=$2; shift 2 ;;
    *) break ;;
  esac
done
cxx=$1 root=$2 work=$3 seconds=${4:-60}
# The error texts, their string tables and the settings store under them,
# which the readers and the stored states both reach.
localized=(
  "$root/Platform/Errors/LocalizedError.cpp"
  "$root"/Platform/Localization/*.cpp
  "$root/Platform/Bundle/Bundle.cpp"
  "$root/Platform/Log/Log.cpp"
  "$root/Platform/Defaults/Defaults.cpp"
  "$root/Platform/Coding/JSONNesting.cpp"
  "$root/Platform/Files/FileOps.cpp"
  "$root/Platform/Files/ItemOps.cpp"
  "$root/Platform/Files/FileURL.cpp"
  "$root/Platform/Files/FileOperationError.cpp"
  "$root/Platform/Files/VolumeRoot.cpp"
  "$root/Platform/Files/UserFolders.cpp"
  "$root/Platform/Files/FolderReach.cpp"
  "$root/Platform/Files/FileIdentity.cpp"
  "$root/Platform/Files/OpenedFile.cpp"
  "$root/Platform/Crypto/Digest.cpp"
  "$root/Platform/Text/UTF8Repair.cpp"
  "$root/Platform/Text/PlainNumbers.cpp"
)
localized_libraries=(-licuuc -lsystemd -lcrypto -lsqlite3)
case "$target" in
  readers)
    sources=(
      "$root/tests/fuzz/ReaderFuzzTarget.cpp"
      "$root/Tarvello/Media/MediaReadHandle.cpp"
      "$root/Tarvello/Media/PCMSampleData.cpp"
      "$root/Tarvello/Media/WAVPCMInspector.cpp"
      "$root/Tarvello/Media/AIFFPCMInspector.cpp"
      "$root/Tarvello/Media/WavMetadata.cpp"
      # The decoder's look at what a 16-bit WAV holds.
      "$root"/Platform/Media/*.cpp
      "$root/Platform/System/SystemInfo.cpp"
      "$root/Platform/System/AllocatorTuning.cpp"
      "$root/Platform/TestHost/TestHost.cpp"
      "${localized[@]}"
    )
    headers=("$root"/Tarvello/Media/*.h "$root"/Platform/Files/*.h "$root"/Platform/Media/*.h)
    libraries=(-lavformat -lavcodec -lavutil -lswresample -lswscale -lsoxr "${localized_libraries[@]}")
    corpus="$root/tests/fuzz/corpus"
    ;;
  state)
    sources=(
      "$root/tests/fuzz/StateFuzzTarget.cpp"
      "$root/Tarvello/Inserts/AudioUnitState.cpp"
      "$root/Tarvello/Inserts/InsertsHostError.cpp"
      "${localized[@]}"
    )
    headers=("$root"/Tarvello/Inserts/AudioUnitState.h "$root"/Platform/Localization/*.h "$root"/Platform/Defaults/*.h
             "$root"/Platform/Coding/JSONNesting.h)
    libraries=("${localized_libraries[@]}")
    corpus="$root/tests/fuzz/state-corpus"
    ;;
  answers)
    sources=(
      "$root/tests/fuzz/AnswerFuzzTarget.cpp"
      "$root/Tarvello/Inserts/InsertsHelperAnswer.cpp"
      "$root/Platform/Coding/CBORBounds.cpp"
    )
    headers=("$root"/Tarvello/Inserts/InsertsHelperAnswer.h "$root"/Platform/Coding/CBORBounds.h)
    libraries=()
    corpus="$root/tests/fuzz/answer-corpus"
    ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
work="$work/$target"
mkdir -p "$work/corpus"
binary="$work/$target-fuzzer"
stale=0
[ -x "$binary" ] || stale=1
for s in "${sources[@]}" "${headers[@]}"; do
  [ "$s" -nt "$binary" ] && stale=1
done
if [ $stale -eq 1 ]; then
  # One translation unit that includes every source: they share most of their
  # headers, and parsing those once takes less than half the compile time of
  # one object per source. ccache (when there is one) keeps the object.
  compile=("$cxx")
  command -v ccache >/dev/null && compile=(ccache "$cxx")
  mkdir -p "$work/objects"
  unity="$work/objects/$target-fuzzer-sources.cpp"
  { for s in "${sources[@]}"; do printf '#include "%s"\n' "$s"; done; } > "$unity.new"
  if cmp -s "$unity.new" "$unity"; then rm "$unity.new"; else mv "$unity.new" "$unity"; fi
  object="$work/objects/$target-fuzzer-sources.o"
  "${compile[@]}" -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -c "$unity" -o "$object"
  "$cxx" -fsanitize=fuzzer,address,undefined "$object" "${libraries[@]}" -o "$binary.new"
  mv "$binary.new" "$binary"
fi
cd "$work"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
limits=(-rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10)
if [ $replay -eq 1 ]; then
  # Given files rather than folders, libFuzzer runs each once and stops.
  mapfile -t inputs < <(find "$corpus" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || { echo "no corpus inputs" >&2; exit 1; }
  exec "$binary" "${limits[@]}" "${inputs[@]}"
fi
# New findings go to the work folder; the committed corpus is only read.
exec "$binary" -max_total_time="$seconds" -max_len=4096 "${limits[@]}" -print_final_stats=1 \
  "$work/corpus" "$corpus"
