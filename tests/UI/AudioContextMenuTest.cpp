// The audio row's context menu on a real list: opened on a row, its entries
// shown from the string table, and one of them run against the state.
#include <gtest/gtest.h>

#include <filesystem>

#include <QtGui/QAccessible>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioContextMenu.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "UI/UiFixture.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

MediaFile stereo(const fs::path& path) {
    return MediaFile("id-" + path.string(), path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false, std::nullopt,
                     std::nullopt, std::nullopt);
}

QAction* actionFor(QMenu& menu, const char* key) {
    for (QAction* action : menu.actions())
        if (action->data().toString() == QString::fromUtf8(key)) return action;
    return nullptr;
}

struct AudioContextMenu : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        list = std::make_unique<AudioListView>(*state);
        list->resize(500, 400);
        list->show();
        state->audioFiles.set({stereo("/media/Mix A.wav"), stereo("/media/Mix B.wav"), stereo("/media/Mix C.wav")});
    }
    void TearDown() override {
        list.reset();
        state.reset();
        testing::flushDeletes();
    }
    QMenu* open(int row) {
        list->contextClickRow(row, list->mapToGlobal(list->rowRect(row).center()));
        return list->openMenu();
    }
    std::unique_ptr<AppState> state;
    std::unique_ptr<AudioListView> list;
};

TEST_F(AudioContextMenu, RemovesTheClickedRowAsOneUndoStep) {
    ASSERT_EQ(list->model().rowCount(), 3);
    QMenu* menu = open(1);
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    QAction* save = actionFor(*menu, "action.saveAudio");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text().toStdString(), localized("action.saveAudio"));
    ASSERT_NE(actionFor(*menu, "action.selectAllAudio"), nullptr);
    QAction* remove = actionFor(*menu, "action.removeAudioFile");
    ASSERT_NE(remove, nullptr);
    ASSERT_TRUE(remove->isEnabled());
    EXPECT_EQ(remove->text().toStdString(), "Remove Audio File");

    remove->trigger();
    menu->close();
    ASSERT_EQ(state->audioFiles().size(), 2u);
    EXPECT_EQ(state->audioFiles()[0].url(), fs::path("/media/Mix A.wav"));
    EXPECT_EQ(state->audioFiles()[1].url(), fs::path("/media/Mix C.wav"));
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(state->audioFiles().size(), 3u);
}

TEST_F(AudioContextMenu, SelectAllThenRemovesTheSelection) {
    QMenu* menu = open(0);
    ASSERT_NE(menu, nullptr);
    actionFor(*menu, "action.selectAllAudio")->trigger();
    menu->close();
    EXPECT_EQ(state->selectedAudioURLs().size(), 3u);

    // The selection's menu is plural and removes all of it.
    menu = open(2);
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(actionFor(*menu, "action.saveAudio.plural"), nullptr);
    QAction* remove = actionFor(*menu, "action.removeAudioFiles");
    ASSERT_NE(remove, nullptr);
    remove->trigger();
    menu->close();
    EXPECT_TRUE(state->audioFiles().empty());
}

TEST_F(AudioContextMenu, ContextReadsStacksAndStemTiles) {
    const fs::path a = "/media/Mix A.wav", b = "/media/Mix B.wav", c = "/media/Mix C.wav";
    StackSumStore stacks;
    stacks.add("/media/Extra.wav", a);
    state->stackSum.set(stacks);
    auto tile = [](const fs::path& url, DudarEzeduJobState::Case phase) {
        DudarEzeduTileState state;
        state.sourceURL = url;
        state.state.state = phase;
        return state;
    };
    state->dudarEzeduTiles.set({{b, tile(b, DudarEzeduJobState::Case::queued)},
                                {c, tile(c, DudarEzeduJobState::Case::cancelling)}});

    const auto context = makeAudioMenuContext(*state, {a, b, c}, {});
    EXPECT_EQ(context.stacks, (std::vector<fs::path>{a}));
    EXPECT_EQ(context.runningStems, (std::vector<fs::path>{b}));  // a cancelling tile does not count
    EXPECT_EQ(context.stemCandidates, (std::vector<fs::path>{a}));
    EXPECT_FALSE(context.canExportAAF);
    EXPECT_TRUE(context.canReveal);
    EXPECT_EQ(context.removalTitleKey, "action.removeAudioFiles");

    // With a picture the stems and the AAF export do not apply.
    const auto withPicture = makeAudioMenuContext(*state, {a}, {"/media/pic.mov"});
    EXPECT_TRUE(withPicture.runningStems.empty());
    EXPECT_TRUE(withPicture.stemCandidates.empty());

    // The stack's row offers removing the file with its stack, which takes the stack along.
    QMenu* menu = open(0);
    ASSERT_NE(menu, nullptr);
    QAction* removeStack = actionFor(*menu, "stackSum.removeStack");
    ASSERT_NE(removeStack, nullptr);
    ASSERT_TRUE(removeStack->isEnabled());
    ASSERT_NE(actionFor(*menu, "stackSum.removeAllAdditionalTracks"), nullptr);
    EXPECT_TRUE(actionFor(*menu, "stackSum.removeAllAdditionalTracks")->isEnabled());
    removeStack->trigger();
    menu->close();
    EXPECT_EQ(state->audioFiles().size(), 2u);
    EXPECT_TRUE(state->stackSum().stacks.empty());
}

// The stems group: a submenu of the modes the catalogue has a model for, or
// the cancel entry while a separation of a target is queued or running.
TEST_F(AudioContextMenu, StemsOfferTheCataloguesModesThenCancel) {
    testing::TempDir weights, shipped;
    DudarEzeduModelManager models{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    DudarEzeduScheduler scheduler{4};
    DudarEzeduModelManifest model = DudarEzeduModelManifest::vocalModel();
    model.modelID = "menu-test-model";
    model.downloadURL.reset();
    bool offered = false;
    state->dudarEzeduSeams.primaryFor = [&](DudarEzeduMode mode) -> std::optional<DudarEzeduModelManifest> {
        if (offered && mode == DudarEzeduMode::vocalsAndInstrumental) return model;
        return std::nullopt;
    };
    state->dudarEzeduSeams.models = &models;
    state->dudarEzeduSeams.scheduler = &scheduler;
    // Every job slot taken: the job waits in line until it is cancelled.
    scheduler.configure(model);
    const auto slots = scheduler.limit(DudarEzeduScheduler::Queue::pipeline);
    for (std::int64_t i = 0; i < slots; ++i) scheduler.acquireSlot(DudarEzeduScheduler::Queue::pipeline);
    auto stemsMenu = [](QMenu& menu) -> QMenu* {
        for (QAction* action : menu.actions())
            if (action->menu() && action->text().toStdString() == localized("dudarEzedu.menu.title")) return action->menu();
        return nullptr;
    };

    QMenu* menu = open(1);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(stemsMenu(*menu), nullptr) << "no model, no submenu";
    menu->close();

    offered = true;
    menu = open(1);
    ASSERT_NE(menu, nullptr);
    QMenu* stems = stemsMenu(*menu);
    ASSERT_NE(stems, nullptr);
    ASSERT_EQ(stems->actions().size(), 1);
    EXPECT_EQ(stems->actions()[0]->text().toStdString(), localized("dudarEzedu.menu.vocalsInstrumental"));
    stems->actions()[0]->trigger();
    menu->close();
    const fs::path b = "/media/Mix B.wav";
    ASSERT_TRUE(state->dudarEzeduTiles().contains(b));
    EXPECT_TRUE(state->isDudarEzeduBusy(b));

    menu = open(1);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(stemsMenu(*menu), nullptr);
    QAction* cancel = actionFor(*menu, "dudarEzedu.menu.cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->trigger();
    menu->close();
    ASSERT_TRUE(state->dudarEzeduTiles().contains(b));
    EXPECT_EQ(state->dudarEzeduTiles().at(b).state.state, DudarEzeduJobState::Case::cancelling);
    ASSERT_TRUE(testing::spinUntil([&] { return state->dudarEzeduTiles().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(state->audioFiles().size(), 3u);
    EXPECT_EQ(scheduler.waiting(DudarEzeduScheduler::Queue::pipeline), 0);
    for (std::int64_t i = 0; i < slots; ++i) scheduler.releaseSlot(DudarEzeduScheduler::Queue::pipeline);
}

// What a row says, to a screen reader as well: the loading text while its
// file loads and its facts once loaded (the cinema entries wait for those).
// The row of a file being separated carries the tile's progress: the fraction
// while queued or cancelling, the live box while running, nothing after.
TEST_F(AudioContextMenu, RowsReadOutTheirFactsAndShowTheirSeparationsProgress) {
    const fs::path b = "/media/Mix B.wav";
    const auto spoken = [&] {
        auto* view = list->findChild<QListView*>();
        QAccessibleInterface* table = view ? QAccessible::queryAccessibleInterface(view) : nullptr;
        QAccessibleInterface* cell = table ? table->child(list->model().indexOfAudio(b)) : nullptr;
        return cell ? cell->text(QAccessible::Description).toStdString() : std::string("no row");
    };
    const std::string loaded = spoken();
    EXPECT_NE(loaded.find(localized("audio.channels.stereo")), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find(localized("file.loading")), std::string::npos) << loaded;
    const auto files = state->audioFiles();
    state->audioFiles.set({files[0], AppState::loadingPlaceholder(b, MediaKind::audio), files[2]});
    EXPECT_EQ(spoken(), localized("file.loading"));
    state->audioFiles.set(files);

    const QUuid job = QUuid::createUuid();
    state->dudarEzeduTiles.modify([&](auto& tiles) {
        tiles[b] = DudarEzeduTileState{job, QUuid::createUuid(), b, DudarEzeduMode::vocalsAndInstrumental, {}};
    });
    const auto& model = list->model();
    const int row = model.indexOfAudio(b);
    ASSERT_GE(row, 0);
    EXPECT_EQ(model.rowView(row, false).facts.loadingProgress, 0.0);
    EXPECT_EQ(model.rowView(model.indexOfAudio("/media/Mix A.wav"), false).facts.loadingProgress, std::nullopt);

    state->applyDudarEzeduProgress(job, b, DudarEzeduPhase::separating, 0.5);
    ASSERT_NE(model.row(row).box, nullptr) << "a running tile hands the row its box";
    const double running = *state->dudarEzeduFraction(b);
    EXPECT_EQ(model.rowView(row, false).facts.boxFraction, running);
    EXPECT_EQ(model.audioRowDescription(row).find(localized("dudarEzedu.progress.label")), 0u);
    state->applyDudarEzeduProgress(job, b, DudarEzeduPhase::finalizing, 0.5);
    EXPECT_GT(*model.rowView(row, false).facts.boxFraction, running) << "later progress reaches the row through its box";

    state->dudarEzeduTiles.set({});
    EXPECT_EQ(model.rowView(row, false).facts.loadingProgress, std::nullopt);
    EXPECT_EQ(model.row(row).box, nullptr);
}

TEST_F(AudioContextMenu, DissolvingAStackKeepsTheRowAsOneUndoStep) {
    const fs::path a = "/media/Mix A.wav";
    StackSumStore stacks;
    stacks.add("/media/Extra.wav", a);
    state->stackSum.set(stacks);
    QMenu* menu = open(0);
    ASSERT_NE(menu, nullptr);
    QAction* dissolve = actionFor(*menu, "stackSum.removeAllAdditionalTracks");
    ASSERT_NE(dissolve, nullptr);
    dissolve->trigger();
    menu->close();
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_EQ(state->audioFiles().size(), 3u);
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(state->stackSum().stacks.at(a), std::vector<fs::path>{"/media/Extra.wav"});
}

}  // namespace
}  // namespace tarvello
