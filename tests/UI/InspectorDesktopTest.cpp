// The inspector's copy under a real X display: what "match.evidence.copy"
// puts on the clipboard, read back by another program (xclip), byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/DesktopSession.h"

namespace tarvello {
namespace inspector_desktop_test {
namespace {

using namespace std::chrono_literals;
using namespace testing::desktop;

constexpr const char* childVariable = "TARVELLO_INSPECTOR_DESKTOP_DIR";

// The inspector's own process: started by the test below, never on its own.
TEST(InspectorDesktopChild, Panel) {
    const char* dir = std::getenv(childVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    childApplication();
    setLanguageOverride("en");
    AppState state;
    state.singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    const fs::path audio = root / "Mix Ü 1.wav", picture = root / "Spot 1.mov";
    state.deduzEzuruVideos.set({testing::mediaFile(picture, 25.0)});
    state.audioFiles.set({testing::audioMedia(audio)});
    MatchResult result;
    const MatchPair pair{audio, picture};
    result.pairs = {pair};
    MatchEvidence length;
    length.state = MatchEvidenceState::supports;
    length.detail = "within a quarter frame";
    MatchEvidence blocked;
    blocked.kind = MatchEvidenceKind::duration;
    blocked.state = MatchEvidenceState::conflicts;
    blocked.detail = "two takes share the name";
    blocked.blocksAutomatic = true;
    result.pairEvidence[pair] = {length, blocked};
    state.deduzEzuruResult.set(result);
    state.showInspector.set(true);
    InspectorPanelView view(state);
    view.resize(300, 600);
    view.show();
    ASSERT_TRUE(testing::spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }, 20s));
    view.presentation().setAssignmentsExpanded(true);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    auto* block = qobject_cast<AssignmentEvidenceBlock*>(
        view.matchingPanel()->assignmentsColumn()->liveRow(InspectorScrollTarget::assignment(pair)));
    ASSERT_NE(block, nullptr);
    std::unique_ptr<QMenu> menu(block->makeContextMenu());
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text().toStdString() == localized("match.evidence.copy")) copy = action;
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    std::ofstream(root / "expected.txt", std::ios::binary) << assignmentEvidenceText(pair, result.pairEvidence[pair]);
    std::ofstream(root / "copied") << "1";
    // The clipboard lives with its owner: stay until the test has read it.
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(root / "done"); }, 60s));
}

TEST(InspectorDesktop, CopyPutsThePlainEvidenceTextOnTheClipboard) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xclip", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (std::getenv(childVariable)) GTEST_SKIP() << "the inspector's own process";
    testing::uiApplication();
    DesktopSession session;
    session.program = QCoreApplication::applicationFilePath().toStdString();
    session.arguments = {"--gtest_filter=InspectorDesktopChild.Panel"};
    session.windowClass = QStringLiteral("tests_UI");
    const fs::path root = session.home.path / "inspector";
    fs::create_directories(root);
    const std::string rootText = root.string();
    std::optional<WindowGeometry> shown;
    session.start(shown, {{childVariable, rootText.c_str()}});
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return fs::exists(root / "copied"); }, 30s));
    std::ifstream in(root / "expected.txt", std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    QProcess xclip;
    xclip.setProcessEnvironment(session.environment);
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    ASSERT_TRUE(xclip.waitForFinished(10000));
    const QByteArray copied = xclip.readAllStandardOutput();
    // Plain text only: the clipboard offers no rich form of it.
    QProcess targets;
    targets.setProcessEnvironment(session.environment);
    targets.start("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    const bool listed = targets.waitForFinished(10000);
    { std::ofstream(root / "done") << "1"; }
    EXPECT_EQ(copied.toStdString(), expected.str());
    EXPECT_NE(expected.str().find("Mix Ü 1.wav\nSpot 1.mov\n\n"), std::string::npos);
    ASSERT_TRUE(listed);
    EXPECT_EQ(targets.readAllStandardOutput().indexOf("text/html"), -1);
}

}  // namespace
}  // namespace inspector_desktop_test
}  // namespace tarvello
