/*
 * Converts rows of samples to complex spectra and back by windowed overlap-add, and pads rows with
 * zeros. Both directions fetch a cached FFTW plan on the calling thread, then split the work into
 * blocks that run in parallel, each with its own buffers and its own part of the output. Frame t
 * is centred on sample t * hopLength, with nFFT / 2 samples of padding beyond either end. istft
 * therefore needs the nFFT, hop and window that stft was given.
 */
#include "Tarvello/DudarEzedu/Network/SpectralTransform.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"
#include "Tarvello/Media/FFTWPlanner.h"

namespace tarvello {
namespace {

// Frames per task of the transforms, samples per task of the overlap-add.
constexpr std::int64_t transformFrameBlock = 32;
constexpr std::int64_t overlapSampleBlock = 8192;

struct RealPlans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

struct RealPlanCache {
    std::mutex mutex;
    std::map<std::int64_t, RealPlans> plans;
    // FFTW's planner, plan destruction included, is not thread-safe, hence the shared mutex here
    // and around plan creation.
    ~RealPlanCache() {
        std::lock_guard planner(fftwPlannerMutex());
        for (auto& [length, made] : plans) {
            fftwf_destroy_plan(made.forward);
            fftwf_destroy_plan(made.inverse);
        }
    }
};

// Plans of one length, made once and kept: executing them is thread-safe, and
// the unaligned flag lets every thread pass its own buffers.
const RealPlans& plansFor(std::int64_t n) {
    static RealPlanCache cache;
    auto& plans = cache.plans;
    // Held across lookup and creation, so two threads asking for the same length cannot both plan
    // it. The planner mutex is taken after this one, and that order has to stay.
    std::lock_guard lock(cache.mutex);
    auto found = plans.find(n);
    if (found != plans.end()) return found->second;
    const std::int64_t bins = n / 2 + 1;
    // These buffers serve planning alone and are freed on return; executions pass their own
    // arrays.
    std::vector<float> real(static_cast<std::size_t>(n));
    std::vector<fftwf_complex> spectrum(static_cast<std::size_t>(bins));
    RealPlans made;
    {
        std::lock_guard planner(fftwPlannerMutex());
        made.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real.data(), spectrum.data(),
                                             FFTW_ESTIMATE | FFTW_UNALIGNED);
        made.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spectrum.data(), real.data(),
                                             FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    if (!made.forward || !made.inverse) std::abort();
    // The reference outlives the lock: map nodes do not move when others are added, and entries
    // stay until the cache is destroyed.
    return plans.emplace(n, made).first->second;
}

}  // namespace

std::vector<float> padColumns(const std::vector<float>& x, std::int64_t rows, std::int64_t cols, std::int64_t before,
                              std::int64_t after) {
    // A negative pad counts as zero and does not crop. With 4 columns, 2 before and 1 after, the
    // width is 7 and row 1's samples start at index 9.
    before = std::max<std::int64_t>(before, 0);
    after = std::max<std::int64_t>(after, 0);
    const std::int64_t width = cols + before + after;
    std::vector<float> out(static_cast<std::size_t>(rows * width), 0.0f);
    for (std::int64_t r = 0; r < rows; ++r)
        std::copy(x.begin() + r * cols, x.begin() + (r + 1) * cols, out.begin() + r * width + before);
    return out;
}

DudarEzeduSpectrogram stft(const std::vector<float>& x, std::int64_t batch, std::int64_t channels, std::int64_t length,
                           std::int64_t nFFT, std::int64_t hopLength, const std::vector<float>& window) {
    if (static_cast<std::int64_t>(window.size()) != nFFT || hopLength <= 0) std::abort();
    const std::int64_t rows = batch * channels;
    const std::int64_t pad = nFFT / 2;
    const std::int64_t padded = length + 2 * pad;
    if (padded < nFFT) std::abort();
    // For 352800 samples, nFFT 2048 and hop 441 this is 352800 / 441 + 1 = 801. Trailing samples
    // that do not fill a hop add no frame.
    const std::int64_t frames = (padded - nFFT) / hopLength + 1;
    const std::int64_t bins = nFFT / 2 + 1;
    const RealPlans& plans = plansFor(nFFT);

    DudarEzeduSpectrogram s;
    s.batch = batch;
    s.channels = channels;
    s.bins = bins;
    s.frames = frames;
    s.data.assign(static_cast<std::size_t>(rows * bins * frames), {});
    // Blocks of frames of one row per task: two channels kept all but two
    // workers waiting.
    const std::int64_t blocks = (frames + transformFrameBlock - 1) / transformFrameBlock;
    dudarEzeduKernels::parallelFor(rows * blocks, [&](std::int64_t task) {
        // With 801 frames there are 26 blocks a row, so task 27 is row 1, block 1, frames 32 to
        // 63. The last block holds frame 800 alone.
        const std::int64_t r = task / blocks, firstFrame = task % blocks * transformFrameBlock;
        std::vector<float> frame(static_cast<std::size_t>(nFFT));
        std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(bins));
        const float* row = x.data() + r * length;
        for (std::int64_t t = firstFrame; t < std::min(frames, firstFrame + transformFrameBlock); ++t) {
            // Padding is never materialised: with nFFT 2048, frame 0 starts at -1024 and positions
            // outside the row read as zero.
            const std::int64_t start = t * hopLength - pad;  // in unpadded samples
            for (std::int64_t j = 0; j < nFFT; ++j) {
                const std::int64_t source = start + j;
                const float sample = source >= 0 && source < length ? row[source] : 0.0f;
                frame[j] = sample * window[j];
            }
            fftwf_execute_dft_r2c(plans.forward, frame.data(), reinterpret_cast<fftwf_complex*>(spectrum.data()));
            // Frames are the innermost axis, so one frame's bins land `frames` elements apart.
            // Tasks differ in row or frame and never write the same element, which is why no lock
            // is needed.
            for (std::int64_t f = 0; f < bins; ++f) s.data[static_cast<std::size_t>((r * bins + f) * frames + t)] = spectrum[f];
        }
    });
    return s;
}

std::vector<float> istft(const DudarEzeduSpectrogram& y, std::int64_t nFFT, std::int64_t hopLength,
                         const std::vector<float>& window, std::optional<std::int64_t> length) {
    if (static_cast<std::int64_t>(window.size()) != nFFT || hopLength <= 0 || y.bins != nFFT / 2 + 1) std::abort();
    const std::int64_t rows = y.batch * y.channels;
    const std::int64_t pad = nFFT / 2;
    // Size of the padded signal. 801 frames at hop 441 and nFFT 2048 give 354848, of which 352800
    // are kept; a given length overrides the frame count.
    const std::int64_t total = length ? *length + 2 * pad : (y.frames - 1) * hopLength + nFFT;
    const std::int64_t keep = length ? *length : total - 2 * pad;
    const RealPlans& plans = plansFor(nFFT);

    // Every frame's windowed inverse first, blocks of frames in parallel; then
    // blocks of output samples, each adding its frames and squared windows in
    // frame order, as one pass over all frames would.
    const std::int64_t frames = y.frames;
    const std::int64_t blocks = (frames + transformFrameBlock - 1) / transformFrameBlock;
    DudarEzeduFloats inverses(static_cast<std::size_t>(rows * frames * nFFT));
    const float inverseScale = 1.0f / static_cast<float>(nFFT);
    // Frames running past the padded signal are dropped whole. Both passes must use this same
    // test, since a skipped frame's slice of inverses is not filled by the first pass.
    const auto fits = [&](std::int64_t t) { return total - t * hopLength - nFFT >= 0; };
    dudarEzeduKernels::parallelFor(rows * blocks, [&](std::int64_t task) {
        const std::int64_t r = task / blocks, firstFrame = task % blocks * transformFrameBlock;
        std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(y.bins));
        std::vector<float> frame(static_cast<std::size_t>(nFFT));
        for (std::int64_t t = firstFrame; t < std::min(frames, firstFrame + transformFrameBlock); ++t) {
            if (!fits(t)) continue;
            // The inverse transform overwrites its input and y is const, so spectrum is refilled
            // for each frame.
            for (std::int64_t f = 0; f < y.bins; ++f)
                spectrum[f] = y.data[static_cast<std::size_t>((r * y.bins + f) * frames + t)];
            // The transform leaves no imaginary part at DC and Nyquist.
            fftwf_execute_dft_c2r(plans.inverse, reinterpret_cast<fftwf_complex*>(spectrum.data()), frame.data());
            float* target = inverses.data() + (r * frames + t) * nFFT;
            // FFTW leaves its transforms unscaled, so a round trip multiplies by nFFT. The window
            // is applied a second time here, which is why the sums below are divided by squared
            // windows.
            for (std::int64_t j = 0; j < nFFT; ++j) target[j] = frame[j] * inverseScale * window[j];
        }
    });

    // Without a length, zero frames would make keep negative; it becomes an empty output and no
    // tasks.
    const std::int64_t kept = std::max<std::int64_t>(keep, 0);
    std::vector<float> out(static_cast<std::size_t>(rows * kept), 0.0f);
    const std::int64_t sampleBlocks = (kept + overlapSampleBlock - 1) / overlapSampleBlock;
    dudarEzeduKernels::parallelFor(rows * sampleBlocks, [&](std::int64_t task) {
        const std::int64_t r = task / sampleBlocks, first = task % sampleBlocks * overlapSampleBlock;
        // The last block is shorter: 352800 samples make 44 blocks, the last of 544.
        const std::int64_t count = std::min(overlapSampleBlock, kept - first);
        // Columns [begin, end) of the padded signal.
        const std::int64_t begin = first + pad, end = begin + count;
        std::vector<float> sum(static_cast<std::size_t>(count), 0.0f), energy(sum.size(), 0.0f);
        // May start one frame early, never late. At begin 9216, nFFT 2048 and hop 441 it gives
        // frame 16, which ends at 9104; its from then exceeds its to and nothing is added.
        const std::int64_t firstFrame = std::max<std::int64_t>(0, (begin - nFFT) / hopLength);
        for (std::int64_t t = firstFrame; t < frames && t * hopLength < end; ++t) {
            if (!fits(t)) continue;
            const std::int64_t start = t * hopLength;
            const std::int64_t from = std::max(begin, start), to = std::min(end, start + nFFT);
            const float* frame = inverses.data() + (r * frames + t) * nFFT;
            for (std::int64_t c = from; c < to; ++c) {
                sum[c - begin] += frame[c - start];
                energy[c - begin] += window[c - start] * window[c - start];
            }
        }
        // The floor avoids a division by zero: a sample that no frame covers has sum 0 and comes
        // out as 0.
        for (std::int64_t i = 0; i < count; ++i)
            out[static_cast<std::size_t>(r * kept + first + i)] = sum[i] / std::max(energy[i], 1e-6f);
    });
    return out;
}

}  // namespace tarvello
