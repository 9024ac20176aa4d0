/*
 * Finds, fetches and describes the weight files of models. Lookup prefers a file shipped with the
 * program over one in the weights folder. A download sweeps abandoned partial files, writes to a
 * locked partial file named after its flight, compares the digest and then renames the file to the
 * name that lookup expects. The advice functions build the messages for weights that are missing
 * or unreadable.
 */
#include "Tarvello/DudarEzedu/DudarEzeduWeights.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/HTTPDownload.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::DudarEzeduWeights {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view partialSuffix = ".partial";

DudarEzeduError unavailable(std::string text) {
    return DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, std::move(text));
}

bool isFileURL(const std::string& url) { return url.rfind("file://", 0) == 0; }

// Steps of at least a hundredth, and the final 1.0.
class ProgressThinning {
public:
    // Keeps only a reference, so the function passed in must outlive this object.
    explicit ProgressThinning(const std::function<void(double)>& report) : report_(report) {}
    void received(std::int64_t bytes, std::int64_t expected) {
        // Without a known total there is no fraction to report, so nothing is sent; download still
        // reports 1.0 itself at the end.
        if (expected < 1 || !report_) return;
        const double fraction = std::min(static_cast<double>(bytes) / static_cast<double>(expected), 1.0);
        {
            std::lock_guard lock(mutex_);
            // Measured from the last reported value, not in fixed steps: after 0.012 was reported,
            // 0.020 is dropped and 0.023 goes through. A fraction of 1 passes each time.
            if (!(fraction >= 1 || fraction >= last_ + 0.01)) return;
            last_ = fraction;
        }
        // Called after the lock is released, so a slow callback does not hold up other threads at
        // the mutex.
        report_(fraction);
    }

private:
    const std::function<void(double)>& report_;
    std::mutex mutex_;
    double last_ = 0;
};

// A limit of 0 means the size is unknown: the copy then runs to the end of the source and reports
// no progress. Cancellation is checked before each block of 131072 bytes.
void copyLocalFile(const fs::path& source, int fd, std::int64_t limit, ProgressThinning& progress,
                   const std::stop_token& stop) {
    UniqueFd in = openRegularFileForReading(source);
    std::vector<char> block(131072);
    std::int64_t total = 0;
    for (;;) {
        throwIfCancelled(stop);
        const ssize_t got = ::read(in.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + source.string());
        }
        if (got == 0) break;
        total += got;
        // Checked before the write, so the partial file never grows past the limit.
        if (limit > 0 && total > limit)
            throw HTTPDownloadError("the file is longer than the expected " + std::to_string(limit) + " bytes");
        writeAll(fd, std::string_view(block.data(), static_cast<std::size_t>(got)));
        progress.received(total, limit > 0 ? limit : -1);
    }
}

std::string filePath(const std::string& url) {
    std::string rest = url.substr(7);
    if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
    if (rest.empty() || rest.front() != '/') throw unavailable("unsupported file address: " + url);
    return rest;
}

}  // namespace

std::string weightFileName(const std::string& modelID) { return modelID + ".safetensors"; }

namespace {

// The model a weight file must hold: its digest and size where the catalogue
// pins them, else the network's configuration.
std::string expectedModelText(const DudarEzeduModelManifest& manifest) {
    if (!manifest.weightSHA256.empty()) {
        std::string model = localizedFormat("dudarEzedu.modelMissing.pinned", {manifest.modelID, manifest.weightSHA256});
        if (manifest.weightByteCount > 0)
            model += " " + localizedFormat("dudarEzedu.modelMissing.size", {std::to_string(manifest.weightByteCount)});
        return model;
    }
    if (manifest.modelID == DudarEzeduModelManifest::vocalModel().modelID)
        return localizedFormat("dudarEzedu.modelMissing.vocal", {manifest.modelID});
    return localizedFormat("dudarEzedu.modelMissing.other", {manifest.architectureFamily, manifest.modelID});
}

}  // namespace

std::optional<std::string> missingWeightsAdvice(const DudarEzeduModelManifest& manifest,
                                                const std::optional<fs::path>& found, const fs::path& weights) {
    // A model with a download address needs no advice even when its file is missing, because the
    // program can fetch it.
    if (found || manifest.downloadURL) return std::nullopt;
    return localizedFormat("dudarEzedu.modelMissing.message",
                           {weightFileName(manifest.modelID), weights.string(), expectedModelText(manifest)});
}

std::string unreadableWeightsAdvice(const DudarEzeduModelManifest& manifest, const fs::path& file,
                                    const std::string& reason) {
    return localizedFormat("dudarEzedu.modelDamaged.message",
                           {file.filename().string(), file.parent_path().string(), expectedModelText(manifest), reason});
}

fs::path weightsDirectory() {
    const fs::path folder = TarvelloTestEnvironment::applicationSupportDirectory() / "DudarEzeduModels";
    // The error is dropped here; a folder that could not be created shows up when a file is opened
    // in it.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

fs::path shippedDirectory() { return Bundle::resourceDirectory() / "DudarEzeduModels"; }

bool isShipped(const fs::path& file, const fs::path& shipped) {
    // Compares normalized path text without touching the disk, so the file need not exist and
    // symbolic links are not resolved.
    return file.parent_path().lexically_normal() == shipped.lexically_normal();
}

std::optional<fs::path> localWeightsURL(const DudarEzeduModelManifest& manifest, const fs::path& weights,
                                        const fs::path& shipped) {
    std::error_code error;
    const fs::path bundled = shipped / weightFileName(manifest.modelID);
    // With an error code, a missing or unreadable path gives false instead of throwing, so the
    // search moves on to the downloaded file.
    if (fs::is_regular_file(bundled, error)) return bundled;
    const fs::path downloaded = weights / weightFileName(manifest.modelID);
    if (fs::is_regular_file(downloaded, error)) return downloaded;
    return std::nullopt;
}

void sweepAbandonedPartials(const std::string& modelID, const fs::path& weights) {
    // The dot after the full file name keeps the sweep to this model: for "m" it matches
    // "m.safetensors.<flight>.partial" but not the files of "m2", nor the finished
    // "m.safetensors".
    const std::string prefix = weightFileName(modelID) + ".";
    std::error_code error;
    for (fs::directory_iterator it(weights, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !name.ends_with(partialSuffix)) continue;
        // O_NOFOLLOW makes the open fail on a symbolic link, so such an entry is skipped and not
        // removed.
        const int fd = ::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        UniqueFd owned(fd);
        // A live download holds its partial file locked for as long as it runs.
        if (!lockDescriptor(fd, LockKind::exclusive)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

fs::path download(const DudarEzeduModelManifest& manifest, const std::string& url, const std::string& flightID,
                  const std::function<void(double)>& progress, std::stop_token stop, const fs::path& weights) {
    const bool testHost = currentProcessIsTestHost();
    // A test host may use only file and loopback addresses. This runs before anything is written
    // or swept.
    if (!isFileURL(url) && (testHost ? !isLoopbackHTTPURL(url) : !isDownloadableURL(url)))
        throw unavailable(testHost ? "Network downloads are disabled in the isolated test host"
                                   : "refused address: " + url);
    // The flight ID becomes part of the partial file's name, so its form is checked before the
    // path is built.
    if (!isUUIDString(flightID)) throw unavailable("invalid download identity");
    const fs::path destination = weights / weightFileName(manifest.modelID);
    const fs::path partial = weights / (weightFileName(manifest.modelID) + "." + flightID + std::string(partialSuffix));
    Logger("processing").info("Dudar Ezedu: lade Modell " + manifest.modelID + " (" +
                              std::to_string(manifest.weightByteCount / 1048576) + " MB)");
    sweepAbandonedPartials(manifest.modelID, weights);

    // Removes the partial file on each way out of this function. After the final rename the name
    // no longer exists and the removal does nothing. It is declared before fd and so destroyed
    // after it, which means the descriptor is closed first.
    struct PartialGuard {
        const fs::path& path;
        ~PartialGuard() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } guard{partial};

    UniqueFd fd;
    try {
        fd = createExclusive(partial, 0600);
    } catch (const std::system_error& e) {
        throw unavailable(e.code().message());
    }
    if (!lockDescriptor(fd.get(), LockKind::exclusive)) throw unavailable("the partial file is in use");
    // A byte count below 1 means the manifest gives no size, which turns the length check off.
    const std::int64_t limit = manifest.weightByteCount >= 1 ? manifest.weightByteCount : 0;
    ProgressThinning thinning(progress);
    try {
        if (isFileURL(url)) {
            copyLocalFile(filePath(url), fd.get(), limit, thinning, stop);
        } else {
            HTTPDownloadOptions options;
            options.maximumBytes = limit;
            if (testHost) options.allowURL = isLoopbackHTTPURL;
            httpDownload(url, fd.get(), options, [&](std::int64_t b, std::int64_t e) { thinning.received(b, e); }, stop);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on incomplete content.
        syncFile(fd.get());
    } catch (const DudarEzeduError&) {
        throw;
    } catch (const CancellationError&) {
        throw DudarEzeduError::cancelled();
    } catch (const std::exception& e) {
        throw unavailable(e.what());
    }
    // Covers sources of unknown size, for which thinning reports nothing; with a known size 1.0
    // can arrive twice. It marks the end of the transfer, not success, since the digest check can
    // still fail.
    if (progress) progress(1.0);
    throwIfCancelled(stop);
    // Hashes the file as it lies on disk, so errors in writing are caught as well as errors in
    // transfer.
    const std::string actual = DudarEzeduValidator::sha256Hex(partial, stop);
    if (actual != manifest.weightSHA256)
        throw DudarEzeduError::modelHashMismatch(manifest.modelID, manifest.weightSHA256, actual);
    throwIfCancelled(stop);
    // Renamed over the old file: a failed rename keeps it.
    fs::rename(partial, destination);
    // Makes the rename itself durable, since a file's new name is stored in its folder.
    syncDirectory(weights);
    return destination;
}

}  // namespace tarvello::DudarEzeduWeights
