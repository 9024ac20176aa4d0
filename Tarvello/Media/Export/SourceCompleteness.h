#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/MediaAsset.h"

namespace tarvello {

class SampleReader;
struct SoundFileFacts;

// The frames a WAV header promises: its data chunk (or the RF64 size) over the
// block size. None when the file is no WAV, states no size (streamed files) or
// cannot be read.
std::optional<std::int64_t> wavHeaderFrames(const std::filesystem::path& path);

// The frames the header of a PCM sound file promises, where it states them
// exactly: a WAV file's data size, an AIFF file's frame count. None for other
// containers, whose stated lengths edit lists and priming may shorten. A copy
// cut short of its header (as its facts found it) promises the whole frames
// it holds: every road delivers those and says what it lacks. Each of these
// asks the file's facts, a reading of them under way elsewhere awaited until
// `stop`; throws CancellationError once it is requested.
std::optional<std::int64_t> promisedPCMFrames(const std::filesystem::path& path, const MediaTrack& track,
                                              std::stop_token stop = {});

// A source that ended before the frames it promises (a file cut or copied
// while it was read) would give a short delivery without a word: throws
// AudioExportError::failed with "error.audioReadFailed" instead.
void requireCompleteSource(const std::filesystem::path& path, const MediaTrack& track, std::int64_t framesRead,
                           std::stop_token stop = {});
// The same for the file as it was opened by the reader that read it: cut
// while it was read, it no longer holds what it promised then.
void requireCompleteSource(const OpenedFilePtr& opening, const MediaTrack& track, std::int64_t framesRead,
                           std::stop_token stop = {});
// The same for a reader that has come to its end, until the reader's stop.
void requireCompleteSource(const SampleReader& reader);

// Whether a PCM source holds not one frame (a header alone, or one that
// states none): it has no sound to deliver, and every road refuses it alike,
// before any note speaks of sound delivered. False where its facts cannot be
// read: each step then says in its own words what the file lacks.
bool holdsNoFrame(const std::filesystem::path& path, std::stop_token stop = {});

// What the drop refuses of a source, asked of its facts, is refused on every
// road that reads it, had it come another way (a job, a stem added to a sum):
// throws AudioExportError::failed with the facts' text naming the file.
// Returns the facts it asked (none where they cannot be read), for the road
// to ask them on without opening the file again.
std::shared_ptr<const SoundFileFacts> refuseWhatNoRoadCanUse(const std::filesystem::path& path,
                                                             std::stop_token stop = {});

// The job's note for a source whose header promises more sound than the file
// holds: what was delivered and what the header promises; none for a whole file.
std::optional<std::string> shortSourceNote(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace tarvello
