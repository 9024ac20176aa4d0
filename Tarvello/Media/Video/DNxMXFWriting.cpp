/*
 * Writes one MXF file from pictures that are copied, or decoded and encoded anew, together with
 * PCM sound. writeDNxMXF wraps writeMXF, stops the reader on every way out and turns foreign
 * errors into MuxError. writeMXF opens the sound, then the file, and loops over the pictures;
 * after each frame written, the sound is filled up to that frame's end. Encoded frames arrive
 * later than their pictures, so a queue of counts tells how many times each one is written. At the
 * end the sound is cut or padded with silence to the length of the pictures.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Video/CopiedSoundPositions.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace tarvello::VideoConverter {

namespace {

const Logger& mxfWritingLog() {
    static const Logger logger("processing");
    return logger;
}

[[noreturn]] void cancelled() { throw MuxError(MuxError::Case::cancelled); }

// Runs after dnx_mxf_finish on success and without it after an error; a null writer does not reach
// it.
struct WriterCloser {
    void operator()(dnx_mxf_writer* writer) const { dnx_mxf_close(writer); }
};

// Blocks of packed little-endian PCM, from an MXF file's own track or decoded from another file's.
class MXFSound {
public:
    int channels = 0;
    int sampleRate = 48000;
    int bits = 16;

    std::unique_ptr<DNxAudioSource> mxf;
    std::unique_ptr<SampleReader> decoded;
    std::int64_t silentLead = 0;  // frames of silence before the first sample

    bool present() const { return mxf || decoded; }

    // Hands out the lead of silence first, then the blocks of whichever source is open, and
    // nothing at the end. One source must be open once the lead is used up, so callers ask
    // present() first.
    std::optional<std::vector<std::uint8_t>> next() {
        if (silentLead > 0) {
            // Bounds the block size: a lead of 10000 frames comes as 4800, 4800 and 400.
            const std::int64_t frames = std::min<std::int64_t>(silentLead, 4800);
            silentLead -= frames;
            return std::vector<std::uint8_t>(std::size_t(frames) * std::size_t(bits / 8) * std::size_t(channels), 0);
        }
        if (mxf) {
            auto buffer = mxf->nextSampleBuffer();
            if (!buffer) return std::nullopt;
            return std::move(buffer->data);
        }
        auto chunk = decoded->nextChunk();
        if (!chunk) return std::nullopt;
        const int bytes = bits / 8;
        std::vector<std::uint8_t> data(chunk->samples.size() * std::size_t(bytes));
        // Full scale for 16 or 24 bits. In 16 bits 0.5 becomes 16384, while 1.0 would be 32768,
        // one more than fits, and is held at 32767; -1.0 reaches -32768 exactly.
        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const double top = scale - 1;
        for (std::size_t i = 0; i < chunk->samples.size(); ++i) {
            const double value = std::clamp(std::nearbyint(double(chunk->samples[i]) * scale), -scale, top);
            const auto sample = std::uint32_t(std::int32_t(value));
            // Writes the lowest byte first: 16384 is 0x4000 and becomes 00 40. Negative values
            // keep their two's complement bits through the unsigned cast.
            for (int b = 0; b < bytes; ++b) data[i * std::size_t(bytes) + std::size_t(b)] = std::uint8_t(sample >> (8 * b));
        }
        return data;
    }
};

// The part of a width x height picture a clean aperture box shows, as whole
// pixels from the top left corner: {width, height, x, y}; none when the box
// is damaged, shows all of it or reaches outside it.
std::optional<std::array<std::int32_t, 4>> shownPart(const std::vector<std::uint8_t>& box, int width, int height) {
    const auto area = shownArea(box, width, height);
    if (!area) return std::nullopt;
    // The limits are tested after rounding, on the values that are handed on. In a 1440 x 1080
    // picture an area of 1416 x 1062 at 12, 9 passes, as 1428 and 1071 lie inside.
    const auto w = std::lround(area->width), h = std::lround(area->height);
    const auto x = std::lround(area->x), y = std::lround(area->y);
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > width || y + h > height) return std::nullopt;
    if (w == width && h == height) return std::nullopt;
    return std::array<std::int32_t, 4>{std::int32_t(w), std::int32_t(h), std::int32_t(x), std::int32_t(y)};
}

// Returns the first entry of the type that holds bytes. The pointer leads into write, which must
// outlive its use.
const StreamFormat::SideData* sideDataOf(const DNxMXFWrite& write, AVPacketSideDataType type) {
    for (const auto& data : write.sideData)
        if (data.type == int(type) && !data.bytes.empty()) return &data;
    return nullptr;
}

// A result with neither source set means a file without sound. An MXF source's own track must be
// integer PCM of 16 or 24 bits at 48000 Hz, or this throws; sound from other files is decoded to
// the planned format.
MXFSound openSound(const DNxMXFWrite& write) {
    MXFSound sound;
    if (write.sourceIsMXF) {
        auto source = DNxAudioSource::open(write.source, write.stop);
        if (!source) return sound;
        if (source->isFloat)
            throw MuxError::writerFailed(
                localizedFormat("error.video.mxfAudioBitDepthUnsupported", {localized("error.video.pcmFloat")}));
        if (source->bitsPerSample != 16 && source->bitsPerSample != 24)
            throw MuxError::writerFailed(localizedFormat(
                "error.video.mxfAudioBitDepthUnsupported",
                {localizedFormat("audio.bitDepth.value", {std::int64_t(source->bitsPerSample)})}));
        if (source->sampleRate != 48000)
            throw MuxError::writerFailed(
                localizedFormat("error.video.mxfAudioSampleRateUnsupported", {std::to_string(source->sampleRate)}));
        sound.channels = source->channels;
        sound.bits = source->bitsPerSample;
        sound.mxf = std::move(source);
        return sound;
    }
    if (!write.mxfAudioPlan) return sound;
    // The plan may carry an error found earlier, which is thrown here, before the destination is
    // touched.
    if (const auto* failure = std::get_if<std::exception_ptr>(write.mxfAudioPlan)) std::rethrow_exception(*failure);
    const auto* track = std::get_if<MXFAudioTrack>(write.mxfAudioPlan);
    if (!track || !track->trackIndex) return sound;
    try {
        SampleReaderOptions options;
        options.trackIndex = *track->trackIndex;
        options.sampleRate = track->sampleRate;
        options.channels = track->channels;
        // Stated by no position, the channels at least come in the order of theirs.
        const auto positions = CopiedSoundPositions::of(write.source, *track->trackIndex, write.stop);
        // The matrix is used only when the order has as many entries as the channels written; six
        // source channels mixed to two go without it.
        if (positions.order && int(positions.order->size()) == track->channels) options.matrix = positions.orderMatrix();
        options.stop = write.stop;
        sound.decoded = std::make_unique<SampleReader>(write.source, options);
    } catch (const CancellationError&) {
        // Must stand before the general handler, which would turn a cancel into a file without
        // sound.
        throw;
    } catch (const std::exception& error) {
        mxfWritingLog().notice(std::string("MXF-Ton nicht lesbar, Datei ohne Ton: ") + logPrivate(error.what()));
        // The reader was not created, so present() is false and the file is written with pictures
        // alone.
        return sound;
    }
    sound.channels = track->channels;
    sound.sampleRate = track->sampleRate;
    sound.bits = track->bitsPerSample;
    // Set on this path only; a track taken from an MXF source starts without added silence.
    sound.silentLead = std::max<std::int64_t>(write.silentLeadSamples, 0);
    return sound;
}

DNxMXFWritten writeMXF(const DNxMXFWrite& write) {
    // Comes before the removal below, so sound that is refused leaves an existing destination file
    // in place.
    MXFSound sound = openSound(write);

    std::error_code ignored;
    std::filesystem::remove(write.destination, ignored);

    const auto codes = write.colorTags.codecCodes();
    // options keeps a pointer into this text, so it must live until the writer has been opened.
    const std::string timecodeText = write.timecode ? write.timecode->text() : std::string();
    // Copied pictures keep the field order of their source; otherwise the encoder's order holds.
    const FieldOrder fields = write.passthrough ? write.passthrough->fieldOrder : write.encoder->fieldOrder;
    dnx_mxf_options options{};
    options.color_primaries = codes.primaries;
    options.color_trc = codes.transfer;
    options.colorspace = codes.matrix;
    options.timecode = write.timecode ? timecodeText.c_str() : nullptr;
    options.field_order = fields == FieldOrder::topFirst ? 1 : fields == FieldOrder::bottomFirst ? 2 : 0;
    options.sample_aspect_num = write.pixelAspect.first;
    options.sample_aspect_den = write.pixelAspect.second;
    // The encoder supplies the raster even when pictures are copied, so it must be set in both
    // cases. Without a shown part the four display values stay zero.
    if (const auto shown = shownPart(write.cleanAperture, write.encoder->width, write.encoder->height)) {
        options.display_width = (*shown)[0];
        options.display_height = (*shown)[1];
        options.display_x_offset = (*shown)[2];
        options.display_y_offset = (*shown)[3];
    }
    if (const auto* display = sideDataOf(write, AV_PKT_DATA_MASTERING_DISPLAY_METADATA)) {
        options.mastering_display = display->bytes.data();
        options.mastering_display_size = std::int32_t(display->bytes.size());
    }
    if (const auto* light = sideDataOf(write, AV_PKT_DATA_CONTENT_LIGHT_LEVEL)) {
        options.content_light = light->bytes.data();
        options.content_light_size = std::int32_t(light->bytes.size());
    }
    const int isDNxHR = write.passthrough ? write.passthrough->isDNxHR : write.encoder->isDNxHR;
    std::unique_ptr<dnx_mxf_writer, WriterCloser> writer(
        dnx_mxf_open(write.destination.c_str(), write.encoder->width, write.encoder->height, std::int32_t(write.fpsNum),
                     std::int32_t(write.fpsDen), isDNxHR, sound.present() ? sound.channels : 0,
                     sound.present() ? sound.sampleRate : 48000, sound.present() ? sound.bits : 16, &options));
    if (!writer) {
        mxfWritingLog().error(std::string("MXF writer open failed: ") + logPrivate(dnx_last_error()));
        std::filesystem::remove(write.destination, ignored);
        throw MuxError::writerFailed(localized("error.mxf.writerOpenFailed"));
    }
    // A file begun here and not finished is removed on every way out, the
    // writer closed first.
    struct RemoveUnfinished {
        // Refers to the writer declared above it and is destroyed before it, so the reference
        // still holds in the destructor.
        std::unique_ptr<dnx_mxf_writer, WriterCloser>& writer;
        const std::filesystem::path& path;
        bool finished = false;
        ~RemoveUnfinished() {
            if (finished) return;
            writer.reset();
            std::error_code gone;
            std::filesystem::remove(path, gone);
        }
    } removeUnfinished{writer, write.destination};

    if (write.avReader && !write.avReader->startReading())
        throw MuxError::readerFailed(write.avReader->errorText().value_or(localized("error.reader.generic")));
    if (write.stop.stop_requested()) cancelled();

    const double samplesPerFrame = double(write.fpsDen) * double(sound.sampleRate) / double(write.fpsNum);
    std::int64_t framesWritten = 0, samplesWritten = 0;
    bool audioFinished = !sound.present();
    // At least one channel is assumed, which keeps the divisor in pendingFrames above zero when
    // there is no sound.
    const int frameBytes = sound.bits / 8 * std::max(sound.channels, 1);

    // Sound read and not yet written: a block is written up to the picture it
    // goes with, so that none runs past the last one.
    std::vector<std::uint8_t> pending;
    std::size_t pendingAt = 0;
    auto pendingFrames = [&] { return std::int64_t((pending.size() - pendingAt) / std::size_t(frameBytes)); };
    auto readPending = [&] {
        // Loops because a source may return an empty block, which is not yet its end.
        while (!audioFinished && pendingFrames() <= 0) {
            if (write.stop.stop_requested()) cancelled();
            auto block = sound.next();
            if (!block) {
                audioFinished = true;
                break;
            }
            pending = std::move(*block);
            pendingAt = 0;
        }
        return pendingFrames() > 0;
    };
    // Writes sound up to an absolute sample position and stops early when the source ends. With a
    // block of 4800 frames and a target of 1920, the other 2880 stay pending for the next
    // pictures.
    auto fillTo = [&](std::int64_t target) {
        while (samplesWritten < target && readPending()) {
            const auto frames = std::int32_t(std::min(pendingFrames(), target - samplesWritten));
            int rc = dnx_mxf_write_audio(writer.get(), pending.data() + pendingAt, frames, samplesWritten);
            if (rc != 0)
                throw MuxError::writerFailed(localizedFormat("error.mxf.writerAudioError", {std::to_string(rc)}));
            samplesWritten += frames;
            pendingAt += std::size_t(frames) * std::size_t(frameBytes);
        }
    };
    // Rounds up, so the sound covers the whole picture: at 30000/1001 and 48000 Hz a frame is
    // 1601.6 samples, and the targets run 1602, 3204, 4805, 6407, 8008. The small subtraction
    // keeps a floating-point excess over a whole number from adding a sample.
    auto target = [&](std::int64_t frames) { return std::int64_t(std::ceil(samplesPerFrame * double(frames) - 1e-9)); };
    auto writeVideo = [&](const std::uint8_t* data, std::int32_t size) {
        int rc = dnx_mxf_write_video(writer.get(), data, size, framesWritten, 1);
        if (rc != 0)
            throw MuxError::writerFailed(localizedFormat("error.mxf.writerVideoError", {std::to_string(rc)}));
        // The picture goes in before its sound; framesWritten is raised only afterwards, hence the
        // + 1.
        fillTo(target(framesWritten + 1));
        ++framesWritten;
    };
    auto report = [&](double seconds) {
        if (write.progress) write.progress(std::min(seconds / write.totalSeconds, 1.0));
    };
    const auto layout =
        write.use2vuy ? DNxVideoEncoder::SourceLayout::packed2vuy : DNxVideoEncoder::SourceLayout::biPlanar;

    // Pictures handed to the encoder; its frames come out a few pictures later,
    // in order, each written for as many frames as it fills. A conformed
    // picture's count is known once the next one begins: its frame waits.
    std::int64_t framesSent = 0;
    std::deque<std::int64_t> counts;
    std::deque<std::vector<std::uint8_t>> waiting;
    // Needs a count in the queue. A count of 0 writes nothing and so leaves the picture out, a
    // count of 3 writes the same bytes three times.
    auto writeCounted = [&](const std::uint8_t* data, std::size_t size) {
        const std::int64_t n = counts.front();
        counts.pop_front();
        for (std::int64_t i = 0; i < n; ++i) writeVideo(data, std::int32_t(size));
    };
    auto writeWaiting = [&] {
        while (!waiting.empty() && !counts.empty()) {
            writeCounted(waiting.front().data(), waiting.front().size());
            waiting.pop_front();
        }
    };
    auto writeReady = [&] {
        while (auto packet = write.encoder->receive()) {
            // Older frames go first. If some still wait after this, no count is left, and the new
            // frame is copied in behind them.
            writeWaiting();
            if (waiting.empty() && !counts.empty()) writeCounted(packet->data, std::size_t(packet->size));
            else waiting.emplace_back(packet->data, packet->data + packet->size);
        }
        writeWaiting();
    };
    // The frames of the file's rate, counted from the first picture's time.
    DNxMXFWritten written;
    std::optional<double> firstTime;
    std::optional<std::int64_t> heldFrame;  // where the picture sent last begins
    double heldEnd = 0;
    auto frameAt = [&](double seconds) -> std::int64_t {
        return std::llround((seconds - *firstTime) * double(write.fpsNum) / double(write.fpsDen));
    };
    // Closes the picture sent last, now that the next one's place is known. At 25 frames per
    // second pictures at 0, 0.08 and 0.09 s fall on frames 0, 2 and 2: the first gets 2 frames,
    // one of them a repeat, and the second gets none and is left out.
    auto settleHeld = [&](std::int64_t nextFrame) {
        const std::int64_t n = std::max<std::int64_t>(nextFrame - *heldFrame, 0);
        if (n == 0) ++written.picturesLeftOut;
        else written.framesRepeated += n - 1;
        counts.push_back(n);
    };
    PictureSpan span;
    // A picture that begins after its sound is led in with black, as its movie shows it.
    if (!write.passthrough && !write.dnxSource) {
        write.encoder->fillBlack();
        for (std::int64_t i = 0; i < write.blackLeadFrames; ++i) {
            if (write.stop.stop_requested()) cancelled();
            // The length of a black frame is known at once, so its count goes in before it is
            // sent.
            counts.push_back(1);
            write.encoder->send(nullptr, DNxVideoEncoder::SourceLayout::currentPlanes, framesSent++);
            writeReady();
        }
    }
    // Where a conformed picture begins and ends; false when it has no time and
    // so fills one frame.
    const double frameSeconds = double(write.fpsDen) / double(write.fpsNum);
    auto holdConformed = [&](double t, double length) {
        if (!write.conformsToRate || !std::isfinite(t)) return false;
        if (!firstTime) firstTime = t;
        const std::int64_t begins = frameAt(t);
        if (heldFrame) settleHeld(begins);
        heldFrame = begins;
        // The end matters only for the last picture; one without a usable length is taken to last
        // one frame of the output rate.
        heldEnd = t + (std::isfinite(length) && length > 0 ? length : frameSeconds);
        return true;
    };
    std::vector<std::uint8_t> heldPacket;  // a copied picture conformed, until its count is known
    while (true) {
        if (write.passthrough) {
            auto packet = write.passthrough->nextPacket();
            if (!packet) break;
            const double t = packet->presentationTime.seconds();
            span.add(t, packet->duration.seconds());
            if (holdConformed(t, packet->duration.seconds())) {
                // holdConformed has just settled the previous picture, whose bytes are still in
                // heldPacket; they must be written before the new packet replaces them. At the
                // first picture there is no count yet.
                if (!counts.empty()) writeCounted(heldPacket.data(), heldPacket.size());
                heldPacket.assign(packet->data, packet->data + packet->size);
            } else {
                writeVideo(packet->data, packet->size);
            }
            report(t);
        } else {
            std::shared_ptr<PixelBuffer> frame;
            std::optional<MovieSample> sample;
            double t = 0;
            double length = 0;
            if (write.dnxSource) {
                auto next = nextSourceFrame(*write.dnxSource, write.source);
                if (!next) break;
                frame = next->pixelBuffer;
                t = next->presentationSeconds;
                length = next->durationSeconds;
                span.add(t, next->durationSeconds);
            } else {
                sample = write.avOutput->copyNextSampleBuffer();
                if (!sample) break;
                if (!sample->hasImage()) continue;
                // Planar pictures leave frame empty and go to the encoder directly from the sample
                // further down.
                if (!write.planarPictures) {
                    frame = pixelBufferFromFrame(*sample->frame());
                    if (!frame) throw MuxError::readerFailed(localized("error.dnx.unexpectedPixelFormat"));
                }
                t = sample->presentationTime.seconds();
                length = sample->duration.valid ? sample->duration.seconds() : 0;
            }
            // Thins out a faster source: from 50 to 25 frames per second, the picture at 0.02 s
            // lies before the next due time of 0.04 s and is skipped, the one at 0.04 s is sent.
            // The small addition absorbs rounding in t. Conformed pictures are not skipped here,
            // their counts decide.
            const bool skipped = !write.conformsToRate && write.reduce &&
                                 t + 0.000001 < double(framesSent) * double(write.fpsDen) / double(write.fpsNum);
            if (!holdConformed(t, length) && !skipped) counts.push_back(1);
            if (!skipped) {
                if (frame) {
                    auto scaled = write.scaler->scale(frame);
                    write.encoder->send(scaled.get(),
                                        write.dnxSource ? DNxVideoEncoder::SourceLayout::biPlanar : layout,
                                        framesSent);
                } else {
                    // The reader renders at the output raster already.
                    write.encoder->send(*sample->frame(), framesSent);
                }
                ++framesSent;
                writeReady();
            }
            report(t);
        }
        if (write.stop.stop_requested()) cancelled();
    }
    // No next picture will settle the last one, so its own end does, with at least one frame. It
    // must happen before the encoder is drained, or its frame would be left waiting without a
    // count.
    if (heldFrame) settleHeld(std::max<std::int64_t>(frameAt(heldEnd), *heldFrame + 1));
    if (write.passthrough && !heldPacket.empty() && !counts.empty()) writeCounted(heldPacket.data(), heldPacket.size());
    if (!write.passthrough) {
        // Brings out the frames the encoder still holds, which writeReady then pairs with the
        // remaining counts.
        write.encoder->finish();
        writeReady();
    }

    if (write.passthrough || write.dnxSource)
        checkSourceComplete(write.source, write.declaredSeconds, span,
                            write.dnxSource ? write.dnxSource->frameRate : double(write.fpsNum) / double(write.fpsDen));

    std::int64_t soundLeftOut = 0;
    if (sound.present() && sound.channels >= 1) {
        const std::int64_t end = target(framesWritten);
        fillTo(end);
        // What runs past the last picture is counted for the note.
        while (readPending()) {
            soundLeftOut += pendingFrames();
            pendingAt = pending.size();
        }
        if (samplesWritten < end) {
            // One block of silence is reused to bound the memory: a gap of 300000 frames is
            // written as 262144 and 37856.
            const std::int64_t chunk = std::min<std::int64_t>(end - samplesWritten, 262144);
            const std::vector<std::uint8_t> silence(std::size_t(chunk) * std::size_t(frameBytes), 0);
            while (samplesWritten < end) {
                if (write.stop.stop_requested()) cancelled();
                const auto frames = std::int32_t(std::min(end - samplesWritten, chunk));
                int rc = dnx_mxf_write_audio(writer.get(), silence.data(), frames, samplesWritten);
                if (rc != 0)
                    throw MuxError::writerFailed(localizedFormat("error.mxf.writerAudioError", {std::to_string(rc)}));
                samplesWritten += frames;
            }
        }
    }

    // The picture loop ends alike at the source's end and at a reader failure. Asking here, before
    // the file is finished, makes a failure throw and the partial file go.
    if (write.avReader && write.avReader->status() == MovieReader::Status::failed)
        throw MuxError::readerFailed(write.avReader->errorText().value_or(localized("error.reader.generic")));
    if (dnx_mxf_finish(writer.get()) != 0) throw MuxError::writerFailed(localized("error.mxf.writerFinishFailed"));
    // Only a file that dnx_mxf_finish has closed without error is kept.
    removeUnfinished.finished = true;
    // 2400 frames left out at 48000 Hz give 0.05 s. Without sound the preset rate of 48000 makes
    // this a plain 0.
    written.soundCutSeconds = double(soundLeftOut) / double(sound.sampleRate);
    return written;
}

}  // namespace

DNxMXFWritten writeDNxMXF(const DNxMXFWrite& write) {
    // Stands outside the try block, so the reader is cancelled after success as well as after any
    // error.
    struct StopReaders {
        const DNxMXFWrite& write;
        ~StopReaders() {
            if (write.avReader) write.avReader->cancelReading();
        }
    } stopReaders{write};
    try {
        return writeMXF(write);
    } catch (const CancellationError&) {
        throw MuxError(MuxError::Case::cancelled);
    } catch (const MediaError& error) {
        // Errors of the media layer count as reading errors; a MuxError matches neither handler
        // and leaves unchanged.
        throw MuxError::readerFailed(error.what());
    }
}

}  // namespace tarvello::VideoConverter
