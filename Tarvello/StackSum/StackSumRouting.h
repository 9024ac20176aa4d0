#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// Where a stem sum's insert chain and loudness stage act: on the main track
// alone (true) or on the whole mix (false).
struct StackSumRouting {
    bool effectsMainOnly = false;
    bool loudnessMainOnly = false;
    friend bool operator==(const StackSumRouting&, const StackSumRouting&) = default;
};

// Both keys written, "effectsMainOnly" first; both required when read (no
// defaults). Reading throws PlanDecodingError.
nlohmann::ordered_json encodeStackSumRouting(const StackSumRouting& routing);
StackSumRouting decodeStackSumRouting(const nlohmann::json& coded);

class Defaults;
// The routing a job without one of its own renders with: "routing.effectsMainOnly"
// and "routing.loudnessMainOnly" as they stand now, false when missing.
StackSumRouting persistedStackSumRouting(const Defaults& defaults);
StackSumRouting persistedStackSumRouting();

}  // namespace tarvello
