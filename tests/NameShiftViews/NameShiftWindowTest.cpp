#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <sys/stat.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "App/AppStateTestFixture.h"
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Inserts/InsertsDeliveryFixtures.h"
#include "Tarvello/NameShift/NameShiftToken.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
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
    // The preview of a WAV export of `source` into "Out" under the output rules of `pattern`; none when it does not come.
    std::optional<NameShiftPreviewRow> previewedExport(const std::string& pattern, const fs::path& source) {
        store->setScope(NameShiftScope::outputs);
        store->setEnabled(true);
        NameShiftRules rules;
        rules.mode = NameShiftNamingMode::rebuild;
        rules.pattern = pattern;
        rules.correctSpelling = false;
        store->setRules(rules);
        NameShiftPreviewSources sources;
        sources.items.push_back(NameShiftPreviewSources::Export{source, exportPlan(), std::nullopt});
        sources.folder = dir / "Out";
        window->setPreviewSources(sources);
        if (!QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows().size() == 1; }, 60000))
            return std::nullopt;
        return window->previewRows()[0];
    }
    static AudioConversionPlan exportPlan() {
        AudioConversionPlan plan;
        plan.codec = AudioConversionPlan::Codec::pcm();
        plan.fileExtension = "wav";
        return plan;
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

// A file the main window lists is in use: renaming it would leave the entry
// pointing at nothing.
TEST_F(NameShiftWindowTest, FilesTheMainWindowListsAreNotRenamed) {
    auto state = testing::makeState();
    window.reset();  // the store serves one window at a time
    window = std::make_unique<NameShiftWindow>(*store, state.get());
    window->show();
    store->setScope(NameShiftScope::existingFiles);
    store->setRules(dropPrefixRules());
    // Listed by another spelling of its path: the check compares standardized paths.
    state->audioFiles.set({testing::audioMedia(dir / "Reel/../Reel/Spot_v01.wav")});
    store->existingFiles().addRoots({dir / "Reel"});
    ASSERT_TRUE(planned());
    using Note = NameShiftPreviewRow::Note;
    const auto spotNotes = [&] {
        for (const auto& candidate : store->existingFiles().candidates())
            for (const auto& plan : window->renamePlans())
                if (plan.id == candidate.id && candidate.url.filename() == "Spot_v01.wav") return plan.row.notes;
        return std::vector<Note>{};
    };
    // Only listed: its row says that, and blames no job.
    EXPECT_EQ(spotNotes(), std::vector<Note>{Note::of(Note::Case::listed)});
    EXPECT_NE(NameShiftTexts::noteText(Note::of(Note::Case::listed)).find("listed"), std::string::npos);
    // Read by a job as well: then the job is named.
    {
        auto lease = state->jobManager().inputReaders()->acquireLease({dir / "Reel" / "Spot_v01.wav"});
        state->audioFiles.set({testing::audioMedia(dir / "Reel" / "Spot_v01.wav")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return planned() && spotNotes() == std::vector<Note>{Note::of(Note::Case::inUse)}; }, 10000));
        lease->release();
    }
    window->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->existingFiles().lastRun().has_value(); }, 10000));
    EXPECT_EQ(names(dir / "Reel"), (std::set<std::string>{"DE_Mix.wav", "Spot_v01.wav", "DE_notes.txt"}));

    // Taken out of the main window, it is free to rename.
    state->audioFiles.set({});
    ASSERT_TRUE(planned());
    window->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return names(dir / "Reel").contains("DE_Spot.wav"); }, 10000));
    window.reset();
}

// An item changed since it was renamed keeps its new name at the undo: its row
// says that the renaming back failed, not the renaming.
TEST_F(NameShiftWindowTest, AnItemLeftByTheUndoSaysItWasNotRenamedBack) {
    store->setScope(NameShiftScope::existingFiles);
    store->setRules(dropPrefixRules());
    store->existingFiles().addRoots({dir / "Reel"});
    ASSERT_TRUE(planned());
    window->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->existingFiles().lastRun().has_value(); }, 10000));
    std::ofstream(dir / "Reel/DE_Spot.wav", std::ios::app) << "edited since";
    store->existingFiles().undoLastRename();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->existingFiles().lastUndo().has_value(); }, 10000));
    EXPECT_EQ(names(dir / "Reel"), (std::set<std::string>{"Mix_v01.wav", "DE_Spot.wav", "notes.txt"}));
    window->existingFilesView()->refresh();
    auto* model = static_cast<NameShiftExistingFilesModel*>(window->existingFilesView()->list()->model());
    std::vector<std::string> texts;
    for (int i = 0; i < model->rowCount(); ++i)
        for (const auto& note : model->rowAt(i).notes) texts.push_back(NameShiftTexts::noteText(note));
    EXPECT_EQ(texts, std::vector<std::string>{localizedFormat("nameShift.note.restoreFailed", {localized("nameShift.undo.changed")})});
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
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 5000));
    remove->setFocus();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(QApplication::focusWidget()) << i;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), placeholder);
    }
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// An audio output is named by the delivery with its source's length and
// channels: the window offers those tokens and previews the very name.
TEST_F(NameShiftWindowTest, AudioOutputsOfferAndPreviewTheLengthAndChannelsTheDeliveryWrites) {
    const fs::path source = dir / "Spot.wav";
    testing::writeSineWav(source, 8000, 2, 20000, -20, 440);
    const auto previewed = previewedExport("{audio}_{length}_{channels}", source);
    ASSERT_TRUE(previewed);
    EXPECT_TRUE(window->availableTokens().contains(NameShiftToken::length));
    EXPECT_TRUE(window->availableTokens().contains(NameShiftToken::channels));
    const auto& row = *previewed;
    EXPECT_TRUE(row.notes.empty()) << ::testing::PrintToString(row.notes);
    OutputPlanner::NameOptions options = OutputPlanner::NameOptions::current();
    options.nameShift = store->previewRules();
    const auto delivered = JobManager::planAudioFileOutputURL(source, exportPlan(), {}, dir / "Out", options, 0);
    EXPECT_EQ(row.result, delivered.filename().string());
    EXPECT_EQ(row.result, "Spot_2.5s_Stereo.wav");
}

// Through an insert chain whose delivery keeps a tail, the preview names the
// length the delivery has: an echo ringing for seconds after a 0.5 s tone.
TEST_F(NameShiftWindowTest, ThroughTheInsertChainTheLengthPreviewedIsTheDeliveredOne) {
    const testing::PersistedChain echo(testing::chainOf({testing::echoSlot(250, 0.5)}));
    const fs::path source = dir / "Spot.wav";
    testing::writeSineWav(source, 48000, 2, 24000, -20, 1000);
    const auto previewed = previewedExport("{audio}_{length}", source);
    ASSERT_TRUE(previewed);
    const double delivered = testing::exportedSecondsThroughThePersistedChain(source, dir / "delivered.wav");
    EXPECT_GT(delivered, 1.5) << "the echo rings after the programme";
    EXPECT_EQ(previewed->result, "Spot_" + NameShiftToken::lengthText(delivered) + ".wav");
}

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

#include <QClipboard>
#include <QMenu>

#include "Tarvello/App/NameShift/NameShiftExistingRows.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"

namespace tarvello {
namespace {

TEST(NameShiftPreviewSharedNotes, OnlyHarmlessNotesEveryRowHoldsAreShownOnce) {
    using Note = NameShiftPreviewRow::Note;
    using Case = Note::Case;
    auto row = [](std::vector<Note> notes) {
        NameShiftPreviewRow made;
        made.notes = std::move(notes);
        return made;
    };
    const Note work = Note::of(Case::workFile), inUse = Note::of(Case::inUse), taken = Note::withText(Case::taken, "A.wav");
    struct Case_ {
        const char* what;
        std::vector<NameShiftPreviewRow> rows;
        std::vector<Note> shared;
    };
    const Case_ cases[] = {
        {"a single row shows its notes itself", {row({inUse})}, {}},
        {"shared by all, the clash stays on its row", {row({work}), row({work, taken}), row({work})}, {work}},
        {"a problem is never shared", {row({taken}), row({taken})}, {}},
        {"held by some rows only", {row({work, inUse}), row({work})}, {work}},
        {"held twice by the first row, kept twice", {row({work, work}), row({work})}, {work, work}},
        {"payloads differ", {row({Note::withText(Case::unknown, "a")}), row({Note::withText(Case::unknown, "b")})}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NameShiftExistingRows::sharedNotes(c.rows), c.shared) << c.what;
}

NameShiftPreviewSources exportsOf(const fs::path& folder, std::initializer_list<const char*> files) {
    NameShiftPreviewSources sources;
    for (const char* name : files) {
        NameShiftPreviewSources::Export item;
        item.audio = folder / name;
        sources.items.push_back(item);
    }
    sources.folder = folder / "Out";
    return sources;
}

TEST_F(NameShiftWindowTest, RulesEditorKeepsHiddenFieldsAndFollowsItsSwitches) {
    store->setScope(NameShiftScope::outputs);
    auto* mode = window->findChild<SegmentedPicker*>("nameShift.mode");
    ASSERT_TRUE(mode);
    EXPECT_FALSE(mode->isEnabled()) << "renaming is off: the whole editor is inactive, the mode picker too";
    store->setScope(NameShiftScope::existingFiles);
    EXPECT_TRUE(mode->isEnabled()) << "existing files are renamed whatever the switch says";

    NameShiftRules rules = dropPrefixRules();
    rules.find = "Mix";
    rules.replacement = "Stereo";
    rules.suffix = "_de";
    rules.correctSpelling = true;
    store->setRules(rules);
    auto texts = [&] {
        std::vector<QString> out;
        for (const char* key : {"nameShift.remove", "nameShift.find", "nameShift.replacement", "nameShift.prefix", "nameShift.suffix"})
            out.push_back(window->findChild<QLineEdit*>(key)->text());
        return out;
    };
    const auto before = texts();
    mode->segment(1)->click();
    EXPECT_EQ(store->rules().mode, NameShiftNamingMode::rebuild);
    mode->segment(0)->click();
    EXPECT_EQ(store->rules().mode, NameShiftNamingMode::edit);
    EXPECT_EQ(texts(), before);
    EXPECT_EQ(store->rules().replacement, "Stereo");

    auto* spelling = window->findChild<QCheckBox*>("nameShift.spelling");
    EXPECT_FALSE(spelling->isEnabled());
    EXPECT_TRUE(spelling->isChecked()) << "kept while the cleanup is off";
    window->findChild<QCheckBox*>("nameShift.cleanup")->click();
    EXPECT_TRUE(store->rules().magicCleanup);
    EXPECT_TRUE(spelling->isEnabled());
    EXPECT_TRUE(store->rules().correctSpelling);

    auto* occurrence = window->findChild<SegmentedPicker*>("nameShift.occurrence");
    occurrence->segment(2)->click();
    EXPECT_EQ(store->rules().replaceOccurrence, NameShiftReplaceOccurrence::last);
    EXPECT_EQ(occurrence->selectedIndex(), 2);
    EXPECT_EQ(occurrence->toolTip().toStdString(), localized("nameShift.occurrence.help"));

    const auto tokens = window->availableTokens();
    for (const NameShiftToken token : {NameShiftToken::numbering, NameShiftToken::video, NameShiftToken::audio,
                                       NameShiftToken::loudness})
        EXPECT_FALSE(tokens.contains(token.kind())) << "existing files have no " << token.rawValue();
    EXPECT_TRUE(tokens.contains(NameShiftToken::dateISO));

    // The remove field ends where the fields with a token menu end.
    window->resize(1120, 627);
    QApplication::processEvents();
    auto rightEdge = [&](const char* key) {
        auto* field = window->findChild<QLineEdit*>(key);
        return field->mapTo(window.get(), QPoint(field->width(), 0)).x();
    };
    EXPECT_EQ(rightEdge("nameShift.remove"), rightEdge("nameShift.prefix"));
    EXPECT_EQ(rightEdge("nameShift.suffix"), rightEdge("nameShift.prefix"));
}

TEST_F(NameShiftWindowTest, SourcesProbePlansOnlyWhatChangedAndDropsStaleBuilds) {
    store->setScope(NameShiftScope::outputs);
    store->setEnabled(true);
    window->setPreviewSources(NameShiftPreviewSources{});
    ASSERT_TRUE(window->plan()) << "no files: an empty plan at once, without waiting";
    EXPECT_TRUE(window->plan()->outputs.empty());

    window->setPreviewSources(exportsOf(dir / "Src", {"Take_Spot.wav", "Take_Mix.wav"}));
    EXPECT_FALSE(window->plan()) << "the old plan is dropped while the new one is built";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->plan() && window->rowsAreCurrent(); }, 10000));
    const std::string planned = window->plan()->id;

    store->setScope(NameShiftScope::existingFiles);
    store->setScope(NameShiftScope::outputsAndSources);
    ASSERT_TRUE(window->plan());
    EXPECT_EQ(window->plan()->id, planned) << "unchanged files and options are not planned again";

    // A build given up when the scope turns to existing files stores nothing.
    window->setPreviewSources(exportsOf(dir / "Src", {"Take_Stems.wav"}));
    store->setScope(NameShiftScope::existingFiles);
    QTest::qWait(300);
    EXPECT_FALSE(window->plan());
    store->setScope(NameShiftScope::outputs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->plan() != nullptr; }, 10000));
    EXPECT_EQ(window->plan()->outputs.size(), 1u);
}

TEST_F(NameShiftWindowTest, PreviewRowsOfferTheirNewNameAndSourceAndShowSharedNotesOnce) {
    store->setScope(NameShiftScope::outputsAndSources);
    store->setEnabled(true);
    NameShiftRules rules;
    rules.prefix = "DE_";
    store->setRules(rules);
    window->setPreviewSources(exportsOf(dir / "Src", {"Spot.wav", "Mix.wav"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows().size() == 2; }, 10000));

    std::unique_ptr<QMenu> menu(window->previewMenu(1));
    auto* copy = menu->findChild<QAction*>("nameShift.copyNewName");
    ASSERT_TRUE(copy);
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), window->previewRows()[1].result);
    EXPECT_EQ(window->previewRows()[1].result.rfind("DE_", 0), 0u);
    auto* look = menu->findChild<QAction*>("nameShift.quickLook.source");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->text().toStdString(), localizedFormat("nameShift.quickLook.source", {std::string("Mix.wav")}));
    window->sourceQuickLook().setItems({}, std::nullopt, false);
    window->previewSource(dir / "Src" / "Mix.wav");
    EXPECT_EQ(window->sourceQuickLook().items(), std::vector<fs::path>{dir / "Src" / "Mix.wav"});
    window->sourceQuickLook().closePreviewPanel(true);

    std::unique_ptr<QMenu> listMenu(window->previewMenu(std::nullopt));
    EXPECT_FALSE(listMenu->findChild<QAction*>("nameShift.copyNewName"));
    auto* invisibles = listMenu->findChild<QAction*>("nameShift.showInvisibles");
    ASSERT_TRUE(invisibles);
    invisibles->setChecked(true);
    EXPECT_TRUE(window->findChild<QLabel*>("nameShift.preview.legend")->isVisible());
    invisibles->setChecked(false);
    EXPECT_FALSE(window->findChild<QLabel*>("nameShift.preview.legend")->isVisible());

    // Two outputs that would share a name: the second is numbered and counts as a conflict.
    window->setPreviewSources(exportsOf(dir / "Src", {"Spot.wav", "Spot.wav", "Mix.wav"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows().size() == 3; }, 10000));
    const auto& clash = window->previewRows()[1];
    EXPECT_NE(clash.result, window->previewRows()[0].result);
    EXPECT_NE(std::find(clash.notes.begin(), clash.notes.end(), NameShiftPreviewRow::Note::of(NameShiftPreviewRow::Note::Case::sameAsAnother)),
              clash.notes.end());
    auto* conflicts = window->findChild<QLabel*>("nameShift.preview.conflicts");
    EXPECT_TRUE(conflicts->isVisible());
    EXPECT_NE(conflicts->text().toStdString().find(localizedFormat("nameShift.preview.conflictCount", {std::int64_t{1}})),
              std::string::npos);

    // Both sources are renamed too: that note is on every row, so it shows once.
    const auto shared = window->sharedPreviewNotes();
    const auto& rows = window->previewRows();
    for (const auto& note : shared)
        for (const auto& row : rows) EXPECT_NE(std::find(row.notes.begin(), row.notes.end(), note), row.notes.end());
    const auto labels = window->findChildren<QLabel*>("nameShift.preview.sharedNote");
    EXPECT_EQ(labels.size(), static_cast<qsizetype>(shared.size()));

    // A name the folder already holds: the output is numbered to a free name,
    // its row says so, and the header counts no conflict.
    const std::string held = rows[0].result;
    fs::create_directories(dir / "Src" / "Out");
    std::ofstream(dir / "Src" / "Out" / held).put('x');
    window->setPreviewSources(exportsOf(dir / "Src", {"Spot.wav", "Mix.wav"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows().size() == 2; }, 10000));
    const auto& numbered = window->previewRows()[0];
    EXPECT_EQ(numbered.result, fs::path(held).stem().string() + " 2" + fs::path(held).extension().string());
    const auto existsNote = NameShiftPreviewRow::Note::of(NameShiftPreviewRow::Note::Case::existsInFolder);
    EXPECT_NE(std::find(numbered.notes.begin(), numbered.notes.end(), existsNote), numbered.notes.end());
    EXPECT_FALSE(conflicts->isVisible()) << conflicts->text().toStdString();
}

}  // namespace
}  // namespace tarvello

#include <QScrollArea>
#include <QScrollBar>

namespace tarvello {
namespace {

TEST_F(NameShiftWindowTest, ContentIsNeverHigherThanTheScreenLeavesAndTheSettingsScrollThen) {
    auto* scroll = window->findChild<QScrollArea*>("nameShift.window.scroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(window->minimumSize(), QSize(960, 627));
    EXPECT_EQ(window->maximumHeight(), 627);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    window->setAvailableContentSize(QSizeF(1400, 500));
    window->resize(1120, 500);
    QApplication::processEvents();
    EXPECT_EQ(window->height(), 500);
    EXPECT_EQ(scroll->height(), 439);
    EXPECT_EQ(scroll->widget()->height(), 566);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the settings scroll";
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// A file that appears in the destination after the preview was planned takes
// the name the job would have written: the preview shows the name it will write.
TEST_F(NameShiftWindowTest, AFileAppearingInTheDestinationMovesThePreviewedName) {
    store->setScope(NameShiftScope::outputs);
    store->setEnabled(true);
    fs::create_directories(dir / "Out");
    NameShiftPreviewSources sources;
    NameShiftPreviewSources::Export item;
    item.audio = dir / "Take_Mix.wav";
    sources.items.push_back(item);
    sources.folder = dir / "Out";
    window->setPreviewSources(sources);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rowsAreCurrent() && window->previewRows().size() == 1; }, 10000));
    const std::string before = window->previewRows()[0].result;
    ASSERT_FALSE(before.empty());

    std::ofstream(dir / "Out" / before) << "written by another program";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->rowsAreCurrent() && window->previewRows().size() == 1 && window->previewRows()[0].result != before; },
        10000))
        << "still previews " << before;
    const fs::path shown(before);
    EXPECT_EQ(window->previewRows()[0].result, shown.stem().string() + " 2" + shown.extension().string());
}

}  // namespace
}  // namespace tarvello
