/*
 * Drives a movie writer from one loop on the calling thread while a second thread watches for
 * reads that hang. run() asks the open writer inputs whether they take data and lets pumpVideo or
 * pumpAudio move one step, until the inputs are finished and the writer is closed. Pictures are
 * copied as packets, or scaled and encoded anew. cancel() and the watch thread set a flag and
 * interrupt the readers; checkAlive, called from the loop, turns the flags into errors. The free
 * functions before the pump name what is wrong with a source, and the MXF writing uses some of
 * them too.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"

namespace tarvello::VideoConverter {

// ---- PixelTransferScaler ----

PixelTransferScaler::PixelTransferScaler(int width, int height, FieldOrder deinterlace)
    : width(width), height(height), deinterlace(deinterlace), session_(PixelScaler::create(width, height)) {
    if (!session_) throw MuxError::writerFailed(localized("error.video.scalerSetupFailed"));
}

namespace {

// The field of a woven picture shown first, alone, at half its height.
std::shared_ptr<PixelBuffer> firstFieldOf(const PixelBuffer& picture, bool bottomFirst) {
    auto field = PixelBuffer::create(picture.pixelFormat(), picture.width(), picture.height() / 2);
    if (!field) throw MuxError::writerFailed(localized("error.video.imageWriteFailed"));
    for (int plane = 0; plane < picture.planeCount(); ++plane) {
        const int rows = field->planeHeight(plane);
        // The two buffers may pad their rows differently, so the copy takes the shorter stride and
        // stays inside both.
        const int bytes = std::min(field->bytesPerRow(plane), picture.bytesPerRow(plane));
        // 4:2:0 chroma rows alternate between the fields as well, two picture rows each.
        const int first = bottomFirst && picture.planeHeight(plane) >= 2 * rows ? 1 : 0;
        // For a plane of 1080 rows, field row r takes picture row 2r, or 2r + 1 when the bottom
        // field comes first: rows 1, 3, 5 up to 1079. The second condition ends the copy at the
        // picture's last row when the plane has fewer than twice the field's rows.
        for (int row = 0; row < rows && 2 * row + first < picture.planeHeight(plane); ++row)
            std::memcpy(field->baseAddress(plane) + std::ptrdiff_t(row) * field->bytesPerRow(plane),
                        picture.baseAddress(plane) + std::ptrdiff_t(2 * row + first) * picture.bytesPerRow(plane),
                        std::size_t(bytes));
    }
    return field;
}

}  // namespace

std::shared_ptr<PixelBuffer> PixelTransferScaler::scale(const std::shared_ptr<PixelBuffer>& frame) {
    try {
        // Scaling a woven picture as a whole would blend rows of two moments, so one field is
        // taken out first and stretched to the full size. A picture of a single row has no second
        // field and is scaled as it is.
        if (isInterlaced(deinterlace) && frame && frame->height() >= 2)
            return session_->scale(firstFieldOf(*frame, deinterlace == FieldOrder::bottomFirst));
        return session_->scale(frame);
    } catch (const PixelScaler::Failure& failure) {
        // A scaler failure leaves as a writer error; a failed allocation and a failed transfer get
        // different texts, both with the target size and the status.
        throw MuxError::writerFailed(localizedFormat(
            failure.allocation ? "error.video.pixelBufferAllocFailed" : "error.video.scaleFailed",
            {std::to_string(width), std::to_string(height), std::to_string(failure.status)}));
    }
}

MuxError sourceCutShort(const std::filesystem::path& source) {
    return MuxError::readerFailed(localizedFormat("error.dnx.sourceTruncated", {source.filename().string()}));
}

// Chooses the most telling reason: a cut file first, then a picture track of another codec, and
// last the text under key, which is filled with the file name.
MuxError noReadableDNx(const std::filesystem::path& source, const char* key) {
    if (mxfFileIsCut(source)) return sourceCutShort(source);
    // Pictures of another codec are named: an XDCAM or AVC-Intra MXF file is no damaged DNx one.
    try {
        const MediaAsset asset = MediaAsset::probe(source);
        if (const MediaTrack* video = asset.firstTrack(TrackKind::video); video && video->codecName != "dnxhd")
            return MuxError::readerFailed(
                localizedFormat("error.video.mxfPictureNotDNx", {source.filename().string(), codecDisplayName(*video)}));
    } catch (const std::exception&) {
        // Unreadable as media too: the plain refusal stands.
    }
    return MuxError::readerFailed(localizedFormat(key, {source.filename().string()}));
}

// Only a readerFailed error is looked into again, and the file is walked for a cut only then; a
// cancel or any other error passes through unchanged.
std::optional<DNxMediaSource::Frame> nextSourceFrame(DNxMediaSource& pictures, const std::filesystem::path& source) {
    try {
        return pictures.nextFrame();
    } catch (const MuxError& error) {
        // A cut file ends in a picture the decoder cannot take: the cut is what it lacks.
        if (error.errorCase() == MuxError::Case::readerFailed && mxfFileIsCut(source)) throw sourceCutShort(source);
        throw;
    }
}

// Compares the times the pictures covered with the length the file declares. Gaps below half a
// frame count as rounding; a larger gap at the start or end throws.
void checkSourceComplete(const std::filesystem::path& source, std::optional<double> declaredSeconds,
                         const PictureSpan& span, double frameRate) {
    // The rate is a divisor below, so zero, negative and non-finite rates are replaced by 25.
    const double rate = frameRate > 0 && std::isfinite(frameRate) ? frameRate : 25;
    const double frame = 1.0 / rate;
    auto seconds = [](double value) {
        char buffer[32];
        plainSnprintf(buffer, sizeof buffer, "%.3f", value);
        return std::string(buffer);
    };
    // At 25 frames per second a first picture at 0.08 s is past the limit of 0.02 s and is
    // reported as 2 missing pictures. A span without a finite start skips this test.
    if (std::isfinite(span.first) && span.first >= frame / 2)
        throw MuxError::readerFailed(localizedFormat(
            "error.dnx.sourceFirstPicturesMissing",
            {std::max<std::int64_t>(1, std::llround(span.first * rate)), seconds(span.first), source.filename().string()}));
    // Without a usable declared length the end cannot be judged, so only the start has been
    // tested.
    if (!declaredSeconds || !std::isfinite(*declaredSeconds) || *declaredSeconds <= 0) return;
    const double shortBy = *declaredSeconds - span.reached;
    // At 25 frames per second the limit is 0.1 s, at 10 it is two frames or 0.2 s. Beyond it the
    // file counts as cut, which must be tested before the milder case below.
    if (shortBy > std::max(2 * frame, 0.1)) throw sourceCutShort(source);
    // With 10 s declared and 9.96 s reached, one frame of 0.04 s is short: the text names 1
    // missing picture of 250.
    if (shortBy >= frame / 2)
        throw MuxError::readerFailed(localizedFormat(
            "error.dnx.sourcePicturesMissing",
            {std::max<std::int64_t>(1, std::llround(shortBy * rate)), std::int64_t(std::llround(*declaredSeconds * rate)),
             seconds(span.reached), seconds(*declaredSeconds), source.filename().string()}));
}

// ---- MXF rates and the frame gate ----

const std::array<std::pair<std::int64_t, std::int64_t>, 15> mxfFrameRates{{
    {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {48, 1}, {50, 1}, {60000, 1001},
    {60, 1}, {72, 1}, {75, 1}, {90, 1}, {96, 1}, {100, 1}, {120, 1},
}};

// Compares by cross-multiplying, so an unreduced rate matches too: 50/2 equals 25/1 because 50 * 1
// == 25 * 2. 30000/1001 does not match 30/1, as 30000 differs from 30030.
bool isMXFFrameRate(std::int64_t fpsNum, std::int64_t fpsDen) {
    if (fpsNum <= 0 || fpsDen <= 0) return false;
    return std::any_of(mxfFrameRates.begin(), mxfFrameRates.end(),
                       [&](const auto& rate) { return fpsNum * rate.second == rate.first * fpsDen; });
}

// ---- DNxMOVPump ----

namespace {

std::string secondsText(double seconds) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, "%.3f", seconds);
    // Trailing zeros go first and then a bare point: 1.500 becomes 1.5, and 10.000 becomes 10,
    // since the point stops the loop before the zero of the ten.
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

DNxMOVPump::~DNxMOVPump() { stopWaechter(); }

// May run on the thread that requests the stop. The flag is set before the readers are
// interrupted, so a read that returns early finds it in checkAlive, and the lock is released
// before the readers are called.
void DNxMOVPump::cancel() {
    {
        std::lock_guard lock(cancelLock_);
        cancelled_ = true;
    }
    if (avOutput && avOutput->cancel) avOutput->cancel();
    if (audioOutput && audioOutput->cancel) audioOutput->cancel();
}

// Once finishing_ is set the writer is left alone, as it is after it has completed; otherwise the
// unfinished movie is cancelled.
void DNxMOVPump::tearDown() {
    stopWaechter();
    if (avOutput && avOutput->cancel) avOutput->cancel();
    if (audioOutput && audioOutput->cancel) audioOutput->cancel();
    if (writer && writer->status() != MovieWriter::Status::completed && !finishing_) writer->cancelWriting();
}

// The order decides which reason is reported: a cancel outranks a stall, and both outrank the
// writer's own error.
void DNxMOVPump::checkAlive() {
    {
        std::lock_guard lock(cancelLock_);
        if (cancelled_) throw MuxError(MuxError::Case::cancelled);
    }
    {
        std::lock_guard lock(watchLock_);
        if (leseaufsicht_.ausgeloest) throw MuxError::readerFailed(localized("error.video.decoderStalled"));
    }
    const auto status = writer->status();
    if (status == MovieWriter::Status::failed || status == MovieWriter::Status::cancelled)
        throw MuxError::writerFailed(writer->errorText().value_or(localized("error.writer.generic")));
}

// Sets the start time the watch thread measures from. Only the time inside the read counts, so
// waiting for the writer is not taken for a stall.
std::optional<MovieSample> DNxMOVPump::watched(WatchedRead& read) {
    {
        std::lock_guard lock(watchLock_);
        leseaufsicht_.leseBeginn = std::chrono::steady_clock::now();
    }
    // Clears the start time when the read throws as well; a time left behind would later look like
    // a hung read.
    struct Clear {
        DNxMOVPump& pump;
        ~Clear() {
            std::lock_guard lock(pump.watchLock_);
            pump.leseaufsicht_.leseBeginn.reset();
        }
    } clear{*this};
    return read.read();
}

void DNxMOVPump::report(double seconds) {
    if (progress) progress(std::min(1.0, seconds / totalSeconds));
}

void DNxMOVPump::append(const MovieSample& sample, MovieWriter::Input& input, const char* fallbackKey) {
    if (!input.append(sample))
        throw MuxError::writerFailed(writer->errorText().value_or(localized(fallbackKey)));
}

void DNxMOVPump::encodeAndAppend(const std::shared_ptr<PixelBuffer>& frame, MediaTime pts, MediaTime duration,
                                 std::optional<std::int64_t> codecPTS, double seconds) {
    auto scaled = scaler->scale(frame);
    auto buffer = encoder->encodeSampleBuffer(scaled.get(),
                                              use2vuy ? DNxVideoEncoder::SourceLayout::packed2vuy
                                                      : DNxVideoEncoder::SourceLayout::biPlanar,
                                              pts, duration, codecPTS);
    // Counts encoded pictures. The reader path passes the value before this step as the codec
    // time, so its pictures are numbered 0, 1, 2 whatever their presentation times are.
    ++encoderTick_;
    auto sample = MovieSample::copyingBytes(buffer.data.data(), buffer.data.size(), pts, duration);
    if (!sample) throw MuxError::writerFailed(localized("error.dnx.sampleBuildFailed"));
    append(*sample, *videoInput, "error.video.dnxSampleWriteFailed");
    report(seconds);
}

// One picture per call; the stream's end marks the input finished.
void DNxMOVPump::pumpVideo() {
    // The completeness test comes before the flags: when it throws, videoFinished_ is still false
    // and fail() closes the input.
    auto end = [&] {
        if (passthrough || dnxSource)
            checkSourceComplete(source, declaredSeconds, span_,
                                dnxSource ? dnxSource->frameRate : double(frameGate.fpsNum) / double(frameGate.fpsDen));
        videoFinished_ = true;
        videoInput->markAsFinished();
    };
    if (passthrough) {
        auto packet = passthrough->nextPacket();
        if (!packet) return end();
        auto sample = MovieSample::copyingBytes(packet->data, std::size_t(packet->size), packet->presentationTime,
                                                packet->duration);
        if (!sample) throw MuxError::writerFailed(localized("error.dnx.packetBufferFailed"));
        span_.add(packet->presentationTime.seconds(), packet->duration.seconds());
        append(*sample, *videoInput, "error.video.dnxSampleWriteFailed");
        report(packet->presentationTime.seconds());
        return;
    }
    const MediaTime gridDuration = MediaTime::make(frameGate.fpsDen, std::int32_t(frameGate.fpsNum));
    if (dnxSource) {
        auto frame = nextSourceFrame(*dnxSource, source);
        if (!frame) return end();
        const double t = frame->presentationSeconds;
        // Added before the gate decides, so that pictures dropped for the rate still count as
        // present in the completeness test.
        span_.add(t, frame->durationSeconds);
        if (frameGate.drops(t)) return report(t);
        // Times come from the count of pictures kept, not from the source: at 30000/1001 the
        // picture with index 3 begins at 3003/30000 s, without rounding drift.
        const MediaTime pts = MediaTime::make(frameGate.outputIndex * frameGate.fpsDen, std::int32_t(frameGate.fpsNum));
        ++frameGate.outputIndex;
        return encodeAndAppend(frame->pixelBuffer, pts, gridDuration, std::nullopt, t);
    }
    if (avOutput) {
        auto sample = watched(*avOutput);
        if (!sample) {
            // A broken hung read ends the stream too: the watch names the reason first.
            checkAlive();
            if (avOutput->failure)
                if (auto text = avOutput->failure())
                    throw MuxError::readerFailed(text->empty() ? localized("error.reader.generic") : *text);
            return end();
        }
        if (!sample->hasImage()) return;
        const MediaTime pts = sample->presentationTime;
        // Compares the two times as fractions, without division. After 1/25 a time of 40/1000 is
        // refused, because 40 * 25 equals 1 * 1000 and equal times are not allowed.
        if (!pts.valid || (lastSourcePTS_ && pts.value * std::int64_t(lastSourcePTS_->timescale) <=
                                                 lastSourcePTS_->value * std::int64_t(pts.timescale)))
            throw MuxError::writerFailed(
                localizedFormat("error.video.nonMonotonicFrameTime", {secondsText(pts.seconds())}));
        lastSourcePTS_ = pts;
        const MediaTime duration =
            sample->duration.valid && sample->duration.value > 0 ? sample->duration : gridDuration;
        auto buffer = pixelBufferFromFrame(*sample->frame());
        if (!buffer) throw MuxError::readerFailed(localized("error.dnx.unexpectedPixelFormat"));
        return encodeAndAppend(buffer, pts, duration, encoderTick_, pts.seconds());
    }
    end();
}

// Moves one block per call. A read without a sample ends the track, but only after checkAlive and
// the reader's own failure have been asked, since a broken read looks the same as the end.
void DNxMOVPump::pumpAudio(bool mxf) {
    MovieWriter::Input& input = mxf ? *mxfAudioInput : *audioInput;
    bool& finished = mxf ? mxfAudioFinished_ : audioFinished_;
    std::optional<MovieSample> sample;
    if (mxf) {
        if (auto buffer = mxfAudio->nextSampleBuffer()) {
            sample = MovieSample::copyingBytes(buffer->data.data(), buffer->data.size(), buffer->presentationTime,
                                               buffer->duration);
            if (!sample) throw MuxError::writerFailed(localized("error.mxf.audioBufferFailed"));
        }
    } else if (audioOutput) {
        sample = watched(*audioOutput);
        if (sample && audioPositions.order) {
            sample = audioPositions.ordered(std::move(*sample));
            if (!sample) throw MuxError::writerFailed(localized("error.sampleWriteFailed"));
        }
    }
    if (sample) return append(*sample, input, "error.video.mxfAudioWriteFailed");
    if (!mxf) {
        checkAlive();
        if (audioOutput && audioOutput->failure)
            if (auto text = audioOutput->failure())
                throw MuxError::readerFailed(text->empty() ? localized("error.reader.audio") : *text);
    }
    checkAlive();
    finished = true;
    input.markAsFinished();
}

void DNxMOVPump::startWaechter() {
    // An earlier thread must be joined first: assigning to a std::thread that is still joinable
    // ends the program.
    stopWaechter();
    {
        std::lock_guard lock(waechterLock_);
        waechterStop_ = false;
    }
    // Looks four times per deadline, but not more often than every 100 ms. With a deadline of 20 s
    // it looks every 5 s, so a hang is noticed after 20 to about 25 s.
    const auto interval =
        std::max<std::chrono::steady_clock::duration>(stillstandsFrist / 4, std::chrono::milliseconds(100));
    waechter_ = std::thread([this, interval] {
        std::unique_lock lock(waechterLock_);
        while (!waechterWake_.wait_for(lock, interval, [this] { return waechterStop_; })) {
            bool fired = false;
            {
                std::lock_guard watch(watchLock_);
                const auto now = std::chrono::steady_clock::now();
                if (!leseaufsicht_.ausgeloest && leseaufsicht_.leseBeginn &&
                    now - *leseaufsicht_.leseBeginn >= stillstandsFrist) {
                    // Stays set, so the readers are interrupted once and checkAlive keeps
                    // reporting the stall.
                    leseaufsicht_.ausgeloest = true;
                    fired = true;
                }
            }
            if (!fired) continue;
            // The hung read returns through the reader's interrupt; the loop then names the stall.
            lock.unlock();
            // Called without waechterLock_, so stopWaechter can still set its flag meanwhile; the
            // wait tests that flag before it sleeps again.
            if (avOutput && avOutput->cancel) avOutput->cancel();
            if (audioOutput && audioOutput->cancel) audioOutput->cancel();
            lock.lock();
        }
    });
}

void DNxMOVPump::stopWaechter() {
    {
        std::lock_guard lock(waechterLock_);
        waechterStop_ = true;
    }
    waechterWake_.notify_all();
    // A thread cannot join itself, so a call from the watch thread only sets the flag.
    if (waechter_.joinable() && waechter_.get_id() != std::this_thread::get_id()) waechter_.join();
}

// Cleans up after an error in run(): the watch ends first, then the open inputs are closed, the
// readers interrupted and the writer cancelled unless it was already finishing.
void DNxMOVPump::fail() {
    stopWaechter();
    if (writer->status() == MovieWriter::Status::writing) {
        if (!videoFinished_) videoInput->markAsFinished();
        if (audioInput && !audioFinished_) audioInput->markAsFinished();
        if (mxfAudioInput && !mxfAudioFinished_) mxfAudioInput->markAsFinished();
    }
    if (avOutput && avOutput->cancel) avOutput->cancel();
    if (audioOutput && audioOutput->cancel) audioOutput->cancel();
    if (!finishing_) writer->cancelWriting();
}

void DNxMOVPump::run(std::stop_token stop) {
    audioFinished_ = !audioInput;
    mxfAudioFinished_ = !mxfAudioInput;
    // If the stop was requested earlier, the callback runs right here and the checkAlive below
    // throws before anything is read. It lives outside the try block, so it still covers fail().
    std::stop_callback onStop(stop, [this] { cancel(); });
    try {
        checkAlive();
        startWaechter();
        while (!(videoFinished_ && audioFinished_ && mxfAudioFinished_)) {
            checkAlive();
            // Each pass moves at most one step per input, which keeps pictures and sound close
            // together; the short sleep is taken only when no input was ready.
            bool moved = false;
            if (!videoFinished_ && videoInput->isReadyForMoreMediaData()) {
                pumpVideo();
                moved = true;
            }
            if (!audioFinished_ && audioInput->isReadyForMoreMediaData()) {
                pumpAudio(false);
                moved = true;
            }
            if (!mxfAudioFinished_ && mxfAudioInput->isReadyForMoreMediaData()) {
                pumpAudio(true);
                moved = true;
            }
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Set before the call, so that neither fail() nor tearDown() cancels a writer that is
        // closing its file.
        finishing_ = true;
        writer->finishWriting();
        {
            // A cancel during finishing is reported as a cancel, even when the writer has
            // completed.
            std::lock_guard lock(cancelLock_);
            if (cancelled_) throw MuxError(MuxError::Case::cancelled);
        }
        if (writer->status() != MovieWriter::Status::completed)
            throw MuxError::writerFailed(writer->errorText().value_or(localized("error.writer.notFinished")));
    } catch (const CancellationError&) {
        fail();
        throw MuxError(MuxError::Case::cancelled);
    } catch (...) {
        fail();
        throw;
    }
    stopWaechter();
}

}  // namespace tarvello::VideoConverter
