/*
 * Prepares audio for auditioning, snaps loop edges to quiet zero crossings and builds overview
 * peaks. A single file goes through a pre-stage and is then opened to check its format, while a
 * main file with additional tracks is handed to the caller's builder. Snapping reads a small
 * window around each edge; the waveform reads the whole file in blocks and folds each into its
 * bins. Unusable audio is reported as AudioExportError::noAudioTrack throughout.
 */
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

#include <algorithm>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello {

std::filesystem::path PostInsertsPlayerAuditionInput::makeDirectory() {
    const auto url = TarvelloTemporaryWorkspace::directory() / ("PostInsertsPlayerAudition-" + makeUUIDString());
    std::filesystem::create_directories(url);
    return url;
}

PostInsertsPlayerAuditionInput PostInsertsPlayerAuditionInput::prepare(
    const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional, bool effectsMainOnly,
    const StackInputBuilder& stack, std::stop_token stop) {
    throwIfCancelled(stop);
    // What the drop refuses of a file is heard on no chain either.
    refuseWhatNoRoadCanUse(main, stop);
    for (const auto& track : additional) refuseWhatNoRoadCanUse(track, stop);
    if (!additional.empty()) {
        // Calling an empty std::function would throw std::bad_function_call, so a missing builder
        // is reported as an audio error instead.
        if (!stack) throw AudioExportError::noAudioTrack();
        return stack(main, additional, effectsMainOnly, stop);
    }
    const auto staged = MehrkanalVorstufe::prepare(main, DownmixEinstellungen::standard(), stop);
    std::optional<std::filesystem::path> folder;
    try {
        throwIfCancelled(stop);
        double rate = 0;
        int channels = 0;
        std::int64_t length = 0;
        {
            // The reader lives in its own scope so that it is gone before the staged file is
            // renamed below; Windows can refuse to rename a file that is still open.
            InsertsInputFile file(staged.url, stop);
            rate = file.sampleRate();
            channels = file.channels();
            length = file.lengthFrames();
        }
        if (length <= 0 || !(rate > 0) || channels == 0) throw AudioExportError::noAudioTrack();
        PostInsertsPlayerAuditionInput input;
        input.mainURL = staged.url;
        // Only a file the pre-stage made is moved into a folder of the input's own. Otherwise
        // mainURL stays at the staged location and `directory` stays empty, so cleanUp deletes
        // nothing.
        if (staged.temporaer) {
            // Recorded before the rename, so the handler below removes the folder even if the
            // rename fails.
            folder = makeDirectory();
            input.mainURL = *folder / "Main.wav";
            std::filesystem::rename(*staged.temporaer, input.mainURL);
            input.directory = folder;
        }
        throwIfCancelled(stop);
        input.duration = double(length) / rate;
        input.sampleRate = rate;
        input.channels = channels;
        return input;
    } catch (...) {
        // The error_code overloads report instead of throwing, so the original exception reaches
        // the caller. After a successful rename the first removal finds nothing and the second
        // takes the moved file with its folder.
        std::error_code ignored;
        if (staged.temporaer) std::filesystem::remove(*staged.temporaer, ignored);
        if (folder) std::filesystem::remove_all(*folder, ignored);
        throw;
    }
}

void PostInsertsPlayerAuditionInput::cleanUp() const {
    if (directory) std::filesystem::remove_all(*directory);
}

void PostInsertsPlayerSourceWaveform::fold(std::vector<float>& peaks, std::span<const float> block,
                                           std::int64_t firstFrame, std::int64_t totalFrames, int channels) {
    if (totalFrames <= 0 || channels <= 0 || peaks.empty()) return;
    const auto c = std::size_t(channels);
    const auto frames = std::int64_t(block.size() / c);
    if (frames <= 0) return;
    const auto bins = std::int64_t(peaks.size());
    std::int64_t f = 0;
    while (f < frames) {
        const std::int64_t absolute = firstFrame + f;
        // With 10 frames and 4 bins, frame 2 maps to 0.8, bin 0, whose end is ceil(2.5) = 3; frame
        // 3 maps to 1.2 and starts bin 1. The upper limit keeps frames at or past totalFrames in
        // the last bin.
        const std::int64_t bin =
            std::min(bins - 1, std::int64_t(double(absolute) / double(totalFrames) * double(bins)));
        const auto binEnd = std::int64_t(std::ceil(double(totalFrames) * double(bin + 1) / double(bins)));
        // At least one frame is consumed, so rounding in binEnd cannot stall the loop. A run also
        // stops at the block's end, and the next block goes on raising the same bin.
        const std::int64_t runEnd = std::min(frames, std::max(f + 1, binEnd - firstFrame));
        float peak = 0;
        bool finite = true;
        for (std::size_t i = std::size_t(f) * c; i < std::size_t(runEnd) * c; ++i) {
            if (!std::isfinite(block[i])) finite = false;
            peak = std::max(peak, std::fabs(block[i]));
        }
        // One non-finite sample discards the peak of its whole run, not just that sample.
        if (finite) peaks[std::size_t(bin)] = std::max(peaks[std::size_t(bin)], peak);
        f = runEnd;
    }
}

namespace {
std::int64_t loopRound(double value) { return std::int64_t(std::llround(value)); }
}  // namespace

PostInsertsPlayerLoopRegion PostInsertsPlayerLoopRegion::snap(double start, double end, InsertsInputFile& file) {
    const double sr = file.sampleRate();
    const std::int64_t length = file.lengthFrames();
    if (!std::isfinite(sr) || sr <= 0 || length < 4 || !std::isfinite(start) || !std::isfinite(end))
        throw AudioExportError::noAudioTrack();
    const double duration = double(length) / sr;
    // The start stays at least two frames before the end of the file.
    const auto startFrame = std::clamp<std::int64_t>(loopRound(sr * std::clamp(start, 0.0, duration)), 0, length - 2);
    auto endFrame = loopRound(sr * std::clamp(end, 0.0, duration));
    endFrame = endFrame < 2 ? 2 : std::min(endFrame, length);
    // The minimum passage is 20 ms, 960 frames at 48 kHz, but at least 4 frames and no more than
    // the file has.
    const auto minGap = std::min<std::int64_t>(std::max<std::int64_t>(loopRound(0.02 * sr), 4), length);
    if (endFrame - startFrame < minGap) throw AudioExportError::noAudioTrack();
    // The start is settled first and may not pass endFrame - minGap. The end is then searched from
    // newStart + minGap, so the two moves together cannot shrink the passage below the minimum.
    const auto newStart = quietestCrossing(file, length, startFrame, 0, endFrame - minGap);
    const auto newEnd = quietestCrossing(file, length, endFrame, newStart + minGap, length);
    return {double(newStart) / sr, double(newEnd) / sr};
}

std::int64_t PostInsertsPlayerLoopRegion::quietestCrossing(InsertsInputFile& file, std::int64_t length,
                                                           std::int64_t target, std::int64_t lower,
                                                           std::int64_t upper) {
    const auto radius = loopRound(0.01 * file.sampleRate());
    const auto first = std::max(lower, target - radius);
    const auto last = std::min(target + radius, upper);
    const auto clamped = std::clamp(target, lower, std::max(lower, upper));
    // Reads one frame ahead of the window where possible, so that its first candidate has a
    // predecessor to compare signs with.
    const auto from = std::max<std::int64_t>(first - 1, 0);
    const auto to = std::min(last + 1, length);
    if (first > last || to <= from) return target;
    file.seek(from);
    const auto samples = file.read(to - from);
    const int channels = file.channels();
    if (samples.empty()) return target;
    const auto frames = channels > 0 ? std::int64_t(samples.size()) / channels : 0;
    if (channels > 0 && frames == 0) return target;
    std::optional<std::int64_t> best;
    double bestCost = 0;
    bool crossingSeen = false;
    for (auto i = first; i <= last; ++i) {
        // The candidate may equal the file length, or the read may come back short; both then use
        // the last frame read. At k = 0 a frame is compared with itself, so only an exact zero
        // counts as a crossing.
        const auto k = std::min(i - from, frames - 1);
        const auto p = k > 0 ? k - 1 : k;
        bool crossing = false;
        // Distance adds up to 0.02 to the summed magnitudes. With a radius of 480, a frame 240
        // away at level 0.005 costs 0.015 and loses to one on the target at 0.012.
        double cost = 0.02 * double(std::abs(i - target)) / double(std::max<std::int64_t>(radius, 1));
        for (int c = 0; c < channels; ++c) {
            const float now = samples[std::size_t(k * channels + c)];
            const float before = samples[std::size_t(p * channels + c)];
            if (now == 0 || (before < 0 && now >= 0) || (before > 0 && now <= 0)) crossing = true;
            cost += std::fabs(now);
        }
        // The first crossing discards the best ordinary frame so far, however quiet; from then on
        // only crossings compete. A crossing in one channel is enough, and equal costs keep the
        // earlier frame.
        if (crossing && !crossingSeen) {
            crossingSeen = true;
            best.reset();
        }
        if (crossingSeen && !crossing) continue;
        if (!best || cost < bestCost) {
            best = i;
            bestCost = cost;
        }
    }
    return std::clamp(best.value_or(clamped), lower, std::max(lower, upper));
}

PostInsertsPlayerSourceWaveform PostInsertsPlayerSourceWaveform::compute(const std::filesystem::path& url,
                                                                         std::stop_token stop) {
    throwIfCancelled(stop);
    InsertsInputFile file(url, stop);
    const auto length = file.lengthFrames();
    if (length <= 0 || !(file.sampleRate() > 0) || file.channels() == 0) throw AudioExportError::noAudioTrack();
    PostInsertsPlayerSourceWaveform waveform;
    // A file shorter than 1024 frames gets one bin per frame.
    waveform.peaks.assign(std::size_t(std::min<std::int64_t>(length, 1024)), 0.0f);
    for (std::int64_t position = 0; position < length;) {
        throwIfCancelled(stop);
        const auto block = file.read(std::min<std::int64_t>(length - position, 8192));
        const auto frames = std::int64_t(block.size()) / file.channels();
        // An empty read before the announced length would leave `position` unchanged and the loop
        // endless, so it ends as an error.
        if (frames == 0) throw AudioExportError::noAudioTrack();
        fold(waveform.peaks, block, position, length, file.channels());
        // Advances by the frames received, not requested, so a short read keeps later blocks in
        // the right bins.
        position += frames;
    }
    waveform.duration = double(length) / file.sampleRate();
    return waveform;
}

}  // namespace tarvello
