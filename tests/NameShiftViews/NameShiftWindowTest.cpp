#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <sys/stat.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "UI/UiFixture.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// The real store on its own settings suite; file work comes back through the event loop.
class NameShiftWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        fs::create_directories(dir / "Reel");
        for (const char* name : {"Spot_v01.wav", "Mix_v01.wav", "notes.txt"}) std::ofstream(dir / "Reel" / name) << name;
        store = std::make_unique<NameShiftStore>(defaults, false, [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        });
        window = std::make_unique<NameShiftWindow>(*store, nullptr);
        window->show();
    }
    void TearDown() override {
        window.reset();
        store.reset();
        Defaults::removeSuite(defaults->suiteName());
    }
    NameShiftRules dropPrefixRules() const {
        NameShiftRules rules;
        rules.remove = "_v01";
        rules.prefix = "DE_";
        return rules;
    }
    bool planned() {
        return QTest::qWaitFor([&] { return window->plansAreCurrent() && !store->existingFiles().isEnumerating(); }, 10000);
    }
    testing::TempDir dir;
    std::shared_ptr<Defaults> defaults = Defaults::suite("de.morvane.Tarvello.tests.nameShiftWindow." + makeUUIDString());
    std::unique_ptr<NameShiftStore> store;
    std::unique_ptr<NameShiftWindow> window;
};

TEST_F(NameShiftWindowTest, ExistingFilesAreRenamedAsShownAndUndoRestoresEveryName) {
    store->setScope(NameShiftScope::existingFiles);
    EXPECT_TRUE(window->existingFilesView()->isVisible());
    EXPECT_TRUE(window->findChild<QPushButton*>("nameShift.start")->isVisible());
    EXPECT_FALSE(window->availableTokens().contains(NameShiftToken::numbering));
    EXPECT_FALSE(window->canStart()) << "nothing planned yet";

    store->setRules(dropPrefixRules());
    store->existingFiles().addRoots({dir / "Reel"});
    ASSERT_TRUE(planned());
    EXPECT_TRUE(window->canStart());
    const auto spot = inode(dir / "Reel/Spot_v01.wav");
    window->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->existingFiles().lastRun().has_value(); }, 10000));
    EXPECT_EQ(names(dir / "Reel"), (std::set<std::string>{"DE_Mix.wav", "DE_Spot.wav", "DE_notes.txt"}));
    EXPECT_EQ(inode(dir / "Reel/DE_Spot.wav"), spot);

    store->existingFiles().undoLastRename();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->existingFiles().undoPlan() && !store->existingFiles().isRunning(); },
                                10000));
    EXPECT_EQ(names(dir / "Reel"), (std::set<std::string>{"Mix_v01.wav", "Spot_v01.wav", "notes.txt"}));
    EXPECT_EQ(inode(dir / "Reel/Spot_v01.wav"), spot) << "the same file, renamed back";
}

TEST_F(NameShiftWindowTest, StartRecordsTheRulesThePlansWereMadeWith) {
    store->setScope(NameShiftScope::existingFiles);
    store->setRules(dropPrefixRules());
    store->existingFiles().addRoots({dir / "Reel"});
    ASSERT_TRUE(planned());
    // Typed before the new plans arrive: the plans on screen still belong to the old rules.
    NameShiftRules typed = dropPrefixRules();
    typed.prefix = "FR_";
    store->setRules(typed);
    ASSERT_TRUE(window->canStart());
    window->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->existingFiles().lastRun().has_value(); }, 10000));
    EXPECT_TRUE(names(dir / "Reel").contains("DE_Spot.wav"));
    ASSERT_FALSE(store->existingFiles().renamedWith().empty());
    for (const auto& [id, rules] : store->existingFiles().renamedWith())
        EXPECT_EQ(rules, dropPrefixRules()) << "the rules that made these names, not the ones typed since";
}

TEST_F(NameShiftWindowTest, ControlsFollowTheStore) {
    store->setScope(NameShiftScope::outputs);
    EXPECT_FALSE(window->findChild<QPushButton*>("nameShift.start")->isVisible());
    EXPECT_FALSE(window->findChild<QWidget*>("nameShift.rules")->isEnabled()) << "renaming is off";
    EXPECT_EQ(window->findChild<QLabel*>("nameShift.footnote")->text().toStdString(), localized("nameShift.footnote.off"));
    store->setEnabled(true);
    EXPECT_TRUE(window->findChild<QWidget*>("nameShift.rules")->isEnabled());

    auto* prefix = window->findChild<QLineEdit*>("nameShift.prefix");
    QTest::keyClicks(prefix, "DE_");
    EXPECT_EQ(store->rules().prefix, "DE_");
    NameShiftRules rules = store->rules();
    rules.suffix = "_mix";
    store->setRules(rules);
    EXPECT_EQ(window->findChild<QLineEdit*>("nameShift.suffix")->text(), "_mix");

    window->setPreviewSources(NameShiftPreviewSources{});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent(); }, 10000));
    EXPECT_TRUE(window->previewRows().empty()) << "no outputs, no rows, at once";

    // The remove field lines up with the fields that have a token menu; its stand-in is never reached.
    auto* remove = window->findChild<QLineEdit*>("nameShift.remove");
    auto* placeholder = window->findChild<QToolButton*>("nameShift.remove.tokens");
    ASSERT_TRUE(remove && placeholder);
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_EQ(placeholder->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(remove->mapTo(window.get(), QPoint(remove->width(), 0)).x(),
              prefix->mapTo(window.get(), QPoint(prefix->width(), 0)).x());
    remove->setFocus();
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), placeholder);
    }
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST_F(NameShiftWindowTest, SharedPrefixIsSuggestedAppliedAndDismissedForTheWindowsLife) {
    store->setScope(NameShiftScope::outputs);
    store->setEnabled(true);
    NameShiftPreviewSources sources;
    for (const char* name : {"Take_Spot.wav", "Take_Mix.wav", "Take_Stems.wav"}) {
        NameShiftPreviewSources::Export item;
        item.audio = dir / name;
        sources.items.push_back(item);
    }
    sources.folder = dir / "Out";
    window->setPreviewSources(sources);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->shownSuggestion(); }, 10000));
    ASSERT_EQ(window->previewRows().size(), 3u);
    const auto suggestion = *window->shownSuggestion();
    EXPECT_EQ(suggestion.kind, NameShiftSuggestion::Kind::removeCommonPrefix("Take_"));
    EXPECT_TRUE(window->findChild<QWidget*>("nameShift.suggestion")->isVisible());

    window->findChild<QPushButton*>("nameShift.suggestion.apply")->click();
    EXPECT_EQ(store->rules().remove, "Take_");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows()[0].result.rfind("Take_", 0) != 0; }, 10000));

    NameShiftRules rules = store->rules();
    rules.remove.clear();
    store->setRules(rules);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->shownSuggestion().has_value(); }, 10000));
    window->findChild<QPushButton*>("nameShift.suggestion.dismiss")->click();
    EXPECT_FALSE(window->shownSuggestion());
    EXPECT_FALSE(window->findChild<QWidget*>("nameShift.suggestion")->isVisible());
    EXPECT_NE(NameShiftWindow::suggestionKey(NameShiftSuggestion::Kind::removeCommonEnding("Take_")),
              NameShiftWindow::suggestionKey(suggestion.kind));
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

QInputDialog* openNameAlert() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QInputDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

TEST_F(NameShiftWindowTest, ProfilesSavedRenamedAndDeletedOutliveARestart) {
    store->setRules(dropPrefixRules());
    window->askProfileName(std::nullopt);
    QInputDialog* alert = openNameAlert();
    ASSERT_TRUE(alert);
    auto* ok = alert->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    alert->setTextValue(" \n ");
    EXPECT_FALSE(ok->isEnabled()) << "blanks are no name";
    alert->setTextValue(" Mix ");
    ASSERT_TRUE(ok->isEnabled());
    ok->click();
    ASSERT_EQ(store->profiles().size(), 1u);
    EXPECT_EQ(store->profiles()[0].name, "Mix");
    const std::string id = store->profiles()[0].id;
    store->saveProfile("Other");

    window->askProfileName(id);
    alert = openNameAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->textValue(), "Mix") << "the field starts with the profile's name";
    alert->setTextValue("Delivery");
    alert->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    store->deleteProfile(store->profiles()[1].id);

    window.reset();
    store.reset();
    NameShiftStore restarted(defaults, false, [](std::function<void()>) {});
    ASSERT_EQ(restarted.profiles().size(), 1u);
    EXPECT_EQ(restarted.profiles()[0].name, "Delivery");
    EXPECT_EQ(restarted.profiles()[0].rules, dropPrefixRules());
    window = nullptr;
}

}  // namespace
}  // namespace tarvello
