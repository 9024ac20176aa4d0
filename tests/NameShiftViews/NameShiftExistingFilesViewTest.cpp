#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "UI/UiFixture.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace NameShiftExistingRows;
using Note = NameShiftPreviewRow::Note;
using NoteCase = NameShiftPreviewRow::Note::Case;

NameShiftRenamePlan plan(std::string id, NameShiftRenamePlan::Decision decision, std::string result,
                         std::vector<Note> notes = {}) {
    NameShiftRenamePlan p;
    p.id = std::move(id);
    p.decision = std::move(decision);
    p.row.result = std::move(result);
    p.row.notes = std::move(notes);
    return p;
}

TEST(NameShiftExistingRows, CountsStatusAndColumns) {
    setLanguageOverride("en");
    using D = NameShiftRenamePlan::Decision;
    const std::vector<NameShiftRenamePlan> plans{
        plan("a", D::rename("A"), "A", {Note::withText(NoteCase::taken, "A"), Note::of(NoteCase::existsInFolder)}),
        plan("b", D::rename("B"), "B", {Note::of(NoteCase::inUse), Note::of(NoteCase::workFile)}),
        plan("c", D::unchanged(), "c"),
        plan("d", D::rename("D 2"), "D 2", {Note::of(NoteCase::existsInFolder)})};
    EXPECT_EQ(renamingPlanCount(plans), 3);
    EXPECT_EQ(conflictCount(plans), 1)
        << "one plan with two clashes counts once; in use is no clash, nor a name numbered to a free one";
    EXPECT_EQ(columnWidth(40), 0);
    EXPECT_EQ(columnWidth(600), 272);

    struct Case {
        StatusInputs in;
        std::string expected;
    };
    const NameShiftExistingFiles::Counts clean{4, 0}, failed{3, 1};
    const std::vector<Case> cases{
        {{.enumerating = true, .lastRun = clean, .hasUndo = true}, localized("nameShift.status.reading")},
        {{.lastRun = clean, .hasUndo = true, .isPlanned = true, .candidates = 5}, "4 renamed"},
        {{.lastRun = failed, .hasUndo = false, .candidates = 5}, "3 renamed \u00B7 1 failed"},
        {{.lastRun = clean, .hasUndo = false, .isPlanned = true, .candidates = 5, .renaming = 2},
         "2 of 5 will be renamed"},
        {{.rulesHaveNoEffect = true, .isPlanned = true, .candidates = 5}, localized("nameShift.preview.noRules")},
        {{.rulesHaveNoEffect = true, .isPlanned = true, .candidates = 0}, ""},
        {{.lastUndo = NameShiftExistingFiles::Counts{498, 2}},
         "498 names given back \u00B7 2 changed or moved since and left as they are"},
        {{.lastUndo = NameShiftExistingFiles::Counts{500, 0}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(statusText(c.in), c.expected) << c.expected;
}

TEST(NameShiftExistingRows, RowTextsAndCopiedNames) {
    setLanguageOverride("en");
    using D = NameShiftRenamePlan::Decision;
    const NameShiftRenameCandidate a{"a", "/x/take 1.wav", NameShiftRenameCandidate::Kind::file, ""};
    const NameShiftRenameCandidate b{"b", "/x/Reel.v2", NameShiftRenameCandidate::Kind::folder, ""};
    const auto planned = plan("a", D::rename("DE_take 1.wav"), "DE_take 1.wav");

    const Row withPlan = row(a, &planned, false, std::nullopt, true);
    EXPECT_EQ(withPlan.currentBase, "take 1");
    EXPECT_EQ(withPlan.currentExtension, "wav");
    EXPECT_EQ(withPlan.newBase, "DE_take 1");
    ASSERT_EQ(withPlan.notes.size(), 1u);
    EXPECT_EQ(withPlan.notes[0].kind, NoteCase::fileMissing);
    EXPECT_TRUE(isWarning(withPlan, withPlan.notes[0]));
    EXPECT_EQ(tooltip(withPlan, false).rfind("take 1.wav\n\u2192 DE_take 1.wav\n", 0), 0u);

    const Row folder = row(b, nullptr, true, std::string("denied"), false);
    EXPECT_EQ(folder.currentBase, "Reel.v2") << "a folder has no extension";
    EXPECT_EQ(folder.newName, "Reel.v2");
    EXPECT_FALSE(folder.renames);
    // Renamed once, then not renamed back: the row says the failure alone.
    EXPECT_FALSE(folder.renamed);
    EXPECT_EQ(accessibilityText(folder, false).find("renamed,"), std::string::npos) << accessibilityText(folder, false);
    ASSERT_EQ(folder.notes.size(), 1u);
    EXPECT_EQ(folder.notes.back().kind, NoteCase::renameFailed);
    EXPECT_TRUE(row(b, nullptr, true, std::nullopt, false).renamed);

    const Row spaced = row({"s", "/x/ a.wav", NameShiftRenameCandidate::Kind::file, ""}, nullptr, false, {}, false);
    EXPECT_EQ(invisibleLines(spaced).size(), 1u);
    EXPECT_NE(tooltip(spaced, true).find(localized("nameShift.column.current") + ": "), std::string::npos);
    EXPECT_EQ(tooltip(spaced, false).find(localized("nameShift.column.current") + ": "), std::string::npos);

    EXPECT_EQ(newNames({b, a}, {planned}, {"a", "b"}), "Reel.v2\nDE_take 1.wav") << "list order, own name without plan";
}

// The real model on real folders; what it posts runs on the event loop.
class NameShiftExistingFilesViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        for (const char* name : {"A/one.wav", "A/two.wav", "B/three.wav", "B/four.wav"}) {
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name) << "x";
        }
        files = NameShiftExistingFiles::create({}, {}, [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        });
        view = std::make_unique<NameShiftExistingFilesView>(*files);
        files->setObserver([this] { view->refresh(); });
        view->resize(700, 400);
        view->show();
    }
    void TearDown() override {
        view.reset();
        files->setObserver({});
    }
    bool walked() {
        return QTest::qWaitFor([&] { return !files->isEnumerating(); }, 10000);
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        auto* model = view->list()->model();
        for (int i = 0; i < model->rowCount(); ++i)
            names.push_back(static_cast<NameShiftExistingFilesModel*>(model)->rowAt(i).currentName);
        return names;
    }
    bool drop(QMimeData& data) {
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &dropped);
        return dropped.isAccepted();
    }
    testing::TempDir dir;
    std::shared_ptr<NameShiftExistingFiles> files;
    std::unique_ptr<NameShiftExistingFilesView> view;
};

TEST_F(NameShiftExistingFilesViewTest, DroppedFoldersListTheirFilesAndForeignRowTextIsRefused) {
    EXPECT_TRUE(view->findChild<QWidget*>("nameShift.drop.empty")->isVisible());
    QMimeData foreign;
    foreign.setText(QString::fromStdString("tarvello.match.audio|" + QUrl::fromLocalFile(QString::fromStdString((dir / "A/one.wav").string())).toString().toStdString()));
    EXPECT_FALSE(drop(foreign)) << "text from another program names no file to rename";

    QMimeData folders;
    folders.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "A").string())),
                     QUrl::fromLocalFile(QString::fromStdString((dir / "B").string()))});
    ASSERT_TRUE(drop(folders));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->dropSequence() == 1; }, 5000));
    ASSERT_TRUE(walked());
    EXPECT_EQ(listed(), (std::vector<std::string>{"one.wav", "two.wav", "four.wav", "three.wav"}));
    EXPECT_TRUE(view->list()->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>("nameShift.existing.status")->text(), "");
    EXPECT_EQ(view->dropFeedback().successToken(), 1) << "an accepted drop flashes";

    // With roots listed a hovering drag shows the overlay; the same folders again still flash once.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &folders, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &enter);
    EXPECT_TRUE(view->dropOverlayShown());
    QDragLeaveEvent leave;
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_FALSE(view->dropOverlayShown());
    ASSERT_TRUE(drop(folders));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->dropSequence() == 2; }, 5000));
    EXPECT_EQ(view->dropFeedback().successToken(), 2);
    EXPECT_FALSE(view->dropOverlayShown());
    EXPECT_EQ(listed().size(), 4u) << "roots already listed are not added twice";
}

TEST_F(NameShiftExistingFilesViewTest, KeyboardSelectionMenusAndRemovalFromTheListOnly) {
    files->addRoots({dir / "A", dir / "B"});
    ASSERT_TRUE(walked());
    const auto ids = static_cast<NameShiftExistingFilesModel*>(view->list()->model())->ids();
    ASSERT_EQ(ids.size(), 4u);

    view->moveSelection(1, false);
    EXPECT_EQ(view->selection(), std::set<std::string>{ids[0]}) << "Down with nothing selected takes the first row";
    view->moveSelection(-1, false);
    EXPECT_EQ(view->selection(), std::set<std::string>{ids[0]}) << "the arrows stop at the ends";
    view->moveSelection(1, true);
    view->moveSelection(1, true);
    EXPECT_EQ(view->selection(), (std::set<std::string>{ids[0], ids[1], ids[2]}));

    std::unique_ptr<QMenu> inside(view->rowMenu(ids[1]));
    EXPECT_FALSE(inside->findChild<QAction*>("nameShift.quickLook")->isEnabled()) << "three targets";
    std::unique_ptr<QMenu> outside(view->rowMenu(ids[3]));
    EXPECT_TRUE(outside->findChild<QAction*>("nameShift.quickLook")->isEnabled());
    EXPECT_EQ(view->selection().size(), 3u) << "opening a menu keeps the selection";

    view->copyNewNames({ids[3], ids[0]});
    EXPECT_EQ(QApplication::clipboard()->text(), "one.wav\nthree.wav");

    // Delete through the list's keyboard: rows go, files stay.
    view->quickLook().responderView->setFocus();
    QTest::keyClick(view->quickLook().responderView, Qt::Key_Delete);
    EXPECT_EQ(listed(), std::vector<std::string>{"three.wav"});
    for (const char* name : {"A/one.wav", "A/two.wav", "B/four.wav", "B/three.wav"}) EXPECT_TRUE(fs::exists(dir / name));
    EXPECT_TRUE(view->selection().empty());
}

TEST_F(NameShiftExistingFilesViewTest, PlansShowTheirCountAndConflicts) {
    files->addRoots({dir / "A"});
    ASSERT_TRUE(walked());
    const auto ids = static_cast<NameShiftExistingFilesModel*>(view->list()->model())->ids();
    using D = NameShiftRenamePlan::Decision;
    view->setPlans({plan(ids[0], D::rename("DE_one.wav"), "DE_one.wav"),
                    plan(ids[1], D::blocked(), "two.wav", {Note::of(NoteCase::sameAsAnother)})},
                   true, false);
    EXPECT_EQ(view->statusText(), "1 of 2 will be renamed");
    auto* conflicts = view->findChild<QLabel*>("nameShift.preview.conflictCount");
    EXPECT_TRUE(conflicts->isVisible());
    EXPECT_TRUE(conflicts->text().contains("1 conflict"));
    auto* model = static_cast<NameShiftExistingFilesModel*>(view->list()->model());
    EXPECT_EQ(model->data(model->index(0), Qt::DisplayRole).toString(), "DE_one.wav");

    view->setShowsInvisibles(true);
    EXPECT_TRUE(view->findChild<QLabel*>("nameShift.existing.legend")->isVisible());
    view->setShowsInvisibles(false);
    EXPECT_FALSE(view->findChild<QLabel*>("nameShift.existing.legend")->isVisible());
    view->grab();  // every row paints
}

}  // namespace
}  // namespace tarvello
