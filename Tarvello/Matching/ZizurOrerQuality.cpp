/*
 * Maps the quality to its raw text and back; the JSON coding goes through the same two functions,
 * so what is written can be read again.
 */
#include "Tarvello/Matching/ZizurOrerQuality.h"

#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

std::string_view rawValue(ZizurOrerQuality quality) { return quality == ZizurOrerQuality::fast ? "fast" : "precise"; }

std::optional<ZizurOrerQuality> zizurOrerQualityFromRawValue(std::string_view raw) {
    if (raw == "fast") return ZizurOrerQuality::fast;
    if (raw == "precise") return ZizurOrerQuality::precise;
    return std::nullopt;
}

nlohmann::ordered_json encodeZizurOrerQuality(ZizurOrerQuality quality) { return std::string(rawValue(quality)); }

ZizurOrerQuality decodeZizurOrerQuality(const nlohmann::json& coded) {
    const std::string text = RecordDecoding::readString(coded, "");
    // The match is exact, so "Fast" or an empty text gives no value and ends in the corrupted-data
    // error.
    auto quality = zizurOrerQualityFromRawValue(text);
    if (!quality)
        RecordDecoding::failCorrupted("", "Cannot initialize ZizurOrerQuality from invalid String value " + text);
    return *quality;
}

}  // namespace tarvello
