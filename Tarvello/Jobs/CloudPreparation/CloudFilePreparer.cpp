/*
 * Waits for files to become readable and reports each through a callback. A file that is not ready
 * at once gets a preparation, which requests a download on a worker thread and then repeats status
 * checks with growing pauses until the file is ready, the deadline passes or it is cancelled.
 * Results return to the owner's thread, where the task map, the set of paths and the loading count
 * are changed. A generation number keeps finishes queued before cancelAll() from touching later
 * work.
 */
#include "Tarvello/Jobs/CloudPreparation/CloudFilePreparer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include "Platform/Log/Log.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace tarvello {

namespace {

const Logger& cloudLog() {
    static const Logger logger("cloud");
    return logger;
}

// Gives different spellings of one path the same key, so /a/b/../x and /a/x match when b is a
// plain folder. If the file system lookup fails, only the text of the path is normalised.
std::string keyOf(const std::filesystem::path& url) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(url, error);
    if (error) resolved = url.lexically_normal();
    return resolved.string();
}

}  // namespace

// Reports that no download was started, so a preparation that uses it gets a timeout of 0 and its
// first check decides.
bool CloudFilePreparer::requestDownload(const std::filesystem::path& url) {
    cloudLog().debug("Materialisierungs-Anforderung nicht verfügbar: " + logPrivate(url.string()) + "; " +
                     logPrivate("no cloud provider"));
    return false;
}

CloudDateiStatus CloudDateiStatus::read(const std::filesystem::path& url) {
    CloudDateiStatus status;
    struct stat info {};
    const bool regular = ::stat(url.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (regular) status.groesse = std::int64_t(info.st_size);
    // Only a file can be taken in; a folder is readable but never ready.
    const std::string path = url.string();
    // Looks at the file again when called instead of reusing the result above, and holds its own
    // copy of the path, so it can outlive this call.
    status.lesbar = [path] {
        struct stat now {};
        return ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && ::access(path.c_str(), R_OK) == 0;
    };
    return status;
}

// The order matters: an unfinished download overrules a known size, and a size of at least 1
// settles the matter without a read test. An empty or unmeasured file is refused if it is
// ubiquitous and otherwise has to pass lesbar, so an empty local file can be ready.
bool CloudDateiStatus::istBereit() const {
    if (downloading && *downloading != Downloading::current) return false;
    if (groesse && *groesse >= 1) return true;
    if (istUbiquitous && *istUbiquitous) return false;
    return lesbar && lesbar();
}

// One file in flight. Runs on the main thread; only the download request and
// the status checks go to worker threads.
struct CloudFilePreparer::Preparation : std::enable_shared_from_this<Preparation> {
    QPointer<CloudFilePreparer> owner;
    QUuid id;
    std::filesystem::path url;
    std::string path;
    std::int64_t generation = 0;
    std::function<bool()> isCurrent;
    std::function<void(const std::filesystem::path&)> onReady;
    std::function<void(const std::filesystem::path&)> onFailure;
    StatusQuelle quelle;
    DownloadRequest download;
    bool cancelled = false;
    bool ended = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::nanoseconds interval{0};
    QTimer sleeper;

    void start() {
        auto self = shared_from_this();
        QtConcurrent::run(&WorkPools::shared(), [download = download, url = url] { return download && download(url); })
            .then(owner.data(), [self](bool requested) {
                // Without a download nothing can change: the first check decides.
                const double seconds = requested && self->owner ? self->owner->timeoutSeconds : 0;
                // The time limit starts when the request has returned, so a slow request does not
                // use it up.
                self->deadline = std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(std::max(seconds, 0.0)));
                if (self->cancelled) return self->finish();
                self->interval = std::chrono::milliseconds(200);
                self->check();
            });
    }

    void check() {
        // Work that is no longer current ends without calling either callback.
        if (!isCurrent()) return finish();
        auto self = shared_from_this();
        QtConcurrent::run(&WorkPools::shared(), [quelle = quelle, url = url] { return quelle(url).istBereit(); })
            .then(owner.data(), [self](bool ready) {
                // Tested before the deadline, so a file that becomes ready by the last check still
                // succeeds.
                if (ready) {
                    if (self->isCurrent()) self->onReady(self->url);
                    return self->finish();
                }
                if (std::chrono::steady_clock::now() >= self->deadline) {
                    if (self->isCurrent()) self->onFailure(self->url);
                    return self->finish();
                }
                if (self->cancelled) return self->finish();
                self->sleeper.setSingleShot(true);
                // The timer is reused for each pause; without this, every round would add a
                // connection and one timeout would start several checks.
                QObject::disconnect(&self->sleeper, nullptr, nullptr, nullptr);
                // Held weakly: the map of tasks (or a running check) keeps the preparation alive.
                std::weak_ptr<Preparation> weak = self;
                QObject::connect(&self->sleeper, &QTimer::timeout, self->owner.data(), [weak] {
                    auto self = weak.lock();
                    if (!self) return;
                    // The pauses run 200, 300, 450, 675 ms and so on, up to 2 s.
                    self->interval = std::min<std::chrono::nanoseconds>(self->interval + self->interval / 2,
                                                                        std::chrono::seconds(2));
                    if (self->cancelled) return self->finish();
                    self->check();
                });
                self->sleeper.start(std::chrono::duration_cast<std::chrono::milliseconds>(self->interval));
            });
    }

    void cancel() {
        cancelled = true;
        // A sleep ends at once; a running check completes first.
        if (sleeper.isActive()) {
            sleeper.stop();
            finish();
        }
    }

    void finish() {
        // Several paths can end here, but the loading count may go down only once per preparation.
        if (ended) return;
        ended = true;
        if (owner) owner->scheduleFinish(id, path, generation);
    }
};

CloudFilePreparer::CloudFilePreparer(QObject* parent) : QObject(parent) {}

CloudFilePreparer::~CloudFilePreparer() {
    for (auto& [id, task] : tasks_) task->cancelled = true;
}

void CloudFilePreparer::setLoadingCount(qint64 count) {
    if (count == loadingCount_) return;
    loadingCount_ = count;
    Q_EMIT loadingCountChanged();
}

void CloudFilePreparer::prepare(const std::filesystem::path& url, std::function<bool()> isCurrent,
                                std::function<void(const std::filesystem::path&)> onReady,
                                std::function<void(const std::filesystem::path&)> onFailure) {
    // This check runs on the calling thread, and a ready file gets its callback before prepare()
    // returns.
    if (statusQuelle(url).istBereit()) {
        onReady(url);
        return;
    }
    const std::string key = keyOf(url);
    // While a path is in flight, another call for it is ignored and its callbacks are not kept.
    if (preparingPaths_.count(key)) return;
    preparingPaths_.insert(key);
    setLoadingCount(loadingCount_ + 1);
    auto task = std::make_shared<Preparation>();
    task->owner = this;
    task->id = QUuid::createUuid();
    task->url = url;
    task->path = key;
    task->generation = generation_;
    task->isCurrent = std::move(isCurrent);
    task->onReady = std::move(onReady);
    task->onFailure = std::move(onFailure);
    // The preparation works with copies, so replacing these functions later affects only new ones.
    task->quelle = statusQuelle;
    task->download = downloadRequest;
    tasks_[task->id] = task;
    task->start();
}

void CloudFilePreparer::scheduleFinish(const QUuid& id, const std::string& path, std::int64_t generation) {
    QPointer<CloudFilePreparer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, id, path, generation] {
            // cancelAll() has already reset the count and the paths. Without this test a late
            // finish from before it would lower the count of newer tasks and release a path that
            // was added again since.
            if (!self || self->generation_ != generation) return;
            self->setLoadingCount(std::max<qint64>(self->loadingCount_ - 1, 0));
            self->tasks_.erase(id);
            self->preparingPaths_.erase(path);
        },
        Qt::QueuedConnection);
}

void CloudFilePreparer::cancelAll() {
    // Raised before the tasks are cancelled, so the finishes they queue carry an old generation.
    // The tasks are moved to a local map first, which leaves the members empty while cancel()
    // runs.
    ++generation_;
    auto cancelled = std::move(tasks_);
    tasks_.clear();
    preparingPaths_.clear();
    for (auto& [id, task] : cancelled) task->cancel();
    if (loadingCount_ != 0) setLoadingCount(0);
}

}  // namespace tarvello
