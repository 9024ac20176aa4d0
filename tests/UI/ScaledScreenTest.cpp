// The program's windows on a 1920 × 1080 screen at 100 %, 150 % and 200 %
// scale: each window fits the available screen, Start and Reset can be reached,
// and no text of the About window is cut. Each scale runs in a process of its
// own, since the scale is fixed when the application starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtGui/QScreen>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The parent test sets this for its child process. The run test looks only at whether it is
// present, so in an ordinary run of the whole suite, where it is unset, that test skips itself.
constexpr const char* scaleRunVariable = "TARVELLO_TEST_SCALED_RUN";

// Gives position, then size: QRect(10, 20, 300, 200) becomes "10,20 300x200".
std::string describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Screen coordinates let widgets with different parents be compared with one another and with the
// screen. The window manager's frame is not included; frameGeometry() covers that.
QRect globalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// The checks themselves, run only inside the scaled child process.
TEST(ScaledScreenRun, WindowsFitAndTheirControlsCanBeReached) {
    if (!std::getenv(scaleRunVariable)) GTEST_SKIP() << "runs inside ScaledScreen's own processes";
    testing::uiApplication();
    auto app = std::make_unique<TarvelloApp>();
    app->openLaunchWindows();
    auto* window = qobject_cast<QMainWindow*>(app->scenes().window(SceneID::main));
    ASSERT_NE(window, nullptr);
    // The host is looked up again on each poll because it may still be null early on. Measuring
    // during a geometry transition would read a passing size rather than the final one.
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            MainWindowHost* host = MainWindowHost::of(window);
            return window->isVisible() && host && !host->coordinator().isWindowGeometryTransitionActive() &&
                   host->availableContentSize().has_value();
        },
        20s));
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "main window " << describe(window->frameGeometry()) << " on " << describe(available);

    // The predicate is never true, so this spends the full 300 ms running events; its false result
    // is expected and ignored.
    testing::spinUntil([] { return false; }, 300ms);  // the layout's last passes
    auto* content = window->findChild<ContentView*>();
    ASSERT_NE(content, nullptr);
    // What shows the content inside the window: a scrolling frame, if any.
    QWidget* shownArea = window->centralWidget();
    // The nearest scroll area above the content wins. Without one the loop ends at the window and
    // the central widget stays the area to compare with.
    for (QWidget* up = content->parentWidget(); up && up != window; up = up->parentWidget()) {
        if (auto* scrolling = qobject_cast<QScrollArea*>(up)) {
            // The viewport leaves out the scroll bars, so a button hidden behind one does not
            // count as shown.
            shownArea = scrolling->viewport();
            // Scrolled to the end, the action bar is in view.
            scrolling->horizontalScrollBar()->setValue(0);
            scrolling->verticalScrollBar()->setValue(scrolling->verticalScrollBar()->maximum());
            break;
        }
    }
    // The casts give both buttons one pointer type, which the braced list needs to be deduced.
    for (QWidget* button : {static_cast<QWidget*>(content->actionBar()->startButton()),
                            static_cast<QWidget*>(content->actionBar()->resetButton())}) {
        SCOPED_TRACE(button->objectName().toStdString());
        const QRect shown = globalRect(button);
        EXPECT_TRUE(button->isVisible());
        // isVisible() stays true for a widget that is scrolled away or clipped, so the rectangles
        // are compared too. contains() wants the whole button inside, not just a part.
        EXPECT_TRUE(globalRect(shownArea).contains(shown))
            << describe(shown) << " outside the window's content " << describe(globalRect(shownArea));
        EXPECT_TRUE(available.contains(shown)) << describe(shown) << " outside the screen " << describe(available);
    }

    auto* about = qobject_cast<AboutView*>(app->scenes().openWindow(SceneID::about));
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(testing::spinUntil([&] { return about->isVisible(); }, 10s));
    QCoreApplication::processEvents();
    EXPECT_TRUE(available.contains(about->frameGeometry()))
        << "About window " << describe(about->frameGeometry()) << " on " << describe(available);
    const QRect inside(QPoint(0, 0), about->size());
    for (QLabel* label : about->findChildren<QLabel*>()) {
        // A hidden label may never have been laid out, so its geometry would prove nothing.
        if (!label->isVisible() || label->text().isEmpty()) continue;
        SCOPED_TRACE(label->text().toStdString());
        const QRect where(label->mapTo(about, QPoint(0, 0)), label->size());
        EXPECT_TRUE(inside.contains(where)) << describe(where) << " outside " << describe(inside);
        // Every line the text needs at this width is there, and nothing is cut on the right.
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        // A wrapped label's height depends on the width it was given, so it is asked for that
        // width; its size hint may assume another one.
        EXPECT_GE(label->height(), needed);
        // Wrapped text may be narrower than its hint because it breaks into more lines; a single
        // line may not.
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width());
        }
    }
}

struct ScaleCase {
    const char* factor;
    // GoogleTest finds this by argument-dependent lookup and prints "scale 1.5" instead of the
    // struct's raw bytes.
    friend void PrintTo(const ScaleCase& c, std::ostream* out) { *out << "scale " << c.factor; }
};

class ScaledScreen : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledScreen, WindowsFitTheScreenAndStartResetAndAboutTextsStayReachable) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(scaleRunVariable, "1");
    environment.insert("TARVELLO_TEST_SCREEN", "1920x1080");
    // Qt reads this at application start and divides native pixels by it: at factor 2, 1920 × 1080
    // native pixels measure 960 × 540 in widget coordinates.
    environment.insert("QT_SCALE_FACTOR", GetParam().factor);
    environment.insert("TARVELLO_LANGUAGE", "en");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test binary again. The filter repeats the run test's suite and name and
    // must change with them.
    child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                {"--gtest_filter=ScaledScreenRun.WindowsFitAndTheirControlsCanBeReached"});
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool finished = child.waitForFinished(120000);
    // The output is read before the assertion below, so a child that hangs still shows how far it
    // came.
    if (!finished) child.kill();
    const std::string output = child.readAll().toStdString();
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // Exit code 0 is not enough: GoogleTest also returns it when the test was skipped or the
    // filter matched nothing.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledScreen, ::testing::Values(ScaleCase{"1"}, ScaleCase{"1.5"}, ScaleCase{"2"}),
                         [](const auto& info) {
                             // Test names may not contain a dot, so "1.5" becomes "150". The
                             // std::string makes == compare characters instead of pointers.
                             return std::string(info.param.factor == std::string("1.5") ? "150"
                                                : info.param.factor == std::string("2") ? "200"
                                                                                        : "100");
                         });

}  // namespace
}  // namespace tarvello
