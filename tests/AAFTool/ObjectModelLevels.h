#pragma once

// What the AAF object model plays of a composition that deep_nest_fixtures.py
// describes (and writes with pyaaf2): the level at a place of a track, worked
// out from the description alone, as the model defines it. A sequence places
// its components one after another, a transition moving what follows it earlier
// by its length, where its two neighbours overlap: the outgoing one falls as the
// incoming one rises, in amplitude (linear) or in power (the root of the line).
// A clip plays its source from its start, through its own fades, under its own
// level line; a clip of a composition plays what that composition's track plays
// at its place, and nothing past its end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello::testing::objectModel {

// One component of a sequence, as described.
struct Component {
    enum class Kind { clip, fill, dissolve } kind = Kind::fill;
    double length = 0;
    bool power = false;  // a dissolve's curve
    std::string source;  // a clip's medium or composition
    double start = 0;
    struct Fade {
        double length = 0;
        bool power = false;
    } fadeIn, fadeOut;
    std::vector<std::pair<double, double>> gain;  // a level line's points, straight between them
};
using Sequence = std::vector<Component>;

inline double fraction(const nlohmann::json& text) {
    const std::string s = text;
    const auto slash = s.find('/');
    return slash == std::string::npos ? std::stod(s) : std::stod(s.substr(0, slash)) / std::stod(s.substr(slash + 1));
}

inline Sequence sequenceOf(const nlohmann::json& components) {
    Sequence sequence;
    for (const auto& c : components) {
        Component made;
        made.length = c["length"].get<double>();
        if (c["kind"] == "dissolve") {
            made.kind = Component::Kind::dissolve;
            made.power = c["curve"] == "power";
        } else if (c["kind"] == "clip") {
            made.kind = Component::Kind::clip;
            made.source = c["source"];
            made.start = c["start"].get<double>();
            for (const auto& [key, fade] : {std::pair{"fadeIn", &made.fadeIn}, std::pair{"fadeOut", &made.fadeOut}})
                if (c.contains(key)) *fade = {c[key][0].get<double>(), c[key][1] == "power"};
            if (c.contains("gain"))
                for (const auto& point : c["gain"]) made.gain.emplace_back(fraction(point[0]), fraction(point[1]));
        }
        sequence.push_back(std::move(made));
    }
    return sequence;
}

class Composition {
public:
    Composition(const nlohmann::json& media, const nlohmann::json& mobs) {
        for (const auto& [name, level] : media.items()) media_[name] = level.get<double>();
        for (const auto& [name, components] : mobs.items()) mobs_[name] = sequenceOf(components);
    }

    // The level of a sequence of components at a place (frames from its start).
    double sequence(const Sequence& components, double at, int depth = 0) const {
        if (depth > 64) return 0;
        double level = 0, position = 0;
        const std::size_t count = components.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Component& c = components[i];
            if (c.kind == Component::Kind::dissolve) {
                position -= c.length;
                continue;
            }
            const double start = position, end = start + c.length;
            position = end;
            if (at < start || at >= end || c.kind == Component::Kind::fill) continue;
            double weight = 1;
            if (i > 0 && components[i - 1].kind == Component::Kind::dissolve) {
                const Component& t = components[i - 1];
                if (at < start + t.length) weight *= side(t.power, (at - start) / t.length);
            }
            if (i + 1 < count && components[i + 1].kind == Component::Kind::dissolve) {
                const Component& t = components[i + 1];
                if (at >= end - t.length) weight *= side(t.power, (end - at) / t.length);
            }
            level += weight * clip(c, at - start, depth);
        }
        return level;
    }

    // Where what a sequence plays cuts from one medium, or one place in it, to another (frames
    // from its start): where a clip of media ends or starts and no other plays on from there.
    // With media of steady levels a cut need not step the level, but a render softens it still.
    std::vector<double> cuts(const Sequence& components) const {
        std::vector<Piece> pieces;
        piecesOf(components, -1e18, 1e18, 0, pieces, 0);
        std::vector<double> found;
        auto continues = [&](const Piece& a, const Piece& b) {
            return a.medium == b.medium && std::abs(a.end - b.start) < 1e-9 && std::abs(a.source + (a.end - a.start) - b.source) < 1e-9;
        };
        for (const Piece& a : pieces) {
            if (std::none_of(pieces.begin(), pieces.end(), [&](const Piece& b) { return continues(a, b); })) found.push_back(a.end);
            if (std::none_of(pieces.begin(), pieces.end(), [&](const Piece& b) { return continues(b, a); })) found.push_back(a.start);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

    // Where a sequence's sound ends (frames).
    static double end(const Sequence& components) {
        double position = 0;
        for (const Component& c : components) position += (c.kind == Component::Kind::dissolve ? -1 : 1) * c.length;
        return position;
    }

private:
    // A stretch of one medium a track plays: where (frames on the track) and from where in it.
    struct Piece {
        double start, end;
        std::string medium;
        double source;
    };
    // The media a sequence plays from `from` to `to` of its own time, placed `shift` later.
    void piecesOf(const Sequence& components, double from, double to, double shift, std::vector<Piece>& into, int depth) const {
        if (depth > 64) return;
        double position = 0;
        for (const Component& c : components) {
            if (c.kind == Component::Kind::dissolve) {
                position -= c.length;
                continue;
            }
            const double start = position, end = start + c.length;
            position = end;
            const double over = std::max(start, from), until = std::min(end, to);
            if (c.kind != Component::Kind::clip || until <= over) continue;
            if (media_.contains(c.source)) into.push_back({over + shift, until + shift, c.source, c.start + over - start});
            else if (const auto inner = mobs_.find(c.source); inner != mobs_.end())
                piecesOf(inner->second, c.start + over - start, c.start + until - start, shift + start - c.start, into, depth + 1);
        }
    }

    // A dissolve's or a fade's side at a place of its width, 0 at silence, 1 at full level.
    static double side(bool power, double x) {
        x = std::clamp(x, 0.0, 1.0);
        return power ? std::sqrt(x) : x;
    }

    double clip(const Component& c, double into, int depth) const {
        double gain = 1;
        if (c.fadeIn.length > 0 && into < c.fadeIn.length) gain *= side(c.fadeIn.power, into / c.fadeIn.length);
        if (c.fadeOut.length > 0 && into > c.length - c.fadeOut.length)
            gain *= side(c.fadeOut.power, (c.length - into) / c.fadeOut.length);
        if (!c.gain.empty()) gain *= line(c.gain, into / c.length);
        if (const auto medium = media_.find(c.source); medium != media_.end()) return gain * medium->second;
        const auto inner = mobs_.find(c.source);
        return inner == mobs_.end() ? 0 : gain * sequence(inner->second, c.start + into, depth + 1);
    }

    static double line(const std::vector<std::pair<double, double>>& points, double x) {
        if (points.size() < 2) return points.front().second;
        // The first point at or after the place, found by halves: lines of a thousand points are read often.
        const auto after = std::lower_bound(points.begin() + 1, points.end() - 1, x, [](const auto& p, double v) { return p.first < v; });
        const auto [a, from] = *(after - 1);
        const auto [b, to] = *after;
        return from + (to - from) * (b > a ? std::clamp((x - a) / (b - a), 0.0, 1.0) : 1);
    }

    std::map<std::string, double> media_;
    std::map<std::string, Sequence> mobs_;
};

// The descriptions the script wrote beside its files.
inline nlohmann::json descriptions(const std::filesystem::path& folder) {
    std::ifstream in(folder / "deep-nests.json");
    return nlohmann::json::parse(in, nullptr, false);
}

// How far a render's left channel strays from a level (of a frame, 25 to the
// second, 48 kHz samples), in dB, from `from` to `end` (samples): the worst place.
// A mono clip is heard at the render's centre, `centre` of its level. Beside a
// step of the level (a cut, a clip's edge), the few milliseconds a render softens
// against a click are not weighed; near silence the difference itself is, a
// thousandth of full scale counting as 1 dB.
struct Deviation {
    double worst = 0;
    std::int64_t at = -1;
    double heard = 0, expected = 0;
};
// `cuts` (frames of the track, the render starting at `renderStart`) are softened too.
template <class Level>
Deviation deviation(const std::vector<float>& left, double centre, const Level& level, std::int64_t from, std::int64_t end,
                    const std::vector<double>& cuts = {}, double renderStart = 0) {
    constexpr double frameSamples = 48000.0 / 25, edge = 480 / frameSamples;
    Deviation d;
    for (std::int64_t n = std::max<std::int64_t>(from, 0); n < end && n < static_cast<std::int64_t>(left.size()); ++n) {
        const double frame = static_cast<double>(n) / frameSamples;
        const double before = level(frame - edge), after = level(frame + edge);
        if (std::abs(before - after) > 0.1 * std::max(before, after)) continue;
        const auto cut = std::lower_bound(cuts.begin(), cuts.end(), renderStart + frame - edge);
        if (cut != cuts.end() && *cut <= renderStart + frame + edge) continue;
        const double expected = level(frame), heard = left[static_cast<std::size_t>(n)] / centre;
        const double error = expected < 1e-3 ? std::abs(heard - expected) * 1000
                                             : std::abs(20 * std::log10(std::max(std::abs(heard), 1e-12) / expected));
        if (error > d.worst) d = {error, n, heard, expected};
    }
    return d;
}

}  // namespace tarvello::testing::objectModel
