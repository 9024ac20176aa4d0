// The job list inside the real main window, driven by the mouse and the
// keyboard as a user would: rows clicked, Delete pressed, then Ctrl+Z.
#include <gtest/gtest.h>

#include <QtTest/QTest>

#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/JobListView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "UI/JobListFixture.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using testing::JobListFixture;

// The name lists are declared outside the inner block, so they outlive the application and are
// compared only after it is gone and the language override is lifted.
TEST(JobListKeys, DeleteRemovesThreeSelectedJobsAndCtrlZPutsThemBackInOrder) {
    testing::uiApplication();
    setLanguageOverride("en");
    std::vector<std::string> before, afterDelete, afterUndo;
    {
        TarvelloApp app;
        app.openLaunchWindows();
        QWidget* main = app.scenes().window(SceneID::main);
        ASSERT_TRUE(main);
        AppState& state = app.appState();
        state.showJobOverview.set(true);
        // Qt gives keyboard focus only within the active window, and the key presses below go to
        // the focus widget.
        ASSERT_TRUE(testing::becomesActive(main));
        auto* list = main->findChild<JobListView*>();
        ASSERT_TRUE(list);
        const auto names = [&] {
            std::vector<std::string> out;
            for (const auto& job : state.jobManager().jobs()) out.push_back(job->displayName());
            return out;
        };
        const auto named = [&](const std::string& name) {
            for (const auto& job : state.jobManager().jobs())
                if (job->displayName() == name) return job;
            return JobPtr();
        };
        // Manager order is e, d, w, c, b, a, with the waiting job in the middle of the finished
        // ones. Deleting b, c and d therefore leaves e, w, a, and the undo has to put jobs back on
        // both sides of w.
        state.jobManager().setJobs({JobListFixture::done("e", 1), JobListFixture::done("d", 2),
                                    JobListFixture::job("w", JobState::waiting()), JobListFixture::done("c", 3),
                                    JobListFixture::done("b", 4), JobListFixture::done("a", 5)});
        before = names();
        const auto click = [&](const std::string& name, Qt::KeyboardModifiers modifiers) {
            // Paints at once, so the row rectangle asked for next belongs to the jobs now in the
            // list.
            list->list()->viewport()->repaint();
            const QPoint at = list->rowRect(named(name)->id()).center();
            QTest::mouseClick(list->list()->viewport(), Qt::LeftButton, modifiers, at);
        };
        click("b", Qt::NoModifier);
        // Extends the selection from b to d, taking in c, which was never clicked; w stays out,
        // hence three jobs.
        click("d", Qt::ShiftModifier);
        ASSERT_EQ(list->selection().jobIDs().size(), 3u);
        ASSERT_TRUE(testing::spinUntil([&] { return list->responder()->hasFocus(); }))
            << "a click gives the list the keyboard";

        // Sent to whichever widget has the focus, not to the list directly, so the click must
        // really have moved the keyboard there.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        afterDelete = names();
        // The focus widget is asked for again, since the deletion may have moved the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
        afterUndo = names();
    }
    testing::flushDeletes();
    setLanguageOverride("");
    EXPECT_EQ(afterDelete, (std::vector<std::string>{"e", "w", "a"}));
    EXPECT_EQ(afterUndo, before) << "one undo step brings all three back where they stood";
}

}  // namespace
}  // namespace tarvello
