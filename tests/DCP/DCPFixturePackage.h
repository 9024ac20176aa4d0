/*
 * Builds a small cinema package on disk with the bundled tools and reads one back through
 * mediainfo. The builder turns one raw black frame into numbered codestreams, wraps them as the
 * picture track, writes channel files, wraps those as the sound track, and writes the XML
 * documents last, when both track files are in place. Intermediate files go under root/work and
 * the package itself under root/dcp.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildRegistry.h"
#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::dcptest {
namespace fs = std::filesystem;

// mediainfo's tracks of a package's asset map by their type ("General",
// "Video", "Audio"); empty when its answer is no JSON.
inline std::map<std::string, nlohmann::json> mediainfoTracks(const fs::path& package) {
    // The last argument turns exceptions off, so malformed output becomes a discarded value that
    // is checked below instead of a throw.
    const auto info = nlohmann::json::parse(
        testing::runTool({testing::mediainfoTool().string(), "--Output=JSON", (package / "ASSETMAP.xml").string()},
                         std::chrono::seconds(60))
            .output,
        nullptr, false);
    std::map<std::string, nlohmann::json> tracks;
    if (info.is_discarded()) return tracks;
    // Two tracks of one type share a key, so the later one replaces the earlier; a track without a
    // type lands under the empty string.
    for (const auto& track : info["media"]["track"]) tracks[track.value("@type", "")] = track;
    return tracks;
}

inline VadeziDCPToolchain cinemaTools() {
    // A missing toolchain records a failure but does not stop the test, as ASSERT macros need a
    // void function; the caller goes on with default tool paths.
    auto tools = VadeziDCPToolchain::locateInBundle(false);
    if (!tools) ADD_FAILURE() << "cinema tools not built";
    return tools.value_or(VadeziDCPToolchain{});
}

// A small real 2K flat package: black frames encoded, both track files wrapped
// by the tools, the documents written. `patchCodestream` may change each
// codestream before it is wrapped.
inline DCPAuthoringPlan makeFixturePackage(const fs::path& root, std::int64_t frames = 2,
                                           const std::function<void(std::string&)>& patchCodestream = {}) {
    DCPAuthoringPlan plan;
    plan.composition.title = "Fixture";
    plan.frameCount = frames;
    plan.editRate = {24, 1};
    // The 1920 pixel picture is centred in the 1998 pixel container: (1998 - 1920) / 2 = 39.
    plan.placement = {DCPAspect::flat, 1998, 1080, 1920, 1080, 39, 0, false};
    plan.destination = root;
    const VadeziDCPToolchain tools = cinemaTools();
    const fs::path j2c = root / "work" / "j2c", audio = root / "work" / "audio", dcp = root / "dcp";
    fs::create_directories(j2c);
    fs::create_directories(audio);
    fs::create_directories(dcp);
    const fs::path raw = root / "work" / "black.raw";
    {
        // The braces close the stream, so all 1998 * 1080 * 6 = 12,947,040 bytes are on disk
        // before the encoder reads them.
        std::ofstream out(raw, std::ios::binary);
        const std::vector<char> zeros(1998 * 1080 * 6, 0);
        out.write(zeros.data(), std::streamsize(zeros.size()));
    }
    for (std::int64_t i = 1; i <= frames; ++i) {
        char name[32];  // room for any frame number
        // Zero padding makes name order equal frame order: f000001.j2c, f000002.j2c.
        std::snprintf(name, sizeof name, "f%06lld.j2c", static_cast<long long>(i));
        VadeziDCPToolchain::run(tools.vadeziJcodec, {raw.string(), (j2c / name).string(), "1998", "1080", "1041666"},
                                tools.libraryPath, std::nullopt, {}, ChildRegistry::shared());
        if (patchCodestream) {
            std::string bytes = readFile(j2c / name, 1u << 26).value_or("");
            patchCodestream(bytes);
            // The temporary stream closes at the end of the statement, before wrapping starts.
            std::ofstream(j2c / name, std::ios::binary | std::ios::trunc) << bytes;
        }
    }
    // The same two ids go into the track files and the documents, which must agree.
    const std::string pictureID = "0d5e7a51-2a7b-4c0e-9d61-3f1b2c4d5e6f";
    const std::string soundID = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    VadeziDCPToolchain::run(tools.asdcpWrap,
                            ToolchainDCPBackend::pictureWrapArguments(pictureID, 24, j2c, dcp / "picture.mxf"),
                            tools.libraryPath, std::nullopt, {}, ChildRegistry::shared());
    const auto channels = ToolchainDCPBackend::writeChannelFiles(plan, audio);
    VadeziDCPToolchain::run(tools.asdcpWrap,
                            ToolchainDCPBackend::soundWrapArguments(plan, soundID, 24, channels, dcp / "sound.mxf"),
                            tools.libraryPath, std::nullopt, {}, ChildRegistry::shared());
    writeDCPPackageXML(plan, {pictureID, soundID}, dcp);
    return plan;
}

}  // namespace tarvello::dcptest
