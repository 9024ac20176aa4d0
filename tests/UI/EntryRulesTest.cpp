/*
 * Feeds fixed inputs to the program's entry and window rules and compares the answers:
 * command-line forms, the hand-over request, the update settings, window names, the full-screen
 * key and the desktop's light or dark scheme. Most tests walk a table of cases, with a trace or
 * message naming the row that failed. The rules are called directly, so no main window is opened.
 * Tests that need a widget, a key event or a palette first call uiApplication(); the others work
 * on plain values.
 */
#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Entry/InsertsDiagnostics.h"
#include "Tarvello/App/Entry/InstanceChannel.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Windows/FullScreenKeyPath.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace PostInsertsPlayerDiagnostics;

TEST(DiagnoseInsertsArguments, FormsAndTheirOutcomes) {
    struct Case {
        std::vector<std::string> arguments;
        Outcome outcome;
    };
    // The option counts directly after the program name; behind "a.wav" it is no request at all.
    // After it may come nothing, a report path, or a path with --component and exactly three
    // codes. A code is four bytes from space to tilde, so "au x" and four spaces pass while a tab
    // and 0x7f do not. The last row's first two bytes are one non-ASCII letter: the length of four
    // is right, and the byte range refuses it.
    const std::vector<Case> cases{
        {{"tarvello"}, Outcome::notRequested},
        {{"tarvello", "a.wav"}, Outcome::notRequested},
        {{"tarvello", "a.wav", "--diagnose-inserts"}, Outcome::notRequested},
        {{"tarvello", "--diagnose-inserts"}, Outcome::accepted},
        {{"tarvello", "--diagnose-inserts", "/tmp/r.json"}, Outcome::accepted},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufx", "dcmp", "appl"}, Outcome::accepted},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "au x", "~~~~", "    "}, Outcome::accepted},
        {{"tarvello", "--diagnose-inserts", "r", "x"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufx", "dcmp"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufx", "dcmp", "appl", "x"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--comp", "aufx", "dcmp", "appl"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "auf", "dcmp", "appl"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufxx", "dcmp", "appl"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "auf\t", "dcmp", "appl"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufx", "dcm\x7f", "appl"}, Outcome::malformed},
        {{"tarvello", "--diagnose-inserts", "r", "--component", "aufx", "dcmp", "\xc3\xa4pl"}, Outcome::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(parseArguments(c.arguments).outcome, c.outcome);
    }
    const auto parsed = parseArguments({"t", "--diagnose-inserts", "out.json", "--component", "aufx", "dcmp", "appl"});
    EXPECT_EQ(parsed.request.report, fs::path("out.json"));
    // Must stop the test on failure, since the next lines read through the optional.
    ASSERT_TRUE(parsed.request.component);
    // The four characters are packed with the first in the highest byte: a 0x61, u 0x75, f 0x66, x
    // 0x78.
    EXPECT_EQ(parsed.request.component->type, 0x61756678u);
    EXPECT_EQ(parsed.request.component->manufacturer, 0x6170706Cu);
}

// "-platform" and "--style" take the next word with them, so "xcb" and "fusion" are not documents.
// "-reverse" has no value, so "b c.mov" after it is kept. Behind "--" even a word with a leading
// dash is a path.
TEST(DocumentArguments, PathsSkipOptionsAndTheirValues) {
    std::vector<std::string> words{"tarvello", "-platform", "xcb", "a.wav", "--style", "fusion",
                                   "-reverse", "b c.mov", "--", "-odd.wav"};
    // The pointers lead into the strings of words, which must neither change nor go away before
    // the call below.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    EXPECT_EQ(documentArguments(static_cast<int>(argv.size()), argv.data()),
              (std::vector<fs::path>{"a.wav", "b c.mov", "-odd.wav"}));
}

TEST(HandOverRequest, RoundTripAndRefusals) {
    // A space, a non-ASCII letter, # and % must come back unchanged, with no escaping left in
    // them.
    const std::vector<fs::path> paths{"/a/Take 1.wav", "/b/Ü#%.mov"};
    const std::string request = SingleInstance::encodeRequest(paths);
    auto decoded = SingleInstance::decodeRequest(request);
    EXPECT_EQ(decoded.status, SingleInstance::DecodeStatus::complete);
    EXPECT_EQ(decoded.paths, paths);
    // A request cut short, within its first bytes or just before its last, is incomplete and not
    // invalid: a reader can tell "more to come" from bytes that can never become a request.
    EXPECT_EQ(SingleInstance::decodeRequest(request.substr(0, 3)).status, SingleInstance::DecodeStatus::incomplete);
    EXPECT_EQ(SingleInstance::decodeRequest(request.substr(0, request.size() - 1)).status,
              SingleInstance::DecodeStatus::incomplete);
    // No paths at all is still a whole request.
    EXPECT_EQ(SingleInstance::decodeRequest(SingleInstance::encodeRequest({})).status,
              SingleInstance::DecodeStatus::complete);

    auto invalid = [](std::string_view bytes) {
        return SingleInstance::decodeRequest(bytes).status == SingleInstance::DecodeStatus::invalid;
    };
    EXPECT_TRUE(invalid("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(invalid(request + "x"));                                        // trailing bytes
    // The encoder takes the relative path; it is decoding that refuses it.
    EXPECT_TRUE(invalid(SingleInstance::encodeRequest({"relative.wav"})));      // not absolute
    // The explicit length 8 keeps the zero bytes of the header, at which a plain literal would
    // end.
    EXPECT_TRUE(invalid(std::string("TRV1\0\0\0\1", 8) + std::string(1, '\0')));  // empty path
    // The header's 2 matches the two bytes of "/a", so nothing is outstanding and the missing end
    // mark makes it invalid, not incomplete.
    EXPECT_TRUE(invalid(std::string("TRV1\0\0\0\2", 8) + "/a"));                // unterminated
    // Refused from the header alone; otherwise this would count as incomplete and wait for a huge
    // rest.
    EXPECT_TRUE(invalid(std::string("TRV1\x7f\xff\xff\xff", 8)));               // beyond the limit
    // One more than the maximum, each path acceptable by itself.
    std::vector<fs::path> many(SingleInstance::maximumPaths + 1, fs::path("/a"));
    EXPECT_TRUE(invalid(SingleInstance::encodeRequest(many)));
}

TEST(UpdateConfiguration, FeedAndKeyChecks) {
    // All three are 44 characters long, so the text's length cannot tell them apart. The Base64
    // padding does: one "=" leaves 32 bytes, two leave 31, none leaves 33.
    const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
    struct Case {
        std::string feed, key;
        bool valid;
    };
    // Feed and key must both hold. The scheme is compared without regard to case and has to be
    // https. A line break inside an otherwise good key is refused, so decoding must not skip stray
    // characters.
    const std::vector<Case> cases{
        {"https://updates.example/appcast.xml", key32, true},
        {"HTTPS://updates.example/appcast.xml", key32, true},
        {"http://updates.example/appcast.xml", key32, false},
        {"updates.example/appcast.xml", key32, false},
        {"", key32, false},
        {"https://updates.example/appcast.xml", key31, false},
        {"https://updates.example/appcast.xml", key33, false},
        {"https://updates.example/appcast.xml", key32.substr(0, 20) + "\n" + key32.substr(20), false},
        {"https://updates.example/appcast.xml", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed + " | " + c.key);
        EXPECT_EQ(TarvelloUpdateManager::updateConfigurationIsValid(c.feed, c.key), c.valid);
    }
    // The package build sets neither value.
    EXPECT_FALSE(TarvelloUpdateManager::bundleUpdateConfigurationIsValid());
}

TEST(SceneIdentifiers, MatchingAndPrimaryWindows) {
    testing::uiApplication();
    QWidget window;
    // A window without an object name belongs to no scene and is not primary.
    EXPECT_FALSE(windowMatchesSceneID(&window, SceneID::nameShift));
    EXPECT_FALSE(isPrimaryAppWindow(&window));
    struct Case {
        QString identifier;
        bool matchesNameShift, primary;
    };
    // A scene matches its bare name or the name with a hyphen and more, as in "nameShift-2", but
    // not "nameShiftX". The primary check is looser: "miniQuickDropX" still counts.
    const std::vector<Case> cases{
        {"nameShift", true, false},      {"nameShift-2", true, false}, {"nameShiftX", false, false},
        {"main", false, true},           {"main-1", false, true},      {"miniQuickDrop", false, true},
        {"miniQuickDropX", false, true}, {"about", false, false},      {"insert", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier.toStdString());
        // The same window is renamed for each row, so both checks have to read the current name
        // and keep nothing from the row before.
        window.setObjectName(c.identifier);
        EXPECT_EQ(windowMatchesSceneID(&window, SceneID::nameShift), c.matchesNameShift);
        EXPECT_EQ(isPrimaryAppWindow(&window), c.primary);
    }
}

TEST(FullScreenKey, OnlyCtrlShiftFAndPlainF11) {
    testing::uiApplication();
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool fullScreen;
    };
    // The modifiers must match exactly, apart from the keypad flag, which is ignored: an added Alt
    // or Meta makes it another shortcut, and F11 counts without Shift.
    const std::vector<Case> cases{
        {Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier, true},
        {Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier, true},
        {Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, false},
        {Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier | Qt::MetaModifier, false},
        {Qt::Key_F, Qt::ControlModifier, false},
        {Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier, false},
        {Qt::Key_F11, Qt::NoModifier, true},
        {Qt::Key_F11, Qt::ShiftModifier, false},
    };
    for (const auto& c : cases) {
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers);
        EXPECT_EQ(VollbildTastenweg::isFullScreenKey(event), c.fullScreen) << c.key << " " << c.modifiers.toInt();
    }
}

}  // namespace
}  // namespace tarvello

#include <QtGui/QPalette>

#include "Tarvello/App/Windows/DesktopAppearance.h"

namespace tarvello {
namespace {

TEST(DesktopAppearance, PortalPreferenceElsePaletteLightness) {
    using DesktopAppearance::ColorScheme;
    EXPECT_EQ(DesktopAppearance::fromPortalValue(1u), ColorScheme::dark);
    EXPECT_EQ(DesktopAppearance::fromPortalValue(2u), ColorScheme::light);
    // Zero, an unknown number and no value all give no answer rather than a guess, which leaves
    // the choice to the palette.
    EXPECT_EQ(DesktopAppearance::fromPortalValue(0u), std::nullopt);
    EXPECT_EQ(DesktopAppearance::fromPortalValue(7u), std::nullopt);
    EXPECT_EQ(DesktopAppearance::fromPortalValue(std::nullopt), std::nullopt);
    testing::uiApplication();
    QPalette palette;
    // Only the window colour is changed between the two checks, so its lightness decides: about 30
    // of 255 reads as dark, 236 as light.
    palette.setColor(QPalette::Window, QColor(30, 30, 32));
    EXPECT_EQ(DesktopAppearance::fromPalette(palette), ColorScheme::dark);
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    EXPECT_EQ(DesktopAppearance::fromPalette(palette), ColorScheme::light);
    // No portal on a bus that is not there: no answer, no wait.
    const auto bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    EXPECT_EQ(DesktopAppearance::readPortalColorScheme(bus), std::nullopt);
    EXPECT_EQ(DesktopAppearance::readPortalReduceMotion(bus), std::nullopt);
}

}  // namespace
}  // namespace tarvello
