// Picture tiles of the drop zone, the audio shown under a tile, the program
// start marker and the one-line name: what they say, their menus per mode and
// setting, their colours and reference pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include <QtGui/QAccessible>
#include <QtGui/QFontMetricsF>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/ProgramStartMarker.h"
#include "Tarvello/App/MainView/TruncatedNameText.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::mediaFile;

// Flattens a menu into its title keys, with "-" for a separator, so a test can compare order and
// grouping in one go. It works on keys rather than shown texts, so translations do not matter, and
// it does not look at the commands behind the entries.
std::vector<std::string> tileKeys(const VideoTileMenuFacts& facts) {
    std::vector<std::string> keys;
    for (const auto& item : videoTileMenuItems(facts))
        keys.push_back(item.kind == VideoTileMenuItem::Kind::separator ? "-" : item.titleKey);
    return keys;
}

struct VideoTiles : ::testing::Test {
    // The application comes first because widgets need one, and the language is pinned before the
    // state and the tiles are built so that expected texts do not depend on the machine.
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
    }
    // gtest runs this even when an ASSERT has left the test body early, so a setting written by
    // one test does not leak into the next. A test that writes a further key has to add it to this
    // list.
    void TearDown() override {
        for (const char* key : {"check.blackLeadIn.enabled", "check.blackLeadIn.threshold", "display.showMediaDetails",
                                "display.timeMode", "vadezi.enabled"})
            TarvelloTestEnvironment::defaults()->remove(key);
        // Tiles, rows and zones are built on a reference to the state. They are locals of the test
        // body and are gone by now, so the state can be destroyed; deletions still pending are
        // flushed after it.
        state.reset();
        testing::flushDeletes();
    }
    // `count` pictures at 25 fps named `stem` and their number.
    static std::vector<MediaFile> pictures(int count, const std::string& stem) {
        std::vector<MediaFile> files;
        // The index starts at 0 and follows the stem directly, so `files[3]` of stem "/v/SHOW_S"
        // is "/v/SHOW_S3.mov". Tests look tiles up and compare names by that rule.
        for (int i = 0; i < count; ++i) files.push_back(mediaFile(stem + std::to_string(i) + ".mov", 25.0));
        return files;
    }
    // The drop zone of the state, shown at a size that holds a few tiles.
    std::unique_ptr<DropZoneView> shownZone() {
        // The zone refers to the state, so the returned pointer must not outlive the test body. It
        // has to be shown, since `isVisible` is false for every child of a window that is not.
        auto zone = std::make_unique<DropZoneView>(*state);
        zone->resize(700, 500);
        zone->show();
        return zone;
    }
    std::unique_ptr<AppState> state;
};

TEST_F(VideoTiles, LinesUnderTheNameFollowTheFileAndTheSettings) {
    // No frame rate with the last argument true is a file still being read; the same file with
    // false, further down, is one whose reading ended without facts. The two differ in that flag
    // alone.
    VideoTileView loading(*state, mediaFile("/v/a.mov", std::nullopt, true), nullptr);
    EXPECT_EQ(loading.loadingText(), QString::fromStdString(localized("file.loading")));
    EXPECT_FALSE(loading.detailsText());
    EXPECT_FALSE(loading.rateAndDurationText());

    VideoTileView ended(*state, mediaFile("/v/a.mov", std::nullopt, false), nullptr);
    EXPECT_FALSE(ended.loadingText()) << "nothing but the name once loading ended without facts";
    EXPECT_FALSE(ended.detailsText());
    // The ended tile drops the loading line, so at the same width it must also ask for less
    // height, not just leave a gap.
    EXPECT_LT(ended.heightForWidth(220), loading.heightForWidth(220));

    VideoTileView known(*state, mediaFile("/v/a.mov", 25.0), nullptr);
    EXPECT_FALSE(known.loadingText());
    EXPECT_EQ(known.detailsText(), QStringLiteral("1920 × 1080 · h264"));
    ASSERT_TRUE(known.rateAndDurationText());
    // Just the start is compared here, because the rest is a duration whose form depends on the
    // time display mode. The whole text is compared below for a fixed mode.
    EXPECT_TRUE(known.rateAndDurationText()->startsWith(QStringLiteral("25 · "))) << known.rateAndDurationText()->toStdString();
    // The tile is not rebuilt after the write: its texts read the setting when asked. Switching
    // the details off takes the size and codec line and leaves the rate and duration line.
    TarvelloTestEnvironment::defaults()->set("display.showMediaDetails", false);
    EXPECT_FALSE(known.detailsText());
    EXPECT_TRUE(known.rateAndDurationText());
    // The duration follows the time display mode as soon as it changes.
    const QString adaptive = *known.rateAndDurationText();
    TarvelloTestEnvironment::defaults()->set("display.timeMode", "clock");
    const TimeDisplayMode clock = TimeDisplayMode::fromRawValue("clock");
    // The expected text goes through the same formatter with 10 s at 25 fps and the current
    // region, so the check holds whatever region the machine is set to.
    EXPECT_EQ(known.rateAndDurationText(),
              QString::fromStdString("25 · " + durationText(10.0, 25.0, clock, currentRegionCode())));
    // Without this the check above could pass with the mode ignored, if both modes happened to
    // write the duration alike.
    EXPECT_NE(known.rateAndDurationText(), adaptive);
}

TEST_F(VideoTiles, TheBlackLeadInBadgeShowsFromTheThreshold) {
    // The threshold is inclusive (3 at 3 shows, 2 at 3 does not) and one below 1 counts as 1: 1
    // frame shows at 0 and at -4, while 0 frames stay silent at 0 although 0 >= 0. An unknown
    // length never shows.
    const struct {
        std::optional<std::int64_t> frames;
        std::int64_t threshold;
        bool shows;
    } cases[] = {{2, 3, false}, {3, 3, true}, {1, 0, true}, {0, 0, false}, {1, -4, true}, {std::nullopt, 1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(VideoTileView::showsBlackLeadBadge(c.frames, c.threshold), c.shows)
            << c.frames.value_or(-1) << " at " << c.threshold;

    // Through the state and the stored setting.
    VideoTileView tile(*state, mediaFile("/v/a.mov", 25.0), nullptr);
    // The lengths are keyed by the picture's path, so the key must equal the tile's file URL
    // exactly.
    state->blackLeadInFrames.set({{"/v/a.mov", 2}});
    EXPECT_FALSE(tile.badgeText()) << "the default threshold is 3";
    // The measured length stays at 2 and the threshold drops to meet it, so the badge appears on
    // the next read without a new analysis or a new tile.
    TarvelloTestEnvironment::defaults()->set("check.blackLeadIn.threshold", std::int64_t{2});
    EXPECT_EQ(tile.badgeText(), QString::fromStdString(localizedFormat("warning.blackLeadIn.badge", {std::string("2")})));
}

// A real picture's tile in the drop zone tells its black lead-in as measured,
// and black that outlasts the scan of the picture's head as a lower bound,
// never as the scan's own length; what the tile reads out says the same.
TEST_F(VideoTiles, TheBlackLeadInBadgeTellsTheLengthMeasuredOrALowerBound) {
    // Declared before the zone so that it is destroyed after it: the movie files stay on disk as
    // long as a tile can refer to them.
    testing::TempDir dir;
    TarvelloTestEnvironment::defaults()->set("check.blackLeadIn.enabled", true);
    const auto zone = shownZone();
    // Searches anew on every call instead of keeping a pointer, because the list may drop or
    // replace tile widgets while the event loop runs. Null means that no visible tile shows the
    // picture.
    const auto tileOf = [&](const fs::path& url) -> VideoTileView* {
        for (VideoTileView* tile : zone->pictureTiles()->tileViews())
            if (tile->isVisible() && tile->file().url() == url) return tile;
        return nullptr;
    };
    struct Case {
        int blackFrames;  // at 25 fps, the scan reads 50
        const char* key;
        const char* frames;
    };
    // 30 black frames end inside the 50 that are read, so the length is exact and the plain badge
    // says 30. 75 run past the end of the scan, so the other wording is used with 50, the part
    // that was really seen.
    for (const Case& c : {Case{30, "warning.blackLeadIn.badge", "30"}, Case{75, "warning.blackLeadIn.badge.atLeast", "50"}}) {
        SCOPED_TRACE(c.blackFrames);
        const fs::path movie = testing::blackEdgedMovie(dir / (std::to_string(c.blackFrames) + ".mov"), c.blackFrames, 25, 0);
        // The picture goes into the state first so that the zone has a tile for it by the time the
        // analysis reports.
        state->referenceVideo.set(mediaFile(movie, 25.0));
        state->analyzeBlackLeadIn(movie);
        const QString expected = QString::fromStdString(localizedFormat(c.key, {std::string(c.frames)}));
        // The result arrives through the event loop, so the test spins until the badge reads as
        // expected. The tile is tested for null before its badge is read, since it may not have
        // been built yet.
        EXPECT_TRUE(testing::spinUntil([&] { return tileOf(movie) && tileOf(movie)->badgeText() == expected; },
                                       std::chrono::seconds(30)))
            << (tileOf(movie) ? tileOf(movie)->badgeText().value_or(QStringLiteral("<none>")).toStdString() : "<no tile>");
        // Stops the test here if the tile is missing; the next check dereferences it.
        ASSERT_NE(tileOf(movie), nullptr);
        // The end is compared because the description may carry other facts about the picture
        // before the badge text.
        EXPECT_TRUE(tileOf(movie)->accessibleDescription().endsWith(expected))
            << tileOf(movie)->accessibleDescription().toStdString();
    }
}

// A picture beside one stereo mix and no group offers the package entry
// that says to upmix first; a real package source keeps its own entry.
TEST_F(VideoTiles, APackageOfAStereoMixPointsToTheUpmix) {
    VideoTileMenuFacts facts;
    facts.videoTargets = {"/v/a.mov"};
    facts.url = "/v/a.mov";
    facts.vadeziEnabled = true;
    facts.dcpMixToUpmix = fs::path("/a/mix.wav");
    // Both forms of the entry share one title key, so the key alone cannot tell them apart; the
    // command does. `none` stands for a menu without the entry.
    const auto commandOf = [](const VideoTileMenuFacts& f) {
        for (const auto& item : videoTileMenuItems(f))
            if (item.titleKey == "vadezi.menu.createDCP") return item.command;
        return VideoTileCommand::none;
    };
    EXPECT_EQ(commandOf(facts), VideoTileCommand::explainDCPNeedsUpmix);
    // `dcpMixToUpmix` is still set here, so this also shows the order of precedence: a real source
    // wins over the hint to upmix.
    facts.hasDCPSource = true;
    EXPECT_EQ(commandOf(facts), VideoTileCommand::createDCP);
    facts.hasDCPSource = false;
    // The mix alone was enough for the entry at the start of the test, so its absence now comes
    // from the setting alone.
    facts.vadeziEnabled = false;
    EXPECT_EQ(commandOf(facts), VideoTileCommand::none);
}

TEST_F(VideoTiles, TheMenuFollowsTargetsModeAndSettings) {
    VideoTileMenuFacts single;
    single.videoTargets = {"/v/a.mov"};
    single.url = "/v/a.mov";
    // The menu for one picture with the default facts. The later cases each change a copy of it,
    // and their index checks rely on this order: extraction first, then a separator, then the
    // entry for the audio list.
    const std::vector<std::string> reference{"action.extractAudio", "-", "action.extractAudio.toAudioList", "-",
                                             "status.showInFinder", "-", "action.removeVideo"};
    EXPECT_EQ(tileKeys(single), reference) << "source kept, no loudness, no inserts: one variant";

    VideoTileMenuFacts plural = single;
    // The plural wording follows from the number of targets; `isSeveral` is left at its default
    // here.
    plural.videoTargets = {"/v/a.mov", "/v/b.mov"};
    EXPECT_EQ(tileKeys(plural)[0], actionTitle(ExtractAudioVariant::untouched, true, ContextAudioExportFamily::extract));
    EXPECT_EQ(tileKeys(plural)[2], "action.extractAudio.toAudioList.plural");

    VideoTileMenuFacts withAudio = single;
    withAudio.audioTargets = {"/a/mix.wav"};
    // With a format selected the extraction group has two variants, at 0 and 1, which moves the
    // separator from 1 to 2.
    withAudio.formatSelected = true;
    auto keys = tileKeys(withAudio);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "action.extractAudio.toAudioList.plural"), 0);
    EXPECT_EQ(keys[0], actionTitle(ExtractAudioVariant::untouched, true, ContextAudioExportFamily::extractAndSave));
    EXPECT_EQ(keys[1], actionTitle(ExtractAudioVariant::formatOnly, true, ContextAudioExportFamily::extractAndSave));
    EXPECT_EQ(keys[2], "-") << "no stack among the audio: no stack-sum group";
    // The stack-sum group comes after the two variants and their separator, so its first entry is
    // at 3.
    withAudio.audioTargetHasStack = true;
    keys = tileKeys(withAudio);
    EXPECT_EQ(keys[3], actionTitle(ExtractAudioVariant::untouched, true, ContextAudioExportFamily::extractAndStackSum));

    VideoTileMenuFacts hidden = single;
    hidden.isUserVisible = false;
    // Switching the feature on is not enough for the package entry: with neither a source nor a
    // mix to upmix it stays out. Once a source is there it appears even for a file that cannot be
    // revealed.
    hidden.vadeziEnabled = true;
    keys = tileKeys(hidden);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "status.showInFinder"), 0) << "a working file is not revealed";
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "vadezi.menu.createDCP"), 0) << "no cinema source";
    hidden.hasDCPSource = true;
    keys = tileKeys(hidden);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "vadezi.menu.createDCP"), 1);

    VideoTileMenuFacts pictures = single;
    pictures.context = VideoTileContext::deduzEzuru;
    pictures.isSeveral = true;
    keys = tileKeys(pictures);
    // Compares just the last four entries, so changes to the extraction groups above them do not
    // touch this check.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"status.showInFinder", "action.selectAllVideos", "-", "action.removeVideos"}));
    // `isUserVisible` keeps the default under which the first menu offered the reveal, so for
    // several pictures the file set's own flag takes the entry away.
    pictures.fileSetHasVisible = false;
    keys = tileKeys(pictures);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "status.showInFinder"), 0);
}

TEST_F(VideoTiles, MenuTargetsComeFromTheSelectionOnlyForASelectedTile) {
    state->referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
    state->extraVideos.set({mediaFile("/v/b.mov", 25.0), mediaFile("/v/c.mov", 25.0)});
    state->audioFiles.set({testing::audioMedia("/a/mix.wav")});
    // Both extras are selected and the reference picture is not, which gives the test one tile
    // inside the selection and one outside it. The selected audio is there to show when it joins
    // in.
    state->selectedVideoURLs.set({"/v/b.mov", "/v/c.mov"});
    state->selectedAudioURLs.set({"/a/mix.wav"});

    // The first extra is b.mov, part of the selection, so its menu acts on both selected pictures
    // and takes the selected audio along.
    auto facts = videoTileMenuFacts(*state, state->extraVideos()[0], VideoTileContext::referenceVideo);
    EXPECT_EQ(facts.videoTargets, (std::vector<fs::path>{"/v/b.mov", "/v/c.mov"}));
    EXPECT_EQ(facts.audioTargets, std::vector<fs::path>{"/a/mix.wav"});
    facts = videoTileMenuFacts(*state, *state->referenceVideo(), VideoTileContext::referenceVideo);
    EXPECT_EQ(facts.videoTargets, std::vector<fs::path>{"/v/ref.mov"}) << "an unselected tile acts alone";
    EXPECT_TRUE(facts.audioTargets.empty());
    EXPECT_EQ(tileKeys(facts)[0], "action.extractAudio") << "in singular form";

    // Removal: the reference picture from its place, an extra one from the extras; both undo.
    for (const fs::path& url : {fs::path("/v/ref.mov"), fs::path("/v/c.mov")}) {
        SCOPED_TRACE(url);
        // A copy, taken from the state in each round: the state's own entry disappears when the
        // action runs, and undo puts the lists back before the next round reads them.
        const MediaFile file = url == "/v/ref.mov" ? *state->referenceVideo() : state->extraVideos()[1];
        // The host is declared before its child menu, so the menu is destroyed first and leaves
        // the host's children. The other way round the host would delete a menu that lives on the
        // stack.
        QWidget host;
        QMenu menu(&host);
        buildVideoTileMenu(menu, *state, file, VideoTileContext::referenceVideo);
        QAction* remove = nullptr;
        // The action is found by the key in its data rather than by its text, which depends on the
        // language.
        for (QAction* action : menu.actions())
            if (action->data() == QStringLiteral("action.removeVideo")) remove = action;
        ASSERT_NE(remove, nullptr);
        remove->trigger();
        if (url == "/v/ref.mov") {
            EXPECT_FALSE(state->referenceVideo());
        }
        // Removing the reference picture leaves both extras; removing c.mov leaves one, 2 - 1, so
        // b.mov, which was selected with it, is not taken along.
        EXPECT_EQ(state->extraVideos().size(), url == "/v/ref.mov" ? 2u : 1u);
        // Each round must end with the state it began with, because the next one again expects a
        // reference picture and two extras.
        ASSERT_TRUE(state->canUndo());
        state->undo();
        EXPECT_TRUE(state->referenceVideo());
        EXPECT_EQ(state->extraVideos().size(), 2u);
    }
}

TEST_F(VideoTiles, TheMarkerShowsOnlyALaterStartAndGivesWayWhenNarrow) {
    // NaN is listed because every ordered comparison with it is false: a test for `offset <= 0`
    // would let it through and show a marker without a meaningful time.
    for (double offset : {0.0, -2.0, std::nan("")}) {
        const ProgramStartMarker marker{offset, 25, true};
        EXPECT_FALSE(marker.hasContent()) << offset;
        // A marker without content also takes no room, however much width it is offered.
        EXPECT_TRUE(marker.size(500).isEmpty()) << offset;
    }
    const ProgramStartMarker compact{10.0, 25, true};
    ASSERT_TRUE(compact.hasContent());
    EXPECT_EQ(compact.timecode(), "00:00:10:00");
    // The width of the long form is the exact limit: at that width the long form still fits, one
    // less switches to the short one.
    const double longWidth = compact.badgeSize(false).width();
    EXPECT_FALSE(compact.usesShortForm(longWidth));
    EXPECT_TRUE(compact.usesShortForm(longWidth - 1));
    EXPECT_TRUE(compact.usesShortForm(2)) << "the short one also when neither fits";
    // What is read out stays the long text even for a compact marker, so shortening costs nothing
    // to someone listening.
    EXPECT_EQ(compact.accessibilityLabel(), compact.longText());
    EXPECT_FALSE(ProgramStartMarker({10.0, 25, false}).usesShortForm(2)) << "the regular form is always long";
    EXPECT_EQ(ProgramStartMarker({1.0, 0, true}).timecode(), "00:00:01:00") << "a rate of 0 writes at 25";
}

TEST_F(VideoTiles, ANameIsWholeWhenItFitsElseShortenedWithItsTooltip) {
    // Family and pixel size are set by hand, since the widths below are measured with this font.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    const QString name = QStringLiteral("<b>Spot</b> &amp; <i>Trailer</i> final mix.wav");
    const TruncatedNameText text{name, font, std::nullopt};
    // The ideal width must be enough for the whole name. If rounding made it slightly too small, a
    // name in a layout sized to it would be shortened for no reason.
    EXPECT_EQ(text.shown(text.idealWidth()), name) << "markup stays text";
    EXPECT_FALSE(text.tooltip(text.idealWidth()));
    const QString shortened = text.shown(80);
    EXPECT_NE(shortened, name);
    // U+2026 is the ellipsis character, so three plain dots would not pass.
    EXPECT_TRUE(shortened.contains(QChar(0x2026)));
    EXPECT_EQ(text.tooltip(80), name);
    // A tooltip given explicitly replaces the full name when the text is shortened.
    EXPECT_EQ((TruncatedNameText{name, font, QStringLiteral("/x/y")}).tooltip(80), QStringLiteral("/x/y"));
}

TEST_F(VideoTiles, HoverEasesTheWashAndSelectionIsTheTilesAccessibleState) {
    VideoTileView tile(*state, mediaFile("/v/a.mov", 25.0), nullptr);
    const auto light = Appearance::light;
    EXPECT_EQ(tile.surfaceFill(light), VideoTileView::tileWash().resolved(light));
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    // The event is sent straight to the tile and handled before the call returns, so the test does
    // not depend on where the real pointer is. The hover state can be read at once, while the wash
    // needs the event loop to ease in.
    QCoreApplication::sendEvent(&tile, &enter);
    EXPECT_TRUE(tile.isHovering()) << "the state flips at once";
    EXPECT_TRUE(testing::spinUntil([&tile] { return tile.hoverProgress() == 1.0; }, std::chrono::seconds(5)));
    // Compared as 8-bit values: `QColor` equality also looks at the colour spec and at finer
    // components, in which a blended colour can differ from a resolved one.
    EXPECT_EQ(tile.surfaceFill(light).rgba(), VideoTileView::tileHoverWash().resolved(light).rgba());
    // The hover progress is still 1 at this point, so the next check has both states competing for
    // the fill.
    tile.setSelected(true);
    EXPECT_EQ(tile.surfaceFill(light), withOpacity(DesignSystem::accent().resolved(light), 0.08))
        << "selection wins over hover";
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&tile, &leave);
    EXPECT_TRUE(testing::spinUntil([&tile] { return tile.hoverProgress() == 0.0; }, std::chrono::seconds(5)));

    // The element is fetched once and asked again after each change, so its state has to be read
    // from the tile each time rather than kept from creation.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&tile);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->childCount(), 0) << "one element for the whole tile";
    EXPECT_TRUE(element->state().selected);
    tile.setSelected(false);
    EXPECT_FALSE(element->state().selected);
    // Selection can also arrive with the tile's data, through the last argument, and must reach
    // the accessible state in the same way.
    tile.setTile(tile.file(), tile.context(), true);
    EXPECT_TRUE(element->state().selected);
    EXPECT_EQ(element->text(QAccessible::Name), "a.mov");
}

TEST_F(VideoTiles, TheAssignedRowTakesItsLookFromOffsetSelectionAndHover) {
    DeduzEzuruAssignedAudioRow row(*state, nullptr);
    const auto light = Appearance::light;
    // The values are path, selected, offset and frame rate. Neither offset nor rate is known here,
    // which is the plain look: the row wash, a border with alpha 0, and a marker that falls back
    // to 25 fps and has no content.
    row.setRow({"/a/mix.wav", false, std::nullopt, std::nullopt});
    auto visual = row.visualRow(light);
    EXPECT_EQ(visual.fill, StackAdditionalTracksGroup::rowWash().resolved(light));
    EXPECT_EQ(visual.borderColor.alpha(), 0);
    EXPECT_EQ(row.marker().frameRate, 25) << "no known rate";
    EXPECT_FALSE(row.marker().hasContent());

    row.setRow({"/a/mix.wav", false, 0.0, 24.0});
    EXPECT_EQ(row.visualRow(light).borderColor.alpha(), 0) << "an offset of 0 is none";
    // A later start tints the row amber, with a stronger border (0.24) than fill (0.065), and puts
    // the compact marker at its end with the row's own rate instead of the fallback.
    row.setRow({"/a/mix.wav", false, 4.5, 24.0});
    visual = row.visualRow(light);
    EXPECT_EQ(visual.borderColor, withOpacity(DesignSystem::amber().resolved(light), 0.24));
    EXPECT_EQ(visual.fill, withOpacity(DesignSystem::amber().resolved(light), 0.065));
    ASSERT_TRUE(visual.trailing);
    EXPECT_TRUE(visual.trailing->compact);
    EXPECT_EQ(visual.trailing->frameRate, 24.0);

    // Same offset as before but selected: the accent colour replaces amber in both border and
    // fill.
    row.setRow({"/a/mix.wav", true, 4.5, 24.0});
    visual = row.visualRow(light);
    EXPECT_EQ(visual.borderColor, withOpacity(DesignSystem::accent().resolved(light), 0.6));
    EXPECT_EQ(visual.fill, withOpacity(DesignSystem::accent().resolved(light), 0.08));
}

TEST_F(VideoTiles, TheAssignedRowMenuLeavesOutWhatDoesNotApply) {
    using Item = AssignedAudioMenuItem;
    auto keys = [](const AssignedAudioMenuFacts& facts) {
        std::vector<std::string> out;
        for (const auto& item : assignedAudioMenuItems(facts)) out.push_back(item.kind == Item::Kind::separator ? "-" : item.titleKey);
        return out;
    };
    AssignedAudioMenuFacts facts;
    // `canReveal` is not set here, yet the reveal entry is expected, so its default is true. The
    // last two cases have to switch it off or on from the file itself.
    facts.targetsAreStems = true;
    facts.canUnassign = true;
    EXPECT_EQ(keys(facts), (std::vector<std::string>{"aaf.export.action", "-", "status.showInFinder", "-",
                                                     "match.action.unassign"}));
    facts.isSelected = true;
    facts.videosSelected = true;
    facts.canReveal = false;
    facts.canUnassign = false;
    // An empty list also means that no separator is left standing when every group around it has
    // gone. `targetsAreStems` is still true, so it is the joint selection that drops the export.
    EXPECT_TRUE(keys(facts).empty()) << "selected with a picture: no export; a working file: no reveal";

    // Built from the state: a file in a work folder offers no reveal.
    DeduzEzuruAssignedAudioRow row(*state, nullptr);
    // The path lies below the workspace directory but no file is created there: where the path
    // points decides, not whether the file exists.
    row.setRow({TarvelloTemporaryWorkspace::directory() / "TarvelloAudioList" / "x.wav", false, std::nullopt, std::nullopt});
    EXPECT_FALSE(row.menuFacts().canReveal);
    row.setRow({"/a/mix.wav", false, std::nullopt, std::nullopt});
    EXPECT_TRUE(row.menuFacts().canReveal);
    EXPECT_FALSE(row.menuFacts().canUnassign);
    // An empty callback is enough: the entry is offered because a handler is set, whatever that
    // handler does.
    row.setOnUnassign([] {});
    EXPECT_TRUE(row.menuFacts().canUnassign);
}

TEST_F(VideoTiles, AssignedAudioShowsUnderItsTileAndIsNeverPartOfABand) {
    state->deduzEzuruVideos.set({mediaFile("/v/a.mov", 25.0), mediaFile("/v/b.mov", 25.0)});
    state->audioFiles.set({testing::audioMedia("/a/one.wav"), testing::audioMedia("/a/two.wav")});
    MatchResult result;
    // Both audios belong to b.mov and a.mov has none, so the rows must be found under the second
    // picture and not at the top of the list.
    result.pairs = {{"/a/one.wav", "/v/b.mov"}, {"/a/two.wav", "/v/b.mov"}};
    state->deduzEzuruResult.set(result);
    DropZoneView zone(*state);
    zone.resize(560, 800);
    zone.show();
    // Positions are compared and clicks are sent below, so the window has to be up and laid out
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&zone));
    VideoTileList* list = zone.pictureTiles();
    const auto rows = list->assignedRows();
    ASSERT_EQ(rows.size(), 2u);
    // Index 0 is the tile of a.mov; index 1 is the first card of b.mov, the one that carries
    // one.wav.
    const QRectF tile = list->tiles().at(1).rect;
    EXPECT_EQ(rows[0].first->row().audioURL, "/a/one.wav");
    EXPECT_NEAR(rows[0].second.top(), tile.bottom(), 1.5) << "right under its tile";
    EXPECT_NEAR(rows[0].second.left(), tile.left(), 0.5);
    // The frames may be reported in a later turn of the event loop, so the clicks wait until at
    // least two have arrived.
    ASSERT_TRUE(testing::spinUntil([&] { return zone.frameStore().interactionFrames().size() >= 2; }, std::chrono::seconds(5)));

    // A click selects the audio; Ctrl adds the second.
    auto* first = const_cast<DeduzEzuruAssignedAudioRow*>(rows[0].first);
    auto* second = const_cast<DeduzEzuruAssignedAudioRow*>(rows[1].first);
    QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, first->rect().center());
    QTest::mouseClick(second, Qt::LeftButton, Qt::ControlModifier, second->rect().center());
    EXPECT_EQ(state->selectedAudioURLs(), (AppState::PathSet{"/a/one.wav", "/a/two.wav"}));
    // The click writes the selection to the state, and the row must show it again as its own.
    EXPECT_TRUE(first->row().isSelected);
}

TEST_F(VideoTiles, EachAssignmentIsACardOfItsOwnInTheLaneColumn) {
    DropZoneView zone(*state);
    zone.resize(900, 500);
    zone.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&zone));
    VideoTileList* list = zone.pictureTiles();
    EXPECT_TRUE(list->showsPlaceholder()) << "an empty lane holds its card";
    // The lane keeps its width while empty, so the layout beside it does not jump when the first
    // picture arrives.
    EXPECT_EQ(list->width(), VideoTileList::laneWidth);

    state->deduzEzuruVideos.set({mediaFile("/v/a.mov", 25.0), mediaFile("/v/b.mov", 25.0)});
    state->audioFiles.set({testing::audioMedia("/a/1.wav"), testing::audioMedia("/a/2.wav"), testing::audioMedia("/a/3.wav")});
    MatchResult result;
    result.pairs = {{"/a/1.wav", "/v/b.mov"}, {"/a/2.wav", "/v/b.mov"}, {"/a/3.wav", "/v/b.mov"}};
    state->deduzEzuruResult.set(result);
    QCoreApplication::processEvents();
    EXPECT_FALSE(list->showsPlaceholder());
    // a.mov alone, then b.mov once per audio, each tile over its own row.
    ASSERT_EQ(list->tileViews().size(), 4u);
    const auto cards = list->tilesFor("/v/b.mov");
    ASSERT_EQ(cards.size(), 3u);
    // With several cards for one picture, the single lookup answers with the topmost.
    EXPECT_EQ(list->tileFor("/v/b.mov"), cards.front());
    for (VideoTileView* tile : list->tileViews()) {
        EXPECT_EQ(tile->x(), VideoTileList::leadingPadding);
        EXPECT_EQ(tile->width(), VideoTileList::columnWidth);
    }
    for (std::size_t i = 1; i < cards.size(); ++i) EXPECT_GT(cards[i]->y(), cards[i - 1]->y());

    // The third audio's card is scrolled into view, the first card's tile out of it.
    list->reveal(DropZonePreviewItem::assignedAudio("/v/b.mov", "/a/3.wav"));
    QCoreApplication::processEvents();
    const auto rows = list->assignedRows();
    // Rows are reported for the cards in view, so the list is checked before its last element is
    // read.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().first->row().audioURL, "/a/3.wav");

    // Selecting a picture marks every card of it.
    state->selectedVideoURLs.set({"/v/b.mov"});
    // `cards` was filled before the scroll. Its pointers still hold because a lane of four cards
    // keeps all its widgets; in a long lane scrolling releases them, and they would have to be
    // fetched again.
    for (VideoTileView* tile : cards) EXPECT_TRUE(tile->isSelected());
}

TEST_F(VideoTiles, FiveHundredTilesWithMarkupNamesBuildOnlyNearTheViewAndRemoveCleanly) {
    // The names look like HTML, so a label that interpreted them would show something other than
    // the file name.
    const std::vector<MediaFile> files = pictures(500, "/v/<img src=x onerror=alert(1)> ");
    state->extraVideos.set(files);
    const auto zone = shownZone();
    VideoTileList* list = zone->pictureTiles();
    ASSERT_EQ(list->cardCount(), 500u);
    // Only the cards near the view have widgets; the rest are built as they come into view.
    ASSERT_FALSE(list->tileViews().empty());
    EXPECT_LT(list->tileViews().size(), 40u);
    // Reading index 3 relies on at least four cards being built for the first view at this zone
    // size.
    EXPECT_EQ(list->tileViews()[3]->accessibleName(), QStringLiteral("<img src=x onerror=alert(1)> 3.mov"));
    EXPECT_LE(list->tiles().size(), list->tileViews().size()) << "only the tiles in view report a frame";
    EXPECT_EQ(list->width(), VideoTileList::laneWidth) << "a column beside the audio list";
    EXPECT_EQ(list->tileFor(files[499].url()), nullptr);
    list->reveal(DropZonePreviewItem::video(files[499].url()));
    // Read directly after `reveal`, with no event loop turn between: the call itself has to build
    // the widgets at its target.
    ASSERT_NE(list->tileFor(files[499].url()), nullptr);
    EXPECT_EQ(list->tileFor(files[499].url())->accessibleName(), QStringLiteral("<img src=x onerror=alert(1)> 499.mov"));
    EXPECT_EQ(list->tileFor(files[3].url()), nullptr) << "the first cards let go of their widgets";
    EXPECT_LT(list->tileViews().size(), 40u);
    state->selectedVideoURLs.set({files[497].url()});
    // Card 497 lies close enough to the revealed last card to have a widget, so the lookup is not
    // null.
    EXPECT_TRUE(list->tileFor(files[497].url())->isSelected());
    list->reveal(DropZonePreviewItem::video(files[0].url()));
    EXPECT_TRUE(list->tileFor(files[0].url())->isVisible());
    state->extraVideos.set({});
    EXPECT_TRUE(list->tileViews().empty());
    EXPECT_EQ(list->cardCount(), 0u);
    testing::flushDeletes();
}

// The lane as matching shows it: the badge, a card per assignment, one tile
// armed under a drag.
// Findings come in bursts: every picture's digest written in one turn of the
// event loop lays the lane out once and measures no tile whose texts stayed;
// a tile whose texts changed is measured again, alone; and a read between a
// write and its turn already answers from the lane as the state is now.
TEST_F(VideoTiles, ABurstOfWritesLaysTheLaneOutOnceAndMeasuresOnlyChangedTiles) {
    const std::vector<MediaFile> files = pictures(300, "/v/SHOW_S");
    state->deduzEzuruVideos.set(files);
    const auto zone = shownZone();
    VideoTileList* list = zone->pictureTiles();
    ASSERT_EQ(list->cardCount(), 300u);
    // Lets the first layout finish before counting starts, so that it is not taken for one caused
    // by the burst.
    QCoreApplication::processEvents();
    int layouts = 0;
    QObject::connect(list, &VideoTileList::laidOut, list, [&] { ++layouts; });
    // The counter runs on over the list's life, so later checks compare against this value instead
    // of zero.
    const std::uint64_t measured = list->measuredTiles();

    // Each `modify` is a change of its own, 300 in all with no turn of the event loop between
    // them. The digest is not among the tile's texts, so no height can change.
    for (std::size_t i = 0; i < files.size(); ++i)
        state->deduzEzuruVideos.modify([&](std::vector<MediaFile>& videos) { videos[i].contentHash = std::to_string(i); });
    EXPECT_TRUE(testing::spinUntil([&] { return layouts > 0; }, std::chrono::seconds(5)));
    // The wait above ends at the first layout. One more turn gives a surplus second layout the
    // chance to happen, without which the count of 1 would prove little.
    QCoreApplication::processEvents();
    EXPECT_EQ(layouts, 1) << "300 writes in one turn";
    EXPECT_EQ(list->measuredTiles(), measured) << "no tile's texts changed";

    const int before = list->contentHeight();
    // 12 frames are above the default threshold of 3, so this picture gains a badge and its tile
    // one more line.
    state->blackLeadInFrames.set({{files[7].url(), 12}});
    // Two free-standing tiles, one without and one with a badge, give the height of that line.
    // Their names differ in one digit, so the badge accounts for the difference.
    const VideoTileView plain(*state, files[6], nullptr), badged(*state, files[7], nullptr);
    const int line = badged.heightForWidth(VideoTileList::columnWidth) - plain.heightForWidth(VideoTileList::columnWidth);
    EXPECT_GT(line, 0);
    // No event loop turn has run since the write, so the read itself must bring the lane up to
    // date, and by measuring one tile, not 300.
    EXPECT_EQ(list->contentHeight(), before + line) << "the badge's line, read before the turn";
    EXPECT_EQ(list->measuredTiles(), measured + 1);

    state->deduzEzuruVideos.set({files[3]});
    // The same holds for a shrinking list: the count and the widgets are right at once, without
    // waiting for the pending turn.
    EXPECT_EQ(list->cardCount(), 1u);
    ASSERT_EQ(list->tileViews().size(), 1u);
    EXPECT_EQ(list->tileViews()[0]->file().url(), files[3].url());
    testing::flushDeletes();
}

TEST_F(VideoTiles, TheLaneWithCardsAndAnArmedTileMatchesItsReferences) {
    state->deduzEzuruVideos.set({mediaFile("/v/Spot 30.mov", 25.0), mediaFile("/v/Spot 20.mov", 25.0)});
    state->audioFiles.set({testing::audioMedia("/a/Spot 20 Mix.wav"), testing::audioMedia("/a/Spot 20 Stems.wav"),
                           testing::audioMedia("/a/Unmatched.wav")});
    MatchResult result;
    result.pairs = {{"/a/Spot 20 Mix.wav", "/v/Spot 20.mov"}, {"/a/Spot 20 Stems.wav", "/v/Spot 20.mov"}};
    state->deduzEzuruResult.set(result);
    DropZoneView zone(*state);
    zone.resize(760, 900);
    for (const auto& [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        // Each round draws the same zone in the other appearance, so the appearance is set before
        // anything is looked up or drawn.
        setAppearance(&zone, appearance);
        LinkDropFeedback* armed = zone.pictureTiles()->feedbackFor("/v/Spot 30.mov");
        ASSERT_NE(armed, nullptr);
        // Turns motion down before arming, so that the picture does not depend on the moment it is
        // taken.
        armed->setReduceMotion(true);
        armed->setReady(true);
        // The glow fades in; the picture is taken once it stands.
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(400));
        testing::useReferenceStyle();
        zone.setFont(QFont(QStringLiteral("DejaVu Sans")));
        // On the window's surface, as the zone is seen.
        QImage image(zone.size(), QImage::Format_ARGB32);
        // `render` is called with `DrawChildren` alone, which leaves out the window background, so
        // the surface is filled in by hand first.
        image.fill(DesignSystem::surface().resolved(appearance));
        zone.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        testing::expectMatchesReference(image, std::string("drop-zone-cards-") + shade);
        // Disarmed again so that the dark round starts from the same point as the light one.
        armed->setReady(false);
    }
}

TEST_F(VideoTiles, TilesAndAssignedRowsMatchTheirReferences) {
    // The tile prints a duration, so the mode is fixed to keep the reference picture independent
    // of the default.
    TarvelloTestEnvironment::defaults()->set("display.timeMode", "clock");
    MediaFile file = mediaFile("/v/Spot 30 Final.mov", 25.0);
    RGBAImage frame;
    frame.width = 32;
    frame.height = 18;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 32; ++x) {
            // The largest values are 31 * 8 = 248 and 17 * 14 = 238, so both casts fit into a
            // byte. Red grows to the right and green downwards, which makes a flipped or turned
            // thumbnail visible in the comparison.
            const auto v = static_cast<std::uint8_t>(x * 8);
            frame.pixels.insert(frame.pixels.end(), {v, static_cast<std::uint8_t>(y * 14), 160, 255});
        }
    file.thumbnail = std::make_shared<const MediaImage>(frame);
    // 4 frames reach the default threshold of 3, so the badge is part of the picture. It must be
    // set before the height is asked for, because it adds a line.
    state->blackLeadInFrames.set({{file.url(), 4}});
    QWidget host;
    host.resize(220, 0);
    // The host owns the tile and both rows through their parent, and as a local it is destroyed
    // before the state they refer to.
    auto* tile = new VideoTileView(*state, file, &host);
    tile->setTile(file, VideoTileContext::deduzEzuru, true);
    const int tileHeight = tile->heightForWidth(220);
    tile->setGeometry(0, 0, 220, tileHeight);
    auto* plain = new DeduzEzuruAssignedAudioRow(*state, &host);
    plain->setRow({"/a/Spot 30 Mix.wav", false, std::nullopt, std::nullopt});
    // The rows are stacked by hand, first directly under the tile and second one row height lower;
    // the host is then resized to the tile plus two rows.
    plain->setGeometry(0, tileHeight, 220, DeduzEzuruAssignedAudioRow::rowHeight);
    auto* late = new DeduzEzuruAssignedAudioRow(*state, &host);
    late->setRow({"/a/Spot 30 Mix with a long name.wav", false, 2.0, 25.0});
    late->setGeometry(0, tileHeight + DeduzEzuruAssignedAudioRow::rowHeight, 220, DeduzEzuruAssignedAudioRow::rowHeight);
    host.resize(220, tileHeight + 2 * DeduzEzuruAssignedAudioRow::rowHeight);
    for (const auto& [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        setAppearance(&host, appearance);
        for (int ratio : {1, 2}) {
            testing::useReferenceStyle();
            host.setFont(QFont(QStringLiteral("DejaVu Sans")));
            // At ratio 2 the image has 440 pixels across for a width of 220, and the device pixel
            // ratio makes the painter draw at double scale, not into a quarter of the image.
            QImage image(host.size() * ratio, QImage::Format_ARGB32);
            image.setDevicePixelRatio(ratio);
            // On the zone's own surface, as the tiles are seen.
            image.fill(DesignSystem::surface().resolved(appearance));
            host.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            // Back to 1 so that the comparison deals in plain pixels. The ratio goes into the
            // reference's name instead, as 100 or 200.
            image.setDevicePixelRatio(1);
            testing::expectMatchesReference(image, std::string("video-tile-") + shade + "-" + std::to_string(ratio * 100));
        }
    }
    TarvelloTestEnvironment::defaults()->remove("display.timeMode");
}

}  // namespace
}  // namespace tarvello
