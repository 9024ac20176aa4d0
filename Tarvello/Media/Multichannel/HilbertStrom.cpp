/*
 * Computes a block-wise Hilbert transform by convolving the input with a fixed 127-tap kernel. The
 * input is padded with 63 zeros at both ends, which centres the kernel on each sample and keeps
 * the output as long as the input. Blocks go through push(), and one finish() after the last
 * releases the remainder.
 */
#include "Tarvello/Media/Multichannel/HilbertStrom.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvello {
namespace {
constexpr std::int64_t halbeLaenge = 63;
constexpr std::int64_t mindestLaenge = 128;
constexpr std::int64_t raster = 64;
}  // namespace

const std::vector<float>& MehrkanalDownmix::hilbertKernel() {
    static const std::vector<float> kernel = [] {
        std::vector<float> h(127, 0.0f);
        for (int n = 0; n < 127; ++n) {
            const int k = n - 63;
            // Even offsets stay zero; this also skips k = 0, where the formula would divide by
            // zero.
            if (k % 2 == 0) continue;
            const auto ideal = float(2.0 / (std::numbers::pi * k));
            const auto fenster = float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 126.0));
            h[std::size_t(n)] = ideal * fenster;
        }
        return h;
    }();
    return kernel;
}

HilbertStrom::HilbertStrom(std::int64_t n)
    : n_(n), gepolstert_(std::size_t(halbeLaenge), 0.0f) {
    const auto& h = MehrkanalDownmix::hilbertKernel();
    // Reversed once here, so that the convolution becomes a plain forward dot product.
    kernRueckwaerts_.assign(h.rbegin(), h.rend());
}

std::vector<float> HilbertStrom::push(const std::vector<float>& block) {
    geliefert_ += std::int64_t(block.size());
    if (n_ < mindestLaenge) return std::vector<float>(block.size(), 0.0f);
    gepolstert_.insert(gepolstert_.end(), block.begin(), block.end());
    return produce(false);
}

std::vector<float> HilbertStrom::produce(bool final) {
    // An output needs 127 padded samples. With n = 300, a first push of 200 leaves 263 buffered,
    // so 137 are computable and 128 are released.
    const std::int64_t verfuegbar = std::min(n_, basis_ + std::int64_t(gepolstert_.size()) - (taps_ - 1));
    std::int64_t anzahl = verfuegbar - erzeugt_;
    if (!final) anzahl -= anzahl % raster;
    if (anzahl <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(anzahl));
    const float* x = gepolstert_.data() + (erzeugt_ - basis_);
    // Only the odd taps are non-zero; skipping the zero ones leaves each sum unchanged.
    for (std::int64_t j = 0; j < anzahl; ++j) {
        float summe = 0;
        // Even array indices are the odd offsets from the centre tap 63.
        for (std::int64_t t = 0; t < taps_; t += 2) summe += x[j + t] * kernRueckwaerts_[std::size_t(t)];
        out[std::size_t(j)] = summe;
    }
    erzeugt_ += anzahl;
    const std::int64_t weg = erzeugt_ - basis_;
    if (weg > 0) {
        gepolstert_.erase(gepolstert_.begin(), gepolstert_.begin() + std::ptrdiff_t(weg));
        basis_ += weg;
    }
    return out;
}

std::vector<float> HilbertStrom::finish() {
    // push() already returned silence of full length for such short signals.
    if (n_ < mindestLaenge) return {};
    gepolstert_.insert(gepolstert_.end(), std::size_t(halbeLaenge), 0.0f);
    return produce(true);
}

}  // namespace tarvello
