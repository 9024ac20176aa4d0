#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Digest.h"
#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// The plan's record of a media file as it is now.
inline AAFExportDocument::Media recordedMedia(const std::string& id, const std::filesystem::path& path, int rate,
                                              int channels, std::int64_t frames) {
    AAFExportDocument::Media m;
    m.id = m.name = id;
    m.path = path.string();
    m.version = AAFMediaVersion::capture(path);
    m.sampleRate = rate;
    m.channels = channels;
    m.frames = frames;
    return m;
}

// A clip of unity gain that stands for one timeline event of its own id.
inline AAFExportDocument::Clip planClip(const std::string& id, const std::string& mediaID, std::int64_t start,
                                        std::int64_t length, std::int64_t sourceStart) {
    AAFExportDocument::Clip c;
    c.id = id;
    c.sourceEventIDs = {"event-" + id};
    c.mediaID = mediaID;
    c.start = start;
    c.length = length;
    c.sourceStart = sourceStart;
    c.gain = AAFExportRational{1, 1};
    return c;
}

// Writes the plan as `work`/plan.json and returns the writer's request for
// `work`/output.aaf; another digest than the plan's when one is given.
inline std::string writerRequest(const AAFExportDocument& plan, const std::filesystem::path& work,
                                 const std::string& digest = "") {
    const std::string bytes = plan.canonicalJSON();
    writeText(work / "plan.json", bytes);
    return nlohmann::json{{"schemaVersion", 1},
                          {"operation", "write"},
                          {"planPath", (work / "plan.json").string()},
                          {"planSHA256", digest.empty() ? sha256Hex(bytes) : digest},
                          {"outputPath", (work / "output.aaf").string()}}
        .dump();
}

}  // namespace tarvello::testing
