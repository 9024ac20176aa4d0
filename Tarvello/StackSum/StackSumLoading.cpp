/*
 * Turns source files, or a main track in memory plus files, into one stack of equal rate and
 * channel count. Control runs from the pre-stage, which may leave temporary work files, through
 * concurrent decoding to concurrent conforming. Order is kept throughout because each result is
 * stored under its source's index. Work files are removed on both success and failure, and
 * replaced samples are added up across folding and decoding.
 */
#include "Tarvello/StackSum/StackSumLoading.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "Platform/System/SystemInfo.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello::StackSumRenderer {

namespace {
// Runs the pre-stage over the sources in order, collecting the work files to
// remove; on a failure the files collected so far are removed before it is rethrown.
// `folded` counts the samples the folds replaced.
std::vector<std::filesystem::path> preStage(const std::vector<std::filesystem::path>& sources,
                                            std::vector<std::filesystem::path>& workFiles, std::stop_token stop,
                                            std::int64_t& folded) {
    std::vector<std::filesystem::path> toDecode;
    for (const auto& source : sources) {
        try {
            const MehrkanalVorstufe::Ergebnis result =
                MehrkanalVorstufe::prepare(source, DownmixEinstellungen::standard(), stop);
            // The temporary path is recorded before the next source is touched, so a later failure
            // still finds it in the list.
            if (result.temporaer) workFiles.push_back(*result.temporaer);
            if (result.bericht) folded += result.bericht->nichtEndlichErsetzt;
            toDecode.push_back(result.url);
        } catch (...) {
            // Cleanup has to happen here: when this throws, the callers never reach
            // decodeAndConform, which otherwise does the removing.
            removeTemporaryFiles(workFiles);
            throw;
        }
    }
    return toDecode;
}

// Tracks already in `decoded` stay ahead of those read from `files`, which is how a main track
// held in memory keeps first place.
PreparedStack decodeAndConform(std::vector<DecodedTrack> decoded, const std::vector<std::filesystem::path>& files,
                               bool firstIsMain, const std::vector<std::filesystem::path>& workFiles,
                               std::int64_t folded) {
    try {
        std::vector<std::pair<std::filesystem::path, bool>> list;
        // At most the first file is marked as main; with firstIsMain false none is, as the main
        // track is then in `decoded`.
        for (std::size_t i = 0; i < files.size(); ++i) list.emplace_back(files[i], firstIsMain && i == 0);
        std::vector<DecodedTrack> read =
            concurrentMap(list, [](const auto& item) { return decode(item.first, item.second); });
        for (DecodedTrack& track : read) decoded.push_back(std::move(track));
        PreparedStack stack = conformStack(std::move(decoded));
        stack.nichtEndlichErsetzt += folded;
        removeTemporaryFiles(workFiles);
        return stack;
    } catch (...) {
        removeTemporaryFiles(workFiles);
        throw;
    }
}
}  // namespace

// The division rounds down: 8 to 11 processors give 2, 12 to 15 give 3.
std::size_t concurrencyLimit(std::int64_t activeProcessors) {
    if (activeProcessors < 8) return 2;
    if (activeProcessors < 16) return std::size_t(activeProcessors / 4);
    return 4;
}

std::int64_t activeProcessorCount() { return systemInfo()->activeProcessorCount(); }

void forEachConcurrently(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorLock;
    auto worker = [&] {
        // fetch_add hands each index to exactly one worker. The failure flag is read first, so no
        // new index is taken once a failure is flagged, while calls already running finish.
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(errorLock);
                // Workers can fail at the same time; the lock lets the first one store its error,
                // and later errors are dropped.
                if (!firstError) firstError = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::jthread> workers;
    // The calling thread is a worker too, so one thread fewer is started: 5 items with a limit of
    // 2 start one. A limit of 0 counts as 1 and runs everything on the caller.
    for (std::size_t w = 1; w < std::min(count, std::max<std::size_t>(limit, 1)); ++w) workers.emplace_back(worker);
    worker();
    // Clearing joins the threads. This must come before firstError is read without the lock, and
    // before the locals the workers refer to go away.
    workers.clear();
    if (firstError) std::rethrow_exception(firstError);
}

PreparedStack conformStack(std::vector<DecodedTrack> tracks) {
    for (const DecodedTrack& track : tracks)
        if (track.channels > 2) throw StackSumConformError::unsupportedChannelCount(track.channels);
    // The first track flagged as main sets the rate; without one the rate stays 0.
    const auto main = std::find_if(tracks.begin(), tracks.end(), [](const DecodedTrack& t) { return t.isMainTrack; });
    PreparedStack stack;
    stack.sampleRate = main == tracks.end() ? 0 : main->sampleRate;
    stack.channels = outputChannelCount(tracks);
    for (const DecodedTrack& track : tracks) stack.nichtEndlichErsetzt += track.nichtEndlichErsetzt;
    // Each decoded track is handed over, so one that fits already is not copied.
    std::vector<std::optional<StackTrack>> slots(tracks.size());
    // Each call touches only its own track and slot, so no lock is needed. The channel count and
    // rate are settled before this, as the tracks are moved from here on.
    forEachConcurrently(tracks.size(), concurrencyLimit(activeProcessorCount()), [&](std::size_t i) {
        slots[i].emplace(conform(std::move(tracks[i]), stack.channels, stack.sampleRate));
    });
    for (auto& slot : slots) stack.tracks.push_back(std::move(*slot));
    return stack;
}

PreparedStack prepareDownmixStage(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                                  std::stop_token stop) {
    std::vector<std::filesystem::path> sources{main};
    sources.insert(sources.end(), additional.begin(), additional.end());
    std::vector<std::filesystem::path> workFiles;
    std::int64_t folded = 0;
    // The pre-stage fills workFiles and folded, so it has to finish before both are passed on.
    const std::vector<std::filesystem::path> files = preStage(sources, workFiles, stop, folded);
    return decodeAndConform({}, files, true, workFiles, folded);
}

PreparedStack prepareAdditionalStage(const DecodedTrack& main, const std::vector<std::filesystem::path>& additional,
                                     std::stop_token stop) {
    std::vector<std::filesystem::path> workFiles;
    std::int64_t folded = 0;
    const std::vector<std::filesystem::path> files = preStage(additional, workFiles, stop, folded);
    // The caller's track is copied and flagged as main whatever its flag said, since conformStack
    // looks for that flag to choose the rate.
    DecodedTrack mainTrack = main;
    mainTrack.isMainTrack = true;
    return decodeAndConform({std::move(mainTrack)}, files, false, workFiles, folded);
}

void removeTemporaryFiles(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        // With an error code, remove reports a file that cannot be deleted without throwing, so a
        // cleanup inside a catch block does not replace the error being rethrown.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

}  // namespace tarvello::StackSumRenderer
