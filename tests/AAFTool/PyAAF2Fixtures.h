#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "OutsideTools/AAFStore/AAFReader.h"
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
