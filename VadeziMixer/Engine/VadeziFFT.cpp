#include "VadeziMixer/Engine/VadeziFFT.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace tarvello {

namespace {
constexpr double fftTwoPi = 6.283185307179586;

void fftRequire(bool condition) {
    if (!condition) std::abort();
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
                for (int u = k; u < n; u += span) {
                    const int v = u + half;
                    const double pRe = wRe * real[v] - wIm * imag[v];
                    const double pIm = wIm * real[v] + wRe * imag[v];
                    real[v] = real[u] - pRe;
                    imag[v] = imag[u] - pIm;
                    real[u] += pRe;
                    imag[u] += pIm;
                }
            }
        } else {
            for (int g = 0; g < n; g += span) {
                double* __restrict ur = real + g;
                double* __restrict ui = imag + g;
                double* __restrict vr = real + g + half;
                double* __restrict vi = imag + g + half;
                for (int k = 0; k < half; ++k) {
                    const double wRe = stageCos[k];
                    const double wIm = sign * stageSin[k];
                    const double pRe = wRe * vr[k] - wIm * vi[k];
                    const double pIm = wIm * vr[k] + wRe * vi[k];
                    vr[k] = ur[k] - pRe;
                    vi[k] = ui[k] - pIm;
                    ur[k] += pRe;
                    ui[k] += pIm;
                }
            }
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
