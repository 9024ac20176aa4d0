/*
 * Checks the plain rules behind the main window without showing a widget: the texts and heights of
 * media rows, selection by clicks, the split of the window between column and panels, button looks
 * and the action bar's conditions. Most tests fill a small value struct, call one rule and compare
 * the result with a table. The exception is the content size, whose object remembers earlier
 * measurements, panel flags and transitions, so there the order of the calls is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/CompletedTaskSelectionLogic.h"
#include "Tarvello/App/MainView/MainContentSize.h"
#include "Tarvello/App/MainView/MediaRowText.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"

namespace tarvello {
namespace {

// Builds a file from given facts without touching the disk. The one duration goes into both
// duration fields, and the id is derived from the path, so equal paths give equal ids.
MediaFile audioFile(const std::string& path, std::optional<AudioInfo> audio, std::optional<double> duration = 2.0,
                    bool loading = false) {
    return MediaFile("id-" + path, path, MediaKind::audio, duration, duration, std::nullopt, std::nullopt,
                     std::move(audio), nullptr, loading, std::nullopt, std::nullopt, std::nullopt);
}

// The defaults describe 24-bit PCM with neither bit rate nor loudness known. Despite the name,
// other codecs are passed through it as well.
AudioInfo pcm(double rate, std::int64_t channels, std::optional<std::int64_t> depth, std::string codec = "pcm_s24le",
              std::optional<std::int64_t> kbps = std::nullopt, std::optional<double> lufs = std::nullopt) {
    return AudioInfo{rate, channels, depth, std::move(codec), kbps, lufs};
}

// The expected texts are written out in English, so the language has to be fixed before each test.
struct MediaRowTextTest : ::testing::Test {
    void SetUp() override { setLanguageOverride("en"); }
};

TEST_F(MediaRowTextTest, TechnicalDetailsFollowTheFileFacts) {
    struct Case {
        std::string path;
        AudioInfo audio;
        std::string expected;
    };
    // Facts that are unknown or make no sense are left out together with their separator: a rate
    // and channel count of 0 leave just "WAV". A loudness of -70 or NaN is not shown either, while
    // -23.04 is rounded to one decimal. Without an extension the codec supplies the format name.
    const Case cases[] = {
        {"/m/Mix.wav", pcm(48000, 2, 24), "WAV · 48 kHz · 24-bit · Stereo"},
        // Extension wins over the codec; a depth wins over a bit rate.
        {"/m/odd.wav", pcm(44100, 1, 16, "mp3", 320), "WAV · 44.1 kHz · 16-bit · Mono"},
        {"/m/song.mp3", pcm(44100, 2, std::nullopt, "mp3", 192), "MP3 · 44.1 kHz · 192 kbit/s · Stereo"},
        // Compressed sound carried in a WAV is named beside its bit rate.
        {"/m/surround.wav", pcm(48000, 2, std::nullopt, "DTS", 1509), "WAV · DTS · 48 kHz · 1509 kbit/s · Stereo"},
        {"/m/noextension", pcm(48000, 6, std::nullopt, "flac"), "FLAC · 48 kHz · 6 channels"},
        {"/m/quiet.wav", pcm(48000, 2, 24, "pcm_s24le", std::nullopt, -70.0), "WAV · 48 kHz · 24-bit · Stereo"},
        {"/m/nan.wav", pcm(0, 0, std::nullopt, "pcm", std::nullopt, std::numeric_limits<double>::quiet_NaN()), "WAV"},
        {"/m/loud.wav", pcm(48000, 2, 24, "pcm_s24le", std::nullopt, -23.04), "WAV · 48 kHz · 24-bit · Stereo · -23.0 LUFS"},
    };
    for (const auto& c : cases) {
        // The facts hold only a pointer, so the file has to live at least as long as they are
        // used.
        const MediaFile file = audioFile(c.path, c.audio);
        MediaRowFacts facts;
        facts.file = &file;
        EXPECT_EQ(MediaRowText::technicalDetails(facts), c.expected) << c.path;
    }
}

TEST_F(MediaRowTextTest, LoadingRowsAndTheDetailsSwitch) {
    const MediaFile loading = audioFile("/m/a.wav", std::nullopt, std::nullopt, true);
    MediaRowFacts facts;
    facts.file = &loading;
    facts.showMediaDetails = false;
    EXPECT_EQ(MediaRowText::technicalDetails(facts), localized("file.loading"));
    // A loading row shows its detail even with the details switched off, and is 44 high.
    EXPECT_TRUE(MediaRowText::hasSecondaryLine(facts));
    EXPECT_EQ(MediaRowText::minimumHeight(facts), 44);
    // A detail for this very row takes the place of the general loading text.
    facts.loadingDetail = "Interleaving 5.1 · 13 %";
    EXPECT_EQ(MediaRowText::technicalDetails(facts), "Interleaving 5.1 · 13 %");

    // The same path, now loaded. With the details switched off there is no second line, and the
    // row falls from 44 to 36. The loading detail is still set in the facts but no longer counts.
    const MediaFile loaded = audioFile("/m/a.wav", pcm(48000, 2, 24));
    facts.file = &loaded;
    EXPECT_FALSE(MediaRowText::hasSecondaryLine(facts));
    EXPECT_EQ(MediaRowText::minimumHeight(facts), 36);
    // Tags keep the line only while details are shown.
    facts.projectOrigin = ProjektHerkunft::Format::aaf;
    EXPECT_FALSE(MediaRowText::hasSecondaryLine(facts));
    facts.showMediaDetails = true;
    EXPECT_TRUE(MediaRowText::hasSecondaryLine(facts));

    // Neither sound facts nor a tag are left, so the second line goes although details are
    // switched on. The tag has to be cleared too, since it alone would keep the line.
    const MediaFile bare = audioFile("/m/bare.bin", std::nullopt);
    facts.file = &bare;
    facts.projectOrigin.reset();
    EXPECT_EQ(MediaRowText::technicalDetails(facts), "");
    EXPECT_FALSE(MediaRowText::hasSecondaryLine(facts));
}

TEST_F(MediaRowTextTest, TimeTextFollowsTheModeAndTheCommonRate) {
    struct Case {
        double seconds;
        TimeDisplayMode mode;
        std::optional<double> rate;
        std::string region;
        std::string expected;
    };
    // 3725 s is 1 h, 2 min and 5 s, and hours appear only when there are any. The adaptive mode
    // changes from clock time to timecode as soon as there is a common rate. 90 s is a whole
    // number of seconds, so the frame field is 00 at 24 as well as at 25 fps.
    const Case cases[] = {
        {90, TimeDisplayMode::clock(), 25.0, "DE", "01:30"},
        {3725, TimeDisplayMode::clock(), std::nullopt, "DE", "1:02:05"},
        {90, TimeDisplayMode::adaptive(), std::nullopt, "DE", "01:30"},
        {90, TimeDisplayMode::adaptive(), 25.0, "DE", "00:01:30:00"},
        // Without a common rate: 25 fps non-drop outside NTSC regions (no region counts as DE).
        {90, TimeDisplayMode::timecodeAdaptive(), std::nullopt, "DE", "00:01:30:00"},
        {90, TimeDisplayMode::fps(24, false, false), 25.0, "DE", "00:01:30:00"},
    };
    for (const auto& c : cases) {
        const MediaFile file = audioFile("/m/a.wav", pcm(48000, 2, 24), c.seconds);
        MediaRowFacts facts;
        facts.file = &file;
        facts.timeMode = c.mode;
        facts.commonRate = c.rate;
        facts.regionCode = c.region;
        EXPECT_EQ(MediaRowText::timeText(facts), c.expected) << c.seconds << " " << c.mode.rawValue();
    }
    // An unknown length and an infinite one both give an empty text instead of a made-up time.
    for (auto duration : {std::optional<double>{}, std::optional<double>{std::numeric_limits<double>::infinity()}}) {
        const MediaFile file = audioFile("/m/a.wav", pcm(48000, 2, 24), duration);
        MediaRowFacts facts;
        facts.file = &file;
        EXPECT_EQ(MediaRowText::timeText(facts), "");
    }
}

TEST_F(MediaRowTextTest, ProgressAccessibilityAndTooltip) {
    const MediaFile file = audioFile("/m/a.wav", pcm(48000, 2, 24));
    MediaRowFacts facts;
    facts.file = &file;
    // With neither a loading progress nor a box fraction the row has no progress at all, which is
    // different from a progress of 0.
    EXPECT_FALSE(MediaRowText::progressValue(facts));
    facts.loadingProgress = 0.2;
    EXPECT_EQ(MediaRowText::progressValue(facts), 0.2);
    facts.boxFraction = 0.7;  // the box wins
    EXPECT_EQ(MediaRowText::progressValue(facts), 0.7);
    EXPECT_EQ(MediaRowText::progressAccessibilityValue(0.333), "33 %");
    // Not a number gives no spoken value. The check is needed because NaN has no meaningful
    // conversion to a whole percentage.
    EXPECT_EQ(MediaRowText::progressAccessibilityValue(std::nan("")), "");

    facts.projectOrigin = ProjektHerkunft::Format::omf;
    facts.isAssignedInDeduzEzuru = true;
    facts.deduzEzuruConfidence = MatchConfidence::high;
    facts.showMediaDetails = false;  // the spoken value does not depend on it
    // The two tags are spoken one after the other, joined by a full stop and a blank.
    EXPECT_EQ(MediaRowText::accessibilityValue(facts),
              localized("audio.projectOrigin.omf") + ". " + localized("match.confidence.high"));

    EXPECT_EQ(MediaRowText::tooltipPath("/home/ann/Mix.wav", "/home/ann"), "~/Mix.wav");
    // The home folder "/home/ann" is also the beginning of "/home/anna", so comparing characters
    // is not enough: the match has to end at a path separator. A home folder of "/" would match
    // everything and is not shortened.
    EXPECT_EQ(MediaRowText::tooltipPath("/home/anna/Mix.wav", "/home/ann"), "/home/anna/Mix.wav");
    EXPECT_EQ(MediaRowText::tooltipPath("/srv/Mix.wav", "/"), "/srv/Mix.wav");
}

TEST_F(MediaRowTextTest, ProgramStartMarkerNeedsAPositiveOffset) {
    const MediaFile file = audioFile("/m/a.wav", pcm(48000, 2, 24));
    MediaRowFacts facts;
    facts.file = &file;
    facts.isAssignedInDeduzEzuru = true;
    // The offset is known here but 0, so the sound starts with the file and there is nothing to
    // mark. The assignment stays set in both halves, leaving the offset as the one thing that
    // differs.
    facts.programAudioStartOffset = 0.0;
    EXPECT_FALSE(MediaRowText::showsProgramStartMarker(facts));
    facts.programAudioStartOffset = 1.5;
    EXPECT_TRUE(MediaRowText::showsProgramStartMarker(facts));
}

using CompletedTaskSelectionLogic::click;
using CompletedTaskSelectionLogic::Modifiers;
using Outcome = CompletedTaskSelectionLogic::Outcome<int>;

TEST(CompletedTaskSelection, ClickRules) {
    // The list as it stands on screen. Ranges run along this order, and an anchor outside it is of
    // no use.
    const std::vector<int> order{0, 1, 2, 3, 4, 5, 6};
    // The first flag is shift, the second command.
    const Modifiers plain, shift{true, false}, command{false, true}, both{true, true};
    struct Case {
        const char* what;
        int clicked;
        Modifiers modifiers;
        std::set<int> selection;
        std::optional<int> anchor;
        Outcome expected;
    };
    // An expected outcome reads selection, anchor, lead. In "shift range upwards" the anchor 5
    // stays, the clicked 2 becomes the lead, and the range 2 to 5 replaces the old selection. With
    // command added, the earlier 0 is kept beside 2 and 3. The value 42 is not in the list, so
    // that click falls back to a plain one.
    const Case cases[] = {
        {"plain", 3, plain, {1, 2}, 1, {{3}, 3, 3}},
        {"shift range upwards", 2, shift, {5}, 5, {{2, 3, 4, 5}, 5, 2}},
        {"shift-command adds the range", 2, both, {0}, 3, {{0, 2, 3}, 3, 2}},
        {"shift without anchor is plain", 4, shift, {1}, std::nullopt, {{4}, 4, 4}},
        {"shift with an unknown anchor is plain", 4, shift, {1}, 42, {{4}, 4, 4}},
        {"command adds", 4, command, {1}, 1, {{1, 4}, 4, 4}},
        {"command on the anchor empties anchor and lead", 1, command, {1, 4}, 1, {{4}, std::nullopt, std::nullopt}},
        {"command on another selected item leads back to the anchor", 4, command, {1, 4}, 1, {{1}, 1, 1}},
        {"only shift and command count", 6, Modifiers{}, {}, std::nullopt, {{6}, 6, 6}},
    };
    for (const auto& c : cases) EXPECT_EQ(click(c.clicked, c.modifiers, c.selection, c.anchor, order), c.expected) << c.what;
}

TEST(MainContentSizeRules, WindowedPanelsAndLowerBounds) {
    // With no screens given there is nothing to judge a size against, so these measurements are
    // not turned away as implausible.
    const std::vector<MainContentSize::Size> noScreens;
    MainContentSize sizes;
    sizes.applyMeasuredWindowContentSize(824, 681, noScreens);
    EXPECT_EQ(sizes.mainContentWidth, 824);
    EXPECT_EQ(sizes.mainContentHeight, 681);

    // The inspector takes 301 of the width: 1200 - 301 = 899. The height is not affected by it.
    sizes.showInspector = true;
    sizes.applyMeasuredWindowContentSize(1200, 900, noScreens);
    EXPECT_EQ(sizes.mainContentWidth, 899);
    EXPECT_EQ(sizes.mainContentHeight, 900);
    sizes.showJobOverview = true;
    // The step over 901 makes the following 900 differ from the measurement before it. The job
    // overview then takes 221 of the height, 900 - 221 = 679.
    sizes.applyMeasuredWindowContentSize(1200, 901, noScreens);
    sizes.applyMeasuredWindowContentSize(1200, 900, noScreens);
    EXPECT_EQ(sizes.mainContentHeight, 679);
    // The plain subtraction would give 599 by 379. Both are below the lower bounds, so the column
    // stays at 780 by 540.
    sizes.applyMeasuredWindowContentSize(900, 600, noScreens);
    EXPECT_EQ(sizes.mainContentWidth, 780);
    EXPECT_EQ(sizes.mainContentHeight, 540);

    // Not finite, not above one point: ignored.
    for (auto [w, h] : {std::pair{0.0, 500.0}, {500.0, 1.0}, {std::numeric_limits<double>::infinity(), 500.0}}) {
        // One unusable side is enough to drop the whole measurement, and the last good one, 900 by
        // 600, stays in force.
        sizes.applyMeasuredWindowContentSize(w, h, noScreens);
        EXPECT_EQ(sizes.measuredWindowContentWidth, 900);
        EXPECT_EQ(sizes.measuredWindowContentHeight, 600);
    }
}

TEST(MainContentSizeRules, PlausibilityAndRounding) {
    const std::vector<MainContentSize::Size> screen{{1440, 875}};
    // The limits agree with twice the screen plus one panel: 2 * 1440 + 301 = 3181 in width and 2
    // * 875 + 221 = 1971 in height. The limit itself still passes. With no screen known even a
    // huge size does.
    EXPECT_TRUE(MainContentSize::isPlausibleWindowContentSize({3181, 900}, screen));
    EXPECT_FALSE(MainContentSize::isPlausibleWindowContentSize({3182, 900}, screen));
    EXPECT_TRUE(MainContentSize::isPlausibleWindowContentSize({900, 1971}, screen));
    EXPECT_FALSE(MainContentSize::isPlausibleWindowContentSize({900, 1972}, screen));
    EXPECT_TRUE(MainContentSize::isPlausibleWindowContentSize({1e6, 1e6}, {}));

    MainContentSize sizes;
    // The measured size is kept in whole points, 824.4 as 824 and 825.5 as 826, while the column
    // keeps the fraction it was given.
    sizes.applyMeasuredWindowContentSize(824.4, 681, screen);
    EXPECT_EQ(sizes.measuredWindowContentWidth, 824);
    sizes.applyMeasuredWindowContentSize(825.5, 681, screen);
    EXPECT_EQ(sizes.measuredWindowContentWidth, 826);
    EXPECT_EQ(sizes.mainContentWidth, 825.5);
}

TEST(MainContentSizeRules, PanelTransitionsAndFullScreen) {
    const std::vector<MainContentSize::Size> noScreens;
    MainContentSize sizes;
    sizes.showInspector = true;
    // Opens a transition. Sizes reported while the window grows are noted but not applied, so the
    // column does not jump with each step.
    sizes.handlePanelVisibilityChange();
    EXPECT_TRUE(sizes.panelTransitionIsActive);
    sizes.applyMeasuredWindowContentSize(1000, 681, noScreens);
    sizes.applyMeasuredWindowContentSize(1200, 681, noScreens);
    EXPECT_EQ(sizes.mainContentWidth, 824);  // stored only
    // The end of the transition applies the latest stored size, 1200 - 301 = 899, and not the one
    // of 1000 before it.
    sizes.handlePanelTransitionChange(false, noScreens);
    EXPECT_EQ(sizes.mainContentWidth, 899);

    MainContentSize full;
    full.applyMeasuredWindowContentSize(900, 700, noScreens);
    // Keeps the windowed size before the full-screen measurement can replace it. Leaving full
    // screen later goes back to exactly these 900 by 700.
    full.handleNativeFullScreenChange(true);
    EXPECT_EQ(full.windowedMainContentSizeBeforeFullScreen, (MainContentSize::Size{900, 700}));
    full.applyMeasuredWindowContentSize(1512, 945, noScreens);
    EXPECT_EQ(full.mainContentWidth, 1512);
    full.showInspector = true;
    // A full-screen window cannot grow for the panel, so there is no transition to wait for. The
    // column shrinks at once to 1512 - 301 = 1211, and the write is marked as animated.
    full.handlePanelVisibilityChange();
    EXPECT_FALSE(full.panelTransitionIsActive);
    EXPECT_EQ(full.mainContentWidth, 1211);
    EXPECT_TRUE(full.lastWriteAnimated);
    // With reduced motion the same kind of change is written without animation.
    full.reduceMotion = true;
    full.showInspector = false;
    full.handlePanelVisibilityChange();
    EXPECT_FALSE(full.lastWriteAnimated);
    full.handleNativeFullScreenChange(false);
    EXPECT_EQ(full.mainContentWidth, 900);
    EXPECT_EQ(full.mainContentHeight, 700);
}

TEST(ButtonLooks, StatesOfTheThreeStyles) {
    ButtonStyleOptions primary;
    // The flags after the options are enabled, pressed and hovered. A disabled primary button
    // fades its label and itself, and the two multiply: 0.78 * 0.38 = 0.2964.
    const ButtonLook disabledHover = buttonLook(primary, false, false, true);
    EXPECT_NEAR(disabledHover.labelOpacity * disabledHover.buttonOpacity, 0.2964, 1e-9);
    EXPECT_EQ(disabledHover.overlayOpacity, 0.07);
    EXPECT_EQ(buttonLook(primary, true, true, false).overlayOpacity, 0.14);

    ButtonStyleOptions panel{ButtonStyleKind::panelSecondary, true, std::nullopt, 30};
    ButtonStyleOptions secondary{ButtonStyleKind::secondary, false, std::nullopt, 34};
    // Both quieter styles share the same tints, so one loop covers them. Disabled beats pressed
    // and hovered, and pressed beats hovered.
    for (const auto& options : {panel, secondary}) {
        EXPECT_EQ(buttonLook(options, false, true, true).fillOpacity, 0) << "no tint while disabled";
        EXPECT_EQ(buttonLook(options, true, true, false).fillOpacity, 0.13) << "pressed wins over hover";
        EXPECT_EQ(buttonLook(options, true, false, true).fillOpacity, 0.065);
    }
    // The panel style asks for 30 in its options but reports 28 and no side padding, while the
    // secondary style takes its height of 34 from the options.
    EXPECT_EQ(buttonLook(panel, true, false, false).minimumHeight, 28);
    EXPECT_EQ(buttonLook(panel, true, false, false).horizontalPadding, 0);
    EXPECT_EQ(buttonLook(secondary, true, false, false).minimumHeight, 34);
    EXPECT_EQ(buttonLook(secondary, true, false, false).horizontalPadding, 12);
}

TEST(ActionBarRules, StartButtonAndReset) {
    // The first flag hides the button, and either of the last two brings it back. The second stays
    // false throughout and is not tested here.
    EXPECT_TRUE(actionBarShowsStartButton(false, false, false, false));
    EXPECT_FALSE(actionBarShowsStartButton(true, false, false, false));
    EXPECT_TRUE(actionBarShowsStartButton(true, false, true, false));
    EXPECT_TRUE(actionBarShowsStartButton(true, false, false, true));
    // A last flag of true leaves nothing to reset, unless the second or the third flag reports
    // something else that a reset would change.
    EXPECT_FALSE(actionBarResetEnabled(false, false, false, true));
    EXPECT_TRUE(actionBarResetEnabled(false, false, false, false));
    EXPECT_TRUE(actionBarResetEnabled(false, true, false, true));
    EXPECT_TRUE(actionBarResetEnabled(false, false, true, true));
}

}  // namespace
}  // namespace tarvello
