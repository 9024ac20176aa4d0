/*
 * Applies a gain to one channel and keeps the result below full scale, either in memory with
 * protect() or straight into a WAV file with writeLongform(). Both measure the peak after gain
 * first and use the limiter only when it exceeds limitingThreshold. In memory the signal is then
 * limited once and scaled down if it still reaches 1.0. The streaming path can't go back over
 * written samples, so it runs streamLimited() twice: once to find the remaining peak, once to
 * write with the scale that follows from it.
 */
#include "VadeziMixer/Export/VadeziChannelGuard.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "VadeziMixer/Engine/TruePeakLimiter.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziWAVWriter.h"

namespace tarvello::VadeziChannelGuard {

namespace {

constexpr std::int64_t limiterBlock = 65536;
// Equals 32 limiter blocks, so in streamLimited() the count lands on it exactly.
constexpr std::int64_t releaseEvery = 2097152;

TruePeakLimiter guardLimiter(double sampleRate) { return TruePeakLimiter(sampleRate, 1, houseCeilingDB); }

double guardReductionDB(double after, double before) {
    // The floor keeps log10 and the division away from zero. A reduction comes out negative: a
    // peak going from 2.0 to 1.0 gives about -6.02.
    return 20.0 * std::log10(std::max(after, 1e-12) / std::max(before, 1e-12));
}

// Hands every limited sample, aligned with the input, to `consume` in pieces of at most `chunk`.
void streamLimited(const VadeziSignalView& view, double gain, double sampleRate, std::int64_t chunk,
                   const std::function<bool()>& isCancelled, const std::function<void()>& releaseResidentPages,
                   const std::function<void()>& beforeRead, const std::function<void(std::span<const float>)>& consume) {
    const std::int64_t n = view.count;
    // A new limiter for each call, so no state passes from the measuring run to the writing run.
    auto limiter = guardLimiter(sampleRate);
    const std::int64_t latency = limiter.latencyFrames();
    // A signal shorter than the latency bypasses the limiter, and nothing is skipped; only the
    // callers' final scaling then holds its peak down.
    const bool limiting = n >= latency;
    std::int64_t skip = limiting ? latency : 0;
    std::int64_t deliver = n;
    std::int64_t sinceRelease = 0;
    const auto emit = [&](const std::vector<float>& a) {
        const auto length = std::int64_t(a.size());
        // Drops the limiter's delay from the front, across several calls if need be, and caps the
        // rest at what is still owed. With skip at 100, 1000 samples in and a chunk of 400, the
        // pieces start at 100, 500 and 900 and hold 400, 400 and 100.
        const std::int64_t drop = std::min(length, skip);
        skip -= drop;
        const std::int64_t take = std::min(length - drop, deliver);
        for (std::int64_t at = drop; at < drop + take; at += chunk)
            consume(std::span<const float>(a.data() + at, std::size_t(std::min(chunk, drop + take - at))));
        deliver -= take;
    };
    std::vector<float> block;
    for (std::int64_t p = 0; p < n;) {
        if (isCancelled && isCancelled()) throw VadeziUpmixError::cancelled();
        if (beforeRead) beforeRead();
        const std::int64_t k = std::min(n - p, limiterBlock);
        block.resize(std::size_t(k));
        for (std::int64_t j = 0; j < k; ++j) block[std::size_t(j)] = float(gain * view[p + j]);
        if (limiting) limiter.process(block);
        emit(block);
        p += k;
        sinceRelease += k;
        if (sinceRelease >= releaseEvery) {
            if (releaseResidentPages) releaseResidentPages();
            sinceRelease = 0;
        }
    }
    // Fetches the samples the limiter still holds back; they replace those dropped at the start.
    if (limiting) emit(limiter.flush());
    if (sinceRelease > 0 && releaseResidentPages) releaseResidentPages();
    // The consumer must have received exactly as many samples as the view holds, or the output
    // would be cut short.
    if (deliver != 0) throw VadeziUpmixError::writeFailed("Safety-Limiter: unvollstaendiger Stream");
}

}  // namespace

Outcome protect(const std::vector<double>& samples, double gain, double sampleRate) {
    return protect(VadeziSignalView(std::span<const double>(samples)), gain, sampleRate);
}

Outcome protect(const VadeziSignalView& view, double gain, double sampleRate,
                const std::function<void()>& releaseResidentPages) {
    const std::int64_t n = view.count;
    // An empty Outcome, here and below the threshold, means that no samples were produced: the
    // gain served only to measure and is not applied for the caller.
    if (n == 0) return {};
    double peakBefore = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = std::abs(gain * view[i]);
        if (v > peakBefore) peakBefore = v;
        if (i > 0 && i % releaseEvery == 0 && releaseResidentPages) releaseResidentPages();
    }
    if (!(peakBefore > limitingThreshold)) return {};
    std::vector<float> buffer(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) buffer[std::size_t(i)] = float(gain * view[i]);
    auto limiter = guardLimiter(sampleRate);
    const std::int64_t latency = limiter.latencyFrames();
    if (n >= latency) {
        limiter.process(buffer);
        const std::vector<float> tail = limiter.flush();
        // The tail has to be appended before the front is erased, so that output sample i again
        // matches input sample i. Any surplus at the end is cut by m.
        buffer.insert(buffer.end(), tail.begin(), tail.end());
        buffer.erase(buffer.begin(), buffer.begin() + std::min<std::int64_t>(std::int64_t(buffer.size()), latency));
    }
    const std::int64_t m = std::min(n, std::int64_t(buffer.size()));
    std::vector<double> out(buffer.begin(), buffer.begin() + m);
    double peakAfter = 0;
    for (double v : out) peakAfter = std::max(peakAfter, std::abs(v));
    if (peakAfter >= 1.0) {
        // Catches overshoot left by the limiter as well as short signals that bypassed it. A peak
        // of 1.25 gives a scale of 0.7999992, applied to the whole signal so its shape stays
        // intact.
        const double scale = 0.999999 / peakAfter;
        for (double& v : out) v *= scale;
        peakAfter *= scale;
    }
    Outcome outcome;
    outcome.gainReductionDB = guardReductionDB(peakAfter, peakBefore);
    outcome.limitedSamples = std::move(out);
    return outcome;
}

double writeLongform(const VadeziSignalView& view, double gain, double sampleRate, const std::filesystem::path& destination,
                     std::uint64_t ditherSeed, std::int64_t chunkFrames, const std::function<bool()>& isCancelled,
                     const std::function<void()>& releaseResidentPages, const std::function<void()>& beforeRead,
                     const std::function<void()>& beforeWrite, const std::function<void()>& beforeFlush) {
    const std::int64_t n = view.count;
    // A chunk of 0 would keep walk() from ever advancing.
    const std::int64_t chunk = std::max<std::int64_t>(chunkFrames, 1);
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    const auto release = [&] {
        if (releaseResidentPages) releaseResidentPages();
    };
    // Walks the view chunk by chunk with the page-release counting of every pass.
    const auto walk = [&](const std::function<void(std::int64_t, std::int64_t)>& body) {
        if (cancelled()) throw VadeziUpmixError::cancelled();
        std::int64_t sinceRelease = 0;
        for (std::int64_t p = 0; p < n; p += chunk) {
            if (beforeRead) beforeRead();
            const std::int64_t end = std::min(p + chunk, n);
            body(p, end);
            sinceRelease += end - p;
            if (sinceRelease >= releaseEvery) {
                release();
                sinceRelease = 0;
            }
            // Leaves before the cancellation check below, so a pass that has read everything is
            // not thrown away, and releases the pages of an unfinished count.
            if (end >= n) {
                if (sinceRelease > 0) release();
                break;
            }
            if (cancelled()) throw VadeziUpmixError::cancelled();
        }
    };
    double peakBefore = 0;
    if (n > 0) {
        walk([&](std::int64_t from, std::int64_t to) {
            for (std::int64_t i = from; i < to; ++i) peakBefore = std::max(peakBefore, std::abs(gain * view[i]));
        });
    }
    if (peakBefore > limitingThreshold) {
        double peakAfter = 0;
        // Measuring run: the pieces are only scanned for their peak, and nothing is written yet.
        streamLimited(view, gain, sampleRate, chunk, isCancelled, releaseResidentPages, beforeRead,
                      [&](std::span<const float> piece) {
                          for (float v : piece) peakAfter = std::max(peakAfter, double(std::abs(v)));
                      });
        const double postGain = peakAfter >= 1.0 ? 0.999999 / peakAfter : 1.0;
        VadeziWAVWriter::writeStreaming(
            n, destination, sampleRate, ditherSeed, isCancelled, beforeWrite, beforeFlush,
            [&](const VadeziWAVWriter::Consumer& consume) {
                std::vector<double> widened;
                streamLimited(view, gain, sampleRate, chunk, isCancelled, releaseResidentPages, beforeRead,
                              [&](std::span<const float> piece) {
                                  // The limiter delivers floats and the writer takes doubles; the
                                  // buffer is reused from piece to piece.
                                  widened.assign(piece.begin(), piece.end());
                                  for (double& v : widened) v *= postGain;
                                  consume(widened);
                              });
            });
        // Reports the peak as written, after the final scaling.
        return guardReductionDB(peakAfter * postGain, peakBefore);
    }
    // Below the threshold the gained samples go out in double precision, without the detour
    // through float.
    VadeziWAVWriter::writeStreaming(n, destination, sampleRate, ditherSeed, isCancelled, beforeWrite, beforeFlush,
                                    [&](const VadeziWAVWriter::Consumer& consume) {
                                        // An empty view still reaches the writer, just without any
                                        // samples; walk() would only add a cancellation check.
                                        if (n == 0) return;
                                        std::vector<double> piece;
                                        walk([&](std::int64_t from, std::int64_t to) {
                                            piece.resize(std::size_t(to - from));
                                            for (std::int64_t i = from; i < to; ++i)
                                                piece[std::size_t(i - from)] = gain * view[i];
                                            consume(piece);
                                        });
                                    });
    return 0;
}

}  // namespace tarvello::VadeziChannelGuard
