#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

#include "Platform/Audio/AudioOutput.h"

namespace tarvello {

namespace {

// Holds the threaded main loop's lock for a scope; on the loop's own thread
// (a change handler asking for the facts) the lock is already held.
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~PulseLoopLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The largest request the write callback fills in one go; larger ones take several.
constexpr std::uint32_t pulseChunkFrames = 4096;

class PulseAudioOutput final : public AudioOutput {
public:
    explicit PulseAudioOutput(const PulseAudioOutputOptions& options) : options_(options) {
        const auto& format = options.format;
        if (format.channels < 1 || format.channels > PA_CHANNELS_MAX || !(format.sampleRate > 0) ||
            format.sampleRate > PA_RATE_MAX || format.bufferFrames < 1)
            throw AudioOutputError("Unsupported output format");
        buffers_.assign(format.channels, std::vector<float>(pulseChunkFrames));
        for (auto& buffer : buffers_) pointers_.push_back(buffer.data());
        interleaved_.resize(std::size_t(pulseChunkFrames) * format.channels);
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw AudioOutputError("PulseAudio: no main loop");
        try {
            connect();
        } catch (...) {
            teardown();
            throw;
        }
    }

    ~PulseAudioOutput() override { teardown(); }

    void start(AudioRenderCallback render) override {
        stop();
        PulseLoopLock lock(loop_);
        render_ = std::move(render);
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = std::uint32_t(options_.format.sampleRate);
        spec.channels = std::uint8_t(options_.format.channels);
        pa_channel_map map;
        if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
            throw AudioOutputError("PulseAudio: no channel map for this channel count");
        stream_ = pa_stream_new(context_, options_.streamName.c_str(), &spec, &map);
        if (!stream_) throw AudioOutputError(contextError("PulseAudio: cannot create the stream"));
        pa_stream_set_state_callback(stream_, &PulseAudioOutput::onStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseAudioOutput::onWrite, this);
        pa_stream_set_moved_callback(stream_, &PulseAudioOutput::onMoved, this);
        const std::uint32_t frameBytes = 4 * spec.channels;
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = options_.format.bufferFrames * 4 * frameBytes;
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = options_.format.bufferFrames * frameBytes;
        attributes.fragsize = std::uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream_, options_.sink.empty() ? nullptr : options_.sink.c_str(), &attributes,
                                       flags, nullptr, nullptr) < 0) {
            const auto text = contextError("PulseAudio: cannot play");
            dropStream();
            throw AudioOutputError(text);
        }
        if (!waitUntil([this] { return streamSettled(); })) {
            dropStream();
            throw AudioOutputError("PulseAudio: the stream did not start in time");
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            const auto text = contextError("PulseAudio: the stream failed");
            dropStream();
            throw AudioOutputError(text);
        }
        running_ = true;
    }

    void stop() override {
        if (!loop_) return;
        PulseLoopLock lock(loop_);
        dropStream();
        running_ = false;
    }

    bool running() const override { return running_.load(); }

    AudioDeviceFacts facts() const override {
        AudioDeviceFacts facts;
        facts.sampleRate = options_.format.sampleRate;
        facts.channels = options_.format.channels;
        PulseLoopLock lock(loop_);
        // A context that failed leaves its stream READY until after it told us.
        if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY || !stream_ ||
            pa_stream_get_state(stream_) != PA_STREAM_READY)
            return facts;
        const auto index = pa_stream_get_device_index(stream_);
        if (index != PA_INVALID_INDEX) facts.deviceIndex = index;
        if (const char* name = pa_stream_get_device_name(stream_)) facts.deviceName = name;
        if (const auto* spec = pa_stream_get_sample_spec(stream_)) {
            facts.sampleRate = spec->rate;
            if (const auto* attributes = pa_stream_get_buffer_attr(stream_)) {
                const auto frameBytes = pa_frame_size(spec);
                if (frameBytes > 0) facts.bufferFrames = std::int64_t(attributes->minreq / frameBytes);
            }
        }
        return facts;
    }

    std::optional<double> presentationLatency() const override {
        PulseLoopLock lock(loop_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return std::nullopt;
        return negative ? 0.0 : double(latency) / 1e6;
    }

    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

private:
    void connect() {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.applicationName.c_str());
        if (!context_) throw AudioOutputError("PulseAudio: no context");
        pa_context_set_state_callback(context_, &PulseAudioOutput::onContextState, this);
        pa_context_set_subscribe_callback(context_, &PulseAudioOutput::onEvent, this);
        if (pa_context_connect(context_, options_.server.empty() ? nullptr : options_.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw AudioOutputError(contextError("PulseAudio: cannot connect"));
        if (pa_threaded_mainloop_start(loop_) < 0) throw AudioOutputError("PulseAudio: the main loop did not start");
        PulseLoopLock lock(loop_);
        if (!waitUntil([this] { return contextSettled(); }))
            throw AudioOutputError("PulseAudio: the sound server did not answer in time");
        if (pa_context_get_state(context_) != PA_CONTEXT_READY)
            throw AudioOutputError(contextError("PulseAudio: cannot connect"));
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        if (auto* operation = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(operation);
    }

    // Waits, holding the loop's lock between looks, until `settled` or the time-out.
    template <class Predicate>
    bool waitUntil(Predicate settled) const {
        const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
        while (!settled()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    bool contextSettled() const {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }
    bool streamSettled() const {
        const auto state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    }

    std::string contextError(const std::string& what) const {
        if (!context_) return what;
        return what + ": " + pa_strerror(pa_context_errno(context_));
    }

    // With the loop's lock held.
    void dropStream() {
        if (!stream_) return;
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void teardown() {
        if (!loop_) return;
        {
            PulseLoopLock lock(loop_);
            dropStream();
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        running_ = false;
    }

    void notifyChange() {
        std::lock_guard lock(handlerMutex_);
        if (handler_) handler_();
    }

    void fill(std::size_t bytes) {
        const std::uint32_t channels = options_.format.channels;
        const std::size_t frameBytes = 4 * channels;
        std::size_t frames = bytes / frameBytes;
        while (frames > 0) {
            const auto chunk = std::uint32_t(std::min<std::size_t>(frames, pulseChunkFrames));
            for (auto& buffer : buffers_) std::fill_n(buffer.begin(), chunk, 0.0f);
            if (render_ && render_(chunk, std::span<float* const>(pointers_.data(), pointers_.size())) != 0)
                for (auto& buffer : buffers_) std::fill_n(buffer.begin(), chunk, 0.0f);
            for (std::uint32_t i = 0; i < chunk; ++i)
                for (std::uint32_t c = 0; c < channels; ++c) interleaved_[std::size_t(i) * channels + c] = buffers_[c][i];
            if (pa_stream_write(stream_, interleaved_.data(), chunk * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            frames -= chunk;
        }
    }

    // The server went away (stopped, restarted, crashed): the stream is gone
    // with it, which the owner hears as a change of the device.
    static void onContextState(pa_context* context, void* self) {
        const auto state = pa_context_get_state(context);
        auto* output = static_cast<PulseAudioOutput*>(self);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && output->wasReady_) {
            output->running_ = false;
            output->notifyChange();
        }
        if (state == PA_CONTEXT_READY) output->wasReady_ = true;
    }
    static void onStreamState(pa_stream*, void*) {}
    static void onWrite(pa_stream*, std::size_t bytes, void* self) { static_cast<PulseAudioOutput*>(self)->fill(bytes); }
    static void onMoved(pa_stream*, void* self) { static_cast<PulseAudioOutput*>(self)->notifyChange(); }
    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* output = static_cast<PulseAudioOutput*>(self);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // The server event carries a new default sink; a sink event matters when
        // it is ours changing or going away.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            output->notifyChange();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && output->stream_ &&
                   pa_stream_get_state(output->stream_) == PA_STREAM_READY &&
                   index == pa_stream_get_device_index(output->stream_) && kind != PA_SUBSCRIPTION_EVENT_NEW) {
            output->notifyChange();
        }
    }

    PulseAudioOutputOptions options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    AudioRenderCallback render_;
    std::vector<std::vector<float>> buffers_;
    std::vector<float*> pointers_;
    std::vector<float> interleaved_;
    std::atomic<bool> running_{false};
    bool wasReady_ = false;  // on the loop's thread
    std::mutex handlerMutex_;
    std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<AudioOutput> makePulseAudioOutput(const PulseAudioOutputOptions& options) {
    return std::make_unique<PulseAudioOutput>(options);
}

}  // namespace tarvello
