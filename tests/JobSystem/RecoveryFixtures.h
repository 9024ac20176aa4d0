/*
 * Builds recovery descriptors and settings suites for tests of the job system. mediaJob,
 * aafPayloadJSON and aafJob work on paths and made-up values and write nothing to disk.
 * exportOfNewProject goes further: it creates the project folder and puts the folder's real
 * identity into both the payload and the marker file, so that the two agree.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Files/FileIdentity.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "support/TempDir.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryDescriptor.h"

namespace tarvello::testing {

// A settings suite of its own, removed when the object goes.
struct PrivateSettings {
    // The fresh UUID keeps tests that run side by side out of each other's settings.
    PrivateSettings() : defaults(Defaults::suite("de.morvane.Tarvello.tests.recovery." + makeUUIDString())) {}
    // Opens a suite by a known name, for a test that needs to choose it. The destructor removes
    // this suite as well.
    explicit PrivateSettings(const std::string& name) : defaults(Defaults::suite(name)) {}
    ~PrivateSettings() { Defaults::removeSuite(defaults->suiteName()); }
    std::shared_ptr<Defaults> defaults;
};

// A job that converts one audio file, with further tracks.
inline JobRecoveryDescriptor mediaJob(const std::filesystem::path& audio, std::vector<std::filesystem::path> tracks = {}) {
    JobRecoveryDescriptor job;
    job.id = makeUUIDString();
    job.family = JobRecoveryDescriptor::Family::audioExport;
    job.displayName = audio.filename().string();
    // No bookmark is stored, so resolving such a source depends on its path.
    job.sourceAudio = JobRecoverySource{audio.string(), std::nullopt};
    job.outputPath = (audio.parent_path() / "out.wav").string();
    for (const auto& track : tracks) job.additionalTracks.push_back({track.string(), std::nullopt});
    return job;
}

// The coded export payload of a prepared project folder.
inline nlohmann::json aafPayloadJSON(const std::filesystem::path& projectDirectory, const std::vector<std::string>& sources,
                                     const std::string& planID = makeUUIDString()) {
    // Device, inode and both hashes are fixed fillers that describe no real folder or file. The
    // ownership nonce is new on each call, so two payloads for the same folder differ.
    nlohmann::json coded = {
        {"schemaVersion", 1},
        {"project",
         {{"id", projectDirectory.filename().string()},
          {"directory", fileURLString(projectDirectory, true)},
          {"ownershipNonce", makeUUIDString()},
          {"directoryDevice", 42},
          {"directoryInode", 7},
          {"manifestSHA256", std::string(64, 'a')},
          {"displayName", "Reel 1"}}},
        {"planID", planID},
        {"planSHA256", std::string(64, 'b')},
        {"sources", nlohmann::json::array()},
        {"executionLimits", {{"maximumWorkerDuration", 900.5}, {"maximumReadbackBytes", 67108864}}},
        {"report", {{"clips", 3}, {"notes", {"kept"}}}},
        {"verbliebeneKategorien", {"dialogue", "music"}},
    };
    // The inner pair of braces makes an object with a "path" key. The list starts as an explicit
    // array, so it stays [] instead of null when there are no sources.
    for (const auto& source : sources) coded["sources"].push_back({{"path", source}});
    return coded;
}

inline JobRecoveryDescriptor aafJob(const std::filesystem::path& projectDirectory, const std::vector<std::string>& sources = {}) {
    JobRecoveryDescriptor job;
    job.id = makeUUIDString();
    job.family = JobRecoveryDescriptor::Family::aafProjectExport;
    job.displayName = "Reel 1";
    job.outputPath = "/exports/Reel 1.aaf";
    // Goes through the real decoder, so a payload that it refuses makes the fixture throw.
    job.aafExport = AAFExportJobPayload::decode(aafPayloadJSON(projectDirectory, sources));
    return job;
}

// An export of a freshly prepared project folder (marker and manifest written).
inline JobRecoveryDescriptor exportOfNewProject(const std::filesystem::path& projectsRoot, const std::vector<std::string>& sources = {}) {
    const std::filesystem::path directory = projectsRoot / makeUUIDString();
    std::filesystem::create_directories(directory);
    // Read after the folder is created, since device and inode exist only from then on.
    auto identity = fileIdentity(directory);
    nlohmann::json payload = aafPayloadJSON(directory, sources);
    payload["project"]["directoryDevice"] = identity->device;
    payload["project"]["directoryInode"] = identity->inode;
    // Takes the nonce from the payload; a newly made one would not match the project that the job
    // refers to.
    AAFPreparedProjectMarker marker{directory.filename().string(), payload["project"]["ownershipNonce"], identity->device,
                                    identity->inode, 1, std::nullopt};
    writeText(directory / "ownership.json", encodeAAFPreparedProjectMarker(marker).dump());
    writeText(directory / "project.json", "{}");
    JobRecoveryDescriptor job = aafJob(directory, sources);
    // aafJob has coded a payload of its own with another nonce and the filler identity. Replacing
    // it ties the job to the marker just written.
    job.aafExport = AAFExportJobPayload::decode(payload);
    return job;
}

}  // namespace tarvello::testing
