// The preview of finished outputs from the job list: Space opens the shared
// window on the current output, moving onto a deleted output closes it and
// notes the loss once; hostile names and outputs replaced by a pipe or a link
// loop; the exported list through the real save dialog.
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QTextDocument>
#include <QCoro/QCoroTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

#include "Tarvello/App/Dialogs/TextReportPanel.h"
#include "UI/JobListFixture.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::JobListFixture;

// Awaits a task on the event loop; none after the time-out.
template <class T>
std::optional<T> awaitValue(QCoro::Task<T> task, std::chrono::milliseconds timeout = 10s) {
    std::optional<T> value;
    auto collecting = testing::collect(std::move(task), &value);
    testing::spinUntil([&] { return value.has_value(); }, timeout);
    return value;
}

// Runs `work` on a thread and gives up after the time-out, so a read that
// blocks fails the test instead of hanging it.
template <class Work>
std::optional<std::invoke_result_t<Work>> withinSeconds(Work work, int seconds) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << seconds << " s";
        std::thread([d = std::move(done)]() mutable { d.wait(); }).detach();
        return std::nullopt;
    }
    return done.get();
}

QCoro::Task<std::optional<fs::path>> chooseJobListReportFile(fs::path file) { co_return file; }

using JobListPreview = JobListFixture;

TEST_F(JobListPreview, SpacePreviewsAndMovingToADeletedOutputClosesAndNotesOnce) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "a.wav", 8000, 1, 4000, -12, 440);
    testing::writeSineWav(dir / "b.wav", 8000, 1, 4000, -12, 440);
    manager().setJobs({done("b", 1, dir / "b.wav"), done("a", 2, dir / "a.wav")});
    QSignalSpy willPlay(&PreviewEvents::instance(), &PreviewEvents::originalPreviewWillPlay);
    ASSERT_TRUE(testing::becomesActive(view.get()));

    view->handleRowClick(named("a"), {});
    QTest::keyClick(view->responder(), Qt::Key_Space);
    ASSERT_TRUE(testing::spinUntil([] {
        const auto* panel = SharedPreviewPanel::existing();
        return panel && panel->isVisible() && panel->content().has_value();
    }));
    SharedPreviewPanel& panel = *SharedPreviewPanel::existing();
    EXPECT_EQ(panel.shownFile(), dir / "a.wav");
    EXPECT_EQ(panel.content()->name, "a.wav");
    EXPECT_TRUE(panel.content()->isWaveform);
    EXPECT_FALSE(panel.content()->facts.empty());
    EXPECT_EQ(panel.dataSource(), view->responder());
    EXPECT_EQ(willPlay.count(), 1);
    testing::spinUntil([] { return false; }, 100ms);
    EXPECT_NE(QApplication::activeWindow(), &panel) << "the window never keeps the keyboard";

    ASSERT_EQ(::unlink((dir / "b.wav").c_str()), 0);
    QTest::keyClick(view->responder(), Qt::Key_Down);
    EXPECT_EQ(selectedNames(), std::set<std::string>{"b"});
    ASSERT_TRUE(testing::spinUntil([&] { return !panel.isVisible(); })) << "a deleted output closes the window";
    const std::vector<std::string> noted{localized("task.outputMissing")};
    EXPECT_EQ(named("b")->notes(), noted);

    // Space on the deleted output opens nothing and notes nothing twice.
    const auto tasks = view->quickLookController().finishedPanelTasks();
    QTest::keyClick(view->responder(), Qt::Key_Space);
    ASSERT_TRUE(testing::spinUntil([&] { return view->quickLookController().finishedPanelTasks() > tasks; }));
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(named("b")->notes(), noted);

    // Back on a present output Space opens it again, and Space closes it.
    QTest::keyClick(view->responder(), Qt::Key_Up);
    QTest::keyClick(view->responder(), Qt::Key_Space);
    ASSERT_TRUE(testing::spinUntil([&] { return panel.isVisible(); }));
    QTest::keyClick(view->responder(), Qt::Key_Space);
    EXPECT_FALSE(panel.isVisible());
    // Left and right are the list's and do nothing.
    QTest::keyClick(view->responder(), Qt::Key_Right);
    EXPECT_EQ(selectedNames(), std::set<std::string>{"a"});
}

TEST_F(JobListPreview, AListThatGoesClosesItsWindowAndAnotherListsWindowStaysOpen) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "a.wav", 8000, 1, 800, -12, 440);
    manager().setJobs({done("a", 1, dir / "a.wav")});
    ASSERT_TRUE(testing::becomesActive(view.get()));
    view->handleRowClick(named("a"), {});
    view->quickLookController().togglePreview();
    ASSERT_TRUE(testing::spinUntil([] { return SharedPreviewPanel::existing() && SharedPreviewPanel::existing()->isVisible(); }));
    SharedPreviewPanel& panel = *SharedPreviewPanel::existing();

    // A second list that does not drive the window neither refreshes nor closes it.
    CompletedTasksQuickLookController other;
    CompletedTasksQuickLookResponderView otherView;
    otherView.attach(&other);
    other.setItems({dir / "gone.wav"}, 0, false);
    other.closePreviewPanel(true);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.dataSource(), view->responder());

    // Escape in the list closes the window; with none open it is not the list's.
    QTest::keyClick(view->responder(), Qt::Key_Escape);
    EXPECT_FALSE(panel.isVisible());
    view->quickLookController().togglePreview();
    ASSERT_TRUE(testing::spinUntil([&] { return panel.isVisible(); }));
    view.reset();
    EXPECT_FALSE(panel.isVisible()) << "the list that drove it went";
    EXPECT_EQ(panel.dataSource(), nullptr);
}

TEST_F(JobListPreview, TheKeyboardMovesOnWhenTheLastFinishedJobGoes) {
    auto* next = new QLineEdit(view.get());
    next->setGeometry(600, 0, 30, 20);
    next->show();
    manager().setJobs({done("a", 1)});
    ASSERT_TRUE(testing::becomesActive(view.get()));
    auto* responder = view->responder();
    ASSERT_TRUE(responder->becomeFirstResponder());
    ASSERT_TRUE(testing::spinUntil([&] { return view->listHasKeyboardFocus(); }));
    EXPECT_EQ(selectedNames(), std::set<std::string>{"a"}) << "gaining the keyboard selects the first finished job";

    // Gone and back within one turn: the keyboard stays.
    responder->setHasFocusableContent(false);
    responder->setHasFocusableContent(true);
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(responder->hasFocus());

    manager().setJobs({});
    ASSERT_TRUE(testing::spinUntil([&] { return !responder->hasFocus(); }));
    EXPECT_TRUE(next->hasFocus());
    EXPECT_FALSE(view->listHasKeyboardFocus());
    EXPECT_FALSE(view->selection().hasKeyboardFocus());
    EXPECT_FALSE(view->deleteSelectionIfFocused());
}

TEST_F(JobListPreview, QuickSelectionChangesShowOnlyTheLastFile) {
    testing::TempDir dir;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) testing::writeSineWav(dir / name, 8000, 1, 800, -12, 440);
    manager().setJobs({done("c", 1, dir / "c.wav"), done("b", 2, dir / "b.wav"), done("a", 3, dir / "a.wav")});
    auto& controller = view->quickLookController();
    // Checks that answer only when told, so the first is still running when the second starts.
    std::vector<std::pair<fs::path, std::shared_ptr<std::promise<bool>>>> pending;
    controller.verfuegbarkeitspruefung = [&pending](fs::path url) -> QCoro::Task<bool> {
        auto answer = std::make_shared<std::promise<bool>>();
        pending.emplace_back(url, answer);
        auto future = answer->get_future().share();
        while (future.wait_for(0s) != std::future_status::ready) {
            auto pause = QCoro::sleepFor(1ms);
            co_await std::move(pause);
        }
        co_return future.get();
    };
    std::vector<fs::path> reported;
    controller.onMissingFile = [&](const fs::path& url) { reported.push_back(url); };
    controller.setItems({dir / "a.wav", dir / "b.wav", dir / "c.wav"}, 0, false);
    auto first = controller.validateSelection();
    controller.setItems({dir / "a.wav", dir / "b.wav", dir / "c.wav"}, 2, false);
    auto second = controller.validateSelection();
    ASSERT_EQ(pending.size(), 2u);
    pending[0].second->set_value(false);
    pending[1].second->set_value(true);
    EXPECT_EQ(awaitValue(std::move(first)), false);
    EXPECT_EQ(awaitValue(std::move(second)), true);
    EXPECT_TRUE(reported.empty()) << "the overtaken answer reports nothing";
    EXPECT_EQ(controller.availableSelectedURL(), dir / "c.wav");
    // An index outside the list leaves no current item.
    for (std::int64_t index : {3, -1}) {
        controller.setItems({dir / "a.wav", dir / "b.wav", dir / "c.wav"}, index, false);
        EXPECT_EQ(controller.selectedIndex(), std::nullopt) << index;
    }
}

// A finished row names the folder its file went to, the home folder as "~";
// outputs the user is never shown name none.
TEST(JobRowFolder, AFinishedRowSaysWhereItsFileWent) {
    const fs::path home = QDir::homePath().toStdString();
    struct Case {
        fs::path produced;
        std::vector<std::string> notes;
        QString line;  // empty: no detail line
    };
    const auto in = [](const std::string& folder) {
        return QString::fromStdString(localizedFormat("jobs.outputFolder", {folder}));
    };
    const Case cases[] = {
        {home / "Deliveries" / "Spot.wav", {}, in("~/Deliveries")},
        {"/srv/mix/Spot.wav", {"Loudness corrected"}, in("/srv/mix") + QStringLiteral(" · Loudness corrected")},
        {home.string() + "x/Spot.wav", {}, in(home.string() + "x")},  // a sibling of home is not home
        {"/srv/mix/.Spot.tarvello-part-0A1B2C3D-0000-4000-8000-000000000000.wav", {}, QString()},
    };
    for (const Case& c : cases) {
        auto job = std::make_shared<Job>(JobSpec{.displayName = "Spot", .outputURL = "/planned/Spot.wav"});
        job->setState(JobState::done());
        job->setProducedURL(c.produced);
        job->setNotes(c.notes);
        const auto lines = JobRowDelegate::detailLines(*job);
        if (c.line.isEmpty()) {
            EXPECT_TRUE(lines.empty()) << c.produced;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.produced;
            EXPECT_EQ(lines.front(), c.line) << c.produced;
        }
    }
}

// A running delivery encoded again to hold its ceiling says which pass it is
// in, a line of its own above its notes, which the row makes room for; once
// through, the line is gone.
TEST_F(JobListPreview, ARunningRowSaysWhichPassItsEncodingIsIn) {
    auto running = job("Spot", JobState::running(0.5), 1);
    running->setNotes({"Loudness corrected"});
    manager().setJobs({running});
    JobRowDelegate& rows = view->delegate();
    const auto height = [&] { return rows.heightOf({JobListModel::Entry::Kind::job, running, false}); };
    const int before = height();
    running->setEncodingPass(std::pair{2, 3});
    const auto lines = JobRowDelegate::detailLines(*running);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].toStdString(), localizedFormat("status.encodingPass", {std::int64_t(2), std::int64_t(3)}));
    EXPECT_NE(lines[0].indexOf(QStringLiteral("2")), -1);
    EXPECT_GT(height(), before);
    running->setEncodingPass(std::nullopt);
    EXPECT_EQ(JobRowDelegate::detailLines(*running).size(), 1u);
    EXPECT_EQ(height(), before);
}

TEST_F(JobListPreview, HostileNamesStayPlainOneLineTextAndOddOutputsNeverHang) {
    testing::TempDir dir;
    const std::string html = "<b>bold</b> <img src=x> & <a href='y'>";
    const std::string lines = "first line\nsecond line";
    const std::string longName(10'000, 'W');
    auto plain = done("plain", 1);
    auto marked = done(html + "\n" + lines, 2);
    marked->setNotes({"<i>note</i>\nmore"});
    auto shortNote = done("short", 3);
    shortNote->setNotes({"note"});
    auto huge = job(longName, JobState::failed(html + "\n" + longName), 4);
    auto failed = job("failed", JobState::failed("x"), 5);
    manager().setJobs({plain, marked, shortNote, huge, failed});
    JobRowDelegate& rows = view->delegate();
    const auto heightOf = [&](const JobPtr& of) { return rows.heightOf({JobListModel::Entry::Kind::job, of, false}); };
    EXPECT_EQ(heightOf(marked), heightOf(shortNote)) << "a newline adds no line";
    EXPECT_EQ(heightOf(huge), heightOf(failed)) << "ten thousand characters stay one line";
    for (const auto& of : {marked, huge})
        for (const QString& line : JobRowDelegate::detailLines(*of)) EXPECT_FALSE(line.contains('\n'));
    EXPECT_TRUE(JobRowDelegate::detailLines(*marked).front().contains("<i>note</i>")) << "shown as written";
    // What the row cuts short, its tool tip shows whole, as written, a paragraph a note.
    const auto tipText = [](const JobPtr& of) {
        QTextDocument document;
        document.setHtml(JobRowDelegate::detailToolTip(*of));
        return document.toPlainText().toStdString();
    };
    const std::string longNote(3'000, 'n');
    shortNote->setNotes({"note", longNote});
    EXPECT_EQ(tipText(shortNote), "note\n" + longNote);
    EXPECT_EQ(tipText(marked), "<i>note</i>\nmore");
    EXPECT_EQ(tipText(huge), html + "\n" + longName);
    EXPECT_TRUE(JobRowDelegate::detailToolTip(*plain).isEmpty());
    view->list()->viewport()->repaint();

    // The preview window shows the name as written, never as markup.
    const fs::path file = dir / (html.substr(0, 12) + " & <i>.txt");
    { std::ofstream(file) << "text"; }
    const auto content = makePreviewContent(file);
    EXPECT_EQ(content.name, file.filename().string());
    SharedPreviewPanel& panel = SharedPreviewPanel::shared();
    auto* name = panel.findChild<QLabel*>(QStringLiteral("preview.name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);

    // An output replaced by a pipe or a link loop: present, and never opened.
    const fs::path fifo = dir / "out.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path loop = dir / "loop.wav";
    fs::create_symlink(dir / "loop.wav", loop);
    for (const auto& odd : {fifo, loop}) {
        EXPECT_EQ(awaitValue(isProvablyMissingOffMain(odd)), false) << odd;
        const auto made = withinSeconds([odd] { return makePreviewContent(odd); }, 10);
        ASSERT_TRUE(made) << odd;
        EXPECT_TRUE(made->picture.isNull()) << odd;
        EXPECT_EQ(made->facts, localized(odd == fifo ? "preview.facts.notAFile" : "preview.facts.unavailable"));
    }
    EXPECT_EQ(awaitValue(isProvablyMissingOffMain(dir / "gone.wav")), true);
    EXPECT_EQ(awaitValue(isProvablyMissingOffMain(fifo / "inside.wav")), true) << "ENOTDIR";
}

QMessageBox* shownTextReportAlert() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window);
            box && box->isVisible() && box->objectName() == QStringLiteral("textReportAlert"))
            return box;
    return nullptr;
}

TEST_F(JobListPreview, TheExportedListIsTheExpectedTextThroughTheSaveDialog) {
    TextReportPanel::install(manager());
    std::vector<fs::path> opened;
    // Opening would start the desktop's editor: recorded here instead.
    manager().openTextReport = [&](const fs::path& file) {
        opened.push_back(file);
        return true;
    };
    testing::TempDir dir;
    auto finished = done("a", 2, "/delivery/a.wav");
    auto failed = job("b", JobState::failed("Disk full"), 1, "/delivery/b.wav");
    failed->setNotes({"A note"});
    manager().setJobs({failed, finished, job("w", JobState::waiting())});

    const fs::path target = dir / "Report.txt";
    int shown = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(window);
            if (!dialog || !dialog->isVisible() || dialog->objectName() != QStringLiteral("textReportSavePanel")) continue;
            ++shown;
            poll.stop();
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dialog->windowTitle().toStdString(), localized("export.jobs.savePanel.title"));
            EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith(".txt"));
            // As the user chooses: the folder, then the name typed over the
            // suggested one. (selectFile leaves a focused name field as it is.)
            dialog->setDirectory(QString::fromStdString(dir.path().string()));
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_TRUE(name) << "the dialog has no name field";
            name->setFocus();
            name->selectAll();
            QTest::keyClicks(name, QString::fromStdString(target.filename().string()));
            static_cast<QDialog*>(dialog)->accept();
            return;
        }
    });
    poll.start(10);
    view->exportJobs();
    ASSERT_TRUE(testing::spinUntil([&] { return !opened.empty(); }, 20s));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(opened, std::vector<fs::path>{target});
    std::ifstream in(target);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_FALSE(lines[2].empty()) << "the date";
    lines[2] = "<date>";
    const std::vector<std::string> expected{
        "Job List", "", "<date>", "2 finished", "", "",
        "JOB 1", "", "Status:", "Finished", "", "Source audio:", "a.wav", "", "Source video:", "–", "",
        "Output:", "a.wav", "", "Output folder:", "/delivery", "", "Processing:", "Audio: untouched", "", "",
        "JOB 2", "", "Status:", "Failed — Disk full", "", "Source audio:", "b.wav", "", "Source video:", "–", "",
        "Output:", "b.wav", "", "Output folder:", "/delivery", "", "Processing:", "Audio: untouched", "", "Notes:",
        "A note"};
    EXPECT_EQ(lines, expected);

    // A file that cannot be written brings the warning alert, and nothing is opened.
    manager().textReportSavePanel = [&](JobManager::TextReportSavePanel) {
        return chooseJobListReportFile(dir / "no such folder" / "Report.txt");
    };
    view->exportJobs();
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(testing::spinUntil([&] { return (alert = shownTextReportAlert()) != nullptr; }, 20s));
    EXPECT_EQ(alert->text().toStdString(), localized("export.jobs.error.save.title"));
    EXPECT_FALSE(alert->informativeText().isEmpty()) << "the reason";
    alert->close();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "no such folder"));

    const auto box = TextReportPanel::makeAlert(localized("export.jobs.error.save.title"), "<b>reason</b>");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), localized("export.jobs.error.save.title"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    delete box.data();
}

// Where no program is set for text files, xdg-open ends with a failure: the
// saved list is not opened, and the user is told where it is.
TEST_F(JobListPreview, ASavedListThatNothingOpensSaysWhereItIs) {
    TextReportPanel::install(manager());
    testing::TempDir dir;
    const fs::path tools = dir / "bin";
    fs::create_directories(tools);
    {
        std::ofstream opener(tools / "xdg-open");
        opener << "#!/bin/sh\nexit 3\n";
    }
    fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    testing::ScopedEnvironment path("PATH", tools.string() + ":" + std::string(std::getenv("PATH")));
    const fs::path saved = dir / "Job List.txt";
    testing::writeText(saved, "Job List\n");
    EXPECT_TRUE(manager().openTextReport(saved)) << "the answer comes later";
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(testing::spinUntil([&] { return (alert = shownTextReportAlert()) != nullptr; }, 20s));
    EXPECT_EQ(alert->text().toStdString(), localized("export.jobs.error.open.title"));
    EXPECT_EQ(alert->informativeText().toStdString(), localizedFormat("export.jobs.error.open.where", {saved.string()}));
    alert->close();
}

}  // namespace
}  // namespace tarvello
