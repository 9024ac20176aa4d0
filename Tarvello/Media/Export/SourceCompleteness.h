#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/Media/MediaAsset.h"

namespace tarvello {

class SampleReader;

// The frames a WAV header promises: its data chunk (or the RF64 size) over the
// block size. None when the file is no WAV, states no size (streamed files) or
// cannot be read.
std::optional<std::int64_t> wavHeaderFrames(const std::filesystem::path& path);

// The frames the header of a PCM sound file promises, where it states them
// exactly: a WAV file's data size, an AIFF file's frame count. None for other
// containers, whose stated lengths edit lists and priming may shorten.
std::optional<std::int64_t> promisedPCMFrames(const std::filesystem::path& path, const MediaTrack& track);

// A source that ended before the frames its header promises (a cut or
// half-copied file) would give a short delivery without a word: throws
// AudioExportError::failed with "error.audioReadFailed" instead.
void requireCompleteSource(const std::filesystem::path& path, const MediaTrack& track, std::int64_t framesRead);
// The same for a reader that has come to its end.
void requireCompleteSource(const SampleReader& reader);

}  // namespace tarvello
