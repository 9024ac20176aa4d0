#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFHashing.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// Recording metadata that came with a source (broadcast-wave and iXML).
struct AAFSourceMetadata {
    std::optional<std::string> scene;
    std::optional<std::string> take;
    std::optional<std::string> tape;
    std::optional<std::string> beschreibung;
    std::optional<std::string> originator;
    std::optional<std::string> aufnahmedatum;

    bool istLeer() const { return !scene && !take && !tape && !beschreibung && !originator && !aufnahmedatum; }

    friend bool operator==(const AAFSourceMetadata&, const AAFSourceMetadata&) = default;
};

// One piece of audio media that clip events play; source positions count
// samples at its sample rate.
struct AAFSourceEssence {
    std::string id;
    std::optional<std::string> mobID;
    std::optional<std::string> sourceName;
    // Written as a file URL; absent when no file is known.
    std::optional<std::filesystem::path> fileURL;
    bool embedded = false;
    AAFRational sampleRate{48000};
    std::int64_t channelCount = 1;
    std::optional<std::int64_t> bitDepth;
    std::optional<std::string> codec;
    std::optional<std::string> originalPath;
    std::optional<AAFSourceMetadata> metadata;

    friend bool operator==(const AAFSourceEssence&, const AAFSourceEssence&) = default;
};

void to_json(nlohmann::json& json, const AAFSourceMetadata& metadata);
void to_json(nlohmann::json& json, const AAFSourceEssence& essence);
AAFSourceMetadata decodeAAFSourceMetadata(const nlohmann::json& json, const std::string& codingPath);
AAFSourceEssence decodeAAFSourceEssence(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFSourceMetadata, v.scene, v.take, v.tape, v.beschreibung, v.originator, v.aufnahmedatum);
TARVELLO_AAF_HASH(tarvello::AAFSourceEssence, v.id, v.mobID, v.sourceName, v.fileURL, v.embedded, v.sampleRate,
                  v.channelCount, v.bitDepth, v.codec, v.originalPath, v.metadata);
