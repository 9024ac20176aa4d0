/*
 * Gathers a media file's size, length, format and thumbnail into one MediaFile. The inspect
 * overloads meet in inspectThrough, which waits for a limiter slot, takes sound from
 * SoundFileFacts and video from a MediaAsset probe, and lets loadAudioFacts and loadVideoFacts
 * fill in the rest. Video with the extension mxf gets its picture facts from the DNx bridge
 * instead, as blocking work on a media I/O lane. The duration helpers use the same probes but take
 * no limiter slot, and verifiedReadableLength decodes the tail of a sound to see how far it really
 * reads.
 */
#include "Tarvello/Media/MediaInspector.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <sys/stat.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/StillImage.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/PCMSampleData.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello {
namespace {

const Logger& log() {
    static const Logger logger("processing");
    return logger;
}

// Goes by the extension alone, so the choice between the DNx bridge and the container probe does
// not depend on the file's content.
bool isMXF(const std::filesystem::path& url) { return pcm::lowercasedExtension(url) == "mxf"; }

// Makes a new id on each call, so two blanks for the same path are different entries; whoever
// wants to keep an entry's identity must copy the MediaFile.
MediaFile blank(const std::filesystem::path& url, MediaKind kind, bool isLoading) {
    return MediaFile(makeUUIDString(), url, kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, nullptr, isLoading, std::nullopt, std::nullopt, std::nullopt);
}

// Turns a thrown probe error into an absent value. Callers therefore see a cancelled probe and an
// unreadable file alike.
std::optional<MediaAsset> probeAsset(const std::filesystem::path& url, std::stop_token stop = {}) {
    try {
        return MediaAsset::probe(url, std::move(stop));
    } catch (...) {
        return std::nullopt;
    }
}

// The end of the latest track of `kind`: start + duration, when finite and positive.
std::optional<double> latestTrackEnd(const MediaAsset& asset, TrackKind kind) {
    // A missing start counts as 0. Tracks at 0 lasting 10 s and at 2 lasting 9 s end at 10 and 11,
    // so the answer is 11 although the first track is the longer one.
    std::optional<double> latest;
    for (const MediaTrack* track : asset.tracksOf(kind)) {
        if (!track->durationSeconds || !std::isfinite(*track->durationSeconds)) continue;
        const double end = track->startSeconds.value_or(0) + *track->durationSeconds;
        if (std::isfinite(end) && end > 0 && (!latest || end > *latest)) latest = end;
    }
    return latest;
}

// "2026-01-02T10:11:12.000000Z" and the like, read as UTC.
std::optional<std::chrono::system_clock::time_point> parseCreationTime(const std::string& text) {
    std::tm tm{};
    int fields = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                             &tm.tm_min, &tm.tm_sec);
    if (fields < 3) fields = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                         &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
    if (fields < 3) return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. timegm then
    // reads the fields as UTC, where mktime would apply the machine's time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t seconds = timegm(&tm);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<DNxMediaSource::Probe> probeOnLane(const std::filesystem::path& url, std::stop_token stop,
                                    std::optional<std::string>* reason) {
    try {
        // The lambda may hold `url` by reference because runOnMediaIOLane returns only once the
        // work has run or been refused. Probe and error text travel back as one pair, since the
        // text has to be fetched on the thread that probed. A stop prevents the probe from
        // starting but does not interrupt one under way.
        auto [probe, error] = runOnMediaIOLane(stop, [&] { return MediaInspector::probeMXF(url); });
        if (!probe && reason) *reason = error;
        return probe;
    } catch (...) {
        if (reason) *reason = "cancelled";
        return std::nullopt;
    }
}

// Whether `url` names something other than a regular file (it is not opened,
// so nothing blocks on it; the reading that follows opens it once for all).
bool isSpecialFile(const std::filesystem::path& url) {
    // When stat fails, as for a missing path, the answer is false and the file goes on to the
    // normal probes, which then find nothing. A folder counts as special, and a symbolic link is
    // judged by its target.
    struct stat info {};
    return ::stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

template <class Header>
void fillFromHeader(MediaFile& file, const Header& info) {
    // 480,000 frames at 48,000 Hz give 10.0 s. A header without a positive rate gives 0.0 rather
    // than a division by zero.
    file.duration = info.sampleRate > 0 ? static_cast<double>(info.sampleFrames) / info.sampleRate : 0.0;
    file.audio = AudioInfo{info.sampleRate, info.channels, info.bitDepth, "PCM", std::nullopt, std::nullopt};
}

}  // namespace

// Unpacks the code from its highest byte down, so the text reads in the order the four characters
// are written, then trims blanks at both ends: "raw " becomes "raw". A code made only of blanks
// gives an empty string.
std::string MediaInspector::fourCharacterCodeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(code >> shift);
        // Each byte is the code point of the same value, written as UTF-8.
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Values from 0x80 up need two UTF-8 bytes: 0xA9 becomes C2 A9. Appending the raw byte
            // would leave the string invalid as UTF-8.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    // Reports the blank's width through `length`, because a no-break space (0xA0) was written
    // above as the two bytes C2 A0 and both must be erased together.
    auto isSpace = [&](std::size_t i, std::size_t& length) {
        if (text[i] == ' ' || text[i] == '\t') return (length = 1), true;
        if (i + 1 < text.size() && text.compare(i, 2, "\xC2\xA0") == 0) return (length = 2), true;
        return false;
    };
    std::size_t length = 0;
    while (!text.empty() && isSpace(0, length)) text.erase(0, length);
    while (!text.empty()) {
        if (text.back() == ' ' || text.back() == '\t') {
            text.pop_back();
        } else if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\xC2\xA0") == 0) {
            text.erase(text.size() - 2);
        } else {
            break;
        }
    }
    return text;
}

// Codes outside the table fall back to their own characters, so "mp4a" is shown as mp4a.
std::string MediaInspector::codecName(std::uint32_t code) {
    struct Entry {
        std::uint32_t code;
        const char* name;
    };
    static const Entry table[] = {
        {fourCharacterCode(".mp3"), "MP3"},          {fourCharacterCode("aac "), "AAC"},
        {fourCharacterCode("alac"), "Apple Lossless"}, {fourCharacterCode("ap4h"), "ProRes 4444"},
        {fourCharacterCode("apch"), "ProRes 422 HQ"}, {fourCharacterCode("apcn"), "ProRes 422"},
        {fourCharacterCode("apco"), "ProRes 422 Proxy"}, {fourCharacterCode("apcs"), "ProRes 422 LT"},
        {fourCharacterCode("avc1"), "H.264"},        {fourCharacterCode("flac"), "FLAC"},
        {fourCharacterCode("hev1"), "HEVC"},         {fourCharacterCode("hvc1"), "HEVC"},
        {fourCharacterCode("lpcm"), "PCM"},          {fourCharacterCode("ac-3"), "AC-3"},
        {fourCharacterCode("ec-3"), "E-AC-3"},       {fourCharacterCode("dtsc"), "DTS"},
    };
    for (const auto& entry : table)
        if (entry.code == code) return entry.name;
    return fourCharacterCodeText(code);
}

std::optional<std::int64_t> MediaInspector::fileSize(const std::filesystem::path& url) noexcept {
    struct stat st {};
    // Only regular files have a size worth showing; for a folder or device st_size does not tell
    // the length of any media.
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::pair<std::optional<DNxMediaSource::Probe>, std::optional<std::string>> MediaInspector::probeMXF(
    const std::filesystem::path& url) {
    auto probe = DNxMediaSource::probe(url);
    if (probe) return {probe, std::nullopt};
    // The bridge keeps its last error per thread: read it here, on the probing thread.
    return {std::nullopt, std::string(dnx_last_error())};
}

// Fills file.audio from the first audio track and leaves it untouched when there is no such track
// or its figures are implausible. Also used by inspectThrough for the provisional facts, so early
// and final entries are formatted alike.
void MediaInspector::loadAudioFacts(const MediaAsset& asset, MediaFile& file) {
    const MediaTrack* track = asset.firstTrack(TrackKind::audio);
    if (!track || track->channels == 0) return;
    const double rate = track->sampleRate;
    // The rate must be finite as well as in range: NaN fails both comparisons and would otherwise
    // slip through.
    if (track->channels > 256 || !std::isfinite(rate) || rate <= 0 || rate > 1'000'000) return;
    const std::string codec = codecName(track->fourCC);
    // A track with a stated bit depth is shown by that depth; without one, its bit rate is shown
    // instead. The two are not filled together.
    if (track->bitsPerSample != 0) {
        file.audio = AudioInfo{rate, track->channels, track->bitsPerSample, codec, std::nullopt, std::nullopt};
    } else {
        std::optional<std::int64_t> kbps;
        // Rounded to the nearest kilobit: 127,600 bit/s becomes 128. An unknown or zero bit rate
        // stays absent instead of showing as 0.
        if (track->bitRate && *track->bitRate > 0)
            kbps = static_cast<std::int64_t>(std::round(static_cast<double>(*track->bitRate) / 1000.0));
        file.audio = AudioInfo{rate, track->channels, std::nullopt, codec, kbps, std::nullopt};
    }
    // Only for video: there file.duration describes the picture, so the sound's own length needs a
    // separate field.
    if (file.kind() == MediaKind::video && track->durationSeconds && std::isfinite(*track->durationSeconds))
        file.embeddedAudioDuration = *track->durationSeconds;
}

void MediaInspector::loadVideoFacts(const MediaAsset& asset, MediaFile& file, std::stop_token stop) {
    const std::string name = file.url().filename().string();
    if (isMXF(file.url())) {
        std::optional<std::string> reason;
        // For MXF the bridge is the only source read here; `asset` is not consulted, which lets
        // inspectThrough pass an empty one. This branch returns early, so it sets neither audio
        // facts nor a thumbnail.
        auto probe = probeOnLane(file.url(), stop, &reason);
        if (!probe) {
            log().debug("TARVELLO-MXF: inspect probe FAILED — " + logPrivate(reason.value_or("cancelled")) + " — " +
                        logPrivate(name));
            return;
        }
        log().debug("TARVELLO-MXF: inspect probe OK " + std::to_string(probe->width) + "x" +
                    std::to_string(probe->height) + " @" + plainPrintf("%f", probe->frameRate) + " — " +
                    logPrivate(name));
        const std::string codec =
            probe->isTenBit ? "DNxHR (VC-3, " + formatBitDepth(10) + ")" : std::string("DNxHD/DNxHR (VC-3)");
        file.video = VideoInfo{probe->width, probe->height, probe->frameRate, codec, std::nullopt};
        // A missing or zero length from the bridge must not wipe out the container duration that
        // may already be in the file.
        if (probe->durationSeconds && *probe->durationSeconds > 0) file.duration = probe->durationSeconds;
        return;
    }

    if (const MediaTrack* track = asset.firstTrack(TrackKind::video)) {
        std::optional<std::chrono::system_clock::time_point> created;
        if (asset.creationTime) created = parseCreationTime(*asset.creationTime);
        // Only the magnitude of the display size is kept, so a negative width or height still
        // shows as a positive one. A code of 0 means no codec is known and is shown as a dash.
        file.video = VideoInfo{std::llabs(track->displayWidth), std::llabs(track->displayHeight), track->frameRate,
                               track->fourCC ? codecName(track->fourCC) : std::string("—"), created};
    }
    // The picture's end replaces the container's duration, which inspectThrough has already
    // stored. Without a usable track end the stored value simply stays.
    if (auto end = latestTrackEnd(asset, TrackKind::video)) {
        file.duration = end;
    } else {
        log().debug("TARVELLO-DURATION: visualDuration Fallback auf Containerdauer — " + logPrivate(name));
    }
    loadAudioFacts(asset, file);
    // The picture is decoded after the other facts are set and has its own catch, so a file that
    // cannot be decoded loses just its thumbnail.
    if (asset.firstTrack(TrackKind::video)) {
        try {
            file.thumbnail = std::make_shared<const MediaImage>(decodeStillImage(file.url(), 0.1, 480, 480, stop));
        } catch (...) {
            // No picture could be made: no thumbnail.
        }
    }
}

// The overload called here is itself noexcept, so the catch covers obtaining the shared limiter.
// The blank it returns is marked as not loading, so the entry does not appear to be in progress
// forever.
MediaFile MediaInspector::inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop) noexcept {
    try {
        return inspect(url, kind, stop, TaskLimiter::inspection());
    } catch (...) {
        return blank(url, kind, false);
    }
}

MediaFile MediaInspector::inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                                  const Provisional& provisional) noexcept {
    try {
        return inspectThrough(url, kind, stop, TaskLimiter::inspection(), provisional);
    } catch (...) {
        return blank(url, kind, false);
    }
}

MediaFile MediaInspector::inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                                  TaskLimiter& gate) noexcept {
    return inspectThrough(url, kind, stop, gate, Provisional{});
}

// Order matters: everything that can refuse the file cheaply comes before the slot is taken, and
// from then on each way out releases it exactly once. The body sits in a catch-all so that an
// exception cannot skip the release at the end.
MediaFile MediaInspector::inspectThrough(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                                         TaskLimiter& gate, const Provisional& provisional) noexcept {
    MediaFile fallback = blank(url, kind, false);
    if (stop.stop_requested()) return fallback;
    // A pipe or device dropped as a media file is refused before it can take a
    // slot: reading it could block, and it has no facts to show.
    if (isSpecialFile(url)) return fallback;
    try {
        if (!gate.acquire(stop)) return fallback;
    } catch (...) {
        return fallback;
    }
    // The stop may arrive while waiting for the slot. Checking again avoids starting work nobody
    // wants, and the slot just granted has to be handed back here.
    if (stop.stop_requested()) {
        gate.release();
        return fallback;
    }
    MediaFile file = blank(url, kind, true);
    try {
        file.fileSize = fileSize(url);
        bool fromHeader = false;
        std::shared_ptr<const SoundFileFacts> facts;
        if (kind == MediaKind::audio) {
            // Shown as the final facts will show it, under the same id.
            const auto early = [&](const SoundFileFacts& known) {
                if (known.refusal()) return;
                // A copy, so the provisional entry carries the same id and size while `file`
                // itself stays untouched until the final facts are in. It is passed on only when
                // both a format and a length are known.
                MediaFile shown = file;
                shown.duration = known.seconds();
                loadAudioFacts(known.asset, shown);
                shown.isLoading = false;
                if (shown.audio && shown.duration) provisional(shown);
            };
            // With an empty `provisional` no callback is handed over at all; calling an empty
            // std::function would throw.
            facts = provisional ? SoundFileFacts::find(url, stop, early) : SoundFileFacts::find(url, stop);
            // A refusal is tested first, so it wins over any header facts. AIFF and WAV headers
            // settle length and format by themselves, whereas a shortfall is only noted and the
            // facts' asset still supplies the rest below.
            if (facts && facts->refusal()) {
                file.refusal = facts->refusal();
                fromHeader = true;  // nothing more to learn of a sound no road can use
            } else if (facts && facts->aiff) {
                fillFromHeader(file, *facts->aiff);
                fromHeader = true;
            } else if (facts && facts->wav) {
                fillFromHeader(file, *facts->wav);
                fromHeader = true;
            } else if (facts && facts->shortfall) {
                file.headerShortfall =
                    MediaFile::HeaderShortfall{facts->shortfall->statedSeconds, facts->shortfall->presentSeconds};
            }
        }
        if (!fromHeader) {
            // Sound the facts could not read is not probed again.
            std::optional<MediaAsset> asset;
            if (facts) asset = facts->asset;
            else if (kind == MediaKind::video) asset = probeAsset(url, stop);
            if (asset) {
                // A NaN length is dropped so that file.duration stays absent.
                if (asset->durationSeconds && !std::isnan(*asset->durationSeconds)) file.duration = asset->durationSeconds;
                if (kind == MediaKind::audio) {
                    // Sound is as long as it decodes, not as its container estimates.
                    if (const auto seconds = facts ? facts->seconds() : std::nullopt) file.duration = seconds;
                    loadAudioFacts(*asset, file);
                } else {
                    // Saved before loadVideoFacts runs, because that call may overwrite
                    // file.duration with the end of the video track.
                    file.containerDuration = file.duration;
                    loadVideoFacts(*asset, file, stop);
                }
            } else if (kind == MediaKind::video && isMXF(url)) {
                // The container cannot be probed; the DNx probe may still read it.
                MediaAsset empty;
                // The path is all that gets set: for MXF loadVideoFacts works from file.url() and
                // the bridge.
                empty.path = url;
                loadVideoFacts(empty, file, stop);
            }
        }
    } catch (...) {
        // Whatever was learnt before the failure stays; nothing reaches the caller.
    }
    // Reached after success and failure alike, so a returned entry is never left marked as loading
    // and the slot is given back.
    file.isLoading = false;
    gate.release();
    return file;
}

// May block: MXF waits for a lane, other files are probed on the calling thread.
std::optional<double> MediaInspector::videoTrackEnd(const std::filesystem::path& url, std::stop_token stop) noexcept {
    try {
        if (isMXF(url)) {
            auto probe = probeOnLane(url, stop, nullptr);
            if (probe && probe->durationSeconds && *probe->durationSeconds > 0) return probe->durationSeconds;
            return std::nullopt;
        }
        auto asset = probeAsset(url, stop);
        return asset ? latestTrackEnd(*asset, TrackKind::video) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Pairs the picture's end with its frame rate. The file is probed a second time for the rate, and
// if that fails the length is still returned with the rate absent.
std::optional<std::pair<double, std::optional<double>>> MediaInspector::visualDuration(const std::filesystem::path& url,
                                                                                        std::stop_token stop) noexcept {
    try {
        auto end = videoTrackEnd(url, stop);
        if (!end || !std::isfinite(*end) || *end <= 0) return std::nullopt;
        std::optional<double> rate;
        if (isMXF(url)) {
            auto probe = probeOnLane(url, stop, nullptr);
            // A rate of 1 or less, or NaN, counts as unknown, so callers can tell it from a real
            // frame rate.
            if (probe && probe->frameRate > 1) rate = probe->frameRate;
        } else if (auto asset = probeAsset(url, stop)) {
            const MediaTrack* track = asset->firstTrack(TrackKind::video);
            if (track && track->frameRate > 1) rate = track->frameRate;
        }
        return std::make_pair(*end, rate);
    } catch (...) {
        return std::nullopt;
    }
}

// A container length that is zero, negative or not finite is no answer either, so a value returned
// here is always positive and finite.
std::optional<double> MediaInspector::audioDuration(const MediaAsset& asset, TrackKind kind) noexcept {
    if (auto end = latestTrackEnd(asset, kind)) return end;
    if (asset.durationSeconds && std::isfinite(*asset.durationSeconds) && *asset.durationSeconds > 0)
        return asset.durationSeconds;
    return std::nullopt;
}

// Works in two passes: the first counts the frames, the second decodes just the tail. With 100,000
// frames the check starts at 83,616, and if decoding stops 10,000 frames later the answer is
// 93,616.
std::int64_t MediaInspector::verifiedReadableLength(const std::filesystem::path& url, int trackIndex,
                                                    std::stop_token stop) noexcept {
    std::int64_t length = 0;
    try {
        length = countAudioFrames(url, trackIndex, stop);
    } catch (...) {
        return 0;
    }
    if (length <= 0) return 0;
    std::int64_t position = length >= 16384 ? length - 16384 : 0;
    try {
        SampleReaderOptions options;
        options.trackIndex = trackIndex;
        options.stop = stop;
        SampleReader reader(url, options);
        reader.seekToFrame(position);
        while (position < length) {
            auto chunk = reader.nextChunk();
            if (!chunk || chunk->frames == 0) break;
            // The last chunk may run beyond the counted length, so the step is capped; `position`
            // never exceeds `length`, and reaching it ends the loop.
            position += std::min(chunk->frames, length - position);
        }
    } catch (...) {
        // A read error ends the check where it stands.
    }
    // If the second pass cannot open or seek, `position` is still the start of the tail, so the
    // answer is that frame and not 0.
    return position;
}

}  // namespace tarvello
