#include "VadeziMixer/Engine/VadeziFFT.h"

#include <cmath>
#include <cstdlib>
#include <immintrin.h>
#include <utility>

namespace tarvello {

namespace {
constexpr double fftTwoPi = 6.283185307179586;

void fftRequire(bool condition) {
    if (!condition) std::abort();
}

// One butterfly: its products, sums and differences in the plain loop's order.
[[gnu::always_inline]] inline void butterfly(double& ur, double& ui, double& vr, double& vi, double wRe, double wIm) {
    const double pRe = wRe * vr - wIm * vi;
    const double pIm = wIm * vr + wRe * vi;
    vr = ur - pRe;
    vi = ui - pIm;
    ur += pRe;
    ui += pIm;
}

// One group's butterflies at twiddles k < half (a multiple of four).
void butterfliesPlain(double* __restrict ur, double* __restrict ui, double* __restrict vr, double* __restrict vi,
                      const double* stageCos, const double* stageSin, double sign, int half) {
    for (int k = 0; k < half; ++k) butterfly(ur[k], ui[k], vr[k], vi[k], stageCos[k], sign * stageSin[k]);
}

// Four twiddles at a time in 256-bit vectors (no fused multiply-add, so the
// result does not depend on the processor); also quick in the checked test
// build, which vectorises nothing itself.
[[gnu::target("avx2")]] void butterfliesWide(double* __restrict ur, double* __restrict ui, double* __restrict vr,
                                             double* __restrict vi, const double* stageCos, const double* stageSin,
                                             double sign, int half) {
    const __m256d s = _mm256_set1_pd(sign);
    for (int k = 0; k < half; k += 4) {
        const __m256d wRe = _mm256_loadu_pd(stageCos + k);
        const __m256d wIm = _mm256_mul_pd(s, _mm256_loadu_pd(stageSin + k));
        const __m256d xr = _mm256_loadu_pd(vr + k), xi = _mm256_loadu_pd(vi + k);
        const __m256d pRe = _mm256_sub_pd(_mm256_mul_pd(wRe, xr), _mm256_mul_pd(wIm, xi));
        const __m256d pIm = _mm256_add_pd(_mm256_mul_pd(wIm, xr), _mm256_mul_pd(wRe, xi));
        const __m256d yr = _mm256_loadu_pd(ur + k), yi = _mm256_loadu_pd(ui + k);
        _mm256_storeu_pd(vr + k, _mm256_sub_pd(yr, pRe));
        _mm256_storeu_pd(vi + k, _mm256_sub_pd(yi, pIm));
        _mm256_storeu_pd(ur + k, _mm256_add_pd(yr, pRe));
        _mm256_storeu_pd(ui + k, _mm256_add_pd(yi, pIm));
    }
}
}  // namespace

VadeziFFTForwardWorkspace::VadeziFFTForwardWorkspace(int size)
    : real(std::size_t(size)), imag(std::size_t(size)), aRe(std::size_t(size / 2 + 1)), aIm(std::size_t(size / 2 + 1)),
      bRe(std::size_t(size / 2 + 1)), bIm(std::size_t(size / 2 + 1)) {}

VadeziFFTInverseWorkspace::VadeziFFTInverseWorkspace(int size) : real(std::size_t(size)), imag(std::size_t(size)) {}

VadeziFFT::VadeziFFT(int n) : size(n) {
    fftRequire(n >= 2 && (n & (n - 1)) == 0);
    levels = int(std::lround(std::log2(double(n))));
    cosTable.resize(std::size_t(n / 2));
    sinTable.resize(std::size_t(n / 2));
    for (int k = 0; k < n / 2; ++k) {
        const double angle = (double(k) * fftTwoPi) / double(n);
        cosTable[std::size_t(k)] = std::cos(angle);
        sinTable[std::size_t(k)] = std::sin(angle);
    }
    bitReversal.resize(std::size_t(n));
    for (int j = 0; j < n; ++j) {
        int r = 0;
        for (int bit = 0; bit < levels; ++bit) r |= ((j >> bit) & 1) << (levels - 1 - bit);
        bitReversal[std::size_t(j)] = r;
    }
    for (int half = 1, span = 2; span <= n; half = span, span *= 2)
        for (int k = 0; k < half; ++k) {
            stageCos_.push_back(cosTable[std::size_t(k * (n / span))]);
            stageSin_.push_back(sinTable[std::size_t(k * (n / span))]);
        }
}

void VadeziFFT::transform(double* real, double* imag, bool inverse) const {
    const int n = size;
    for (int i = 0; i < n; ++i) {
        const int r = bitReversal[std::size_t(i)];
        if (i < r) {
            std::swap(real[i], real[r]);
            std::swap(imag[i], imag[r]);
        }
    }
    const double* stageCos = stageCos_.data();
    const double* stageSin = stageSin_.data();
    const double sign = inverse ? 1.0 : -1.0;
    for (int half = 1, span = 2; span <= n; half = span, span *= 2) {
        if (half < 8) {
            // Short groups: each twiddle once over all groups. The butterflies
            // of a stage are independent, so their order changes nothing.
            for (int k = 0; k < half; ++k) {
                const double wRe = stageCos[k];
                const double wIm = sign * stageSin[k];
                for (int u = k; u < n; u += span) butterfly(real[u], imag[u], real[u + half], imag[u + half], wRe, wIm);
            }
        } else {
            static const bool wide = __builtin_cpu_supports("avx2");
            const auto butterflies = wide ? butterfliesWide : butterfliesPlain;
            for (int g = 0; g < n; g += span)
                butterflies(real + g, imag + g, real + g + half, imag + g + half, stageCos, stageSin, sign, half);
        }
        stageCos += half;
        stageSin += half;
    }
    if (inverse) {
        const double scale = 1.0 / double(n);
        for (int i = 0; i < n; ++i) {
            real[i] *= scale;
            imag[i] *= scale;
        }
    }
}

void VadeziFFT::forward(double* real, double* imag) const { transform(real, imag, false); }
void VadeziFFT::inverse(double* real, double* imag) const { transform(real, imag, true); }

void VadeziFFT::forward(std::vector<double>& real, std::vector<double>& imag) const {
    fftRequire(real.size() >= std::size_t(size) && imag.size() >= std::size_t(size));
    transform(real.data(), imag.data(), false);
}

void VadeziFFT::inverse(std::vector<double>& real, std::vector<double>& imag) const {
    fftRequire(real.size() >= std::size_t(size) && imag.size() >= std::size_t(size));
    transform(real.data(), imag.data(), true);
}

void VadeziFFT::forwardRealPair(const double* a, const double* b, VadeziFFTForwardWorkspace& w) const {
    fftRequire(w.real.size() == std::size_t(size) && w.imag.size() == std::size_t(size));
    const int n = size;
    for (int i = 0; i < n; ++i) {
        w.real[std::size_t(i)] = a[i];
        w.imag[std::size_t(i)] = b[i];
    }
    transform(w.real.data(), w.imag.data(), false);
    const double* re = w.real.data();
    const double* im = w.imag.data();
    for (int k = 0; k <= n / 2; ++k) {
        const int m = (n - k) % n;
        w.aRe[std::size_t(k)] = (re[k] + re[m]) * 0.5;
        w.aIm[std::size_t(k)] = (im[k] - im[m]) * 0.5;
        w.bRe[std::size_t(k)] = (im[k] + im[m]) * 0.5;
        w.bIm[std::size_t(k)] = (re[k] - re[m]) * -0.5;
    }
}

void VadeziFFT::forwardRealPair(const std::vector<double>& a, const std::vector<double>& b,
                                VadeziFFTForwardWorkspace& workspace) const {
    fftRequire(a.size() == std::size_t(size) && b.size() == std::size_t(size));
    forwardRealPair(a.data(), b.data(), workspace);
}

VadeziRealPairSpectra VadeziFFT::forwardRealPair(const std::vector<double>& a, const std::vector<double>& b) const {
    VadeziFFTForwardWorkspace workspace(size);
    forwardRealPair(a, b, workspace);
    return {std::move(workspace.aRe), std::move(workspace.aIm), std::move(workspace.bRe), std::move(workspace.bIm)};
}

void VadeziFFT::inverseRealPair(const std::vector<double>& aRe, const std::vector<double>& aIm,
                                const std::vector<double>& bRe, const std::vector<double>& bIm,
                                VadeziFFTInverseWorkspace& w) const {
    const std::size_t half = std::size_t(size / 2);
    fftRequire(aRe.size() > half && aIm.size() > half && bRe.size() > half && bIm.size() > half);
    fftRequire(w.real.size() >= std::size_t(size) && w.imag.size() >= std::size_t(size));
    const std::size_t n = std::size_t(size);
    for (std::size_t k = 0; k <= half; ++k) {
        w.real[k] = aRe[k] - bIm[k];
        w.imag[k] = aIm[k] + bRe[k];
    }
    for (std::size_t k = 1; k < half; ++k) {
        w.real[n - k] = aRe[k] + bIm[k];
        w.imag[n - k] = bRe[k] - aIm[k];
    }
    transform(w.real.data(), w.imag.data(), true);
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
    fftRequire(h != 0 && n >= 0 && n % h == 0);
    coefficients.resize(std::size_t(n));
    for (int i = 0; i < n; ++i)
        coefficients[std::size_t(i)] = std::sqrt(0.5 - 0.5 * std::cos((double(i) * fftTwoPi) / double(n)));
    for (int j = 0; j * h < n && h > 0; ++j) {
        const double c = coefficients[std::size_t(j * h)];
        overlapNormalization += c * c;
    }
}

}  // namespace tarvello
