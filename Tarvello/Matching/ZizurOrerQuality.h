#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// How carefully a music bed is fitted to a picture. Coded as its raw value.
enum class ZizurOrerQuality { fast, precise };

std::string_view rawValue(ZizurOrerQuality quality);
std::optional<ZizurOrerQuality> zizurOrerQualityFromRawValue(std::string_view raw);

// Reading throws PlanDecodingError for anything but "fast" or "precise".
nlohmann::ordered_json encodeZizurOrerQuality(ZizurOrerQuality quality);
ZizurOrerQuality decodeZizurOrerQuality(const nlohmann::json& coded);

}  // namespace tarvello
