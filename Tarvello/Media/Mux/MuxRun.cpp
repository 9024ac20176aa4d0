/*
 * Carries out one mux from set-up to finished file. runMux checks the session and hands over to
 * runMuxOnce, which prepares readers and writer, starts a picture pump and a sound pump, waits for
 * both, checks the readers and only then finishes the writer. Each pump has a stop flag of its
 * own, and one clean-up step runs after the pumps whether they failed or not. The errno of a
 * refused write travels back through a reference, so that runMux can still read it after the
 * throw. The remaining functions make the start offset, the black template and the held sample.
 */
#include <chrono>
#include <cmath>
#include <future>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Video/LaneCall.h"

namespace tarvello::PassthroughMuxer {

MediaTime startOffsetTime(double seconds) {
    // The negated comparison also catches NaN; infinity needs its own test. 0.5 s becomes 45000
    // ticks.
    if (!(seconds > 0) || !std::isfinite(seconds)) return MediaTime::make(0, 90000);
    return MediaTime::make(std::int64_t(std::llround(seconds * 90000)), 90000);
}

std::optional<MovieSample> makeBlackTemplateInSession(const StreamFormat& sourceFormat, std::stop_token stop,
                                                      MediaIO::Pool& pool) {
    return MediaIO::withSession(pool, 1, stop, [&](MediaIO::Session& session) {
        return callOnLane(session.lane(), [&] { return makeCompressedBlackTemplate(sourceFormat); });
    });
}

std::optional<MovieSample> readFreezeTail(const MovieFile& asset, const MediaTrack& track, std::stop_token stop,
                                          MediaIO::Pool& pool) {
    const double start = freezeWindowStart(track.startSeconds, track.durationSeconds);
    return runOnMediaIOLane(pool, stop, [&] { return lastCompressedSample(asset, track.index, start, stop); });
}

namespace {

// `writeError`: the errno with which the output refused bytes, when it did.
void runMuxOnce(MediaIO::Session& session, RunRequest request, std::stop_token stop, std::optional<int>& writeError) {
    // Set-up errors leave nothing started that needs tidying.
    SetUpResult setUp = callOnLane(session.lane(), [&] { return prepareWriting(request.setUp); });
    MediaIO::Lane& videoLane = session.lane();
    // With two or more lanes the sound takes the second; with one, 1 % 1 = 0 puts it on that lane.
    // An empty list would divide by zero, so runMux rejects it beforehand.
    MediaIO::Lane& audioLane = *session.lanes()[1 % session.lanes().size()];
    auto videoFlag = std::make_shared<StopFlag>();
    auto audioFlag = std::make_shared<StopFlag>();

    // Runs once on every exit: stops the pumps and readers, and the writer unless
    // it completed once the lanes ran what was queued. Waits for that last step,
    // so a failed run has removed its output when it returns.
    auto cleanUp = [&] {
        // Copied out before the writer is cancelled, because setUp is gone by the time runMux
        // looks at it.
        writeError = setUp.writer->writeError();
        videoFlag->set();
        audioFlag->set();
        // The readers are captured by shared pointer, so they outlive this function if the lane
        // gets to the step late.
        videoLane.submit([reader = setUp.videoReader] { reader->cancelReading(); });
        audioLane.submit([reader = setUp.audioReader] { reader->cancelReading(); });
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        session.afterAllLanes([writer = setUp.writer, done] {
            if (writer->status() != MovieWriter::Status::completed) writer->cancelWriting();
            done->set_value();
        });
        // The wait is bounded. Should it run out, the step above still owns the writer and the
        // promise.
        finished.wait_for(std::chrono::seconds(60));
    };

    AudioPumpOptions audioOptions;
    audioOptions.nichtEndlich = request.nichtEndlich;
    audioOptions.kappung = request.kappung;
    audioOptions.gainLinear = request.gainLinear;
    audioOptions.limiter = std::move(request.limiter);
    audioOptions.fade = request.fade;
    audioOptions.startOffset = startOffsetTime(request.startOffsetSeconds);

    auto video = startVideoPump(setUp.video, videoLane, request.video, videoFlag, stop);
    auto audio = startAudioPump(setUp.audio, audioLane, std::move(audioOptions), audioFlag, stop);
    // The sibling is cancelled before it is waited for, otherwise the wait would last until its
    // own end. Its error is swallowed, so the caller's bare throw passes on the first one.
    auto endBoth = [&](PumpHandle& sibling) {
        sibling.cancel();
        try {
            sibling.wait();
        } catch (...) {
        }
        cleanUp();
    };
    // The picture is waited for first: when both pumps fail, its error is the one reported.
    try {
        video->wait();
    } catch (...) {
        endBoth(*audio);
        throw;
    }
    try {
        audio->wait();
    } catch (...) {
        endBoth(*video);
        throw;
    }

    // Pumps that returned normally do not prove a full read, so a failed reader stops the run
    // before the writer is finished.
    auto failedReader = [](const MovieReader& reader, const char* key) -> std::optional<MuxError> {
        if (reader.status() != MovieReader::Status::failed) return std::nullopt;
        return MuxError::readerFailed(reader.errorText().value_or(localized(key)));
    };
    std::optional<MuxError> error = failedReader(*setUp.videoReader, "error.reader.video");
    if (!error) error = failedReader(*setUp.audioReader, "error.reader.audio");
    if (!error) {
        callOnLane(videoLane, [&] { setUp.writer->finishWriting(); });
        if (setUp.writer->status() != MovieWriter::Status::completed)
            error = MuxError::writerFailed(setUp.writer->errorText().value_or(localized("error.writer.notFinished")));
    }
    // On success the writer is already completed, so this leaves the output in place; with an
    // error it cancels the writer.
    cleanUp();
    if (error) throw *error;
}

}  // namespace

void runMux(MediaIO::Session& session, RunRequest request, std::stop_token stop) {
    if (session.lanes().empty()) throw std::invalid_argument("runMux: a session without lanes");
    // Kept apart because request is moved from below.
    const std::filesystem::path output = request.setUp.outputURL;
    std::optional<int> writeError;
    try {
        runMuxOnce(session, std::move(request), std::move(stop), writeError);
    } catch (const MuxError& error) {
        // A write that failed for room says which volume is full; the writer
        // knows, though its removed output has given the room back.
        if (error.errorCase() != MuxError::Case::writerFailed) throw;
        if (auto full = fullVolumeText(output, writeError)) throw MuxError::writerFailed(*full);
        throw;
    }
}

}  // namespace tarvello::PassthroughMuxer
