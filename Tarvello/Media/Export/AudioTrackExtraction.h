#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"

// Copies the first sound track of a media file (in practice the sound of a
// dropped movie) into an audio file of its own: MP3 as its raw packets, other
// compressed sound packet for packet into an MPEG-4 audio file or a movie, PCM
// of three or more channels sample for sample into an extensible WAV, mono and
// stereo PCM through the export conversion into a WAV of the same format.
namespace tarvello::AudioTrackExtractor {

// The extension a track is extracted into, by the media subtype of its format.
std::string fileExtension(std::uint32_t subType);

// The extension for the first sound track of a file; none when the file cannot
// be read, has no sound track or no format for it. Never throws.
std::optional<std::string> suggestedExtension(const std::filesystem::path& source, std::stop_token stop = {});

// The plan of mono and stereo PCM: a WAV of the source's rate and depth.
const AudioConversionPlan& pcmExtractionPlan();

// Extracts the first sound track of `source` into `output` (created or
// replaced). Blocks; the copies run on one media I/O lane, and progress (0 to
// 0.999 while data flows, 1.0 once at the end) is called from there. Throws
// AudioExportError (`cancelled` for a stop while a copy runs),
// CancellationError for a stop before the file was opened or, on the PCM and
// pass-through roads, before a lane was taken, the file system's write errors
// of the MP3 copy, and the errors of the pre-stage and the conversion unchanged.
// A failed pass-through copy leaves nothing at `output`; the other roads leave
// what they wrote for the caller to remove.
void extract(const std::filesystem::path& source, const std::filesystem::path& output,
             const ExportProgressHandler& progress = {}, std::stop_token stop = {});

// The packet copy into a QuickTime movie or an M4A file, no sample decoded.
void extractPassthrough(const MediaAsset& asset, const MediaTrack& track, const std::filesystem::path& output,
                        MovieWriter::FileType fileType, const ExportProgressHandler& progress,
                        std::stop_token stop = {});

// The raw MP3 copy: the track's packets back to back, no tag, no header, no
// gap. Synchronous: runs on the calling thread (a media I/O lane).
void extractMP3Packets(const MediaAsset& asset, const MediaTrack& track, const std::filesystem::path& output,
                       double duration, const ExportProgressHandler& progress, std::stop_token stop = {});

}  // namespace tarvello::AudioTrackExtractor
