/*
 * Checks how a difference between picture and sound length is measured and classed, how a chosen
 * resolution is written to and read from JSON, and how a stored tolerance moves to its present
 * settings key. Differences are counted in quarter frames, 0.01 s each at 25 fps, and a tolerance
 * holds at most 999 of them. The first tests work on plain numbers and JSON text. The migration
 * test works on a settings suite whose state carries over from step to step, so the order of its
 * steps matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"

namespace tarvello {
namespace {

using Kind = LengthMismatchKind;
using nlohmann::json;

// The tolerance comes before the rate here, unlike in the evaluation's own member order, so that
// the rate can default to 25 fps, where one quarter frame is 1 / (25 * 4) = 0.01 s.
std::optional<Kind> kindOf(double video, double audio, std::int64_t tolerance, std::optional<double> rate = 25.0) {
    return LengthDifferenceEvaluation{video, audio, rate, tolerance}.mismatchKind();
}

TEST(LengthMismatch, KindsAtTheirBoundaries) {
    struct Case {
        double video, audio;
        std::int64_t tolerance;
        std::optional<Kind> expected;
    };
    // With tolerance 0, 0.01 s is the first quarter frame that counts, and 0.04 s, exactly one
    // whole frame, is the last that is still slightlyLonger. With tolerance 3, a difference of
    // 0.03 s passes and 0.031 s does not, in either direction.
    const Case cases[] = {
        {10, 10, 0, std::nullopt},
        {10, 10 + 1e-9, 0, std::nullopt},
        {10, 10.005, 0, std::nullopt},
        {10, 10.01, 0, Kind::slightlyLonger},
        {10, 10.04, 0, Kind::slightlyLonger},
        {10, 10.041, 0, Kind::longer},
        {10, 10.03, 3, std::nullopt},
        {10, 10.031, 3, Kind::slightlyLonger},
        {10, 9.969, 3, Kind::shorter},
        {100, 165, 999, Kind::longer},  // 65 s is past the 50 s threshold
        {8, 18, 999, Kind::longer},     // the threshold is at least 10 s
        {8, 17.9, 999, std::nullopt},
        {10, 10.01, -5, Kind::slightlyLonger},  // a negative tolerance counts as 0
        {100, 109.99, 5000, std::nullopt},      // 5000 counts as 999 (9.99 s)
        {100, 110.0, 5000, Kind::longer},       // 1000 quarter frames: more than a tolerance holds
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindOf(c.video, c.audio, c.tolerance), c.expected) << c.video << " " << c.audio << " " << c.tolerance;
}

TEST(LengthMismatch, QuarterFramesOfOddRates) {
    // Absent rate counts 25 fps; a rate not above 1 counts in 0.01 s units.
    EXPECT_EQ(LengthDifferenceEvaluation::quarterFrames(std::nullopt, 0.04), 4);
    EXPECT_EQ(LengthDifferenceEvaluation::quarterFrames(0.5, 0.05), 5);
    // Half a unit counts as 0, not as 1.
    EXPECT_EQ(LengthDifferenceEvaluation::quarterFrames(0.5, 0.005), 0);
    // 29.97 and 23.976 snap to their 1000/1001 rates, 24.0004 to 24.
    EXPECT_DOUBLE_EQ(LengthDifferenceEvaluation::snappedRate(29.97), 30000.0 / 1001.0);
    EXPECT_DOUBLE_EQ(LengthDifferenceEvaluation::snappedRate(23.976), 24000.0 / 1001.0);
    EXPECT_DOUBLE_EQ(LengthDifferenceEvaluation::snappedRate(24.0004), 24.0);
    // 1e300 s is far beyond what a 64-bit integer holds, and converting such a double directly
    // would be undefined. The count stops at 2^52, which a double still represents exactly.
    EXPECT_EQ(LengthDifferenceEvaluation::quarterFrames(25.0, 1e300), std::int64_t{1} << 52);
    EXPECT_EQ(kindOf(10, 10.01, 0, std::nullopt), Kind::slightlyLonger);
}

TEST(LengthMismatch, AdoptingTheDifferenceAsTolerance) {
    // The kind is set independently of the two durations, so a test can combine a kind with
    // lengths that contradict it.
    auto item = [](double video, double audio, Kind kind = Kind::longer) {
        LengthDialogItem dialog;
        dialog.id = makeUUIDString();
        dialog.videoDuration = video;
        dialog.audioDuration = audio;
        dialog.kind = kind;
        dialog.videoFrameRate = 25;
        return dialog;
    };
    // 9.99 s is 999 quarter frames at 25 fps and fits the setting; the 10 s of the next check
    // would need 1000.
    EXPECT_TRUE(item(10, 19.99).canAdoptAsTolerance());
    EXPECT_FALSE(item(10, 20).canAdoptAsTolerance());
    // A long picture still caps at what the setting can hold: 999 quarter frames.
    EXPECT_TRUE(item(200, 209.99).canAdoptAsTolerance());
    EXPECT_FALSE(item(200, 210.01).canAdoptAsTolerance());
    // Half a second is just 50 quarter frames and would fit, but the kind has to be longer.
    EXPECT_FALSE(item(10, 10.5, Kind::slightlyLonger).canAdoptAsTolerance());
    // The kind alone is not enough either: here the sound is 1 s shorter than the picture, so
    // there is no excess to adopt.
    EXPECT_FALSE(item(10, 9, Kind::longer).canAdoptAsTolerance());
}

TEST(LengthResolutionCoding, EveryCaseRoundTripsInItsForm) {
    // Each value becomes an object with one key naming the case and an inner object for its
    // arguments, empty if it has none. The exact text is compared, so number types count as well:
    // milliseconds are written as 500.0, quarter frames as 12.
    const std::pair<LengthResolution, const char*> cases[] = {
        {LengthResolution::freezeLastFrame(), R"({"freezeLastFrame":{}})"},
        {LengthResolution::extendWithBlack(), R"({"extendWithBlack":{}})"},
        {LengthResolution::fadeOutAudio(500), R"({"fadeOutAudio":{"milliseconds":500.0}})"},
        {LengthResolution::retimeVideo(), R"({"retimeVideo":{}})"},
        {LengthResolution::zizurOrer(), R"({"zizurOrer":{}})"},
        {LengthResolution::adoptLengthDifferenceTolerance(12), R"({"adoptLengthDifferenceTolerance":{"quarterFrames":12}})"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(encodeLengthResolution(value).dump(), text);
        EXPECT_EQ(decodeLengthResolution(json::parse(text)), value) << text;
    }
    // Equality compares the milliseconds as floating-point numbers, so NaN differs even from
    // itself.
    EXPECT_NE(LengthResolution::fadeOutAudio(NAN), LengthResolution::fadeOutAudio(NAN));
    EXPECT_NE(LengthResolution::fadeOutAudio(500), LengthResolution::fadeOutAudio(400));
    // An extra member that names no case is ignored.
    EXPECT_EQ(decodeLengthResolution(json::parse(R"({"zizurOrer":{},"note":1})")), LengthResolution::zizurOrer());
}

TEST(LengthResolutionCoding, RefusesAnythingButOneCase) {
    // The expected kinds tell the failures apart: a missing argument is keyNotFound, a value of
    // the wrong JSON type is typeMismatch, and a number that is no whole count of quarter frames,
    // such as 1.5, is dataCorrupted.
    const std::pair<const char*, PlanDecodingError::Kind> cases[] = {
        {R"({"freezeLastFrame":{},"zizurOrer":{}})", PlanDecodingError::Kind::typeMismatch},
        {R"({"other":{}})", PlanDecodingError::Kind::typeMismatch},
        {R"({"fadeOutAudio":{}})", PlanDecodingError::Kind::keyNotFound},
        {R"({"fadeOutAudio":{"milliseconds":"x"}})", PlanDecodingError::Kind::typeMismatch},
        {R"({"adoptLengthDifferenceTolerance":{"quarterFrames":1.5}})", PlanDecodingError::Kind::dataCorrupted},
        {R"({"retimeVideo":3})", PlanDecodingError::Kind::typeMismatch},
        {R"([1])", PlanDecodingError::Kind::typeMismatch},
    };
    for (const auto& [text, kind] : cases) {
        try {
            decodeLengthResolution(json::parse(text));
            // Reached when decoding returns instead of throwing.
            ADD_FAILURE() << text;
        } catch (const PlanDecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << text;
        }
    }
    try {
        decodeLengthResolution(json::parse(R"({})"));
    } catch (const PlanDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    }
}

TEST(LengthToleranceSettingMigration, MovesTheFormerValueOnce) {
    // The UUID in the suite name gives each run an empty suite, so nothing stored by an earlier
    // run can decide a migration.
    auto settings = Defaults::suite("de.morvane.Tarvello.tests.tolerance." + makeUUIDString());
    // Whole numbers, floating-point numbers and numeric text are all accepted. The result is held
    // to 0 through 999, so 1500 becomes 999 and -3 becomes 0, and text that is no number becomes
    // 0.
    const std::pair<DefaultsValue, std::int64_t> cases[] = {
        {std::int64_t{12}, 12}, {std::int64_t{1500}, 999}, {std::int64_t{-3}, 0},
        {12.0, 12},             {"12", 12},                {"many", 0},
    };
    for (const auto& [former, expected] : cases) {
        // The previous round left a migrated value under the present key. It would win over the
        // former one, so it has to go first.
        settings->remove(LengthToleranceSetting::key);
        settings->set(LengthToleranceSetting::formerKey, former);
        LengthToleranceSetting::migrate(*settings);
        EXPECT_EQ(settings->storedObject(LengthToleranceSetting::key), DefaultsValue(expected))
            << encodeDefaultsValue(former);
        EXPECT_FALSE(settings->storedObject(LengthToleranceSetting::formerKey));
    }
    // A stored tolerance stays; a registered one does not count as stored.
    settings->set(LengthToleranceSetting::formerKey, std::int64_t{40});
    // The last round, with "many", left 0 stored under the present key. That 0 stays, and the
    // former 40 is dropped instead of being kept for a later migration.
    LengthToleranceSetting::migrate(*settings);
    EXPECT_EQ(settings->storedObject(LengthToleranceSetting::key), DefaultsValue(std::int64_t{0}));
    EXPECT_FALSE(settings->storedObject(LengthToleranceSetting::formerKey));
    settings->remove(LengthToleranceSetting::key);
    // A registered default answers reads without being stored, so migration still finds the key
    // free and moves the 7.
    settings->registerDefaults({{std::string(LengthToleranceSetting::key), std::int64_t{0}}});
    settings->set(LengthToleranceSetting::formerKey, std::int64_t{7});
    LengthToleranceSetting::migrate(*settings);
    EXPECT_EQ(settings->storedObject(LengthToleranceSetting::key), DefaultsValue(std::int64_t{7}));
    // Without a former value nothing changes.
    LengthToleranceSetting::migrate(*settings);
    EXPECT_EQ(settings->storedObject(LengthToleranceSetting::key), DefaultsValue(std::int64_t{7}));
    Defaults::removeSuite(settings->suiteName());
}

}  // namespace
}  // namespace tarvello
