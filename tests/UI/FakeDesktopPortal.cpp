/*
 * Answers the portal's colour scheme on the session bus while a test drives it. The starting
 * scheme comes from the environment, later ones from bytes on stdin, read in the event loop that
 * runs at the end. Exit codes 1, 2 and 3 tell apart no bus, a refused object and a refused name.
 */
#include "UI/FakeDesktopPortal.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include "support/TestRoles.h"

namespace tarvello {

QDBusVariant FakeAppearancePortal::Read(const QString& space, const QString& key) {
    if (space != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) return {};
    // Two variants deep: the inner one holds the number, the outer one is the reply. The change
    // signal below carries only one.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme.load())));
}

}  // namespace tarvello

TARVELLO_TEST_ROLE(FakeAppearancePortal) {
    int argc = 1;
    char name[] = "fake-portal";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return 1;
    tarvello::FakeAppearancePortal portal;
    const char* scheme = std::getenv(tarvello::testing::fakePortalSchemeVariable);
    portal.scheme = scheme ? static_cast<uint>(std::atoi(scheme)) : 0u;
    // The object goes up before the name, so a client that sees the name already finds something
    // to call.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots))
        return 2;
    if (!bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) return 3;
    // Ends with the test that started it, even when that one dies. A byte
    // "d" or "l" on its input turns the desktop dark or light, as a user's
    // switch does: the new scheme is answered and announced.
    QSocketNotifier parentGone(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&parentGone, &QSocketNotifier::activated, [&] {
        char byte = 0;
        // At end of input the byte stays 0, so the next line returns and no signal goes out.
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
        if (byte != 'd' && byte != 'l') return;
        // Stored before the signal is sent, so a client that reads on hearing it gets the new
        // scheme.
        portal.scheme = byte == 'd' ? 1u : 2u;
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                          QStringLiteral("org.freedesktop.portal.Settings"),
                                                          QStringLiteral("SettingChanged"));
        changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(portal.scheme.load()));
        bus.send(changed);
    });
    tarvello::testing::report("ready");
    return QCoreApplication::exec();
}
