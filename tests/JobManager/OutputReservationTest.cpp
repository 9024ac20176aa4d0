/*
 * Checks how a free output path is chosen and held. Planning looks at the files on disk and at a
 * set of reserved keys, where a key stands for one location however its path is spelled, and moves
 * to a counted name when either is taken. The first tests call these static functions on a
 * temporary folder; the last two go through the manager, which keeps each granted path until it is
 * released. The case probe is static state shared by all of them, so whoever replaces it has to
 * put it back.
 */
#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Tarvello/Jobs/Manager/OutputReservation.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;

// Every folder below `root` behaves as on a volume that folds case.
struct CaseInsensitiveVolume {
    // The root is captured by value because the probe outlives this constructor. Folders are
    // matched by string prefix, and those elsewhere still get the real answer of their volume.
    explicit CaseInsensitiveVolume(fs::path root) {
        OutputReservation::setCaseSensitivityProbe([root](const fs::path& folder) -> std::optional<bool> {
            if (folder.string().rfind(root.string(), 0) == 0) return false;
            return OutputReservation::volumeIsCaseSensitive(folder);
        });
    }
    // An empty probe ends the override; without this, the folded case would reach into later
    // checks of the same process.
    ~CaseInsensitiveVolume() { OutputReservation::setCaseSensitivityProbe({}); }
};

fs::path planned(const fs::path& url, const std::set<std::string>& reserved = {}, bool companion = false, bool webSafe = false) {
    return OutputReservation::plan(url, companion, webSafe, reserved, {}).url;
}

TEST(OutputReservation, CountersContinueOnlyAboveOne) {
    testing::TempDir dir;
    // A trailing number counts on only from 2 up: "Mix 3" becomes "Mix 4", while the 1 in "Mix 1"
    // is part of the name and a new counter follows it.
    const std::pair<const char*, const char*> cases[] = {
        {"Mix.wav", "Mix 2.wav"}, {"Mix 3.wav", "Mix 4.wav"}, {"Mix 1.wav", "Mix 1 2.wav"}};
    for (const auto& [existing, expected] : cases) {
        testing::writeText(dir / existing, "");
        EXPECT_EQ(planned(dir / existing), dir / expected) << existing;
    }
    EXPECT_EQ(planned(dir / "Free.wav"), dir / "Free.wav");

    // Every counter taken: the stem and a UUID, unchecked.
    std::set<std::string> reserved{OutputReservation::outputPathKey(dir / "Full.wav")};
    // No file is written here: Full.wav and the counters 2 to 9999 are blocked by their reserved
    // keys alone.
    for (int i = 2; i <= 9999; ++i) reserved.insert(OutputReservation::outputPathKey(dir / ("Full " + std::to_string(i) + ".wav")));
    const fs::path fallback = planned(dir / "Full.wav", reserved);
    EXPECT_EQ(fallback.extension(), ".wav");
    // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens, so the stem is 5 + 36 =
    // 41 long.
    EXPECT_EQ(fallback.stem().string().size(), std::string("Full ").size() + 36);
    EXPECT_EQ(fallback.stem().string().rfind("Full ", 0), 0u);
}

TEST(OutputReservation, OneKeyForOneLocationHoweverItIsWritten) {
    testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    using OutputReservation::outputPathKey;
    EXPECT_EQ(outputPathKey(dir / "Caf\xC3\xA9.wav"), outputPathKey(dir / "Cafe\xCC\x81.wav"));  // NFC and NFD
    EXPECT_EQ(outputPathKey(dir / "link" / "a.wav"), outputPathKey(dir / "real" / "a.wav"));
    // The folder x is never created, so the key must not depend on each part of the path existing.
    EXPECT_EQ(outputPathKey(dir / "real" / "." / "x" / ".." / "a.wav"), outputPathKey(dir / "real" / "a.wav"));
    EXPECT_NE(outputPathKey(dir / "A.wav"), outputPathKey(dir / "a.wav"));  // the test folder tells case apart
    {
        CaseInsensitiveVolume volume(dir.path());
        EXPECT_EQ(outputPathKey(dir / "A.wav"), outputPathKey(dir / "a.wav"));
        // Both the reserved key and the planned path are formed while the probe folds case, so
        // a.wav meets A.wav and moves on.
        EXPECT_EQ(planned(dir / "a.wav", {outputPathKey(dir / "A.wav")}), dir / "a 2.wav");
    }
    // The guard ended with its block, so the same two names are separate again and a.wav is kept.
    EXPECT_EQ(planned(dir / "a.wav", {OutputReservation::outputPathKey(dir / "A.wav")}), dir / "a.wav");
}

TEST(OutputReservation, CompanionFolderMovesTheOutputOn) {
    testing::TempDir dir;
    fs::create_directories(dir / "Reel Audio Files");
    fs::create_directories(dir / "Web_Audio_Files");
    // Reel.aaf itself is free; only its companion folder exists, and that is enough to move both
    // names to 2 together.
    const auto reservation = OutputReservation::plan(dir / "Reel.aaf", true, false, {}, {});
    EXPECT_EQ(reservation.url, dir / "Reel 2.aaf");
    EXPECT_EQ(reservation.companion, dir / "Reel 2 Audio Files");
    // One key for the output and one for its folder.
    EXPECT_EQ(reservation.keys.size(), 2u);
    EXPECT_EQ(planned(dir / "Web.aaf", {}, true, true), dir / "Web 2.aaf");
    // Without a companion the existing Web_Audio_Files does not matter.
    EXPECT_EQ(planned(dir / "Web.aaf", {}, false, true), dir / "Web.aaf");

    // The folder reserved is the one the output planner names and creates.
    for (const bool webSafe : {false, true}) {
        const fs::path output = dir / "Müller: Mix.aaf";
        EXPECT_EQ(OutputReservation::companionFolderURL(output, true, webSafe),
                  dir / OutputPlanner::audioFilesFolderName(output, webSafe));
    }
}

TEST(OutputReservation, HundredConcurrentReservationsOfOneNameGiveHundredNames) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<std::shared_ptr<testing::Outcome<fs::path>>> outcomes;
    // All requests are started before the first result is looked at, and this test writes no Mix
    // file, so only the manager's own reservations can keep the names apart.
    for (int i = 0; i < 100; ++i) outcomes.push_back(testing::start(m.reserveOutputPath(h.dir / "Mix.wav", false, {})));
    ASSERT_TRUE(testing::runUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done; });
    }, std::chrono::seconds(120)));
    std::set<fs::path> names;
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome->error);
        names.insert(*outcome->value);
    }
    EXPECT_EQ(names.size(), 100u);
    EXPECT_TRUE(names.contains(h.dir / "Mix.wav"));
    EXPECT_EQ(m.reservedOutputPaths().size(), 100u);

    m.releaseOutputReservation(h.dir / "Mix.wav");
    // A second release and an unknown path change nothing, so the count falls by one only, from
    // 100 to 99.
    m.releaseOutputReservation(h.dir / "Mix.wav");
    m.releaseOutputReservation(h.dir / "unknown.wav");
    EXPECT_EQ(m.reservedOutputPaths().size(), 99u);
    EXPECT_EQ(testing::await(m.reserveOutputPath(h.dir / "Mix.wav", false, {})), h.dir / "Mix.wav");
}

TEST(OutputReservation, CancelledReservationsLeaveNoTrace) {
    ManagerHarness h;
    auto& m = *h.manager;
    // Cancellation is tested by both routes: a callback that says yes at once, then the manager's
    // termination flag with no callback.
    EXPECT_THROW(testing::await(m.reserveOutputPath(h.dir / "a.wav", false, [] { return true; })), CancellationError);
    m.setAAFTerminationRequested(true);
    EXPECT_THROW(testing::await(m.reserveOutputPath(h.dir / "a.wav", false, {})), CancellationError);
    EXPECT_TRUE(m.reservedOutputPaths().empty());
}

}  // namespace
}  // namespace tarvello
