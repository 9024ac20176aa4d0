#include "Tarvello/App/Primitives/FileManagerReveal.h"

#include <QtCore/QStringList>
#include <QtCore/QByteArray>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

namespace tarvello {

QString fileURI(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Percent-encoded as bytes: a QString would turn invalid UTF-8 into U+FFFD.
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QStringLiteral("file://") + QString::fromLatin1(raw.toPercentEncoding(QByteArrayLiteral("/")));
}

void showInFileManager(const std::vector<std::filesystem::path>& urls) {
    QStringList uris;
    for (const auto& url : urls) uris << fileURI(url);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call.setArguments({uris, QString()});
    QDBusConnection::sessionBus().send(call);
}

std::function<void(const std::filesystem::path&)>& revealInFinderHook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

void revealInFinder(const std::filesystem::path& url) {
    if (const auto& hook = revealInFinderHook()) {
        hook(url);
        return;
    }
    showInFileManager({url});
}

}  // namespace tarvello
