#include "Tarvello/Media/Multichannel/StereoTruePeakStrom.h"

#include <algorithm>
#include <limits>
#include <span>

namespace tarvello {

StereoTruePeakStrom::Seite::Seite(double sampleRate, LoudnessTruePeakPrecision precision)
    : analyzer(1, sampleRate, precision, std::nullopt), scratch(std::size_t(blockFrames), 0.0f) {}

StereoTruePeakStrom::StereoTruePeakStrom(double sampleRate, LoudnessTruePeakPrecision precision) {
    for (auto& seite : seiten_) seite = std::make_unique<Seite>(sampleRate, precision);
}

void StereoTruePeakStrom::handOver(std::int64_t frames) {
    for (auto& seite : seiten_) {
        Seite* s = seite.get();
        auto block = s->bloecke.kopie(s->scratch.data(), std::size_t(frames));
        s->arbeit.gib([s, block] { s->analyzer.inner.process(std::span<const float>(*block)); });
    }
}

void StereoTruePeakStrom::push(const std::vector<float>& left, const std::vector<float>& right) {
    const std::size_t count = std::min(left.size(), right.size());
    std::size_t at = 0;
    while (at < count) {
        const std::size_t take = std::min(count - at, std::size_t(blockFrames - fuellung_));
        std::copy_n(left.begin() + std::ptrdiff_t(at), take, seiten_[0]->scratch.begin() + fuellung_);
        std::copy_n(right.begin() + std::ptrdiff_t(at), take, seiten_[1]->scratch.begin() + fuellung_);
        fuellung_ += std::int64_t(take);
        at += take;
        if (fuellung_ == blockFrames) {
            handOver(blockFrames);
            fuellung_ = 0;
        }
    }
}

double StereoTruePeakStrom::finish() {
    if (fuellung_ > 0) {
        handOver(fuellung_);
        fuellung_ = 0;
    }
    // 63 silent frames flush the oversampling filter.
    for (auto& seite : seiten_) std::fill_n(seite->scratch.begin(), 63, 0.0f);
    handOver(63);
    double peak = -std::numeric_limits<double>::infinity();
    for (auto& seite : seiten_) {
        seite->arbeit.warte();
        peak = std::max(peak, seite->analyzer.inner.finish().truePeakDBTP);
    }
    return peak;
}

}  // namespace tarvello
