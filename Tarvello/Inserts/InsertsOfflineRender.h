#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/AudioUnitHostServices.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsRender.h"

namespace tarvello {

class AudioUnitHostTimeline;
class Defaults;
class InsertsRenderHelper;

// A plug-in loaded in a render helper, as the application sees it.
struct InsertsHostedUnit {
    InsertsRenderHelper* helper = nullptr;
    std::size_t index = 0;      // its place in the helper's chain
    std::string name;           // the plug-in's own name
    std::string uri;
    AudioUnitChannelInfo channels;
    bool takesTransport = false;  // has an input for time:Position
    std::weak_ptr<AudioUnitHostTimeline*> timeline;  // installed by configureInsertUnit
    std::string contextName;
};

// Loads the plug-in with these codes into the helper, within `timeout`; of
// two plug-ins with the same codes the one with `uri` (the URI its state was
// saved from) is taken. Throws AudioUnitAsyncOperationError (time-out; the
// helper is killed), CancellationError, or AudioUnitLoadFailure with the
// helper's account.
InsertsHostedUnit instantiate(InsertsRenderHelper& helper, const AudioUnitID& component, const std::string& name,
                              std::chrono::milliseconds timeout, std::stop_token stop = {}, const std::string& uri = {});

// The codes the helper gives the installed plug-in with this URI. Throws
// InsertsHelperFailure (refused when no such plug-in is installed).
AudioUnitID identifyPlugin(InsertsRenderHelper& helper, const std::string& uri);

// Prepares a chain unit: the channel test for `channels` in and out, the
// timeline and its context name. Throws
// InsertsHostError::channelConfigurationUnsupported.
void configureInsertUnit(InsertsHostedUnit& unit, const std::string& displayName, std::uint32_t channels,
                         AudioUnitHostTimeline& timeline, std::uint32_t maximumFrames);

// Puts stored state bytes into a hosted unit: nothing for none; throws
// InsertsHostError::invalidState for unreadable bytes and InsertsHelperFailure
// when the plug-in refuses the state.
void restoreAudioUnitState(const std::optional<AudioUnitStateData>& data, InsertsHostedUnit& unit,
                           const std::string& displayName);
// The unit's current state as bytes; none when it cannot be captured.
std::optional<AudioUnitStateData> captureAudioUnitState(InsertsHostedUnit& unit);

// Whether the unit's installed answers are this timeline's and, for a unit
// with a time:Position input, whether its helper told it this timeline's
// tempo (so a render asks after its first block); logs the outcome.
bool runTimelineSelfTest(const AudioUnitHostTimeline& timeline, const InsertsHostedUnit& unit, const std::string& name);

// Total latency and tail of a chain in frames, from each unit's latency and
// tail in seconds. Throws InsertsHostError::renderFailed with
// "inserts.error.invalidLatency" for an unusable value.
struct ChainLatencyAndTail {
    std::int64_t latencyFrames = 0;
    std::int64_t tailFrames = 0;
};
ChainLatencyAndTail chainLatencyAndTail(const std::vector<double>& latencies, const std::vector<double>& tails,
                                        const std::vector<std::string>& names, double sampleRate);

// The block sizes a render tries, in order, for the smallest unit maximum `w`.
std::vector<std::uint32_t> insertsBlockSizes(std::uint32_t w);

// Audio as the render hands it on: one vector per channel, `frameLength` valid.
struct InsertsAudioBuffer {
    std::vector<std::vector<float>> channels;
    std::uint32_t frameLength = 0;
};

// Appends the buffer's frames to `samples`, interleaved over `channelCount` channels.
void appendInterleavedSamples(const InsertsAudioBuffer& buffer, std::uint32_t channelCount, std::vector<float>& samples);

// One offline render of a chain through a render helper.
struct InsertsChainRender {
    bool enabled = false;
    std::vector<AudioEffectSlotConfig> slots;
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    std::int64_t frameCount = 0;
    bool requireSignal = false;
    bool appendTail = false;
    // Fills `frames` frames of each channel from the input's current place on;
    // past the input's end the render gives silence itself.
    std::function<void(std::vector<std::vector<float>>& channels, std::uint32_t frames)> read;
    // Receives the delivered blocks in order; valid only during the call.
    std::function<void(const InsertsAudioBuffer&)> sink;
    std::function<void(double)> progress;  // none for the buffer variant
    std::stop_token stop;
    std::shared_ptr<Defaults> defaults;  // where the tempo is read; none: the standard defaults
};

// What the chain's active units give of their own on silence, on instances of
// their own: the loudest window level (insertsTail::windowSeconds) once it has
// settled. Throws as a render does.
float measureInsertsTailFloor(const std::vector<AudioEffectSlotConfig>& slots, std::uint32_t channels, double rate,
                              std::stop_token stop = {}, std::shared_ptr<Defaults> defaults = {});

// Renders through the chain's active units, with their latency removed and,
// when asked, their tail appended. Throws InsertsHostError, CancellationError
// and the sink's errors.
InsertsRenderOutcome renderThroughInserts(const InsertsChainRender& render);

// The buffer variant: `input` holds `frameCount` frames.
InsertsRenderOutcome renderBufferThroughInserts(bool enabled, const std::vector<AudioEffectSlotConfig>& slots,
                                                double sampleRate, std::uint32_t channels, std::int64_t frameCount,
                                                bool requireSignal, bool appendTail, const InsertsAudioBuffer& input,
                                                std::function<void(const InsertsAudioBuffer&)> sink,
                                                std::stop_token stop = {});

}  // namespace tarvello
