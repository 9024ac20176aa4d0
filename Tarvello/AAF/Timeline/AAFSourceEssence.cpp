/*
 * Converts source essences and their recording metadata to JSON and back, with both directions
 * using the same keys. Decoding goes through explicit functions that pass the coding path along
 * with each field. Metadata is handled by looping over two parallel tables, the essence field by
 * field.
 */
#include "Tarvello/AAF/Timeline/AAFSourceEssence.h"

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {
namespace {

// The six metadata fields with their keys, in their order.
constexpr std::optional<std::string> AAFSourceMetadata::*metadataFields[] = {
    &AAFSourceMetadata::scene,        &AAFSourceMetadata::take,       &AAFSourceMetadata::tape,
    &AAFSourceMetadata::beschreibung, &AAFSourceMetadata::originator, &AAFSourceMetadata::aufnahmedatum,
};
// Paired with metadataFields by index, and the loops take their length from that table, so a new
// field needs an entry in both at the same place. The struct's istLeer and hash list name the
// fields separately.
constexpr const char* metadataKeys[] = {"scene", "take", "tape", "beschreibung", "originator", "aufnahmedatum"};

}  // namespace

void to_json(nlohmann::json& json, const AAFSourceMetadata& metadata) {
    // Starting from an object makes metadata with no value set come out as an object, not as null.
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 0; i < std::size(metadataFields); ++i)
        AAFCoding::putOptional(out, metadataKeys[i], metadata.*metadataFields[i]);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFSourceEssence& essence) {
    using namespace AAFCoding;
    // These four are written unconditionally, and they are the ones decodeAAFSourceEssence reads
    // with decodeRequired.
    nlohmann::json out = nlohmann::json{{"id", essence.id},
                          {"embedded", essence.embedded},
                          {"sampleRate", essence.sampleRate},
                          {"channelCount", essence.channelCount}};
    putOptional(out, "mobID", essence.mobID);
    putOptional(out, "sourceName", essence.sourceName);
    // The path needs the URL form that decodeTimelineURL reads back, so it is encoded here by
    // hand.
    if (essence.fileURL) out["fileURL"] = encodeTimelineURL(*essence.fileURL);
    putOptional(out, "bitDepth", essence.bitDepth);
    putOptional(out, "codec", essence.codec);
    putOptional(out, "originalPath", essence.originalPath);
    putOptional(out, "metadata", essence.metadata);
    json = std::move(out);
}

AAFSourceMetadata decodeAAFSourceMetadata(const nlohmann::json& coded, const std::string& path) {
    RecordDecoding::requireObject(coded, path);
    AAFSourceMetadata metadata;
    for (std::size_t i = 0; i < std::size(metadataFields); ++i)
        metadata.*metadataFields[i] =
            AAFCoding::decodeOptional<std::string>(coded, metadataKeys[i], path, AAFCoding::readString);
    return metadata;
}

// Ranges are not checked here: refusing a channelCount of 0, for example, is left to
// AAFRawTimelineValidation::validate. The struct's defaults for sampleRate and channelCount never
// stand in for a field, since both are required.
AAFSourceEssence decodeAAFSourceEssence(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFSourceEssence essence;
    essence.id = decodeRequired(coded, "id", path, readString);
    essence.mobID = decodeOptional<std::string>(coded, "mobID", path, readString);
    essence.sourceName = decodeOptional<std::string>(coded, "sourceName", path, readString);
    essence.fileURL = decodeOptional<std::filesystem::path>(coded, "fileURL", path, decodeTimelineURL);
    essence.embedded = decodeRequired(coded, "embedded", path, readBool);
    essence.sampleRate = decodeRequired(coded, "sampleRate", path, decodeAAFRational);
    essence.channelCount = decodeRequired(coded, "channelCount", path, readInt64);
    essence.bitDepth = decodeOptional<std::int64_t>(coded, "bitDepth", path, readInt64);
    essence.codec = decodeOptional<std::string>(coded, "codec", path, readString);
    essence.originalPath = decodeOptional<std::string>(coded, "originalPath", path, readString);
    essence.metadata = decodeOptional<AAFSourceMetadata>(coded, "metadata", path, decodeAAFSourceMetadata);
    return essence;
}

}  // namespace tarvello
