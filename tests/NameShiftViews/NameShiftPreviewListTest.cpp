// The preview list's rows: what they say to the pointer and to accessibility,
// how they part, wrap and offer their texts for selection; and the rules
// editor's checkboxes whose labels wrap.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListView>
#include <QTest>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftCheckLine.h"
#include "Tarvello/App/NameShift/NameShiftPreviewList.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using Note = NameShiftPreviewRow::Note;
using Row = NameShiftExistingRows::Row;

Row shownRow(const std::string& original, const std::string& result, std::vector<Note> notes = {}) {
    NameShiftPreviewRow preview;
    preview.original = original;
    preview.result = result;
    preview.notes = std::move(notes);
    return NameShiftPreviewRowsModel::shownRows({preview}, nullptr, {}).front();
}

class NameShiftPreviewListTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        list.resize(420, 300);
        list.setModel(&model);
        delegate = new NameShiftPreviewRowDelegate(&list);
        list.setItemDelegate(delegate);
        list.show();
    }
    QListView list;
    NameShiftPreviewRowsModel model;
    NameShiftPreviewRowDelegate* delegate = nullptr;
};

TEST(NameShiftPreviewRowTexts, TooltipIsTheNewNameAndAccessibilityBothNamesWithRemarksWhenInvisiblesShow) {
    const Row plain = shownRow("Spot_v01.wav", "DE_Spot.wav");
    EXPECT_EQ(NameShiftPreviewRowTexts::tooltip(plain, false), "DE_Spot.wav");
    EXPECT_EQ(NameShiftPreviewRowTexts::accessibilityText(plain, false), "Spot_v01.wav. DE_Spot.wav");
    EXPECT_TRUE(NameShiftPreviewRowTexts::invisibleRemarks(plain, true).empty());

    // A tab in the current name only; the new name drops it.
    const Row tabbed = shownRow("Spot\tA.wav", "SpotA.wav");
    EXPECT_TRUE(NameShiftPreviewRowTexts::invisibleRemarks(tabbed, false).empty()) << "no remarks while hidden";
    const auto remarks = NameShiftPreviewRowTexts::invisibleRemarks(tabbed, true);
    ASSERT_EQ(remarks.size(), 1u);
    EXPECT_EQ(remarks[0].rfind(localized("nameShift.column.current") + ": ", 0), 0u);
    EXPECT_EQ(NameShiftPreviewRowTexts::tooltip(tabbed, true), "SpotA.wav\n" + remarks[0]);
    EXPECT_EQ(NameShiftPreviewRowTexts::accessibilityText(tabbed, true), "Spot\tA.wav. SpotA.wav. " + remarks[0]);

    // An unchanged name is remarked on once, as the current one.
    EXPECT_EQ(NameShiftPreviewRowTexts::invisibleRemarks(shownRow("A\tB.wav", "A\tB.wav"), true).size(), 1u);
}

TEST(NameShiftPreviewRowTexts, AMarkReachingPastTheNameIsLeftOutOneEndingAtItsEndIsKept) {
    const std::string name = "DE_Spot";  // seven characters
    const struct {
        NameShiftElision::Ranges marks;
        NameShiftElision::Ranges kept;
    } cases[] = {
        {{{0, 3}}, {{0, 3}}},
        {{{3, 7}}, {{3, 7}}},
        {{{3, 8}}, {}},
        {{{0, 3}, {5, 9}}, {{0, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(NameShiftPreviewRowTexts::fittingMarks(c.marks, name), c.kept);
    // Characters, not bytes: "Ä" is one.
    EXPECT_EQ(NameShiftPreviewRowTexts::fittingMarks({{0, 2}}, "\xC3\x84X"), (NameShiftElision::Ranges{{0, 2}}));
}

TEST_F(NameShiftPreviewListTest, ModelSpeaksThePreviewsOwnTexts) {
    model.replaceRows({shownRow("Spot_v01.wav", "DE_Spot.wav", {Note::of(Note::Case::taken)})});
    const QModelIndex index = model.index(0);
    EXPECT_EQ(index.data(Qt::ToolTipRole).toString().toStdString(), "DE_Spot.wav");
    EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString().toStdString(), "Spot_v01.wav. DE_Spot.wav");
}

TEST_F(NameShiftPreviewListTest, RowsArePartedByAHairlineButTheLastAndLongNotesWrap) {
    model.replaceRows({shownRow("A.wav", "DE_A.wav"), shownRow("B.wav", "DE_B.wav")});
    QApplication::processEvents();
    const QRect first = list.visualRect(model.index(0));
    const QRect last = list.visualRect(model.index(1));
    const QImage picture = list.viewport()->grab().toImage();
    const double ratio = picture.devicePixelRatio();
    // Whether the line of points at `y` holds anything but the background.
    const auto drawn = [&](int y) {
        const QRgb background = picture.pixel(int(first.center().x() * ratio), int((y - 3) * ratio));
        for (int row = int(y * ratio); row < int((y + 1) * ratio); ++row)
            if (picture.pixel(int(first.center().x() * ratio), row) != background) return true;
        return false;
    };
    EXPECT_TRUE(drawn(first.bottom())) << "a hairline under the first row";
    EXPECT_FALSE(drawn(last.bottom())) << "none under the last row";

    // A note much longer than the row is wide takes more lines, so the row grows.
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word ";
    const Note note = Note::withText(Note::Case::renameFailed, words + "end");
    model.replaceRows({shownRow("A.wav", "DE_A.wav"), shownRow("B.wav", "DE_B.wav", {note})});
    QApplication::processEvents();
    const int wide = list.visualRect(model.index(1)).height();
    EXPECT_GT(wide, list.visualRect(model.index(0)).height());
    list.resize(200, 300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.visualRect(model.index(1)).height() > wide; }, 2000));
    EXPECT_GT(list.visualRect(model.index(1)).height(), wide) << "narrower, the note wraps onto more lines";
}

TEST_F(NameShiftPreviewListTest, TextsUnderThePointerCanBeSelectedUnlessInvisiblesShow) {
    model.replaceRows({shownRow("Spot_v01.wav", "DE_Spot.wav"), shownRow("Mix_v01.wav", "DE_Mix.wav")});
    QApplication::processEvents();
    QTest::mouseMove(list.viewport(), list.visualRect(model.index(1)).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->selectableText() != nullptr; }, 2000));
    QLabel* text = delegate->selectableText();
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(text->isVisible());
    EXPECT_NE(text->text().indexOf("DE_Mix.wav"), -1);
    EXPECT_EQ(text->accessibleName().toStdString(), "Mix_v01.wav. DE_Mix.wav");
    EXPECT_EQ(text->geometry().top(), list.visualRect(model.index(1)).top()) << "it lies over its own row";
    // A right click on the texts is the row's: the list's own menu answers it, at the row.
    list.setContextMenuPolicy(Qt::CustomContextMenu);
    std::optional<QPoint> asked;
    QObject::connect(&list, &QWidget::customContextMenuRequested, [&](const QPoint& at) { asked = at; });
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(20, 10), text->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(text, &click);
    ASSERT_TRUE(asked.has_value()) << "the label kept the right click";
    EXPECT_EQ(list.indexAt(*asked), model.index(1));

    text->setSelection(0, 3);
    // A selection made stays where it is while the pointer passes other rows.
    QTest::mouseMove(list.viewport(), list.visualRect(model.index(0)).center());
    QApplication::processEvents();
    EXPECT_EQ(delegate->selectableText(), text);

    model.setShowsInvisibles(true);
    delegate->closeSelectableText();
    delegate->showSelectableText(model.index(0));
    EXPECT_EQ(delegate->selectableText(), nullptr) << "revealed marks are no text to select";
}

TEST(NameShiftCheckLineTest, ALongLabelWrapsAndAClickOnItTogglesTheBoxThatKeepsItsNames) {
    testing::uiApplication();
    const QString title = QStringLiteral("A label long enough that it cannot fit beside its box on one line at all");
    NameShiftCheckLine line(title, QStringLiteral("v01 \u2192 v02"), QStringLiteral("What it does"));
    line.resize(180, line.heightForWidth(180));
    line.show();
    EXPECT_GT(line.heightForWidth(180), 2 * line.box()->sizeHint().height()) << "the label wraps and the line grows";
    EXPECT_LT(line.heightForWidth(2000), line.heightForWidth(180));
    EXPECT_EQ(line.box()->accessibleName(), title + QStringLiteral(" v01 \u2192 v02"));
    EXPECT_EQ(line.box()->accessibleDescription(), QStringLiteral("What it does"));

    QTest::mouseClick(line.label(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(line.box()->isChecked());
    QTest::mouseClick(line.label(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(line.box()->isChecked());
    line.setEnabled(false);
    QTest::mouseClick(line.label(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(line.box()->isChecked()) << "a disabled line does not toggle";
}

TEST(NameShiftCheckLineTest, TheRulesEditorsCheckboxesWriteTheirRuleFromTheirLabel) {
    testing::uiApplication();
    setLanguageOverride("en");
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.nameShiftCheckLine." + makeUUIDString());
    {
        NameShiftStore store(defaults, false, [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        });
        store.setScope(NameShiftScope::existingFiles);
        NameShiftWindow window(store, nullptr);
        window.show();
        auto* line = window.findChild<NameShiftCheckLine*>("nameShift.remove.ignoreCase.line");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->box()->objectName(), "nameShift.remove.ignoreCase");
        EXPECT_EQ(line->box()->accessibleName().toStdString(), localized("nameShift.ignoreCase"));
        EXPECT_EQ(line->box()->accessibleDescription().toStdString(), localized("nameShift.remove.ignoreCase.help"));
        QTest::mouseClick(line->label(), Qt::LeftButton, {}, QPoint(3, 3));
        EXPECT_TRUE(store.rules().removeIgnoresCase);
        auto* bump = window.findChild<NameShiftCheckLine*>("nameShift.bumpVersion.line");
        ASSERT_TRUE(bump);
        EXPECT_NE(bump->label()->text().indexOf(QString::fromStdString(localized("nameShift.bumpVersion.example"))
                                                    .toHtmlEscaped()),
                  -1);
    }
    Defaults::removeSuite(defaults->suiteName());
}

}  // namespace
}  // namespace tarvello
