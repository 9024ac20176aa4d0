// Which picture and which split-mono group the package action is offered with,
// from a video tile's menu and from the rows of the audio list.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using Path = AppState::Path;

class RefusingDCPBackend : public DCPEssenceBackend {
public:
    Path run(const DCPAuthoringPlan&, const DCPProgress&, const DCPCancellationProbe&) override {
        throw std::runtime_error("not in this test");
    }
};

Path sourceVideo(int i) { return "/v" + std::to_string(i) + ".mov"; }
Path sourceRow(int i) { return "/a" + std::to_string(i) + ".wav"; }

struct SourceCase {
    const char* name;
    bool backend;
    int videos;
    std::set<int> selectedVideos;
    std::vector<bool> groupRows;  // per audio row: an assembled split-mono group, or a plain file
    std::set<int> selectedRows;
    // tile -> (video, row of the group), none when the tile offers nothing
    std::vector<std::pair<int, std::optional<std::pair<int, int>>>> tiles;
    std::map<int, int> targets;  // row -> video
};

TEST(DCPSourceSelection, TilesAndRowsOfferTheActionAsTheSelectionDecides) {
    using Pair = std::optional<std::pair<int, int>>;
    const Pair none;
    const std::vector<SourceCase> cases{
        {"no tools: nothing anywhere", false, 1, {0}, {true}, {0}, {{0, none}}, {}},
        {"one video, one group", true, 1, {}, {true, false}, {}, {{0, Pair{{0, 0}}}}, {{0, 0}}},
        {"one video, two groups, none selected: rows yes, tile no", true, 1, {}, {true, false, true}, {},
         {{0, none}}, {{0, 0}, {2, 0}}},
        {"two videos, none selected: no row", true, 2, {}, {true, true}, {}, {{1, none}}, {}},
        {"two videos, one selected: every group row", true, 2, {1}, {true, true}, {}, {}, {{0, 1}, {1, 1}}},
        {"two selected tiles offer nothing, a third does", true, 3, {0, 1}, {true}, {},
         {{0, none}, {1, none}, {2, Pair{{2, 0}}}}, {}},
        {"two selected groups are no keys, an unselected one is", true, 1, {}, {true, true, true}, {0, 1},
         {{0, none}}, {{2, 0}}},
        {"one selected group chooses among several", true, 1, {}, {true, false, true}, {0}, {{0, Pair{{0, 0}}}},
         {{0, 0}, {2, 0}}},
        {"a selected plain row: the list's only group", true, 1, {}, {false, true}, {0}, {{0, Pair{{0, 1}}}},
         {{1, 0}}},
        {"a pointed tile with nothing else selected stays itself", true, 2, {}, {true}, {}, {{0, Pair{{0, 0}}}}, {}},
    };
    for (const SourceCase& c : cases) {
        installDCPEssenceBackend(c.backend ? std::make_shared<RefusingDCPBackend>() : nullptr);
        auto state = makeState();
        std::vector<MediaFile> videos;
        for (int i = 0; i < c.videos; ++i) videos.push_back(mediaFile(sourceVideo(i), 24.0));
        state->deduzEzuruVideos.set(videos);
        AppState::PathSet selectedVideos;
        for (int i : c.selectedVideos) selectedVideos.insert(sourceVideo(i));
        state->selectedVideoURLs.set(selectedVideos);
        std::vector<MediaFile> rows;
        for (std::size_t i = 0; i < c.groupRows.size(); ++i) {
            rows.push_back(audioMedia(sourceRow(int(i))));
            if (!c.groupRows[i]) continue;
            MultiMonoAsset asset;
            asset.interleavedURL = sourceRow(int(i));
            state->multiMonoAssets[sourceRow(int(i))] = asset;
        }
        state->audioFiles.set(rows);
        AppState::PathSet selectedRows;
        for (int i : c.selectedRows) selectedRows.insert(sourceRow(i));
        state->selectedAudioURLs.set(selectedRows);

        for (const auto& [tile, expected] : c.tiles) {
            const auto pair = state->dcpSourcePair(sourceVideo(tile), std::nullopt);
            ASSERT_EQ(pair.has_value(), expected.has_value()) << c.name << ", tile " << tile;
            if (!pair) continue;
            EXPECT_EQ(pair->first, sourceVideo(expected->first)) << c.name;
            EXPECT_EQ(pair->second.interleavedURL, sourceRow(expected->second)) << c.name;
        }
        std::map<Path, Path> expectedTargets;
        for (const auto& [row, video] : c.targets) expectedTargets[sourceRow(row)] = sourceVideo(video);
        const std::map<Path, Path> targets = state->dcpAudioTargets();
        EXPECT_EQ(targets, expectedTargets) << c.name;
    }
    installDCPEssenceBackend(nullptr);
}

// A plain mix beside the picture a package would take needs an upmix first;
// a group already is a package's sound, and without tools or without one
// picture there is no package to point to. A picture's tile points at its
// own picture, and names the one stereo mix listed while no group is.
TEST(DCPSourceSelection, APlainMixBesideThePackagePictureNeedsAnUpmixFirst) {
    struct Case {
        const char* name;
        bool backend;
        int videos;
        bool group;
        int stereoMixes;
        bool needsUpmix;
        bool tileNamesTheMix;
    };
    for (const Case& c : {Case{"plain mix, one picture", true, 1, false, 1, true, true},
                          Case{"a group", true, 1, true, 1, false, false},
                          Case{"no tools", false, 1, false, 1, false, false},
                          Case{"two pictures, none chosen", true, 2, false, 1, false, true},
                          Case{"no picture", true, 0, false, 1, false, false},
                          Case{"two stereo mixes", true, 1, false, 2, true, false}}) {
        installDCPEssenceBackend(c.backend ? std::make_shared<RefusingDCPBackend>() : nullptr);
        auto state = makeState();
        std::vector<MediaFile> videos;
        for (int i = 0; i < c.videos; ++i) videos.push_back(mediaFile(sourceVideo(i), 24.0));
        state->deduzEzuruVideos.set(videos);
        std::vector<MediaFile> rows;
        for (int i = 0; i < c.stereoMixes; ++i) {
            rows.push_back(audioMedia(sourceRow(i)));
            rows.back().audio = AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt};
        }
        state->audioFiles.set(rows);
        if (c.group) {
            MultiMonoAsset asset;
            asset.interleavedURL = sourceRow(0);
            state->multiMonoAssets[sourceRow(0)] = asset;
        }
        EXPECT_EQ(state->dcpNeedsUpmixFirst(sourceRow(0)), c.needsUpmix) << c.name;
        if (c.videos == 0) continue;  // no tile
        EXPECT_EQ(state->dcpMixToUpmix(sourceVideo(0)), c.tileNamesTheMix ? std::optional(sourceRow(0)) : std::nullopt)
            << c.name;
    }
    installDCPEssenceBackend(nullptr);
}

}  // namespace
}  // namespace tarvello
