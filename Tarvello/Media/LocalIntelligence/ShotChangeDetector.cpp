/*
 * Turns a movie into a list of cut times in two stages: its properties are loaded under a
 * time-out, then a scan is queued on a media lane while the calling thread waits on a shared box.
 * The scan reduces each decoded frame to a sparse luma vector, keeps the mean difference to the
 * frame before, and picks cuts only once reading has ended. A cancel flag shared by caller and
 * scan ends the wait early. Failures on the way become an empty list or an empty optional.
 */
#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/FrameReader.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieTimeLine.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/LocalIntelligence/RacedLoad.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarvello::ShotChangeDetector {

namespace {

constexpr int scanWidth = 160;

std::optional<Kontext> loadShotKontext(const std::filesystem::path& url, std::stop_token stop) {
    const ffmpeg::SilentLibraryLog silent;  // the detector never logs
    std::shared_ptr<const MovieFile> asset = MovieFile::open(url, std::move(stop));
    const auto videos = asset->tracksOf(TrackKind::video);
    if (videos.empty()) return std::nullopt;
    const MediaTrack& track = *videos.front();
    Kontext kontext;
    kontext.asset = asset;
    kontext.track = track.index;
    const MovieTimeLine line = movieTimeLine(asset->tracks(), theFirstSoundTrack);
    kontext.origin = line.originTime();
    const double duration = line.end > 0 ? line.end : asset->duration().seconds();
    // An infinite, NaN or negative length becomes 0, which detectCuts turns down before it queues
    // a scan.
    kontext.duration = std::isfinite(duration) && duration > 0 ? duration : 0;
    const int width = track.displayWidth > 0 ? track.displayWidth : track.width;
    const int height = track.displayHeight > 0 ? track.displayHeight : track.height;
    if (width > 0 && height > 0) kontext.naturalSize = Size{double(width), double(height)};
    return kontext;
}

}  // namespace

void ShotCancelFlag::cancel(CutsBox& box) {
    {
        // The lock ends before request_stop, which runs stop callbacks on this thread; one that
        // asked isCancelled would otherwise block on the same mutex.
        std::lock_guard lock(lock_);
        cancelled_ = true;
    }
    source_.request_stop();
    // Answers the waiter even if the scan never runs. A running scan still delivers its own list
    // later, so the box has to accept a second delivery.
    box.liefere({});
}

bool ShotCancelFlag::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

std::optional<Kontext> makeKontext(const std::filesystem::path& url, std::stop_token stop, const Options& options) {
    if (stop.stop_requested()) return std::nullopt;
    std::function<std::optional<Kontext>(const std::filesystem::path&, std::stop_token)> load = loadShotKontext;
    if (options.loader) load = options.loader;
    return racedLoad<Kontext>(url, std::move(stop), options.loadTimeout,
                              options.duplicateLease ? options.duplicateLease() : nullptr, std::move(load));
}

std::vector<float> lumaFeatures(const Picture& picture) {
    std::vector<float> luma;
    if (!picture.base || picture.width <= 0 || picture.height <= 0) return luma;
    // Rounds up because row 0 and column 0 count: a 5 × 3 picture gives 3 × 2 = 6 values.
    luma.reserve(std::size_t((picture.width + 1) / 2) * std::size_t((picture.height + 1) / 2));
    for (int y = 0; y < picture.height; y += 2) {
        const std::uint8_t* row = picture.base + std::ptrdiff_t(y) * picture.bytesPerRow;
        for (int x = 0; x < picture.width; x += 2) {
            const std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
            // Bytes lie as blue, green, red, alpha. The weights add up to 1, so luma stays within
            // 0 to 255.
            luma.push_back(float(p[0]) * 0.114f + float(p[1]) * 0.587f + float(p[2]) * 0.299f);
        }
    }
    return luma;
}

// Expects differences in time order. A cut must clear a threshold drawn from up to twelve earlier
// differences, exceed 1.6 times each neighbour, and lie at least 0.25 seconds after the last
// accepted cut.
std::vector<double> pickCuts(const std::vector<FrameDifference>& differences) {
    std::vector<double> cuts;
    const std::size_t n = differences.size();
    if (n < 3) return cuts;
    std::deque<double> recent;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = differences[i].difference;
        if (i >= 1) {
            std::vector<double> sorted(recent.begin(), recent.end());
            std::sort(sorted.begin(), sorted.end());
            // With an even count this is the upper middle value: of twelve, the seventh smallest.
            const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
            const double threshold = 3 * median + 0.02;
            // In effect the bar is the threshold, but at least 0.08. A median of 0.01 gives 0.05,
            // so 0.08 applies; a median of 0.04 gives 0.14.
            const bool standsOut = threshold >= 0.08 ? e > threshold : e > 0.08;
            // A one-frame flash makes two similar differences in a row, say 0.5 and 0.5, and
            // neither passes. The last difference has no successor, so there it need only be above
            // zero.
            const bool peak = e > 1.6 * differences[i - 1].difference &&
                              (i + 1 < n ? e > 1.6 * differences[i + 1].difference : e > 0);
            if (standsOut && peak && (cuts.empty() || differences[i].time - cuts.back() >= 0.25))
                cuts.push_back(differences[i].time);
        }
        // The current difference joins the window after its own test, so a cut does not raise the
        // bar it is measured against.
        if (recent.size() == 12) recent.pop_front();
        recent.push_back(e);
    }
    return cuts;
}

void scanFrames(const Kontext& kontext, CutsBox& box, const ShotCancelFlag& cancel) {
    const ffmpeg::SilentLibraryLog silent;
    if (!kontext.asset) {
        box.liefere({});
        return;
    }
    FrameReader::Settings settings{fourCharacterCode("BGRA"), {}, {}};
    settings.quietDecoder = true;
    const ScanSize size =
        kontext.naturalSize ? scanSizeOf(kontext.naturalSize->width, kontext.naturalSize->height, scanWidth) : ScanSize{};
    const int width = size.width;
    const int height = size.height;
    if (size.scaled) {
        settings.width = width;
        settings.height = height;
    }
    FrameReader::Composition composition;
    composition.renderWidth = width;
    composition.renderHeight = height;
    composition.keepsSourceTiming = true;
    composition.origin = kontext.origin;
    MovieReader reader(*kontext.asset, cancel.token());
    auto output = MovieReader::videoCompositionOutput(kontext.track, settings, composition);
    output->alwaysCopiesSampleData = false;
    if (width < 1 || height < 1 || !reader.canAdd(*output)) {
        box.liefere({});
        return;
    }
    reader.add(output);
    if (!reader.startReading()) {
        box.liefere({});
        return;
    }
    std::vector<float> previous;
    std::vector<FrameDifference> differences;
    while (auto sample = output->copyNextSampleBuffer()) {
        // Checked once per frame, so a cancelled scan stops before it computes another difference.
        if (cancel.isCancelled()) {
            box.liefere({});
            reader.cancelReading();
            return;
        }
        const AVFrame* frame = sample->frame();
        // The previous luma is kept, so the next difference spans the skipped frame.
        if (!frame) continue;
        const double time = sample->presentationTime.valid ? sample->presentationTime.seconds() : 0;
        std::vector<float> luma = lumaFeatures({frame->data[0], frame->width, frame->height, frame->linesize[0]});
        if (!previous.empty()) {
            if (previous.size() != luma.size()) {
                // Vectors of unlike length cannot be compared. A zero entry keeps the list in step
                // with the frames, and comparison resumes with the next frame.
                differences.push_back({time, 0});
            } else {
                float sum = 0;
                for (std::size_t i = 0; i < luma.size(); ++i) sum += std::fabs(luma[i] - previous[i]);
                // Mean absolute change scaled to 0…1: an average step of 51 luma levels gives 0.2.
                differences.push_back({time, double(sum) / double(luma.size()) / 255.0});
            }
        }
        previous = std::move(luma);
    }
    // A read error ends the frames like their end: the cuts so far stand.
    box.liefere(pickCuts(differences));
    reader.cancelReading();
}

std::vector<double> detectCuts(const std::filesystem::path& url, std::stop_token stop, const Options& options) {
    if (stop.stop_requested()) return {};
    const auto kontext = makeKontext(url, stop, options);
    // Written as a negation so that a NaN duration from a custom loader is refused too. Exactly
    // 600 seconds is still accepted.
    if (!kontext || !(kontext->duration > 0) || kontext->duration > longestMovie) return {};
    auto flag = std::make_shared<ShotCancelFlag>();
    auto box = std::make_shared<CutsBox>();
    std::shared_ptr<void> lease = options.duplicateLease ? options.duplicateLease() : nullptr;
    MediaIO::Pool& pool = options.pool ? *options.pool : MediaIO::pool();
    // Copied because the queued work may outlive the caller's options.
    auto onStart = options.onScanStart;
    // The scan owns what it reads, so a caller that leaves at once leaves nothing dangling.
    runOnMediaIOLaneAsync(pool, flag->token(), [kontext = *kontext, box, flag, lease, onStart]() mutable {
        if (onStart) onStart();
        try {
            scanFrames(kontext, *box, *flag);
        } catch (...) {
            // The caller blocks on the box, so a scan that throws must still answer it.
            box->liefere({});
        }
        lease.reset();
    });
    std::vector<double> cuts;
    {
        // Only the cancel flag stops the lane's work before it runs, and it answers the box itself.
        std::stop_callback onStop(stop, [&] { flag->cancel(*box); });
        // The callback is registered before the wait. If stop was already requested, it runs
        // during registration and the box is answered by then. Its destructor waits for a callback
        // running on another thread, so the captured references stay valid.
        cuts = box->wert();
    }
    return cuts;
}

std::vector<double> cutTimes(const std::filesystem::path& url, std::stop_token stop, const Options& options) {
    return detectCuts(url, std::move(stop), options);
}

}  // namespace tarvello::ShotChangeDetector
