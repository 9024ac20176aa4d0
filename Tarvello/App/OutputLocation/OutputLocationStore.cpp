#include "Tarvello/App/OutputLocation/OutputLocationStore.h"

#include <unistd.h>

#include <QFileDialog>
#include <QPointer>
#include <QCoro/QCoroSignal>

#include "Platform/Files/Bookmark.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/ChosenPath.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;

std::string_view rawValue(OutputLocationMode mode) {
    return mode == OutputLocationMode::custom ? "custom" : "original";
}

QCoro::Task<std::optional<fs::path>> FileDialogFolderPanel::chooseFolder(QString prompt) {
    return chooseFolder(std::move(prompt), QString());
}

QCoro::Task<std::optional<fs::path>> FileDialogFolderPanel::chooseFolder(QString prompt, QString title) {
    QPointer<QFileDialog> dialog = new QFileDialog();
    if (!title.isEmpty()) dialog->setWindowTitle(title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    auto chosen = awaitChosenPath(dialog);
    co_return co_await std::move(chosen);
}

FolderAccess FolderAccess::standard() {
    return {[](const fs::path& path) { return Bookmark::startAccessingSecurityScopedResource(path); },
            [](const fs::path&) {}};
}

OutputLocationStore::OutputLocationStore(std::shared_ptr<Defaults> defaults, std::shared_ptr<FolderPanel> panel,
                                         FolderAccess access, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), panel_(std::move(panel)), access_(std::move(access)) {
    restoreBookmark();
}

OutputLocationStore::~OutputLocationStore() = default;

OutputLocationStore& OutputLocationStore::shared() {
    static const std::unique_ptr<OutputLocationStore> store = std::make_unique<OutputLocationStore>(
        TarvelloTestEnvironment::defaults(), std::make_shared<FileDialogFolderPanel>());
    return *store;
}

OutputLocationMode OutputLocationStore::mode() const {
    const auto stored = defaults_->string(modeKey);
    return stored && *stored == "custom" ? OutputLocationMode::custom : OutputLocationMode::original;
}

void OutputLocationStore::setMode(OutputLocationMode mode) {
    defaults_->set(modeKey, std::string(rawValue(mode)));
    if (mode == OutputLocationMode::custom) ensureAccess();
    else stopAccess();
    Q_EMIT modeChanged();
}

std::optional<fs::path> OutputLocationStore::resolvedCustomFolder() {
    if (mode() == OutputLocationMode::original || !customFolderURL_) return std::nullopt;
    ensureAccess();
    std::error_code ec;
    if (!fs::is_directory(*customFolderURL_, ec) || ::access(customFolderURL_->c_str(), W_OK) != 0)
        return std::nullopt;
    return customFolderURL_;
}

void OutputLocationStore::ensureAccess() {
    if (accessedURL_ || !customFolderURL_) return;
    if (access_.start(*customFolderURL_)) setAccessedURL(customFolderURL_);
}

void OutputLocationStore::stopAccess() {
    if (!accessedURL_) return;
    access_.stop(*accessedURL_);
    setAccessedURL(std::nullopt);
}

bool OutputLocationStore::storeBookmark(const fs::path& url) {
    const auto bookmark = Bookmark::make(url, true);
    if (!bookmark) return false;
    defaults_->set(bookmarkKey, DefaultsData{*bookmark});
    return true;
}

void OutputLocationStore::setCustomFolder(const fs::path& url) {
    if (!storeBookmark(url)) return;
    stopAccess();
    if (access_.start(url)) setAccessedURL(url);
    setCustomFolderURL(url);
    setMode(OutputLocationMode::custom);
}

QCoro::Task<bool> OutputLocationStore::chooseCustomFolder() {
    if (isChoosingFolder_) co_return false;
    setChoosingFolder(true);
    QPointer<OutputLocationStore> self(this);
    const auto panel = panel_;
    auto choosing = panel->chooseFolder(QString::fromStdString(localized("outputLocation.panelPrompt")));
    const auto chosen = co_await std::move(choosing);
    if (!self) co_return false;
    if (chosen) setCustomFolder(*chosen);
    setChoosingFolder(false);
    co_return chosen.has_value();
}

QCoro::Task<std::optional<TemporaryOutputFolder>> OutputLocationStore::chooseTemporaryFolder(QString title) {
    if (isChoosingFolder_) co_return std::nullopt;
    setChoosingFolder(true);
    QPointer<OutputLocationStore> self(this);
    const auto panel = panel_;
    auto choosing = panel->chooseFolder(QString::fromStdString(localized("outputLocation.panelPrompt")), title);
    const auto chosen = co_await std::move(choosing);
    if (!self) co_return std::nullopt;
    setChoosingFolder(false);
    if (!chosen) co_return std::nullopt;
    co_return TemporaryOutputFolder{*chosen, access_.start(*chosen)};
}

void OutputLocationStore::restoreBookmark() {
    const auto stored = defaults_->data(bookmarkKey);
    if (!stored) return;
    const auto resolved = Bookmark::resolve(stored->bytes);
    if (!resolved) return;
    setCustomFolderURL(resolved->path);
    if (mode() == OutputLocationMode::custom && access_.start(resolved->path)) setAccessedURL(resolved->path);
    if (resolved->stale) storeBookmark(resolved->path);
}

QString OutputLocationStore::displayName(const fs::path& url) {
    fs::path plain = url.lexically_normal();
    if (!plain.has_filename() && plain.has_parent_path() && plain != plain.root_path()) plain = plain.parent_path();
    const std::string name = plain.filename().string();
    return QString::fromStdString(name.empty() ? plain.string() : name);
}

void OutputLocationStore::setCustomFolderURL(std::optional<fs::path> url) {
    if (url == customFolderURL_) return;
    customFolderURL_ = std::move(url);
    Q_EMIT customFolderURLChanged();
}

void OutputLocationStore::setAccessedURL(std::optional<fs::path> url) {
    if (url == accessedURL_) return;
    accessedURL_ = std::move(url);
    Q_EMIT accessedURLChanged();
}

void OutputLocationStore::setChoosingFolder(bool choosing) {
    if (choosing == isChoosingFolder_) return;
    isChoosingFolder_ = choosing;
    Q_EMIT isChoosingFolderChanged();
}

}  // namespace tarvello
