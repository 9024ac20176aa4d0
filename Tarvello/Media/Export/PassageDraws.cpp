#include "Tarvello/Media/Export/PassageDraws.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello::AudioExporter {
namespace {

using Unit = SegmentedAACEncoder::Unit;

// Draws of one stretch at most, the first as fed among them: each costs the
// stretch's encoding and decoding again, a second or two of sound.
constexpr int kMostDraws = 16;
// How far under the ceiling a draw's own reading must stay: the stretch is
// read alone, with only a frame of the sound either side.
constexpr double kGuardDB = 0.01;
// Lowerings of one stretch this close are the same draw.
constexpr double kDistinctDB = 0.005;
// What a judge meters at a time: a multiple of the meter's block of 2048
// frames, so that its blocks fall where they fall on a stretch read whole.
constexpr std::int64_t kMeteredFrames = 2048 * 16;

class PassageDrawJudge final : public StretchJudge<Unit> {
public:
    explicit PassageDrawJudge(std::shared_ptr<const PassageDrawAims> aims) : aims_(std::move(aims)) {}

    bool judge(std::span<const Unit* const> frames, std::int64_t from, std::span<const float> fed,
               std::vector<float>& next) override {
        next.clear();
        const int channels = aims_->channels;
        const auto length = std::int64_t(fed.size() / std::size_t(channels));
        if (draws_.empty()) {
            for (const auto& p : aims_->trims.passages)
                if (p.to > from && p.from < from + length) {
                    ours_.passages.push_back(p);
                    // A lowered passage comes back up to the level around it at
                    // most, a raised one down to it.
                    least_ = std::max(least_, (p.dB < 0 ? -kMostPassageRaiseDB : 0.0) - p.dB);
                    if (p.dB < 0) most_ = std::min(most_, -p.dB);
                }
        }
        // A stretch that holds none of the passages is some other change: one draw.
        if (ours_.empty()) return true;
        const auto peak = peakOf(frames, from, length);
        // Unreadable alone: the draw as fed stands, the whole file's meter decides.
        if (!peak) return draws_.empty();
        draws_.push_back({pending_, *peak});
        const double top = aims_->ceiling - kGuardDB;
        const double foot = aims_->ceiling - aims_->windowDB + kGuardDB;
        const auto under = [&](double p) { return p <= top; };
        bool replaces = !best_;
        if (best_) {
            const double b = draws_[*best_].peak;
            replaces = under(*peak) ? !under(b) || *peak > b : !under(b) && *peak < b;
        }
        if (replaces) {
            best_ = draws_.size() - 1;
            if (aims_->kept) {
                std::lock_guard lock(aims_->kept->mutex);
                for (const auto& p : ours_.passages) aims_->kept->dB[p.from] = p.dB + draws_[*best_].lowered;
            }
        }
        const double kept = draws_[*best_].peak;
        if ((under(kept) && (kept >= foot || !aims_->intoWindow)) || int(draws_.size()) >= kMostDraws ||
            aims_->stop.stop_requested())
            return replaces;
        const auto lowering = nextLowering(top, foot);
        if (!lowering) return replaces;
        pending_ = *lowering;
        // The stretch at the passages' new depth: each sample scaled by the
        // new gain over the one it was fed at, the rest as it was.
        PassageTrims deeper = ours_;
        for (auto& p : deeper.passages) p.dB += pending_;
        next.assign(fed.begin(), fed.end());
        for (std::int64_t f = 0; f < length; ++f) {
            const double was = ours_.gainAt(from + f);
            if (!(was > 0)) continue;
            const double ratio = deeper.gainAt(from + f) / was;
            if (ratio == 1.0) continue;
            for (int c = 0; c < channels; ++c) next[std::size_t(f * channels + c)] *= float(ratio);
        }
        return replaces;
    }

private:
    struct Draw {
        double lowered;  // further than fed, below 0 less
        double peak;
    };

    // The stretch's decoded true peak, with the frame decoded before it
    // faded in and the one after faded out, so that a peak at its edge reads
    // as in the whole file.
    std::optional<double> peakOf(std::span<const Unit* const> frames, std::int64_t from, std::int64_t length) const {
        const int channels = aims_->channels;
        const std::int64_t context = 1024;
        const std::int64_t lo = from - context, hi = from + length + context;
        try {
            Analyzer meter(channels, aims_->sampleRate, std::nullopt, LoudnessTruePeakPrecision::high);
            // Metered as it decodes: a stretch may be most of a segment, and
            // judges run on every segment's thread at once.
            std::vector<float> piece;
            piece.reserve(std::size_t(kMeteredFrames) * std::size_t(channels));
            std::optional<std::int64_t> begin;
            std::int64_t end = 0;
            const bool decoded = SegmentedAACEncoder::decode(
                frames, aims_->sampleRate, channels, [&](std::int64_t at, const float* samples, int count) {
                    const std::int64_t first = std::max(at, lo), last = std::min(at + count, hi);
                    if (!begin) begin = first;
                    end = std::max(end, last);
                    for (std::int64_t f = first; f < last; ++f) {
                        const std::int64_t outside = f < from ? from - f : f >= from + length ? f - (from + length) + 1 : 0;
                        const float weight =
                            outside == 0 ? 1.0f
                                         : float(0.5 + 0.5 * std::cos(std::numbers::pi * double(outside) /
                                                                      double(context + 1)));
                        for (int c = 0; c < channels; ++c) piece.push_back(samples[(f - at) * channels + c] * weight);
                        if (piece.size() == std::size_t(kMeteredFrames) * std::size_t(channels)) {
                            meter.process(piece);
                            piece.clear();
                        }
                    }
                });
            if (!decoded || !begin || *begin > from || end < from + length) return std::nullopt;
            meter.process(piece);
            return meter.finish().truePeakDBTP;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // A codec's peak at a lowering leaps by tenths of a dB between lowerings
    // a hundredth apart. Each draw lies between the nearest two either side
    // of the window, else is aimed from the draw nearest its middle dB for
    // dB, a step aside from every draw made (a lowering that near may give
    // the same frames); the last, where none held, as far under as the
    // draws lay apart.
    std::optional<double> nextLowering(double top, double foot) const {
        const auto seen = [&](double l) {
            return std::any_of(draws_.begin(), draws_.end(),
                               [&](const Draw& d) { return std::fabs(d.lowered - l) < kDistinctDB; });
        };
        const auto allowed = [&](double l) { return std::clamp(l, least_, std::max(most_, least_)); };
        const double aim = aims_->ceiling - aims_->windowDB / 2;
        const bool noneHeld = std::none_of(draws_.begin(), draws_.end(), [&](const Draw& d) { return d.peak <= top; });
        if (noneHeld && int(draws_.size()) + 1 == kMostDraws) {
            double lowest = INFINITY, highest = -INFINITY;
            for (const auto& d : draws_) {
                lowest = std::min(lowest, d.peak + d.lowered);
                highest = std::max(highest, d.peak + d.lowered);
            }
            return allowed(highest - aim + (highest - lowest) + aims_->windowDB);
        }
        std::vector<Draw> sorted = draws_;
        std::sort(sorted.begin(), sorted.end(), [](const Draw& a, const Draw& b) { return a.lowered < b.lowered; });
        std::optional<double> between;
        double gap = INFINITY;
        for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
            const Draw& a = sorted[i];
            const Draw& b = sorted[i + 1];
            const bool apart = (a.peak > top && b.peak < foot) || (a.peak < foot && b.peak > top);
            const double width = b.lowered - a.lowered;
            if (apart && width >= 2 * kDistinctDB && width < gap) gap = width, between = (a.lowered + b.lowered) / 2;
        }
        if (between && !seen(allowed(*between))) return allowed(*between);
        const Draw* nearest = &draws_.front();
        for (const auto& d : draws_)
            if (std::fabs(d.peak - aim) < std::fabs(nearest->peak - aim)) nearest = &d;
        for (int k = 0; k < 64; ++k) {
            const double step = 0.012 * double((k + 1) / 2) * (k % 2 ? 1 : -1);
            const double l = allowed(nearest->lowered + nearest->peak - aim + step);
            if (!seen(l)) return l;
        }
        return std::nullopt;
    }

    std::shared_ptr<const PassageDrawAims> aims_;
    PassageTrims ours_;     // the passages in the stretch, as fed
    double least_ = -INFINITY;  // the least further lowering allowed
    double most_ = INFINITY;    // the most
    std::vector<Draw> draws_;
    std::optional<std::size_t> best_;
    double pending_ = 0;  // the next draw's lowering
};

}  // namespace

SegmentRecall<SegmentedAACEncoder::Unit>::StretchJudges passageDrawJudges(std::shared_ptr<const PassageDrawAims> aims) {
    return [aims = std::move(aims)]() -> std::unique_ptr<StretchJudge<Unit>> {
        return std::make_unique<PassageDrawJudge>(aims);
    };
}

}  // namespace tarvello::AudioExporter
