#include "Tarvello/App/Primitives/FileManagerReveal.h"

#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>

namespace tarvello {

QString fileURI(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Percent-encoded as bytes: a QString would turn invalid UTF-8 into U+FFFD.
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QStringLiteral("file://") + QString::fromLatin1(raw.toPercentEncoding(QByteArrayLiteral("/")));
}

namespace {

// A folder opener that has not ended by then has started something: it answered.
constexpr int openerPatienceMilliseconds = 10'000;

void openFolderWithDesktop(const QString& folder, std::function<void()> unanswered) {
    auto* opener = new QProcess;
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({folder});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    auto settled = std::make_shared<bool>(false);
    const auto settle = [settled, unanswered](bool answered) {
        if (*settled) return;
        *settled = true;
        if (!answered && unanswered) unanswered();
    };
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, settle](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        settle(false);
        opener->deleteLater();
    });
    QObject::connect(opener, &QProcess::finished, opener, [opener, settle](int code, QProcess::ExitStatus status) {
        settle(status == QProcess::NormalExit && code == 0);
        opener->deleteLater();
    });
    QTimer::singleShot(openerPatienceMilliseconds, opener, [settle] { settle(true); });
    opener->start();
}

}  // namespace

void showInFileManager(const std::vector<std::filesystem::path>& urls, std::function<void()> unanswered,
                       const QDBusConnection& bus) {
    if (urls.empty()) return;
    QStringList uris;
    for (const auto& url : urls) uris << fileURI(url);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call.setArguments({uris, QString()});
    // Without a file manager on the bus, the folder of the first file opens.
    const QString folder = QString::fromStdString(urls.front().parent_path().string());
    const QDBusPendingCall pending = QDBusConnection(bus).asyncCall(call);
    if (pending.isFinished()) {
        if (pending.isError()) openFolderWithDesktop(folder, std::move(unanswered));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder, unanswered = std::move(unanswered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError()) openFolderWithDesktop(folder, unanswered);
                     });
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
