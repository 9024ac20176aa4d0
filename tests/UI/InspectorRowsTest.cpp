// The inspector's parts with real widgets: evidence lines, highlighted names
// that shorten to fit, file and candidate rows with their menus, and their
// look in both appearances and languages.
#include <gtest/gtest.h>

#include <filesystem>

#include <QtCore/QCoreApplication>
#include <QtGui/QEnterEvent>
#include <QtGui/QFontMetricsF>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/CandidateRow.h"
#include "Tarvello/App/MainView/MatchEvidenceView.h"
#include "Tarvello/App/MainView/MatchHighlightedNameText.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using HighlightKind = MatchHighlightKind;

// Every test starts from the same application, English strings and the reference style. The
// language override and the reveal hook outlive a single test, so both are put back afterwards.
struct InspectorParts : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        testing::useReferenceStyle();
    }
    void TearDown() override {
        // The reveal test installs a lambda that captures a local vector by reference. Clearing
        // the hook here keeps a later test from calling it once that vector is gone.
        revealInFinderHook() = nullptr;
        // The look test ends with German still set, so the language has to be restored even though
        // SetUp also sets it.
        setLanguageOverride("en");
        testing::flushDeletes();
    }
};

// The size is given in pixels because a point size would turn into different widths with the
// screen's resolution, and the tests below depend on measured text.
QFont inspectorFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    return font;
}

// Offsets into "Spot_Mix_V3_20240312.wav", with the end exclusive: 9 to 11 is "V3" and 12 to 20 is
// "20240312".
const std::vector<MatchHighlightSpan> inspectorExampleSpans{{HighlightKind::version, 9, 11, 0.2}, {HighlightKind::date, 12, 20, 0.16}};

TEST_F(InspectorParts, ShrinkingWidthsWalkTheLadderAndNeverDrawWiderThanOffered) {
    const MatchHighlightedNameText text("Spot_Mix_V3_20240312.wav", inspectorExampleSpans, inspectorFont());
    ASSERT_EQ(text.ladder().size(), 5u);
    // The step index may only grow as the width shrinks. A name that became longer again on a
    // narrower row would fail the comparison with this value.
    std::size_t last = 0;
    const QFontMetricsF metrics(inspectorFont());
    for (double width = text.idealWidth() + 20; width >= 0; width -= 1) {
        const auto step = text.step(width);
        // When no step fits, step() is empty and counts as 5, one past the last index. The
        // fallback then takes part in the same ordering as the real steps.
        const std::size_t index = step.value_or(text.ladder().size());
        EXPECT_GE(index, last) << width;
        last = index;
        // The advance is rounded up before comparing, with half a pixel of tolerance. At width
        // 100.6 a rounded 101 passes against 101.1, at 100.4 it fails against 100.9. Below 0.5
        // only text without any advance passes.
        EXPECT_LE(std::ceil(metrics.horizontalAdvance(text.shown(width))), std::max(width, 0.0) + 0.5) << width;
        // A tooltip only where the name is shortened.
        EXPECT_EQ(text.tooltip(width).has_value(), index != 0) << width;
        if (text.tooltip(width)) {
            EXPECT_EQ(*text.tooltip(width), QStringLiteral("Spot_Mix_V3_20240312.wav"));
        }
    }
    EXPECT_EQ(last, text.ladder().size());  // the narrowest widths fall back to the elided name
    // The limit is inclusive: a width exactly equal to the ideal one still shows the whole name.
    EXPECT_EQ(text.shown(text.idealWidth()), QStringLiteral("Spot_Mix_V3_20240312.wav"));
    // The last of the five steps keeps the version alone, so the date highlight is already gone
    // before the elided fallback takes over.
    EXPECT_EQ(text.shown(text.widths()[4]), QStringLiteral("…V3…"));
}

TEST_F(InspectorParts, RenderingsTintTheirHighlightsAndTheFallbackKeepsValidSpansOnly) {
    const MatchHighlightedNameText text("Spot_Mix_V3_20240312.wav", inspectorExampleSpans, inspectorFont());
    const auto full = text.rendering(text.idealWidth(), Appearance::light);
    ASSERT_EQ(full.formats.size(), 2);
    // The unshortened text is not shifted, so the format starts at the span's own offset. In a
    // shortened text the positions have to follow the segments shown.
    EXPECT_EQ(full.formats[0].start, 9);
    EXPECT_EQ(full.formats[0].format.background().color(), matchHighlightBackground(HighlightKind::version, Appearance::light));
    // At this width the text is "…V3…", so the first format belongs to the leading ellipsis and
    // not to the version highlight.
    const auto compact = text.rendering(text.widths()[4], Appearance::dark);
    // "…" segments are drawn in the secondary ink.
    EXPECT_EQ(compact.formats.front().format.foreground().color(), DesignSystem::secondaryInk().resolved(Appearance::dark));

    // Hostile spans: negative, overlapping, past the end; a name of 10,000 characters.
    const std::string longName = std::string(5000, 'a') + "_V9_" + std::string(5000, 'b') + ".wav";
    // In the name "_V9_" covers 5000 to 5004, so the version span lies wholly inside the shared
    // term. The name ends at 10008, well before the last span's 20000, and the date span begins
    // before the text does.
    const MatchHighlightedNameText hostile(
        longName, {{HighlightKind::date, -4, 3, 0.16}, {HighlightKind::version, 5001, 5003, 0.2}, {HighlightKind::sharedTerm, 5000, 5004, 0.34},
                   {HighlightKind::technical, 9000, 20000, 0.12}},
        inspectorFont());
    // The widths run from nothing at all to far less than the long name needs, so every pass has
    // to shorten it.
    for (double width : {0.0, 8.0, 40.0, 120.0, 400.0}) {
        const auto shown = hostile.rendering(width, Appearance::light);
        for (const auto& range : shown.formats) {
            EXPECT_GE(range.start, 0);
            // The bound is the text actually shown, not the full name: a range carried over
            // unchanged from the name would reach past a shortened text.
            EXPECT_LE(range.start + range.length, shown.text.size());
        }
    }
    // A name made only of separators has no word to keep, yet at its ideal width it must come
    // through unchanged.
    const MatchHighlightedNameText dots("..........", {{HighlightKind::version, 0, 3, 0.2}}, inspectorFont());
    EXPECT_EQ(dots.shown(dots.idealWidth()), QStringLiteral(".........."));
}

MatchEvidence inspectorEvidence(MatchEvidenceKind kind, MatchEvidenceState state, std::string detail, bool blocks) {
    return {kind, state, std::move(detail), blocks};
}

TEST_F(InspectorParts, EvidenceLinesTakeTheirIconFromStateAndTheirColourFromBlocking) {
    // The two samples cross the properties: a conflict that does not block and a support that
    // does. An icon chosen from blocking, or a colour chosen from the state, would fail on both.
    const auto conflicting = inspectorEvidence(MatchEvidenceKind::duration, MatchEvidenceState::conflicts, "Differs by 2 s", false);
    const auto blocking = inspectorEvidence(MatchEvidenceKind::version, MatchEvidenceState::supports, "V3 in both", true);
    EXPECT_EQ(evidenceSymbolName(conflicting.state), "exclamationmark.triangle");
    EXPECT_EQ(evidenceIconColor(conflicting), DesignSystem::secondaryInk());
    EXPECT_EQ(evidenceSymbolName(blocking.state), "checkmark.circle");
    EXPECT_EQ(evidenceIconColor(blocking), BadgeTone::caution().foreground);
    EXPECT_EQ(evidenceSymbolName(MatchEvidenceState::neutral), "minus.circle");

    MatchEvidenceView view({conflicting, blocking}, nullptr, nullptr, nullptr);
    ASSERT_EQ(view.rows().size(), 2u);
    // The spoken name joins state, kind and detail, and the duration kind reads as "Length". A
    // blocking line appends its note after a line break.
    EXPECT_EQ(view.rows()[0]->accessibleName().toStdString(), "Conflicts · Length: Differs by 2 s");
    EXPECT_EQ(view.rows()[1]->accessibleName().toStdString(),
              "Supports · Version: V3 in both\nHolds automatic assignment back");
    // The blocking note adds a line.
    EXPECT_GT(view.rows()[1]->heightForWidth(260), view.rows()[0]->heightForWidth(260));
}

TEST_F(InspectorParts, OnlyTheFirstDetailIsMeasuredAndOnlyWithSpaceAndCallback) {
    QWidget space;
    auto* layout = new QVBoxLayout(&space);
    layout->setContentsMargins(0, 30, 0, 0);
    std::vector<QRectF> frames;
    const std::vector<MatchEvidence> items{
        inspectorEvidence(MatchEvidenceKind::name, MatchEvidenceState::supports, "94 % alike", false),
        inspectorEvidence(MatchEvidenceKind::duration, MatchEvidenceState::neutral, "Same length", false)};
    // The views are children of the space, which deletes them, so none is deleted by hand.
    auto* measured = new MatchEvidenceView(items, &space, [&frames](const QRectF& f) { frames.push_back(f); }, &space);
    auto* withoutCallback = new MatchEvidenceView(items, &space, nullptr, &space);
    // One list collects the reports of both the view without a space and the view without items,
    // so a single emptiness check covers the two.
    std::vector<QRectF> unused;
    auto* withoutSpace = new MatchEvidenceView(items, nullptr, [&unused](const QRectF& f) { unused.push_back(f); }, &space);
    auto* empty = new MatchEvidenceView({}, &space, [&unused](const QRectF& f) { unused.push_back(f); }, &space);
    // Placed first, the measured view's top is set by the layout's margin alone, which makes the
    // later shift predictable.
    layout->insertWidget(0, measured);
    layout->addWidget(withoutCallback);
    layout->addWidget(withoutSpace);
    layout->addWidget(empty);
    space.resize(280, 400);
    space.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(withoutCallback->measures());
    EXPECT_TRUE(unused.empty());
    EXPECT_TRUE(empty->rows().empty());
    ASSERT_FALSE(frames.empty());
    // detailFrame() is relative to its row, while the callback reports in the space's coordinates.
    // Adding the row's origin within the space makes the two comparable.
    const QRectF expected = measured->rows().front()->detailFrame().translated(
        measured->rows().front()->mapTo(&space, QPoint(0, 0)));
    // Only the latest report is compared, since showing and laying out may pass through several
    // positions first.
    EXPECT_EQ(frames.back(), expected);
    EXPECT_GE(frames.back().top(), 30);
    // A move of the view reports the new frame once.
    const std::size_t before = frames.size();
    layout->setContentsMargins(0, 50, 0, 0);
    // Activating applies the new margin at once instead of waiting for the posted layout request.
    layout->activate();
    QCoreApplication::processEvents();
    // Exactly one report is allowed: neither a repeated frame nor one for an intermediate
    // position. The margin grows from 30 to 50, hence the shift of 20.
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_DOUBLE_EQ(frames.back().top() - expected.top(), 20);
}

TEST_F(InspectorParts, FileRowsOfferRevealAndRemovalByWhereTheFileLies) {
    using Item = InspectorRowMenuItem;
    const Item reveal{Item::Kind::button, "status.showInFinder", Item::Command::reveal};
    const Item divider{Item::Kind::separator, {}, Item::Command::none};
    const Item remove{Item::Kind::button, "match.removeEntry", Item::Command::remove};
    const fs::path temporary = TarvelloTemporaryWorkspace::directory() / "TarvelloAudioList" / "clip.wav";
    struct Case {
        fs::path url;
        bool removable;
        std::vector<Item> items;
    };
    // The location decides about reveal and the removal callback decides about divider and remove,
    // each independently. With neither, the list is empty.
    const std::vector<Case> cases{{"/media/Mix.wav", true, {reveal, divider, remove}},
                                  {"/media/Mix.wav", false, {reveal}},
                                  {temporary, true, {divider, remove}},
                                  {temporary, false, {}}};
    for (const auto& c : cases) {
        // A row is removable when it has a callback, so null stands for "not removable". The
        // explicit std::function is needed because a lambda and nullptr have no common type in a
        // conditional expression.
        PanelFileRow row({c.url, std::nullopt, false, c.removable ? std::function<void()>([] {}) : nullptr}, nullptr);
        EXPECT_EQ(row.menuItems(), c.items) << c.url;
        QMenu* menu = row.makeContextMenu();
        // A row without items returns no menu at all rather than an empty one, so callers must
        // check for null. A returned menu is the caller's to delete.
        EXPECT_EQ(menu == nullptr, c.items.empty()) << c.url;
        if (menu) {
            EXPECT_EQ(menu->actions().size(), static_cast<qsizetype>(c.items.size()));
            delete menu;
        }
    }
    // A candidate always offers removal: a temporary picture's menu starts with the divider.
    CandidateRow candidate({temporary, {}, {}, false, [] {}, [] {}}, nullptr);
    QMenu* menu = candidate.makeContextMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions()[0]->isSeparator());
    delete menu;
}

TEST_F(InspectorParts, ANameThatIsNotUTF8ShowsReplacementsWhileRevealAndRemovalActOnTheRealFile) {
    // The byte 0xFF never occurs in valid UTF-8. The escape ends at the underscore, which is not a
    // hexadecimal digit, so the name continues with "_V2".
    const fs::path real = "/media/Mix\xff_V2.wav";
    std::vector<fs::path> revealed;
    // The hook receives the path, so the test can compare it byte for byte.
    revealInFinderHook() = [&revealed](const fs::path& url) { revealed.push_back(url); };
    int removed = 0;
    PanelFileRow row({real, std::vector<MatchHighlightSpan>{{HighlightKind::version, 5, 7, 0.2}}, false, [&removed] { ++removed; }},
                     nullptr);
    // At its size hint the row has room for the whole name; a narrower row would shorten it and
    // hide the replacement character being checked.
    row.resize(row.sizeHint());
    EXPECT_EQ(row.shownName(), QStringLiteral("Mix\uFFFD_V2.wav"));
    EXPECT_EQ(row.accessibleName(), QStringLiteral("Mix\uFFFD_V2.wav"));
    QMenu* menu = row.makeContextMenu();
    ASSERT_NE(menu, nullptr);
    menu->actions()[0]->trigger();
    // Action 1 is the divider, so removal sits at index 2.
    menu->actions()[2]->trigger();
    delete menu;
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], real);
    EXPECT_EQ(removed, 1);
    // The URI is built from the raw byte. Going through the displayed name would give %EF%BF%BD,
    // which points to a different file.
    EXPECT_EQ(fileURI(real), QStringLiteral("file:///media/Mix%FF_V2.wav"));
}

TEST_F(InspectorParts, FileRowsShortenLongNamesInTheMiddleAndTreatEmptySpansAsNone) {
    const fs::path url = "/media/" + std::string(60, 'x') + "_Final_Mix.wav";
    // An empty span list and no list at all must lead to the same plain, middle-shortened name.
    PanelFileRow empty({url, std::vector<MatchHighlightSpan>{}, false, nullptr}, nullptr);
    PanelFileRow absent({url, std::nullopt, false, nullptr}, nullptr);
    EXPECT_FALSE(empty.isHighlighted());
    empty.resize(160, 28);
    absent.resize(160, 28);
    EXPECT_EQ(empty.shownName(), absent.shownName());
    EXPECT_TRUE(empty.shownName().contains(QStringLiteral("…")));
    EXPECT_TRUE(empty.shownName().endsWith(QStringLiteral("Mix.wav")));
    EXPECT_EQ(empty.nameTooltip(), shownFileName(url));
    // Once the row is wide enough for the full name, the tooltip has to disappear.
    empty.resize(empty.sizeHint());
    EXPECT_EQ(empty.nameTooltip(), std::nullopt);
    EXPECT_EQ(empty.height(), PanelFileRow::minimumHeight);
}

TEST_F(InspectorParts, CandidateRowsFillByStateAndReadTheirNameAndReasons) {
    struct Fill {
        bool pressed, selected, hovering;
        double opacity;
    };
    // Pressed outranks hovering, and hovering outranks selected alone; within each, selection
    // strengthens the fill, as 0.095 against 0.055 while hovering. The table lists selected before
    // hovering, but the style takes hovering first.
    for (const Fill& f : {Fill{true, true, false, 0.145}, Fill{true, false, true, 0.115}, Fill{false, true, true, 0.095},
                          Fill{false, true, false, 0.075}, Fill{false, false, true, 0.055}, Fill{false, false, false, 0}})
        EXPECT_DOUBLE_EQ((CandidateRowStyle{f.hovering, f.selected}.fillOpacity(f.pressed)), f.opacity);
    EXPECT_EQ(CandidateRowStyle{}.fillColor(false, Appearance::light).alpha(), 0);
    // Half way in the hover spring: half way between the resting and the hovered fill.
    EXPECT_DOUBLE_EQ((CandidateRowStyle{true, true}.fillOpacity(false, 0.5)), 0.085);

    int selected = 0;
    CandidateRow row({"/media/x.mov", {"a", "b"}, {}, true, [&selected] { ++selected; }, [] {}}, nullptr);
    // Spoken text joins the name and reasons with commas, while the visible reasons line uses a
    // middle dot.
    EXPECT_EQ(row.accessibleName(), QStringLiteral("x.mov, a, b"));
    EXPECT_TRUE(row.isChecked());
    row.click();
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(row.isChecked());  // a click selects through the section, never by toggling
    EXPECT_EQ(row.content().reasonsText(), QStringLiteral("a \u00B7 b"));

    FallbackCandidateRow bare({"/media/x.mov", {}, {}, false, [] {}, [] {}}, nullptr);
    EXPECT_EQ(bare.accessibleName(), QStringLiteral("x.mov"));
    EXPECT_FALSE(bare.isChecked());
    EXPECT_FALSE(bare.content().showsSelectionIndicator());
    // Only the name line, inside its 4-point padding.
    EXPECT_EQ(bare.heightForWidth(200),
              static_cast<int>(std::ceil(2 * CandidateRowContent::verticalPadding +
                                         QFontMetricsF(inspectorCaptionFont(bare.font())).height())));
    EXPECT_GT(row.heightForWidth(200), bare.heightForWidth(200));
}

TEST_F(InspectorParts, HoverSetsTheStateAtOnceAndEasesTheFillInAndOut) {
    PanelFileRow row({"/media/Mix.wav", std::nullopt, false, nullptr}, nullptr);
    // The events are sent straight to the row, so neither a real pointer nor a visible window is
    // needed. sendEvent() returns after delivery, which lets the hover state be checked at once
    // while the fill is polled.
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QCoreApplication::sendEvent(&row, &enter);
    EXPECT_TRUE(row.isHovering());
    // The comparison is exact, so the animation must land on its end value and not merely come
    // near it.
    EXPECT_TRUE(testing::spinUntil([&row] { return row.hoverProgress() == 1.0; }, std::chrono::seconds(5)));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&row, &leave);
    EXPECT_FALSE(row.isHovering());
    EXPECT_TRUE(testing::spinUntil([&row] { return row.hoverProgress() == 0.0; }, std::chrono::seconds(5)));
    // A row that goes while its fill still moves leaves nothing running behind.
    {
        CandidateRow candidate({"/media/x.mov", {}, {}, false, [] {}, [] {}}, nullptr);
        QCoreApplication::sendEvent(&candidate, &enter);
    }
    // The condition never holds, so the event loop runs for the full 300 ms. A timer or animation
    // still tied to the destroyed row would get its chance to fire here.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
}

// A column of the parts as the inspector stacks them.
std::unique_ptr<QWidget> inspectorPartsSample() {
    // Every part is created with the panel as its parent, so releasing the returned pointer
    // deletes them all.
    auto panel = std::make_unique<QWidget>();
    panel->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    layout->addWidget(new PanelFileRow(
        {"/media/Spot_Mix_V3_20240312.wav", inspectorExampleSpans, true, [] {}}, panel.get()));
    layout->addWidget(new PanelFileRow({"/media/Trailer_Dialog_Stem_LtRt_Final_Final.wav", std::nullopt, false, nullptr},
                                       panel.get()));
    // Too long for the column: shortened, its highlights kept.
    layout->addWidget(new PanelFileRow({"/media/Kampagne_Sommer_Trailer_Musik_Stereo_V12_20240312_Final.wav",
                                        std::vector<MatchHighlightSpan>{{HighlightKind::sharedTerm, 9, 15, 0.34},
                                                                        {HighlightKind::version, 37, 40, 0.2},
                                                                        {HighlightKind::date, 41, 49, 0.16}},
                                        false, nullptr},
                                       panel.get()));
    // The reasons are looked up while the row is built, so the language has to be chosen before
    // this function is called.
    layout->addWidget(new CandidateRow({"/media/Spot_V3_20240312.mov",
                                        {localized("match.evidence.version"), localized("match.evidence.duration")},
                                        {{HighlightKind::version, 5, 7, 0.2}, {HighlightKind::date, 8, 16, 0.16}},
                                        true,
                                        [] {},
                                        [] {}},
                                       panel.get()));
    layout->addWidget(new FallbackCandidateRow({"/media/Spot_V2.mov", {}, {{HighlightKind::version, 5, 7, 0.2}}, false, [] {}, [] {}},
                                               panel.get()));
    layout->addWidget(new MatchEvidenceView(
        {inspectorEvidence(MatchEvidenceKind::version, MatchEvidenceState::supports, "V3", true),
         inspectorEvidence(MatchEvidenceKind::duration, MatchEvidenceState::conflicts, "+2.00 s", false),
         inspectorEvidence(MatchEvidenceKind::language, MatchEvidenceState::neutral, "—", false)},
        nullptr, nullptr, panel.get()));
    return panel;
}

TEST_F(InspectorParts, LookMatchesTheReferencesInBothAppearancesAndLanguages) {
    for (const char* language : {"en", "de"}) {
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            // Set before the sample is built, because its strings are fetched during construction
            // and would otherwise stay in the previous language.
            setLanguageOverride(language);
            auto panel = inspectorPartsSample();
            setAppearance(panel.get(), appearance);
            // Read after the appearance is applied, so that replacing the window colour leaves the
            // other colours as they stand by then. The panel fills its background with that window
            // colour.
            QPalette palette = panel->palette();
            palette.setColor(QPalette::Window, DesignSystem::panelBackground().resolved(appearance));
            panel->setPalette(palette);
            panel->setFont(QFont(QStringLiteral("DejaVu Sans")));
            panel->resize(300, 290);
            const QImage image = testing::renderForReference(*panel, false);
            // The loops give four references, for example "inspector-parts-de-dark".
            testing::expectMatchesReference(
                image, std::string("inspector-parts-") + language + (appearance == Appearance::dark ? "-dark" : "-light"));
        }
    }
}

}  // namespace
}  // namespace tarvello
