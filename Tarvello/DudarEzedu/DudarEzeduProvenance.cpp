/*
 * Writes a provenance record as JSON and reads it back. Both directions use the same key names,
 * the same mode names and the same shift between the Unix epoch and 2001, so they have to change
 * together. Decoding goes key by key and carries the path of the current value along, so that an
 * error can name the place where the record is wrong.
 */
#include "Tarvello/DudarEzedu/DudarEzeduProvenance.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello {

namespace {

// The 11323 days from 1970-01-01 to 2001-01-01, times 86400 seconds.
constexpr double referenceDateUnixSeconds = 978307200.0;

// Keeps fractions of a second, and times before 2001 come out negative. One minute after the
// reference date gives 60.
double provenanceSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count() - referenceDateUnixSeconds;
}

// The inverse of provenanceSeconds, cut to whole clock ticks. The value has to be finite, which
// decodeProvenance checks before it calls this.
std::chrono::system_clock::time_point provenanceTime(double seconds) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds + referenceDateUnixSeconds)));
}

// Reads a required list of strings. Each element gets its own path with its index, so one wrong
// entry can be located; an empty list is accepted.
std::vector<std::string> provenanceTexts(const nlohmann::json& j, std::string_view key, const std::string& path) {
    using namespace RecordDecoding;
    const std::string listPath = join(path, key);
    const auto& list = member(j, key, path);
    requireArray(list, listPath);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(readString(list[i], join(listPath, i)));
    return out;
}

}  // namespace

double dudarEzeduReferenceDateSeconds(std::chrono::system_clock::time_point t) { return provenanceSeconds(t); }

void to_json(nlohmann::json& j, const DudarEzeduProvenance& p) {
    // Starts as an array, so a record without models is written as [] and not as null, which the
    // decoder's array check expects.
    nlohmann::json models = nlohmann::json::array();
    for (const auto& m : p.models)
        models.push_back({{"modelID", m.modelID},
                          {"version", m.version},
                          {"architectureFamily", m.architectureFamily},
                          {"weightHash", m.weightHash},
                          {"role", m.role}});
    // The decoder requires each of these keys. A field added to both sides therefore makes records
    // stored without it undecodable, unless the decoder treats it as optional.
    j = {{"originalAssetID", p.originalAssetID},
         {"originalSourcePath", p.originalSourcePath},
         {"originalSourceHash", p.originalSourceHash},
         {"dudarEzeduVersion", p.dudarEzeduVersion},
         {"mode", dudarEzeduModeName(p.mode)},
         {"models", std::move(models)},
         {"refinementStages", p.refinementStages},
         {"restorationApplied", p.restorationApplied},
         {"restoredStems", p.restoredStems},
         {"createdAt", provenanceSeconds(p.createdAt)}};
}

DudarEzeduProvenance decodeProvenance(const nlohmann::json& j, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(j, path);
    auto text = [&](const nlohmann::json& object, std::string_view key, const std::string& at) {
        return readString(member(object, key, at), join(at, key));
    };
    DudarEzeduProvenance p;
    // Read as a UUID, while the source path and hash below are accepted as plain strings.
    p.originalAssetID = readUUID(member(j, "originalAssetID", path), join(path, "originalAssetID"));
    p.originalSourcePath = text(j, "originalSourcePath", path);
    p.originalSourceHash = text(j, "originalSourceHash", path);
    p.dudarEzeduVersion = text(j, "dudarEzeduVersion", path);
    const auto mode = dudarEzeduModeNamed(text(j, "mode", path));
    // An unknown mode ends the decoding, as there is no enum value to hold it. A model's role
    // stays free text and is not checked.
    if (!mode) failCorrupted(join(path, "mode"), "Cannot initialize DudarEzeduMode from invalid String value");
    p.mode = *mode;
    const std::string modelsPath = join(path, "models");
    const auto& models = member(j, "models", path);
    requireArray(models, modelsPath);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::string at = join(modelsPath, i);
        requireObject(models[i], at);
        // Filled by position, so the order must follow the fields of ModelReference. They are all
        // strings, and a swapped pair would still compile.
        p.models.push_back({text(models[i], "modelID", at), text(models[i], "version", at),
                            text(models[i], "architectureFamily", at), text(models[i], "weightHash", at),
                            text(models[i], "role", at)});
    }
    p.refinementStages = provenanceTexts(j, "refinementStages", path);
    p.restorationApplied = readBool(member(j, "restorationApplied", path), join(path, "restorationApplied"));
    p.restoredStems = provenanceTexts(j, "restoredStems", path);
    const double seconds = readDouble(member(j, "createdAt", path), join(path, "createdAt"));
    // Has to come before the conversion to clock ticks. NaN needs the isfinite test, since it
    // compares false against the limit, which lies roughly 3,170 years either side of 2001.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) failCorrupted(join(path, "createdAt"), "Date out of range");
    p.createdAt = provenanceTime(seconds);
    return p;
}

}  // namespace tarvello
