#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "UI/DesktopSession.h"
#include "support/TestRoles.h"

// Opens the editor of the plug-in named in TARVELLO_EDITOR_URI on the X
// display, reports the container's window, the view kind and the helper's
// process, and reports the placeholder once the helper has gone.
TARVELLO_TEST_ROLE(EditorEmbed) {
    using namespace tarvello;
    int argc = 1;
    char name[] = "editor-embed";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    InsertsRenderHelper identifier(48000, 2, 64);
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = identifyPlugin(identifier, std::getenv("TARVELLO_EDITOR_URI"));
    slot.name = "Editor";
    const std::string suite = "de.morvane.Tarvello.tests.embed." + makeUUIDString();
    InsertsPluginWindowHost registry;
    InsertsStore store(Defaults::suite(suite), &registry);
    InsertsEditorWindowHost host(registry, store);
    // Editors open only for slots the store holds.
    auto slots = InsertsConfig::defaultSlots();
    slots[0] = slot;
    store.restoreWorkspace(true, slots, false);
    std::string error;
    QObject::connect(&host, &InsertsEditorWindowHost::openFailed,
                     [&](const QString&, const QString& text) { error = text.toStdString(); });
    host.openEditor(slot);
    tarvello::testing::spinUntil([&] { return host.isOpen(slot.id) || !error.empty(); }, std::chrono::seconds(30));
    if (!host.isOpen(slot.id)) {
        tarvello::testing::report("failed " + error);
        return 1;
    }
    char line[160];
    std::snprintf(line, sizeof line, "open %llu %s %d",
                  static_cast<unsigned long long>(host.window(slot.id)->containerWindowID()),
                  host.viewKind(slot.id).c_str(), int(host.helperPID(slot.id)));
    tarvello::testing::report(line);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!host.isRemoteInvalidated(slot.id)) return;
        watch.stop();
        tarvello::testing::report(std::string("placeholder ") + (host.window(slot.id)->showsPlaceholder() ? "1" : "0") +
                        (host.window(slot.id)->isVisible() ? " shown" : " hidden"));
    });
    watch.start(20);
    QSocketNotifier parentGone(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&parentGone, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
    });
    const int status = QApplication::exec();
    host.closeAll(false);
    Defaults::removeSuite(suite);
    return status;
}

namespace tarvello {
namespace {

using namespace testing::desktop;

// The number of child windows xwininfo lists under `window`.
int childWindows(const QString& window, const QProcessEnvironment& environment) {
    const auto tree = tool("xwininfo", {"-tree", "-id", window}, environment);
    if (!tree) return -1;
    const auto match = QRegularExpression("(\\d+) child(ren)?[:.]").match(*tree);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Plug-ins whose own UIs embed: LSP (its own X11 toolkit) and Calf (Gtk2 in a
// plug the helper maps itself).
TEST(InsertsEditorEmbedDesktop, PluginUIsShowInsideTheWindowAndAPlaceholderOutlivesTheirHelper) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "xwininfo"})) GTEST_SKIP() << *missing << " missing";
    struct Case {
        const char* uri;
        const char* view;
    };
    struct Bundle {
        const char* view;
        const char* folder;
    };
    const Bundle bundles[] = {{"x11", "/usr/lib/lv2/lsp-plugins.lv2"},
                              {"gtk2", "/usr/lib/lv2/calf.lv2"},
                              {"external", "/usr/lib/lv2/meters.lv2"}};
    // An external UI (x42's meters have no other) opens a window of its own.
    for (const Case& c : {Case{"http://lsp-plug.in/plugins/lv2/comp_delay_stereo", "x11"},
                          Case{"http://calf.sourceforge.net/plugins/Reverb", "gtk2"},
                          Case{"http://gareus.org/oss/lv2/meters#goniometer", "external"}}) {
        SCOPED_TRACE(c.uri);
        const auto bundle = std::find_if(std::begin(bundles), std::end(bundles),
                                         [&](const Bundle& b) { return std::string(b.view) == c.view; });
        if (!std::filesystem::exists(bundle->folder)) continue;
        testing::ShortTempFolder home("tarvello-embed");
        Child server;
        const QString display = startVirtualDisplay(server, QStringLiteral("1600x1000x24"));
        ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
        QProcessEnvironment x;
        x.insert("DISPLAY", ":" + display);
        x.insert("PATH", qEnvironmentVariable("PATH"));
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        // A private home: one plug-in suite writes its settings and greets on first open.
        testing::RoleProcess role("EditorEmbed", {{"DISPLAY", ":" + display.toStdString()},
                                                  {"QT_QPA_PLATFORM", "xcb"},
                                                  {"HOME", home.path.string()},
                                                  {"XDG_CONFIG_HOME", (home.path / "config").string()},
                                                  {"LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2"},
                                                  {"TARVELLO_EDITOR_URI", c.uri},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"}});
        const auto opened = role.readReport(60s);
        ASSERT_TRUE(opened) << "no editor";
        const QStringList words = QString::fromStdString(*opened).split(' ');
        ASSERT_EQ(words.size(), 4) << *opened;
        ASSERT_EQ(words[0], "open") << *opened;
        EXPECT_EQ(words[2], c.view);
        const QString container = "0x" + QString::number(words[1].toULongLong(), 16);
        if (std::string(c.view) == "external")
            EXPECT_EQ(childWindows(container, x), 0) << "an external UI stays out of the container";
        else
            EXPECT_TRUE(waitFor([&] { return childWindows(container, x) >= 1; }, 10s))
                << "the plug-in's window is no child of the container";

        ::kill(pid_t(words[3].toInt()), SIGKILL);
        const auto placeholder = role.readReport(20s);
        ASSERT_TRUE(placeholder);
        EXPECT_EQ(*placeholder, "placeholder 1 shown");
        EXPECT_EQ(role.finish(20s), 0);
    }
}

}  // namespace
}  // namespace tarvello
