#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include "Platform/Defaults/Defaults.h"

namespace tarvello {

// Where the outputs of a processing start go.
enum class OutputLocationMode { original, custom };
std::string_view rawValue(OutputLocationMode mode);

// A folder chosen for one export; the receiver owns its started access and stops it once.
struct TemporaryOutputFolder {
    std::filesystem::path url;
    bool securityScopeStarted = false;
    bool operator==(const TemporaryOutputFolder&) const = default;
};

// The folder-choosing panel; a test puts its own in place.
class FolderPanel {
public:
    virtual ~FolderPanel() = default;
    // The confirmed folder, or none when the user cancelled.
    virtual QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString prompt) = 0;
    // The same under a title that says what the folder is for (empty: the panel's own).
    virtual QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString prompt, QString title) {
        (void)title;
        return chooseFolder(std::move(prompt));
    }
};

// A directory dialog that allows new folders, opened without a nested event loop.
class FileDialogFolderPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString prompt) override;
    QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString prompt, QString title) override;
};

// Starting and stopping access to a folder found again through its bookmark.
struct FolderAccess {
    std::function<bool(const std::filesystem::path&)> start;
    std::function<void(const std::filesystem::path&)> stop;
    static FolderAccess standard();
};

// The user's choice between writing outputs beside their sources and one custom
// folder, kept across launches as a bookmark in the settings. Main thread only.
class OutputLocationStore : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view modeKey = "output.location.mode";
    static constexpr std::string_view bookmarkKey = "output.location.bookmark";

    // Restores the stored folder at once.
    OutputLocationStore(std::shared_ptr<Defaults> defaults, std::shared_ptr<FolderPanel> panel,
                        FolderAccess access = FolderAccess::standard(), QObject* parent = nullptr);
    ~OutputLocationStore() override;

    // The application's one store, made on first use.
    static OutputLocationStore& shared();

    const std::optional<std::filesystem::path>& customFolderURL() const { return customFolderURL_; }
    const std::optional<std::filesystem::path>& accessedURL() const { return accessedURL_; }
    bool isChoosingFolder() const { return isChoosingFolder_; }

    // Custom exactly when the setting holds "custom".
    OutputLocationMode mode() const;
    // Custom takes access to the known folder; original gives it up but keeps the folder.
    void setMode(OutputLocationMode mode);

    // The folder outputs must use: none in original placement, or when the
    // custom folder is unknown, missing, not a folder or not writable.
    std::optional<std::filesystem::path> resolvedCustomFolder();
    void ensureAccess();
    // Adopts the folder; changes nothing when it cannot be bookmarked.
    void setCustomFolder(const std::filesystem::path& url);
    // True when a folder was confirmed (even one that could not be adopted).
    QCoro::Task<bool> chooseCustomFolder();
    // A folder for one export, asked for under `title` (what the folder is
    // for; empty: the panel's own); stores nothing.
    QCoro::Task<std::optional<TemporaryOutputFolder>> chooseTemporaryFolder(QString title = {});
    void restoreBookmark();
    // Gives up the held access (at termination).
    void stopAccess();

    // The folder's name as shown to the user: its last path component.
    static QString displayName(const std::filesystem::path& url);

Q_SIGNALS:
    void customFolderURLChanged();
    void accessedURLChanged();
    void isChoosingFolderChanged();
    void modeChanged();

private:
    void setCustomFolderURL(std::optional<std::filesystem::path> url);
    void setAccessedURL(std::optional<std::filesystem::path> url);
    void setChoosingFolder(bool choosing);
    bool storeBookmark(const std::filesystem::path& url);

    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<FolderPanel> panel_;
    FolderAccess access_;
    std::optional<std::filesystem::path> customFolderURL_;
    std::optional<std::filesystem::path> accessedURL_;
    bool isChoosingFolder_ = false;
};

}  // namespace tarvello
