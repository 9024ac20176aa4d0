/*
 * Builds the cleanup policy from two sources and writes it back to one of them. User settings are
 * read leniently: an unusable value leaves that field at its default and the rest still count.
 * Saved JSON is read field by field through the checked coding helpers instead. Both directions of
 * the JSON form share the name tables at the top, so an enum value is stored as text and does not
 * depend on its position in the enum.
 */
#include "Tarvello/AAF/Preparation/AAFCleanupPolicy.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {

namespace {

// Used for writing by rawValue and for reading by readEnum. A new enumerator needs a row here and
// a larger array size, and changing a text makes JSON saved with the old one unreadable.
constexpr RecordDecoding::RawValues<AAFCleanupPolicy::Disposition, 3> kDispositions{{
    {AAFCleanupPolicy::Disposition::off, "off"},
    {AAFCleanupPolicy::Disposition::mute, "mute"},
    {AAFCleanupPolicy::Disposition::remove, "remove"},
}};
constexpr RecordDecoding::RawValues<AAFCleanupPolicy::ChannelMode, 2> kChannelModes{{
    {AAFCleanupPolicy::ChannelMode::stereo, "stereo"},
    {AAFCleanupPolicy::ChannelMode::mono, "mono"},
}};
constexpr RecordDecoding::RawValues<AAFCleanupPolicy::Metric, 2> kMetrics{{
    {AAFCleanupPolicy::Metric::rms, "rms"},
    {AAFCleanupPolicy::Metric::lsb, "lsb"},
}};

// An absent setting and an unknown text both end at off, so a misspelt value cannot switch a
// cleanup on.
AAFCleanupPolicy::Disposition storedDisposition(const Defaults& defaults, std::string_view key) {
    const auto value = defaults.string(key);
    if (value == "mute") return AAFCleanupPolicy::Disposition::mute;
    if (value == "remove") return AAFCleanupPolicy::Disposition::remove;
    return AAFCleanupPolicy::Disposition::off;
}

double storedLevel(const Defaults& defaults, std::string_view key, double fallback) {
    // Presence is tested first so that an absent key yields the fallback instead of whatever
    // doubleValue gives for it.
    if (!defaults.object(key)) return fallback;
    const double value = defaults.doubleValue(key);
    // Levels are accepted from -200 to 0 inclusive. A stored 3 is replaced by the fallback, not
    // clamped to 0.
    return std::isfinite(value) && value >= -200 && value <= 0 ? value : fallback;
}

// Covers the Unicode line and paragraph separators and the next-line control as well as the ASCII
// breaks. CR and LF each count, so a CRLF yields an empty piece, which take then drops.
bool isPatternBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == U',';
}

}  // namespace

std::vector<std::string> AAFCleanupPolicy::defaultMixdownPatterns() {
    return {"mix l", "mix r", "mix_l", "mix_r", "mixl", "mixr", "mixdown"};
}

std::vector<std::string> AAFCleanupPolicy::parseMixdownPatterns(std::string_view text) {
    std::vector<std::string> patterns;
    std::u32string piece;
    // Ends the current piece. Spaces at both ends go but those inside stay, because patterns such
    // as "mix l" contain one. Text "Mix L, ,MIXDOWN" gives "mix l" and "mixdown"; the blank middle
    // piece adds nothing.
    auto take = [&] {
        std::size_t first = 0;
        std::size_t last = piece.size();
        while (first < last && unicode::isHorizontalSpace(piece[first])) ++first;
        while (last > first && unicode::isHorizontalSpace(piece[last - 1])) --last;
        if (last > first)
            patterns.push_back(unicode::lowercased(unicode::utf8(std::u32string_view(piece).substr(first, last - first))));
        piece.clear();
    };
    // Works on code points, not bytes, so a separator encoded in several UTF-8 bytes is recognised
    // whole.
    for (char32_t c : unicode::scalars(text)) {
        if (isPatternBreak(c))
            take();
        else
            piece.push_back(c);
    }
    // The last piece has no separator after it and would be lost without this call.
    take();
    return patterns.empty() ? defaultMixdownPatterns() : patterns;
}

AAFCleanupPolicy AAFCleanupPolicy::fromDefaults(const Defaults& defaults) {
    AAFCleanupPolicy policy;
    policy.duplicates = storedDisposition(defaults, "aafCleanup.duplicates");
    policy.silence = storedDisposition(defaults, "aafCleanup.silence");
    policy.mixdowns = storedDisposition(defaults, "aafCleanup.mixdowns");
    // The mode and the metric start at stereo and rms, so just the other value has to be
    // recognised; other texts change nothing.
    if (defaults.string("aafCleanup.channelMode") == "mono") policy.channelMode = ChannelMode::mono;
    if (defaults.string("aafCleanup.metric") == "lsb") policy.metric = Metric::lsb;
    policy.rmsThresholdDBFS = storedLevel(defaults, "aafCleanup.rmsThresholdDBFS", -80.0);
    if (defaults.object("aafCleanup.lsbMaximumCounts")) {
        const std::int64_t counts = defaults.integer("aafCleanup.lsbMaximumCounts");
        // A count of 0 or of 1,000,001 is ignored and the default of 4 stays.
        if (counts >= 1 && counts <= 1'000'000) policy.lsbMaximumCounts = counts;
    }
    // This flag defaults to true, so an absent key must be told apart from a stored false.
    if (defaults.object("aafCleanup.gainMatching")) policy.gainMatching = defaults.boolean("aafCleanup.gainMatching");
    // The setting's key ends in silencePeakDBFS, while the JSON field is silencePeakThresholdDBFS;
    // the two names are not interchangeable.
    policy.silencePeakThresholdDBFS = storedLevel(defaults, "aafCleanup.silencePeakDBFS", -100.0);
    // A stored text that holds nothing but commas still yields the default patterns, through
    // parseMixdownPatterns.
    if (const auto patterns = defaults.string("aafCleanup.mixdownPatterns"))
        policy.mixdownPatterns = parseMixdownPatterns(*patterns);
    policy.applyToStems = defaults.boolean("aafCleanup.applyToStems");
    return policy;
}

std::string_view rawValue(AAFCleanupPolicy::Disposition disposition) {
    return RecordDecoding::rawValueIn(kDispositions, disposition);
}
std::string_view rawValue(AAFCleanupPolicy::ChannelMode mode) { return RecordDecoding::rawValueIn(kChannelModes, mode); }
std::string_view rawValue(AAFCleanupPolicy::Metric metric) { return RecordDecoding::rawValueIn(kMetrics, metric); }

AAFCleanupPolicy::Disposition decodeAAFCleanupDisposition(const nlohmann::json& coded, const std::string& path) {
    return AAFCoding::readEnum(coded, path, kDispositions, "AAFCleanupPolicy.Disposition");
}

void to_json(nlohmann::json& json, const AAFCleanupPolicy& policy) {
    json = nlohmann::json::object();
    json["duplicates"] = rawValue(policy.duplicates);
    json["channelMode"] = rawValue(policy.channelMode);
    json["metric"] = rawValue(policy.metric);
    AAFCoding::putDouble(json, "rmsThresholdDBFS", policy.rmsThresholdDBFS);
    json["lsbMaximumCounts"] = policy.lsbMaximumCounts;
    json["gainMatching"] = policy.gainMatching;
    json["silence"] = rawValue(policy.silence);
    AAFCoding::putDouble(json, "silencePeakThresholdDBFS", policy.silencePeakThresholdDBFS);
    json["mixdowns"] = rawValue(policy.mixdowns);
    json["mixdownPatterns"] = policy.mixdownPatterns;
    json["applyToStems"] = policy.applyToStems;
}

// The fields are read one after another into a policy that starts with defaults, and the policy is
// returned after the last one succeeds, so a failure that throws leaves the caller without a
// half-read policy.
AAFCleanupPolicy decodeAAFCleanupPolicy(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFCleanupPolicy policy;
    policy.duplicates = decodeRequired(coded, "duplicates", path, decodeAAFCleanupDisposition);
    policy.channelMode = decodeRequired(coded, "channelMode", path, [](const nlohmann::json& v, const std::string& p) {
        return readEnum(v, p, kChannelModes, "AAFCleanupPolicy.ChannelMode");
    });
    policy.metric = decodeRequired(coded, "metric", path, [](const nlohmann::json& v, const std::string& p) {
        return readEnum(v, p, kMetrics, "AAFCleanupPolicy.Metric");
    });
    policy.rmsThresholdDBFS = decodeRequired(coded, "rmsThresholdDBFS", path, AAFCoding::readDouble);
    policy.lsbMaximumCounts = decodeRequired(coded, "lsbMaximumCounts", path, AAFCoding::readInt64);
    policy.gainMatching = decodeRequired(coded, "gainMatching", path, AAFCoding::readBool);
    policy.silence = decodeRequired(coded, "silence", path, decodeAAFCleanupDisposition);
    policy.silencePeakThresholdDBFS = decodeRequired(coded, "silencePeakThresholdDBFS", path, AAFCoding::readDouble);
    policy.mixdowns = decodeRequired(coded, "mixdowns", path, decodeAAFCleanupDisposition);
    policy.mixdownPatterns = decodeList<std::string>(RecordDecoding::presentMember(coded, "mixdownPatterns", path),
                                                     join(path, "mixdownPatterns"), AAFCoding::readString);
    policy.applyToStems = decodeRequired(coded, "applyToStems", path, AAFCoding::readBool);
    return policy;
}

}  // namespace tarvello
