/*
 * Reads one movie through several outputs, each of which opens the file for itself and is pulled
 * one sample at a time. An output either hands on frames made by a `FrameReader` or the undecoded
 * packets of one track. The outputs are joined only by a shared status under a mutex, which goes
 * from unknown to reading and then to completed, failed or cancelled. Outputs must be added before
 * `startReading`, since it opens them and fixes how many have to end before the whole counts as
 * completed. Cancelling first settles the status and then breaks off the reads, so the errors that
 * follow change nothing.
 */
#include "Platform/Media/MovieReader.h"

#include <cstring>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Errors/LocalizedError.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/GuardedInput.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

// The state that a reader and its outputs hold in common. Each side owns a share, so an output
// kept after its reader is gone can still ask for the status.
struct MovieReader::Output::Shared {
    std::mutex mutex;
    Status status = Status::unknown;
    std::optional<std::string> error;
    // `outputs` is set once when reading starts; `ended` then counts up to it, one step for each
    // output that runs out.
    std::size_t outputs = 0;
    std::size_t ended = 0;

    // Takes effect only while reading, so the first error is the one kept, and an error caused by
    // a cancelled read does not turn cancelled into failed.
    void fail(std::string text) {
        std::lock_guard lock(mutex);
        if (status != Status::reading) return;
        status = Status::failed;
        error = std::move(text);
    }
    // The answer may be out of date once the lock is released, so code that goes on to change the
    // status checks it again under the lock.
    bool reading() {
        std::lock_guard lock(mutex);
        return status == Status::reading;
    }
};

namespace {

// Hands out the frames of a composition. The settings and composition are public because `canAdd`
// compares them before anything is opened.
class CompositionOutput final : public MovieReader::Output {
public:
    CompositionOutput(int track, FrameReader::Settings settings, FrameReader::Composition composition)
        : Output(track), settings(settings), composition(composition) {}

    FrameReader::Settings settings;
    FrameReader::Composition composition;

private:
    void open(const std::filesystem::path& path, std::stop_token stop) override {
        reader_ = std::make_unique<FrameReader>(ffmpeg::GuardedInput::open(path, std::move(stop)), trackIndex(),
                                                composition, settings);
    }
    std::optional<MovieSample> read() override { return reader_->next(); }
    // Does nothing before `open` has made the frame reader, as when a reader is cancelled that was
    // never started.
    void interrupt() override {
        if (reader_) reader_->interrupt();
    }
    std::unique_ptr<FrameReader> reader_;
};

// Hands out the packets of one track as they lie in the file, apart from trimming torn PCM and
// silencing float samples that hold no sound.
class TrackOutput final : public MovieReader::Output {
public:
    TrackOutput(int track, std::shared_ptr<SoundlessSampleCount> soundless)
        : Output(track), soundless_(std::move(soundless)) {}

private:
    void open(const std::filesystem::path& path, std::stop_token stop) override {
        input_ = ffmpeg::GuardedInput::open(path, std::move(stop));
        AVFormatContext* context = input_->context();
        // `canAdd` checked the index against the tracks of the `MovieFile`, but this is a fresh
        // opening of the path, so the stream count is checked again.
        if (trackIndex() >= int(context->nb_streams)) throw MediaError(MediaError::Case::noTrack, path.string());
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (int(i) != trackIndex()) context->streams[i]->discard = AVDISCARD_ALL;
        timeBase_ = context->streams[trackIndex()]->time_base;
        packet_ = ffmpeg::makePacket();
        described_ = nullptr;
    }

    // An HEVC track whose runs of samples have descriptions of their own (their
    // parameter sets apart): the reader hands a run's set-up with its first
    // sample, and every sample of the run names it, none under the first one.
    void followDescription(const AVPacket& packet, MovieSample& sample) {
        // The stream's own parameters stand for the first description; a run's set-up is compared
        // with them and built from them.
        const AVCodecParameters* first = input_->context()->streams[trackIndex()]->codecpar;
        if (first->codec_id != AV_CODEC_ID_HEVC) return;
        std::size_t size = 0;
        const std::uint8_t* extradata = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
        // A packet without new extradata leaves `described_` as it was, which is how the later
        // samples of a run get the set-up that came with its first one.
        if (extradata && size > 0) {
            // A return to the first description arrives as extradata too. Equal bytes set
            // `described_` back to null, so that those samples name no set-up of their own.
            const bool firstOne = int(size) == first->extradata_size && first->extradata &&
                                  std::memcmp(extradata, first->extradata, size) == 0;
            described_ = firstOne ? nullptr : copyCodecParameters(first, extradata, size);
            if (!firstOne && !described_) throw MediaError(MediaError::Case::outOfMemory, input_->path().string());
        }
        // The samples of a run share one copy through the pointer, and it lives as long as the
        // last of them.
        sample.ownCodec = described_;
    }

    // Skips packets until one of this track is worth handing on, then wraps it with its times.
    // None means the end of the track or the time limit.
    std::optional<MovieSample> read() override {
        AVFormatContext* context = input_->context();
        while (true) {
            int rc = av_read_frame(context, packet_.get());
            if (rc == AVERROR_EOF) return std::nullopt;
            if (rc < 0) {
                // An interrupted read also comes back as an error code, so the stop request is
                // what tells a cancellation from a failure.
                if (input_->stopRequested()) throw CancellationError();
                throw MediaError(MediaError::Case::readFailed, input_->path().string(), ffmpegErrorText(rc));
            }
            if (packet_->stream_index == trackIndex()) {
                // Uncompressed sound cut by the end of the file holds its whole
                // frames, as every decoding road reads it; the torn rest is dropped.
                if (!keepWholeFrames(*packet_)) {
                    // Any other sample cut short is a damaged source, not its end.
                    if (packet_->flags & AV_PKT_FLAG_CORRUPT)
                        throw MediaError(MediaError::Case::readFailed, input_->path().string(), "truncated sample");
                    // A packet that is not PCM is passed on as it is, even when it is empty.
                    break;
                }
                // A PCM packet can be left with 0 bytes after trimming; it is dropped and the loop
                // reads on.
                if (packet_->size > 0) {
                    silenceSoundless(*packet_);
                    break;
                }
            }
            av_packet_unref(packet_.get());
        }
        // The content moves into a packet of its own, so the sample can outlive this call while
        // `packet_` is left blank for the next read.
        AVPacket* owned = av_packet_alloc();
        if (!owned) throw MediaError(MediaError::Case::outOfMemory, input_->path().string());
        av_packet_move_ref(owned, packet_.get());
        // The last sample to let go frees the packet. `av_packet_free` wants a pointer it may
        // change, hence the cast.
        std::shared_ptr<const AVPacket> shared(owned, [](const AVPacket* p) {
            auto* mutablePacket = const_cast<AVPacket*>(p);
            av_packet_free(&mutablePacket);
        });
        // Turns ticks into a time over the denominator of the time base: 3 ticks of 1001/30000
        // become 3003/30000. A missing stamp becomes an invalid time, and a product beyond 64 bits
        // is reported as a read failure.
        auto time = [&](std::int64_t ticks) {
            std::int64_t value = 0;
            if (ticks == AV_NOPTS_VALUE) return MediaTime::invalid();
            if (__builtin_mul_overflow(ticks, std::int64_t(timeBase_.num), &value))
                throw MediaError(MediaError::Case::readFailed, input_->path().string(), "sample time out of range");
            return MediaTime::make(value, timeBase_.den);
        };
        MediaTime pts = time(owned->pts != AV_NOPTS_VALUE ? owned->pts : owned->dts);
        // The limit itself is excluded: a sample that starts exactly there is not handed on.
        // `av_compare_ts` compares across different timescales without rounding both to a common
        // one first.
        if (timeLimit_.valid && pts.valid &&
            av_compare_ts(pts.value, {1, pts.timescale}, timeLimit_.value, {1, timeLimit_.timescale}) >= 0)
            return std::nullopt;
        // A decoding time is given only where it differs from the presentation time; invalid
        // therefore also covers the case where the two are equal.
        MediaTime dts = owned->dts != AV_NOPTS_VALUE && owned->dts != owned->pts ? time(owned->dts) : MediaTime::invalid();
        MovieSample sample =
            MovieSample::compressed(shared, pts, dts, time(std::max<std::int64_t>(owned->duration, 0)));
        // `owned` may still be used here, because `shared` keeps the packet alive.
        followDescription(*owned, sample);
        return sample;
    }

    void interrupt() override {
        if (input_) input_->interrupt();
    }

    // Trims a packet of PCM sound to its whole frames (none left of a packet
    // that holds less than one); false for a track of other samples.
    bool keepWholeFrames(AVPacket& packet) const {
        const AVCodecParameters* par = input_->context()->streams[trackIndex()]->codecpar;
        // FFmpeg numbers its PCM codecs from the first audio id up to the first ADPCM one, so the
        // range test covers them all.
        const bool pcm = par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
        if (!pcm || par->block_align <= 0 || par->sample_rate <= 0) return false;
        // What stays in the packet is made of whole frames, so the mark of a cut packet no longer
        // applies.
        packet.flags &= ~AV_PKT_FLAG_CORRUPT;
        // With 6 bytes to a frame, a packet of 100 bytes has 4 torn ones: 96 stay, which are 16
        // frames, and the duration becomes 16 sample periods in the track's time base.
        if (const int torn = packet.size % par->block_align; torn != 0) {
            packet.size -= torn;
            packet.duration = av_rescale_q(packet.size / par->block_align, AVRational{1, par->sample_rate}, timeBase_);
        }
        return true;
    }

    // Float samples that hold no sound become silence in the copy, each counted.
    void silenceSoundless(AVPacket& packet) const {
        // Without a counter the samples are passed on untouched.
        if (!soundless_) return;
        const AVCodecID codec = input_->context()->streams[trackIndex()]->codecpar->codec_id;
        const bool f32 = codec == AV_CODEC_ID_PCM_F32LE || codec == AV_CODEC_ID_PCM_F32BE;
        const bool f64 = codec == AV_CODEC_ID_PCM_F64LE || codec == AV_CODEC_ID_PCM_F64BE;
        if (!f32 && !f64) return;
        const bool big = codec == AV_CODEC_ID_PCM_F32BE || codec == AV_CODEC_ID_PCM_F64BE;
        const int width = f32 ? 4 : 8;
        // Puts the bytes into little-endian order, which is taken to be the host's, and copies
        // them into the value, since a sample in a packet need not be aligned.
        const auto valueAt = [&](const std::uint8_t* p) {
            std::uint8_t bytes[8];
            for (int i = 0; i < width; ++i) bytes[i] = big ? p[width - 1 - i] : p[i];
            if (f32) {
                float value;
                std::memcpy(&value, bytes, 4);
                return double(value);
            }
            double value;
            std::memcpy(&value, bytes, 8);
            return value;
        };
        std::int64_t silenced = 0;
        for (int at = 0; at + width <= packet.size; at += width)
            if (holdsNoSound(float(valueAt(packet.data + at)))) {
                // The buffer may be shared, so it is made writable before the first change, and a
                // packet with nothing to silence is never copied for it. This can move the data,
                // which is why each access starts from `packet.data` again.
                if (silenced == 0 && av_packet_make_writable(&packet) < 0)
                    throw MediaError(MediaError::Case::outOfMemory, input_->path().string());
                // All bits zero is 0.0 in both widths and both byte orders.
                std::memset(packet.data + at, 0, std::size_t(width));
                ++silenced;
            }
        soundless_->add(silenced);
    }

    std::shared_ptr<SoundlessSampleCount> soundless_;
    std::unique_ptr<ffmpeg::GuardedInput> input_;
    ffmpeg::PacketPtr packet_;
    AVRational timeBase_{1, 1};
    // The set-up of the current run; null while the samples belong to the first description.
    std::shared_ptr<const AVCodecParameters> described_;
};

// Prefers the localized text where the exception carries one, else takes `what()`.
std::string describeError(const std::exception& error) {
    if (const auto* localizedError = dynamic_cast<const LocalizedError*>(&error))
        return localizedError->localizedDescription();
    return error.what();
}

}  // namespace

MovieReader::Output::~Output() = default;

// None can mean the end, a cancellation or an error; the caller learns which from the reader's
// status. No exception derived from `std::exception` leaves this method.
std::optional<MovieSample> MovieReader::Output::copyNextSampleBuffer() {
    if (!reader_ || ended_ || !reader_->reading()) return std::nullopt;
    try {
        // The mutex is not held during the read, which may take long: `cancelReading` needs it to
        // set the status before it can interrupt.
        if (auto sample = read()) return sample;
        // Keeps a further call from counting this output as ended twice.
        ended_ = true;
        std::lock_guard lock(reader_->mutex);
        // The last output to end completes the whole, unless a cancellation or a failure came
        // first.
        if (++reader_->ended == reader_->outputs && reader_->status == Status::reading)
            reader_->status = Status::completed;
    } catch (const CancellationError&) {
        std::lock_guard lock(reader_->mutex);
        if (reader_->status == Status::reading) reader_->status = Status::cancelled;
    } catch (const std::exception& error) {
        reader_->fail(describeError(error));
    }
    return std::nullopt;
}

std::shared_ptr<MovieReader::Output> MovieReader::videoCompositionOutput(int trackIndex,
                                                                         const FrameReader::Settings& settings,
                                                                         const FrameReader::Composition& composition) {
    return std::make_shared<CompositionOutput>(trackIndex, settings, composition);
}

std::shared_ptr<MovieReader::Output> MovieReader::trackOutput(int trackIndex,
                                                             std::shared_ptr<SoundlessSampleCount> soundless) {
    return std::make_shared<TrackOutput>(trackIndex, std::move(soundless));
}

// Takes the path and the tracks from `asset`, not its open input; nothing is opened until
// `startReading`.
MovieReader::MovieReader(const MovieFile& asset, std::stop_token stop)
    : path_(asset.path()), stop_(std::move(stop)), shared_(std::make_shared<Output::Shared>()), tracks_(asset.tracks()) {}

// Outputs held elsewhere deliver nothing more after this, as the status they share is no longer
// reading.
MovieReader::~MovieReader() { cancelReading(); }

// False for an output that already belongs to a reader. A composition needs a picture track, a
// supported pixel format and, where its settings name a width or height, the same value as its
// render size; a track output only needs a valid index.
bool MovieReader::canAdd(const Output& output) const {
    if (output.reader_ || output.trackIndex() < 0 || output.trackIndex() >= int(tracks_.size())) return false;
    const MediaTrack& track = tracks_[std::size_t(output.trackIndex())];
    if (const auto* composition = dynamic_cast<const CompositionOutput*>(&output)) {
        const auto& settings = composition->settings;
        return track.kind == TrackKind::video && FrameReader::supportsPixelFormat(settings.pixelFormat) &&
               (!settings.width || *settings.width == composition->composition.renderWidth) &&
               (!settings.height || *settings.height == composition->composition.renderHeight);
    }
    return true;
}

// Does not check anything itself, so ask `canAdd` first.
void MovieReader::add(std::shared_ptr<Output> output) {
    output->reader_ = shared_;
    outputs_.push_back(std::move(output));
}

// Works once per reader: any status but unknown, even cancelled, makes it return false.
bool MovieReader::startReading() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->status != Status::unknown) return false;
        // Set before the outputs are opened, because `fail` ignores errors in any other state and
        // a failed opening would go unrecorded.
        shared_->status = Status::reading;
        shared_->outputs = outputs_.size();
    }
    for (auto& output : outputs_) {
        try {
            output->open(path_, stop_);
        } catch (const CancellationError&) {
            std::lock_guard lock(shared_->mutex);
            shared_->status = Status::cancelled;
            return false;
        } catch (const std::exception& error) {
            shared_->fail(describeError(error));
            // The first output that cannot be opened ends the start; those after it stay unopened.
            return false;
        }
    }
    return true;
}

void MovieReader::cancelReading() {
    {
        std::lock_guard lock(shared_->mutex);
        // A reader that has completed or failed keeps that result.
        if (shared_->status == Status::reading || shared_->status == Status::unknown)
            shared_->status = Status::cancelled;
    }
    // Done after the lock is released, since a read that breaks off takes the same mutex to report
    // how it ended.
    for (auto& output : outputs_) output->interrupt();
}

MovieReader::Status MovieReader::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

// Set only by a failure; a cancelled reader has no error text.
std::optional<std::string> MovieReader::errorText() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

}  // namespace tarvello
