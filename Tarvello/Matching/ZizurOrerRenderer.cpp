/*
 * Cuts a window out of the music, fades it and lays it behind a silent lead-in, giving a bed
 * exactly as long as the picture. renderBed supplies the I/O lane and turns the stop token into
 * the cancel check; renderMusicBed has the shape of the body it runs. Positions are whole frames
 * at the music's own rate, fixed before the first read. One read loop serves both outputs: a
 * zeroed vector that is filled in place, or a WAV file that must be written in order as lead-in,
 * music, tail and finish.
 */
#include "Tarvello/Matching/ZizurOrerRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Media/Export/WavFileWriter.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"

namespace tarvello::ZizurOrerRenderer {

namespace {

// One block is the unit of work between two cancel checks. In stereo it takes 262144 × 2 × 4
// bytes, which is 2 MiB.
constexpr std::int64_t chunkFrames = 262144;

std::int64_t framesFor(double seconds, double rate) { return std::int64_t(std::llround(seconds * rate)); }

[[noreturn]] void renderFailure(std::string_view key) { throw ZizurOrerError::renderFailed(localized(key)); }

// The pre-stage's work file goes on every way out.
struct PreStage {
    MehrkanalVorstufe::Ergebnis result;
    ~PreStage() { result.removeTemporaryFile(); }
};

// Frames from the reader into `buffer` until `wanted` frames are there or the music ends.
std::int64_t readFrames(SampleReader& reader, std::vector<float>& pending, std::vector<float>& buffer,
                        std::int64_t wanted, int channels) {
    buffer.clear();
    const auto want = std::size_t(wanted) * std::size_t(channels);
    while (buffer.size() < want) {
        // What a reader chunk holds beyond the request stays in `pending` for the next call. If
        // 2000 samples are wanted and the chunk has 4096, the remaining 2096 are used first next
        // time, so no music is lost between blocks.
        if (pending.empty()) {
            auto chunk = reader.nextChunk();
            if (!chunk) break;
            pending = std::move(chunk->samples);
        }
        const auto take = std::min(pending.size(), want - buffer.size());
        buffer.insert(buffer.end(), pending.begin(), pending.begin() + std::ptrdiff_t(take));
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(take));
    }
    // Counts whole frames only. Fewer than `wanted` means the reader has run out.
    return std::int64_t(buffer.size() / std::size_t(channels));
}

// Writes silence from one reusable block of zeros, allocated at the first request for more than 0
// frames, so a bed made in memory never pays for it.
class SilenceWriter {
public:
    explicit SilenceWriter(int channels) : channels_(channels) {}
    void write(WavFileWriter& writer, std::int64_t frames, const IsCancelled& isCancelled) {
        if (frames <= 0) return;
        try {
            if (zeros_.empty()) zeros_.assign(std::size_t(chunkFrames) * std::size_t(channels_), 0.0f);
        } catch (const std::bad_alloc&) {
            renderFailure("error.bufferAllocationFailed");
        }
        // 600000 frames go out as 262144, 262144 and 75712, with a cancel check before each piece.
        for (std::int64_t written = 0; written < frames;) {
            if (isCancelled()) throw ZizurOrerError::cancelled();
            const auto piece = std::min(chunkFrames, frames - written);
            writer.append({reinterpret_cast<const std::uint8_t*>(zeros_.data()), std::size_t(piece) * std::size_t(channels_) * 4});
            written += piece;
        }
    }

private:
    int channels_;
    std::vector<float> zeros_;
};

}  // namespace

MusicBedProduct renderBed(const RenderBody& body, std::stop_token stop) {
    if (stop.stop_requested()) throw ZizurOrerError::cancelled();
    try {
        return runOnMediaIOLane(stop, [&] {
            auto product = body([&stop] { return stop.stop_requested(); });
            if (stop.stop_requested()) throw ZizurOrerError::cancelled();  // the product is dropped
            return product;
        });
    } catch (const CancellationError&) {
        // Cancellation raised in the lane or the body leaves here as the same error as the
        // explicit checks, so callers handle one type.
        throw ZizurOrerError::cancelled();
    }
}

MusicBedProduct renderMusicBed(const std::filesystem::path& music, const ZizurOrerPlan& plan,
                               const std::filesystem::path& output, double videoDuration, double leadIn,
                               double activeDuration, const IsCancelled& isCancelled,
                               const std::function<void(double)>& progress, const RenderLimits& limits) {
    // Declared before the reader, so it is destroyed after it and the work file is removed once
    // the reader is gone. The empty stop token never signals, so a cancel during this step takes
    // effect at the check below.
    PreStage pre{MehrkanalVorstufe::prepare(music, DownmixEinstellungen::standard(), std::stop_token())};
    if (isCancelled()) throw ZizurOrerError::cancelled();

    SampleReader reader(pre.result.url);
    const double sr = double(reader.sampleRate());
    const int n = reader.channels();
    if (!(sr > 0) || n <= 0) renderFailure("error.zizurOrer.musicFormatUnreadable");
    const std::int64_t length = countAudioFrames(pre.result.url, reader.track().index);

    const double remaining = double(length) / sr - plan.startTime;
    // A 180 s track started at 170 s for a 30 s picture gives a window of 10 s; the rest of the
    // bed stays silent.
    const double window = std::min(activeDuration, remaining);
    // The negated comparison also refuses an activeDuration that is NaN.
    if (remaining < 0 || !(window > 0.05)) renderFailure("error.zizurOrer.musicWindowEmpty");
    const auto startFrame = std::clamp<std::int64_t>(framesFor(plan.startTime, sr), 0, std::max<std::int64_t>(length - 1, 0));
    // Rounding the window to frames could reach one frame past the end, so the frames left after
    // the start cap it.
    const std::int64_t framesToRead = std::min(length - startFrame, framesFor(window, sr));
    if (framesToRead < 1) renderFailure("error.zizurOrer.noMusicSamplesRead");
    reader.seekToFrame(startFrame);

    const std::int64_t leadInFrames = std::max<std::int64_t>(framesFor(leadIn, sr), 0);
    const std::int64_t totalFrames = std::max<std::int64_t>(framesFor(videoDuration, sr), 0);
    // Each fade is held to the window's length. The two may still overlap, and then their gains
    // multiply.
    const auto fadeInFrames = std::clamp<std::int64_t>(framesFor(plan.fadeInDuration, sr), 0, framesToRead);
    const auto fadeOutFrames = std::clamp<std::int64_t>(framesFor(plan.fadeOutDuration, sr), 0, framesToRead);
    const std::int64_t fadeOutStart = framesToRead - fadeOutFrames;
    // Music that would run past the picture's end is not placed: with 480000 frames in total,
    // 48000 of lead-in and 480000 to read, 432000 are kept. A lead-in longer than the picture
    // leaves 0.
    const std::int64_t toPlace = std::max<std::int64_t>(std::min(framesToRead, totalFrames - leadInFrames), 0);

    const std::uint64_t limit = limits.memoryBytes.value_or(inMemoryByteLimit());
    // Tested by division, because the product itself could wrap round and make a huge bed look
    // small. A size that overflows goes to the file.
    const bool overflows = totalFrames > 0 && std::uint64_t(n) * 4 > std::numeric_limits<std::uint64_t>::max() / std::uint64_t(totalFrames);
    const bool inMemory = !overflows && std::uint64_t(n) * std::uint64_t(totalFrames) * 4 <= limit;

    std::optional<std::vector<float>> bed;
    std::optional<WavFileWriter> writer;
    SilenceWriter silence(n);
    if (inMemory) {
        try {
            // The zeros already are the lead-in and the tail, so only the music is copied in
            // later.
            bed.emplace(std::size_t(totalFrames) * std::size_t(n), 0.0f);
        } catch (const std::bad_alloc&) {
            renderFailure("error.bufferAllocationFailed");
        }
    } else {
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
        writer.emplace(output, [n, sr](std::uint32_t bytes) { return AudioExporter::wavHeaderFloat(n, bytes, sr); });
        silence.write(*writer, std::min(totalFrames, leadInFrames), isCancelled);
    }

    std::vector<float> buffer, pending;
    try {
        buffer.reserve(std::size_t(chunkFrames) * std::size_t(n));
    } catch (const std::bad_alloc&) {
        renderFailure("error.bufferAllocationFailed");
    }
    // Dividing by one less than the length makes the last frame exactly silent: 5 frames get 1,
    // 0.75, 0.5, 0.25 and 0. A single frame uses 1 to avoid dividing by zero.
    const float fadeOutDivisor = fadeOutFrames > 1 ? float(fadeOutFrames - 1) : 1.0f;
    for (std::int64_t done = 0; done < framesToRead;) {
        if (isCancelled()) throw ZizurOrerError::cancelled();
        const std::int64_t wanted = std::min(framesToRead - done, chunkFrames);
        const std::int64_t got = readFrames(reader, pending, buffer, wanted, n);
        // A short block is accepted and the loop asks again; only an empty one, before the planned
        // count is reached, is a failure.
        if (got < 1) renderFailure("error.zizurOrer.noMusicSamplesRead");
        for (std::int64_t i = 0; i < got; ++i) {
            const std::int64_t g = done + i;
            float gain = 1.0f;
            // Starts at 0 and reaches full gain on the first frame after the fade: 4 frames get 0,
            // 0.25, 0.5 and 0.75.
            if (g < fadeInFrames) gain *= float(g) / float(fadeInFrames);
            if (fadeOutFrames > 0 && g >= fadeOutStart)
                gain *= float(std::max<std::int64_t>(fadeOutFrames - 1 - (g - fadeOutStart), 0)) / fadeOutDivisor;
            if (gain == 1.0f) continue;
            for (int c = 0; c < n; ++c) buffer[std::size_t(i) * std::size_t(n) + std::size_t(c)] *= gain;
        }
        // Checking after the gain misses nothing, since NaN or infinity times 0 is still NaN.
        // Frames beyond the picture's end are checked too.
        for (std::size_t k = 0; k < std::size_t(got) * std::size_t(n); ++k)
            if (!std::isfinite(buffer[k])) renderFailure("error.zizurOrer.invalidMusicSamples");
        // Drops to 0 or below once the picture is full; the remaining blocks are then read and
        // checked but not stored.
        const std::int64_t use = std::min(toPlace - done, got);
        if (use >= 1) {
            const auto values = std::size_t(use) * std::size_t(n);
            if (bed) {
                // Stays inside the bed because done + use never exceeds toPlace, which is at most
                // totalFrames − leadInFrames.
                std::memcpy(bed->data() + std::size_t(done + leadInFrames) * std::size_t(n), buffer.data(), values * 4);
            } else {
                writer->append({reinterpret_cast<const std::uint8_t*>(buffer.data()), values * 4});
            }
        }
        done += got;
        // Reading ends at 0.85; 1.0 is reported only after the file has been finished.
        if (progress) progress(0.05 + 0.8 * double(done) / double(framesToRead));
    }
    if (writer) {
        // The tail fills the file up to totalFrames: 480000 in total with 48000 of lead-in and
        // 240000 of music leaves 192000. The cap gives 0 when the lead-in alone is longer than the
        // picture.
        silence.write(*writer, totalFrames - std::min(leadInFrames + toPlace, totalFrames), isCancelled);
        writer->finish();
    }
    if (progress) progress(1.0);
    // `samples` is empty when the bed went to the output file, which is how a caller tells the two
    // results apart.
    return MusicBedProduct{totalFrames, sr, n, std::move(bed)};
}

}  // namespace tarvello::ZizurOrerRenderer
