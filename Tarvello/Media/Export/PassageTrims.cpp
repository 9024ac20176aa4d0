#include "Tarvello/Media/Export/PassageTrims.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvello::AudioExporter {
namespace {

enum Zone { head, rampIn, body, rampOut, tail, zonesPerSegment };

// How long a passage takes to ease in or out.
constexpr double kRampSeconds = 0.25;
// Codec frames an encoder looks ahead, and a frame's decoded reach.
constexpr int kLookAheadFrames = 4;
// Codec frames of a body's piece, and how far either side of changed samples
// the frames of an encoder started for them alone can reach.
constexpr int kPieceFrames = 24;
constexpr int kSpliceReachFrames = 20;

double gainOf(const PassageTrim& p, std::int64_t frame) {
    const double lowered = std::pow(10.0, -p.dB / 20.0);
    const auto eased = [&](std::int64_t into, std::int64_t length) {
        const double x = (double(into) + 0.5) / double(length);
        return 1.0 + (lowered - 1.0) * (0.5 - 0.5 * std::cos(std::numbers::pi * x));
    };
    if (frame < p.from || frame >= p.to) return 1.0;
    if (frame < p.from + p.rampIn) return eased(frame - p.from, p.rampIn);
    if (frame >= p.to - p.rampOut) return eased(p.to - 1 - frame, p.rampOut);
    return lowered;
}

}  // namespace

double PassageTrims::gainAt(std::int64_t frame) const {
    for (const auto& p : passages)
        if (frame >= p.from && frame < p.to) return gainOf(p, frame);
    return 1.0;
}

void PassageTrims::apply(float* interleaved, std::int64_t frames, int channels, std::int64_t at) const {
    for (const auto& p : passages) {
        const std::int64_t from = std::max(p.from, at), to = std::min(p.to, at + frames);
        for (std::int64_t f = from; f < to; ++f) {
            const auto gain = float(gainOf(p, f));
            float* frame = interleaved + std::size_t(f - at) * std::size_t(channels);
            for (int c = 0; c < channels; ++c) frame[c] *= gain;
        }
    }
}

std::vector<std::int64_t> passageZoneBounds(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate) {
    const int segments = segmentCount(layout, totalFrames);
    const std::int64_t n = layout.frameSize;
    // The join with the segment before falls in the head, the next
    // segment's preroll is the tail; both with a margin for the frames
    // around a join and the encoder's look-ahead.
    const std::int64_t headFrames = (layout.overlapFrames + 4) * n;
    const std::int64_t tailFrames = (layout.prerollFrames + 2) * n;
    const auto ramp = std::int64_t(std::llround(kRampSeconds * sampleRate));
    std::vector<std::int64_t> bounds;
    for (int k = 0; k < segments; ++k) {
        const std::int64_t start = segmentStart(layout, k);
        const std::int64_t end = k + 1 == segments ? totalFrames : segmentStart(layout, k + 1);
        const std::int64_t headEnd = std::min(start + headFrames, end);
        const std::int64_t rampInEnd = std::min(headEnd + kLookAheadFrames * n + ramp, end);
        const std::int64_t tailStart = std::max(end - tailFrames, rampInEnd);
        const std::int64_t rampOutStart = std::max(tailStart - ramp, rampInEnd);
        bounds.insert(bounds.end(), {start, headEnd, rampInEnd, rampOutStart, tailStart});
    }
    bounds.push_back(std::max<std::int64_t>(totalFrames, 0));
    return bounds;
}

std::optional<PassagePlan> planPassageTrims(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate,
                                            const std::vector<double>& zonePeaks, double ceiling, double windowDB,
                                            double hedgeDB) {
    const auto bounds = passageZoneBounds(layout, totalFrames, sampleRate);
    const int segments = int(bounds.size() / zonesPerSegment);
    if (segments < 2 || zonePeaks.size() + 1 != bounds.size()) return std::nullopt;
    const auto peak = [&](int k, Zone z) { return zonePeaks[std::size_t(k * zonesPerSegment + z)]; };

    // Runs of segments [a, b] whose passage holds every zone over the ceiling:
    // a zone at a segment's edge needs the neighbour too, so that the passage
    // is at its full depth there.
    struct Run {
        int a, b;
    };
    std::vector<Run> runs;
    for (int k = 0; k < segments; ++k) {
        const bool last = k + 1 == segments;
        for (int z = head; z < zonesPerSegment; ++z) {
            if (!(peak(k, Zone(z)) > ceiling)) continue;
            if (z == body) runs.push_back({k, k});
            else if (z < body) runs.push_back({std::max(k - 1, 0), k});
            else runs.push_back({k, last ? k : k + 1});
        }
    }
    if (runs.empty()) return std::nullopt;

    // What a passage changes without lowering it in full must stay far enough
    // under the ceiling for a new encoding: its ramps, and the next segment's
    // preroll and head, which the earlier encoder now reaches in another state.
    const double safe = ceiling - hedgeDB;
    for (bool grown = true; grown;) {
        std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.a < y.a; });
        std::vector<Run> merged;
        for (const Run& r : runs) {
            if (!merged.empty() && r.a <= merged.back().b + 1) merged.back().b = std::max(merged.back().b, r.b);
            else merged.push_back(r);
        }
        runs = std::move(merged);
        grown = false;
        for (Run& r : runs) {
            if (r.a > 0 && peak(r.a, rampIn) > safe) --r.a, grown = true;
            if (r.b + 1 < segments &&
                (peak(r.b, rampOut) > safe || peak(r.b, tail) > safe || peak(r.b + 1, head) > safe))
                ++r.b, grown = true;
        }
    }
    if (runs.size() == 1 && runs[0].a == 0 && runs[0].b + 1 == segments) return std::nullopt;

    // Zones lowered in full, and those a passage changes otherwise.
    const int zones = segments * zonesPerSegment;
    std::vector<char> lowered(std::size_t(zones), 0), changed(std::size_t(zones), 0);
    PassagePlan plan;
    for (const Run& r : runs) {
        const int first = r.a > 0 ? r.a * zonesPerSegment + body : 0;
        const int last = r.b + 1 < segments ? r.b * zonesPerSegment + body : zones - 1;
        double highest = -INFINITY;
        for (int z = first; z <= last; ++z) {
            lowered[std::size_t(z)] = 1;
            highest = std::max(highest, zonePeaks[std::size_t(z)]);
        }
        if (r.a > 0) changed[std::size_t(r.a * zonesPerSegment + rampIn)] = 1;
        if (r.b + 1 < segments)
            for (const int z : {r.b * zonesPerSegment + rampOut, r.b * zonesPerSegment + tail, (r.b + 1) * zonesPerSegment + head})
                changed[std::size_t(z)] = 1;
        PassageTrim trim;
        // The ramp starts a few frames into its zone: the encoder looks ahead,
        // and the head before it stays as it was.
        trim.from = r.a > 0 ? std::min(bounds[std::size_t(r.a * zonesPerSegment + rampIn)] +
                                           kLookAheadFrames * std::int64_t(layout.frameSize),
                                       bounds[std::size_t(r.a * zonesPerSegment + body)])
                            : 0;
        trim.rampIn = r.a > 0 ? bounds[std::size_t(r.a * zonesPerSegment + body)] - trim.from : 0;
        trim.to = r.b + 1 < segments ? bounds[std::size_t(r.b * zonesPerSegment + tail)] : totalFrames;
        trim.rampOut = r.b + 1 < segments ? trim.to - bounds[std::size_t(r.b * zonesPerSegment + rampOut)] : 0;
        trim.dB = std::max(highest - ceiling, 0.0) + hedgeDB;
        plan.trims.passages.push_back(trim);
    }
    plan.keptPeakDBTP = -INFINITY;
    for (int z = 0; z < zones; ++z)
        if (!lowered[std::size_t(z)] && !changed[std::size_t(z)])
            plan.keptPeakDBTP = std::max(plan.keptPeakDBTP, zonePeaks[std::size_t(z)]);
    if (!(plan.keptPeakDBTP >= ceiling - windowDB)) return std::nullopt;
    return plan;
}

FineZones fineZoneBounds(const SegmentLayout& layout, std::int64_t totalFrames, double sampleRate,
                         const std::vector<int>& bodies) {
    const auto coarse = passageZoneBounds(layout, totalFrames, sampleRate);
    const std::int64_t piece = std::int64_t(kPieceFrames) * layout.frameSize;
    FineZones zones;
    for (std::size_t z = 0; z + 1 < coarse.size(); ++z) {
        const int segment = int(z / zonesPerSegment);
        const bool pieced = z % zonesPerSegment == body && std::find(bodies.begin(), bodies.end(), segment) != bodies.end();
        zones.bounds.push_back(coarse[z]);
        zones.body.push_back(pieced ? segment : -1);
        if (!pieced) continue;
        // Even pieces, the last no shorter than half of one.
        for (std::int64_t at = coarse[z] + piece; at + piece / 2 < coarse[z + 1]; at += piece) {
            zones.bounds.push_back(at);
            zones.body.push_back(segment);
        }
    }
    zones.bounds.push_back(coarse.back());
    return zones;
}

std::optional<std::vector<int>> overInBodiesAlone(const SegmentLayout& layout, std::int64_t totalFrames,
                                                  double sampleRate, const std::vector<double>& zonePeaks,
                                                  double ceiling) {
    const auto bounds = passageZoneBounds(layout, totalFrames, sampleRate);
    if (zonePeaks.size() + 1 != bounds.size()) return std::nullopt;
    std::vector<int> bodies;
    for (std::size_t z = 0; z < zonePeaks.size(); ++z) {
        if (!(zonePeaks[z] > ceiling)) continue;
        if (z % zonesPerSegment != body) return std::nullopt;
        bodies.push_back(int(z / zonesPerSegment));
    }
    if (bodies.empty()) return std::nullopt;
    return bodies;
}

std::optional<PassagePlan> planPassagesInBodies(const SegmentLayout& layout, double sampleRate, const FineZones& zones,
                                                const std::vector<double>& peaks, double ceiling, double hedgeDB) {
    const std::size_t count = zones.body.size();
    if (peaks.size() != count || zones.bounds.size() != count + 1) return std::nullopt;
    const auto ramp = std::int64_t(std::llround(kRampSeconds * sampleRate));
    const std::int64_t reach = std::int64_t(kSpliceReachFrames) * layout.frameSize;
    const double safe = ceiling - hedgeDB;
    PassagePlan plan;
    // The stretches encoded anew, to find the peak kept outside them.
    std::vector<std::pair<std::int64_t, std::int64_t>> renewed;
    for (std::size_t z = 0; z < count;) {
        const int segment = zones.body[z];
        std::size_t end = z;
        while (end < count && zones.body[end] == segment) ++end;
        if (segment < 0) {
            z = end;
            continue;
        }
        // The pieces z … end - 1 of one body.
        std::optional<std::size_t> first, last;
        for (std::size_t i = z; i < end; ++i)
            if (peaks[i] > ceiling) {
                if (!first) first = i;
                last = i;
            }
        if (first) {
            const std::int64_t bodyFrom = zones.bounds[z], bodyTo = zones.bounds[end];
            std::size_t a = *first, b = *last;
            for (bool grown = true; grown;) {
                grown = false;
                const std::int64_t from = zones.bounds[a] - ramp, to = zones.bounds[b + 1] + ramp;
                if (from - reach < bodyFrom || to + reach > bodyTo) return std::nullopt;
                // Pieces that come out anew without being lowered in full.
                for (std::size_t i = z; i < end; ++i) {
                    const bool touched = zones.bounds[i + 1] > from - reach && zones.bounds[i] < to + reach;
                    if (!touched || (i >= a && i <= b) || !(peaks[i] > safe)) continue;
                    a = std::min(a, i), b = std::max(b, i), grown = true;
                }
            }
            PassageTrim trim;
            trim.from = zones.bounds[a] - ramp;
            trim.to = zones.bounds[b + 1] + ramp;
            trim.rampIn = trim.rampOut = ramp;
            double highest = -INFINITY;
            for (std::size_t i = a; i <= b; ++i) highest = std::max(highest, peaks[i]);
            trim.dB = std::max(highest - ceiling, 0.0) + hedgeDB;
            plan.trims.passages.push_back(trim);
            renewed.emplace_back(trim.from - reach, trim.to + reach);
        }
        z = end;
    }
    if (plan.trims.empty()) return std::nullopt;
    plan.keptPeakDBTP = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        const bool apart = std::all_of(renewed.begin(), renewed.end(), [&](const auto& r) {
            return zones.bounds[i + 1] <= r.first || zones.bounds[i] >= r.second;
        });
        if (apart) plan.keptPeakDBTP = std::max(plan.keptPeakDBTP, peaks[i]);
    }
    return plan;
}

std::optional<PassageTrims> planRaisedPieces(const SegmentLayout& layout, double sampleRate, const FineZones& zones,
                                            const std::vector<double>& peaks, double ceiling, double windowDB,
                                            const PassageTrims& kept, double mostRaiseDB, int most) {
    const std::size_t count = zones.body.size();
    if (peaks.size() != count || zones.bounds.size() != count + 1) return std::nullopt;
    const double foot = ceiling - windowDB, aim = ceiling - windowDB / 2;
    if (std::any_of(peaks.begin(), peaks.end(), [&](double p) { return !(p < foot); })) return std::nullopt;
    const auto ramp = std::int64_t(std::llround(kRampSeconds * sampleRate));
    const std::int64_t reach = std::int64_t(kSpliceReachFrames) * layout.frameSize;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i)
        if (zones.body[i] >= 0 && std::isfinite(peaks[i]) && aim - peaks[i] <= mostRaiseDB) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return peaks[a] > peaks[b]; });
    // The highest pieces, as many as `most`, each in a passage of its own.
    PassageTrims trims = kept;
    std::vector<std::size_t> changed;  // passages of `kept` raised
    int chosen = 0;
    for (const std::size_t i : order) {
        if (chosen >= most) break;
        const double shortfall = aim - peaks[i];
        // A piece of a passage lowered before: that passage comes up by the
        // shortfall, to the level around it at most.
        const auto in = std::find_if(trims.passages.begin(), trims.passages.end(), [&](const PassageTrim& p) {
            return p.from < zones.bounds[i + 1] && p.to > zones.bounds[i];
        });
        if (in != trims.passages.end()) {
            const auto index = std::size_t(in - trims.passages.begin());
            if (in->dB <= 0 || std::find(changed.begin(), changed.end(), index) != changed.end()) continue;
            // From the depth it was fed at: its draws are made afresh around that.
            in->dB = std::max(in->dB - shortfall, 0.0);
            in->drawnDB.reset();
            changed.push_back(index);
            ++chosen;
            continue;
        }
        std::size_t first = i, last = i;
        while (first > 0 && zones.body[first - 1] == zones.body[i]) --first;
        while (last + 1 < count && zones.body[last + 1] == zones.body[i]) ++last;
        PassageTrim trim;
        trim.from = zones.bounds[i] - ramp;
        trim.to = zones.bounds[i + 1] + ramp;
        trim.rampIn = trim.rampOut = ramp;
        trim.dB = -shortfall;
        if (trim.from - reach < zones.bounds[first] || trim.to + reach > zones.bounds[last + 1]) continue;
        // Apart from every other passage by what a stretch encoded anew reaches.
        const bool apart = std::all_of(trims.passages.begin(), trims.passages.end(), [&](const PassageTrim& p) {
            return p.to + 2 * reach <= trim.from || p.from >= trim.to + 2 * reach;
        });
        if (!apart) continue;
        const auto at = std::upper_bound(trims.passages.begin(), trims.passages.end(), trim,
                                         [](const PassageTrim& a, const PassageTrim& b) { return a.from < b.from; });
        for (auto& c : changed)
            if (c >= std::size_t(at - trims.passages.begin())) ++c;
        trims.passages.insert(at, trim);
        ++chosen;
    }
    if (chosen == 0) return std::nullopt;
    return trims;
}

}  // namespace tarvello::AudioExporter
