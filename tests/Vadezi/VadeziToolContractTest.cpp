/*
 * Checks the text exchanged between the upmix tool and its runner, and the step that publishes the
 * result. Semantic evidence is interpolated and summed up over a timeline, and travels as a
 * command-line argument or a JSON file. Exceptions become an ERR line and an exit status on the
 * tool's side, and the runner collects such lines in a box and turns code and detail back into
 * exceptions. Publishing renames a work folder to its final name and records that folder's
 * identity; a later removal acts only on a folder that still matches the record, until a commit
 * drops it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "VadeziMixer/Export/VadeziToolProtocol.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace protocol = VadeziToolProtocol;
using testing::TempDir;

// The other five evidence values stay 0, so the tests can follow a single number.
VadeziSemanticTimelinePoint speechAt(double t, double speech) { return {t, VadeziSemanticEvidence{speech, 0, 0, 0, 0, 0}}; }

TEST(VadeziSemanticEvidence, ClampingInterpolationAndAggregate) {
    // Values are limited to 0 to 1, and a NaN becomes 0 instead of spreading into later sums.
    EXPECT_EQ(VadeziSemanticEvidence::clamped(1.7, -0.2, std::nan(""), 0.5, 1, 0),
              (VadeziSemanticEvidence{1, 0, 0, 0.5, 1, 0}));
    VadeziSemanticTimeline timeline;
    timeline.points = {speechAt(0, 0), speechAt(10, 1.4)};
    // Halfway between 0 and the stored 1.4 gives 0.7. Limiting the end point first would have
    // given 0.5, so the limit applies to the interpolated result.
    EXPECT_DOUBLE_EQ(timeline.evidence(5)->speech, 0.7);
    timeline.points[1].evidence.speech = 1;
    EXPECT_DOUBLE_EQ(timeline.evidence(5)->speech, 0.5);
    // The blend is a smoothstep, not a straight line: a quarter of the way, 0.25 * 0.25 * (3 - 2 *
    // 0.25) = 0.15625. Halfway both curves give 0.5, so this probe is the one that tells them
    // apart.
    EXPECT_DOUBLE_EQ(timeline.evidence(2.5)->speech, 0.15625);
    timeline.points[1].evidence.speech = 1.4;
    EXPECT_EQ(timeline.evidence(12)->speech, 1.4);  // an end point as stored
    // Close to the end the blend comes near 1.4 and is limited to 1, unlike the end point itself.
    EXPECT_LE(timeline.evidence(9.99)->speech, 1.0);
    // A single point answers for any time, before it or after it.
    timeline.points = {speechAt(3, 0.9)};
    EXPECT_EQ(timeline.evidence(-5)->speech, 0.9);
    EXPECT_EQ(timeline.evidence(100)->speech, 0.9);

    timeline.points = {speechAt(0, 0.2), speechAt(1, 0.6)};
    // Three quarters of the mean plus a quarter of a high percentile: 0.75 * 0.4 + 0.25 * 0.2 =
    // 0.35. With two points the percentile falls on the smaller one, which fits an index of 0.9 *
    // (n - 1) rounded down: 0 here, 8 for the ten points below.
    EXPECT_DOUBLE_EQ(timeline.aggregateEvidence()->speech, 0.35);
    timeline.points.clear();
    for (int i = 0; i < 10; ++i) timeline.points.push_back(speechAt(i, 0.1 * i));
    // mean 0.45, the 90th-percentile value the second largest (0.8)
    EXPECT_NEAR(timeline.aggregateEvidence()->speech, 0.75 * 0.45 + 0.25 * 0.8, 1e-12);
    // Without points there is no evidence at all, which is not the same as evidence of zero.
    EXPECT_FALSE(VadeziSemanticTimeline{}.aggregateEvidence());
    EXPECT_FALSE(VadeziSemanticTimeline{}.evidence(1));
}

TEST(VadeziSemanticEvidence, CommandLineArgument) {
    struct Case {
        const char* text;
        std::optional<VadeziSemanticEvidence> expected;
    };
    const VadeziSemanticEvidence six{0.8, 0, 0.1, 0, 0.05, 0};
    // Empty and unreadable parts are dropped before counting, so the first text still yields six
    // numbers, while three or seven are refused. Numbers outside the range count and are then
    // limited: 1e400 becomes 1, nan and -3 become 0.
    for (const auto& c : {Case{"0.8,,0,x,0.1,0,0.05,0", six}, Case{"0.8,0,0.1", std::nullopt},
                          Case{"0.8,0,0.1,0,0.05,0,0.3", std::nullopt}, Case{"none", std::nullopt},
                          Case{"1e400,nan,0,0,0,-3", VadeziSemanticEvidence{1, 0, 0, 0, 0, 0}},
                          Case{"", std::nullopt}}) {
        EXPECT_EQ(parseSemanticEvidenceArgument(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(semanticEvidenceArgument(six), "0.80000000,0.00000000,0.10000000,0.00000000,0.05000000,0.00000000");
    // The round trip is exact because these values fit in eight decimals; a third would come back
    // slightly changed.
    EXPECT_EQ(parseSemanticEvidenceArgument(semanticEvidenceArgument(six)), six);
    EXPECT_EQ(semanticEvidenceArgument(std::nullopt), "none");
}

TEST(VadeziSemanticTimeline, FileCodingAndItsBoundedRead) {
    TempDir dir;
    // 1.0 / 3 has no short decimal form, so equality after decoding shows that the file text keeps
    // full double precision, unlike the command-line form.
    VadeziSemanticTimeline timeline{12.5, 10, 1.25, {speechAt(5, 0.25), speechAt(6.25, 1.0 / 3)}};
    const std::string text = semanticTimelineText(timeline);
    EXPECT_EQ(decodeSemanticTimeline(nlohmann::json::parse(text)), timeline);
    // JSON has no way to write infinity, so encoding has to fail rather than produce text that
    // cannot be read back.
    timeline.hopSeconds = INFINITY;
    EXPECT_THROW(semanticTimelineText(timeline), VadeziSemanticCodingError);

    auto coded = nlohmann::json::parse(text);
    // Unknown keys are tolerated, while a missing field, even deep inside a point, or a number
    // given as a string is an error.
    coded["fifth"] = "ignored";
    EXPECT_NO_THROW(decodeSemanticTimeline(coded));
    auto lacking = coded;
    lacking["points"][0]["evidence"].erase("percussion");
    EXPECT_THROW(decodeSemanticTimeline(lacking), VadeziSemanticCodingError);
    auto typed = coded;
    typed["duration"] = "12.5";
    EXPECT_THROW(decodeSemanticTimeline(typed), VadeziSemanticCodingError);

    testing::writeText(dir / "good.json", text);
    testing::writeText(dir / "notjson.json", "{points");
    // Well-formed JSON with every field, yet refused by the file reader because it holds no
    // points.
    testing::writeText(dir / "empty.json", R"({"duration":1,"windowSeconds":1,"hopSeconds":1,"points":[]})");
    auto unordered = nlohmann::json::parse(text);
    // Puts the point at 6.25 before the one at 5; the reader accepts only points in order of time.
    std::swap(unordered["points"][0], unordered["points"][1]);
    testing::writeText(dir / "unordered.json", unordered.dump());
    // Opening a pipe for reading normally blocks until a writer comes. None ever does, so a reader
    // that did not refuse it would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    {
        // 100 MB, sparse: refused by its size before anything is read.
        UniqueFd big(::open((dir / "big.json").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(big.get(), 100'000'000), 0);
    }
    // The good file comes first, so that the refusals below cannot be explained by a reader that
    // refuses everything. /dev/zero never ends and would keep an unbounded read going.
    ASSERT_TRUE(protocol::readTimelineFile(dir / "good.json"));
    for (const fs::path& path : {dir / "notjson.json", dir / "empty.json", dir / "unordered.json", dir / "fifo.json",
                                 fs::path("/dev/zero"), dir / "big.json", dir / "missing.json"})
        EXPECT_FALSE(protocol::readTimelineFile(path)) << path;
}

TEST(VadeziToolProtocol, NumbersGatesAndErrorLines) {
    // The shortest text that reads back as the same double, with whole numbers keeping their ".0".
    for (auto [value, text] : {std::pair{82.0, "82.0"}, std::pair{0.00001, "1e-05"}, std::pair{-3.25, "-3.25"},
                               std::pair{std::nan(""), "nan"}, std::pair{double(INFINITY), "inf"},
                               std::pair{double(-INFINITY), "-inf"}, std::pair{0.1, "0.1"}})
        EXPECT_EQ(protocol::shortestNumber(value), text);

    const std::vector<VadeziQCGate> gates{VadeziQCGate("a", 1.5, 1, true), VadeziQCGate("ok", 0, 1, true),
                                          VadeziQCGate("b", -2, 1, false, "LU")};
    // Each record is name, value, limit, 1 for a maximum or 0 for a minimum, and unit. Only failed
    // gates are written, so "ok" is missing here and also after reading back.
    EXPECT_EQ(protocol::qualityGateDetail(gates), "a|1.5|1.0|1|dB;b|-2.0|1.0|0|LU");
    EXPECT_EQ(protocol::parseQualityGateDetail(protocol::qualityGateDetail(gates)),
              (std::vector<VadeziQCGate>{gates[0], gates[2]}));
    // Empty records and those with an unreadable number are skipped without spoiling their
    // neighbours.
    const auto read = protocol::parseQualityGateDetail("a|1.5|1|1|dB;;b|x|1|0|LU");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], VadeziQCGate("a", 1.5, 1, true, "dB"));
    EXPECT_FALSE(read[0].passed);

    struct Case {
        std::exception_ptr error;
        std::string line;
        int status;
    };
    // Called with the concrete type, so the pointer keeps it and the error can be told apart when
    // it is rethrown.
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    // The tab follows the code even when there is no detail. Among these cases only cancellation
    // exits with 2, and an exception of an unrelated type is reported as writeFailed with its
    // message. In the last case each control character becomes U+FFFD; the literal is split after
    // it because the E of ERR would otherwise be read as one more hex digit.
    for (const auto& c : {
             Case{e(VadeziUpmixError::sourceUnreadable("a.wav")), "ERR sourceUnreadable\ta.wav", 1},
             Case{e(VadeziUpmixError::notStereo(1)), "ERR notStereo\t1", 1},
             Case{e(VadeziUpmixError::sourceTooShort(400)), "ERR sourceTooShort\t400", 1},
             Case{e(VadeziUpmixError::qualityGateFailed(gates)), "ERR qualityGate\ta|1.5|1.0|1|dB;b|-2.0|1.0|0|LU", 1},
             Case{e(VadeziUpmixError::anomaliesDetected({"x", "y"})), "ERR anomalies\tx; y", 1},
             Case{e(VadeziUpmixError::scratchSpaceUnavailable(70)), "ERR scratchSpace\t70", 1},
             Case{e(VadeziUpmixError::emptySource()), "ERR emptySource\t", 1},
             Case{e(VadeziUpmixError::scratchCapacityUnavailable()), "ERR scratchCapacity\t", 1},
             Case{e(VadeziUpmixError::cancelled()), "ERR cancelled\t", 2},
             Case{e(LoudnessMeasurementError()), "ERR invalidSamples\t", 1},
             Case{e(std::runtime_error("disk on fire")), "ERR writeFailed\tdisk on fire", 1},
             // A name cannot forge a second line.
             Case{e(VadeziUpmixError::sourceUnreadable("a\nERR cancelled\t.wav")),
                  "ERR sourceUnreadable\ta\xEF\xBF\xBD" "ERR cancelled\xEF\xBF\xBD.wav", 1},
         }) {
        const auto line = protocol::errorLine(c.error);
        EXPECT_EQ(line.text(), c.line);
        EXPECT_EQ(line.exitStatus, c.status) << c.line;
    }
}

TEST(VadeziMixerToolRunner, LinesAndTheErrorsTheyStandFor) {
    VadeziMixerToolRunner::LineBox box;
    std::vector<std::pair<double, VadeziUpmixPhase>> reports;
    box.onProgress = [&](double f, VadeziUpmixPhase p) { reports.emplace_back(f, p); };
    // A progress line needs exactly a phase and a number, so the three after the first two are
    // dropped without a report. The name "finishing" stands for the writing phase.
    for (const char* line : {"P analyzing 0.5000", "P finishing 0.9", "P 0.5", "P rendering x", "P rendering 0.5 1",
                             "LEQM 81.5", "CORR -1.25", "OK /a b/c", "garbage"})
        VadeziMixerToolRunner::parseLine(box, line);
    EXPECT_EQ(reports, (std::vector<std::pair<double, VadeziUpmixPhase>>{{0.5, VadeziUpmixPhase::analyzing},
                                                                          {0.9, VadeziUpmixPhase::writing}}));
    EXPECT_EQ(box.leqM, 81.5);
    EXPECT_EQ(box.correctionDB, -1.25);
    // The path is the whole rest of the line, so the space inside it survives.
    EXPECT_EQ(box.folder, fs::path("/a b/c"));
    // An unreadable value does not leave the earlier one standing: the loudness becomes absent and
    // the correction goes back to 0.
    VadeziMixerToolRunner::parseLine(box, "LEQM abc");
    VadeziMixerToolRunner::parseLine(box, "CORR abc");
    EXPECT_FALSE(box.leqM);
    EXPECT_EQ(box.correctionDB, 0);
    // Without a tab the whole rest is the code, and the detail is empty.
    VadeziMixerToolRunner::parseLine(box, "ERR writeFailed");
    EXPECT_EQ(box.errCode, "writeFailed");
    EXPECT_EQ(box.errDetail, "");
    // The first error line holds.
    VadeziMixerToolRunner::parseLine(box, "ERR cancelled\t");
    EXPECT_EQ(box.errCode, "writeFailed");

    // Flattens the rethrown exception to "case:text:number", with the count of anomalies added
    // where there are some, so that one string comparison covers all of it.
    const auto described = [](const std::string& code, const std::string& detail) -> std::string {
        try {
            std::rethrow_exception(VadeziMixerToolRunner::error(code, detail));
        } catch (const VadeziUpmixError& e) {
            using C = VadeziUpmixError::Case;
            std::string out = std::to_string(int(e.errorCase())) + ":" + e.text() + ":" + std::to_string(e.number());
            if (e.errorCase() == C::anomaliesDetected) out += ":" + std::to_string(e.anomalies().size());
            return out;
        } catch (const LoudnessMeasurementError&) {
            return "invalidSamples";
        }
        return "?";
    };
    using C = VadeziUpmixError::Case;
    // Builds the expected string in the same form as described.
    const auto is = [](C c, const std::string& text, std::int64_t number) {
        return std::to_string(int(c)) + ":" + text + ":" + std::to_string(number);
    };
    EXPECT_EQ(described("notStereo", "6"), is(C::notStereo, "", 6));
    // An empty channel count is let through as 0, whereas a too-short source must name a positive
    // number. With 0 or "abc" it turns into a failure of the render tool.
    EXPECT_EQ(described("notStereo", ""), is(C::notStereo, "", 0));
    EXPECT_EQ(described("sourceTooShort", "400"), is(C::sourceTooShort, "", 400));
    EXPECT_EQ(described("sourceTooShort", "0"), is(C::renderToolFailed, "invalid sourceTooShort detail", 0));
    EXPECT_EQ(described("sourceTooShort", "abc"), is(C::renderToolFailed, "invalid sourceTooShort detail", 0));
    // The joined list comes back as one anomaly; it is not split at the "; " that errorLine puts
    // between entries.
    EXPECT_EQ(described("anomalies", "a; b"), is(C::anomaliesDetected, "", 0) + ":1");
    EXPECT_EQ(described("scratchSpace", "+12"), is(C::scratchSpaceUnavailable, "", 12));
    EXPECT_EQ(described("invalidSamples", ""), "invalidSamples");
    // A code without an error case of its own is kept in the text of renderToolFailed, together
    // with its detail.
    EXPECT_EQ(described("usage", std::string(protocol::usageDetail)),
              is(C::renderToolFailed, "code=usage; detail=" + std::string(protocol::usageDetail), 0));
    EXPECT_EQ(described("writeFailed", ""), is(C::writeFailed, "", 0));
}

// Work and final folder lie in the same temporary directory, so publishing can be a plain rename
// within one volume.
struct PublishedFixture : ::testing::Test {
    TempDir dir;
    fs::path work = dir / ".work";
    fs::path final = dir / "Final";
    void SetUp() override {
        fs::create_directory(work);
        testing::writeText(work / "L.wav", "samples");
    }
    // Drops the record that a successful publish leaves for the final path, so it does not outlive
    // the test.
    void TearDown() override { VadeziPublishedOutput::commit(final); }
};

using VadeziPublishedOutputTest = PublishedFixture;

TEST_F(VadeziPublishedOutputTest, PublishesOnceAndRemovesOnlyWhatItPublished) {
    // The folder is empty on purpose: a plain rename would silently replace an empty directory, so
    // this shows that publishing does not.
    fs::create_directory(final);
    EXPECT_THROW(
        {
            try {
                VadeziPublishedOutput::publish(work, final, {});
            } catch (const FileOperationError& e) {
                EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteFileExists);
                throw;
            }
        },
        FileOperationError);
    EXPECT_TRUE(fs::exists(work / "L.wav"));
    fs::remove(final);
    // A folder that appears between the check and the rename is not replaced.
    EXPECT_THROW(VadeziPublishedOutput::publish(work, final, [&] {
                     if (!fs::exists(final)) fs::create_directory(final);
                     return false;
                 }),
                 FileOperationError);
    EXPECT_TRUE(fs::is_empty(final));
    fs::remove(final);
    // Cancelled before the move, so the work folder stays whole and can be published by the next
    // call.
    EXPECT_THROW(VadeziPublishedOutput::publish(work, final, [] { return true; }), VadeziUpmixError);
    EXPECT_TRUE(fs::exists(work / "L.wav"));

    EXPECT_EQ(VadeziPublishedOutput::publish(work, final, {}), final);
    EXPECT_TRUE(fs::exists(final / "L.wav"));
    // The folder was moved, not copied, which is why later steps have to create the work folder
    // again.
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(VadeziPublishedOutput::removeIfOwned(final));
    EXPECT_FALSE(fs::exists(final));
    EXPECT_FALSE(VadeziPublishedOutput::removeIfOwned(dir / "never"));

    // Replaced meanwhile: the newcomer stays, the record goes.
    fs::create_directory(work);
    VadeziPublishedOutput::publish(work, final, {});
    // The same path now holds another folder. Ownership goes by the recorded identity and not by
    // the path, so the removal is refused.
    fs::remove_all(final);
    fs::create_directory(final);
    testing::writeText(final / "theirs", "x");
    EXPECT_FALSE(VadeziPublishedOutput::removeIfOwned(final));
    EXPECT_TRUE(fs::exists(final / "theirs"));
    EXPECT_FALSE(VadeziPublishedOutput::recordedIdentity(final));

    // After a commit the folder is the caller's.
    fs::remove_all(final);
    fs::create_directory(work);
    VadeziPublishedOutput::publish(work, final, {});
    VadeziPublishedOutput::commit(final);
    // commit deletes only the record, so the folder stays and can no longer be removed this way.
    EXPECT_FALSE(VadeziPublishedOutput::removeIfOwned(final));
    EXPECT_TRUE(fs::exists(final));
}

TEST_F(VadeziPublishedOutputTest, FailuresAfterTheMoveTakeThePublishedFolderBack) {
    bool moved = false;
    bool cancel = false;
    // The second callback runs after the move and switches cancellation on, so the check before
    // the move passes and a later one stops the publish. The published folder is removed and the
    // work folder does not come back.
    EXPECT_THROW(VadeziPublishedOutput::publish(
                     work, final, [&] { return cancel; }, [&] { moved = cancel = true; }),
                 VadeziUpmixError);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(fs::exists(final));
    EXPECT_FALSE(fs::exists(work));

    fs::create_directory(work);
    // The last callback inspects the published folder. What it throws reaches the caller
    // unchanged, once the folder has been taken back.
    EXPECT_THROW(VadeziPublishedOutput::publish(work, final, {}, {},
                                                [](const fs::path&) { throw std::runtime_error("invalid"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(final));

    fs::create_directory(work);
    try {
        // The sixth argument stands in for the removal. When both the check and the removal fail,
        // a CleanupFailure carries the original error and the path that is still there.
        VadeziPublishedOutput::publish(
            work, final, {}, {}, [](const fs::path&) { throw VadeziUpmixError::writeFailed("checked"); },
            [](const fs::path&) { throw std::runtime_error("busy"); });
        FAIL();
    } catch (const VadeziPublishedOutput::CleanupFailure& failure) {
        EXPECT_EQ(failure.url(), final);
        EXPECT_FALSE(failure.originalWasCancellation());
        EXPECT_EQ(failure.errorDescription(), VadeziUpmixError::writeFailed("checked").errorDescription() + "\n" +
                                                  VadeziLocalization::text("vadezi.error.cleanup"));
    }
    EXPECT_TRUE(fs::exists(final));  // still recorded, the caller's to clean
    EXPECT_TRUE(VadeziPublishedOutput::recordedIdentity(final));
    // An original error that is not one of the upmix errors gets the general failure text instead
    // of its own message "x".
    const VadeziPublishedOutput::CleanupFailure plain(std::make_exception_ptr(std::runtime_error("x")), nullptr, final);
    EXPECT_EQ(plain.errorDescription(),
              VadeziLocalization::text("error.operationFailed") + "\n" + VadeziLocalization::text("vadezi.error.cleanup"));
    const VadeziPublishedOutput::CleanupFailure cancelled(std::make_exception_ptr(VadeziUpmixError::cancelled()),
                                                          nullptr, final);
    EXPECT_TRUE(cancelled.originalWasCancellation());
}

TEST_F(VadeziPublishedOutputTest, AdoptKeepsTheFirstIdentityAndRenamesNeverCrossVolumes) {
    VadeziPublishedOutput::adopt(work);
    const auto first = VadeziPublishedOutput::recordedIdentity(work);
    // Renamed rather than removed: while the old folder exists, the file system cannot give its
    // inode number to the new one.
    fs::rename(work, dir / ".elsewhere");
    fs::create_directory(work);
    VadeziPublishedOutput::adopt(work);
    // Adopting again does not overwrite the record, so a folder swapped in at the same path never
    // becomes removable.
    EXPECT_EQ(VadeziPublishedOutput::recordedIdentity(work), first);
    EXPECT_FALSE(VadeziPublishedOutput::removeIfOwned(work));  // another folder now
    EXPECT_TRUE(fs::exists(work));

    // The struct keyword is needed because the function stat hides the type of the same name.
    struct ::stat here {}, shm {};
    // The rest needs two file systems, so it is skipped when /dev/shm is missing or on the same
    // device; the adoption checks above have run by then.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second volume";
    const fs::path away = fs::path("/dev/shm") / ("vadezi-publish-" + makeUUIDString());
    try {
        VadeziPublishedOutput::exclusiveRename(work, away);
        FAIL();
    } catch (const FileOperationError& e) {
        EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteUnknown);
        // rename cannot cross file systems and fails with EXDEV. The error is passed on instead of
        // falling back to a copy, so nothing appears at the target and the source stays.
        EXPECT_EQ(e.posixError(), EXDEV);
    }
    EXPECT_FALSE(fs::exists(away));
    EXPECT_TRUE(fs::exists(work));
}

}  // namespace
}  // namespace tarvello
