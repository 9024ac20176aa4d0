#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/Foundation/Output/AAFExportVerification.h"

namespace tarvello::AAFExportVerification {

void to_json(nlohmann::json& json, const Summary& summary);
Summary decodeSummary(const nlohmann::json& json);

// One channel event the written file must hold.
struct EventKey {
    AAFRational start;
    AAFRational duration;
    std::vector<std::string> origins;
    std::int64_t channel = 0;
    friend bool operator==(const EventKey&, const EventKey&) = default;
    // Any strict order will do: keys are looked up, never listed.
    friend bool operator<(const EventKey& a, const EventKey& b) {
        auto tie = [](const EventKey& k) {
            return std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              const std::vector<std::string>&, std::int64_t>(
                k.start.numerator(), k.start.denominator(), k.duration.numerator(), k.duration.denominator(),
                k.origins, k.channel);
        };
        return tie(a) < tie(b);
    }
};

struct ExpectedSide {
    AAFExportDocument::Clip clip;
    std::string mediaID;
    std::int64_t sourceStart = 0;
    std::optional<AAFChannelRole> role;
};

// The reader keys its digests by file mob; the comparison by essence.
std::map<std::string, std::string> digestsByEssence(const AAFTimeline& timeline,
                                                    const std::map<std::string, std::string>& digestsByMob);

// Whether the read-back timeline carries exactly what the plan asked for.
// Throws Failure at the first difference, or AAFExportCoordinates::Failure
// when a source offset cannot be represented.
Summary compare(const AAFExportDocument& document, const AAFTimeline& timeline,
                const std::map<std::string, std::string>& mediaDigests);

}  // namespace tarvello::AAFExportVerification
