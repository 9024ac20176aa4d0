#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QCoro/QCoroTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Answers after a short while, as a user would, with a folder or a cancel.
class ScriptedPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString prompt) override {
        ++shown;
        lastPrompt = prompt;
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(50));
        co_await std::move(pause);
        co_return answer;
    }
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString prompt, QString title) override {
        lastTitle = title;
        return chooseFolder(std::move(prompt));
    }
    std::optional<fs::path> answer;
    int shown = 0;
    QString lastPrompt;
    QString lastTitle;
};

// Records every start and stop of access; refuses the folders it is told to.
struct AccessLog {
    std::vector<std::string> events;
    std::vector<fs::path> refused;
    FolderAccess access() {
        return {[this](const fs::path& path) {
                    const bool granted = std::find(refused.begin(), refused.end(), path) == refused.end();
                    events.push_back((granted ? "start " : "refused ") + path.filename().string());
                    return granted;
                },
                [this](const fs::path& path) { events.push_back("stop " + path.filename().string()); }};
    }
};

class OutputLocationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtTestApplication();
        suite_ = "de.morvane.Tarvello.tests.location." + makeUUIDString();
        defaults_ = Defaults::suite(suite_);
        fs::create_directories(dir_ / "First");
        fs::create_directories(dir_ / "Second");
    }
    void TearDown() override { Defaults::removeSuite(suite_); }

    std::unique_ptr<OutputLocationStore> makeStore() {
        return std::make_unique<OutputLocationStore>(defaults_, panel_, log_.access());
    }
    template <class T>
    std::optional<T> finish(QCoro::Task<T> task) {
        std::optional<T> result;
        auto follower = testing::collect(std::move(task), &result);
        EXPECT_TRUE(testing::spinUntil([&] { return result.has_value(); }));
        return result;
    }

    TempDir dir_;
    std::string suite_;
    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<ScriptedPanel> panel_ = std::make_shared<ScriptedPanel>();
    AccessLog log_;
};

TEST_F(OutputLocationStoreTest, OnlyTheExactTextCustomReadsAsCustom) {
    auto store = makeStore();
    const std::vector<std::pair<std::optional<DefaultsValue>, OutputLocationMode>> cases = {
        {std::nullopt, OutputLocationMode::original},  {DefaultsValue("Custom"), OutputLocationMode::original},
        {DefaultsValue("CUSTOM"), OutputLocationMode::original}, {DefaultsValue("x"), OutputLocationMode::original},
        {DefaultsValue(true), OutputLocationMode::original},     {DefaultsValue("custom"), OutputLocationMode::custom},
    };
    for (const auto& [stored, mode] : cases) {
        if (stored) defaults_->set(OutputLocationStore::modeKey, *stored);
        else defaults_->remove(OutputLocationStore::modeKey);
        EXPECT_EQ(store->mode(), mode);
    }
}

TEST_F(OutputLocationStoreTest, ChoosingAFolderSwitchesAccessAndKeepsTheFolderWhenPlacementReturnsToOriginal) {
    auto store = makeStore();
    int customChanges = 0;
    QObject::connect(store.get(), &OutputLocationStore::customFolderURLChanged, [&] { ++customChanges; });

    store->setCustomFolder(dir_ / "First");
    EXPECT_EQ(store->mode(), OutputLocationMode::custom);
    EXPECT_EQ(store->customFolderURL(), dir_ / "First");
    EXPECT_EQ(store->accessedURL(), dir_ / "First");
    EXPECT_EQ(store->resolvedCustomFolder(), dir_ / "First");
    ASSERT_TRUE(defaults_->data(OutputLocationStore::bookmarkKey));

    // The new start is refused: the old access is gone all the same.
    log_.refused = {dir_ / "Second"};
    store->setCustomFolder(dir_ / "Second");
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{"start First", "stop First", "refused Second", "refused Second"}));
    EXPECT_EQ(store->accessedURL(), std::nullopt);
    EXPECT_EQ(store->customFolderURL(), dir_ / "Second");
    EXPECT_EQ(store->resolvedCustomFolder(), dir_ / "Second");  // usable without access

    log_.refused.clear();
    store->setMode(OutputLocationMode::custom);
    store->setMode(OutputLocationMode::custom);  // access held: no second start
    store->setMode(OutputLocationMode::original);
    // resolvedCustomFolder() above tried once more.
    EXPECT_EQ(log_.events, (std::vector<std::string>{"start First", "stop First", "refused Second", "refused Second",
                                                    "refused Second", "start Second", "stop Second"}));
    EXPECT_EQ(store->accessedURL(), std::nullopt);
    EXPECT_EQ(store->customFolderURL(), dir_ / "Second");
    EXPECT_EQ(store->resolvedCustomFolder(), std::nullopt);
    EXPECT_TRUE(defaults_->data(OutputLocationStore::bookmarkKey));
    EXPECT_EQ(customChanges, 2);

    // A folder that cannot be bookmarked changes nothing.
    store->setCustomFolder(dir_ / "Missing");
    EXPECT_EQ(store->customFolderURL(), dir_ / "Second");
    EXPECT_EQ(store->mode(), OutputLocationMode::original);
}

TEST_F(OutputLocationStoreTest, RestoreCopesWithAStaleADeletedAndAReplacedFolder) {
    makeStore()->setCustomFolder(dir_ / "First");
    log_.events.clear();

    auto restored = makeStore();
    EXPECT_EQ(restored->customFolderURL(), dir_ / "First");
    EXPECT_EQ(restored->accessedURL(), dir_ / "First");
    restored->setMode(OutputLocationMode::original);
    log_.events.clear();
    // In original placement the folder is known but not accessed.
    auto quiet = makeStore();
    EXPECT_EQ(quiet->customFolderURL(), dir_ / "First");
    EXPECT_EQ(quiet->accessedURL(), std::nullopt);
    EXPECT_TRUE(log_.events.empty());

    // A new folder under the old name: the stale bookmark is used and renewed.
    defaults_->set(OutputLocationStore::modeKey, "custom");
    const auto before = defaults_->data(OutputLocationStore::bookmarkKey);
    fs::rename(dir_ / "First", dir_ / "Old");  // still there: the new folder cannot take its inode
    fs::create_directories(dir_ / "First");
    auto renewed = makeStore();
    EXPECT_EQ(renewed->resolvedCustomFolder(), dir_ / "First");
    EXPECT_NE(defaults_->data(OutputLocationStore::bookmarkKey), before);

    // A file in the folder's place is known but never used.
    fs::remove(dir_ / "First");
    testing::writeText(dir_ / "First", "not a folder");
    auto replaced = makeStore();
    EXPECT_EQ(replaced->resolvedCustomFolder(), std::nullopt);

    // A deleted folder leaves no custom folder, and the placement as it was.
    fs::remove(dir_ / "First");
    auto gone = makeStore();
    EXPECT_EQ(gone->customFolderURL(), std::nullopt);
    EXPECT_EQ(gone->resolvedCustomFolder(), std::nullopt);
    EXPECT_EQ(gone->mode(), OutputLocationMode::custom);
    EXPECT_TRUE(defaults_->data(OutputLocationStore::bookmarkKey));
}

TEST_F(OutputLocationStoreTest, OnePanelAtATimeAndTemporaryFoldersStoreNothing) {
    auto store = makeStore();
    panel_->answer = dir_ / "First";
    std::optional<bool> chosen;
    auto choosing = testing::collect(store->chooseCustomFolder(), &chosen);
    EXPECT_TRUE(store->isChoosingFolder());
    const auto whileOpen = finish(store->chooseTemporaryFolder());
    ASSERT_TRUE(whileOpen);
    EXPECT_EQ(*whileOpen, std::nullopt);
    EXPECT_EQ(finish(store->chooseCustomFolder()), false);
    ASSERT_TRUE(testing::spinUntil([&] { return chosen.has_value(); }));
    EXPECT_TRUE(*chosen);
    EXPECT_EQ(panel_->shown, 1);
    EXPECT_EQ(panel_->lastPrompt.toStdString(), localized("outputLocation.panelPrompt"));
    EXPECT_FALSE(store->isChoosingFolder());
    EXPECT_EQ(store->customFolderURL(), dir_ / "First");

    panel_->answer = dir_ / "Second";
    log_.events.clear();
    const auto temporary = finish(store->chooseTemporaryFolder("Folder for the export"));
    ASSERT_TRUE(temporary && *temporary);
    EXPECT_EQ(**temporary, (TemporaryOutputFolder{dir_ / "Second", true}));
    EXPECT_EQ(panel_->lastTitle.toStdString(), "Folder for the export");
    EXPECT_EQ(store->customFolderURL(), dir_ / "First");
    EXPECT_EQ(store->accessedURL(), dir_ / "First");
    EXPECT_EQ(log_.events, std::vector<std::string>{"start Second"});

    // A confirmed folder that cannot be adopted still counts as chosen.
    panel_->answer = dir_ / "Missing";
    EXPECT_EQ(finish(store->chooseCustomFolder()), true);
    EXPECT_EQ(store->customFolderURL(), dir_ / "First");
    panel_->answer.reset();
    EXPECT_EQ(finish(store->chooseCustomFolder()), false);
    EXPECT_FALSE(store->isChoosingFolder());
}

TEST_F(OutputLocationStoreTest, TheRealDialogIsAnsweredAndCancelled) {
    OutputLocationStore store(defaults_, std::make_shared<FileDialogFolderPanel>(), log_.access());
    QFileDialog* dialog = nullptr;
    auto openDialog = [&] {
        dialog = nullptr;
        return testing::spinUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) dialog = found;
            return dialog != nullptr;
        });
    };

    std::optional<bool> chosen;
    auto choosing = testing::collect(store.chooseCustomFolder(), &chosen);
    ASSERT_TRUE(openDialog());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), localized("outputLocation.panelPrompt"));
    EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly));
    // The user opens the folder and confirms it.
    dialog->setDirectory(QString::fromStdString((dir_ / "Second").string()));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides it
    ASSERT_TRUE(testing::spinUntil([&] { return chosen.has_value(); }));
    EXPECT_TRUE(*chosen);
    EXPECT_EQ(store.customFolderURL(), dir_ / "Second");

    chosen.reset();
    auto cancelling = testing::collect(store.chooseCustomFolder(), &chosen);
    ASSERT_TRUE(openDialog());
    dialog->reject();
    ASSERT_TRUE(testing::spinUntil([&] { return chosen.has_value(); }));
    EXPECT_FALSE(*chosen);
    EXPECT_FALSE(store.isChoosingFolder());

    // A folder for one export says what it is for.
    std::optional<std::optional<TemporaryOutputFolder>> temporary;
    auto asking = testing::collect(store.chooseTemporaryFolder("Choose a Folder for the Upmix"), &temporary);
    ASSERT_TRUE(openDialog());
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Choose a Folder for the Upmix");
    dialog->reject();
    ASSERT_TRUE(testing::spinUntil([&] { return temporary.has_value(); }));
    EXPECT_EQ(*temporary, std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QFileDialog*>(widget), nullptr);
}

TEST(OutputLocationDisplayName, IsTheLastPathComponent) {
    EXPECT_EQ(OutputLocationStore::displayName("/Volumes/Mix/Deliveries").toStdString(), "Deliveries");
    EXPECT_EQ(OutputLocationStore::displayName("/Volumes/Mix/Deliveries/").toStdString(), "Deliveries");
    EXPECT_EQ(OutputLocationStore::displayName("/").toStdString(), "/");
}

}  // namespace
}  // namespace tarvello
