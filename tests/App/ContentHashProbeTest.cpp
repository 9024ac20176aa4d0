/*
 * Follows the search for identical pictures through its stages, with real files and digests
 * checked against outside tools. Only pictures that share their size with another are read at all:
 * below 4 MiB they get the whole digest at once, from 4 MiB on first a partial fingerprint and the
 * whole digest only if two fingerprints agree. Each stage is started by a resolution pass, so the
 * fixture makes that pass do nothing but schedule digests and then waits until no further work is
 * pending. The last tests cover files that cannot be read, a new session and a picture removed
 * while its digest runs.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QThreadPool>

#include "AppStateTestFixture.h"
#include "ProbeMeter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1 << 20;

// Bytes that differ from position to position, so that every window counts.
void writePattern(const fs::path& path, std::int64_t size, std::uint8_t seed) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // The pattern repeats every 251 bytes, which does not divide the window length of 262144, so
    // neighbouring windows start at different points of it. Two seeds such as 1 and 7 give files
    // that differ at every position.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its size or digest is taken.
    std::ofstream(path, std::ios::binary) << bytes;
}

void flipByte(const fs::path& path, std::int64_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char c = static_cast<char>(file.get());
    // A file stream needs a seek between reading and writing. The XOR with a value other than zero
    // always changes the byte, while the file size stays the same.
    file.seekp(offset);
    file.put(static_cast<char>(c ^ 0x5A));
}

std::string sha256sum(const fs::path& path) {
    const auto run = testing::runTool({"/usr/bin/sha256sum", "--binary", path.string()}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The tool prints 64 hex digits and then the file name, which is cut off here.
    return run.output.substr(0, 64);
}

// The partial fingerprint as Python's hashlib computes it over the same windows.
std::string pythonPrefingerprint(const fs::path& path, std::int64_t size) {
    // For 4 MiB, t is 4194304 - 262144 = 3932160, so the windows start at 0, 983040, 1966080,
    // 2949120 and 3932160, and the last one ends exactly at the end of the file. The size and each
    // offset go into the hash as little-endian 64-bit numbers.
    const std::string script = R"(import hashlib, struct, sys
path, size = sys.argv[1], int(sys.argv[2])
h = hashlib.sha256(b"tarvello-partial-fingerprint-v1" + struct.pack("<q", size))
t = max(size - 262144, 0)
with open(path, "rb") as f:
    for k in range(5):
        offset = k * t // 4
        f.seek(offset)
        h.update(struct.pack("<q", offset) + f.read(262144))
print(h.hexdigest())
)";
    const auto run = testing::runTool({"/usr/bin/python3", "-c", script, path.string(), std::to_string(size)}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output.substr(0, 64);
}

class ContentHashProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = makeState();
        // Stands in for the whole matching pass. Scheduling again from here is what carries a
        // large file from its fingerprint to its whole digest.
        state->hooks.resolveDeduzEzuru = [this](AppState& s) {
            ++passes;
            s.scheduleContentHashes();
        };
    }
    void TearDown() override {
        // Opened before waiting: a measurement still held by the closed meter would keep its
        // worker busy until the wait runs out.
        meter.open();
        WorkPools::waitForDone(20000);
    }

    MediaFile picture(const fs::path& url, bool isLoading = false, bool withSize = true) {
        MediaFile file = testing::mediaFile(url, 25.0, isLoading);
        if (withSize && fs::exists(url)) file.fileSize = static_cast<std::int64_t>(fs::file_size(url));
        return file;
    }
    // The url has to be listed, since the search result is dereferenced unchecked. The reference
    // points into the state's list, so it must not be kept across a change of that list.
    const MediaFile& video(const fs::path& url) {
        const auto& videos = state->deduzEzuruVideos();
        return *std::find_if(videos.begin(), videos.end(), [&](const MediaFile& f) { return f.url() == url; });
    }
    // The resolution loop has run dry: no digest running, no pass pending.
    bool settled() {
        // The count alone is not enough. Between the fingerprints and the whole digests it can be
        // zero while the next pass is still waiting in the debounce.
        return spinUntil([&] { return state->contentHashAnalysisCount() == 0 && !state->deduzEzuruResolveDebounce() &&
                                      state->sessionTasks().empty(); },
                         30s);
    }

    // Members are destroyed in reverse order, so the state goes before the folder and the meter
    // that its measurements use.
    testing::ProbeMeter meter;
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    int passes = 0;
};

TEST_F(ContentHashProbeTest, NothingStartsWithoutTwoPicturesOfOneSize) {
    state->scheduleContentHashes();
    writePattern(dir / "a.mov", 1000, 1);
    writePattern(dir / "b.mov", 1001, 1);
    writePattern(dir / "c.mov", 1000, 2);
    // The first two differ by one byte in size. The third would match a.mov with its 1000 bytes,
    // but is listed once as loading and once without a size.
    state->deduzEzuruVideos.set({picture(dir / "a.mov"), picture(dir / "b.mov"),
                                 // still loading, or without a size: left out until a later pass
                                 picture(dir / "c.mov", true), picture(dir / "c.mov", false, false)});
    state->scheduleContentHashes();
    EXPECT_EQ(state->contentHashAnalysisCount(), 0);
    EXPECT_TRUE(state->contentHashScheduled().empty());
    EXPECT_TRUE(state->sessionTasks().empty());
}

TEST_F(ContentHashProbeTest, SmallFilesGetTheWholeDigestAtOnce) {
    writePattern(dir / "a.mov", 3 * MiB, 1);
    writePattern(dir / "b.mov", 3 * MiB, 1);
    writePattern(dir / "c.mov", 3 * MiB, 7);
    state->deduzEzuruVideos.set({picture(dir / "a.mov"), picture(dir / "b.mov"), picture(dir / "c.mov")});
    state->scheduleContentHashes();
    // Three files of 3 MiB are all read, c.mov included, because size alone decides at this stage.
    EXPECT_EQ(state->contentHashAnalysisCount(), 3);
    EXPECT_TRUE(state->isDeduzEzuruBusy());
    ASSERT_TRUE(settled());
    for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
        EXPECT_EQ(video(dir / name).contentHash, sha256sum(dir / name)) << name;
        EXPECT_EQ(video(dir / name).contentPrefingerprint, std::nullopt) << name;
    }
    EXPECT_EQ(video(dir / "a.mov").contentHash, video(dir / "b.mov").contentHash);
    EXPECT_NE(video(dir / "a.mov").contentHash, video(dir / "c.mov").contentHash);
}

TEST_F(ContentHashProbeTest, LargeFilesReachWholeDigestsOnlyWhenTheirWindowsAgree) {
    // 4 MiB exactly is large. a and b differ between two windows, c inside one.
    const std::int64_t size = 4 * MiB;
    for (const char* name : {"a.mov", "b.mov", "c.mov"}) writePattern(dir / name, size, 3);
    // The first window ends at byte 262143 and the second starts at 983040, so no window sees byte
    // 600000. The fingerprints of a and b agree, and only the whole digests tell them apart.
    flipByte(dir / "b.mov", 600'000);  // between the first window and the one at (size - 256 KiB) / 4
    flipByte(dir / "c.mov", 100);
    state->deduzEzuruVideos.set({picture(dir / "a.mov"), picture(dir / "b.mov"), picture(dir / "c.mov")});
    state->scheduleContentHashes();
    EXPECT_EQ(state->contentPrefingerprintScheduled().size(), 3u);
    EXPECT_TRUE(state->contentHashScheduled().empty());
    ASSERT_TRUE(settled());

    for (const char* name : {"a.mov", "b.mov", "c.mov"})
        EXPECT_EQ(video(dir / name).contentPrefingerprint, pythonPrefingerprint(dir / name, size)) << name;
    EXPECT_EQ(video(dir / "a.mov").contentPrefingerprint, video(dir / "b.mov").contentPrefingerprint);
    EXPECT_EQ(video(dir / "a.mov").contentHash, sha256sum(dir / "a.mov"));
    EXPECT_EQ(video(dir / "b.mov").contentHash, sha256sum(dir / "b.mov"));
    EXPECT_NE(video(dir / "a.mov").contentHash, video(dir / "b.mov").contentHash);
    EXPECT_EQ(video(dir / "c.mov").contentHash, std::nullopt);
    EXPECT_EQ(state->contentHashScheduled(), (AppState::PathSet{dir / "a.mov", dir / "b.mov"}));
}

TEST_F(ContentHashProbeTest, UnreadableFileIsNotRetriedInItsGeneration) {
    writePattern(dir / "a.mov", 1000, 1);
    writePattern(dir / "b.mov", 1000, 1);
    state->deduzEzuruVideos.set({picture(dir / "a.mov"), picture(dir / "b.mov")});
    // Removed only after picture() has read its size from disk, so it still counts as a partner
    // for a.mov and a read is attempted.
    fs::remove(dir / "b.mov");
    state->scheduleContentHashes();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(video(dir / "a.mov").contentHash.has_value());
    EXPECT_FALSE(video(dir / "b.mov").contentHash.has_value());
    EXPECT_TRUE(state->contentHashScheduled().contains(dir / "b.mov"));

    writePattern(dir / "b.mov", 1000, 1);
    // The file is back, but its url is still in the scheduled set, and that set alone keeps it
    // from being read again.
    state->scheduleContentHashes();
    EXPECT_EQ(state->contentHashAnalysisCount(), 0);
    // A cache reset lets it be read again; a present digest is never read twice.
    state->resetAnalysisCaches();
    state->scheduleContentHashes();
    EXPECT_EQ(state->contentHashScheduled(), AppState::PathSet{dir / "b.mov"});
    ASSERT_TRUE(settled());
    EXPECT_EQ(video(dir / "b.mov").contentHash, video(dir / "a.mov").contentHash);
}

TEST_F(ContentHashProbeTest, NewSessionDropsRunningDigests) {
    state->probeMeasurements.fullContentHash = [this](const fs::path& url, std::stop_token stop) {
        return meter.measure(url, stop, std::optional<std::string>("digest"));
    };
    writePattern(dir / "a.mov", 1000, 1);
    writePattern(dir / "b.mov", 1000, 1);
    state->deduzEzuruVideos.set({picture(dir / "a.mov"), picture(dir / "b.mov")});
    // Holds both measurements inside their workers, so the session can end while they are still
    // running.
    meter.close();
    state->scheduleContentHashes();
    EXPECT_EQ(state->contentHashAnalysisCount(), 2);
    state->resetSessionState();
    EXPECT_EQ(state->contentHashAnalysisCount(), 0);
    // Created after the reset, so it counts only changes that the late results might cause.
    testing::ChangeCounter changes(*state);
    meter.open();
    ASSERT_TRUE(spinUntil([&] { return meter.returned() == 2; }, 10s));
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 10s));
    // The condition never holds, so this simply gives late results 50 ms to arrive before the
    // counts are checked.
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(changes["contentHashAnalysisCount"], 0);
    EXPECT_EQ(changes["deduzEzuruVideos"], 0);
    EXPECT_FALSE(video(dir / "a.mov").contentHash.has_value());

    // A picture removed meanwhile: nothing written, the count still goes down.
    state->resetAnalysisCaches();
    meter.close();
    state->scheduleContentHashes();
    // A copy, because the next line replaces the list that the reference points into.
    const MediaFile kept = video(dir / "a.mov");
    state->deduzEzuruVideos.set({kept});
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(video(dir / "a.mov").contentHash, "digest");
    EXPECT_EQ(state->deduzEzuruVideos().size(), 1u);
    EXPECT_EQ(state->contentHashAnalysisCount(), 0);
}

}  // namespace
}  // namespace tarvello
