#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Render/AAFStemRenderer.h"
#include "support/AAFPeers.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A suite over the files a fixture script of this folder writes with pyaaf2
// (beside the checkout) once for the suite; skipped where pyaaf2 is absent,
// which the peers' lookup notes, so that a skip fails where CI runs.
class PyAAF2Fixtures : public ::testing::Test {
protected:
    static void writeWith(const char* script) {
        const auto pyaaf2 = pyaaf2Source();
        if (!pyaaf2) return;
        folder_ = new TempDir;
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const auto made = runTool({"/usr/bin/python3", (std::filesystem::path(root ? root : ".") / script).string(),
                                   pyaaf2->string(), folder_->path().string()});
        made_ = new std::string(made.exitCode == 0 ? "" : made.output.empty() ? "fixture script failed" : made.output);
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete made_;
        folder_ = nullptr;
        made_ = nullptr;
    }
    void SetUp() override {
        if (!folder_) GTEST_SKIP() << "pyaaf2 (shared/peers beside the checkout) is not there to write the files";
        ASSERT_EQ(*made_, "");
    }

    static AAFWorkerProtocol::Result read(const std::string& name) {
        AAFWorkerProtocol::Request request;
        request.aafPath = (folder_->path() / name).string();
        request.workDirectory = folder_->path().string();
        return AAFReader::process(request);
    }

    // The notices of a read as "id: description", informational ones marked "info ".
    static std::vector<std::string> notices(const AAFTimeline& t) {
        std::vector<std::string> all;
        for (const auto& feature : t.unsupportedFeatures)
            all.push_back(std::string(feature.severity == AAFUnsupportedFeature::Severity::informational ? "info " : "") +
                          feature.id + ": " + feature.description);
        return all;
    }

    // The name of the media an event plays.
    static std::string sourceOf(const AAFTimeline& t, const AAFClipEvent& event) {
        const auto e = std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& s) { return s.id == event.essenceID; });
        return e == t.essences.end() ? "" : e->sourceName.value_or("");
    }

    // One track of a read prepared and rendered as an import does: the plan, and its full mix's left channel.
    struct Rendered {
        AAFPreparedRenderPlan plan;
        std::vector<float> left, right;
    };
    static Rendered renderTrack(AAFTimeline timeline, const std::string& track) {
        std::erase_if(timeline.events, [&](const AAFClipEvent& e) { return e.trackID != track; });
        std::map<std::string, AAFStemRole> roles;
        for (const auto& event : timeline.events) roles[event.id] = AAFStemRole::sounds;
        Rendered rendered{AAFPreparationEngine::prepare(timeline, roles, {}, {}), {}, {}};
        TempDir dir;
        AAFStemRenderer::Output output;
        output.fullMix = dir.path() / "full.wav";
        output.stems[AAFStemRole::sounds] = dir.path() / "sounds.wav";
        AAFStemRenderer::render(rendered.plan, output, nullptr, nullptr);
        PlanarSoundFile file(output.fullMix);
        PlanarSoundFile::Block block;
        while (file.read(65536, block) > 0) {
            rendered.left.insert(rendered.left.end(), block.floats[0].begin(), block.floats[0].begin() + block.frames);
            if (block.floats.size() > 1)
                rendered.right.insert(rendered.right.end(), block.floats[1].begin(), block.floats[1].begin() + block.frames);
        }
        return rendered;
    }

    // Checks each track's events, in order, against the parts expected of it.
    template <class Expected, class Check>
    static void checkTracks(const AAFTimeline& t, const Expected& expected, const Check& check) {
        std::map<std::string, std::vector<const AAFClipEvent*>> tracks;
        for (const auto& event : t.events) tracks[event.trackID].push_back(&event);
        for (const auto& [track, parts] : expected) {
            SCOPED_TRACE(track);
            ASSERT_EQ(tracks[track].size(), parts.size());
            for (std::size_t i = 0; i < parts.size(); ++i) {
                SCOPED_TRACE(i);
                check(*tracks[track][i], parts[i], std::string(track));
            }
        }
    }

    static inline TempDir* folder_ = nullptr;
    static inline std::string* made_ = nullptr;
};

}  // namespace tarvello::testing
