#include "Tarvello/App/Primitives/FileManagerReveal.h"

#include <memory>

#include "Platform/Localization/Localization.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>

namespace tarvello {

namespace {
// An opener that has not ended by then has started something: it answered.
constexpr int openerPatienceMilliseconds = 10'000;
}  // namespace

QString fileURI(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Percent-encoded as bytes: a QString would turn invalid UTF-8 into U+FFFD.
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QStringLiteral("file://") + QString::fromLatin1(raw.toPercentEncoding(QByteArrayLiteral("/")));
}

void openWithDesktop(const QString& target, std::function<void()> unanswered) {
    auto* opener = new QProcess;
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({target});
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

namespace {

// Calls the file manager's `method` with these URIs; on an error (no file
// manager on the bus, or no bus at all) `folder` opens with xdg-open.
void askFileManager(const QString& method, const QStringList& uris, const std::filesystem::path& folder,
                    std::function<void()> unanswered, const QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), method);
    call.setArguments({uris, QString()});
    const QString folderText = QString::fromStdString(folder.string());
    const QDBusPendingCall pending = QDBusConnection(bus).asyncCall(call);
    if (pending.isFinished()) {
        if (pending.isError()) openWithDesktop(folderText, std::move(unanswered));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folderText, unanswered = std::move(unanswered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError()) openWithDesktop(folderText, unanswered);
                     });
}

std::function<void()> tellingAbout(const std::filesystem::path& folder, bool folderItself) {
    return [text = fileManagerUnansweredText(folder, folderItself)] { tellFileManagerUnanswered(text); };
}

}  // namespace

QString fileManagerUnansweredText(const std::filesystem::path& folder, bool folderItself) {
    return QString::fromStdString(
        localizedFormat(folderItself ? "reveal.noFileManager.folder" : "reveal.noFileManager", {folder.string()}));
}

std::function<void(const QString&)>& fileManagerUnansweredHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

void tellFileManagerUnanswered(const QString& text) {
    if (const auto& hook = fileManagerUnansweredHook()) {
        hook(text);
        return;
    }
    QWidget* parent = QApplication::activeWindow();
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(localized("reveal.noFileManager.title")),
                                text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("reveal.noFileManager"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
    box->open();
}

void showInFileManager(const std::vector<std::filesystem::path>& urls, std::function<void()> unanswered,
                       const QDBusConnection& bus) {
    if (urls.empty()) return;
    QStringList uris;
    for (const auto& url : urls) uris << fileURI(url);
    // Without a file manager on the bus, the folder of the first file opens.
    const std::filesystem::path folder = urls.front().parent_path();
    if (!unanswered) unanswered = tellingAbout(folder, false);
    askFileManager(QStringLiteral("ShowItems"), uris, folder, std::move(unanswered), bus);
}

void openFolderInFileManager(const std::filesystem::path& folder, std::function<void()> unanswered,
                             const QDBusConnection& bus) {
    if (folder.empty()) return;
    if (!unanswered) unanswered = tellingAbout(folder, true);
    askFileManager(QStringLiteral("ShowFolders"), {fileURI(folder)}, folder, std::move(unanswered), bus);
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
