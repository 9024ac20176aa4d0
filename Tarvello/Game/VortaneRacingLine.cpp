#include "Tarvello/Game/VortaneRacingLine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

namespace tarvello {
namespace {

std::int64_t wrap(std::int64_t i, std::int64_t m) {
    const std::int64_t r = i % m;
    return r < 0 ? r + m : r;
}

struct CacheState {
    std::mutex lock;
    // Shared so that a frame's reader takes the line without copying its points.
    std::shared_ptr<const VortaneRacingLine> cached;
    std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
    double calibration = 1.0;
    double cachedCalibration = 1.0;
    std::uint64_t calibrationStamp = std::numeric_limits<std::uint64_t>::max();
};

CacheState& cache() {
    static CacheState state;
    return state;
}

double gripFactor(double k) {
    if (k <= 0.01) return 0.88;
    if (k <= 0.02) return 0.88 - 0.02 * (k - 0.01) / 0.01;
    if (k <= 0.04) return 0.86 - 0.04 * (k - 0.02) / 0.02;
    return 0.82;
}

}  // namespace

const std::map<std::string, double>& VortaneRacingLine::calibrationTable() {
    static const std::map<std::string, double> table = {
        {"AUSTIN", 0.742},     {"BRANDSHATCH", 0.55},  {"BUDAPEST", 0.888}, {"CATALUNYA", 0.55},
        {"HOCKENHEIM", 0.94},  {"IMS", 0.55},          {"MELBOURNE", 0.55}, {"MEXICOCITY", 0.55},
        {"MONTREAL", 0.55},    {"MONZA", 0.82},        {"NORISRING", 0.55}, {"NUERBURGRING", 0.74},
        {"OSCHERSLEBEN", 0.55}, {"SAKHIR", 0.948},     {"SAOPAULO", 0.833}, {"SEPANG", 0.592},
        {"SHANGHAI", 0.862},   {"SILVERSTONE", 0.744}, {"SPA", 0.718},      {"SPIELBERG", 0.55},
        {"SUZUKA", 0.674},     {"YASMARINA", 0.969},   {"ZANDVOORT", 0.55},
    };
    return table;
}

VortaneVector VortaneRacingLine::ringPoint(std::int64_t i, const std::vector<VortaneRouteRing>& rings,
                                           const std::vector<double>& lateral, const std::vector<double>& vertical) {
    const auto k = static_cast<std::size_t>(i);
    return rings[k].center + rings[k].right * lateral[k] + rings[k].up * vertical[k];
}

std::shared_ptr<const VortaneRacingLine> VortaneRacingLine::shared() {
    const auto snapshot = VortaneTrack::current();
    const std::uint64_t g = snapshot->generation;
    CacheState& c = cache();
    std::lock_guard guard(c.lock);
    if (g != c.generation && g != c.calibrationStamp) {
        const auto& table = calibrationTable();
        const auto it = table.find(VortaneRacetrackLibrary::layoutKey(snapshot->layoutName));
        c.calibration = it == table.end() ? 1.0 : it->second;
        c.calibrationStamp = g;
    }
    if (g != c.generation || !c.cached || c.cachedCalibration != c.calibration) {
        c.cached = std::make_shared<const VortaneRacingLine>(build(*snapshot, c.calibration));
        c.generation = g;
        c.cachedCalibration = c.calibration;
    }
    return c.cached;
}

VortaneRacingLine VortaneRacingLine::current() { return *shared(); }

VortaneRacingLine VortaneRacingLine::build(const VortaneTrack::Snapshot& snapshot, double calibration) {
    VortaneRacingLine line;
    line.layoutName = snapshot.layoutName;
    const auto& rings = snapshot.rings;
    if (rings.size() < 17) return line;
    const auto m = static_cast<std::int64_t>(rings.size()) - 1;
    const auto um = static_cast<std::size_t>(m);
    const auto at = [&](std::int64_t i) { return static_cast<std::size_t>(wrap(i, m)); };

    std::vector<double> latLimit(um), vertLimit(um), lateral(um, 0.0), vertical(um, 0.0);
    for (std::size_t i = 0; i < um; ++i) {
        latLimit[i] = std::max(rings[i].halfWidth - 0.66 - 1.9, 0.0);
        vertLimit[i] = std::max(rings[i].halfHeight - 0.66 - 1.9, 0.0);
    }
    const auto point = [&](std::int64_t i) { return ringPoint(static_cast<std::int64_t>(at(i)), rings, lateral, vertical); };

    const auto guide = VortaneRacetrackLibrary::racelinePoints(snapshot.layoutName);
    if (guide && guide->size() >= 33) {
        const auto& g = *guide;
        const auto count = static_cast<std::int64_t>(g.size());
        std::int64_t h = 0;
        for (std::size_t i = 0; i < um; ++i) {
            const VortaneVector& c = rings[i].center;
            const auto dist2 = [&](std::int64_t k) {
                const auto& p = g[static_cast<std::size_t>(k)];
                return (p.x - c.x) * (p.x - c.x) + (p.z - c.z) * (p.z - c.z);
            };
            std::int64_t best = wrap(h - 6, count);
            double bestD = dist2(best);
            for (std::int64_t k = h - 6; k <= h + 60; ++k) {
                const std::int64_t idx = wrap(k, count);
                const double d = dist2(idx);
                if (d < bestD) {
                    bestD = d;
                    best = idx;
                }
            }
            if (bestD > 1600) {
                for (std::int64_t k = 0; k < count; ++k) {
                    const double d = dist2(k);
                    if (d < bestD) {
                        bestD = d;
                        best = k;
                    }
                }
            }
            h = best;
            const auto& p = g[static_cast<std::size_t>(best)];
            const VortaneVector& r = rings[i].right;
            const double rxz = std::sqrt(r.x * r.x + r.z * r.z);
            if (rxz > 1e-6)
                lateral[i] = std::clamp(((p.x - c.x) * r.x + (p.z - c.z) * r.z) / rxz, -latLimit[i], latLimit[i]);
        }
        for (int pass = 0; pass < 6; ++pass) {
            std::vector<double> next(um);
            for (std::size_t i = 0; i < um; ++i) {
                const auto ii = static_cast<std::int64_t>(i);
                next[i] = std::clamp((lateral[at(ii - 1)] + 2 * lateral[i] + lateral[at(ii + 1)]) / 4, -latLimit[i],
                                     latLimit[i]);
            }
            lateral.swap(next);
        }
    } else {
        // Each sweep reads every line point twice: they are made once a sweep, into buffers
        // kept from sweep to sweep (every entry is written before it is read).
        std::vector<double> nextLat(um), nextVert(um);
        std::vector<VortaneVector> swept(um);
        for (std::int64_t span : {16, 8, 4, 2, 1}) {
            const std::int64_t k = span > m / 4 ? m / 4 : span;
            for (int sweep = 0; sweep < 64; ++sweep) {
                for (std::size_t i = 0; i < um; ++i)
                    swept[i] = ringPoint(static_cast<std::int64_t>(i), rings, lateral, vertical);
                for (std::size_t i = 0; i < um; ++i) {
                    const auto ii = static_cast<std::int64_t>(i);
                    const VortaneVector mid = (swept[at(ii - k)] + swept[at(ii + k)]) * 0.5 - rings[i].center;
                    const double wantLat = dot(rings[i].right, mid);
                    const double wantVert = dot(rings[i].up, mid);
                    nextLat[i] = std::clamp(lateral[i] + 0.35 * (wantLat - lateral[i]), -latLimit[i], latLimit[i]);
                    nextVert[i] =
                        std::clamp(vertical[i] + 0.35 * (wantVert - vertical[i]), -vertLimit[i], vertLimit[i]);
                }
                lateral.swap(nextLat);
                vertical.swap(nextVert);
            }
        }
    }

    std::vector<double> segment(um), kappa(um), smooth(um), corner(um), speed(um);
    for (std::size_t i = 0; i < um; ++i) {
        const auto ii = static_cast<std::int64_t>(i);
        const VortaneVector a = point(ii - 1), b = point(ii), c = point(ii + 1);
        segment[i] = tarvello::length(c - b);
        const double product = tarvello::length(c - a) * tarvello::length(b - a) * tarvello::length(c - b);
        kappa[i] = product > 1e-9 ? 2 * tarvello::length(cross(b - a, c - a)) / product : 0;
    }
    const double grip = std::isnan(calibration) ? 0.55 : std::clamp(calibration, 0.55, 1.15);
    for (std::size_t i = 0; i < um; ++i) {
        const auto ii = static_cast<std::int64_t>(i);
        smooth[i] = (kappa[at(ii - 2)] + kappa[at(ii - 1)] + kappa[i] + kappa[at(ii + 1)] + kappa[at(ii + 2)]) / 5;
        corner[i] = smooth[i] <= 0.012401
                        ? topSpeed
                        : std::min(0.472 / (smooth[i] - 0.0124) * grip * gripFactor(smooth[i]), topSpeed);
        speed[i] = corner[i];
    }
    for (int round = 0; round < 2; ++round) {
        for (std::int64_t i = m - 1; i >= 0; --i)
            speed[at(i)] = std::min(speed[at(i)], std::sqrt(speed[at(i + 1)] * speed[at(i + 1)] + 134.784 * segment[at(i)]));
        for (std::int64_t i = 0; i < m; ++i)
            speed[at(i)] =
                std::min(speed[at(i)], std::sqrt(speed[at(i - 1)] * speed[at(i - 1)] + 67.392 * segment[at(i - 1)]));
    }

    line.points.reserve(um);
    line.arcLength.reserve(um);
    line.timeAtPoint.reserve(um);
    double arc = 0;
    double time = 0;
    for (std::size_t i = 0; i < um; ++i) {
        const auto ii = static_cast<std::int64_t>(i);
        Point p;
        p.position = point(ii);
        p.tangent = normalized(point(ii + 1) - p.position);
        p.lateral = lateral[i];
        p.vertical = vertical[i];
        p.curvature = kappa[i];
        p.cornerSpeed = corner[i];
        p.speed = speed[i];
        const double nextSpeed = speed[at(ii + 1)];
        if (nextSpeed < speed[i] - 0.35)
            p.state = State::brake;
        else if (speed[i] <= corner[i] + 0.35 && corner[i] < 93.80555555555556)
            p.state = State::limit;
        else
            p.state = State::accelerate;
        line.points.push_back(p);
        line.arcLength.push_back(arc);
        line.timeAtPoint.push_back(time);
        const double dt = segment[i] / std::max((speed[i] + nextSpeed) / 2, 1.0);
        arc += segment[i];
        time += dt;
    }
    line.length = arc;
    line.idealLapTime = time;
    return line;
}

std::optional<VortaneRacingLine::Point> VortaneRacingLine::point(std::int64_t index) const {
    if (points.empty()) return std::nullopt;
    return points[static_cast<std::size_t>(wrap(index, static_cast<std::int64_t>(points.size())))];
}

double VortaneRacingLine::speed(std::int64_t index) const {
    if (points.empty()) return topSpeed;
    return points[static_cast<std::size_t>(wrap(index, static_cast<std::int64_t>(points.size())))].speed;
}

double VortaneRacingLine::distance(std::int64_t from, std::int64_t to) const {
    if (points.empty() || !(length > 0)) return 0;
    const auto n = static_cast<std::int64_t>(points.size());
    double d = arcLength[static_cast<std::size_t>(wrap(to, n))] - arcLength[static_cast<std::size_t>(wrap(from, n))];
    if (d < 0) d += length;
    return d;
}

VortaneRacingLine::State VortaneRacingLine::state(std::int64_t target, std::int64_t current, double v) const {
    if (points.empty()) return State::accelerate;
    const double c = point(target)->cornerSpeed;
    const double d = std::max(distance(current, target) - 0.45 * v, 0.0);
    const double a = std::sqrt(c * c + 107.8272 * d);
    if (v > a) return State::brake;
    if (v > 0.88 * a || v >= 0.95 * c) return State::limit;
    return State::accelerate;
}

}  // namespace tarvello
