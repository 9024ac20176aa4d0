/*
 * Carries samples from a track's output to a movie writer's input, retiming pictures, lengthening
 * them with held or black frames, and shaping sound on the way. PumpRun registers a ready callback
 * on a media lane and calls a step until the input is full or the run ends. VideoStep drains the
 * source and may then enter one extension phase; AudioStep passes packets through or processes
 * decoded floats. The pump body and the stop handlers compete for one continuation in a shared
 * gate, so the result is delivered once, and wait rethrows it on the calling thread.
 */
#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MatchingEncoder.h"
#include "Tarvello/Foundation/Resources/ContinuationGate.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Mux/MuxTime.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"

namespace tarvello::PassthroughMuxer {

namespace {

// Errors travel as exception pointers because the pump body runs on a lane, while the error must
// surface in the thread that waits.
std::exception_ptr failure(const char* key) { return std::make_exception_ptr(MuxError::writerFailed(localized(key))); }
std::exception_ptr cancelled() { return std::make_exception_ptr(MuxError(MuxError::Case::cancelled)); }

// Ends a pump once: whoever takes the continuation marks the input finished and resumes it.
struct Finisher {
    // Both references are borrowed from the ready callback's captures, so a Finisher must not be
    // kept beyond the call that received it.
    ContinuationGate& gate;
    MovieWriter::Input& input;
    void operator()(std::exception_ptr error) const {
        if (auto continuation = gate.take()) {
            // The input is closed before the continuation runs, so a waiter released on this path
            // finds it already finished.
            input.markAsFinished();
            continuation(std::move(error));
        }
    }
};

// One step of a pump inside a ready callback; false when the callback must return.
using Step = std::function<bool(const Finisher&)>;

// One pump run: armed, pumping on its lane, ended once by the body, a failed
// append or a stop. Waiting rethrows the pump's error.
class PumpRun final : public PumpHandle {
public:
    PumpRun(BoxPtr box, MediaIO::Lane& lane, StopFlagPtr flag, std::stop_token stop, Step step) {
        auto gate = std::make_shared<ContinuationGate>();
        auto promise = std::make_shared<std::promise<void>>();
        done_ = promise->get_future();
        // Arming comes before the stop callbacks are built: a stop_callback on an already stopped
        // token runs its handler inside its constructor, and that handler must find a continuation
        // to take.
        gate->arm([promise](std::exception_ptr error) {
            if (error) promise->set_exception(error);
            else promise->set_value();
        });
        auto input = box->input;
        // Held as a plain pointer, so the lane must outlive the run and the blocks queued for it.
        MediaIO::Lane* on = &lane;
        std::function<void()> handler = [gate, flag, input, on] {
            // Set before the gate is tried, so the pump body stops at its next check. Other pumps
            // given the same flag stop as well, even if this run has already ended.
            flag->set();
            auto continuation = gate->take();
            if (!continuation) return;
            // The input is marked finished on its own lane, never on the stopping thread.
            on->submit([input] { input->markAsFinished(); });
            // The waiter is released at once; the queued markAsFinished may still be pending when
            // wait throws.
            continuation(cancelled());
        };
        // Two tokens lead to the same handler: the caller's, and the run's own, which cancel uses.
        // When both fire, the second finds the gate empty and leaves.
        outer_.emplace(stop, handler);
        inner_.emplace(own_.get_token(), handler);
        // A stop this early has normally run the handler already, so take finds nothing. The
        // return keeps a finished run from registering with the writer.
        if (stop.stop_requested() || own_.stop_requested()) {
            if (auto continuation = gate->take()) continuation(cancelled());
            return;
        }
        input->requestMediaDataWhenReady([on](std::function<void()> block) { on->submit(std::move(block)); },
                                         [gate, flag, input, step = std::move(step)] {
                                             const Finisher finish{*gate, *input};
                                             // Leaving the loop because the input is full ends
                                             // this callback but not the run: the gate stays armed
                                             // for the next one.
                                             while (input->isReadyForMoreMediaData()) {
                                                 // Checked before each step, so a stop takes effect
                                                 // after at most one more sample.
                                                 if (flag->isSet()) {
                                                     finish(cancelled());
                                                     return;
                                                 }
                                                 if (!step(finish)) return;
                                             }
                                         });
    }

    void wait() override {
        if (!waited_) {
            // A future's result can be fetched once. Marking the wait first means that a second
            // call returns quietly, even if the first one threw.
            waited_ = true;
            done_.get();
        }
    }
    void cancel() override { own_.request_stop(); }

private:
    std::future<void> done_;
    bool waited_ = false;
    // Declared before the two callbacks and therefore destroyed after them. Destroying a
    // stop_callback waits for a handler still running on another thread.
    std::stop_source own_;
    std::optional<std::stop_callback<std::function<void()>>> outer_;
    std::optional<std::stop_callback<std::function<void()>>> inner_;
};

// ---- Picture ----

struct VideoPumpState {
    // A run starts in source and moves on at most once, to freeze or to black; neither leads to
    // the other.
    enum class Phase { source, freeze, black };
    Phase phase = Phase::source;
    MediaTime lastPTS = MediaTime::invalid();
    // The picture shown before the last one, the last one's stated length, and
    // whether pictures came in another order than shown.
    LastPictureTimes lastTimes;
    MediaTime firstPTS = MediaTime::invalid();  // the first picture shown
    MediaTime firstDTS = MediaTime::invalid();  // the first decoded
    // The latest end of a picture seen so far, not the end of the last one to arrive, since
    // pictures may come out of display order.
    MediaTime lastEnd = MediaTime::make(0, 1);
    MediaTime lastDTS = MediaTime::invalid();
    // The current step between pictures. The 1/25 s stands until a sample states or implies
    // another length, and later spaces the added pictures.
    MediaTime frameDelta = MediaTime::make(1, 25);
    std::optional<std::pair<int, int>> lastDims;
    std::shared_ptr<const AVFrame> blackBuffer;
    std::optional<MovieSample> blackTemplateSample;
    std::vector<MovieSample> blackFrames;
    std::size_t blackFrameIndex = 0;
    MediaTime nextBlackPTS = MediaTime::make(0, 1);
    MediaTime nextBlackDTS = MediaTime::invalid();
    std::vector<MovieSample> freezeTailSamples;
    std::size_t freezeTailIndex = 0;
    MediaTime nextFreezeDTS = MediaTime::invalid();
    std::shared_ptr<const AVFrame> freezeBuffer;
    MediaTime freezeBufferPTS = MediaTime::invalid();
    MediaTime nextFreezePTS = MediaTime::make(0, 1);
    // Subtracted from scaled presentation and decode times. It is taken once, from the first
    // sample without media, and stays zero if there is none.
    MediaTime editVersatz = MediaTime::make(0, 1);
    bool editVersatzGesetzt = false;
};

bool holdsNoMedia(const MovieSample& sample) {
    return !sample.hasImage() && (!sample.packet() || sample.packet()->size <= 0);
}

// Stamps a copy, so a template or a held sample can be used again for the next picture.
MovieSample retimed(const MovieSample& sample, MediaTime presentation, MediaTime decode, MediaTime duration) {
    MovieSample copy = sample;
    copy.presentationTime = presentation;
    copy.decodeTime = decode;
    copy.duration = duration;
    return copy;
}

// Each call handles one sample and returns true to be called again. When source, freeze or black
// returns false, finish has already been called.
class VideoStep {
public:
    // The prepared frames are copied out of the box here, so they must be in place before the pump
    // starts.
    VideoStep(const BoxPtr& box, VideoPumpOptions options) : box_(box), options_(std::move(options)) {
        state_.blackTemplateSample = box->blackTemplate;
        state_.blackFrames = box->blackFrames;
        state_.freezeTailSamples = box->freezeTail;
    }

    bool operator()(const Finisher& finish) {
        switch (state_.phase) {
        case VideoPumpState::Phase::source: return source(finish);
        case VideoPumpState::Phase::freeze: return freeze(finish);
        case VideoPumpState::Phase::black: return black(finish);
        }
        return false;
    }

private:
    void report(MediaTime time) {
        const auto& progress = options_.progress;
        if (!progress.callback) return;
        // Without a positive total there is nothing to measure against, and progress counts as
        // complete.
        double v = progress.totalSeconds > 0 ? time.seconds() / progress.totalSeconds : 1.0;
        // Samples come in decoding order: a picture after a B-frame is shown earlier.
        v = std::max(std::min(v, 1.0), reported_);
        reported_ = v;
        // Mapped progress fills the range from 0.3 to 1: halfway through is reported as 0.65.
        progress.callback(progress.mapped ? 0.3 + 0.7 * v : v);
    }
    double reported_ = 0;

    bool append(const MovieSample& sample, const Finisher& finish) {
        if (box_->input->append(sample)) return true;
        finish(failure("error.sampleWriteFailed"));
        return false;
    }

    bool source(const Finisher& finish) {
        auto& s = state_;
        auto next = box_->output->copyNextSampleBuffer();
        if (!next) return endOfSource(finish);
        MovieSample sample = std::move(*next);
        if (holdsNoMedia(sample)) {
            // A sample without media marks where the pictures begin. With a factor of 2 and a
            // marker at 0.5 s the shift is 1 s, so a picture at 0.5 s lands at 0. Such samples are
            // swallowed and not written.
            if (options_.retimeFactor && !s.editVersatzGesetzt) {
                const MediaTime at = sample.presentationTime;
                s.editVersatz = at.valid && at.seconds() > 0 ? MuxTime::multiply(at, *options_.retimeFactor)
                                                             : MediaTime::make(0, 1);
                s.editVersatzGesetzt = true;
            }
            return true;
        }
        if (options_.retimeFactor) {
            const double f = *options_.retimeFactor;
            auto scaled = [&](MediaTime t) {
                return t.valid ? MuxTime::subtract(MuxTime::multiply(t, f), s.editVersatz) : MediaTime::invalid();
            };
            // The length is scaled but not shifted, since the shift moves positions only.
            const MediaTime duration = sample.duration.valid ? MuxTime::multiply(sample.duration, f) : MediaTime::invalid();
            const MediaTime pts = scaled(sample.presentationTime);
            const MediaTime dts = scaled(sample.decodeTime);
            // A time that was missing stays missing, but one that was valid and cannot be
            // converted ends the pump rather than writing a sample with no place.
            if ((sample.presentationTime.valid && !pts.valid) || (sample.decodeTime.valid && !dts.valid)) {
                finish(failure("error.mux.timestampConversionFailed"));
                return false;
            }
            sample = retimed(sample, pts, dts, duration);
        }
        const MediaTime pts = sample.presentationTime;
        const MediaTime dur = sample.duration;
        // A stated length is believed between 0.5 ms and 1 s. Failing that, the gap to the latest
        // picture counts only if it is shorter than the current step, because reordering can leave
        // gaps several pictures wide: at 1/25 s a gap of 2/25 s changes nothing, one of 1/50 s
        // does.
        if (dur.valid && dur.seconds() > 0.0005 && dur.seconds() < 1) {
            s.frameDelta = dur;
        } else if (s.lastPTS.valid && pts.valid && MuxTime::compare(pts, s.lastPTS) > 0) {
            const MediaTime d = MuxTime::subtract(pts, s.lastPTS);
            if (d.seconds() > 0.0005 && d.seconds() < 1 && MuxTime::compare(d, s.frameDelta) < 0) s.frameDelta = d;
        }
        // Has to follow the step above, which measures the gap against the previous value.
        if (!s.lastPTS.valid || (pts.valid && MuxTime::compare(pts, s.lastPTS) > 0)) s.lastPTS = pts;
        s.lastTimes.add(pts, dur);
        const MediaTime dts = sample.decodeTime.valid ? sample.decodeTime : pts;
        if (dts.valid && (!s.lastDTS.valid || MuxTime::compare(dts, s.lastDTS) > 0)) s.lastDTS = dts;
        // The first picture shown may arrive after others, so the smallest time is kept here,
        // while decoding order makes the first arrival right for firstDTS.
        if (pts.valid && (!s.firstPTS.valid || MuxTime::compare(pts, s.firstPTS) < 0)) s.firstPTS = pts;
        if (!s.firstDTS.valid) s.firstDTS = dts;
        // Only decoded pictures give a size; a compressed track leaves it unset and needs prepared
        // black frames instead.
        if (options_.blackUntil && sample.hasImage()) s.lastDims = {{sample.imageWidth(), sample.imageHeight()}};
        report(pts);
        if (pts.valid) {
            const MediaTime e = MuxTime::add(pts, dur.valid && dur.seconds() > 0 ? dur : s.frameDelta);
            if (e.valid && MuxTime::compare(e, s.lastEnd) > 0) s.lastEnd = e;
        }
        if (options_.freezeUntil && sample.hasImage() && pts.valid &&
            (!s.freezeBufferPTS.valid || MuxTime::compare(pts, s.freezeBufferPTS) > 0)) {
            // av_frame_clone takes a new reference to the picture's buffers instead of copying
            // pixels. The shared pointer frees that frame itself, so the picture outlives the
            // sample, which goes on to the writer.
            s.freezeBuffer = std::shared_ptr<const AVFrame>(av_frame_clone(sample.frame()), [](const AVFrame* f) {
                auto* owned = const_cast<AVFrame*>(f);
                av_frame_free(&owned);
            });
            s.freezeBufferPTS = pts;
        }
        return append(sample, finish);
    }

    // How long the picture shows its last picture, which added pictures go on
    // at (as the entry reads it from the file): a rate that
    // changes within the picture goes on at its last one, not at its average.
    std::optional<MediaTime> lastLength() const { return state_.lastTimes.extensionStep(); }

    // Settles the step and the end of the last picture first, since both prepare functions and
    // endsWithin calculate from them. With no extension wanted, or none needed, the pump ends
    // normally.
    bool endOfSource(const Finisher& finish) {
        auto& s = state_;
        if (options_.freezeUntil || options_.blackUntil)
            if (const auto length = lastLength()) {
                s.frameDelta = *length;
                // Replaces the end instead of taking the later one, so an overstated sample length
                // leaves no gap before the first added picture.
                if (const MediaTime end = MuxTime::add(s.lastPTS, *length); end.valid) s.lastEnd = end;
            }
        // Samples stating less than the picture's frame (a muxer's guess) would
        // space the added frames too closely.
        if (!lastLength() && options_.frameDuration && options_.frameDuration->valid &&
            (options_.freezeUntil || options_.blackUntil)) {
            // The step comes from samples that are already retimed, so the nominal length must be
            // scaled by the same factor before the two are compared.
            const MediaTime nominal = options_.retimeFactor ? MuxTime::multiply(*options_.frameDuration, *options_.retimeFactor)
                                                            : *options_.frameDuration;
            // The tenth of tolerance keeps small differences in place. With a nominal 0.04 s,
            // samples stating 0.02 s are below 0.036 and give way, while 0.038 s stays.
            if (nominal.valid && s.frameDelta.seconds() < 0.9 * nominal.seconds()) {
                s.frameDelta = nominal;
                if (s.lastPTS.valid)
                    if (const MediaTime end = MuxTime::add(s.lastPTS, nominal);
                        end.valid && MuxTime::compare(end, s.lastEnd) > 0)
                        s.lastEnd = end;
            }
        }
        if (options_.freezeUntil) {
            // Freezing goes before black when both are set, and a freeze that cannot be prepared
            // fails the pump.
            if (!prepareFreeze()) {
                finish(failure("mux.error.freezeTail"));
                return false;
            }
            if (!endsWithin(s.nextFreezePTS, *options_.freezeUntil)) {
                s.phase = VideoPumpState::Phase::freeze;
                return true;
            }
        } else if (options_.blackUntil) {
            // Unlike the freeze, black that cannot be prepared is no error: the track ends where
            // the source did.
            if (prepareBlack() && !endsWithin(s.nextBlackPTS, *options_.blackUntil)) {
                s.phase = VideoPumpState::Phase::black;
                return true;
            }
        }
        finish(nullptr);
        return false;
    }

    // Whether a picture ending at `end` ends the extension within half a
    // picture of `until`: a further one would end further from it (at half a
    // picture either way the sound is covered).
    bool endsWithin(MediaTime end, double until) const {
        // With a step of 0.04 s and a target of 10 s, an end at 9.96 asks for one more picture and
        // an end at 9.985 does not. An end past the target also counts as reached. The microsecond
        // makes a gap of exactly half a step ask for another picture.
        return until - end.seconds() < 0.5 * state_.frameDelta.seconds() - 0.000001;
    }

    // The length of an added picture at `presentation`, decoded at `decode`:
    // one step, and for the last one what makes the track's samples span the
    // pictures shown, which reordered pictures whose rate changed would
    // otherwise leave short (their decoding falls behind by another delay at
    // the end than at the start).
    MediaTime addedLength(MediaTime presentation, MediaTime decode, double until) const {
        const auto& s = state_;
        const MediaTime end = MuxTime::add(presentation, s.frameDelta);
        // Pictures before the last one, and tracks whose first times are unknown, get the plain
        // step.
        if (!endsWithin(end, until) || !s.firstPTS.valid || !s.firstDTS.valid || !decode.valid) return s.frameDelta;
        // Say the first picture is shown at 0.08 s and decoded at 0, and the last one ends at 10 s
        // and is decoded at 9.84. The span is 9.92 s, of which decoding has covered 9.84, so the
        // last sample lasts 0.08 s instead of 0.04.
        const MediaTime span = MuxTime::subtract(end, s.firstPTS);
        const MediaTime decoded = MuxTime::subtract(decode, s.firstDTS);
        const MediaTime length = MuxTime::subtract(span, decoded);
        return length.valid && MuxTime::compare(length, s.frameDelta) > 0 ? length : s.frameDelta;
    }

    bool prepareFreeze() {
        auto& s = state_;
        // Held pictures start where the last one ends; its start plus one step is the fallback,
        // and zero serves a track that had no pictures.
        if (s.lastEnd.valid && s.lastEnd.seconds() > 0) s.nextFreezePTS = s.lastEnd;
        else if (s.lastPTS.valid) s.nextFreezePTS = MuxTime::add(s.lastPTS, s.frameDelta);
        else s.nextFreezePTS = MediaTime::make(0, 1);
        s.nextFreezeDTS = s.lastDTS.valid ? MuxTime::add(s.lastDTS, s.frameDelta) : s.nextFreezePTS;
        // An encoded tail is preferred to a decoded picture. With neither there is nothing to
        // hold, and the caller fails the pump.
        if (!s.freezeTailSamples.empty()) return true;
        return s.freezeBuffer != nullptr;
    }

    bool prepareBlack() {
        auto& s = state_;
        // Decode times go on from the source's last one: after reordered
        // frames they lie behind the presentation times by the same delay.
        auto start = [&] {
            // Counts from the start of the last picture shown, one step on, where the freeze goes
            // by the recorded end.
            s.nextBlackPTS = s.lastPTS.valid ? MuxTime::add(s.lastPTS, s.frameDelta) : MediaTime::make(0, 1);
            s.nextBlackDTS = s.lastDTS.valid ? MuxTime::add(s.lastDTS, s.frameDelta) : s.nextBlackPTS;
        };
        if (s.blackTemplateSample || !s.blackFrames.empty()) {
            start();
            return true;
        }
        if (!s.lastDims) return false;
        s.blackBuffer = blackPicture(s.lastDims->first, s.lastDims->second);
        if (!s.blackBuffer) return false;
        start();
        return true;
    }

    bool freeze(const Finisher& finish) {
        auto& s = state_;
        const std::optional<double>& until = options_.freezeUntil;
        if (!until || endsWithin(s.nextFreezePTS, *until)) {
            finish(nullptr);
            return false;
        }
        const MediaTime decode = s.nextFreezeDTS.valid ? s.nextFreezeDTS : s.nextFreezePTS;
        const MediaTime length = addedLength(s.nextFreezePTS, decode, *until);
        std::optional<MovieSample> frame;
        if (!s.freezeTailSamples.empty()) {
            const std::size_t count = s.freezeTailSamples.size();
            // A single sample is repeated for the whole extension. A longer tail is used in order
            // and once through, as its frames may build on each other.
            if (count == 1 || s.freezeTailIndex < count)
                frame = retimed(s.freezeTailSamples[count == 1 ? 0 : s.freezeTailIndex], s.nextFreezePTS, decode,
                                length);
            ++s.freezeTailIndex;
        } else if (s.freezeBuffer) {
            frame = MovieSample::picture(s.freezeBuffer, s.nextFreezePTS, length);
        }
        if (!frame) {
            // A tail that runs out within one step of the target counts as complete; a larger gap
            // is an error, so the picture does not end early unnoticed.
            if (s.freezeTailIndex > 0 && *until - s.nextFreezePTS.seconds() <= s.frameDelta.seconds() + 0.000001) {
                finish(nullptr);
            } else {
                finish(failure("mux.error.freezeTail"));
            }
            return false;
        }
        report(s.nextFreezePTS);
        // Advances by the step and not by the length, which may be longer for the last picture;
        // the next call then finds the target reached.
        s.nextFreezePTS = MuxTime::add(s.nextFreezePTS, s.frameDelta);
        if (s.nextFreezeDTS.valid) s.nextFreezeDTS = MuxTime::add(s.nextFreezeDTS, s.frameDelta);
        return append(*frame, finish);
    }

    bool black(const Finisher& finish) {
        auto& s = state_;
        const std::optional<double>& until = options_.blackUntil;
        if (!until || endsWithin(s.nextBlackPTS, *until)) {
            finish(nullptr);
            return false;
        }
        const MediaTime decode = s.nextBlackDTS.valid ? s.nextBlackDTS : s.nextBlackPTS;
        const MediaTime length = addedLength(s.nextBlackPTS, decode, *until);
        std::optional<MovieSample> frame;
        if (s.blackTemplateSample) {
            // The template is stamped anew for each picture, so one sample fills any length.
            frame = retimed(*s.blackTemplateSample, s.nextBlackPTS, decode, length);
        } else if (!s.blackFrames.empty()) {
            if (s.blackFrameIndex < s.blackFrames.size()) {
                frame = retimed(s.blackFrames[s.blackFrameIndex], s.nextBlackPTS, decode, length);
            } else if (*until - s.nextBlackPTS.seconds() <= s.frameDelta.seconds() + 0.000001) {
                // The encoded run ended within one frame of the target.
                finish(nullptr);
                return false;
            }
            ++s.blackFrameIndex;
        } else if (s.blackBuffer) {
            frame = MovieSample::picture(s.blackBuffer, s.nextBlackPTS, length);
        }
        // Reached when the encoded run ends more than one step before the target, or when there is
        // no source of black at all.
        if (!frame) {
            finish(failure("error.mux.blackFrameFailed"));
            return false;
        }
        report(s.nextBlackPTS);
        s.nextBlackPTS = MuxTime::add(s.nextBlackPTS, s.frameDelta);
        if (s.nextBlackDTS.valid) s.nextBlackDTS = MuxTime::add(s.nextBlackDTS, s.frameDelta);
        return append(*frame, finish);
    }

    BoxPtr box_;
    VideoPumpOptions options_;
    VideoPumpState state_;
};

// ---- Sound ----

class AudioStep {
public:
    AudioStep(const BoxPtr& box, AudioPumpOptions options) : box_(box), options_(std::move(options)) {
        if (box->sound) {
            // Read before the limiter is moved into the stage below; its channel count goes before
            // that of the sound settings.
            const int channels = options_.limiter ? options_.limiter->channels() : box->sound->channels;
            stage_.emplace(channels, options_.gainLinear, std::nullopt, options_.nichtEndlich.get(),
                           std::move(options_.limiter), nullptr, options_.kappung.get());
        }
        // The writer lays every sample this much later and keeps what an encoder
        // puts before the first frame hidden, so the sound starts exactly there.
        const MediaTime& offset = options_.startOffset;
        // An offset that is invalid, zero or negative leaves the input's own value untouched.
        if (offset.valid && offset.value > 0) box->input->timeOffset = offset;
    }

    bool operator()(const Finisher& finish) {
        auto next = box_->output->copyNextSampleBuffer();
        if (!next) {
            if (box_->sound) {
                // The limiter's delayed end; the writer empties the encoder when it finishes.
                std::vector<float> rest = stage_->tail();
                if (!rest.empty() && !emit(rest, finish)) return false;
            }
            finish(nullptr);
            return false;
        }
        // Without sound settings the samples go through as they are: gain, limiter and fade do not
        // touch them.
        if (!box_->sound) {
            report(next->presentationTime);
            return accepted(box_->input->append(*next), finish);
        }
        const AVPacket* packet = next->packet();
        // Fewer than four bytes hold no whole float; the packet is skipped and the run goes on.
        if (!packet || packet->size < 4) return true;
        // The bytes are taken as floats, and a remainder is dropped: 10 bytes give two samples.
        // Copying also avoids reading floats from an address that may not be aligned for them.
        std::vector<float> samples(std::size_t(packet->size) / sizeof(float));
        std::memcpy(samples.data(), packet->data, samples.size() * sizeof(float));
        // A false result means nothing to write for this packet, not the end of the sound.
        if (!stage_->process(samples)) return true;
        return emit(samples, finish);
    }

private:
    // Fades and writes processed frames that follow those written before.
    bool emit(std::vector<float>& samples, const Finisher& finish) {
        const MovieWriter::SoundSettings& sound = *box_->sound;
        const int channels = std::max(1, sound.channels);
        // Samples are interleaved, so 2048 floats in two channels are 1024 frames.
        const auto frames = std::int64_t(samples.size() / std::size_t(channels));
        if (frames == 0) return true;
        // Times come from the count of frames written and not from the packets, which lays the
        // sound end to end: 96000 frames at 48000 Hz put the next block at 2 s. The count grows
        // only afterwards, so this is the block's start, which the fade needs.
        const MediaTime at = MediaTime::make(written_, sound.sampleRate);
        if (options_.fade) applyFade(samples.data(), frames, channels, sound.sampleRate, at.seconds(), *options_.fade);
        written_ += frames;
        report(at);
        return accepted(box_->input->appendFrames(samples.data(), frames), finish);
    }

    void report(MediaTime at) {
        // The writer lays samples later by the offset, so it is added to report the position in
        // the movie.
        if (options_.progress) options_.progress(at.seconds() + box_->input->timeOffset.seconds());
    }

    bool accepted(bool appended, const Finisher& finish) {
        if (appended) return true;
        finish(failure("error.sampleWriteFailed"));
        return false;
    }

    BoxPtr box_;
    // Declared before the stage, which was given plain pointers to objects owned here, so those
    // objects are destroyed after it.
    AudioPumpOptions options_;
    std::optional<ExportSampleStage> stage_;
    std::int64_t written_ = 0;
};

}  // namespace

// Gain is 1 up to the fade's start and 0 from its end. Between them it falls evenly in decibels,
// by 60 in all: halfway it is 10 to the power of -1.5, about 0.032, and just before the end about
// 0.001.
void applyFade(float* samples, std::int64_t frames, int channels, double sampleRate, double startSeconds,
               const FadeSpec& fade) {
    // The negated comparison also rejects a sample rate that is not a number.
    if (!samples || frames <= 0 || channels < 1 || !(sampleRate > 0)) return;
    if (!(fade.start < startSeconds + double(frames) / sampleRate)) return;
    // May be zero or negative without harm: every time is then either at or before the start, or
    // past the end, so the division is not reached and the fade becomes a hard cut.
    const double length = fade.end - fade.start;
    for (std::int64_t i = 0; i < frames; ++i) {
        // Worked out from the block's start for each frame instead of being summed up, so the
        // curve continues across blocks without drift.
        const double t = startSeconds + double(i) / sampleRate;
        double g = 1;
        if (t <= fade.start) g = 1;
        else if (t >= fade.end) g = 0;
        else g = std::pow(10.0, -3.0 * (t - fade.start) / length);
        // Frames at practically full level are left bit for bit as they were.
        if (std::abs(g - 1) <= 0.0001) continue;
        float* frame = samples + i * channels;
        for (int c = 0; c < channels; ++c) frame[c] = float(frame[c] * g);
    }
}

std::unique_ptr<PumpHandle> startVideoPump(const BoxPtr& box, MediaIO::Lane& lane, const VideoPumpOptions& options,
                                           const StopFlagPtr& abgebrochen, std::stop_token stop) {
    // std::function needs a callable that can be copied; sharing the step keeps one state behind
    // the copies.
    auto step = std::make_shared<VideoStep>(box, options);
    return std::make_unique<PumpRun>(box, lane, abgebrochen, std::move(stop),
                                     [step](const Finisher& finish) { return (*step)(finish); });
}

void videoPump(const BoxPtr& box, MediaIO::Lane& lane, const VideoPumpOptions& options, const StopFlagPtr& abgebrochen,
               std::stop_token stop) {
    // The handle lives until wait returns, so the caller's stop token stays connected for the
    // whole run, and the pump's error is thrown from here.
    startVideoPump(box, lane, options, abgebrochen, std::move(stop))->wait();
}

std::unique_ptr<PumpHandle> startAudioPump(const BoxPtr& box, MediaIO::Lane& lane, AudioPumpOptions options,
                                           const StopFlagPtr& abgebrochen, std::stop_token stop) {
    // The options are moved along because the step takes the limiter out of them; a limiter serves
    // one run.
    auto step = std::make_shared<AudioStep>(box, std::move(options));
    return std::make_unique<PumpRun>(box, lane, abgebrochen, std::move(stop),
                                     [step](const Finisher& finish) { return (*step)(finish); });
}

void pump(const BoxPtr& box, MediaIO::Lane& lane, AudioPumpOptions options, const StopFlagPtr& abgebrochen,
          std::stop_token stop) {
    startAudioPump(box, lane, std::move(options), abgebrochen, std::move(stop))->wait();
}

}  // namespace tarvello::PassthroughMuxer
