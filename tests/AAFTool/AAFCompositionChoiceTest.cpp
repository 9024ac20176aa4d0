// Which composition of a file is read, a master clip exported without one,
// markers with their names and colours, high-rate drop-frame timecode and an
// effect's resting parameters, in files another AAF library (pyaaf2, beside
// the checkout) writes for the test.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdlib>

#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

class AAFCompositionChoice : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/composition_fixtures.py"); }
};

std::vector<const AAFUnsupportedFeature*> featuresNamed(const AAFTimeline& timeline, const std::string& id) {
    std::vector<const AAFUnsupportedFeature*> found;
    for (const auto& feature : timeline.unsupportedFeatures)
        if (feature.id == id) found.push_back(&feature);
    return found;
}

// A lower-level composition no other plays comes first in the file, then a
// top-level one whose clip is offline, then the one whose clip resolves.
TEST_F(AAFCompositionChoice, TheTopLevelCompositionWhoseClipsResolveIsReadAndTheOtherNamed) {
    const AAFTimeline t = read("choice.aaf").timeline;
    EXPECT_EQ(t.compositionName, "Final cut");
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].timelineStart, AAFRational(1, 5));
    EXPECT_EQ(t.clock.timelineZero.description(), "01:00:00:00");
    ASSERT_TRUE(t.markers);
    ASSERT_EQ(t.markers->size(), 1u);
    EXPECT_EQ((*t.markers)[0].name, "Door");
    EXPECT_EQ((*t.markers)[0].comment, "door");
    EXPECT_EQ((*t.markers)[0].color, (std::vector<std::uint16_t>{65535, 0, 0}));

    // The lower-level composition is a part of the cut, not another cut: no notice.
    const auto ignored = featuresNamed(t, "ignored-composition");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]->severity, AAFUnsupportedFeature::Severity::informational);
    EXPECT_EQ(ignored[0]->description,
              "the file holds 2 top-level compositions; \"Final cut\" was read (1 of 1 sound clips resolve), "
              "not \"Offline cut\" (0 of 1 sound clips resolve)");
    EXPECT_EQ(ignored[0]->lossNotice,
              (AAFImportLossNotice{AAFImportLossNotice::Kind::ignoredComposition, std::string("Offline cut")}));
}

// Of two that both resolve, the one with more resolving sound clips.
TEST_F(AAFCompositionChoice, OfTwoResolvingCutsTheFullerOneIsRead) {
    const AAFTimeline t = read("two-cuts.aaf").timeline;
    EXPECT_EQ(t.compositionName, "Long cut");
    EXPECT_EQ(t.events.size(), 2u);
    const auto ignored = featuresNamed(t, "ignored-composition");
    ASSERT_EQ(ignored.size(), 1u);
    ASSERT_TRUE(ignored[0]->lossNotice);
    EXPECT_EQ(ignored[0]->lossNotice->subject, "Short cut");
}

// One clip exported on its own: the master clip is the timeline, its timecode
// that of the tape it was recorded to (10:00:00:00) at the clip's start (2 s in).
TEST_F(AAFCompositionChoice, AMasterClipWithoutCompositionIsTheTimeline) {
    const AAFTimeline t = read("master-only.aaf").timeline;
    EXPECT_EQ(t.compositionName, "Take 3");
    ASSERT_EQ(t.tracks.size(), 1u);
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].timelineStart, AAFRational::zero);
    EXPECT_EQ(t.events[0].duration, AAFRational(1));
    ASSERT_EQ(t.essences.size(), 1u);
    EXPECT_TRUE(t.essences[0].embedded);
    EXPECT_EQ(t.hasNativeTimecode, true);
    EXPECT_EQ(t.clock.timelineZero.description(), "10:00:02:00");
    ASSERT_TRUE(t.markers);
    ASSERT_EQ(t.markers->size(), 2u);
    EXPECT_EQ((*t.markers)[0].start, AAFRational(1, 5));
    EXPECT_EQ((*t.markers)[0].name, "Breath");
    EXPECT_EQ((*t.markers)[0].color, (std::vector<std::uint16_t>{0, 65535, 0}));
    EXPECT_FALSE((*t.markers)[1].name);
    EXPECT_FALSE((*t.markers)[1].color);
    EXPECT_TRUE(featuresNamed(t, "ignored-composition").empty());
}

// 119.88 frames drop-frame drops 8 labels a minute: 431568 frames is 01:00:00;00.
TEST_F(AAFCompositionChoice, HighRateDropFrameTimecodeIsLabelledDropFrame) {
    const AAFTimeline t = read("hfr-drop.aaf").timeline;
    EXPECT_TRUE(t.clock.timecodeRate.dropFrame);
    EXPECT_EQ(t.clock.timecodeRate.nominalFramesPerSecond, 120);
    EXPECT_EQ(t.clock.timecodeRate.exactRate, AAFRational(120000, 1001));
    EXPECT_EQ(t.clock.timelineZero.description(), "01:00:00;00");
    EXPECT_TRUE(featuresNamed(t, "timecode-drop").empty());
}

// Our export's markers carry their names and colours twice, in the markers and
// among private values: read back once each.
TEST_F(AAFCompositionChoice, AnExportsNamedMarkersReadBackOnce) {
    const AAFTimeline t = read("export-markers.aaf").timeline;
    ASSERT_TRUE(t.markers);
    ASSERT_EQ(t.markers->size(), 2u);
    EXPECT_EQ((*t.markers)[0], (AAFMarker{AAFRational(4, 25), AAFRational(1, 25), "Alpha", "a", std::vector<std::uint16_t>{1, 2, 3}}));
    EXPECT_EQ((*t.markers)[1], (AAFMarker{AAFRational(8, 25), AAFRational(1, 25), "Beta", "b", std::vector<std::uint16_t>{4, 5, 6}}));
}

// A parameter an editor writes beside a pan is not reported at its resting
// value; away from it, it changes the sound.
TEST_F(AAFCompositionChoice, AnEffectParameterIsReportedOnlyWhereItChangesTheSound) {
    const AAFTimeline t = read("panner.aaf").timeline;
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].fixedClipPan, 0.5);
    EXPECT_EQ(t.events[1].fixedClipPan, 0.5);
    const auto reported = featuresNamed(t, "effect-parameter");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]->description, "the effect parameter PanVol_IsTrimGainEffect is not read");
    EXPECT_EQ(reported[0]->severity, AAFUnsupportedFeature::Severity::renderAffecting);
}

// A clip the reader cannot play is lost with what stands between it and its
// media, and what would make it play.
TEST_F(AAFCompositionChoice, AClipWithoutMediaSaysWhatStandsInItsWay) {
    const struct {
        const char* file;
        std::string reason;
    } cases[] = {
        {"never_imported.aaf",
         "the media was never imported into the project; its file was file:///Volumes/Field/interview.wav: import it in the "
         "editor and export again"},
        // A 2:3 pulldown at 25 frames whose input is as long as itself: its rates are not known.
        {"pulldown.aaf", "reaches its media through a pulldown (a change between film and video rates) whose kind and lengths "
                         "do not agree on its rates, which is not read: consolidate the clip's media in the editor and export again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const AAFTimeline t = read(c.file).timeline;
        EXPECT_TRUE(t.events.empty());
        const auto lost = featuresNamed(t, "unresolved-clip");
        ASSERT_EQ(lost.size(), 1u);
        const std::string& text = lost[0]->description;
        if (std::string(c.file) == "pulldown.aaf") {
            // The source is named by its identifier, which pyaaf2 makes anew.
            ASSERT_TRUE(text.starts_with("the source urn:smpte:umid:")) << text;
            EXPECT_EQ(text.substr(text.find(' ', 11) + 1), c.reason);
        } else {
            EXPECT_EQ(text, c.reason);
        }
    }
}

// A curve of an interpolation the reader does not evaluate plays as straight
// lines, and says so: the model's B-spline, a file's own definition, a dissolve's level.
TEST_F(AAFCompositionChoice, ACurveOfAnInterpolationNotEvaluatedIsSaidToBeApproximated) {
    const AAFTimeline t = read("curves.aaf").timeline;
    ASSERT_EQ(t.events.size(), 3u);
    EXPECT_TRUE(t.events[0].clipGainAutomation.has_value());
    std::vector<std::string> said;
    for (const auto* feature : featuresNamed(t, "curve-interpolation")) {
        EXPECT_EQ(feature->severity, AAFUnsupportedFeature::Severity::renderAffecting);
        said.push_back(feature->description);
    }
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{
                        "a dissolve's level curve with B-spline interpolation is approximated by a straight line",
                        "a gain curve with B-spline interpolation is approximated by straight lines between its points",
                        "a pan curve with Studio ease interpolation is approximated by straight lines between its points"}));
}

// Gain and pan curves of Log and Power interpolation, whose shape between points the
// model leaves open, play a shape that is said: a gain line linear in decibels (Log) or
// in power (Power), straight in level to and from silence (Log through 0), a pan straight
// between its points, so that a pan from left to right mirrors one from right to left;
// a curve inside a nest that dissolves out of it is told once.
TEST_F(AAFCompositionChoice, GainAndPanCurvesOfLogAndPowerInterpolationPlayAShapeThatIsSaid) {
    const AAFTimeline t = read("named-curves.aaf").timeline;
    ASSERT_EQ(std::count_if(t.events.begin(), t.events.end(), [](const auto& e) { return e.trackID == "aaf-track-1"; }), 6);
    const auto& logGain = *t.events[0].clipGainAutomation;
    const auto& powerGain = *t.events[1].clipGainAutomation;
    EXPECT_NEAR(logGain.value(0.5), 0.5, 1e-12);  // halfway in decibels from a quarter to full
    EXPECT_NEAR(powerGain.value(0.5), std::sqrt((1.0 / 16 + 1) / 2), 1e-12);
    const auto& toRight = *t.events[2].clipPanAutomation;
    const auto& toLeft = *t.events[3].clipPanAutomation;
    for (const double x : {0.1, 0.25, 0.5, 0.9}) {
        EXPECT_NEAR(toRight.value(x), x, 1e-12);
        EXPECT_NEAR(toLeft.value(x), 1 - toRight.value(x), 1e-12);
        EXPECT_NEAR(t.events[4].clipPanAutomation->value(x), x, 1e-12);
        EXPECT_NEAR(t.events[5].clipGainAutomation->value(x / 2), 1 - x, 1e-12);
    }
    std::vector<std::string> said;
    for (const auto* feature : featuresNamed(t, "curve-interpolation")) {
        EXPECT_EQ(feature->severity, AAFUnsupportedFeature::Severity::informational);
        said.push_back(feature->description);
    }
    const std::string open = " interpolation, whose shape between its points the object model leaves open, ";
    EXPECT_EQ(said, (std::vector<std::string>{
                        "a gain curve with Log" + open + "plays linear in decibels between its points",
                        "a gain curve with Power" + open + "plays linear in power between its points",
                        "a pan curve with Power" + open + "plays straight between its points, alike to the left and to the right",
                        "a pan curve with Power" + open + "plays straight between its points, alike to the left and to the right",
                        "a pan curve with Log" + open + "plays straight between its points, alike to the left and to the right",
                        "a gain curve with Log" + open +
                            "plays linear in decibels between its points, and straight in level between a point at silence and the next",
                        "a gain curve with Log" + open + "plays linear in decibels between its points"}));
}

}  // namespace
}  // namespace tarvello
