/*
 * Runs complex and real FFTs through FFTW, packs two real signals into one complex transform, and
 * builds the square-root Hann window. Constructors fetch plans from a process-wide cache under its
 * lock; transforms then run without locking. The complex paths copy through per-thread buffers, so
 * callers' arrays need no special alignment, while the real transform works directly on the
 * caller's memory. A broken precondition ends the process.
 */
#include "VadeziMixer/Engine/VadeziFFT.h"

#include <cmath>
#include <cstdlib>
#include <fftw3.h>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace tarvello {

namespace {
constexpr double fftTwoPi = 6.283185307179586;

// Unlike assert, this check also stays active in builds that define NDEBUG.
void fftRequire(bool condition) {
    if (!condition) std::abort();
}

// FFTW's planner is not thread-safe, its plans are: each size is planned once
// per process under this lock and kept. Estimated plans, never measured ones,
// so that every run takes the same codelets and gives the same bits.
struct FFTWPlans {
    std::mutex mutex;
    // The map owns the plans. Transform objects hold only copies of the handles and must not
    // destroy them.
    std::map<int, std::pair<fftw_plan, fftw_plan>> plans;  // forward, backward; interleaved, out of place
    // Kept apart from the complex plans because the same size can occur in both maps.
    std::map<int, std::pair<fftw_plan, fftw_plan>> realPlans;  // real to bins, bins to real; out of place
    ~FFTWPlans() {
        for (auto* made : {&plans, &realPlans})
            for (auto& [size, pair] : *made) {
                fftw_destroy_plan(pair.first);
                fftw_destroy_plan(pair.second);
            }
    }
};

// The local static is created on first use, and the language makes that initialisation
// thread-safe.
FFTWPlans& fftwPlans() {
    static FFTWPlans plans;
    return plans;
}

// Returns the cached pair for n or plans it. The lock is held from lookup to insertion, so two
// threads asking for a new size cannot both plan it.
std::pair<fftw_plan, fftw_plan> fftwPlanPair(int n) {
    FFTWPlans& all = fftwPlans();
    const std::lock_guard lock(all.mutex);
    if (const auto found = all.plans.find(n); found != all.plans.end()) return found->second;
    // Scratch arrays, needed only for planning. They can be freed before the plans are used,
    // because each execution passes its own arrays; those must match these in alignment and in
    // being separate.
    auto* in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n)));
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n)));
    fftRequire(in != nullptr && out != nullptr);
    const fftw_plan forward = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    const fftw_plan backward = fftw_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_free(in);
    fftw_free(out);
    fftRequire(forward != nullptr && backward != nullptr);
    return all.plans.emplace(n, std::pair{forward, backward}).first->second;
}

std::pair<fftw_plan, fftw_plan> fftwRealPlanPair(int n) {
    FFTWPlans& all = fftwPlans();
    const std::lock_guard lock(all.mutex);
    if (const auto found = all.realPlans.find(n); found != all.realPlans.end()) return found->second;
    auto* signal = static_cast<double*>(fftw_malloc(sizeof(double) * std::size_t(n)));
    // A real signal's spectrum is conjugate symmetric, so n / 2 + 1 bins hold all of it: 5 bins
    // for n = 8.
    auto* bins = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n / 2 + 1)));
    fftRequire(signal != nullptr && bins != nullptr);
    const fftw_plan forward = fftw_plan_dft_r2c_1d(n, signal, bins, FFTW_ESTIMATE);
    const fftw_plan backward = fftw_plan_dft_c2r_1d(n, bins, signal, FFTW_ESTIMATE);
    fftw_free(signal);
    fftw_free(bins);
    fftRequire(forward != nullptr && backward != nullptr);
    return all.realPlans.emplace(n, std::pair{forward, backward}).first->second;
}

// Interleaved, aligned as the plans were made: one per thread, grown to the
// largest size it has transformed.
struct FFTWBuffer {
    fftw_complex* data = nullptr;
    int capacity = 0;
    ~FFTWBuffer() { fftw_free(data); }
    // Growing discards the old contents and invalidates pointers from earlier calls on this
    // thread, so fetch the pointer anew for each transform and fill it afterwards. A smaller n
    // reuses the larger block.
    fftw_complex* at(int n) {
        if (n > capacity) {
            fftw_free(data);
            data = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n)));
            fftRequire(data != nullptr);
            capacity = n;
        }
        return data;
    }
};

// Two buffers, because the plans are out of place and input and output must not overlap.
struct FFTWThreadBuffers {
    FFTWBuffer input, output;
};

// Each thread has its own pair, which lets several threads share one const transform object. The
// memory is freed when the thread ends.
FFTWThreadBuffers& fftwThreadBuffers() {
    thread_local FFTWThreadBuffers buffers;
    return buffers;
}
}  // namespace

// The split spectra hold bins 0 to size / 2, so size 4096 gives 2049 entries each.
VadeziFFTForwardWorkspace::VadeziFFTForwardWorkspace(int size)
    : real(std::size_t(size)), imag(std::size_t(size)), aRe(std::size_t(size / 2 + 1)), aIm(std::size_t(size / 2 + 1)),
      bRe(std::size_t(size / 2 + 1)), bIm(std::size_t(size / 2 + 1)) {}

VadeziFFTInverseWorkspace::VadeziFFTInverseWorkspace(int size) : real(std::size_t(size)), imag(std::size_t(size)) {}

VadeziFFT::VadeziFFT(int n) : size(n) {
    // A power of two has a single bit set, so n & (n - 1) is zero: 8 & 7 is 0, but 6 & 5 is 4.
    fftRequire(n >= 2 && (n & (n - 1)) == 0);
    std::tie(forwardPlan_, inversePlan_) = fftwPlanPair(n);
}

// Works in place from the caller's view: all input is copied out before real and imag are
// overwritten with the result.
void VadeziFFT::transform(double* real, double* imag, bool inverse) const {
    const int n = size;
    FFTWThreadBuffers& buffers = fftwThreadBuffers();
    fftw_complex* in = buffers.input.at(n);
    fftw_complex* x = buffers.output.at(n);
    for (int i = 0; i < n; ++i) {
        in[i][0] = real[i];
        in[i][1] = imag[i];
    }
    fftw_execute_dft(inverse ? inversePlan_ : forwardPlan_, in, x);
    if (inverse) {
        const double scale = 1.0 / double(n);
        for (int i = 0; i < n; ++i) {
            real[i] = x[i][0] * scale;
            imag[i] = x[i][1] * scale;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            real[i] = x[i][0];
            imag[i] = x[i][1];
        }
    }
}

VadeziRealFFT::VadeziRealFFT(int n) : size(n) {
    fftRequire(n >= 2 && (n & (n - 1)) == 0);
    std::tie(forwardPlan_, inversePlan_) = fftwRealPlanPair(n);
}

void VadeziRealFFT::forward(const double* signal, double* bins) const {
    // FFTW leaves the input of an out-of-place transform from real values alone.
    fftw_execute_dft_r2c(forwardPlan_, const_cast<double*>(signal), reinterpret_cast<fftw_complex*>(bins));
}

// A forward transform followed by this one returns the signal multiplied by size, so the caller
// has to divide by size somewhere.
void VadeziRealFFT::inverseUnscaled(double* bins, double* signal) const {
    fftw_execute_dft_c2r(inversePlan_, reinterpret_cast<fftw_complex*>(bins), signal);
}

void VadeziFFT::forward(double* real, double* imag) const { transform(real, imag, false); }
void VadeziFFT::inverse(double* real, double* imag) const { transform(real, imag, true); }

void VadeziFFT::forward(std::vector<double>& real, std::vector<double>& imag) const {
    // Longer arrays are accepted; entries from size onward are neither read nor written.
    fftRequire(real.size() >= std::size_t(size) && imag.size() >= std::size_t(size));
    transform(real.data(), imag.data(), false);
}

void VadeziFFT::inverse(std::vector<double>& real, std::vector<double>& imag) const {
    fftRequire(real.size() >= std::size_t(size) && imag.size() >= std::size_t(size));
    transform(real.data(), imag.data(), true);
}

// Transforms a + ib once, then separates the spectra by symmetry: the even part under conjugate
// mirroring belongs to a, the odd part to b. With a = {1, 3} and b = {2, 0} the bins are 4 + 2i
// and -2 + 2i, which split into {4, -2} for a and {2, 2} for b.
void VadeziFFT::forwardRealPair(const double* a, const double* b, VadeziFFTForwardWorkspace& w) const {
    // The constructor sizes all arrays together, so a match here also means that the bin arrays
    // have room for n / 2 + 1 entries.
    fftRequire(w.real.size() == std::size_t(size) && w.imag.size() == std::size_t(size));
    const int n = size;
    // Straight into and out of the plan's buffers: the same values as through
    // the split arrays, copied once less each way.
    FFTWThreadBuffers& buffers = fftwThreadBuffers();
    fftw_complex* in = buffers.input.at(n);
    fftw_complex* x = buffers.output.at(n);
    for (int i = 0; i < n; ++i) {
        in[i][0] = a[i];
        in[i][1] = b[i];
    }
    fftw_execute_dft(forwardPlan_, in, x);
    for (int k = 0; k <= n / 2; ++k) {
        const int m = k == 0 ? 0 : n - k;  // (n − k) mod n without a division per bin
        w.aRe[std::size_t(k)] = (x[k][0] + x[m][0]) * 0.5;
        w.aIm[std::size_t(k)] = (x[k][1] - x[m][1]) * 0.5;
        w.bRe[std::size_t(k)] = (x[k][1] + x[m][1]) * 0.5;
        w.bIm[std::size_t(k)] = (x[k][0] - x[m][0]) * -0.5;
    }
}

void VadeziFFT::forwardRealPair(const std::vector<double>& a, const std::vector<double>& b,
                                VadeziFFTForwardWorkspace& workspace) const {
    // Checked here because the pointer overload cannot know the lengths.
    fftRequire(a.size() == std::size_t(size) && b.size() == std::size_t(size));
    forwardRealPair(a.data(), b.data(), workspace);
}

VadeziRealPairSpectra VadeziFFT::forwardRealPair(const std::vector<double>& a, const std::vector<double>& b) const {
    VadeziFFTForwardWorkspace workspace(size);
    forwardRealPair(a, b, workspace);
    // Moving hands over the bin arrays without copying; the workspace is local and ends here.
    return {std::move(workspace.aRe), std::move(workspace.aIm), std::move(workspace.bRe), std::move(workspace.bIm)};
}

// Rebuilds the full spectrum of a + ib from the two halves, so that one inverse transform yields a
// as the real part and b as the imaginary part.
void VadeziFFT::inverseRealPair(const std::vector<double>& aRe, const std::vector<double>& aIm,
                                const std::vector<double>& bRe, const std::vector<double>& bIm,
                                VadeziFFTInverseWorkspace& w) const {
    const std::size_t half = std::size_t(size / 2);
    fftRequire(aRe.size() > half && aIm.size() > half && bRe.size() > half && bIm.size() > half);
    fftRequire(w.real.size() >= std::size_t(size) && w.imag.size() >= std::size_t(size));
    const std::size_t n = std::size_t(size);
    FFTWThreadBuffers& buffers = fftwThreadBuffers();
    fftw_complex* in = buffers.input.at(size);
    fftw_complex* x = buffers.output.at(size);
    for (std::size_t k = 0; k <= half; ++k) {
        // This is A + iB at bin k: multiplying B by i turns its imaginary part into a negative
        // real one.
        in[k][0] = aRe[k] - bIm[k];
        in[k][1] = aIm[k] + bRe[k];
    }
    // Fills the upper bins with conj(A) + i conj(B). Bins 0 and half are their own mirrors and are
    // already set; including half would overwrite it.
    for (std::size_t k = 1; k < half; ++k) {
        in[n - k][0] = aRe[k] + bIm[k];
        in[n - k][1] = bRe[k] - aIm[k];
    }
    fftw_execute_dft(inversePlan_, in, x);
    const double scale = 1.0 / double(size);
    for (std::size_t i = 0; i < n; ++i) {
        w.real[i] = x[i][0] * scale;
        w.imag[i] = x[i][1] * scale;
    }
}

std::pair<std::vector<double>, std::vector<double>> VadeziFFT::inverseRealPair(const std::vector<double>& aRe,
                                                                               const std::vector<double>& aIm,
                                                                               const std::vector<double>& bRe,
                                                                               const std::vector<double>& bIm) const {
    VadeziFFTInverseWorkspace workspace(size);
    inverseRealPair(aRe, aIm, bRe, bIm, workspace);
    return {std::move(workspace.real), std::move(workspace.imag)};
}

VadeziWindow::VadeziWindow(int n, int h) : size(n), hop(h) {
    // The test for zero comes first, because the modulo by h would otherwise divide by zero.
    fftRequire(h != 0 && n >= 0 && n % h == 0);
    coefficients.resize(std::size_t(n));
    for (int i = 0; i < n; ++i)
        coefficients[std::size_t(i)] = std::sqrt(0.5 - 0.5 * std::cos((double(i) * fftTwoPi) / double(n)));
    // Sums the squared window at multiples of the hop, which is the gain left after windowing at
    // both analysis and synthesis. Size 8 with hop 4 gives 0 + 1 = 1; hop 2 gives 0 + 0.5 + 1 +
    // 0.5 = 2.
    for (int j = 0; j * h < n && h > 0; ++j) {
        const double c = coefficients[std::size_t(j * h)];
        overlapNormalization += c * c;
    }
}

}  // namespace tarvello
