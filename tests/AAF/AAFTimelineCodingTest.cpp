#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "TimelineFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::fullTimeline;
using testing::smallTimeline;

AAFTimeline minimalTimeline() {
    AAFTimeline timeline = smallTimeline();
    timeline.essences.clear();
    timeline.tracks.clear();
    timeline.events.clear();
    return timeline;
}

// Python's own JSON reader takes the text as it stands.
void expectPythonReads(const std::string& text, const char* name) {
    testing::TempDir dir;
    const auto file = dir / (std::string(name) + ".json");
    std::ofstream(file) << text;
    const auto run = testing::runTool({"/usr/bin/python3", "-m", "json.tool", file.string()});
    EXPECT_EQ(run.exitCode, 0) << name << ": " << run.output;
}

TEST(AAFTimelineCoding, EveryOptionalFieldSurvivesTheRoundTripAndAMinimalTimelineHasSixKeys) {
    const AAFTimeline full = fullTimeline();
    const std::string fullText = encodeAAFTimeline(full).dump();
    const AAFTimeline read = decodeAAFTimeline(nlohmann::json::parse(fullText));
    EXPECT_EQ(read, full);
    EXPECT_EQ(encodeAAFTimeline(read).dump(), fullText);
    // The URL is percent-encoded and reads back as the same path.
    EXPECT_EQ(nlohmann::json::parse(fullText).at("sourceAAF"), "file:///projects/Sp%C3%A4t%20%231%3F/Reel%20100%25.aaf");

    const nlohmann::json minimal = encodeAAFTimeline(minimalTimeline());
    std::vector<std::string> keys;
    for (auto it = minimal.begin(); it != minimal.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clock", "essences", "events", "sourceAAF", "tracks", "unsupportedFeatures"}));
    const AAFTimeline minimalRead = decodeAAFTimeline(minimal);
    EXPECT_EQ(minimalRead, minimalTimeline());
    EXPECT_FALSE(minimalRead.markers || minimalRead.hasNativeTimecode || minimalRead.compositionLength ||
                 minimalRead.explicitProgramStart || minimalRead.compositionName || minimalRead.sourceApplication);

    expectPythonReads(fullText, "full");
    expectPythonReads(minimal.dump(2), "minimal");
}

TEST(AAFTimelineCoding, PresentEmptyAndFalseStayApartFromAbsent) {
    AAFTimeline timeline = minimalTimeline();
    timeline.markers = std::vector<AAFMarker>{};
    timeline.hasNativeTimecode = false;
    const AAFTimeline read = decodeAAFTimeline(encodeAAFTimeline(timeline));
    ASSERT_TRUE(read.markers.has_value());
    EXPECT_TRUE(read.markers->empty());
    EXPECT_EQ(read.hasNativeTimecode, false);

    // null counts as absent for an optional key.
    nlohmann::json withNull = encodeAAFTimeline(minimalTimeline());
    withNull["markers"] = nullptr;
    withNull["compositionName"] = nullptr;
    EXPECT_FALSE(decodeAAFTimeline(withNull).markers.has_value());
}

TEST(AAFTimelineCoding, UnknownKeysAreIgnoredAtEveryLevel) {
    nlohmann::json coded = encodeAAFTimeline(fullTimeline());
    coded["futureKey"] = {{"nested", {1, 2, 3}}};
    coded["clock"]["editRate"]["precision"] = "exact";
    coded["essences"][0]["metadata"]["mood"] = "calm";
    coded["events"][0]["fadeIn"]["curve"]["logarithmic"]["base"] = 10;
    coded["events"][0]["nativeInfo"] = nullptr;
    coded["unsupportedFeatures"][0]["lossNotice"]["extra"] = true;
    coded["markers"][0]["flag"] = false;
    EXPECT_EQ(decodeAAFTimeline(coded), fullTimeline());
}

TEST(AAFTimelineCoding, BrokenDocumentsFailWithTheCodersErrorOrTheValidationFailure) {
    const nlohmann::json good = encodeAAFTimeline(fullTimeline());
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> damage;
        std::optional<PlanDecodingError::Kind> kind;  // none: the validation's Failure
        const char* codingPath;
    } cases[] = {
        {"no unsupportedFeatures", [](auto& j) { j.erase("unsupportedFeatures"); }, PlanDecodingError::Kind::keyNotFound, ""},
        {"null clock", [](auto& j) { j["clock"] = nullptr; }, PlanDecodingError::Kind::valueNotFound, "clock"},
        {"string for a list", [](auto& j) { j["events"] = "none"; }, PlanDecodingError::Kind::typeMismatch, "events"},
        {"URL that is not a file URL", [](auto& j) { j["sourceAAF"] = "https://example.org/a.aaf"; },
         PlanDecodingError::Kind::dataCorrupted, "sourceAAF"},
        {"relative URL", [](auto& j) { j["sourceAAF"] = "Reel 1.aaf"; }, PlanDecodingError::Kind::dataCorrupted, "sourceAAF"},
        {"unknown severity", [](auto& j) { j["unsupportedFeatures"][1]["severity"] = "fatal"; },
         PlanDecodingError::Kind::dataCorrupted, "unsupportedFeatures.1.severity"},
        {"colour component above 16 bits", [](auto& j) { j["markers"][0]["color"] = {65536, 0, 0}; },
         PlanDecodingError::Kind::dataCorrupted, "markers.0.color.0"},
        {"negative colour component", [](auto& j) { j["markers"][0]["color"] = {-1, 0, 0}; },
         PlanDecodingError::Kind::dataCorrupted, "markers.0.color.0"},
        {"two colour components", [](auto& j) { j["markers"][0]["color"] = {1, 2}; }, std::nullopt, ""},
        {"essence rate with a zero denominator", [](auto& j) { j["essences"][0]["sampleRate"]["denominator"] = 0; },
         PlanDecodingError::Kind::dataCorrupted, "essences.0.sampleRate.denominator"},
        {"fractional source start", [](auto& j) { j["events"][2]["sourceStartSample"] = 0.5; },
         PlanDecodingError::Kind::dataCorrupted, "events.2.sourceStartSample"},
    };
    for (const auto& c : cases) {
        nlohmann::json coded = good;
        c.damage(coded);
        try {
            decodeAAFTimeline(coded);
            ADD_FAILURE() << c.name << " was read";
        } catch (const PlanDecodingError& error) {
            EXPECT_EQ(c.kind, error.kind()) << c.name << ": " << error.what();
            EXPECT_EQ(error.codingPath(), c.codingPath) << c.name;
        } catch (const AAFRawTimelineValidation::Failure& failure) {
            EXPECT_FALSE(c.kind.has_value()) << c.name << ": " << failure.description();
            EXPECT_EQ(failure.description(), "AAF raw model: invalid-marker-color (marker[0])") << c.name;
        }
    }
    nlohmann::json maximal = good;
    maximal["markers"][0]["color"] = {65535, 0, 0};
    EXPECT_EQ(decodeAAFTimeline(maximal).markers->front().color, (std::vector<std::uint16_t>{65535, 0, 0}));
}

TEST(AAFTimelineCoding, ValuesJSONCannotCarryFailInTheEncoder) {
    for (auto damage : std::vector<std::function<void(AAFTimeline&)>>{
             [](AAFTimeline& t) { t.tracks[0].fixedGain = std::nan(""); },
             [](AAFTimeline& t) { t.events[0].fixedClipPan = INFINITY; },
             [](AAFTimeline& t) { t.tracks[0].gainAutomation->points[0].value = -INFINITY; },
             [](AAFTimeline& t) { t.sourceAAF = "relative/Reel.aaf"; },
         }) {
        AAFTimeline timeline = fullTimeline();
        damage(timeline);
        EXPECT_THROW(encodeAAFTimeline(timeline), std::domain_error);
    }
}

TEST(AAFTimelineCoding, DecodingTheSameBytesTwiceAgreesAndReencodingValidatesAgain) {
    const std::string text = encodeAAFTimeline(fullTimeline()).dump(1);
    const AAFTimeline first = decodeAAFTimeline(nlohmann::json::parse(text));
    const AAFTimeline second = decodeAAFTimeline(nlohmann::json::parse(text));
    EXPECT_EQ(first, second);
    EXPECT_NO_THROW(AAFRawTimelineValidation::validate(decodeAAFTimeline(encodeAAFTimeline(second))));
}

}  // namespace
}  // namespace tarvello
