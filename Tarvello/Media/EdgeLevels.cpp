/*
 * Measures the level at the start or end of an audio file and judges whether that stretch is
 * silent. A probe turns away windows that are too short, asks the reader for the file's facts,
 * then measures on a media lane, where blocks are added up into one level. The judgements work on
 * that level alone and do not open the file again. An empty optional means no answer and stays
 * distinct from a plain false.
 */
#include "Tarvello/Media/EdgeLevels.h"

#include <algorithm>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"

namespace tarvello::EdgeLevels {
namespace {

// Sample blocks of the edge reader, about the size a decoder hands out.
constexpr std::int64_t edgeBlockFrames = 1024;

// Runs a measurement on a media lane; nothing when it was cancelled or failed.
std::optional<Randpegel> onLane(const std::filesystem::path& file, bool atEnd, double window, double duration,
                                std::stop_token stop) {
    try {
        return runOnMediaIOLane(stop, [&] { return measureEdgeLevel(file, atEnd, window, duration, stop); });
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

double measuredEdgeLength(double window) {
    // The margin is 0.2 % of the window, held between 1 and 20 ms: a 2 s window loses 4 ms and
    // reads 1.996 s.
    const double margin = std::clamp(0.002 * window, 0.001, 0.02);
    const double w = window - margin;
    return w <= 0.004 ? 0.004 : w;
}

double edgeStart(bool atEnd, double length, double duration) {
    if (!atEnd) return 0;
    const double start = duration - length;
    return start >= 0 ? start : 0;  // NaN compares false and starts at 0
}

void RandpegelSumme::add(std::span<const float> block) {
    for (float x : block) {
        // One NaN or infinity in the sum would spoil the RMS of the whole window.
        if (!std::isfinite(x)) continue;
        peak_ = std::max(peak_, std::abs(x));
        ++count_;
        sum_ += static_cast<double>(x * x);
    }
    // Set even when the block held no finite sample, so a level can be seen and still count zero
    // samples.
    seen_ = true;
}

Randpegel RandpegelSumme::finish(bool readerComplete) const {
    Randpegel level;
    const double meanSquare = count_ >= 1 ? sum_ / static_cast<double>(count_) : 0;
    level.rmsDB = count_ >= 1 && meanSquare > 0 ? 20.0 * std::log10(std::sqrt(meanSquare)) : -160;
    // Here -160 only replaces the logarithm of zero and is no floor: a peak of 1e-9 gives -180.
    level.peakDB = peak_ > 0 ? 20.0 * static_cast<double>(std::log10(peak_)) : -160;
    level.anzahl = count_;
    level.sampleGesehen = seen_;
    level.readerVollstaendig = readerComplete;
    return level;
}

std::optional<bool> isSilence(const Randpegel& level) {
    if (!level.readerVollstaendig || level.anzahl <= 0) return std::nullopt;
    // Both limits must hold: a hum peaking at -46 dB with an RMS of -49 dB passes the first, fails
    // the second and is not silent.
    return level.peakDB <= silencePeakLimitDB && level.rmsDB <= silenceRMSLimitDB;
}

std::optional<bool> isAudioSilent(const Randpegel& level, double window) {
    // Unlike isSilence, this accepts a partly read window; the negated comparison also turns away
    // a NaN window.
    if (!(window > shortestAudioSilentWindow) || !level.sampleGesehen) return std::nullopt;
    return level.peakDB < audioSilentPeakLimitDB;
}

std::optional<Randpegel> measureEdgeLevel(const std::filesystem::path& file, bool atEnd, double window,
                                          double duration, std::stop_token stop) {
    const double length = measuredEdgeLength(window);
    LoudnessTrackReader::Options options;
    options.rangeStart = edgeStart(atEnd, length, duration);
    options.rangeLength = length;
    options.maximumChunkFrames = edgeBlockFrames;
    // The stop also ends a read the library waits on.
    options.stop = stop;
    std::optional<LoudnessTrackReader> reader;
    try {
        reader.emplace(file, options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    RandpegelSumme summe;
    std::int64_t blocks = 0;
    // The stop is looked at on every eighth block only.
    std::stop_token none;
    while (auto chunk = reader->next(none)) {
        ++blocks;
        if (blocks % 8 == 0 && stop.stop_requested()) {
            reader->cancel();
            return std::nullopt;
        }
        summe.add(chunk->samples);
    }
    // A cancelled read gives no level, while one that ended early for another reason gives a level
    // marked incomplete, which isSilence refuses.
    if (reader->status() == LoudnessTrackReader::Status::cancelled) return std::nullopt;
    return summe.finish(reader->status() == LoudnessTrackReader::Status::completed);
}

std::optional<Randpegel> edgeLevel(const std::filesystem::path& file, bool atEnd, double window,
                                   std::stop_token stop) {
    if (!(window > shortestEdgeWindow)) return std::nullopt;
    const auto facts = LoudnessTrackReader::probe(file, stop);
    if (!facts) return std::nullopt;
    return onLane(file, atEnd, window, atEnd ? facts->duration : 0, stop);
}

LeadInSilence leadInSilence(const std::filesystem::path& file, double window, std::stop_token stop) {
    if (!(window > shortestEdgeWindow)) return {};
    if (!LoudnessTrackReader::probe(file, stop)) return {};
    const auto level = onLane(file, false, window, 0, stop);
    if (!level) return {};
    // One read serves both answers, which can differ: peak -45 dB and RMS -60 dB is silence but
    // not audio silent, and an 8 ms window leaves the second empty.
    return {isSilence(*level), isAudioSilent(*level, window)};
}

std::optional<bool> leadOutSilence(const std::filesystem::path& file, double window, std::stop_token stop) {
    if (!(window > shortestEdgeWindow)) return std::nullopt;
    const auto facts = LoudnessTrackReader::probe(file, stop);
    if (!facts) return std::nullopt;
    const auto level = onLane(file, true, window, facts->duration, stop);
    if (!level) return std::nullopt;
    return isSilence(*level);
}

}  // namespace tarvello::EdgeLevels
