#pragma once

#include <atomic>

#include <QtCore/QObject>
#include <QtDBus/QDBusVariant>

namespace tarvello {

// The desktop portal's settings: the colour scheme it answers (0 no
// preference, 1 dark, 2 light); its change signal is sent by whoever holds it.
class FakeAppearancePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::atomic<uint> scheme = 0;

public Q_SLOTS:
    QDBusVariant Read(const QString& space, const QString& key);
};

namespace testing {

// The role that serves a FakeAppearancePortal on the session bus it was
// started on, answering the scheme named by this variable; it reports "ready"
// once the name is taken and ends when its stdin closes.
constexpr const char* fakePortalRole = "FakeAppearancePortal";
constexpr const char* fakePortalSchemeVariable = "TARVELLO_FAKE_PORTAL_SCHEME";

}  // namespace testing
}  // namespace tarvello
