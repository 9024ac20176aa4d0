/*
 * Measures how long a file stays silent at one edge. Uncompressed AIFF and WAV are first offered
 * to their own inspectors; when those give no value, the file is probed and its first sound track
 * is decoded by the scan on the media I/O lane. The scan compares each frame's loudest channel
 * with one threshold and turns frame counts into seconds at the reader's rate. Failure and
 * cancellation both come back as no value, which differs from a measured 0.
 */
#include "Tarvello/Media/Export/LeadingSilence.h"

#include <algorithm>
#include <cmath>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/PCMSampleData.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::AudioExporter {
namespace {

// Equals -60 dB relative to full scale; a peak of exactly this value counts as sound.
constexpr float soundThreshold = 0.001f;

// A time as the media framework states it at time scale 600.
double atTimescale600(double seconds) { return std::round(seconds * 600) / 600; }

}  // namespace

std::optional<double> scanEdgeSilence(const std::filesystem::path& url, int trackIndex, bool fromEnd, double duration,
                                      double window, std::stop_token stop) {
    try {
        if (!std::isfinite(window) || window <= 0) return std::nullopt;
        SampleReaderOptions options;
        options.trackIndex = trackIndex;
        options.stop = stop;
        SampleReader reader(url, options);
        const double rate = reader.sampleRate();
        const int channels = std::max(reader.channels(), 1);
        if (rate <= 0) return std::nullopt;
        // Both times are rounded to 1/600 s before subtracting, and a window longer than the file
        // starts at 0.
        const double start = fromEnd ? std::max(atTimescale600(duration) - atTimescale600(window), 0.0) : 0.0;
        if (start > 0) reader.seekToFrame(std::llround(start * rate));
        // A window under 1/1200 s rounds to no frames, and the scan then ends without a value.
        const auto limit = static_cast<std::int64_t>(std::llround(atTimescale600(window) * rate));

        std::int64_t framesRead = 0, leadingSilent = 0;
        std::optional<std::int64_t> lastSound;
        while (framesRead < limit) {
            if (stop.stop_requested()) return std::nullopt;
            auto chunk = reader.nextChunk();
            if (!chunk) break;
            // The last chunk may reach past the window; its surplus frames are not looked at.
            const std::int64_t frames = std::min(chunk->frames, limit - framesRead);
            const float* s = chunk->samples.data();
            for (std::int64_t f = 0; f < frames; ++f) {
                float peak = 0;
                for (int c = 0; c < channels; ++c) {
                    const float a = std::fabs(s[f * channels + c]);
                    if (a > peak) peak = a;  // NaN never raises it
                }
                if (peak >= soundThreshold) lastSound = framesRead + f;
                else if (!lastSound) ++leadingSilent;
            }
            framesRead += frames;
        }
        if (framesRead <= 0) return std::nullopt;
        // All silent: the window caps the result, because rounding to 1/600 s can make the scanned
        // stretch slightly longer than asked.
        if (!lastSound) return std::min(static_cast<double>(framesRead) / rate, window);
        // Frames after the last sound: with 48000 read at 48 kHz and the last sound at index
        // 47519, 480 remain, or 0.01 s.
        if (fromEnd) return static_cast<double>(std::max<std::int64_t>(framesRead - *lastSound - 1, 0)) / rate;
        return static_cast<double>(leadingSilent) / rate;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> leadingSilence(const std::filesystem::path& url, double window, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    const std::string extension = pcm::lowercasedExtension(url);
    // An inspector without an answer does not end the search; the file then goes through the
    // decoder below.
    if (AIFFPCMInspector::supportedExtensions().count(extension))
        if (auto value = AIFFPCMInspector::leadingSilence(url, window)) return value;
    if (WAVPCMInspector::supportedExtensions().count(extension))
        if (auto value = WAVPCMInspector::leadingSilence(url, window)) return value;
    try {
        const auto asset = MediaAsset::probe(url, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track) return std::nullopt;
        const int index = track->index;
        auto value = runOnMediaIOLane(stop, [&] { return scanEdgeSilence(url, index, false, 0, window, stop); });
        // A stop that came during the scan discards even a finished value.
        if (stop.stop_requested()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tarvello::AudioExporter
