#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// The record beside an on-device model: where it came from, the SHA-256 of its
// folder, and whether its results may steer production decisions.
struct LocalIntelligenceModelManifest {
    enum class ShippingMode { shadow, active };

    std::string id;
    std::string resourceName;  // the model folder's base name, without ".mlmodelc"
    std::string upstreamProject;
    std::string upstreamRevision;
    std::string modelVariant;
    std::string sha256;
    std::string license;
    ShippingMode shippingMode = ShippingMode::shadow;
    std::string validationCorpusVersion;

    friend bool operator==(const LocalIntelligenceModelManifest&, const LocalIntelligenceModelManifest&) = default;

    // "<name>.json" in the resources' "LocalIntelligence" folder, else at their
    // top level; none when missing, unreadable or not decodable. Logs nothing.
    static std::optional<LocalIntelligenceModelManifest> load(std::string_view resourceName,
                                                              const std::filesystem::path& resources);
    static std::optional<LocalIntelligenceModelManifest> load(std::string_view resourceName);

    // The bundle's two manifests, read once per process.
    static const std::optional<LocalIntelligenceModelManifest>& efficientATMN04();
    static const std::optional<LocalIntelligenceModelManifest>& visionSlateOCR();
};

void to_json(nlohmann::json& json, const LocalIntelligenceModelManifest& manifest);
// Throws nlohmann::json::exception on a missing key, a wrong type or an unknown shipping mode.
void from_json(const nlohmann::json& json, LocalIntelligenceModelManifest& manifest);

namespace LocalIntelligenceResources {

inline constexpr std::string_view folder = "LocalIntelligence";
inline constexpr std::string_view audioModelManifest = "EfficientATMN04";
inline constexpr std::string_view slateManifest = "VisionSlateOCR";

// A resource "<name>.<extension>": in the "LocalIntelligence" folder first, then at the top level.
std::optional<std::filesystem::path> find(const std::filesystem::path& resources, std::string_view name,
                                          std::string_view extension);

}  // namespace LocalIntelligenceResources

// "<variant>-<first 12 characters of the digest as written>", "none" without a manifest.
std::string modelFingerprintOf(const std::optional<LocalIntelligenceModelManifest>& manifest);

}  // namespace tarvello
