// The application's one palette, light and dark, against a fake desktop
// portal on a private session bus: the outer test starts this executable
// again under dbus-run-session, where the tests of ApplicationAppearanceOnBus run.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolBar>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/App/Settings/SettingsLayout.h"
#include "UI/FakeDesktopPortal.h"
#include "UiFixture.h"
#include "support/PrivateSessionBus.h"

namespace tarvello {

namespace {

using namespace std::chrono_literals;

constexpr const char* appearanceBusMarker = "TARVELLO_PRIVATE_APPEARANCE_BUS";

TEST(ApplicationAppearance, RunsUnderAPrivateSessionBus) {
    testing::expectPassesUnderPrivateSessionBus(appearanceBusMarker, "ApplicationAppearanceOnBus.*", 180s);
}

// The window colour each standard surface would draw with now.
struct Surfaces {
    std::unique_ptr<QMessageBox> box = std::make_unique<QMessageBox>(QMessageBox::Warning, "Title", "Text");
    std::unique_ptr<QMenuBar> menuBar = std::make_unique<QMenuBar>();
    std::unique_ptr<QToolBar> toolBar = std::make_unique<QToolBar>();
    std::unique_ptr<QFileDialog> files = std::make_unique<QFileDialog>();
    Surfaces() { files->setOption(QFileDialog::DontUseNativeDialog, true); }

    bool allDark(bool dark) const {
        for (const QWidget* widget : {static_cast<const QWidget*>(box.get()), static_cast<const QWidget*>(menuBar.get()),
                                      static_cast<const QWidget*>(toolBar.get()), static_cast<const QWidget*>(files.get())}) {
            const bool windowDark = widget->palette().color(QPalette::Window).lightness() < 128;
            const bool inkLight = widget->palette().color(QPalette::WindowText).lightness() >= 128;
            if (windowDark != dark || inkLight != dark) return false;
        }
        return (appearanceFor(box.get()) == Appearance::dark) == dark &&
               (DesignSystem::ink().current() == DesignSystem::ink().dark) == dark;
    }
};

// Widgets that set a colour of their own, or carry a style sheet, and so do
// not take the application's new palette by themselves.
struct OwnColours {
    std::unique_ptr<SettingsRow> row = std::make_unique<SettingsRow>();
    QLabel* label = new QLabel("Row", row.get());
    std::unique_ptr<SettingsFootnote> note = std::make_unique<SettingsFootnote>("inserts.footnote.flow");
    std::unique_ptr<QPushButton> styled = std::make_unique<QPushButton>("Styled");
    OwnColours() {
        styled->setStyleSheet("text-align: left;");
        for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(note.get()), static_cast<QWidget*>(styled.get())})
            widget->ensurePolished();
    }

    bool follow() const {
        return label->palette().color(QPalette::WindowText) == DesignSystem::ink().current() &&
               note->palette().color(QPalette::WindowText) == DesignSystem::secondaryInk().current() &&
               styled->palette().color(QPalette::ButtonText) == QApplication::palette().color(QPalette::ButtonText);
    }
};

TEST(ApplicationAppearanceOnBus, EveryStandardSurfaceFollowsTheDesktopWhileRunning) {
    if (!std::getenv(appearanceBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    testing::uiApplication();
    auto portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    ASSERT_TRUE(portalBus.isConnected());
    // The application asks the portal with a blocking call: the portal answers from a thread of its own.
    QThread portalThread;
    FakeAppearancePortal portal;
    portalThread.start();
    struct StopThread {
        QThread& thread;
        ~StopThread() {
            thread.quit();
            thread.wait();
        }
    } stopThread{portalThread};  // ends before the portal goes
    portal.moveToThread(&portalThread);
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    // The first answer may be slow to come (a new connection under the sanitizers).
    ASSERT_TRUE(testing::spinUntil(
        [] { return DesktopAppearance::readPortalColorScheme(QDBusConnection::sessionBus()) == std::optional<std::uint32_t>(0); },
        10s));
    Surfaces surfaces;
    ASSERT_TRUE(surfaces.allDark(false)) << "the offscreen start is light";
    OwnColours own;

    // The desktop prefers dark at launch.
    portal.scheme = 1;
    ApplicationAppearance::followDesktop();
    EXPECT_TRUE(testing::spinUntil([&] { return surfaces.allDark(true); }, 5s));

    const auto announce = [&](uint scheme) {
        portal.scheme = scheme;
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                          QStringLiteral("org.freedesktop.portal.Settings"),
                                                          QStringLiteral("SettingChanged"));
        changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(scheme));
        ASSERT_TRUE(portalBus.send(changed));
    };
    // Light, then dark again, while running; another setting changes nothing.
    announce(2);
    EXPECT_TRUE(testing::spinUntil([&] { return surfaces.allDark(false); }, 5s));
    EXPECT_TRUE(testing::spinUntil([&] { return own.follow(); }, 5s)) << "own colours stayed dark";
    announce(1);
    EXPECT_TRUE(testing::spinUntil([&] { return surfaces.allDark(true); }, 5s));
    EXPECT_TRUE(testing::spinUntil([&] { return own.follow(); }, 5s)) << "own colours stayed light";
    QDBusMessage other = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("org.freedesktop.portal.Settings"),
                                                    QStringLiteral("SettingChanged"));
    other << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(2u));
    ASSERT_TRUE(portalBus.send(other));
    QTest::qWait(200);
    EXPECT_TRUE(surfaces.allDark(true));
    // No preference any more: light, as a desktop without one shows.
    announce(0);
    EXPECT_TRUE(testing::spinUntil([&] { return surfaces.allDark(false); }, 5s));
    portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
}

}  // namespace
}  // namespace tarvello
