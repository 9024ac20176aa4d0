/*
 * Finds how many frames a PCM file's header promises and compares that with what was read or is
 * held, so that a cut source raises an error or a note instead of passing as whole. The path and
 * the open-file checks both ask for the file's facts, test the stop token, and hand facts and
 * track to one shared routine. Without a promise there is nothing to compare and no error. The
 * stop test has to follow the lookup, because a stopped lookup comes back as empty as one for a
 * file whose facts cannot be read.
 */
#include "Tarvello/Media/Export/SourceCompleteness.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {
namespace {

// The bytes are widened before they are shifted, so a top byte of 0x80 or more cannot land in the
// sign bit of an int. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }

// The form type stands at byte 8, behind a size that is not looked at. A file that cannot be
// opened or is shorter than 12 bytes answers false, so the caller makes no promise for it instead
// of failing.
bool startsAsAIFF(const std::filesystem::path& path) {
    try {
        const OpenedFilePtr file = OpenedFile::open(path);
        unsigned char kopf[12];
        return file->readAt(kopf, 12, 0) == 12 && std::memcmp(kopf, "FORM", 4) == 0 &&
               (std::memcmp(kopf + 8, "AIFF", 4) == 0 || std::memcmp(kopf + 8, "AIFC", 4) == 0);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<std::int64_t> wavHeaderFrames(const std::filesystem::path& path) {
    OpenedFilePtr file;
    try {
        file = OpenedFile::open(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // True when the full count arrived. A short read at the end of the file counts as a failure,
    // so a header cut in the middle of a chunk promises nothing.
    auto lies = [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
        return file->readAt(into, count, offset) == ssize_t(count);
    };
    unsigned char kopf[12];
    if (!lies(0, kopf, 12) || std::memcmp(kopf + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool rf64 = std::memcmp(kopf, "RF64", 4) == 0 || std::memcmp(kopf, "BW64", 4) == 0;
    if (!rf64 && std::memcmp(kopf, "RIFF", 4) != 0) return std::nullopt;
    std::optional<std::uint64_t> ds64Daten;
    std::uint32_t blockAlign = 0;
    std::uint64_t at = 12;
    // The walk ends at the data chunk. The bound stops it in a file made of very many tiny chunks;
    // `at` grows by at least 8 a round, so no chunk is read twice.
    for (int i = 0; i < 10000; ++i) {
        unsigned char chunk[8];
        if (!lies(at, chunk, 8)) return std::nullopt;
        const std::uint32_t groesse = le32(chunk + 4);
        if (std::memcmp(chunk, "ds64", 4) == 0) {
            unsigned char werte[16];
            // The body begins 8 bytes after the chunk's start. Its second 64-bit number is the
            // size of the data chunk; the first, the size of the whole file's RIFF part, is not
            // needed here.
            if (groesse < 16 || !lies(at + 8, werte, 16)) return std::nullopt;
            ds64Daten = le64(werte + 8);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0 && blockAlign == 0) {
            // The first format, as the decoder reads it: a frame is one word a
            // channel, whatever frame size the header states beside.
            unsigned char format[16];
            if (groesse < 14 || !lies(at + 8, format, groesse < 16 ? 14 : 16)) return std::nullopt;
            const std::uint32_t channels = std::uint32_t(format[2]) | (std::uint32_t(format[3]) << 8);
            // A format of 14 bytes states no sample size; the decoder takes 8 bits.
            const std::uint32_t bits = groesse < 16 ? 8 : std::uint32_t(format[14]) | (std::uint32_t(format[15]) << 8);
            // Bits are rounded up to whole bytes: two channels of 20 bits give 2 * (27 / 8) = 6
            // bytes a frame. With no channels or no bits the product is 0, and the frame size
            // stated in the header is taken instead. If that is 0 too there is no answer, which
            // also keeps the division below from dividing by zero.
            blockAlign = channels * ((bits + 7) / 8);
            if (blockAlign == 0) blockAlign = std::uint32_t(format[12]) | (std::uint32_t(format[13]) << 8);
            if (blockAlign == 0) return std::nullopt;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            std::uint64_t daten = groesse;
            // All ones in the 32-bit field mean that the real size is in ds64, which must
            // therefore have come before the data chunk. An RF64 file with an ordinary size here
            // is read by that size.
            if (rf64 && groesse == 0xFFFFFFFFu) {
                if (!ds64Daten) return std::nullopt;
                daten = *ds64Daten;
            } else if (groesse == 0 || groesse == 0xFFFFFFFFu) {
                return std::nullopt;
            }
            if (blockAlign == 0) return std::nullopt;
            // Bytes after the last whole frame do not count: 1003 bytes at 4 a frame are 250
            // frames. The minimum matters for a 64-bit size with a small frame, whose quotient
            // could pass the signed range.
            return std::int64_t(std::min<std::uint64_t>(daten / blockAlign, std::numeric_limits<std::int64_t>::max()));
        }
        // Chunks start at even offsets, so an odd size is followed by one pad byte: a size of 5
        // moves on by 8 + 5 + 1 = 14. The sum is made in 64 bits so that a size near 2^32 does not
        // wrap.
        at += 8 + std::uint64_t(groesse) + (groesse & 1);
    }
    return std::nullopt;
}

namespace {

// The order matters: a cut copy must answer with the frames it holds before its header is asked,
// or the header's larger number would make it fail. In the AIFF case, duration times rate gives
// the frame count back, and rounding repairs what the division lost: 44101 frames at 44100 Hz are
// about 1.0000227 s, and come back as 44101. The bound on the duration keeps the product within 64
// bits at ordinary rates.
std::optional<std::int64_t> promisedFrames(const std::filesystem::path& path, const MediaTrack& track,
                                           const std::shared_ptr<const SoundFileFacts>& facts) {
    if (!track.isPCM) return std::nullopt;
    // A cut copy is read as its facts found it, in the whole frames it holds.
    if (facts && facts->shortfall) return facts->frames;
    if (auto frames = wavHeaderFrames(path)) return frames;
    // The codec library counts an AIFF track's duration in frames, from its COMM chunk.
    if (track.durationSeconds && track.timeBaseNum == 1 && track.timeBaseDen == track.sampleRate &&
        *track.durationSeconds >= 0 && *track.durationSeconds < 1e12 && startsAsAIFF(path))
        return std::int64_t(std::llround(*track.durationSeconds * track.sampleRate));
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> promisedPCMFrames(const std::filesystem::path& path, const MediaTrack& track,
                                              std::stop_token stop) {
    const auto facts = track.isPCM ? SoundFileFacts::find(path, stop) : nullptr;
    // Stopped, the facts are none: no header's promise stands in for them.
    throwIfCancelled(stop);
    return promisedFrames(path, track, facts);
}

void requireCompleteSource(const std::filesystem::path& path, const MediaTrack& track, std::int64_t framesRead,
                           std::stop_token stop) {
    // Reading as many frames as promised, or more, passes; one fewer throws. With 48000 promised,
    // 47999 read is an error.
    if (auto promised = promisedPCMFrames(path, track, std::move(stop)); promised && framesRead < *promised)
        throw AudioExportError::failed(localized("error.audioReadFailed"));
}

void requireCompleteSource(const OpenedFilePtr& opening, const MediaTrack& track, std::int64_t framesRead,
                           std::stop_token stop) {
    // A reader without an opened file has nothing to be measured against, so the check passes.
    if (!opening) return;
    const auto facts = track.isPCM ? SoundFileFacts::find(opening, stop) : nullptr;
    throwIfCancelled(stop);
    if (auto promised = promisedFrames(opening->path(), track, facts); promised && framesRead < *promised)
        throw AudioExportError::failed(localized("error.audioReadFailed"));
}

void requireCompleteSource(const SampleReader& reader) {
    requireCompleteSource(reader.opening(), reader.track(), reader.sourceFramesDecoded(), reader.stop());
}

bool holdsNoFrame(const std::filesystem::path& path, std::stop_token stop) {
    std::shared_ptr<const SoundFileFacts> facts;
    try {
        facts = SoundFileFacts::of(path, stop);
    } catch (const std::exception&) {
        // A stop can surface as an exception from the lookup. It must leave as a cancellation, or
        // the caller would take the false below for an answer about the file.
        throwIfCancelled(stop);
        return false;
    }
    // A frame count that is absent is not a count of 0: it answers false.
    return facts && facts->track && facts->track->isPCM && facts->frames && *facts->frames == 0;
}

std::shared_ptr<const SoundFileFacts> refuseWhatNoRoadCanUse(const std::filesystem::path& path,
                                                             std::stop_token stop) {
    auto facts = SoundFileFacts::find(path, stop);
    // The refusal is thrown before the stop is tested, so facts that did arrive give their reason
    // even when a stop has come meanwhile.
    if (facts)
        if (auto why = facts->refusal()) throw AudioExportError::failed(std::move(*why));
    throwIfCancelled(stop);
    return facts;
}

std::optional<std::string> shortSourceNote(const std::filesystem::path& path, std::stop_token stop) {
    const auto facts = SoundFileFacts::find(path, stop);
    throwIfCancelled(stop);
    if (!facts || !facts->shortfall) return std::nullopt;
    return localizedFormat("hint.job.sourceShorterThanHeader",
                           {path.filename().string(), clockText(facts->shortfall->presentSeconds),
                            clockText(facts->shortfall->statedSeconds)});
}

}  // namespace tarvello
