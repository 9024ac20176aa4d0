#include "Tarvello/AAF/AAFExportJobPayload.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

using namespace RecordDecoding;

namespace {

AAFExportJobPayload::ExecutionLimits decodeLimits(const json& coded, const std::string& path) {
    requireObject(coded, path);
    return {readDouble(member(coded, "maximumWorkerDuration", path), join(path, "maximumWorkerDuration")),
            readInt64(member(coded, "maximumReadbackBytes", path), join(path, "maximumReadbackBytes"))};
}

// The kept categories as a sorted set, so that their order plays no part.
json comparable(json coded) {
    if (auto it = coded.find("verbliebeneKategorien"); it != coded.end() && it->is_array()) {
        std::vector<json> roles(it->begin(), it->end());
        std::sort(roles.begin(), roles.end());
        roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
        *it = json(roles);
    }
    return coded;
}

}  // namespace

AAFExportJobPayload AAFExportJobPayload::decode(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    AAFExportJobPayload payload;
    payload.schemaVersion_ = readInt64(member(coded, "schemaVersion", path), join(path, "schemaVersion"));
    payload.project_ = decodeAAFPreparedProjectReference(member(coded, "project", path), join(path, "project"));
    payload.planID_ = readUUID(member(coded, "planID", path), join(path, "planID"));
    readString(member(coded, "planSHA256", path), join(path, "planSHA256"));
    const std::string sourcesPath = join(path, "sources");
    const json& sources = member(coded, "sources", path);
    requireArray(sources, sourcesPath);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string at = join(sourcesPath, i);
        requireObject(sources[i], at);
        payload.sourcePaths_.push_back(readString(member(sources[i], "path", at), join(at, "path")));
        if (const json* bookmark = optionalMember(sources[i], "bookmark")) readBase64(*bookmark, join(at, "bookmark"));
    }
    if (const json* limits = optionalMember(coded, "executionLimits"))
        payload.executionLimits_ = decodeLimits(*limits, join(path, "executionLimits"));
    if (const json* roles = optionalMember(coded, "verbliebeneKategorien")) {
        const std::string at = join(path, "verbliebeneKategorien");
        requireArray(*roles, at);
        for (std::size_t i = 0; i < roles->size(); ++i) readString((*roles)[i], join(at, i));
    }
    payload.coded_ = coded;
    return payload;
}

void AAFExportJobPayload::setExecutionLimits(const std::optional<ExecutionLimits>& limits) {
    if (limits) {
        if (!std::isfinite(limits->maximumWorkerDuration))
            throw std::invalid_argument("a non-finite worker duration cannot be written as JSON");
        coded_["executionLimits"] = {{"maximumWorkerDuration", limits->maximumWorkerDuration},
                                     {"maximumReadbackBytes", limits->maximumReadbackBytes}};
    } else {
        coded_.erase("executionLimits");
    }
    executionLimits_ = limits;
}

std::set<std::filesystem::path> AAFExportJobPayload::inputURLs() const {
    std::set<std::filesystem::path> urls(sourcePaths_.begin(), sourcePaths_.end());
    urls.insert(project_.manifestURL());
    urls.insert(project_.directory / ("export-plan-" + planID_ + ".json"));
    return urls;
}

bool operator==(const AAFExportJobPayload& a, const AAFExportJobPayload& b) {
    return comparable(a.coded_) == comparable(b.coded_);
}

}  // namespace tarvello
