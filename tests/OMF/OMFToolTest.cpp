#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OMFBuilder.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/ToolInput.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using omftest::Bytes;
using omftest::OMFBuilder;
using omftest::UID;
using testing::ScopedEnvironment;
using testing::TempDir;

constexpr UID sourceID{0x10, 0x20, 0x30};

fs::path omfTool() { return Bundle::toolPath("tarvello-omf"); }

// A composition with one track of `clips` embedded clips of 10 units each.
Bytes smallProject(int clips, OMFByteOrder order = OMFByteOrder::little, int major = 2, const std::string& sourceName = "Take") {
    OMFBuilder omf(order, major);
    omf.sourceMob(sourceID, sourceName, 48000, omftest::waveFile(48000, 1, 64));
    std::vector<std::uint32_t> components;
    for (int i = 0; i < clips; ++i) components.push_back(omf.clip(10, sourceID, 1, i));
    const std::uint32_t slot = omf.slot(omf.sequence(components), 25, 1, omf.trackDescription(1, "Dialog"));
    omf.composition("Reel", {1, 2, 3}, {slot});
    return omf.build();
}

using ToolRun = testing::ToolOutcome;

ToolRun runTool(const std::string& request) { return testing::runWithInput(omfTool(), request); }

std::string requestFor(const fs::path& input, const fs::path& work) {
    return nlohmann::json(AAFWorkerProtocol::Request::importRequest(input.string(), work.string(), std::nullopt)).dump();
}

TEST(OMFTool, RequestsOutsideTheRulesEndWithStatusOneAndOneLine) {
    auto valid = nlohmann::json::parse(requestFor("/nowhere/x.omf", "/nowhere/work"));
    std::string exact = valid.dump();
    exact += std::string(1048576 - exact.size(), ' ');
    auto versionTwo = valid;
    versionTwo["protocolVersion"] = 2;
    auto missing = valid;
    missing.erase("workDirectory");
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"empty", "", 1, "tarvello-omf: request/resource limit: "},
        {"one byte over the cap", exact + " ", 1, "tarvello-omf: request/resource limit: "},
        {"version 2", versionTwo.dump(), 1, "tarvello-omf: unsupported protocol version 2\n"},
        {"a key missing", missing.dump(), 1, "tarvello-omf: invalid request JSON: "},
        {"not JSON", "{", 1, "tarvello-omf: invalid request JSON: "},
        // Exactly the cap is read; the file is missing, so processing fails.
        {"exactly the cap", exact, 2, "tarvello-omf: unexpected failure: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runTool(c.request);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, "");
        if (c.status == 1) {
            EXPECT_TRUE(run.errors.starts_with(c.line)) << run.errors;
            EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1);
        } else {
            EXPECT_NE(run.errors.find("\n" + c.line), std::string::npos) << run.errors;
        }
    }
}

TEST(OMFTool, ASuccessfulRunWritesSortedCompactJSONAndItsProgressInOrder) {
    TempDir dir;
    omftest::writeBytes(dir / "p.omf", smallProject(3));
    auto run = runTool(requestFor(dir / "p.omf", dir / "work"));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_FALSE(run.output.ends_with("\n"));
    const auto result = nlohmann::json::parse(run.output);
    EXPECT_EQ(result.dump(), run.output);  // compact, keys sorted at every level
    EXPECT_EQ(result.at("timeline").at("events").size(), 3u);
    std::vector<std::string> phases;
    std::istringstream lines(run.errors);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with("TARVELLO-AAF-PROGRESS ")) << line;
        auto progress = nlohmann::json::parse(line.substr(22));
        EXPECT_FALSE(progress.contains("detail"));
        phases.push_back(progress.at("phase"));
    }
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases.front(), "opening");
    EXPECT_EQ(phases[1], "reconstructing");  // 0.15 from the reader
    EXPECT_EQ(phases[phases.size() - 2], "finishing");
    EXPECT_EQ(phases.back(), "done");
}

// A project the tool cannot read leaves no folder behind, in the work folder
// or in its place.
TEST(OMFTool, AProjectItCannotReadLeavesNoFolder) {
    TempDir dir;
    fs::create_directory(dir / "work");
    for (const fs::path& work : {dir / "work", dir / "missing" / "work"}) {
        SCOPED_TRACE(work.string());
        auto run = runTool(requestFor(dir / "absent.omf", work));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(run.errors.ends_with("\ntarvello-omf: unexpected failure: " + (dir / "absent.omf").string() +
                                         ": No such file or directory\n"))
            << run.errors;
    }
    EXPECT_TRUE(fs::is_empty(dir / "work"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

class OMFToolSandboxed : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
    }

    AAFWorkerClient client() const {
        AAFWorkerClient reader = AAFWorkerClient::forProject(dir_ / "project" / "p.omf");
        EXPECT_EQ(reader.helperName, "tarvello-omf");
        reader.maximumDuration = 120;
        return reader;
    }

    // Everything in the test folder outside the work folder, with sizes.
    std::map<std::string, std::uintmax_t> outsideWork() const {
        std::map<std::string, std::uintmax_t> entries;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (entry.path().string().starts_with(work_.string())) continue;
            entries[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
        }
        return entries;
    }

    ScopedEnvironment environment_;
    TempDir dir_;
    fs::path input_ = dir_ / "project" / "p.omf";
    fs::path work_ = dir_ / "work";
};

TEST_F(OMFToolSandboxed, AMissingWorkFolderFailsTheReadAndIsNotMadeAgain) {
    // A cancelled import removes its work folder while the read may be starting.
    omftest::writeBytes(input_, smallProject(4, OMFByteOrder::big, 1));
    fs::remove_all(work_);
    EXPECT_ANY_THROW(client().run(input_, work_, std::nullopt, {}));
    EXPECT_FALSE(fs::exists(work_));
}

TEST_F(OMFToolSandboxed, TheReaderClientReturnsTheProjectsTimeline) {
    for (auto [order, major] : {std::pair{OMFByteOrder::big, 1}, std::pair{OMFByteOrder::little, 2}}) {
        SCOPED_TRACE(major);
        omftest::writeBytes(input_, smallProject(4, order, major));
        std::vector<AAFWorkerProtocol::Progress> progress;
        fs::create_directories(work_);
        auto timeline = client().run(input_, work_, std::nullopt,
                                     [&](const AAFWorkerProtocol::Progress& event) { progress.push_back(event); });
        ASSERT_EQ(timeline.events.size(), 4u);
        EXPECT_EQ(timeline.events[3].timelineStart, AAFRational(6, 5));
        EXPECT_EQ(timeline.events[3].sourceStartSample, 3 * 48000 / 25);
        EXPECT_EQ(timeline.tracks.at(0).name, "Dialog");
        ASSERT_EQ(timeline.essences.size(), 1u);
        ASSERT_TRUE(timeline.essences[0].fileURL);
        EXPECT_TRUE(fs::exists(*timeline.essences[0].fileURL));
        EXPECT_EQ(timeline.essences[0].fileURL->parent_path(), work_ / "essences");
        EXPECT_EQ(timeline.sourceAAF, input_);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().phase, "opening");
        EXPECT_EQ(progress.back().phase, "done");
        fs::remove_all(work_);
    }
}

TEST_F(OMFToolSandboxed, HostileProjectsEndWithTheirLineAndNothingOutsideWork) {
    const Bytes good = smallProject(2);
    // The table's size (the footer's last four bytes, little-endian) one byte too long.
    Bytes overFooter(good.begin(), good.end() - 4);
    omftest::putUnsigned(overFooter, OMFRead::u32(good, static_cast<std::int64_t>(good.size() - 4), OMFByteOrder::little) + 1, 4,
                         OMFByteOrder::little);
    auto cyclic = [] {
        OMFBuilder omf;
        omf.masterMob({2, 2, 2}, {3, 3, 3}, 48000);
        omf.masterMob({3, 3, 3}, {2, 2, 2}, 48000);
        omf.composition("C", {1, 1, 1}, {omf.slot(omf.sequence({omf.clip(10, {2, 2, 2})}), 25, 1)});
        return omf.build();
    }();
    auto deep = [] {
        OMFBuilder omf;
        omf.sourceMob(sourceID, "S", 48000, omftest::waveFile(48000, 1, 10));
        std::uint32_t inner = omf.clip(10, sourceID);
        for (int i = 0; i < 60; ++i) inner = omf.sequence({inner});
        omf.composition("C", {1, 1, 1}, {omf.slot(inner, 25, 1)});
        return omf.build();
    }();
    struct Case {
        const char* name;
        Bytes bytes;
        std::string line;  // empty: the run succeeds
    };
    const Case cases[] = {
        {"truncated footer", Bytes(good.begin(), good.end() - 5), "Bento footer signature not found"},
        {"table over the footer", overFooter, "Bento TOC overlaps footer or is out of bounds"},
        {"cyclic source mobs", cyclic, "composition contains no resolvable audio Source Clips"},
        {"60 levels deep", deep, "composition contains no resolvable audio Source Clips"},
        {"a name that climbs", smallProject(1, OMFByteOrder::little, 2, "../../../outside.wav"), ""},
        {"a name with a slash", smallProject(1, OMFByteOrder::little, 2, "/tmp/x.wav"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        omftest::writeBytes(input_, c.bytes);
        const auto before = outsideWork();
        fs::create_directories(work_);
        try {
            auto timeline = client().run(input_, work_, std::nullopt, {});
            EXPECT_TRUE(c.line.empty()) << "no error";
            ASSERT_TRUE(timeline.essences.at(0).fileURL);
            EXPECT_EQ(timeline.essences[0].fileURL->parent_path(), work_ / "essences");
        } catch (const AAFWorkerClientError& error) {
            ASSERT_FALSE(c.line.empty()) << error.detailText();
            EXPECT_EQ(error.errorCase(), AAFWorkerClientError::Case::nonZeroExit);
            EXPECT_EQ(error.status(), 2);
            EXPECT_NE(error.text().find(c.line), std::string::npos) << error.text();
        }
        EXPECT_EQ(outsideWork(), before);
        fs::remove_all(work_);
    }
}

TEST_F(OMFToolSandboxed, AHalfGigabyteTableIsRefusedWithoutBeingRead) {
    // A sparse file: the extended footer names a table of 512 MiB and one byte.
    const std::uint64_t tocSize = (512ull << 20) + 1;
    fs::create_directories(input_.parent_path());
    {
        UniqueFd fd(::open(input_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(tocSize + 64)), 0);
        Bytes tail = {0xA5, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
        omftest::putUnsigned(tail, 8, 8, OMFByteOrder::little);
        omftest::putUnsigned(tail, tocSize, 8, OMFByteOrder::little);
        omftest::BentoBuilder().appendFooter(tail, 0, 0, 1);
        ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(tocSize + 64)),
                  static_cast<ssize_t>(tail.size()));
    }
    fs::create_directories(work_);
    try {
        client().run(input_, work_, std::nullopt, {});
        ADD_FAILURE() << "no error";
    } catch (const AAFWorkerClientError& error) {
        EXPECT_EQ(error.status(), 2);
        EXPECT_NE(error.text().find("TOC larger than 512 MiB"), std::string::npos) << error.text();
    }
}

}  // namespace
}  // namespace tarvello
