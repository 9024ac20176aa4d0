/*
 * Reads and writes the JSON manifests that describe the bundled models. load() finds the file
 * through LocalIntelligenceResources::find(), parses it and lets from_json() fill the record; any
 * failure on the way becomes an empty optional. The two named accessors keep their first result
 * for the life of the program, and modelFingerprintOf() shortens a manifest to a text tag.
 */
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceModelManifest.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"

namespace tarvello {

namespace {

// These words must match the ones from_json() accepts, or a written manifest could not be read
// back.
std::string shippingModeText(LocalIntelligenceModelManifest::ShippingMode mode) {
    return mode == LocalIntelligenceModelManifest::ShippingMode::active ? "active" : "shadow";
}

}  // namespace

// The JSON library finds this and from_json() by name and argument type, so both stay in the
// namespace of the manifest type. The keys must be the same in both.
void to_json(nlohmann::json& json, const LocalIntelligenceModelManifest& manifest) {
    json = {{"id", manifest.id},
            {"resourceName", manifest.resourceName},
            {"upstreamProject", manifest.upstreamProject},
            {"upstreamRevision", manifest.upstreamRevision},
            {"modelVariant", manifest.modelVariant},
            {"sha256", manifest.sha256},
            {"license", manifest.license},
            {"shippingMode", shippingModeText(manifest.shippingMode)},
            {"validationCorpusVersion", manifest.validationCorpusVersion}};
}

void from_json(const nlohmann::json& json, LocalIntelligenceModelManifest& manifest) {
    // at() and get<std::string>() throw on a missing key or a value that is not text.
    json.at("id").get_to(manifest.id);
    json.at("resourceName").get_to(manifest.resourceName);
    json.at("upstreamProject").get_to(manifest.upstreamProject);
    json.at("upstreamRevision").get_to(manifest.upstreamRevision);
    json.at("modelVariant").get_to(manifest.modelVariant);
    json.at("sha256").get_to(manifest.sha256);
    json.at("license").get_to(manifest.license);
    json.at("validationCorpusVersion").get_to(manifest.validationCorpusVersion);
    // The match is exact, so "Active" is refused like any unknown word. The fields above are
    // already filled by then, so a caller that catches the exception holds a partly read manifest;
    // load() returns none of it.
    const auto mode = json.at("shippingMode").get<std::string>();
    if (mode == "active") manifest.shippingMode = LocalIntelligenceModelManifest::ShippingMode::active;
    else if (mode == "shadow") manifest.shippingMode = LocalIntelligenceModelManifest::ShippingMode::shadow;
    else throw nlohmann::json::type_error::create(302, "unknown shipping mode", &json);
}

std::optional<std::filesystem::path> LocalIntelligenceResources::find(const std::filesystem::path& resources,
                                                                      std::string_view name,
                                                                      std::string_view extension) {
    const std::string file = std::string(name) + "." + std::string(extension);
    std::error_code error;
    // The model folder is tried before the resource root, so a file there hides one of the same
    // name in the root. With the error code, a path that cannot be examined counts as absent
    // instead of throwing.
    for (const auto& candidate : {resources / folder / file, resources / file})
        if (std::filesystem::exists(candidate, error)) return candidate;
    return std::nullopt;
}

std::optional<LocalIntelligenceModelManifest> LocalIntelligenceModelManifest::load(
    std::string_view resourceName, const std::filesystem::path& resources) {
    const auto path = LocalIntelligenceResources::find(resources, resourceName, "json");
    if (!path) return std::nullopt;
    std::ifstream stream(*path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::stringstream text;
    text << stream.rdbuf();
    // This catches read errors only. An empty file gets past it and fails in parse() below, with
    // the same empty result.
    if (stream.bad()) return std::nullopt;
    // Covers malformed JSON, missing keys, values of the wrong type and an unknown shipping mode
    // alike; callers cannot tell them apart from a missing file.
    try {
        return nlohmann::json::parse(text.str()).get<LocalIntelligenceModelManifest>();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LocalIntelligenceModelManifest> LocalIntelligenceModelManifest::load(std::string_view resourceName) {
    return load(resourceName, Bundle::resourceDirectory());
}

const std::optional<LocalIntelligenceModelManifest>& LocalIntelligenceModelManifest::efficientATMN04() {
    // Loaded on the first call, and a failure is kept too: a manifest that appears later is not
    // picked up while the program runs. The returned reference stays valid throughout.
    static const auto manifest = load(LocalIntelligenceResources::audioModelManifest);
    return manifest;
}

const std::optional<LocalIntelligenceModelManifest>& LocalIntelligenceModelManifest::visionSlateOCR() {
    static const auto manifest = load(LocalIntelligenceResources::slateManifest);
    return manifest;
}

std::string modelFingerprintOf(const std::optional<LocalIntelligenceModelManifest>& manifest) {
    if (!manifest) return "none";
    // Variant "a" with a digest starting 0123456789abcdef gives "a-0123456789ab". A digest shorter
    // than 12 characters is used whole.
    return manifest->modelVariant + "-" + manifest->sha256.substr(0, 12);
}

}  // namespace tarvello
