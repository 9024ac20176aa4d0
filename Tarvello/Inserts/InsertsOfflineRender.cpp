#include "Tarvello/Inserts/InsertsOfflineRender.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsTailRule.h"

namespace tarvello {
namespace {

constexpr std::uint32_t preferredBlockFrames = 4096;
constexpr const char* contextPrefix = "Tarvello Inserts — ";
constexpr const char* helperErrorDomain = "app.tarvello.InsertsHelper";
constexpr float audibleThreshold = 1e-12f;
constexpr std::uint64_t progressInterval = 33'000'000;

const Logger& renderLog() {
    static const Logger logger("app");
    return logger;
}

std::uint64_t uptimeNanoseconds() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string twoDecimals(double value) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string slotDisplayName(const AudioEffectSlotConfig& slot) { return slot.name.empty() ? "Audio Unit" : slot.name; }

// The message of a unit that failed to load, be configured or be restored.
[[noreturn]] void failUnitStage(const std::string& name, const char* stage, const InsertsChainRender& render) {
    try {
        throw;
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (const InsertsHostError& e) {
        renderLog().error(std::string("INSERTS '") + name + "': " + stage + " fehlgeschlagen — " + logPrivate(e.what()));
        throw;
    } catch (const std::exception& e) {
        std::string domain = helperErrorDomain, description = e.what();
        std::int64_t code = 1;
        if (const auto* load = dynamic_cast<const AudioUnitLoadFailure*>(&e)) {
            domain = load->underlying().domain;
            code = load->underlying().code;
            description = load->underlying().description;
        } else if (const auto* late = dynamic_cast<const AudioUnitAsyncOperationError*>(&e)) {
            domain = "AudioUnitAsyncOperationError";
            code = 0;
            description = late->localizedDescription();
        } else if (const auto* helper = dynamic_cast<const InsertsHelperFailure*>(&e)) {
            code = std::int64_t(helper->kind()) + 1;
        }
        renderLog().error(std::string("INSERTS '") + name + "': " + stage + " fehlgeschlagen — " + logPrivate(description) +
                          " (" + domain + " " + std::to_string(code) + ", Format " + plainPrintf("%f", render.sampleRate) +
                          " Hz / " + std::to_string(render.channels) + " Kanäle, interleaved=0)");
        // The domain and code are the log's: the user reads what failed and why.
        throw InsertsHostError::renderFailed(localizedFormat("inserts.error.load", {name}) + "\n\n" + description +
                                             protectedFolderHint());
    }
}

bool sampleIsFinite(float x) { return std::isfinite(x); }

}  // namespace

InsertsHostedUnit instantiate(InsertsRenderHelper& helper, const AudioUnitID& component, const std::string& name,
                              std::chrono::milliseconds timeout, std::stop_token stop, const std::string& uri) {
    AudioUnitOneShotBox<InsertsHostedUnit> box;
    // A cancelled task gets its error at once; the stop also kills the helper,
    // which ends the load below.
    std::stop_callback onCancel(stop, [&box] { box.finish(std::make_exception_ptr(CancellationError())); });
    try {
        nlohmann::json request = {{"op", "load"},
                                  {"type", component.type},
                                  {"subType", component.subType},
                                  {"manufacturer", component.manufacturer}};
        if (!uri.empty()) request["uri"] = uri;
        const nlohmann::json answer = helper.call(request, timeout);
        InsertsHostedUnit unit;
        unit.helper = &helper;
        unit.name = answerText(answer, "name", name);
        unit.uri = answerText(answer, "uri");
        const int inputs = answerInteger(answer, "inputs", 0), outputs = answerInteger(answer, "outputs", 0);
        unit.channels.capabilities = {inputs, outputs};
        unit.channels.inputBusses = inputs > 0 ? 1 : 0;
        unit.channels.outputBusses = outputs > 0 ? 1 : 0;
        unit.takesTransport = answerFlag(answer, "timeInput");
        box.finish(std::move(unit));
    } catch (const InsertsHelperFailure& failure) {
        if (failure.kind() == InsertsHelperFailure::Kind::timedOut) {
            box.timeOut(AudioUnitAsyncOperationError::Operation::instantiation, name);
        } else {
            const char* home = std::getenv("HOME");
            const bool protectedPlace = home && isInProtectedInstallLocation(Bundle::rootDirectory(), home);
            box.finish(std::make_exception_ptr(AudioUnitLoadFailure(
                name, {helperErrorDomain, std::int64_t(failure.kind()) + 1, failure.what()}, protectedPlace)));
        }
    }
    return box.wait();
}

AudioUnitID identifyPlugin(InsertsRenderHelper& helper, const std::string& uri) {
    const auto answer = helper.call({{"op", "identify"}, {"uri", uri}}, insertsHelperLimits().call);
    return {answerInteger<std::uint32_t>(answer, "type", 0), answerInteger<std::uint32_t>(answer, "subType", 0),
            answerInteger<std::uint32_t>(answer, "manufacturer", 0)};
}

void configureInsertUnit(InsertsHostedUnit& unit, const std::string& displayName, std::uint32_t channels,
                         AudioUnitHostTimeline& timeline, std::uint32_t /*maximumFrames: fixed when the helper started*/) {
    if ((channels != 1 && channels != 2) || !supportsChannelConfiguration(channels, channels, unit.channels))
        throw InsertsHostError::channelConfigurationUnsupported(displayName, channels, channels);
    if (unit.channels.inputBusses < 1 || unit.channels.outputBusses < 1)
        throw InsertsHostError::channelConfigurationUnsupported(displayName, channels, channels);
    unit.timeline = timeline.token();
    unit.contextName = contextPrefix + displayName;
}

void restoreAudioUnitState(const std::optional<AudioUnitStateData>& data, InsertsHostedUnit& unit,
                           const std::string& displayName) {
    restoreAudioUnitState(data, displayName, [&](const AudioUnitStateDictionary& state) {
        unit.helper->call({{"op", "restore"}, {"index", unit.index}, {"state", state}}, insertsHelperLimits().call);
    });
}

std::optional<AudioUnitStateData> captureAudioUnitState(InsertsHostedUnit& unit) {
    try {
        const auto answer = unit.helper->call({{"op", "save"}, {"index", unit.index}}, insertsHelperLimits().call);
        return serializeAudioUnitState(answerMap(answer, "state"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool runTimelineSelfTest(const AudioUnitHostTimeline& timeline, const InsertsHostedUnit& unit, const std::string& name) {
    const double expected = hostTimingTempo(timeline.timing());
    const auto installed = unit.timeline.lock();
    if (!installed) {
        renderLog().error("TARVELLO-AUTEMPO '" + name +
                          "': musicalContextBlock ist NIL — der Hostkontext wurde nach unserer Installation entfernt. "
                          "Das Plug-in kann kein Tempo erhalten.");
        return false;
    }
    const bool ours = installed == timeline.token();
    // A plug-in with a time:Position input is told the tempo by the helper,
    // as a 32-bit float; one without such an input is told nothing.
    bool answered = ours;
    double delivered = ours ? expected : 0;
    if (unit.takesTransport && unit.helper) {
        const auto delivery = unit.helper->unitDelivery(unit.index);
        answered = delivery && delivery->count > 0;
        delivered = delivery ? delivery->tempo : 0;
        answered = answered && delivered == double(float(expected));
    }
    return reportTimelineSelfTest(name, ours, answered, delivered, expected);
}

ChainLatencyAndTail chainLatencyAndTail(const std::vector<double>& latencies, const std::vector<double>& tails,
                                        const std::vector<std::string>& names, double sampleRate) {
    const auto nameAt = [&](std::size_t i) { return i < names.size() ? names[i] : std::string("Audio Unit"); };
    const auto invalid = [&](std::size_t i) {
        return InsertsHostError::renderFailed(localizedFormat("inserts.error.invalidLatency", {nameAt(i)}));
    };
    double latency = 0, tail = 0;
    for (std::size_t i = 0; i < latencies.size(); ++i) {
        if (!std::isfinite(latencies[i]) || latencies[i] > 10) throw invalid(i);
        latency += latencies[i];
    }
    for (std::size_t i = 0; i < tails.size(); ++i) {
        if (tails[i] == -INFINITY) throw invalid(i);
        tail += std::isfinite(tails[i]) ? tails[i] : 30.0;
    }
    const double rate = std::isfinite(sampleRate) && sampleRate > 0 ? sampleRate : 48000;
    ChainLatencyAndTail result;
    result.latencyFrames = std::int64_t(std::round(rate * std::max(latency, 0.0)));
    result.tailFrames = std::int64_t(std::round(rate * std::clamp(tail, 0.0, 30.0)));
    return result;
}

std::vector<std::uint32_t> insertsBlockSizes(std::uint32_t w) {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t size : {std::min(w, preferredBlockFrames), std::min(w, 2048u), std::min(w, 1024u)})
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    return sizes;
}

void appendInterleavedSamples(const InsertsAudioBuffer& buffer, std::uint32_t channelCount, std::vector<float>& samples) {
    if (buffer.frameLength == 0 || buffer.channels.empty()) return;
    const std::size_t n = buffer.frameLength, c = std::min<std::size_t>(channelCount, buffer.channels.size());
    const std::size_t base = samples.size();
    samples.resize(base + channelCount * n, 0.0f);
    for (std::size_t k = 0; k < c; ++k)
        for (std::size_t i = 0; i < n; ++i) samples[base + i * channelCount + k] = buffer.channels[k][i];
}

namespace {

// A block the helper did not finish: the render's failure for it.
[[noreturn]] void failBlock(InsertsRenderHelper::BlockResult result, InsertsRenderHelper& helper, const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
    if (result == InsertsRenderHelper::BlockResult::timedOut)
        throw InsertsHostError::renderFailed(localized("error.inserts.offlineRenderStalled"));
    throw InsertsHostError::renderFailed(localizedFormat("inserts.error.helperEnded", {helper.endDescription()}));
}

// A request around the blocks (activation, probes) that failed. One that did
// not come back in time hangs in the plug-in, as a block would.
[[noreturn]] void failHelperCall(const InsertsHelperFailure& failure, const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
    if (failure.kind() == InsertsHelperFailure::Kind::timedOut)
        throw InsertsHostError::renderFailed(localized("error.inserts.offlineRenderStalled"));
    throw InsertsHostError::renderFailed(localizedFormat("inserts.error.helperEnded", {std::string(failure.what())}));
}

// LV2 has no tail property: the tail is the render's own output after the
// programme, followed by the tail rule. What the chain gives of its own is
// measured on instances of their own over silence, dropped afterwards: the
// render's units hear the programme and nothing before it. The level is
// taken once it has settled (a reverb after a noisy unit builds its noise up
// for a while): the loudest window after the first half second, once a half
// second's loudest rose by no more than half a decibel over all before it.
constexpr double floorLeastSeconds = 2.0;
constexpr double floorMostSeconds = 5.0;
constexpr double floorStepSeconds = 0.5;
constexpr double floorSettledRatio = 1.0592537;  // +0.5 dB

float probeNoiseFloor(InsertsRenderHelper& helper, HostTimingRecord* timing, std::uint32_t channels, double rate,
                      std::chrono::milliseconds blockLimit, const std::stop_token& stop) {
    const std::int64_t window = std::max<std::int64_t>(1, insertsTail::frames(insertsTail::windowSeconds, rate));
    const std::int64_t step = std::max<std::int64_t>(1, insertsTail::frames(floorStepSeconds, rate) / window) * window;
    const std::int64_t least = insertsTail::frames(floorLeastSeconds, rate);
    const std::int64_t most = insertsTail::frames(floorMostSeconds, rate);
    // The loudest window of each step, in order.
    std::vector<float> steps;
    float stepLoudest = 0;
    std::vector<std::vector<float>> held(channels);
    std::int64_t done = 0;
    // The first half second holds what a unit does as it starts.
    const auto loudestSince = [&](std::size_t first, std::size_t end) {
        float loudest = 0;
        for (std::size_t i = first; i < end; ++i) loudest = std::max(loudest, steps[i]);
        return loudest;
    };
    const auto settled = [&] {
        if (done < least || steps.size() < 3) return false;
        return steps.back() <= loudestSince(1, steps.size() - 1) * float(floorSettledRatio);
    };
    helper.beginBlocks();
    while (done < most && !settled()) {
        // One window, in blocks the helper takes.
        for (auto& channel : held) channel.clear();
        while (std::int64_t(held[0].size()) < window) {
            throwIfCancelled(stop);
            const auto frames = std::uint32_t(std::min<std::int64_t>(preferredBlockFrames, window - std::int64_t(held[0].size())));
            for (std::uint32_t c = 0; c < channels; ++c) std::fill(helper.input(c), helper.input(c) + frames, 0.0f);
            const auto result = helper.renderBlock(frames, timing, blockLimit);
            if (result != InsertsRenderHelper::BlockResult::done) failBlock(result, helper, stop);
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // A broken output is the render's to report.
                    const float x = helper.output(c)[i];
                    held[c].push_back(std::isfinite(x) ? x : 0.0f);
                }
        }
        std::vector<const float*> out(channels);
        for (std::uint32_t c = 0; c < channels; ++c) out[c] = held[c].data();
        stepLoudest = std::max(stepLoudest, insertsTail::windowLevel(out, window));
        done += window;
        if (done % step == 0 || done >= most) {
            steps.push_back(stepLoudest);
            stepLoudest = 0;
        }
    }
    helper.endBlocks();
    return loudestSince(steps.size() > 1 ? 1 : 0, steps.size());
}

// The tail after the programme, frame by frame: the frames up to its last
// louder one are handed on, what follows is held until it is known to be
// part of the tail, the last second before the end stays held for a fade.
class InsertsTailFollower {
public:
    explicit InsertsTailFollower(InsertsTailDecision decision, std::uint32_t channels)
        : decision_(std::move(decision)),
          held_(channels),
          finished_(decision_.decided() && decision_.end().frames == 0) {}

    bool finished() const { return finished_; }
    std::int64_t written() const { return sent_; }
    const InsertsTailDecision& decision() const { return decision_; }

    // Takes `frames` frames of the output; hands on what is settled.
    void take(const std::vector<const float*>& output, std::int64_t frames,
              const std::function<void(const std::vector<std::vector<float>>&, std::int64_t)>& send) {
        if (finished_) return;
        const std::int64_t at = seen_;
        decision_.take(output, at, frames);
        const std::int64_t keep = decision_.decided() ? std::clamp<std::int64_t>(decision_.end().frames - at, 0, frames)
                                                      : frames;
        for (std::size_t c = 0; c < held_.size(); ++c) held_[c].insert(held_[c].end(), output[c], output[c] + keep);
        seen_ += keep;
        if (decision_.decided()) {
            // Once decided, what is held goes on at once with the fade's gains.
            for (auto& channel : held_)
                for (std::size_t k = 0; k < channel.size(); ++k) channel[k] *= decision_.gain(sent_ + std::int64_t(k));
            release(decision_.end().frames, send);
            finished_ = seen_ >= decision_.end().frames;
        } else {
            release(decision_.end().frames - decision_.fadeFrames(), send);
        }
    }

private:
    // Hands on the held frames before tail frame `upTo`.
    void release(std::int64_t upTo, const std::function<void(const std::vector<std::vector<float>>&, std::int64_t)>& send) {
        const std::int64_t count = std::min(upTo, seen_) - sent_;
        if (count <= 0) return;
        send(held_, count);
        for (auto& channel : held_) channel.erase(channel.begin(), channel.begin() + count);
        sent_ += count;
    }

    InsertsTailDecision decision_;
    std::vector<std::vector<float>> held_;
    std::int64_t seen_ = 0, sent_ = 0;
    bool finished_ = false;
};

// The live-render session of one render, finished however the render ends.
struct LiveRenderSession {
    std::optional<std::string> id;
    ~LiveRenderSession() {
        if (id) InsertsPluginWindowHost::shared().finishLiveRenderSession(*id);
    }
};

// The URI of the plug-in a state was saved from, a hint beside the codes.
std::string stateURI(const std::optional<AudioUnitStateData>& data) {
    if (!data) return {};
    const auto state = decodeAudioUnitState(*data);
    if (!state) return {};
    const auto uri = state->find("uri");
    return uri != state->end() && uri->is_string() ? uri->get<std::string>() : std::string();
}

// A chain's active units in a render helper of their own: loaded, configured,
// their states restored and activated. Throws as the render does.
struct LoadedChain {
    std::unique_ptr<InsertsRenderHelper> helper;
    std::vector<InsertsHostedUnit> units;
    std::vector<std::string> names;
    std::uint32_t blockSize = preferredBlockFrames;
};

LoadedChain loadChain(const InsertsChainRender& render, const std::vector<AudioEffectSlotConfig>& active, double rate,
                      AudioUnitHostTimeline& timeline) {
    const InsertsHelperLimits limits = insertsHelperLimits();
    LoadedChain chain;
    std::unique_ptr<InsertsRenderHelper>& helper = chain.helper;
    std::vector<InsertsHostedUnit>& units = chain.units;
    std::vector<std::string>& names = chain.names;
    for (const auto& slot : active) {
        const std::string name = slotDisplayName(slot);
        if (!slot.component) throw InsertsHostError::instantiationFailed(name);
        const char* stage = "Instanziierung";
        try {
            throwIfCancelled(render.stop);
            if (!helper) {
                try {
                    helper = std::make_unique<InsertsRenderHelper>(rate, render.channels, preferredBlockFrames, render.stop);
                } catch (const InsertsHelperFailure& e) {
                    // Starting the helper is part of loading the first unit.
                    if (e.kind() != InsertsHelperFailure::Kind::timedOut) throw;
                    throw AudioUnitAsyncOperationError(AudioUnitAsyncOperationError::Operation::instantiation, name);
                }
            }
            InsertsHostedUnit unit = instantiate(*helper, *slot.component, name, limits.instantiation, render.stop,
                                                 stateURI(slot.stateData));
            unit.index = units.size();
            stage = "Formatvergabe";
            configureInsertUnit(unit, name, render.channels, timeline, preferredBlockFrames);
            unit.contextName = contextPrefix + slot.name;
            stage = "Zustandswiederherstellung";
            restoreAudioUnitState(slot.stateData, unit, name);
            units.push_back(std::move(unit));
            names.push_back(name);
        } catch (...) {
            if (render.stop.stop_requested()) throw CancellationError();
            failUnitStage(name, stage, render);
        }
    }

    // LV2 fixes a plug-in's largest block when it is instantiated, and every
    // plug-in took the preferred one; activation cannot be refused. The
    // smaller sizes stay for a helper that refuses the request itself.
    const std::vector<std::uint32_t> sizes = insertsBlockSizes(preferredBlockFrames);
    std::uint32_t& blockSize = chain.blockSize;
    blockSize = sizes.front();
    std::exception_ptr lastStartError;
    for (std::uint32_t size : sizes) {
        blockSize = size;
        try {
            helper->call({{"op", "activate"}}, limits.call);
            lastStartError = nullptr;
            break;
        } catch (const InsertsHelperFailure& e) {
            renderLog().notice("INSERTS Offline-Graph konnte mit " + std::to_string(size) +
                               " Frames nicht starten; versuche kompatibleren Blockwert. Ursache: " + logPrivate(e.what()));
            lastStartError = std::current_exception();
            if (e.kind() != InsertsHelperFailure::Kind::refused) break;
        }
    }
    if (lastStartError) {
        try {
            std::rethrow_exception(lastStartError);
        } catch (const InsertsHelperFailure& e) {
            failHelperCall(e, render.stop);
        }
    }

    return chain;
}

}  // namespace

float measureInsertsTailFloor(const std::vector<AudioEffectSlotConfig>& slots, std::uint32_t channels, double rate,
                              std::stop_token stop, std::shared_ptr<Defaults> defaults) {
    InsertsChainRender render;
    render.enabled = true;
    render.slots = slots;
    render.sampleRate = rate;
    render.channels = channels;
    render.stop = std::move(stop);
    render.defaults = std::move(defaults);
    const InsertsConfig chain{true, slots};
    const std::vector<AudioEffectSlotConfig> active = chain.activeSlots();
    if (active.empty()) return 0;
    std::unique_ptr<AudioUnitHostTimeline> timeline;
    try {
        const auto settings =
            render.defaults ? AudioUnitHostTimingSettings::read(*render.defaults) : AudioUnitHostTimingSettings::current();
        timeline = std::make_unique<AudioUnitHostTimeline>(settings, false, rate);
    } catch (const AudioUnitHostTimeline::TimelineError&) {
        throw InsertsHostError::renderFailed(localizedFormat("inserts.error.hostTimingInitialization", {"Offline Render"}));
    }
    LoadedChain probe = loadChain(render, active, rate, *timeline);
    return probeNoiseFloor(*probe.helper, timeline->timing(), channels, rate, insertsHelperLimits().block, render.stop);
}

namespace {

// Each unit's latency in seconds, probed with silent blocks: LV2 reports it
// only after running.
std::vector<double> probeLatencies(InsertsRenderHelper& helper, double rate, const std::stop_token& stop) {
    std::vector<double> latencies;
    try {
        const nlohmann::json probed = helper.call({{"op", "probe"}}, insertsHelperLimits().call);
        for (const auto& frames : answerList(probed, "latencies")) latencies.push_back(frames.get<double>() / rate);
    } catch (const InsertsHelperFailure& e) {
        failHelperCall(e, stop);
    }
    return latencies;
}

}  // namespace

InsertsRenderOutcome renderThroughInserts(const InsertsChainRender& render) {
    // Set-up.
    InsertsConfig chain{render.enabled, render.slots};
    const std::vector<AudioEffectSlotConfig> active = chain.activeSlots();
    if (active.empty()) throw InsertsHostError::renderFailed(localized("error.inserts.noActiveChain"));
    if (render.channels < 1 || render.channels > 2) throw InsertsHostError::formatUnsupported();
    const double rate = render.sampleRate > 0 ? render.sampleRate : 48000;

    std::unique_ptr<AudioUnitHostTimeline> timeline;
    try {
        const auto settings =
            render.defaults ? AudioUnitHostTimingSettings::read(*render.defaults) : AudioUnitHostTimingSettings::current();
        timeline = std::make_unique<AudioUnitHostTimeline>(settings, false, render.sampleRate);
    } catch (const AudioUnitHostTimeline::TimelineError&) {
        throw InsertsHostError::renderFailed(localizedFormat("inserts.error.hostTimingInitialization", {"Offline Render"}));
    }
    HostTimingRecord* timing = timeline->timing();
    hostTimingSetTransport(timing, 0, true, false, 0);

    const InsertsHelperLimits limits = insertsHelperLimits();
    // What the chain gives of its own is measured first, on a chain of its own,
    // so that the render's units hear the programme and nothing before it, as
    // the player's do; once for a chain, whoever asks first.
    const std::string tailChain = insertsTailOwner::chainKey(active, render.channels, rate);
    float floorLevel = 0;
    if (render.appendTail)
        floorLevel = insertsTailOwner::floorLevel(tailChain, [&] {
            return measureInsertsTailFloor(render.slots, render.channels, rate, render.stop, render.defaults);
        });
    LoadedChain loaded = loadChain(render, active, rate, *timeline);
    InsertsRenderHelper* helper = loaded.helper.get();
    std::vector<InsertsHostedUnit>& units = loaded.units;
    const std::vector<std::string>& names = loaded.names;
    const std::uint32_t blockSize = loaded.blockSize;

    // Announced to the editor windows; finished at every end from here on.
    LiveRenderSession session;
    {
        std::vector<AudioUnitLiveRenderBinding> bindings;
        for (std::size_t i = 0; i < units.size(); ++i)
            bindings.push_back({active[i].id, *active[i].component, &units[i], names[i]});
        session.id = InsertsPluginWindowHost::shared().beginLiveRenderSession(std::move(bindings));
    }

    const std::vector<double> latencies = probeLatencies(*helper, rate, render.stop);
    const ChainLatencyAndTail measured = chainLatencyAndTail(latencies, {}, names, render.sampleRate);

    const std::int64_t skip = std::max<std::int64_t>(measured.latencyFrames, 0);
    // The programme's own frames; the tail follows them while it lasts.
    const std::int64_t programmeTotal = render.frameCount + skip;
    const std::int64_t writeTotal = render.frameCount;
    // The tail follower starts with the tail, when the programme it follows is known.
    std::optional<InsertsTailFollower> tail;
    InsertsProgrammeDigest programme;
    std::int64_t rendered = 0, skipped = 0, written = 0;
    float peak = 0;
    const std::uint64_t start = uptimeNanoseconds();
    std::uint64_t lastReport = start;
    const std::uint32_t channels = render.channels;
    const std::string lastUnit = units.back().name;

    const auto endSequence = [&] {
        char tempo[64];
        plainSnprintf(tempo, sizeof tempo, "%f", hostTimingTempo(timing));
        renderLog().notice("TARVELLO-AUTEMPO Verarbeitung beendet — Kontextabfragen=" +
                           std::to_string(helper->positionDeliveries()) + " Transportabfragen=" +
                           std::to_string(timeline->transportQueries()) + " geliefertes Tempo=" + tempo);
        hostTimingSetTransport(timing, 0, true, false, double(rendered));
    };

    std::vector<std::vector<float>> input(channels, std::vector<float>(blockSize, 0.0f));
    InsertsAudioBuffer block;
    block.channels.assign(channels, std::vector<float>(blockSize, 0.0f));
    try {
        helper->beginBlocks();
        while (rendered < programmeTotal || (render.appendTail && !(tail && tail->finished()))) {
            throwIfCancelled(render.stop);
            const auto frames = std::uint32_t(
                rendered < programmeTotal ? std::min<std::int64_t>(blockSize, programmeTotal - rendered) : blockSize);
            // The input plays from the start; past its end the chain hears silence.
            const auto fromInput = std::uint32_t(std::clamp<std::int64_t>(render.frameCount - rendered, 0, frames));
            for (auto& channel : input) std::fill(channel.begin(), channel.end(), 0.0f);
            if (fromInput > 0) {
                render.read(input, fromInput);
                std::vector<const float*> heard(channels);
                for (std::uint32_t c = 0; c < channels; ++c) heard[c] = input[c].data();
                programme.add(heard, fromInput);
            }
            for (std::uint32_t c = 0; c < channels; ++c)
                std::copy_n(input[c].begin(), frames, helper->input(c));

            hostTimingSetTransport(timing, 1, rendered == 0, false, double(rendered));
            timeline->transportState();
            const auto result = helper->renderBlock(frames, timing, limits.block);
            if (result != InsertsRenderHelper::BlockResult::done) failBlock(result, *helper, render.stop);
            // LV2 plug-ins are told the tempo with a block, so the first one shows whether they were.
            if (rendered == 0)
                for (std::size_t i = 0; i < units.size(); ++i)
                    runTimelineSelfTest(*timeline, units[i], contextPrefix + active[i].name);
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float* out = helper->output(c);
                if (!std::all_of(out, out + frames, sampleIsFinite)) throw InsertsHostError::invalidSamples(lastUnit);
            }

            std::int64_t g = 0;
            if (skipped < skip) {
                g = std::min<std::int64_t>(skip - skipped, frames);
                skipped += g;
            }
            const std::int64_t r = frames - g;
            // The programme's frames first; past its end the tail follower decides.
            const std::int64_t d = std::clamp<std::int64_t>(writeTotal - written, 0, std::max<std::int64_t>(r, 0));
            if (d >= 1) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const float* from = helper->output(c) + g;
                    for (std::int64_t i = 0; i < d; ++i) peak = std::max(peak, std::abs(from[i]));
                    std::copy_n(from, d, block.channels[c].begin());
                }
                block.frameLength = std::uint32_t(d);
                render.sink(block);
                written += d;
            }
            if (render.appendTail && r > d && !tail) {
                // A tail decided before on this programme through this chain ends where it ended.
                if (const auto before = insertsTailOwner::decided(tailChain, programme.value(), render.frameCount))
                    tail.emplace(InsertsTailDecision(rate, *before), channels);
                else
                    tail.emplace(InsertsTailDecision(channels, rate, floorLevel), channels);
            }
            if (tail && r > d) {
                std::vector<const float*> after(channels);
                for (std::uint32_t c = 0; c < channels; ++c) after[c] = helper->output(c) + g + d;
                tail->take(after, r - d, [&](const std::vector<std::vector<float>>& held, std::int64_t count) {
                    for (std::int64_t at = 0; at < count; at += blockSize) {
                        const auto n = std::min<std::int64_t>(blockSize, count - at);
                        for (std::uint32_t c = 0; c < channels; ++c)
                            std::copy_n(held[c].begin() + at, n, block.channels[c].begin());
                        block.frameLength = std::uint32_t(n);
                        render.sink(block);
                        written += n;
                    }
                });
            }
            rendered += frames;
            if (render.progress) {
                const std::uint64_t now = uptimeNanoseconds();
                if (now - lastReport >= progressInterval) {
                    render.progress(std::min(double(written) / double(std::max<std::int64_t>(writeTotal, 1)), 0.999));
                    lastReport = now;
                }
            }
        }
        if (written < 1) throw InsertsHostError::invalidSamples(lastUnit);
        if (render.requireSignal && peak <= audibleThreshold) throw InsertsHostError::invalidSamples(lastUnit);
        if (render.progress) render.progress(1.0);

        const double elapsed = double(uptimeNanoseconds() - start) / 1e9;
        const double useful = render.sampleRate >= 1 ? double(written) / render.sampleRate : double(written);
        const double speed = elapsed > 0 ? useful / elapsed : 0;
        renderLog().notice("INSERTS Offline-Render beendet — Block=" + std::to_string(blockSize) + " Frames, Nutzlaenge=" +
                           twoDecimals(useful) + " s, Rechenzeit=" + twoDecimals(elapsed) + " s, Geschwindigkeit=" +
                           twoDecimals(speed) + "x Echtzeit.");
        endSequence();
        helper->endBlocks();
    } catch (...) {
        endSequence();
        throw;
    }
    InsertsRenderOutcome outcome{measured.latencyFrames, tail ? tail->written() : 0, written, {}};
    if (tail) {
        const InsertsTailEnd end = tail->decision().end();
        outcome.tailFaded = end.faded;
        if (tail->decision().enteredAtStart()) insertsTailOwner::record(tailChain, programme.value(), render.frameCount, end);
    }
    return outcome;
}

InsertsRenderOutcome renderBufferThroughInserts(bool enabled, const std::vector<AudioEffectSlotConfig>& slots,
                                                double sampleRate, std::uint32_t channels, std::int64_t frameCount,
                                                bool requireSignal, bool appendTail, const InsertsAudioBuffer& input,
                                                std::function<void(const InsertsAudioBuffer&)> sink, std::stop_token stop) {
    std::int64_t position = 0;
    InsertsChainRender render;
    render.enabled = enabled;
    render.slots = slots;
    render.sampleRate = sampleRate;
    render.channels = channels;
    render.frameCount = std::min<std::int64_t>(frameCount, input.frameLength);
    render.requireSignal = requireSignal;
    render.appendTail = appendTail;
    render.read = [&](std::vector<std::vector<float>>& out, std::uint32_t frames) {
        // A channel shorter than the frame length gives silence after its end.
        for (std::uint32_t c = 0; c < channels && c < input.channels.size(); ++c) {
            const auto& from = input.channels[c];
            const auto available = std::clamp<std::int64_t>(std::int64_t(from.size()) - position, 0, frames);
            if (available > 0) std::copy_n(from.begin() + position, available, out[c].begin());
        }
        position += frames;
    };
    render.sink = std::move(sink);
    render.stop = std::move(stop);
    return renderThroughInserts(render);
}

}  // namespace tarvello
