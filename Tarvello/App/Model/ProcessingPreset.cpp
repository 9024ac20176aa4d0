/*
 * Converts a ProcessingPreset to its stored JSON record and back. Encoding writes the plain
 * members unconditionally and the optional ones only when set. Decoding checks the record's shape
 * first, then reads member by member, passing down a path that is extended by each key. Option
 * names go through both ways as plain strings; mapping them to real options is left to
 * ProcessingSettings::apply.
 */
#include "Tarvello/App/Model/ProcessingPreset.h"

#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

using namespace RecordDecoding;

nlohmann::ordered_json encodeProcessingPreset(const ProcessingPreset& preset) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = preset.id;
    out["name"] = preset.name;
    out["video"] = preset.video;
    out["audioFormat"] = preset.audioFormat;
    out["bitrate"] = preset.bitrate;
    out["sampleRate"] = preset.sampleRate;
    out["loudness"] = preset.loudness;
    out["customLUFSText"] = preset.customLUFSText;
    out["customTruePeakText"] = preset.customTruePeakText;
    out["customUsesRMS"] = preset.customUsesRMS;
    if (preset.bitDepth) out["bitDepth"] = *preset.bitDepth;
    if (preset.insertsWorkspace) out["insertsWorkspace"] = encodeInsertsWorkspace(*preset.insertsWorkspace);
    if (preset.inserts) {
        const auto chain = encodeInsertsConfig(*preset.inserts);
        out["inserts"] = chain;
        // Earlier versions read the chain only under this key.
        out["insert"] = chain;
    }
    return out;
}

ProcessingPreset decodeProcessingPreset(const nlohmann::json& coded, const std::string& path) {
    // Comes first, so that a record that is not an object fails before a member is looked up in
    // it.
    requireObject(coded, path);
    ProcessingPreset preset;
    // Decoding the same record without an id twice gives two different ids, so the result has to
    // be stored for its identity to last.
    if (const json* id = optionalMember(coded, "id"))
        preset.id = readUUID(*id, join(path, "id"));
    else
        preset.id = makeUUIDString();
    auto text = [&](std::string_view key) { return readString(member(coded, key, path), join(path, key)); };
    preset.name = text("name");
    preset.video = text("video");
    preset.audioFormat = text("audioFormat");
    preset.bitrate = readInt64(member(coded, "bitrate", path), join(path, "bitrate"));
    preset.sampleRate = text("sampleRate");
    preset.loudness = text("loudness");
    preset.customLUFSText = text("customLUFSText");
    preset.customTruePeakText = text("customTruePeakText");
    preset.customUsesRMS = readBool(member(coded, "customUsesRMS", path), join(path, "customUsesRMS"));
    if (const json* depth = optionalMember(coded, "bitDepth")) preset.bitDepth = readString(*depth, join(path, "bitDepth"));
    if (const json* workspace = optionalMember(coded, "insertsWorkspace"))
        preset.insertsWorkspace = decodeInsertsWorkspace(*workspace, join(path, "insertsWorkspace"));
    // The newer key wins when both are present; "insert" is looked at only when "inserts" is
    // absent.
    if (const json* chain = optionalMember(coded, "inserts")) {
        preset.inserts = decodeInsertsConfig(*chain, join(path, "inserts"));
    } else if (const json* legacy = optionalMember(coded, "insert")) {
        preset.inserts = decodeInsertsConfig(*legacy, join(path, "insert"));
    }
    return preset;
}

}  // namespace tarvello
