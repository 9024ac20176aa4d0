/*
 * Checks the JSON exchanged with the AAF worker: requests, progress records and results are
 * encoded, decoded and compared, then damaged one field at a time. Three kinds of error are kept
 * apart. A field that is absent or has a bad value gives PlanDecodingError, a well-formed timeline
 * that contradicts itself gives AAFRawTimelineValidation::Failure, and text that is no JSON gives
 * the exception of the JSON library. The results are built on fullTimeline().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

namespace WP = AAFWorkerProtocol;

TEST(AAFWorkerProtocol, RequestsCarryWhatTheApplicationSendsAndLeaveAnAbsentFolderOut) {
    // The comparison covers the whole object, so a mediaSearchDirectory key written as null for
    // the absent folder would fail it.
    const WP::Request import = WP::Request::importRequest("/in/Reel 1.aaf", "/work/import", std::nullopt);
    const nlohmann::json coded = import;
    EXPECT_EQ(coded, nlohmann::json::parse(R"({"protocolVersion": 1, "operation": "extractAndInspect",
        "aafPath": "/in/Reel 1.aaf", "workDirectory": "/work/import", "recoverProToolsTrueFades": false,
        "removeProToolsSampleAccurateEditFragments": true})"));
    EXPECT_EQ(WP::decodeRequest(coded), import);

    const WP::Request verify = WP::Request::verifyExportRequest("/out/a.aaf", "/work/verify");
    EXPECT_EQ(nlohmann::json(verify).at("operation"), "verifyExport");
    EXPECT_FALSE(verify.removeProToolsSampleAccurateEditFragments || verify.recoverProToolsTrueFades);
    const WP::Request withMedia = WP::Request::importRequest("/in/a.omf", "/w", "/media");
    EXPECT_EQ(WP::decodeRequest(nlohmann::json(withMedia)).mediaSearchDirectory, "/media");

    // "extract" is the start of a known operation name, so this shows that names are matched
    // whole.
    nlohmann::json extract = coded;
    extract["operation"] = "extract";
    EXPECT_THROW(WP::decodeRequest(extract), PlanDecodingError);
    // The flag must be present even when it is false; unlike the media folder it has no default
    // when decoding.
    nlohmann::json noFlag = coded;
    noFlag.erase("recoverProToolsTrueFades");
    EXPECT_THROW(WP::decodeRequest(noFlag), PlanDecodingError);
}

TEST(AAFWorkerProtocol, ProgressRecordsMayLeaveTheirDetailOut) {
    const WP::Progress progress = WP::decodeProgress(nlohmann::json::parse(R"({"phase": "opening", "fraction": 0.05})"));
    EXPECT_EQ(progress.phase, "opening");
    EXPECT_DOUBLE_EQ(progress.fraction, 0.05);
    EXPECT_FALSE(progress.detail.has_value());
    EXPECT_FALSE(nlohmann::json(progress).contains("detail"));
    EXPECT_THROW(WP::decodeProgress(nlohmann::json::parse(R"({"phase": "opening"})")), PlanDecodingError);
}

TEST(AAFWorkerProtocol, ResultsNeedTheirDiagnosticsAndAValidTimeline) {
    // fullTimeline() fills the optional fields, so one lost on the way to bytes and back makes the
    // results unequal.
    WP::Result result;
    result.timeline = testing::fullTimeline();
    result.diagnostics = {"read 3 tracks"};
    result.embeddedMediaSHA256 = std::map<std::string, std::string>{{"mob-1", std::string(64, 'a')}};
    const std::string bytes = nlohmann::json(result).dump();
    EXPECT_EQ(WP::parseResult(bytes), result);

    // Digests may be missing altogether, while diagnostics may be empty but not missing. The later
    // cases each damage a copy of this accepted object, so only their one change can cause the
    // error.
    nlohmann::json coded = nlohmann::json::parse(bytes);
    coded.erase("embeddedMediaSHA256");
    coded["diagnostics"] = nlohmann::json::array();
    const WP::Result plain = WP::decodeResult(coded);
    EXPECT_FALSE(plain.embeddedMediaSHA256.has_value());
    EXPECT_TRUE(plain.diagnostics.empty());

    nlohmann::json noDiagnostics = coded;
    noDiagnostics.erase("diagnostics");
    EXPECT_THROW(WP::decodeResult(noDiagnostics), PlanDecodingError);

    nlohmann::json badDigests = coded;
    badDigests["embeddedMediaSHA256"] = {{"mob-1", 5}};
    EXPECT_THROW(WP::decodeResult(badDigests), PlanDecodingError);

    // Tracks are "t1" and "t2", so "nowhere" matches neither. The field is still a string and
    // decodes; the timeline check then reports the zero-based index of the event, here 1.
    nlohmann::json missingTrack = coded;
    missingTrack["timeline"]["events"][1]["trackID"] = "nowhere";
    try {
        WP::decodeResult(missingTrack);
        FAIL() << "a result whose timeline names a missing track was read";
    } catch (const AAFRawTimelineValidation::Failure& failure) {
        EXPECT_EQ(failure.description(), "AAF raw model: missing-track-reference (event[1])");
    }
    nlohmann::json wrongPath = coded;
    wrongPath["timeline"]["clock"]["editRate"]["denominator"] = 0;
    try {
        WP::decodeResult(wrongPath);
        FAIL() << "a zero denominator was read";
    } catch (const PlanDecodingError& error) {
        EXPECT_EQ(error.codingPath(), "timeline.clock.editRate.denominator");
    }
    EXPECT_THROW(WP::parseResult("{\"protocolVersion\": 1,"), nlohmann::json::exception);
}

}  // namespace
}  // namespace tarvello
