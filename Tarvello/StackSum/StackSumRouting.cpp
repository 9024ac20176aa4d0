/*
 * Converts the two routing flags to and from JSON and reads them from the defaults store.
 */
#include "Tarvello/StackSum/StackSumRouting.h"

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

nlohmann::ordered_json encodeStackSumRouting(const StackSumRouting& routing) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["effectsMainOnly"] = routing.effectsMainOnly;
    out["loudnessMainOnly"] = routing.loudnessMainOnly;
    return out;
}

StackSumRouting decodeStackSumRouting(const nlohmann::json& coded) {
    using namespace RecordDecoding;
    requireObject(coded, "");
    // The braces fill the struct by position and run left to right, so this order must match the
    // field order, and effectsMainOnly is the key reported when both are bad.
    return {readBool(member(coded, "effectsMainOnly", ""), "effectsMainOnly"),
            readBool(member(coded, "loudnessMainOnly", ""), "loudnessMainOnly")};
}

StackSumRouting persistedStackSumRouting(const Defaults& defaults) {
    return {defaults.boolean("routing.effectsMainOnly"), defaults.boolean("routing.loudnessMainOnly")};
}

StackSumRouting persistedStackSumRouting() { return persistedStackSumRouting(*Defaults::standard()); }

}  // namespace tarvello
