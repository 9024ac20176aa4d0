// The inspector under a real X display: what "match.evidence.copy" puts on
// the clipboard, read back by another program (xclip), byte for byte; and
// the keyboard's way from the drop zone's audio lane through the candidates
// and back, typed with xdotool.
#include <gtest/gtest.h>

#include <QtGui/QWindow>

#include <fstream>
#include <sstream>

#include <QtWidgets/QApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QMenu>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneQuickLook.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/Menus/ApplicationMenus.h"
#include "Tarvello/App/State/FocusNotifications.h"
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

// The parent test sets this variable on the child process to the folder the two share. Its
// presence decides the role: the child case skips when it is unset, and the parent test skips when
// it is set, so the child never starts a desktop of its own.
constexpr const char* childVariable = "TARVELLO_INSPECTOR_DESKTOP_DIR";

// Starts this program's `InspectorDesktopChild.<child>` case on the session's
// desktop with its own folder, named to it by `variable`; that folder.
fs::path startInspectorChild(DesktopSession& session, const char* child, const char* variable) {
    session.program = QCoreApplication::applicationFilePath().toStdString();
    // The child is this same test binary, narrowed by the filter to one case, so no other test
    // runs in it.
    session.arguments = {QStringLiteral("--gtest_filter=InspectorDesktopChild.") + QString::fromLatin1(child)};
    session.windowClass = QStringLiteral("tests_UI");
    const fs::path root = session.home.path / child;
    fs::create_directories(root);
    // A named string keeps the characters behind c_str() alive until start() has returned.
    const std::string rootText = root.string();
    std::optional<WindowGeometry> shown;
    session.start(shown, {{variable, rootText.c_str()}});
    return root;
}

// The inspector's own process: started by the test below, never on its own.
TEST(InspectorDesktopChild, Panel) {
    const char* dir = std::getenv(childVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    childApplication();
    setLanguageOverride("en");
    AppState state;
    // The timer function drops its callback, so no delayed work of the state can replace the
    // result set below.
    state.singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    // The umlaut and the spaces make the file names a check of the text encoding across the
    // clipboard as well.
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
    // A real display exposes the window some time after show(), so the test waits for it before it
    // asks for rows.
    ASSERT_TRUE(testing::spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }, 20s));
    view.presentation().setAssignmentsExpanded(true);
    // Opening the section can leave work in the event queue; these rounds let it run before a live
    // row is asked for. A missing row ends in the null check below.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    auto* block = qobject_cast<AssignmentEvidenceBlock*>(
        view.matchingPanel()->assignmentsColumn()->liveRow(InspectorScrollTarget::assignment(pair)));
    ASSERT_NE(block, nullptr);
    std::unique_ptr<QMenu> menu(block->makeContextMenu());
    QAction* copy = nullptr;
    // The entry is found by its localized text, so the menu and this look-up must use the same
    // language, set at the top. It is triggered without the menu being shown.
    for (QAction* action : menu->actions())
        if (action->text().toStdString() == localized("match.evidence.copy")) copy = action;
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    // Both temporary streams close at the end of their own statement, so expected.txt is complete
    // before the marker file "copied" appears. With the order reversed, the parent could read a
    // partial text. Binary mode keeps the bytes as they are.
    std::ofstream(root / "expected.txt", std::ios::binary) << assignmentEvidenceText(pair, result.pairEvidence[pair]);
    std::ofstream(root / "copied") << "1";
    // The clipboard lives with its owner: stay until the test has read it.
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(root / "done"); }, 60s));
}

// Two processes take turns through marker files: the child copies and writes "copied", the parent
// reads the clipboard through xclip and writes "done", and only then does the child leave. A
// machine without the listed tools skips the test.
TEST(InspectorDesktop, CopyPutsThePlainEvidenceTextOnTheClipboard) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xclip", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (std::getenv(childVariable)) GTEST_SKIP() << "the inspector's own process";
    testing::uiApplication();
    DesktopSession session;
    const fs::path root = startInspectorChild(session, "Panel", childVariable);
    // A fatal assertion inside a helper returns only from that helper, so the caller has to check
    // for it and stop here.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return fs::exists(root / "copied"); }, 30s));
    std::ifstream in(root / "expected.txt", std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    QProcess xclip;
    // xclip needs the session's environment to reach the session's display instead of the one the
    // test itself runs on.
    xclip.setProcessEnvironment(session.environment);
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    ASSERT_TRUE(xclip.waitForFinished(10000));
    const QByteArray copied = xclip.readAllStandardOutput();
    // Plain text only: the clipboard offers no rich form of it.
    QProcess targets;
    targets.setProcessEnvironment(session.environment);
    targets.start("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    // The outcome is kept and asserted later: an assertion here would return before "done" is
    // written and leave the child waiting for up to 60 seconds.
    const bool listed = targets.waitForFinished(10000);
    { std::ofstream(root / "done") << "1"; }
    EXPECT_EQ(copied.toStdString(), expected.str());
    // The expected text comes from the application's own function, so this literal pins part of it
    // independently: the audio name, the picture name, then an empty line.
    EXPECT_NE(expected.str().find("Mix Ü 1.wav\nSpot 1.mov\n\n"), std::string::npos);
    ASSERT_TRUE(listed);
    EXPECT_EQ(targets.readAllStandardOutput().indexOf("text/html"), -1);
}

// A variable of its own keeps the two child cases apart: a process given only the other variable
// skips the keyboard walk.
constexpr const char* keyboardVariable = "TARVELLO_INSPECTOR_KEYBOARD_DIR";

// The main content's own process: two unmatched mixes, each with the same two
// candidate pictures, the inspector shown, and the application's shortcuts.
// It writes a line whenever where the keyboard is, the focused candidate, the
// assignments or the undo history change.
TEST(InspectorDesktopChild, KeyboardWalk) {
    const char* dir = std::getenv(keyboardVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    childApplication();
    setLanguageOverride("en");
    AppState state;
    state.singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    const fs::path a = root / "A.wav", b = root / "B.wav", p = root / "P.mov", q = root / "Q.mov";
    state.deduzEzuruVideos.set({testing::mediaFile(p, 25.0), testing::mediaFile(q, 25.0)});
    state.audioFiles.set({testing::audioMedia(a), testing::audioMedia(b)});
    MatchResult result;
    // Both mixes share both candidates, so a picture name alone would not tell which entry holds
    // the focus; the report below therefore names audio and picture.
    result.unmatchedAudio = {UnmatchedAudio{a, {UnmatchedReason::Ambiguous{{p, q}}}},
                             UnmatchedAudio{b, {UnmatchedReason::Ambiguous{{p, q}}}}};
    state.deduzEzuruResult.set(result);
    state.showInspector.set(true);
    ContentView content(state, ActionBarView::Operations{});
    ApplicationMenus::Wiring wiring;
    wiring.state = &state;
    ApplicationMenus menus(wiring);
    menus.attachShortcuts(&content);
    content.resize(1280, 800);
    content.show();
    ASSERT_TRUE(testing::spinUntil([&] { return content.windowHandle() && content.windowHandle()->isExposed(); }, 20s));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    // The keyboard starts in the audio lane, on A.
    FocusNotifications::center().post(focusDropZoneAudioLaneNotification, a);

    std::ofstream out(root / "report.txt", std::ios::app);
    std::string last;
    // Declared after the stream and the last line, the timer is destroyed before them, so its
    // handler cannot run on dead locals.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto& nav = content.inspectorPanel()->presentation().candidateNavigation();
        std::string where = "elsewhere";
        if (content.dropZone()->quickLook().responderHasFocus()) where = "dropZone";
        else if (content.inspectorPanel()->matchingPanel()->responderView()->holdsFocus()) where = "inspector";
        std::string key = "none";
        if (nav.focusedKey())
            key = nav.focusedKey()->audioURL.filename().string() + ">" + nav.focusedKey()->videoURL.filename().string();
        std::string settled;
        for (const MatchPair& pair : state.deduzEzuruSettledPairs())
            settled += pair.audioURL.filename().string() + ">" + pair.videoURL.filename().string() + ",";
        // The fields stand in a fixed order because the parent matches by prefix. After B is
        // assigned to P a line could read "focus=inspector key=A.wav>Q.mov settled=B.wav>P.mov,
        // undo=1 active=1"; each settled pair ends with a comma.
        const std::string line = "focus=" + where + " key=" + key + " settled=" + settled +
                                 " undo=" + std::to_string(state.undoStack().size()) +
                                 " active=" + (QApplication::activeWindow() == &content ? "1" : "0");
        if (line == last) return;
        last = line;
        // endl flushes each line, so the parent can read it at once instead of when the buffer
        // fills.
        out << line << std::endl;
    });
    poll.start(25);
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(root / "done"); }, 120s));
}

// The latest line the keyboard walk reported.
std::string latestWalkLine(const fs::path& file) {
    // A file that does not exist yet yields no lines and so an empty string, which matches none of
    // the awaited prefixes.
    std::ifstream in(file);
    std::string line, latest;
    while (std::getline(in, line))
        if (!line.empty()) latest = line;
    return latest;
}

TEST(InspectorDesktop, TheKeyboardWalksFromTheAudioLaneThroughTheCandidatesAndBack) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (std::getenv(keyboardVariable)) GTEST_SKIP() << "the inspector's own process";
    testing::uiApplication();
    DesktopSession session;
    const fs::path root = startInspectorChild(session, "KeyboardWalk", keyboardVariable);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path report = root / "report.txt";
    // The destructor writes "done" on every way out, a failed assertion's early return included;
    // otherwise the child would wait out its 120 seconds.
    struct Done {
        fs::path file;
        ~Done() { std::ofstream(file) << "1"; }
    } done{root / "done"};
    const auto reaches = [&](const std::string& expected) {
        // rfind with position 0 can match only at the start: expecting "focus=inspector
        // key=A.wav>" accepts that line whichever picture follows.
        return waitFor([&] { return latestWalkLine(report).rfind(expected, 0) == 0; }, 15s);
    };
    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    ASSERT_TRUE(reaches("focus=dropZone key=none settled= undo=0 active=1")) << latestWalkLine(report);
    const auto press = [&](const char* keys) {
        tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
        return tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", keys}, session.environment)
            .has_value();
    };
    // Tab hands the keyboard from the audio lane to the first candidate.
    ASSERT_TRUE(press("Tab"));
    ASSERT_TRUE(reaches("focus=inspector key=A.wav>P.mov settled= undo=0")) << latestWalkLine(report);
    // Down walks A's candidates and crosses into B's.
    ASSERT_TRUE(press("Down"));
    ASSERT_TRUE(reaches("focus=inspector key=A.wav>Q.mov")) << latestWalkLine(report);
    ASSERT_TRUE(press("Down"));
    // Q is A's last candidate, so the next Down lands on B's first, which is P again under another
    // audio.
    ASSERT_TRUE(reaches("focus=inspector key=B.wav>P.mov")) << latestWalkLine(report);
    // Return assigns B to P as one undo step; the keyboard moves on to A's candidates.
    ASSERT_TRUE(press("Return"));
    ASSERT_TRUE(reaches("focus=inspector key=A.wav>")) << latestWalkLine(report);
    // The prefix above leaves open which of A's candidates is focused; the pair and the single
    // undo step are looked for anywhere in the line.
    EXPECT_NE(latestWalkLine(report).find("settled=B.wav>P.mov, undo=1"), std::string::npos) << latestWalkLine(report);
    // One Ctrl+Z takes the whole assignment back.
    ASSERT_TRUE(press("ctrl+z"));
    EXPECT_TRUE(waitFor([&] { return latestWalkLine(report).find("settled= undo=0") != std::string::npos; }, 15s))
        << latestWalkLine(report);
    // Escape gives the keyboard back to the drop zone.
    ASSERT_TRUE(press("Escape"));
    EXPECT_TRUE(waitFor([&] { return latestWalkLine(report).rfind("focus=dropZone key=none", 0) == 0; }, 15s))
        << latestWalkLine(report);
}

}  // namespace
}  // namespace inspector_desktop_test
}  // namespace tarvello
