#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"

namespace tarvello::MehrkanalVorstufe {

// What a stereo-only stage reads: the source itself, or a stereo work file made
// from it, which the receiver owns and removes.
struct Ergebnis {
    std::filesystem::path url;
    bool umgerechnet = false;
    std::optional<DownmixBericht> bericht;
    std::optional<std::filesystem::path> temporaer;
    // The source's sound track as the fold read it (its depth among it): set
    // whenever the sound was folded, so that no later step has to open the
    // source again, which may have gone or changed meanwhile.
    std::optional<MediaTrack> quellspur;

    // Deletes the work file, if any; a failed deletion is ignored.
    void removeTemporaryFile() const;
};

// Folds a source of more than two channels, or of one or two at positions of
// their own (a centre and its LFE, a surround pair), to a stereo 32-bit float
// work file ("tarvello-downmix-<UUID>.wav" in the temporary work folder) and
// hands it back with the report; anything else (unreadable, plain mono or
// stereo, empty) passes through unchanged. Blocking: the whole downmix runs on the calling thread
// (a worker or a media I/O lane, never the main thread). A stop ends it with
// CancellationError before the next block. Throws AudioExportError (fileTooLarge
// before anything is written, failed with "error.audioReadFailed" when the file
// holds less than it promises), MehrkanalDownmix::Fehler and the downmix's
// other errors; the work file is gone whenever it throws.
Ergebnis prepare(const std::filesystem::path& source, const DownmixEinstellungen& settings, std::stop_token stop);

// The same for callers that cannot cancel; writes no log line.
Ergebnis prepareSync(const std::filesystem::path& source, const DownmixEinstellungen& settings);

}  // namespace tarvello::MehrkanalVorstufe
