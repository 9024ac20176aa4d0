/*
 * Turns a channel of samples into windowed FFT magnitudes. The constructor prepares the FFTW plan
 * and the window tables once, shared() keeps one set-up per size and hop, and magnitudes() runs
 * the plan over padded, overlapping frames in buffers of its own. FFTW's planner works on
 * process-wide state, so making and destroying a plan hold the planner mutex, while execution
 * takes no lock.
 */
#include "Tarvello/DudarEzedu/DudarEzeduSTFT.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Tarvello/DudarEzedu/DudarEzeduLockedBox.h"
#include "Tarvello/Media/FFTWPlanner.h"

namespace tarvello {

namespace {

[[noreturn]] void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

DudarEzeduSTFT::DudarEzeduSTFT(std::int64_t fftSize, std::int64_t hopSize) : fftSize_(fftSize), hopSize_(hopSize) {
    // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 1536 & 1535
    // leaves 1024.
    if (fftSize < 2 || (fftSize & (fftSize - 1)) != 0) fatal("FFT size must be a power of two");
    if (hopSize <= 0) fatal("FFT hop must be positive");
    log2n_ = static_cast<std::uint64_t>(std::llround(std::log2(static_cast<double>(fftSize))));
    const auto n = static_cast<std::size_t>(fftSize);
    {
        // These arrays serve planning only and die with this block. FFTW_UNALIGNED lets the plan
        // run later on other arrays, whatever their alignment.
        std::vector<float> real(n);
        std::vector<fftwf_complex> spectrum(n / 2 + 1);
        std::lock_guard planner(fftwPlannerMutex());
        plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(fftSize), real.data(), spectrum.data(),
                                      FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    if (!plan_) fatal("FFT setup failed");
    window_.resize(n);
    windowSquared_.resize(n);
    windowNormalizer_.assign(n, 0.0f);
    const float twoPi = 6.283185f;
    for (std::size_t i = 0; i < n; ++i) {
        window_[i] = 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(fftSize)));
        windowSquared_[i] = window_[i] * window_[i];
    }
    // Sums the squared window over all its hop shifts, wrapped round at N. For 2048 and 512 four
    // shifts overlap and each entry comes to about 1.5.
    for (std::int64_t e = 0; e < fftSize; e += hopSize)
        for (std::size_t j = 0; j < n; ++j) windowNormalizer_[(static_cast<std::size_t>(e) + j) % n] += windowSquared_[j];
}

DudarEzeduSTFT::~DudarEzeduSTFT() {
    std::lock_guard planner(fftwPlannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

std::shared_ptr<const DudarEzeduSTFT> DudarEzeduSTFT::shared(std::int64_t fftSize, std::int64_t hopSize) {
    using Cache = std::map<std::int64_t, std::shared_ptr<const DudarEzeduSTFT>>;
    // Never destroyed: set-ups may still be in use while the process exits.
    static auto* cache = new DudarEzeduLockedBox<Cache>();
    // Packs both numbers into one key; pairs whose hops are below 1000003 cannot collide.
    const std::int64_t key = hopSize + fftSize * 1000003;
    auto found = cache->withLock([&](Cache& map) -> std::shared_ptr<const DudarEzeduSTFT> {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second;
    });
    if (found) return found;
    // Built outside the lock; a concurrent caller's equivalent set-up may be replaced.
    auto made = std::make_shared<const DudarEzeduSTFT>(fftSize, hopSize);
    cache->withLock([&](Cache& map) { map[key] = made; });
    return made;
}

DudarEzeduMagnitudes DudarEzeduSTFT::magnitudes(const std::vector<float>& channel) const {
    const std::int64_t n = static_cast<std::int64_t>(channel.size());
    const std::int64_t bins = fftSize_ / 2 + 1;
    DudarEzeduMagnitudes out;
    out.bins = bins;
    if (n == 0) return out;
    // Hops needed to cover the samples, rounded up; the extra frame below is the one centred on
    // sample 0. 1000 samples at hop 512 give c = 2 and 3 frames.
    const std::int64_t c = (n + hopSize_ - 1) / hopSize_;
    const std::int64_t frames = c + 1;
    const std::int64_t half = fftSize_ / 2;
    // The last frame starts at c * hop and reads a full window, so the padding must reach that
    // far: 1000 samples at 2048/512 need 3072 values, not just 1000 + 2048.
    const std::int64_t paddedLength = std::max({n + 2 * half, fftSize_ + c * hopSize_, fftSize_});
    std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
    std::copy(channel.begin(), channel.end(), padded.begin() + half);
    std::vector<float> frame(static_cast<std::size_t>(fftSize_));
    std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(bins));
    out.frames = frames;
    out.values.resize(static_cast<std::size_t>(frames * bins));
    // std::complex<float> has the same layout as fftwf_complex, so FFTW can write straight into
    // the vector.
    auto* complexOut = reinterpret_cast<fftwf_complex*>(spectrum.data());
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* start = padded.data() + i * hopSize_;
        for (std::int64_t k = 0; k < fftSize_; ++k) frame[static_cast<std::size_t>(k)] = start[k] * window_[static_cast<std::size_t>(k)];
        // FFTW's r2c gives the unnormalised transform itself: no rescaling.
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), frame.data(), complexOut);
        float* row = out.values.data() + i * bins;
        for (std::int64_t k = 0; k < bins; ++k) row[k] = std::abs(spectrum[static_cast<std::size_t>(k)]);
    }
    return out;
}

}  // namespace tarvello
