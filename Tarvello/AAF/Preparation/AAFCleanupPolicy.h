#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

class Defaults;

// Which automatic cleanups an import applies, and their limits.
struct AAFCleanupPolicy {
    enum class Disposition { off, mute, remove };
    enum class ChannelMode { stereo, mono };
    enum class Metric { rms, lsb };

    Disposition duplicates = Disposition::off;
    ChannelMode channelMode = ChannelMode::stereo;
    Metric metric = Metric::rms;
    double rmsThresholdDBFS = -80.0;
    std::int64_t lsbMaximumCounts = 4;
    bool gainMatching = true;
    Disposition silence = Disposition::off;
    double silencePeakThresholdDBFS = -100.0;
    Disposition mixdowns = Disposition::off;
    std::vector<std::string> mixdownPatterns = defaultMixdownPatterns();
    bool applyToStems = false;

    static std::vector<std::string> defaultMixdownPatterns();
    // From the "aafCleanup.*" settings; a value absent or out of range gives
    // that field's default alone.
    static AAFCleanupPolicy fromDefaults(const Defaults& defaults);
    // Pieces split at commas and line breaks, trimmed and lowercased; nothing
    // left gives the default list.
    static std::vector<std::string> parseMixdownPatterns(std::string_view text);

    bool isActive() const {
        return duplicates != Disposition::off || silence != Disposition::off || mixdowns != Disposition::off;
    }

    friend bool operator==(const AAFCleanupPolicy&, const AAFCleanupPolicy&) = default;
};

std::string_view rawValue(AAFCleanupPolicy::Disposition disposition);
std::string_view rawValue(AAFCleanupPolicy::ChannelMode mode);
std::string_view rawValue(AAFCleanupPolicy::Metric metric);
AAFCleanupPolicy::Disposition decodeAAFCleanupDisposition(const nlohmann::json& json, const std::string& codingPath);

void to_json(nlohmann::json& json, const AAFCleanupPolicy& policy);
AAFCleanupPolicy decodeAAFCleanupPolicy(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello
