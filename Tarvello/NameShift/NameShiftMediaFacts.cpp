/*
 * Gathers a media file's length, channel label and frame rate, and turns a std::exception raised
 * while probing into an empty answer. One helper probes the first sound track and counts its
 * frames; probeAudioFile hands that out as it is, forSourceAudio may replace the label, and load
 * adds the picture's frame rate. When the helper yields nothing, load falls back to the duration
 * that the probed asset reports.
 */
#include "Tarvello/NameShift/NameShiftMediaFacts.h"

#include <cmath>
#include <string>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {
namespace {

struct AudioFileFacts {
    NameShiftMediaFacts facts;
    MediaTrack track;
};

// The sound of a file as the audio-file reader sees it: its first sound track,
// counted to the frame. None when the file has no sound that can be read.
std::optional<AudioFileFacts> readAudioFileFacts(const std::filesystem::path& url, std::stop_token stop = {}) {
    try {
        const MediaAsset asset = MediaAsset::probe(url, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track || track->channels <= 0) return std::nullopt;
        // The count may come back negative, and the sample rate may be zero; either leaves the
        // duration empty but keeps the label. 96000 frames at 48000 per second give 2.0 seconds.
        const std::int64_t frames = countAudioFrames(url, track->index, stop);
        // The track is copied because the pointer leads into asset, which is gone once this
        // function returns.
        AudioFileFacts read{{}, *track};
        if (track->sampleRate > 0 && frames >= 0)
            read.facts.durationSeconds = double(frames) / double(track->sampleRate);
        read.facts.channelLabel = NameShiftMediaFacts::channelLabelOf(Kanalbelegung::layoutOf(*track),
                                                                    std::uint32_t(track->channels));
        return read;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<NameShiftMediaFacts> NameShiftMediaFacts::probeAudioFile(const std::filesystem::path& url) {
    auto read = readAudioFileFacts(url);
    if (!read) return std::nullopt;
    return read->facts;
}

std::string NameShiftMediaFacts::channelLabelOf(const std::optional<ChannelLayoutRecord>& layout,
                                              std::uint32_t channelCount) {
    const auto recognized = Kanalbelegung::erkenne(layout, channelCount);
    const std::string counted = std::to_string(recognized.belegung.kanalzahl()) + "ch";
    // A layout that is not recognized is labelled with the caller's own count, so six such
    // channels give "6ch" and not "5.1".
    if (!recognized.erkannt) return std::to_string(channelCount) + "ch";
    switch (recognized.belegung.fall()) {
    case Kanalbelegung::Fall::mono: return "Mono";
    case Kanalbelegung::Fall::stereo: return "Stereo";
    case Kanalbelegung::Fall::fuenfEinsWave:
    case Kanalbelegung::Fall::fuenfEinsFilm: return "5.1";
    case Kanalbelegung::Fall::siebenEinsWave:
    case Kanalbelegung::Fall::siebenEinsFilm: return "7.1";
    // A described layout is judged by its number of channels alone: 6 gives "5.1", 8 gives "7.1",
    // and 4 gives "4ch".
    case Kanalbelegung::Fall::beschrieben:
        if (recognized.belegung.kanalzahl() == 6) return "5.1";
        if (recognized.belegung.kanalzahl() == 8) return "7.1";
        return counted;
    case Kanalbelegung::Fall::unbekannt: return counted;
    }
    return counted;
}

std::optional<NameShiftMediaFacts> NameShiftMediaFacts::forSourceAudio(const std::filesystem::path& url) {
    auto read = readAudioFileFacts(url);
    if (!read) return std::nullopt;
    // Outputs carry such sound downmixed to stereo.
    if (read->track.channels > 2) {
        const auto layout = Kanalbelegung::erkenne(read->track).belegung;
        // The label changes only when the standard downmix settings yield a file name token for
        // this layout; otherwise the sound keeps its own label, such as "5.1".
        if (DownmixEinstellungen::standard().fileNameToken(layout)) read->facts.channelLabel = "Stereo";
    }
    return read->facts;
}

std::optional<NameShiftMediaFacts> NameShiftMediaFacts::load(const std::filesystem::path& url, std::stop_token stop) {
    MediaAsset asset;
    try {
        asset = MediaAsset::probe(url, stop);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<double> frameRate;
    // A rate of 1 or less, zero included, counts as unknown.
    if (const MediaTrack* picture = asset.firstTrack(TrackKind::video); picture && picture->frameRate > 1)
        frameRate = picture->frameRate;

    if (auto read = readAudioFileFacts(url, stop)) {
        read->facts.frameRate = frameRate;
        return read->facts;
    }
    // An empty read can mean unreadable sound or a stop. Without this check a stopped call would
    // go on to answer with the fallback facts.
    if (stop.stop_requested()) return std::nullopt;
    if (!asset.durationSeconds || !std::isfinite(*asset.durationSeconds)) return std::nullopt;
    NameShiftMediaFacts facts;
    facts.durationSeconds = asset.durationSeconds;
    facts.frameRate = frameRate;
    // A sound track can still be listed here although its frames could not be counted, so its
    // label is kept beside the asset's duration.
    if (const MediaTrack* sound = asset.firstTrack(TrackKind::audio); sound && sound->channels > 0)
        facts.channelLabel = channelLabelOf(Kanalbelegung::layoutOf(*sound), std::uint32_t(sound->channels));
    return facts;
}

}  // namespace tarvello
