/*
 * Streams audio files chunk by chunk through the steps of a stem sum: lowering the main track
 * under trigger tracks, adding tracks up, measuring the result, and applying gain with an optional
 * limiter. The steps hand over files, not memory, so sample buffers stay at chunkFrames whatever
 * the track length. sumToSink holds the one mixing loop, and the sum functions built on it differ
 * in what their sink does with a chunk. A function that opens its own StageWriter also finishes
 * it; sumToFile and sumMeasuredToFile leave that to the caller. Cancellation is checked between
 * chunks, so a stop can leave a partly written file.
 */
#include "Tarvello/StackSum/StackSumStreamStages.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/StackSum/StackSumDucking.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello::StackSumStreamRenderer {

namespace {
// An empty span gives 0. std::max keeps the running peak when the comparison with a NaN fails, so
// a NaN sample does not show up in the result; holdsNonFinite is the check for those.
float peakOf(std::span<const float> samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    return peak;
}

bool holdsNonFinite(std::span<const float> samples) {
    for (float s : samples)
        if (!std::isfinite(s)) return true;
    return false;
}

void report(const Progress& progress, double value) {
    if (progress) progress(value);
}
}  // namespace

std::filesystem::path duck(const std::filesystem::path& main, const std::vector<std::filesystem::path>& triggers,
                           int channels, std::int64_t expectedFrames, TempFiles& tempFiles, const Progress& progress,
                           double sampleRate, std::stop_token stop) {
    const StageFormat format = StageFormat::make(sampleRate, channels);
    StageBuffer buffer(channels, chunkFrames);
    StackSumDucking::Envelope envelope(channels, expectedFrames, sampleRate);

    const double n = double(std::max<std::size_t>(triggers.size(), 1));
    for (std::size_t k = 0; k < triggers.size(); ++k) {
        StageReader reader(triggers[k], stop);
        const double length = double(std::max<std::int64_t>(reader.length(), 1));
        while (envelope.windowIndex < envelope.levelsDB.size()) {
            throwIfCancelled(stop);
            const std::uint32_t frames = readChunk(reader, buffer, chunkFrames);
            if (frames == 0) break;
            envelope.add(buffer.data());
            // A trigger left early because the windows are full counts as fully read; its frame
            // position alone could stop short of 1.
            const double position =
                envelope.windowIndex >= envelope.levelsDB.size() ? 1.0 : double(reader.framePosition()) / length;
            // Each trigger gets an equal share of 0.6: halfway through the second of two this
            // gives (0.5 + 1) * 0.6 / 2 = 0.45.
            report(progress, (position + double(k)) * 0.6 / n);
        }
        envelope.finishTrack();
        report(progress, double(k + 1) * 0.6 / n);
    }

    const std::vector<float> curve = StackSumDucking::gains(envelope.levelsDB);
    // A curve without a noticeable drop makes no file: the caller gets the main path back, so the
    // result may be the input itself and must not be treated as a disposable work file.
    if (curve.empty() || std::all_of(curve.begin(), curve.end(), [](float g) { return g >= 0.999f; })) {
        report(progress, 1.0);
        return main;
    }

    throwIfCancelled(stop);
    const std::filesystem::path url = tempFiles.makeURL("StackSumStream-duck");
    StageWriter writer(url, format);
    StageReader input(main, stop);
    throwIfCancelled(stop);
    const double expected = double(std::max<std::int64_t>(expectedFrames, 1));
    for (;;) {
        // Taken before the read, which moves the position on; apply needs the frame the chunk
        // starts at to find its place in the curve.
        const std::int64_t first = input.framePosition();
        const std::uint32_t frames = readChunk(input, buffer, chunkFrames);
        if (frames == 0) break;
        std::span<float> chunk(buffer.samples.data(), std::size_t(frames) * std::size_t(channels));
        StackSumDucking::apply(chunk, channels, curve, sampleRate, first);
        writeSamples(chunk, writer, channels);
        report(progress, 0.6 + 0.4 * double(input.framePosition()) / expected);
        throwIfCancelled(stop);
    }
    writer.finish();
    return url;
}

void sumToSink(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional, int channels,
               std::int64_t expectedFrames, bool includeMain, const Progress& progress, double sampleRate,
               const SumSink& sink, std::stop_token stop) {
    StageFormat::make(sampleRate, channels);
    StageReader mainReader(main, stop);
    std::vector<std::unique_ptr<StageReader>> readers;
    for (const auto& url : additional) readers.push_back(std::make_unique<StageReader>(url, stop));

    const auto c = std::size_t(channels);
    // 3 ms in frames: 144 at 48000 Hz, and 132 at 44100 Hz since 132.3 is truncated. At least 1,
    // as it is a divisor in the fade.
    const std::int64_t fade = std::max<std::int64_t>(1, std::int64_t(0.003 * sampleRate));
    std::vector<std::int64_t> effective;
    for (const auto& reader : readers) effective.push_back(std::min(expectedFrames, reader->length()));

    StageBuffer mainBuffer(channels, chunkFrames);
    StageBuffer extraBuffer(channels, chunkFrames);
    std::vector<double> accumulator(std::size_t(chunkFrames) * c, 0.0);
    std::vector<float> out(std::size_t(chunkFrames) * c);

    std::int64_t done = 0;
    while (done < expectedFrames) {
        throwIfCancelled(stop);
        const auto want = std::uint32_t(std::min<std::int64_t>(expectedFrames - done, chunkFrames));
        const std::uint32_t w = readChunk(mainReader, mainBuffer, want);
        if (w == 0) break;
        const std::size_t samples = std::size_t(w) * c;
        // The main track is read even when it is left out of the sum, because the count w decides
        // how far this round goes. Overwriting the first w frames also clears the last round's
        // sums.
        if (includeMain)
            for (std::size_t i = 0; i < samples; ++i) accumulator[i] = double(mainBuffer.samples[i]);
        else
            std::fill(accumulator.begin(), accumulator.begin() + std::ptrdiff_t(samples), 0.0);

        for (std::size_t k = 0; k < readers.size(); ++k) {
            const std::int64_t end = effective[k];
            if (done >= end) continue;
            const std::int64_t need = std::min<std::int64_t>(end - done, w);
            // Only a track longer than the sum is faded, since one that ends by itself is not cut.
            // The second test keeps the fade start, end - fade, from falling below frame 0.
            const bool cut = readers[k]->length() > expectedFrames && end >= fade;
            std::int64_t taken = 0;
            // A read may return fewer frames than asked for, so this goes on until the stretch is
            // complete; taken keeps both the fade position and the target offset right.
            while (taken < need) {
                throwIfCancelled(stop);
                const std::uint32_t got = readChunk(*readers[k], extraBuffer, std::uint32_t(need - taken));
                // need never reaches past the length the reader reported, so no frames here means
                // the track broke off early.
                if (got == 0) throw StackSumError::validationFailed("Zusatzspur unvollständig gelesen");
                float* piece = extraBuffer.samples.data();
                if (cut) {
                    for (std::uint32_t f = 0; f < got; ++f) {
                        const std::int64_t p = done + taken + f;
                        if (p < end - fade) continue;
                        // Half a cosine from 1 down towards 0. With fade = 144, the first faded
                        // frame gets (cos 0 + 1) / 2 = 1, the one 72 frames on gets 0.5, and the
                        // last, p = end - 1, about 0.0001.
                        const float g = float((std::cos(double(p - (end - fade)) * M_PI / double(fade)) + 1) * 0.5);
                        for (std::size_t ch = 0; ch < c; ++ch) piece[f * c + ch] *= g;
                    }
                }
                double* into = accumulator.data() + std::size_t(taken) * c;
                for (std::size_t i = 0; i < std::size_t(got) * c; ++i) into[i] += double(piece[i]);
                taken += got;
            }
        }
        for (std::size_t i = 0; i < samples; ++i) out[i] = float(accumulator[i]);
        const std::span<const float> chunk(out.data(), samples);
        // Checked before the sink sees the chunk. Earlier chunks have been handed over by then, so
        // a throw here can leave a sink's output incomplete.
        if (holdsNonFinite(chunk)) throw StackSumError(StackSumError::Case::invalidSourceSamples);
        sink(chunk, done);
        done += w;
        report(progress, double(done) / double(expectedFrames));
    }
}

void sumToFile(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional, int channels,
               std::int64_t expectedFrames, bool includeMain, const Progress& progress, double sampleRate,
               StageWriter& writer, std::stop_token stop) {
    sumToSink(main, additional, channels, expectedFrames, includeMain, progress, sampleRate,
              [&](std::span<const float> chunk, std::int64_t) { writeSamples(chunk, writer, channels); }, stop);
}

void sumMeasuredToFile(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                       int channels, std::int64_t expectedFrames, bool includeMain, const Progress& progress,
                       double sampleRate, StageWriter& writer, LoudnessAnalyzer::StreamMeasurement& measurement,
                       std::stop_token stop) {
    sumToSink(main, additional, channels, expectedFrames, includeMain, progress, sampleRate,
              [&](std::span<const float> chunk, std::int64_t) {
                  measurement.feed(chunk);
                  writeSamples(chunk, writer, channels);
              },
              stop);
}

LoudnessMeasurement sumAndMeasure(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                                  const std::filesystem::path& output, int channels, double sampleRate,
                                  std::int64_t expectedFrames, const Progress& renderProgress, std::stop_token stop) {
    // Maps the sum's own 0 to 1 onto this part of the render: halfway through reports 0.475.
    const ProgressRange range{renderProgress, 0.40, 0.55};
    const StageFormat format = StageFormat::make(sampleRate, channels);
    StageWriter writer(output, format);
    LoudnessAnalyzer::StreamMeasurement measurement(channels, std::nullopt, sampleRate);
    sumMeasuredToFile(main, additional, channels, expectedFrames, true, range, sampleRate, writer, measurement, stop);
    writer.finish();
    return measurement.finish();
}

LoudnessMeasurement measure(const std::filesystem::path& url, int channels, bool checkFinite, const Progress& progress,
                            double sampleRate, std::stop_token stop) {
    StageReader reader(url, stop);
    StageFormat::make(sampleRate, channels);
    LoudnessAnalyzer::StreamMeasurement measurement(channels, std::nullopt, sampleRate);
    StageBuffer buffer(channels, chunkFrames);
    throwIfCancelled(stop);
    for (std::int64_t chunks = 0;;) {
        const std::uint32_t frames = readChunk(reader, buffer, chunkFrames);
        if (frames == 0) return measurement.finish();
        const std::span<const float> chunk = buffer.data();
        if (checkFinite && holdsNonFinite(chunk))
            throw StackSumError::validationFailed("NaN/Infinity im Ausgangssignal");
        measurement.feed(chunk);
        // A long render leaves room to the other work between its chunks.
        if (++chunks % 8 == 0) std::this_thread::yield();
        if (progress && reader.length() > 0) progress(double(reader.framePosition()) / double(reader.length()));
        throwIfCancelled(stop);
    }
}

// Per chunk the order is gain, input peak, limiter, emit: the input peak has to be taken before
// the limiter, which changes the samples in place.
GainStageResult applyGain(const std::filesystem::path& input, const std::filesystem::path& output, int channels,
                          std::optional<double> ceiling, std::int64_t expectedFrames, const Progress& progress,
                          double sampleRate, float gain, std::stop_token stop) {
    const StageFormat format = StageFormat::make(sampleRate, channels);
    StageReader reader(input, stop);
    StageWriter writer(output, format);
    StageBuffer buffer(channels, chunkFrames);
    const auto c = std::size_t(std::max(channels, 1));

    std::optional<TruePeakLimiter> limiter;
    std::size_t latency = 0;
    if (ceiling && expectedFrames >= 1) {
        limiter.emplace(sampleRate, int(c), *ceiling, 1.5, 120);
        // Counted in samples, not frames, to match dropped: a delay of 100 frames in stereo is
        // 200.
        latency = std::size_t(limiter->latencyFrames()) * c;
    }
    throwIfCancelled(stop);
    const bool reports = progress && expectedFrames > 0;

    GainStageResult result;
    std::size_t dropped = 0;
    std::int64_t written = 0;
    // Writes what the expected length still allows of `samples`.
    auto emit = [&](std::span<const float> samples) {
        // The limiter's output lags behind its input, so its first latency samples are left out to
        // keep the output aligned. The skip may span several chunks; without a limiter latency is
        // 0 and nothing is dropped.
        if (dropped < latency) {
            const std::size_t skip = std::min(latency - dropped, samples.size());
            samples = samples.subspan(skip);
            dropped += skip;
        }
        // Anything beyond expectedFrames is discarded, including the part of the limiter's tail
        // that no longer fits.
        const std::int64_t allowed = (expectedFrames - written) * std::int64_t(c);
        if (allowed <= 0 || samples.empty()) return;
        samples = samples.first(std::min(samples.size(), std::size_t(allowed)));
        result.outputPeak = std::max(result.outputPeak, peakOf(samples));
        writeSamples(samples, writer, int(c));
        written += std::int64_t(samples.size() / c);
    };

    for (;;) {
        const std::uint32_t frames = readChunk(reader, buffer, chunkFrames);
        if (frames == 0) break;
        std::span<float> chunk(buffer.samples.data(), std::size_t(frames) * c);
        if (gain != 1.0f)
            for (float& s : chunk) s *= gain;
        result.inputPeak = std::max(result.inputPeak, peakOf(chunk));
        if (limiter) limiter->processFrames(chunk.data(), int(frames));
        emit(chunk);
        if (reports) progress(double(written) / double(expectedFrames));
        throwIfCancelled(stop);
    }
    if (limiter) {
        // The frames held back by the delay come out here. With 1000 frames in and a delay of 100,
        // the loop above writes 900 and the tail supplies the last 100.
        const std::vector<float> tail = limiter->flush();
        emit(tail);
        result.gainReductionDB = limiter->maximumRequiredGainReductionDB();
    }
    if (written < expectedFrames) {
        // One silent block serves all rounds: it is as long as the first round needs, and later
        // rounds need no more.
        const std::vector<float> silence(std::size_t(std::min<std::int64_t>(expectedFrames - written, chunkFrames)) * c);
        while (written < expectedFrames) {
            const auto frames = std::size_t(std::min<std::int64_t>(expectedFrames - written, chunkFrames));
            writeSamples(std::span<const float>(silence.data(), frames * c), writer, int(c));
            written += std::int64_t(frames);
        }
    }
    writer.finish();
    return result;
}

}  // namespace tarvello::StackSumStreamRenderer
