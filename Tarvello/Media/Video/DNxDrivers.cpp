/*
 * Runs whole conversion jobs into DNx and out of DNx, from checking the source to keeping the
 * finished file. The source is examined and its sound looked up first; then one lane is taken from
 * the pool and the picture work runs on it. When encoding, encodeDNx either completes the file
 * itself and returns no pump, or returns a pump that is run and torn down here. The session taken
 * from the pool has to be closed on each way out, by the job itself or by the writer helpers it is
 * passed to. Notes reach the user after the output has passed its check.
 */
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Video/LaneCall.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::VideoConverter {

namespace {

// One lane for the whole step; the session closes once on every way out.
std::unique_ptr<MediaIO::Session> takeLane(MediaIO::Pool& pool, const std::stop_token& stop) {
    // A job that is already stopped leaves here without asking the pool for a lane.
    throwIfCancelled(stop);
    // The minimum asks for one lane from a pool of four and for none from a pool of zero, so the
    // request never exceeds what the pool counts.
    auto session = std::make_unique<MediaIO::Session>(pool, pool.acquire(std::min<std::int64_t>(pool.laneCount(), 1), stop), 1);
    // A stop can arrive between the first check and this point. The caller has not received the
    // session yet, so it must be closed here.
    if (stop.stop_requested()) {
        session->close();
        throw CancellationError();
    }
    return session;
}

// Reads that a stop ended are the conversion's cancellation.
template <class Work>
auto cancellable(Work&& work) -> decltype(work()) {
    // Other exceptions pass through unchanged. The declared return type also allows work that
    // returns nothing, as the pump run does.
    try {
        return work();
    } catch (const CancellationError&) {
        throw MuxError(MuxError::Case::cancelled);
    }
}

// Said once the file is written and verified.
void tellDeinterlaced(const std::function<void(const std::string&)>& note, FieldOrder deinterlaced) {
    // An empty note callback or a progressive order says nothing; an interlaced order other than
    // topFirst gets the bottom-first text.
    if (note && isInterlaced(deinterlaced))
        note(localized(deinterlaced == FieldOrder::topFirst ? "video.note.deinterlacedTopFirst"
                                                            : "video.note.deinterlacedBottomFirst"));
}

}  // namespace

void convertToDNx(const std::filesystem::path& source, const std::filesystem::path& destination,
                  const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop,
                  MediaIO::Pool& pool, const std::function<void(const std::string&)>& note) {
    checkSingleAudioTrack(source, stop);
    const bool sourceIsMXF = lowercaseExtension(source) == "mxf";
    DNxEncodeRequest request;
    // An MXF file is decided by its extension alone; another file is probed only if it is a
    // regular input file.
    request.readsThroughBridge = sourceIsMXF || (isRegularInputFile(source) && isDNxQuickTimeMovie(source));
    request.source = source;
    request.plan = plan;
    request.toMXF = plan.codec == VideoConversionPlan::Codec::dnxhdMXF;
    request.destination = destination;
    request.progress = progress;
    request.stop = stop;

    if (request.readsThroughBridge) {
        // On the bridge path avSource stays empty, and encodeDNx opens the source itself.
        request.colorTags = VideoColorTags::probe(source);
    } else {
        std::shared_ptr<MovieFile> asset = MovieFile::open(source, stop);
        const auto tracks = asset->tracksOf(TrackKind::video);
        if (tracks.empty()) throw MuxError(MuxError::Case::noVideoTrack);
        const MediaTrack& track = *tracks.front();
        AVSource av;
        av.asset = asset;
        av.videoTrack = track.index;
        av.frameRate = VideoConversionPlan::loadFrameRate(track);
        av.duration = asset->duration();
        const auto scaling = plan.makeScalingComposition(av.duration, track);
        av.composition = scaling.composition;
        av.renderWidth = scaling.width;
        av.renderHeight = scaling.height;
        // The description is copied out because the stream found in the condition ends with that
        // statement, while the pointer passed below must still be valid.
        std::optional<FormatDescription> format;
        if (auto stream = asset->format(track.index)) format = stream->description;
        request.colorTags = VideoColorTags::fromFormatDescription(format ? &*format : nullptr);
        // The timecode load is given the pool too, and it runs before this job takes a lane of its
        // own.
        request.sourceTimecode = SourceTimecode::load(source, stop, pool);
        request.avSource = std::move(av);
    }

    // Sound of an MXF source is not looked up here; for a QuickTime target encodeDNx opens it from
    // the MXF file directly.
    if (!sourceIsMXF) {
        if (request.toMXF) {
            std::optional<int> soundTrack;
            // A failure is stored in the plan as an exception instead of ending the job here. Only
            // a cancellation leaves at once.
            try {
                if (auto format = mxfAudioTargetFormat(source)) {
                    MXFAudioTrack track{format->channels, format->sampleRate, format->bitsPerSample, std::nullopt};
                    if (auto movie = loadMovAudio(source, stop)) track.trackIndex = movie->trackIndex;
                    soundTrack = track.trackIndex;
                    request.mxfAudioPlan = track;
                }
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                request.mxfAudioPlan = std::current_exception();
            }
            try {
                const auto movie =
                    request.avSource ? request.avSource->asset : std::shared_ptr<MovieFile>(MovieFile::open(source, stop));
                // The leads are measured against the same sound track that the plan names, so
                // picture and sound share one time line.
                request.leads = trackLeads(*movie, soundTrack);
            } catch (const MediaError&) {
                // The conversion reports what cannot be read.
            }
        } else {
            request.movAudio = loadMovAudio(source, stop);
        }
    }

    auto session = takeLane(pool, stop);
    DNxEncodeResult result;
    try {
        result = callOnLane(session->lane(), [&] { return cancellable([&] { return encodeDNx(request); }); });
    } catch (...) {
        session->close();
        throw;
    }
    // Without a pump the MXF file is already written and checked, and progress has been reported
    // as complete.
    if (!result.pump) {
        session->close();
        tellDeinterlaced(note, result.deinterlaced);
        // Three decimals are shown, so a cut of 0.0004 s would read as 0.000 and is not mentioned.
        if (note && result.soundCutSeconds >= 0.0005)
            note(localizedFormat("video.note.mxfSoundCut", {formatFixed(result.soundCutSeconds, 3)}));
        if (note && result.conformedToRate)
            note(localizedFormat("video.note.mxfRateConformed",
                                 {formatDecimal(result.frameRate), result.framesRepeated, result.picturesLeftOut}));
        return;
    }
    auto pump = result.pump;
    result.pump.reset();
    // The submitted work holds its own reference, so the pump outlives the reset below until that
    // work is done with it. It is submitted before the session closes.
    auto tearDown = [&] {
        session->lane().submit([pump] { pump->tearDown(); });
        pump.reset();
        session->close();
    };
    try {
        callOnLane(session->lane(), [&] { cancellable([&] { pump->run(stop); }); });
        // Catches a stop that run did not report by throwing, before the file is checked and kept.
        if (stop.stop_requested()) throw CancellationError();
        callOnLane(session->lane(), [&] {
            keepOnlyIfChecked(destination, [&] {
                // Pictures kept at the times of a changing rate are held to the plan's cap alone.
                const auto limit = result.timesOfAChangingRate ? plan.maxFrameRate : std::optional<double>(result.frameRate);
                // Pictures encoded at a steady 25 must show 25. Copied pictures have no expected
                // rate but a limit of 25. With changing times the limit is the plan's cap, or none
                // if the plan has no cap.
                verifyDNxOutput(destination, result.width, result.height,
                                result.rateIsUpperBound || result.timesOfAChangingRate
                                    ? std::nullopt
                                    : std::optional<double>(result.frameRate),
                                limit, true);
            });
        });
    } catch (...) {
        tearDown();
        throw;
    }
    tellDeinterlaced(note, result.deinterlaced);
    if (progress) progress(1.0);
    tearDown();
}

void convertFromDNx(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop,
                    MediaIO::Pool& pool, const std::function<void(const std::string&)>& note) {
    checkSingleAudioTrack(source, stop);
    std::optional<MovAudio> movAudio;
    // For an MXF source movAudio stays empty and is passed on that way.
    if (lowercaseExtension(source) != "mxf") movAudio = loadMovAudio(source, stop);
    auto session = takeLane(pool, stop);
    DNxSourceConversion converted;
    try {
        converted = callOnLane(session->lane(), [&] {
            return cancellable([&] { return convertDNxSource(source, plan, destination, movAudio, progress, stop); });
        });
    } catch (...) {
        session->close();
        throw;
    }
    // From here the session goes with the writer to finishWriterOnly and endWriterOnly, and is no
    // longer closed directly.
    const WriterBox writer{converted.writer};
    finishWriterOnly(writer, *session);
    try {
        // The check needs the finished file, so it follows finishWriterOnly; the writer is ended
        // afterwards on success and on failure alike.
        keepOnlyIfChecked(destination, [&] {
            verifyVideoOutput(destination, converted.sourceFrameRate, plan, converted.width, converted.height);
        });
    } catch (...) {
        endWriterOnly(writer, *session);
        throw;
    }
    tellDeinterlaced(note, converted.deinterlaced);
    if (progress) progress(1.0);
    endWriterOnly(writer, *session);
}

}  // namespace tarvello::VideoConverter
