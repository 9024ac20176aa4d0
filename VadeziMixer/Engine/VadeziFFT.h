#pragma once

#include <cstdint>
#include <vector>

struct fftw_plan_s;

namespace tarvello {

struct VadeziFFTForwardWorkspace {
    std::vector<double> real, imag;
    std::vector<double> aRe, aIm, bRe, bIm;
    explicit VadeziFFTForwardWorkspace(int size);
};

struct VadeziFFTInverseWorkspace {
    std::vector<double> real, imag;
    explicit VadeziFFTInverseWorkspace(int size);
};

struct VadeziRealPairSpectra {
    std::vector<double> aRe, aIm, bRe, bIm;
};

// Complex transform in double precision, unscaled forward and 1/N inverse,
// computed by FFTW; two real signals share one complex transform.
struct VadeziFFT {
    int size = 0;

    // A power of two, at least 2; anything else stops the program.
    explicit VadeziFFT(int size);

    // Kernel e^(-2πikn/N), unscaled; both arrays hold at least `size` entries.
    void forward(std::vector<double>& real, std::vector<double>& imag) const;
    void forward(double* real, double* imag) const;
    // Kernel e^(+2πikn/N), scaled by 1/N.
    void inverse(std::vector<double>& real, std::vector<double>& imag) const;
    void inverse(double* real, double* imag) const;

    // Bins 0 ... N/2 of the spectra of two real signals of exactly N samples.
    VadeziRealPairSpectra forwardRealPair(const std::vector<double>& a, const std::vector<double>& b) const;
    void forwardRealPair(const double* a, const double* b, VadeziFFTForwardWorkspace& workspace) const;
    void forwardRealPair(const std::vector<double>& a, const std::vector<double>& b,
                         VadeziFFTForwardWorkspace& workspace) const;
    // Two real signals from their half spectra: signal a, then b.
    std::pair<std::vector<double>, std::vector<double>> inverseRealPair(const std::vector<double>& aRe,
                                                                        const std::vector<double>& aIm,
                                                                        const std::vector<double>& bRe,
                                                                        const std::vector<double>& bIm) const;
    // On return workspace.real holds signal a and workspace.imag signal b.
    void inverseRealPair(const std::vector<double>& aRe, const std::vector<double>& aIm,
                         const std::vector<double>& bRe, const std::vector<double>& bIm,
                         VadeziFFTInverseWorkspace& workspace) const;

private:
    void transform(double* real, double* imag, bool inverse) const;
    // Shared process-wide plans, executed on a per-thread buffer.
    fftw_plan_s* forwardPlan_ = nullptr;
    fftw_plan_s* inversePlan_ = nullptr;
};

// Real transform of one signal in double precision, computed by FFTW: bins
// 0 ... N/2 interleaved (real, imaginary), unscaled both ways. The buffers
// come from fftw_malloc, as the plans were made, and lie apart; the inverse
// may overwrite its bins.
struct VadeziRealFFT {
    int size = 0;

    // A power of two, at least 2; anything else stops the program.
    explicit VadeziRealFFT(int size);

    void forward(const double* signal, double* bins) const;
    void inverseUnscaled(double* bins, double* signal) const;

private:
    fftw_plan_s* forwardPlan_ = nullptr;
    fftw_plan_s* inversePlan_ = nullptr;
};

// Square-root periodic Hann window of an analysis/synthesis STFT.
struct VadeziWindow {
    int size = 0;
    int hop = 0;
    std::vector<double> coefficients;
    double overlapNormalization = 0;

    // hop ≠ 0 and dividing size; anything else stops the program.
    VadeziWindow(int size, int hop);
};

}  // namespace tarvello
