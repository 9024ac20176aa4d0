/*
 * Measures how long a movie stays black at its head and its tail by decoding small pictures and
 * testing a grid of their pixels. An entry function gets a Kontext from makeKontext, or takes one
 * already loaded, and passes it to scan; onTheTimeLine then adds the stretch without picture at
 * that end. scan runs scanFrames on a media I/O lane and blocks on a shared box, which is filled
 * by the frame loop, by its exception handler or by a stop. An empty optional carries failure and
 * cancellation alike from step to step.
 */
#include "Tarvello/Matching/BlackLeadInDetector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>
#include <thread>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/FrameReader.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieTimeLine.h"
#include "Tarvello/Media/LocalIntelligence/RacedLoad.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarvello::BlackLeadInDetector {

namespace {

constexpr std::int32_t timescale = 600;
constexpr int widestScan = 640;

// Rounds to the nearest tick, so 0.12 s becomes 72. NaN and infinity become 0 because llround has
// no defined result for them.
MediaTime at600(double seconds) {
    if (!std::isfinite(seconds)) return MediaTime::make(0, timescale);
    return MediaTime::make(std::llround(seconds * timescale), timescale);
}

// A rate of 1 or less, or NaN, gives one second, which also keeps zero out of the division.
double oneFrame(double frameRate) { return frameRate > 1 ? 1.0 / frameRate : 1.0; }

// Seconds to the microsecond: differences of frame times carry the rounding
// of their doubles (0.11999999999999998 for three frames of 25 fps).
double toMicroseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

double pictureEndOf(const Kontext& kontext) { return kontext.pictureEnd > 0 ? kontext.pictureEnd : kontext.duration; }

std::optional<Kontext> loadFromMedia(const std::filesystem::path& url, std::stop_token stop) {
    const ffmpeg::SilentLibraryLog silent;  // the detectors never log
    std::shared_ptr<const MovieFile> asset;
    try {
        asset = MovieFile::open(url, std::move(stop));
    } catch (...) {
        return std::nullopt;
    }
    const auto videos = asset->tracksOf(TrackKind::video);
    if (videos.empty()) return std::nullopt;
    const MediaTrack& track = *videos.front();
    Kontext kontext;
    kontext.asset = asset;
    kontext.track = track.index;
    kontext.frameRate = track.frameRate > 0 && std::isfinite(track.frameRate) ? track.frameRate : 25;
    const MovieTimeLine line = movieTimeLine(asset->tracks(), theFirstSoundTrack);
    kontext.origin = line.originTime();
    // The time line's end comes first and the file's stated duration second. A value that is not
    // finite or not positive ends up as 0, meaning unknown.
    const double duration = line.end > 0 ? line.end : asset->duration().seconds();
    kontext.duration = std::isfinite(duration) && duration > 0 ? duration : 0;
    kontext.pictureStart = std::min(line.picture, kontext.duration);
    // An end that does not lie after the start is left at 0, so pictureEndOf falls back to the
    // movie's duration.
    if (line.pictureEnd > kontext.pictureStart) kontext.pictureEnd = std::min(line.pictureEnd, kontext.duration);
    if (track.width > 0 && track.height > 0) kontext.naturalSize = Size{double(track.width), double(track.height)};
    return kontext;
}

using OutcomeBox = ErsterGewinnt<std::optional<ScanOutcome>>;

// A scan's answer on the movie's time line: the time without picture before
// it (head) or after it (tail) goes with the black frames next to it.
std::optional<Result> onTheTimeLine(const Kontext& kontext, const std::optional<ScanOutcome>& outcome, bool fromEnd) {
    // The empty stretch is added even when the scan found no black frame. With a picture starting
    // at 0.2 s, 25 fps and 3 black frames of 0.12 s, the answer is 5 + 3 = 8 frames and 0.32 s.
    // The saturation mark passes through unchanged.
    if (!outcome) return std::nullopt;
    Result result = outcome->result;
    const double empty = fromEnd ? kontext.duration - pictureEndOf(kontext) : kontext.pictureStart;
    if (std::isfinite(empty) && empty > 0) {
        const double frames = std::round(empty * kontext.frameRate);
        // The cap is applied while the value is still a double, so a huge empty stretch cannot
        // push the conversion to int out of range.
        result.blackFrames = int(std::min(double(INT_MAX / 2), frames) + result.blackFrames);
        result.seconds = toMicroseconds(result.seconds + empty);
    }
    return result;
}

}  // namespace

// The flag is set before the stop is requested: a read that the stop cuts short looks like the end
// of the frames, and scanFrames must then find the flag set. The lock is released first because
// request_stop runs stop callbacks on this thread, and one that asked isCancelled would deadlock.
void BedRenderStyleCancelFlag::cancel(OutcomeBox& box) {
    {
        std::lock_guard lock(lock_);
        cancelled_ = true;
    }
    source_.request_stop();
    box.liefere(std::nullopt);
}

bool BedRenderStyleCancelFlag::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

std::optional<Kontext> makeKontext(const std::filesystem::path& url, std::stop_token stop, const Options& options) {
    // A stop that came earlier answers here, before a lease is duplicated or a load begins.
    if (stop.stop_requested()) return std::nullopt;
    std::function<std::optional<Kontext>(const std::filesystem::path&, std::stop_token)> load = loadFromMedia;
    if (options.loader) load = options.loader;
    return racedLoad<Kontext>(url, std::move(stop), options.loadTimeout,
                              options.duplicateLease ? options.duplicateLease() : nullptr, std::move(load));
}

// Shortest first. The comparisons are strict, so a probe never equals the full window: 0.3 gives
// only 0.12, 2 gives both, and 0.12 gives none.
std::vector<double> probeWindows(double maximumSeconds) {
    std::vector<double> windows;
    if (maximumSeconds > 0.12) windows.push_back(0.12);
    if (maximumSeconds > 0.5) windows.push_back(0.5);
    return windows;
}

bool isBlackFrame(const BGRAPicture& picture) {
    if (!picture.base || picture.width <= 0 || picture.height <= 0) return false;
    // Rounded up to match the loops below, which start at 0: a width of 9 is sampled at x = 0 and
    // 8, hence 2 columns.
    const std::int64_t columns = (std::int64_t(picture.width) + 7) / 8;
    const std::int64_t rows = (std::int64_t(picture.height) + 7) / 8;
    const std::int64_t total = columns * rows;
    if (total <= 0) return false;
    // The number of bright points still tolerated. A 640 x 360 picture has 80 x 45 = 3600 points
    // and allows 36, so the 37th ends the test. Below 100 points the result is 0 and a single
    // bright point decides.
    const auto allowed = std::int64_t(double(total) - std::ceil(double(total) * 0.99));
    std::int64_t bright = 0;
    for (int y = 0; y < picture.height; y += 8) {
        // Rows are stepped by bytesPerRow, not width * 4, since decoded rows may carry padding.
        const std::uint8_t* row = picture.base + std::ptrdiff_t(y) * picture.bytesPerRow;
        for (int x = 0; x < picture.width; x += 8) {
            const std::uint8_t* pixel = row + std::ptrdiff_t(x) * 4;
            // Bytes 0, 1 and 2 are blue, green and red. Pure green of 27 gives 15.849 and is dark;
            // 28 gives 16.436 and is bright.
            const double luma = double(pixel[1]) * 0.587 + double(pixel[0]) * 0.114 + double(pixel[2]) * 0.299;
            if (luma >= 16 && ++bright > allowed) return false;
        }
    }
    return true;
}

// Every normal return delivers to the box first, because scan waits on it without a time limit. An
// exception leaves without delivering, and the job in scan answers for it.
void scanFrames(const Kontext& kontext, OutcomeBox& box, bool lookAhead, bool fromEnd,
                const BedRenderStyleCancelFlag& cancel, double window) {
    const ffmpeg::SilentLibraryLog silent;
    if (!kontext.asset) {
        box.liefere(std::nullopt);
        return;
    }
    FrameReader::Settings settings{fourCharacterCode("BGRA"), {}, {}};
    settings.briefRead = true;
    settings.quietDecoder = true;
    const ScanSize size =
        kontext.naturalSize ? scanSizeOf(kontext.naturalSize->width, kontext.naturalSize->height, widestScan) : ScanSize{};
    const int width = size.width;
    const int height = size.height;
    if (size.scaled) {
        settings.width = width;
        settings.height = height;
    }

    // One frame more is read on the far side of the window, only to learn whether the black goes
    // on there.
    const double margin = lookAhead ? oneFrame(kontext.frameRate) : 0;
    const MediaTime windowTime = at600(window);
    const MediaTime marginTime = at600(margin);
    FrameReader::Composition composition;
    composition.renderWidth = width;
    composition.renderHeight = height;
    composition.keepsSourceTiming = true;
    composition.origin = kontext.origin;
    double frameLimit = 0;
    // The window lies on the picture's own frames, wherever on the movie's time line they are.
    if (!fromEnd) {
        // Rounded down so that the start never falls after the picture's first frame.
        const auto first = std::int64_t(std::floor(std::max(kontext.pictureStart, 0.0) * timescale));
        composition.start = MediaTime::make(first, timescale);
        composition.duration = MediaTime::make(first + windowTime.value + marginTime.value, timescale);
        // The microsecond taken off makes a frame that starts right at the window's end count as
        // beyond it despite rounding. With start 0, a 0.12 s window and 25 fps, frames at 0, 0.04
        // and 0.08 are inside and the one at 0.12 is the edge.
        frameLimit = double(first) / timescale + window - 0.000001;
    } else {
        // Both starts are held at 0 for a window longer than the movie. With the picture ending at
        // 10 s, a 0.5 s window and 25 fps, s is 5700 ticks, t0 is 5676 with look-ahead, and the
        // limit is 9.500001: a frame ending at 9.5 lies before the window.
        const std::int64_t s = std::max<std::int64_t>(at600(pictureEndOf(kontext)).value - windowTime.value, 0);
        const std::int64_t t0 = std::max<std::int64_t>(s - marginTime.value, 0);
        composition.start = MediaTime::make(t0, timescale);
        composition.duration = MediaTime::make(s + windowTime.value, timescale);
        frameLimit = double(s) / timescale + 0.000001;
    }

    MovieReader reader(*kontext.asset, cancel.token());
    auto output = MovieReader::videoCompositionOutput(kontext.track, settings, composition);
    output->alwaysCopiesSampleData = false;
    if (width < 1 || height < 1 || !reader.canAdd(*output)) {
        box.liefere(std::nullopt);
        return;
    }
    reader.add(output);
    if (!reader.startReading()) {
        box.liefere(std::nullopt);
        return;
    }

    // At the tail, black is the length of the latest run only, while examined counts every frame
    // in the window. They are equal only if the whole window was black.
    int black = 0;
    int examined = 0;
    bool edgeBlack = false;
    // The run's length from its frames' own times: at the head from the
    // picture's start to where the first frame that is not black begins (or
    // where the last black one ends), at the tail from where the last run
    // begins to the picture's end. Frames without a time count at the rate.
    const double pictureStart = std::max(kontext.pictureStart, 0.0);
    const double pictureEnd = pictureEndOf(kontext);
    bool timed = true;
    double runStart = pictureEnd;  // the tail's run
    double blackEnd = pictureStart;  // the head's run
    auto outcome = [&](bool saturated, std::optional<double> headEnd = std::nullopt) {
        double seconds = fromEnd ? pictureEnd - runStart : headEnd.value_or(blackEnd) - pictureStart;
        // One counted frame without a time makes the whole length fall back to the rate: 3 frames
        // at 25 fps give 0.12 s. Without black frames the length is 0, even if the first picture
        // starts a little after pictureStart.
        if (!timed || !std::isfinite(seconds) || black == 0) seconds = black * oneFrame(kontext.frameRate);
        return ScanOutcome{{black, kontext.frameRate, saturated, toMicroseconds(std::max(seconds, 0.0))}, examined};
    };
    while (auto sample = output->copyNextSampleBuffer()) {
        if (cancel.isCancelled()) {
            box.liefere(std::nullopt);
            return;
        }
        const AVFrame* frame = sample->frame();
        if (!frame) continue;
        const bool isBlack = isBlackFrame({frame->data[0], frame->width, frame->height, frame->linesize[0]});

        const double time = sample->presentationTime.valid ? sample->presentationTime.seconds() : NAN;
        const double stated = sample->duration.valid ? sample->duration.seconds() : 0;
        const double length = std::isfinite(stated) && stated > 0 ? stated : oneFrame(kontext.frameRate);
        // A frame without a readable time stays in the window, as does every frame when there is
        // no look-ahead.
        enum class Place { window, edge, preWindow } place = Place::window;
        if (lookAhead && std::isfinite(time)) {
            if (!fromEnd) place = time < frameLimit ? Place::window : Place::edge;
            else place = time + length <= frameLimit ? Place::preWindow : Place::window;
        }
        // Reached only at the head. This frame is not counted; its start closes the run, and it
        // marks saturation only if it is black too.
        if (place == Place::edge) {
            box.liefere(outcome(black == examined && examined > 0 && isBlack, time));
            return;
        }
        // Each such frame overwrites the last, so edgeBlack ends up describing the frame right
        // before the window. It is used once the frames run out.
        if (place == Place::preWindow) {
            edgeBlack = isBlack;
            continue;
        }
        ++examined;
        if (!std::isfinite(time)) timed = false;
        if (isBlack) {
            if (black == 0) runStart = time;
            ++black;
            blackEnd = time + length;
        } else if (!fromEnd) {
            box.liefere(outcome(false, time));
            return;
        } else {
            black = 0;
        }
    }
    // Asked once more because a stop can end the loop by ending the reads, and partial counts must
    // not pass for an answer.
    if (cancel.isCancelled()) {
        box.liefere(std::nullopt);
        return;
    }
    // A read error ends the frames like their end: the counts so far stand.
    box.liefere(outcome(fromEnd && edgeBlack && examined > 0 && black == examined));
}

std::optional<ScanOutcome> scan(const Kontext& kontext, bool frameAccurate, bool fromEnd, double window,
                                std::stop_token stop, const Options& options) {
    if (stop.stop_requested()) return std::nullopt;
    // Flag and box are shared with the job, which may still be running after a stopped caller has
    // returned.
    auto flag = std::make_shared<BedRenderStyleCancelFlag>();
    auto box = std::make_shared<OutcomeBox>();
    // Duplicated before the job is queued, so the lease is also held while the job waits for a
    // lane.
    std::shared_ptr<void> lease = options.duplicateLease ? options.duplicateLease() : nullptr;
    MediaIO::Pool& pool = options.pool ? *options.pool : MediaIO::pool();
    // The scan owns what it reads, so a caller that leaves at once leaves nothing dangling.
    runOnMediaIOLaneAsync(pool, flag->token(), [kontext, box, flag, fromEnd, frameAccurate, window, lease]() mutable {
        try {
            scanFrames(kontext, *box, frameAccurate, fromEnd, *flag, window);
        } catch (...) {
            box->liefere(std::nullopt);
        }
        // Dropped here rather than when the pool destroys the job. The caller may already have its
        // answer by then.
        lease.reset();
    });
    std::optional<ScanOutcome> outcome;
    {
        // If the stop has already been requested, the callback runs in this constructor and the
        // wait below finds its answer. Leaving the block unregisters it and waits for a callback
        // running on another thread, so its references to flag and box stay valid.
        std::stop_callback onStop(stop, [&] { flag->cancel(*box); });
        outcome = box->wert();
    }
    return outcome;
}

std::optional<Result> detectLeadIn(const std::filesystem::path& url, double maximumSeconds, std::stop_token stop,
                                   const Options& options) {
    auto kontext = makeKontext(url, stop, options);
    if (!kontext) return std::nullopt;
    return onTheTimeLine(*kontext, scan(*kontext, true, false, maximumSeconds, stop, options), false);
}

std::optional<Result> detectLeadOut(const Kontext& kontext, double maximumSeconds, std::stop_token stop,
                                    const Options& options) {
    if (stop.stop_requested()) return std::nullopt;
    // A probe settles the answer once it contains a frame that is not black, since the run then
    // begins inside it. With 25 fps and 2 black frames at the end, the 0.12 s probe sees 3 frames
    // and answers 2. An all-black or empty probe leads to the next longer window.
    for (double window : probeWindows(maximumSeconds)) {
        if (stop.stop_requested()) return std::nullopt;
        auto outcome = scan(kontext, false, true, window, stop, options);
        // A failed probe is not final: the full scan below still gets its try, unless a stop was
        // the cause.
        if (!outcome) break;
        if (outcome->examined > 0 && outcome->result.blackFrames < outcome->examined)
            return onTheTimeLine(kontext, outcome, true);
    }
    if (stop.stop_requested()) return std::nullopt;
    return onTheTimeLine(kontext, scan(kontext, true, true, maximumSeconds, stop, options), true);
}

std::optional<Result> detectLeadOut(const std::filesystem::path& url, double maximumSeconds, std::stop_token stop,
                                    const Options& options) {
    auto kontext = makeKontext(url, stop, options);
    if (!kontext) return std::nullopt;
    return detectLeadOut(*kontext, maximumSeconds, stop, options);
}

std::pair<std::optional<Result>, std::optional<Result>> detectLeadInAndOut(const std::filesystem::path& url,
                                                                           double maximumSeconds, std::stop_token stop,
                                                                           const Options& options) {
    // One load serves both ends, which are scanned one after the other. An absent head does not
    // keep the tail from being scanned.
    auto kontext = makeKontext(url, stop, options);
    if (!kontext) return {};
    std::optional<Result> head;
    if (!stop.stop_requested())
        head = onTheTimeLine(*kontext, scan(*kontext, true, false, maximumSeconds, stop, options), false);
    return {head, detectLeadOut(*kontext, maximumSeconds, stop, options)};
}

std::optional<ActiveRange> computeActiveRange(const std::filesystem::path& url, double maximumSeconds,
                                              std::stop_token stop, const Options& options) {
    // Each end loads its own Kontext and scans the full window once, without probes or look-ahead.
    // The two run at the same time, so duplicateLease and loader must bear being called from two
    // threads at once.
    auto end = [&](bool fromEnd) -> std::optional<Result> {
        auto kontext = makeKontext(url, stop, options);
        if (!kontext) return std::nullopt;
        return onTheTimeLine(*kontext, scan(*kontext, false, fromEnd, maximumSeconds, stop, options), fromEnd);
    };
    // The lambda refers to this function's arguments. That holds because get() below waits for the
    // tail, and on an exception the future's destructor does.
    auto tailFuture = std::async(std::launch::async, end, true);
    const auto head = end(false);
    const auto tail = tailFuture.get();
    // The head decides whether there is an answer at all; a tail that failed counts as 0 seconds.
    if (!head) return std::nullopt;
    return ActiveRange{head->seconds, tail ? tail->seconds : 0};
}

}  // namespace tarvello::BlackLeadInDetector
