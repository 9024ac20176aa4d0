/*
 * Refines a rough start offset between two sound files to a single frame by normalized
 * cross-correlation. refine turns the coarse seconds into a lag, reads the stretch of each file
 * that the search needs, and hands both to correlationLag, which scores each lag within reach by
 * way of an FFT. A lag means that mix[n] is matched with picture[n + lag]. When the sound cannot
 * be read, is too short or quiet, or gives no clear peak, refine returns the coarse value
 * unchanged.
 */
#include "Tarvello/Matching/StartOffsetRefinement.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fftw3.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/FFTWPlanner.h"

namespace tarvello::StartOffsetRefinement {
namespace {

// The peak must explain this much of the two sounds' energy...
constexpr double refinementMinimumPeak = 0.25;
// ...and stand this far above every other lag outside its own lobe.
constexpr double refinementPeakMargin = 0.7;
// Less sound than this to compare gives no answer.
constexpr std::int64_t refinementMinimumWindow = sampleRate / 10;

// Owns the arrays and plans of one correlation. time is input and output in turn; the spectra need
// only size / 2 + 1 bins because the input is real. Copying is deleted, since two owners would
// free the same memory.
struct CorrelationBuffers {
    float* time = nullptr;
    fftwf_complex* first = nullptr;
    fftwf_complex* second = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan backward = nullptr;

    explicit CorrelationBuffers(int size) {
        // FFTW's planner is not thread-safe, so plans are made and destroyed under this lock.
        // Executing them needs none.
        std::lock_guard lock(fftwPlannerMutex());
        time = fftwf_alloc_real(size);
        first = fftwf_alloc_complex(size / 2 + 1);
        second = fftwf_alloc_complex(size / 2 + 1);
        // Leaves both plans null, so ready() is false, and the destructor still frees whatever was
        // allocated.
        if (!time || !first || !second) return;
        forward = fftwf_plan_dft_r2c_1d(size, time, first, FFTW_ESTIMATE);
        backward = fftwf_plan_dft_c2r_1d(size, first, time, FFTW_ESTIMATE);
    }
    ~CorrelationBuffers() {
        std::lock_guard lock(fftwPlannerMutex());
        if (forward) fftwf_destroy_plan(forward);
        if (backward) fftwf_destroy_plan(backward);
        fftwf_free(time);
        fftwf_free(first);
        fftwf_free(second);
    }
    CorrelationBuffers(const CorrelationBuffers&) = delete;
    CorrelationBuffers& operator=(const CorrelationBuffers&) = delete;
    bool ready() const { return forward && backward; }
};

// Smallest power of two that is not below atLeast, a length FFTW handles fast: 5000 gives 8192.
int correlationSize(std::int64_t atLeast) {
    int size = 1;
    while (size < atLeast) size *= 2;
    return size;
}

// Frames [from, from + count) of the file's sound, mono at 48 kHz; shorter at its end.
std::vector<float> monoFrames(const std::filesystem::path& path, std::int64_t from, std::int64_t count,
                              std::stop_token stop) {
    SampleReaderOptions options;
    options.sampleRate = sampleRate;
    options.channels = 1;
    options.stop = stop;
    SampleReader reader(path, options);
    std::vector<float> frames;
    frames.reserve(static_cast<std::size_t>(count));
    std::int64_t position = 0;
    // At the file's own rate the reader can jump; resampled sound is read from the top.
    if (from > sampleRate && reader.track().sampleRate == sampleRate) {
        reader.seekToFrame(from);
        // position must be the frame at which the next chunk begins, because the cut below is
        // worked out from it.
        position = from;
    }
    while (static_cast<std::int64_t>(frames.size()) < count) {
        throwIfCancelled(stop);
        auto chunk = reader.nextChunk();
        if (!chunk) break;
        const auto size = static_cast<std::int64_t>(chunk->samples.size());
        // Chunks that end before from give begin == end == size and add nothing. With from 1000
        // and chunks of 600, the first is skipped and the second is used from its sample 400.
        const std::int64_t begin = std::clamp<std::int64_t>(from - position, 0, size);
        const std::int64_t end = std::min(size, begin + count - static_cast<std::int64_t>(frames.size()));
        frames.insert(frames.end(), chunk->samples.begin() + begin, chunk->samples.begin() + end);
        position += size;
    }
    return frames;
}

}  // namespace

std::optional<std::int64_t> correlationLag(std::span<const float> picture, std::span<const float> mix,
                                           std::int64_t coarseLag, std::int64_t reach) {
    if (reach < 1) return std::nullopt;
    // mix[mixStart + n] is compared with picture[pictureStart + n + k] for k in 0...2 reach.
    const std::int64_t mixStart = std::max<std::int64_t>(0, reach - coarseLag);
    // One of the two starts is always 0 and the other is not negative. With a reach of 100, a
    // coarse lag of 30 gives mixStart 70 and pictureStart 0, and 250 gives 0 and 150.
    const std::int64_t pictureStart = mixStart + coarseLag - reach;
    const std::int64_t lags = 2 * reach + 1;
    // The picture gives up lags - 1 frames so that every lag compares the same full window. The
    // result can be negative for short input, which the next check catches.
    const std::int64_t window = std::min(static_cast<std::int64_t>(mix.size()) - mixStart,
                                         static_cast<std::int64_t>(picture.size()) - pictureStart - (lags - 1));
    if (window < refinementMinimumWindow) return std::nullopt;

    const std::int64_t span = window + lags - 1;
    // The size covers the window at its largest shift, so the circular correlation does not wrap
    // around for the lags that are read.
    const int size = correlationSize(span);
    CorrelationBuffers buffers(size);
    if (!buffers.ready()) return std::nullopt;
    const std::size_t bins = static_cast<std::size_t>(size / 2 + 1);

    double mixEnergy = 0;
    std::fill(buffers.time, buffers.time + size, 0.0f);
    for (std::int64_t n = 0; n < window; ++n) {
        const float value = mix[static_cast<std::size_t>(mixStart + n)];
        buffers.time[n] = value;
        mixEnergy += double(value) * value;
    }
    // Silence would lead to a division by almost zero. The negated test also turns away a NaN
    // energy.
    if (!(mixEnergy > 1e-9)) return std::nullopt;
    // The plan was made for first but writes to second here; FFTW allows this for arrays of equal
    // alignment, which its allocator provides. It has to run before time is refilled with the
    // picture.
    fftwf_execute_dft_r2c(buffers.forward, buffers.time, buffers.second);

    std::fill(buffers.time, buffers.time + size, 0.0f);
    // Running sum of squares, so that the picture's energy under the window at any lag is one
    // subtraction. It is kept in double to limit rounding over a long span.
    std::vector<double> energyBefore(static_cast<std::size_t>(span) + 1, 0.0);
    for (std::int64_t n = 0; n < span; ++n) {
        const float value = picture[static_cast<std::size_t>(pictureStart + n)];
        buffers.time[n] = value;
        energyBefore[static_cast<std::size_t>(n) + 1] = energyBefore[static_cast<std::size_t>(n)] + double(value) * value;
    }
    fftwf_execute_dft_r2c(buffers.forward, buffers.time, buffers.first);

    // picture spectrum times the conjugate mix spectrum: the correlation at every lag.
    for (std::size_t bin = 0; bin < bins; ++bin) {
        const std::complex<float> p(buffers.first[bin][0], buffers.first[bin][1]);
        const std::complex<float> m(buffers.second[bin][0], buffers.second[bin][1]);
        const std::complex<float> product = p * std::conj(m);
        buffers.first[bin][0] = product.real();
        buffers.first[bin][1] = product.imag();
    }
    // FFTW's inverse is unscaled, hence the division by size below. It may also overwrite first,
    // which is not read again.
    fftwf_execute_dft_c2r(buffers.backward, buffers.first, buffers.time);

    // Scores lie between -1 and 1 apart from rounding, whatever the loudness of either sound. Lags
    // where the picture is silent keep 0.
    std::vector<double> normalized(static_cast<std::size_t>(lags), 0.0);
    for (std::int64_t k = 0; k < lags; ++k) {
        const double pictureEnergy =
            energyBefore[static_cast<std::size_t>(k + window)] - energyBefore[static_cast<std::size_t>(k)];
        if (pictureEnergy > 1e-9)
            normalized[static_cast<std::size_t>(k)] = buffers.time[k] / double(size) / std::sqrt(mixEnergy * pictureEnergy);
    }

    const auto best = static_cast<std::int64_t>(std::max_element(normalized.begin(), normalized.end()) -
                                                normalized.begin());
    const double peak = normalized[static_cast<std::size_t>(best)];
    // A peak at the edge may belong to a lag outside the reach.
    if (peak < refinementMinimumPeak || best == 0 || best == lags - 1) return std::nullopt;
    // The lobe is the unbroken stretch around the peak that scores above half of it. Its
    // neighbours are high because they are nearly the same lag, so they do not count as rivals.
    std::int64_t lobeStart = best, lobeEnd = best;
    while (lobeStart > 0 && normalized[static_cast<std::size_t>(lobeStart - 1)] > peak / 2) --lobeStart;
    while (lobeEnd < lags - 1 && normalized[static_cast<std::size_t>(lobeEnd + 1)] > peak / 2) ++lobeEnd;
    for (std::int64_t k = 0; k < lags; ++k) {
        if (k >= lobeStart && k <= lobeEnd) continue;
        // Repeating sound can match at several lags. With a peak of 0.6, a score above 0.42
        // outside the lobe makes the answer ambiguous.
        if (normalized[static_cast<std::size_t>(k)] > refinementPeakMargin * peak) return std::nullopt;
    }
    return coarseLag - reach + best;
}

double refine(const std::filesystem::path& picture, const std::filesystem::path& audio, double coarseSeconds,
              std::stop_token stop) {
    // llround has no meaningful result for NaN or infinity, so such a value is returned as it
    // came.
    if (!std::isfinite(coarseSeconds)) return coarseSeconds;
    const auto coarseLag = static_cast<std::int64_t>(std::llround(coarseSeconds * sampleRate));
    const auto reach = static_cast<std::int64_t>(std::llround(reachSeconds * sampleRate));
    const auto window = static_cast<std::int64_t>(std::llround(windowSeconds * sampleRate));
    // These starts follow the same formulas as in correlationLag and must stay in step with them,
    // or the frames read would not cover the lags searched.
    const std::int64_t mixStart = std::max<std::int64_t>(0, reach - coarseLag);
    const std::int64_t pictureStart = mixStart + coarseLag - reach;
    std::vector<float> mixFrames, pictureFrames;
    try {
        mixFrames = monoFrames(audio, 0, mixStart + window, stop);
        pictureFrames = monoFrames(picture, pictureStart, window + 2 * reach, stop);
    } catch (const CancellationError&) {
        // Passed on so that a cancelled run does not end up looking like a file without sound.
        throw;
    } catch (const std::exception&) {
        return coarseSeconds;  // no sound to compare: the fingerprint's value stands
    }
    // The picture's frames start at pictureStart: shift the lags to match.
    const auto lag = correlationLag(pictureFrames, mixFrames, coarseLag - pictureStart, reach);
    if (!lag) return coarseSeconds;
    return double(*lag + pictureStart) / sampleRate;
}

}  // namespace tarvello::StartOffsetRefinement
