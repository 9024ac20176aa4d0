#include "UI/FakeDesktopPortal.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtDBus/QDBusConnection>

#include "support/TestRoles.h"

namespace tarvello {

QDBusVariant FakeAppearancePortal::Read(const QString& space, const QString& key) {
    if (space != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) return {};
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
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots))
        return 2;
    if (!bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) return 3;
    // Ends with the test that started it, even when that one dies.
    QSocketNotifier parentGone(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&parentGone, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
    });
    tarvello::testing::report("ready");
    return QCoreApplication::exec();
}
