#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduStackRecord.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Kind = DudarEzeduStemKind;

DudarEzeduJobResult stackResult(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& stems,
                                const std::string& main) {
    DudarEzeduJobResult r;
    r.sourceURL = dir / "Song.wav";
    r.mainTrackKind = Kind{main};
    r.provenance.originalSourcePath = r.sourceURL.string();
    for (const auto& [kind, content] : stems) {
        const bool again = std::any_of(r.stems.begin(), r.stems.end(), [&](const auto& s) { return s.kind.rawValue == kind; });
        const fs::path file = dir / ("Song - " + kind + (again ? " 2" : "") + ".wav");
        std::ofstream(file, std::ios::binary) << content;
        r.stems.push_back({Kind{kind}, file, false, "model", {}, {}});
    }
    return r;
}

std::vector<std::string> kindsOf(const DudarEzeduStackSumBuilder::PreparedStack& s) {
    std::vector<std::string> out{s.record.stemKinds.at(s.mainTrackURL).rawValue};
    for (const auto& url : s.additionalTrackURLs) out.push_back(s.record.stemKinds.at(url).rawValue);
    return out;
}

std::string stackFailure(const DudarEzeduJobResult& r) {
    try {
        DudarEzeduStackSumBuilder::prepareStack(r);
    } catch (const DudarEzeduError& e) {
        return e.logDescription();
    }
    return "built";
}

TEST(StemStackBuilder, TheMainStemFirstThenTheOthersInDisplayOrder) {
    testing::TempDir dir;
    auto r = stackResult(dir.path(), {{"drums", "d"}, {"vocals", "v"}, {"bass", "b"}, {"vocals", "second"}}, "vocals");
    const auto stack = DudarEzeduStackSumBuilder::prepareStack(r);
    EXPECT_EQ(kindsOf(stack), (std::vector<std::string>{"vocals", "bass", "drums"}));
    EXPECT_EQ(stack.record.stemKinds.size(), 3u);
    EXPECT_EQ(stack.mainTrackURL.filename(), "Song - vocals.wav");
    EXPECT_TRUE(isInAudioListWorkFolder(stack.mainTrackURL));
    for (const auto& url : stack.additionalTrackURLs) EXPECT_TRUE(isInAudioListWorkFolder(url));
    EXPECT_EQ(stack.record.mainTrackURL, stack.mainTrackURL);
    EXPECT_EQ(stack.record.additionalTrackURLs, stack.additionalTrackURLs);
    EXPECT_EQ(stack.record.mainTrackKind, Kind{"vocals"});
    EXPECT_EQ(stack.record.originalSourceURL, dir / "Song.wav");
    EXPECT_EQ(stack.record.provenance, r.provenance);
    EXPECT_FALSE(fs::exists(r.stems[0].url)) << "moved";
    EXPECT_TRUE(fs::exists(r.stems[3].url)) << "a second stem of the main kind stays where it was";
    removeIfInAudioListWorkFolder(stack.mainTrackURL);
    for (const auto& url : stack.additionalTrackURLs) removeIfInAudioListWorkFolder(url);

    // No stem of the main kind: the first stem leads.
    testing::TempDir other;
    const auto fallback = DudarEzeduStackSumBuilder::prepareStack(stackResult(other.path(), {{"drums", "d"}, {"bass", "b"}}, "piano"));
    EXPECT_EQ(kindsOf(fallback), (std::vector<std::string>{"drums", "bass"}));
    EXPECT_EQ(fallback.record.mainTrackKind, Kind{"drums"});
    removeIfInAudioListWorkFolder(fallback.mainTrackURL);
    removeIfInAudioListWorkFolder(fallback.additionalTrackURLs[0]);
}

TEST(StemStackBuilder, AFailedMoveTakesBackTheMovedFiles) {
    testing::TempDir dir;
    EXPECT_EQ(stackFailure({}), "finalization failed: kein Stem zum Übernehmen");
    // The third move finds an empty file.
    const auto r = stackResult(dir.path(), {{"instrumental", "i"}, {"guitar", "g"}, {"bass", ""}, {"drums", "d"}}, "instrumental");
    const auto before = fs::directory_iterator(audioListWorkFolder()) == fs::directory_iterator()
                            ? 0
                            : std::distance(fs::directory_iterator(audioListWorkFolder()), fs::directory_iterator());
    const std::string error = stackFailure(r);
    EXPECT_TRUE(error.starts_with("finalization failed: ")) << error;
    EXPECT_NE(error, "finalization failed: ") << "the move's own description";
    EXPECT_EQ(std::distance(fs::directory_iterator(audioListWorkFolder()), fs::directory_iterator()), before);
    EXPECT_TRUE(fs::exists(r.stems[3].url)) << "not moved yet";
}

}  // namespace
}  // namespace tarvello
