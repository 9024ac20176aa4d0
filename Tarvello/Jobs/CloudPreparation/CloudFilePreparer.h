#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QUuid>

namespace tarvello {

// The state of one file at one moment, as far as a download can change it.
struct CloudDateiStatus {
    enum class Downloading { notDownloaded, downloaded, current };

    std::optional<Downloading> downloading;
    std::optional<std::int64_t> groesse;
    std::optional<bool> istUbiquitous;
    std::function<bool()> lesbar;

    // Reads the file afresh. Local file systems know no placeholders: only the
    // size and readability are known, so a present file is ready at once.
    static CloudDateiStatus read(const std::filesystem::path& url);
    bool istBereit() const;
};

// Makes dropped placeholder files local before anything reads them: asks for
// the download, polls the status with a growing interval and hands the file
// back once it is ready, or reports a failure after the time-out. Where no
// download can be asked for (no provider on this system), a file that is not
// ready fails at its first check. Main thread only.
class CloudFilePreparer : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 loadingCount READ loadingCount NOTIFY loadingCountChanged)

public:
    using StatusQuelle = std::function<CloudDateiStatus(const std::filesystem::path&)>;
    // Asks a provider to fetch the file; whether one took the request.
    using DownloadRequest = std::function<bool(const std::filesystem::path&)>;

    explicit CloudFilePreparer(QObject* parent = nullptr);
    ~CloudFilePreparer() override;

    void prepare(const std::filesystem::path& url, std::function<bool()> isCurrent,
                 std::function<void(const std::filesystem::path&)> onReady,
                 std::function<void(const std::filesystem::path&)> onFailure);
    void cancelAll();

    qint64 loadingCount() const { return loadingCount_; }
    std::size_t taskCount() const { return tasks_.size(); }
    const std::set<std::string>& preparingPaths() const { return preparingPaths_; }
    std::int64_t generation() const { return generation_; }
    double timeoutSeconds = 120;
    // Replaceable for tests; called off the main thread too.
    StatusQuelle statusQuelle = &CloudDateiStatus::read;
    DownloadRequest downloadRequest = &requestDownload;

    // Linux has no placeholder provider: nobody takes the request.
    static bool requestDownload(const std::filesystem::path& url);

Q_SIGNALS:
    void loadingCountChanged();

private:
    struct Preparation;
    void setLoadingCount(qint64 count);
    void scheduleFinish(const QUuid& id, const std::string& path, std::int64_t generation);

    qint64 loadingCount_ = 0;
    std::map<QUuid, std::shared_ptr<Preparation>> tasks_;
    std::set<std::string> preparingPaths_;
    std::int64_t generation_ = 0;
};

}  // namespace tarvello
