/*
 * Starts conversions of the waiting videos and carries them up to the job queue. startVideoJobs
 * reserves the files and hands over to runVideoStart, which waits for media admission and then
 * lets startVideoConversions measure each picture, plan its output name and enqueue the jobs.
 * Measuring and naming run on worker lanes, while the workspace state is changed between the
 * waits. After a wait the owner, the session and the list of videos may have changed, so they are
 * tested again before use.
 */
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"

namespace tarvello {

namespace {

using Path = std::filesystem::path;
using PathSet = std::set<Path>;

const Logger& processingLog() {
    static const Logger log("processing");
    return log;
}

// A raster side as a whole number; what is not finite counts as nothing.
long long wholeSide(double side) {
    if (!std::isfinite(side)) return 0;
    return std::llround(std::clamp(side, -1e9, 1e9));
}

// A codec bound to MOV or MXF decides the extension by itself. Otherwise MP4 and M4V sources keep
// theirs in lower case and the rest become MOV: "clip.MP4" gives "mp4", "clip.mkv" gives "mov".
std::string conversionExtension(const Path& source, VideoConversionPlan::Codec codec) {
    if (VideoConversionPlan::needsMOVOrMXF(codec)) return codec == VideoConversionPlan::Codec::dnxhdMXF ? "mxf" : "mov";
    const std::string extension = DroppedMedia::lowercasedExtension(source);
    return extension == "mp4" || extension == "m4v" ? extension : "mov";
}

// The shape of a file's picture, measured on a media I/O lane: MXF through
// the DNx probe, everything else from its first picture track.
std::optional<MediaTrack> measurePicture(const Path& url, std::stop_token stop) {
    if (DroppedMedia::lowercasedExtension(url) == "mxf") {
        const auto probe = DNxMediaSource::probe(url, stop);
        if (!probe) {
            processingLog().debug("TARVELLO-MXF: enqueue probe FAILED — " + logPrivate(url.filename().string()));
            return std::nullopt;
        }
        processingLog().debug("TARVELLO-MXF: enqueue OK " + std::to_string(probe->width) + "x" +
                              std::to_string(probe->height) + " — " + logPrivate(url.filename().string()));
        MediaTrack shape;
        shape.width = shape.displayWidth = probe->width;
        shape.height = shape.displayHeight = probe->height;
        // The probe supplies the raster alone; the pixel aspect keeps its default unless the file
        // states one.
        if (const auto aspect = statedPixelAspect(url)) std::tie(shape.pixelAspectNum, shape.pixelAspectDen) = *aspect;
        return shape;
    }
    try {
        const MediaAsset asset = MediaAsset::probe(url, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::video);
        if (!track) return std::nullopt;
        return *track;
    } catch (const CancellationError&) {
        // Cancellation is passed on, so that it is not mistaken for an unreadable file.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}


}  // namespace

// ---- Video start

bool AppState::isVideoInWorkspace(const Path& url) const {
    if (referenceVideo() && referenceVideo()->url() == url) return true;
    return std::any_of(extraVideos().begin(), extraVideos().end(), [&](const MediaFile& file) { return file.url() == url; });
}

// Does nothing when no video is waiting. The folder check comes before any reservation, so a
// refused start leaves nothing to undo, and its retry collects the waiting videos afresh.
void AppState::startVideoJobs(VideoConversionPlan plan) {
    const std::vector<Path> urls = pendingVideoURLs();
    if (urls.empty()) return;
    QPointer<AppState> self(this);
    const OutputFolderCheck check = checkOutputFolderAvailable([self, plan] {
        if (self) self->startVideoJobs(plan);
    });
    if (!check.mayProceed) return;
    // The naming options are taken once here, so all files of this start are named alike even if
    // the settings change meanwhile.
    OutputPlanner::NameOptions options = OutputPlanner::NameOptions::current();
    auto lease = jobManager().inputReaders()->acquireLease(PathSet(urls.begin(), urls.end()));
    // From here on isVideoBusy reports these files, which keeps a second start from picking them
    // up. finishVideoStart takes the reservation back.
    videoStartreservierungen.modify([&](PathSet& reserved) { reserved.insert(urls.begin(), urls.end()); });
    beginCheckingFiles();
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    runVideoStart(self, std::move(lease), sessionID(), urls, std::move(plan), check.folder, std::move(options), task);
}

// Parameters are taken by value because the coroutine outlives the call that started it. The lease
// is held until the conversions have been handed over.
QCoro::Task<> AppState::runVideoStart(QPointer<AppState> owner, std::shared_ptr<InputReadRegistry::Lease> lease,
                                      QUuid session, std::vector<Path> urls, VideoConversionPlan plan,
                                      std::optional<Path> outputFolder, OutputPlanner::NameOptions options,
                                      TaskHandlePtr task) {
    SessionTaskEnd end{task};
    if (!owner) {
        lease->release();
        co_return;
    }
    // A new session or a cancelled task skips the conversions but still reaches the cleanup below.
    if (owner->sessionID() == session && !task->isCancelled()) {
        std::vector<Path> present;
        // Videos removed from the workspace since the start are neither admitted nor converted.
        for (const Path& url : urls)
            if (owner->isVideoInWorkspace(url)) present.push_back(url);
        if (!present.empty()) {
            const std::stop_token stop = task->stopToken();
            auto admitting = owner->jobManager().withMediaAdmission(
                PathSet(present.begin(), present.end()),
                [owner, present, session, plan, outputFolder, options, stop](std::function<bool()> mayContinue) {
                    return owner->startVideoConversions(std::move(mayContinue), present, session, plan, outputFolder,
                                                        options, stop);
                },
                stop);
            co_await std::move(admitting);
        }
    }
    if (owner) owner->finishVideoStart(session, urls);
    lease->release();
}

// Counterpart of the reservation and beginCheckingFiles in startVideoJobs. Reservations are
// touched only in the same session, since a later one may have reserved the same paths for itself;
// the checking state is ended in either case.
void AppState::finishVideoStart(QUuid session, const std::vector<Path>& urls) {
    if (sessionID() == session)
        videoStartreservierungen.modify([&](PathSet& reserved) {
            for (const Path& url : urls) reserved.erase(url);
        });
    endCheckingFiles();
}

// ---- Video conversions

QCoro::Task<AppState::PathSet> AppState::startVideoConversions(std::function<bool()> mayContinue,
                                                              std::vector<Path> pending, QUuid session,
                                                              VideoConversionPlan plan,
                                                              std::optional<Path> outputFolder,
                                                              OutputPlanner::NameOptions options, std::stop_token stop) {
    QPointer<AppState> self(this);
    // To be asked again after a wait. The self test has to come first, because the session is read
    // through it.
    const auto mayGoOn = [&] {
        return self && self->sessionID() == session && !stop.stop_requested() && (!mayContinue || mayContinue());
    };

    std::vector<std::pair<Path, Path>> items;
    for (const Path& url : pending) {
        if (!mayGoOn()) co_return PathSet{};
        std::optional<MediaTrack> source;
        try {
            // The lane gets copies of the path and the stop token, so the work does not depend on
            // this object staying alive.
            auto measuring = AsyncBridge::onLane(stop, [url, stop] { return measurePicture(url, stop); });
            source = co_await measuring;
        } catch (...) {
            if (DroppedMedia::lowercasedExtension(url) == "mxf")
                processingLog().debug("TARVELLO-MXF: enqueue probe FAILED — " + logPrivate(url.filename().string()));
        }
        // A picture that could not be measured is passed over, and the others go on.
        if (!source) continue;
        const VideoConversionPlan::Size target = plan.outputSize(*source);
        try {
            // Captures no this: the name is planned from copies alone, so
            // planVideoConversionOutput must not need an AppState instance.
            auto planning = AsyncBridge::onLane(stop, [url, plan, outputFolder, options, target] {
                return planVideoConversionOutput(url, plan, outputFolder, options, target.width, target.height);
            });
            items.emplace_back(url, co_await planning);
        } catch (...) {
            // The wait for a lane was given up: this picture is passed over.
        }
    }

    if (!mayGoOn()) co_return PathSet{};
    // Videos may have been removed while the others were measured.
    std::erase_if(items, [&](const auto& item) { return !self->isVideoInWorkspace(item.first); });
    processingLog().debug("TARVELLO-MXF: startVideoConversions items=" + std::to_string(items.size()) +
                          " von pending=" + std::to_string(pending.size()));
    PathSet submitted;
    // Collected before items is moved into the job manager below; afterwards the list can no
    // longer be read.
    for (const auto& item : items) submitted.insert(item.first);
    // Marked before the wait, so that pendingVideoURLs does not offer these files again while they
    // are being enqueued.
    if (!submitted.empty())
        self->processedVideoURLs.modify([&](PathSet& processed) { processed.insert(submitted.begin(), submitted.end()); });

    // Lets the job manager ask later which sources still count. A destroyed owner or a changed
    // session gives an empty set, so none of them do.
    auto stillInWorkspace = [self, session](const PathSet& sources) -> PathSet {
        if (!self || self->sessionID() != session) return {};
        PathSet kept;
        for (const Path& url : sources)
            if (self->isVideoInWorkspace(url)) kept.insert(url);
        return kept;
    };
    auto enqueueing = self->jobManager().enqueueVideoConversions(std::move(items), std::move(plan),
                                                                  std::move(stillInWorkspace), stop);
    const PathSet accepted = co_await std::move(enqueueing);
    // Refused files lose their mark and can be started again: with a and b submitted and a
    // accepted, b is pending once more. In another session the set belongs to other work and is
    // left alone.
    if (self && self->sessionID() == session) {
        PathSet refused;
        for (const Path& url : submitted)
            if (!accepted.contains(url)) refused.insert(url);
        if (!refused.empty())
            self->processedVideoURLs.modify([&](PathSet& processed) {
                for (const Path& url : refused) processed.erase(url);
            });
    }
    co_return accepted;
}

// Builds the path from the source name, a token and the extension. Without a fixed token,
// "clip.mkv" at 1280 by 720 gets the token "1280x720" and the technical part "_1280x720". Without
// an output folder the result goes next to the source.
AppState::Path AppState::planVideoConversionOutput(const Path& source, const VideoConversionPlan& plan,
                                                   const std::optional<Path>& outputFolder,
                                                   const OutputPlanner::NameOptions& options, double targetWidth,
                                                   double targetHeight) {
    const Path folder = outputFolder ? *outputFolder : source.parent_path();
    const std::string token = plan.fixedSuffixToken ? *plan.fixedSuffixToken
                                                    : std::to_string(wholeSide(targetWidth)) + "x" +
                                                          std::to_string(wholeSide(targetHeight));
    const std::string technical = "_" + token;
    const std::string base = source.stem().string();
    const std::string extension = conversionExtension(source, plan.codec);
    const std::string decorated = options.decorate(base, technical, extension);

    // The planner's context of this moment, told that a picture is named.
    OutputPlanner::PlannedOutput planned = OutputPlanner::plan(source, folder, options);
    planned.folder = folder;
    planned.name = decorated;
    planned.fileExtension = extension;
    // A reference into planned, so the assignments below change the planned output itself. The
    // audio-related fields are emptied so that no sound details enter the name of a picture.
    NameShiftContext& context = planned.context;
    context.video = base;
    context.audio = std::nullopt;
    context.loudness = std::nullopt;
    context.fileExtension = extension;
    context.sequence = std::nullopt;
    context.sourceAudio = std::nullopt;
    context.media = std::nullopt;

    const std::string named = OutputPlanner::applyNameShift(decorated, context, std::nullopt, options);
    // The technical part is handed over only when the options ask for it; otherwise an empty
    // string takes its place.
    return OutputPlanner::outputURL(planned.folder, named, extension, options.technical ? technical : std::string());
}

}  // namespace tarvello
