/*
 * Drives the DCP sheet through the state alone: a test puts an item into dcpDialogItem, waits for
 * the alerts object to show a sheet for it, then sets a changed copy of the item to deliver
 * preflight results. The sheet's accessors are compared with the expected name, warnings, notes,
 * resolution and disk space. Cancelling or rejecting the sheet must empty the state again, whereas
 * replacing the item must not. The frame-rate mapping at the end is checked without any window.
 */
#include <chrono>
#include <memory>
#include <string>

#include <QtCore/QRegularExpression>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Dialogs/DCPDialogView.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "UI/MainViewAlertsFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The default name holds umlauts, a sharp s and spaces, so the suggested title has to
// transliterate: ü becomes ue, ß becomes ss, ö becomes oe and blanks become underscores, giving
// Gruesse_aus_Koeln.
DCPDialogItem sheetItem(const char* picture = "/films/Grüße aus Köln.mov") {
    return DCPDialogItem::make(picture, "/films/mix.wav", VadeziLayout::sevenOne, {}, DCPCompatibility::standardSMPTE);
}

class DCPDialogViewTest : public testing::MainViewAlertsFixture {
protected:
    void SetUp() override {
        // The remembered choices are written before the base SetUp, so whatever the fixture builds
        // already finds them; TearDown undoes this in the reverse order.
        defaults = TarvelloTestEnvironment::defaults();
        defaults->set(DCPPrefKey::language, std::string("FR"));
        defaults->set(DCPPrefKey::territory, std::string("CH"));
        MainViewAlertsFixture::SetUp();
    }
    void TearDown() override {
        MainViewAlertsFixture::TearDown();
        defaults->remove(DCPPrefKey::language);
        defaults->remove(DCPPrefKey::territory);
    }
    // A timeout is not reported here: the result can be null, which is why callers assert on it
    // before using it. A sheet that is already visible satisfies the wait at once, so a test
    // expecting a replacement needs a condition of its own.
    DCPDialogView* waitForSheet() {
        testing::spinUntil([&] { return alerts->dcpDialog() && alerts->dcpDialog()->isVisible(); }, 5s);
        return alerts->dcpDialog();
    }

    std::shared_ptr<Defaults> defaults;
};

TEST_F(DCPDialogViewTest, SheetStartsFromTheItemAndTheRememberedChoicesAndCancelClearsTheItem) {
    state->dcpDialogItem.set(sheetItem());
    DCPDialogView* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), 560);
    EXPECT_EQ(sheet->titleField()->text(), QStringLiteral("Gruesse_aus_Koeln"));
    EXPECT_EQ(sheet->languageCode(), "FR");
    EXPECT_EQ(sheet->territoryCode(), "CH");
    EXPECT_EQ(sheet->contentKind(), DCPContentKind::advertisement);
    EXPECT_EQ(sheet->languagePicker()->count(), 14);
    EXPECT_EQ(sheet->territoryPicker()->itemData(sheet->territoryPicker()->count() - 1).toString(), "INT");

    // Create waits for the preflight.
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    // The preflight has not arrived: the checking row, no resolution.
    EXPECT_TRUE(sheet->checkingRow()->isVisible());
    EXPECT_FALSE(sheet->resolutionLabel()->isVisible());

    // A fixed day makes the whole name comparable: 3 February 2026 appears as 20260203. Without a
    // placement the name already carries F and 2K, which a scope placement 4096 wide later turns
    // into S and 4K.
    const auto day = std::chrono::sys_days{std::chrono::year{2026} / 2 / 3};
    EXPECT_EQ(sheet->previewName(day), "Gruesse_aus_Koeln_ADV-1_F_FR-XX_CH_71_2K_20260203_QRK_SMPTE_OV");
    sheet->titleField()->setText(QStringLiteral("  Spot"));
    EXPECT_EQ(sheet->previewName(day), "Spot_ADV-1_F_FR-XX_CH_71_2K_20260203_QRK_SMPTE_OV");
    // The prefix stops before the date, because the label is not handed the fixed day used above.
    EXPECT_TRUE(sheet->previewLabel()->toolTip().startsWith(QStringLiteral("Spot_ADV-1_F_FR-XX_CH_71_2K_")));

    sheet->cancelButton()->click();
    EXPECT_FALSE(state->dcpDialogItem());
    // Clearing the state is checked at once, but the window may go later, either by being hidden
    // or by the pointer becoming null; both count as closed.
    EXPECT_TRUE(testing::spinUntil([&] { return !alerts->dcpDialog() || !alerts->dcpDialog()->isVisible(); }, 5s));
    // Choices become defaults only when a package is started.
    EXPECT_EQ(defaults->string(DCPPrefKey::language), "FR");
}

TEST_F(DCPDialogViewTest, PreflightResultsOfTheSheetsOwnItemShowAndAnotherItemReplacesTheSheet) {
    DCPDialogItem item = sheetItem();
    state->dcpDialogItem.set(item);
    DCPDialogView* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);

    DCPPreflightResult preflight;
    preflight.placement = DCPContainerPlacement{DCPAspect::scope, 4096, 1716, 4096, 1716, 0, 0, false};
    // The three findings mix severities to show the filter: the note must stay out of
    // warningMessages, the two warnings keep their order, and the late warning is appended after
    // them.
    preflight.findings = {{DCPPreflightSeverity::note, "a note"},
                          {DCPPreflightSeverity::warning, "first warning"},
                          {DCPPreflightSeverity::warning, "second warning"}};
    item.preflight = preflight;
    item.nachgereichteWarnungen = {"late warning"};
    // This is a changed copy of the item already on show, so the same sheet takes it over. The
    // checks follow without spinning, which means the update has to happen within set itself.
    state->dcpDialogItem.set(item);
    EXPECT_EQ(sheet->warningMessages(), (std::vector<std::string>{"first warning", "second warning", "late warning"}));
    EXPECT_FALSE(sheet->checkingRow()->isVisible());
    EXPECT_TRUE(sheet->resolutionLabel()->isVisible());
    EXPECT_EQ(sheet->resolutionLabel()->text(), QStringLiteral("4K · 4096 × 1716"));
    EXPECT_NE(sheet->previewName().find("_S_FR-XX_CH_71_4K_"), std::string::npos);
    // With the preflight in, a title of blanks alone keeps Create disabled.
    EXPECT_TRUE(sheet->createButton()->isEnabled());
    sheet->titleField()->setText(QStringLiteral(" \t "));
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    sheet->titleField()->setText(QStringLiteral(" Spot"));
    EXPECT_TRUE(sheet->createButton()->isEnabled());

    // Only the width varies, with aspect and height held constant, so the label must follow the
    // width: 1998 and 2048 give 2K, 3996 and 4096 give 4K. The first two characters are compared
    // because the full text goes on with the dimensions.
    const std::vector<std::pair<std::int64_t, const char*>> widths{{1998, "2K"}, {2048, "2K"}, {3996, "4K"}, {4096, "4K"}};
    for (const auto& [width, resolution] : widths)
        EXPECT_EQ(DCPDialogView::resolutionText({DCPAspect::flat, width, 1080, width, 1080, 0, 0, false}).substr(0, 2),
                  resolution);

    // A new item is a new sheet; the old one closes without clearing it.
    state->dcpDialogItem.set(sheetItem("/films/Other.mov"));
    // The old sheet may still be visible, so the wait also demands a different pointer; otherwise
    // it could end on the sheet being replaced.
    ASSERT_TRUE(testing::spinUntil(
        [&] { return alerts->dcpDialog() && alerts->dcpDialog() != sheet && alerts->dcpDialog()->isVisible(); }, 5s));
    EXPECT_EQ(alerts->dcpDialog()->titleField()->text(), QStringLiteral("Other"));
    EXPECT_TRUE(alerts->dcpDialog()->warningMessages().empty());
    EXPECT_TRUE(state->dcpDialogItem());

    // Escape is Cancel.
    alerts->dcpDialog()->reject();
    EXPECT_FALSE(state->dcpDialogItem());
}


// The free space the build will ask for is said in the sheet, before Create
// opens the folder chooser; it follows the frame-rate decision and the sound.
TEST_F(DCPDialogViewTest, TheSheetSaysTheFreeSpaceTheBuildNeedsBeforeTheFolderIsChosen) {
    DCPDialogItem item = DCPDialogItem::make("/films/Spot.mov", "/films/mix.wav", VadeziLayout::sevenOne,
                                             {{VadeziChannel::left, "/films/L.wav"},
                                              {VadeziChannel::rightRearSurround, "/films/Rrs.wav"}},
                                             DCPCompatibility::standardSMPTE);
    state->dcpDialogItem.set(item);
    DCPDialogView* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    // Without a preflight there is no frame count or sample count to reckon with, so the value is
    // empty and its label hidden.
    EXPECT_FALSE(sheet->requiredSpace());
    EXPECT_FALSE(sheet->spaceLabel()->isVisible());

    DCPPreflightResult preflight;
    preflight.picture = DCPSourcePicture{};
    preflight.picture->frameCount = 240;
    preflight.picture->nominalFrameRate = 24;
    // A 1920-wide picture in a 1998-wide container leaves 78 columns, so it starts at 39.
    preflight.placement = DCPContainerPlacement{DCPAspect::flat, 1998, 1080, 1920, 1080, 39, 0, false};
    preflight.frameRateDecision = DCPFrameRateDecision::passthrough({24, 1});
    preflight.audioSampleCount = 480000;
    item.preflight = preflight;
    state->dcpDialogItem.set(item);
    // Twelve channel files for 7.1 (the rears sit in slots 11 and 12), and the
    // codestreams beside the track files until the wrap: both counted twice.
    const std::int64_t cap = ToolchainDCPBackend::frameByteCap(200, {24, 1});
    // At 3 bytes a sample the sound comes to 2 × 12 × 480000 × 3 = 34,560,000 bytes, the picture
    // to 480 times the frame cap, and a tenth is added on top. Multiplying by 11 before dividing
    // matters: 11 / 10 on its own is 1 in integers. The 64-bit cap widens the sum before that
    // multiplication.
    const std::int64_t expected = (2 * 12 * 480000 * 3 + 2 * cap * 240) * 11 / 10;
    ASSERT_EQ(sheet->requiredSpace(), expected);
    EXPECT_TRUE(sheet->spaceLabel()->isVisible());
    EXPECT_EQ(sheet->spaceLabel()->text().toStdString(),
              localizedFormat("vadezi.dcp.sheet.space",
                              {TarvelloTemporaryWorkspace::formatFileByteCount(expected, currentLanguage())}));

    // No package can be made at this rate: nothing is promised.
    item.preflight->frameRateDecision = DCPFrameRateDecision::unsupported();
    // Frames, samples and placement are unchanged, so the decision alone must take the figure and
    // its label away again.
    state->dcpDialogItem.set(item);
    EXPECT_FALSE(sheet->requiredSpace());
    EXPECT_FALSE(sheet->spaceLabel()->isVisible());
    sheet->cancelButton()->click();
}

// A full-HD 25 fps picture goes into the 1998-wide container with bars at the
// sides: the sheet says so, after the warnings. With no language remembered the
// sheet starts from German, the package's stated default.
TEST_F(DCPDialogViewTest, PreflightNotesShowAfterTheWarningsAndTheLanguageStartsFromTheDefault) {
    // Removed after SetUp but before the item is set, and the sheet still shows the default: the
    // remembered language is looked up when a sheet opens.
    defaults->remove(DCPPrefKey::language);
    DCPDialogItem item = sheetItem();
    state->dcpDialogItem.set(item);
    DCPDialogView* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->languageCode(), "DE");

    DCPSourcePicture picture;
    picture.url = "/films/Spot.mov";
    picture.width = 1920;
    picture.height = 1080;
    // 250 frames at 25 fps last 10 seconds, with 48000 / 25 = 1920 samples to a frame. The sound
    // passed below has 480000 - 48000 = 432000 samples, enough for 225 frames, so the warning must
    // name the missing 25.
    picture.frameCount = 250;
    picture.nominalFrameRate = 25;
    // One second short of the picture: a warning to list before the notes.
    item.preflight = DCPPreflight::evaluate(picture, std::nullopt, {}, 250 * 1920 - 48000, VadeziLayout::sevenOne,
                                            std::nullopt, DCPCompatibility::standardSMPTE);
    state->dcpDialogItem.set(item);
    // The 39 is the bar on one side, (1998 - 1920) / 2, not the 78 columns of both together.
    const std::string pillarbox = localizedFormat("vadezi.dcp.note.pillarbox", {std::int64_t{39}});
    EXPECT_EQ(sheet->noteMessages(),
              (std::vector<std::string>{pillarbox, localized("vadezi.dcp.note.assumeRec709")}));
    EXPECT_EQ(sheet->warningMessages(),
              std::vector<std::string>{localizedFormat("vadezi.dcp.warning.audioShorter", {std::int64_t{25}})});
    // The label gives the size of the container, not the 1920 × 1080 of the picture inside it.
    EXPECT_EQ(sheet->resolutionLabel()->text(), QStringLiteral("2K · 1998 × 1080"));

    // On screen: one row per finding, the warning first.
    std::vector<std::pair<QString, QString>> shown;
    // Each poll starts from an empty list, or entries from earlier polls would add up.
    // findChildren also returns hidden rows, so these are skipped, and labels without text are
    // left out; three entries therefore means one visible text for each of the three findings.
    const auto onScreen = [&] {
        shown.clear();
        for (QWidget* row : sheet->findChildren<QWidget*>(QRegularExpression("^dcp(Warning|Note)$"))) {
            if (!row->isVisible()) continue;
            for (QLabel* label : row->findChildren<QLabel*>())
                if (!label->text().isEmpty()) shown.emplace_back(row->objectName(), label->text());
        }
        return shown.size() == 3;
    };
    ASSERT_TRUE(testing::spinUntil(onScreen, 5s)) << shown.size() << " rows shown";
    EXPECT_EQ(shown[0].first, QStringLiteral("dcpWarning"));
    EXPECT_EQ(shown[1], (std::pair{QStringLiteral("dcpNote"), QString::fromStdString(pillarbox)}));
    EXPECT_EQ(shown[2].first, QStringLiteral("dcpNote"));
}

// An empty result means no package can be started. That covers the unsupported rate and also 25 to
// 24 while it still awaits confirmation. The flag is true only for the 23.976 conform, which tells
// its 24/1 apart from a rate passed through or authored as it is.
TEST(DCPDialogViewRates, FrameRateDecisionsGiveTheEditRateOrNoPackage) {
    using R = std::optional<std::pair<VadeziEditRate, bool>>;
    const std::vector<std::pair<DCPFrameRateDecision, R>> cases{
        {DCPFrameRateDecision::passthrough({48, 1}), R{{VadeziEditRate{48, 1}, false}}},
        {DCPFrameRateDecision::conform23976To24(), R{{VadeziEditRate{24, 1}, true}}},
        {DCPFrameRateDecision::author25SMPTE(), R{{VadeziEditRate{25, 1}, false}}},
        {DCPFrameRateDecision::requireConfirmed25To24(), std::nullopt},
        {DCPFrameRateDecision::unsupported(), std::nullopt},
    };
    // The kind is printed as a number so that a failure shows which row of the table it came from.
    for (const auto& [decision, expected] : cases)
        EXPECT_EQ(DCPDialogView::editRateFor(decision), expected) << int(decision.kind());
}

}  // namespace
}  // namespace tarvello
