#include "Tarvello/Jobs/Manager/MediaRecoveryResolution.h"

#include "Platform/Errors/Cancellation.h"

namespace fs = std::filesystem;

namespace tarvello {

std::set<fs::path> ResolvedMediaRecovery::inputURLs() const {
    std::set<fs::path> urls(tracks.begin(), tracks.end());
    if (video) urls.insert(*video);
    if (audio) urls.insert(*audio);
    return urls;
}

RecoverySourceResolver storedSourceResolver() {
    return [](const JobRecoverySource& source) { return source.resolve(); };
}

std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed == "/") return trimmed;
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

ResolvedMediaRecovery resolveMediaRecovery(const JobRecoveryDescriptor& descriptor, const std::function<bool()>& isCancelled,
                                           const RecoverySourceResolver& resolve) {
    std::vector<std::shared_ptr<SecurityScopedAccess>> started;
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto one = [&](const JobRecoverySource& source) {
        if (cancelled()) throw CancellationError();
        auto resolved = resolve(source);
        if (resolved && resolved->access) started.push_back(resolved->access);
        // Cancellation wins over a missing file.
        if (cancelled()) throw CancellationError();
        if (!resolved) throw MediaRecoveryResolutionFailure(lastPathComponent(source.path));
        return resolved->url;
    };
    try {
        ResolvedMediaRecovery resolution;
        if (descriptor.sourceVideo) resolution.video = one(*descriptor.sourceVideo);
        if (descriptor.sourceAudio) resolution.audio = one(*descriptor.sourceAudio);
        for (const auto& track : descriptor.additionalTracks) resolution.tracks.push_back(one(track));
        if (cancelled()) throw CancellationError();
        resolution.scopes = std::make_shared<RecoveryScopeOwner>(std::move(started));
        return resolution;
    } catch (...) {
        // Nothing this call opened stays open once its error leaves.
        for (const auto& access : started) access->stop();
        throw;
    }
}

}  // namespace tarvello
