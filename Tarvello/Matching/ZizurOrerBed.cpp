/*
 * Fits a piece of music under a picture and returns the rendered bed. The prepare function
 * measures the picture's play length, then starts two background detectors while the music is
 * analysed on the calling thread. Their results set the window the music must fill and the cuts
 * the plan may use, so the plan is made only after both detectors have been collected. Rendering
 * follows, into a temporary wav path, and the finished bed carries either samples in memory or
 * that file.
 */
#include "Tarvello/Matching/ZizurOrerBed.h"

#include <future>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieTimeLine.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Matching/ActiveRangeCoordinator.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"

namespace tarvello {

namespace {

void removeBedFile(const std::filesystem::path& url) {
    const bool keep = false;
    removeTemporaryOutput(url, keep);
}

// The picture detectors run beside the music analysis; they never fail, and
// every way out of the fitting waits for them.
struct PictureProbes {
    std::stop_source stop;
    // Declared after stop on purpose: a caller that has already requested a stop runs this
    // callback during construction, so the source it touches must exist by then.
    std::stop_callback<std::function<void()>> link;
    std::future<std::optional<ActiveRangeCoordinator::Range>> range;
    std::future<std::vector<double>> cuts;

    PictureProbes(const std::filesystem::path& picture, bool precise, std::stop_token caller,
                  const ZizurOrerBed::Options& options)
        : link(caller, std::function<void()>([this] { stop.request_stop(); })) {
        const std::stop_token token = stop.get_token();
        // Both tasks own copies of what they use and turn every exception into an empty result, so
        // get() on either future does not rethrow a detector failure.
        range = std::async(std::launch::async, [picture, token, lease = options.duplicateLease] {
            try {
                return ActiveRangeCoordinator::shared().activeRange(picture, 2.0, token, lease);
            } catch (...) {
                return std::optional<ActiveRangeCoordinator::Range>();
            }
        });
        cuts = std::async(std::launch::async, [picture, token, precise, lease = options.duplicateLease] {
            if (!precise) return std::vector<double>();
            try {
                ShotChangeDetector::Options detection;
                detection.duplicateLease = lease;
                return ShotChangeDetector::detectCuts(picture, token, detection);
            } catch (...) {
                return std::vector<double>();
            }
        });
    }
    ~PictureProbes() {
        // After a normal run get() has left both futures invalid and nothing is waited for. When
        // the analysis or the planning throws, this stops the detectors early and waits for them
        // to finish.
        stop.request_stop();
        if (range.valid()) range.wait();
        if (cuts.valid()) cuts.wait();
    }
};

}  // namespace

// For a 30 s picture with 1.5 s of black head and 2 s of black tail, the target is 26.5 s, the
// lead-in 1.5 s and applied is true. If either value is absent, the whole length is used.
ZizurOrerBed::ActiveWindow ZizurOrerBed::activeWindow(double videoDuration, std::optional<double> blackHead,
                                                     std::optional<double> blackTail) {
    ActiveWindow window{videoDuration, 0, false};
    if (!blackHead || !blackTail) return window;
    const double a = *blackHead, b = *blackTail;
    const double active = videoDuration - b - a;
    // A picture that is almost all black keeps the music over its whole length.
    if (active < 1) return window;
    // Black of a millisecond or less at both ends does not count as applied.
    return {active, a, a > 0.001 || videoDuration - b < videoDuration - 0.001};
}

std::vector<double> ZizurOrerBed::activeCuts(const std::vector<double>& cuts, double leadIn, double target) {
    std::vector<double> kept;
    for (double t : cuts) {
        // With a lead-in of 1.5 s and a target of 26.5 s, a cut at 10 s becomes 8.5 s and stays,
        // while cuts at 1.52 s and 28 s fall on the edges and are dropped.
        const double fromStart = t - leadIn;
        if (fromStart > 0.05 && fromStart < target - 0.05) kept.push_back(fromStart);
    }
    return kept;
}

ZizurOrerBed ZizurOrerBed::prepare(const std::filesystem::path& picture, const std::filesystem::path& music,
                                   ZizurOrerQuality quality, const std::function<void(double)>& progress,
                                   std::stop_token stop, const Options& options) {
    const MediaAsset asset = MediaAsset::probe(picture, stop);
    const MediaTrack* video = asset.firstTrack(TrackKind::video);
    if (!video) throw ZizurOrerError::noVideoTrack();
    // The bed lasts as the movie plays, from its start, however its streams are timed.
    const double movieEnd = movieTimeLine(asset.tracks, theFirstSoundTrack).end;
    // The container's duration, then the video track's own, stand in when the time line yields no
    // positive end.
    const double videoDuration =
        movieEnd > 0 ? movieEnd : asset.durationSeconds.value_or(video->durationSeconds.value_or(0));
    const bool precise = quality == ZizurOrerQuality::precise;

    std::optional<ZizurOrerPlan> plan;
    double target = videoDuration;
    double leadIn = 0;
    bool activeRangeApplied = false;
    {
        // This scope ends the detectors' lifetime before rendering starts.
        PictureProbes probes(picture, precise, stop, options);
        const ZizurOrerAnalysis analysis = ZizurOrerAnalyzer::analyze(music, precise, 0.75, progress, stop);
        const auto range = probes.range.get();
        const ActiveWindow window =
            range ? activeWindow(videoDuration, range->leadInSeconds, range->leadOutSeconds)
                  : activeWindow(videoDuration, std::nullopt, std::nullopt);
        target = window.target;
        leadIn = window.leadIn;
        activeRangeApplied = window.applied;
        // The plan sees the active window as its whole length, so cuts and target both count from
        // the lead-in.
        plan = ZizurOrerPlan::make(analysis, quality, activeCuts(probes.cuts.get(), leadIn, target), target);
    }

    const auto output = TarvelloTemporaryWorkspace::directory() / ("ZizurOrerBed-" + makeUUIDString() + ".wav");
    ZizurOrerRenderer::MusicBedProduct product;
    try {
        product = ZizurOrerRenderer::renderBed(
            [&](const ZizurOrerRenderer::IsCancelled& isCancelled) {
                return ZizurOrerRenderer::renderMusicBed(
                    music, *plan, output, videoDuration, leadIn, target, isCancelled,
                    [&progress](double f) {
                        if (progress) progress(0.75 + 0.25 * f);
                    },
                    options.limits);
            },
            stop);
    } catch (...) {
        // The render may have left a partial file behind; it goes before the error travels on.
        removeBedFile(output);
        throw;
    }
    if (product.frames < 1) {
        removeBedFile(output);
        throw ZizurOrerError::renderFailed(localized("error.zizurOrer.noMusicSamplesWritten"));
    }
    ZizurOrerBed bed;
    bed.videoDuration = videoDuration;
    bed.activeRangeApplied = activeRangeApplied;
    bed.plan = std::move(*plan);
    bed.sampleRate = product.sampleRate;
    bed.channels = product.channels;
    bed.samples = std::move(product.samples);
    // Exactly one of samples and url is set, so a caller has a file to delete only when url holds
    // a value.
    if (bed.samples) removeBedFile(output);
    else bed.url = output;
    return bed;
}

}  // namespace tarvello
