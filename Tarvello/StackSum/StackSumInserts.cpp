/*
 * Runs interleaved samples through an insert chain: the input is checked, split into one vector
 * per channel, handed to the buffer renderer, and the blocks that come back are interleaved into
 * the result. insertsProcessor packs the same call into a function, so a caller needs to supply
 * only samples and a channel count. Slots left out of the render are reported once, as one joined
 * note.
 */
#include "Tarvello/StackSum/StackSumInserts.h"

#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello::StackSumRenderer {

namespace {
// The channel counts an insert chain renders.
bool insertChannelsSupported(int channels) { return channels == 1 || channels == 2; }
}  // namespace

std::string skippedSlotsNote(const std::vector<std::string>& names) {
    std::string joined;
    // The separator goes before each name but the first: "EQ" and "Gate" give "EQ, Gate".
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return localizedFormat("inserts.note.skipped", {joined});
}

std::vector<float> renderInserts(const std::vector<float>& samples, int channels, double sampleRate,
                                 const InsertsConfig& chain, bool liveSnapshot, const InsertsNote& onNote,
                                 std::stop_token stop) {
    // The snapshot is taken per call, so a stored insertsProcessor function picks up the editors'
    // state at the time it runs.
    const InsertsConfig rendered = liveSnapshot ? InsertsPluginWindowHost::shared().renderSnapshot(chain) : chain;
    // A channel count below 1 yields 0 frames instead of a division by zero, and the check below
    // then refuses it. The upper bound keeps the cast to 32-bit frameLength lossless.
    const std::size_t frames = channels >= 1 ? samples.size() / std::size_t(channels) : 0;
    if (!insertChannelsSupported(channels) || frames == 0 || frames > std::numeric_limits<std::uint32_t>::max())
        throw InsertsHostError::formatUnsupported();

    // One pass finds both facts: a single non-finite sample ends the call before rendering starts,
    // and any sample above 1e-12 in magnitude marks the input as not silent.
    bool hasSignal = false;
    for (float s : samples) {
        if (!std::isfinite(s)) throw InsertsHostError::invalidSamples("Input");
        hasSignal = hasSignal || std::fabs(s) > 1e-12f;
    }
    const auto c = std::size_t(channels);
    InsertsAudioBuffer input;
    input.frameLength = std::uint32_t(frames);
    input.channels.assign(c, std::vector<float>(frames));
    // Sample k of frame f sits at f * c + k, so stereo L0 R0 L1 R1 becomes L0 L1 and R0 R1.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < c; ++k) input.channels[k][f] = samples[f * c + k];

    std::vector<float> out;
    out.reserve(samples.size());
    const InsertsRenderOutcome outcome = renderBufferThroughInserts(
        rendered.enabled, rendered.slots, sampleRate, std::uint32_t(channels), std::int64_t(frames), hasSignal, false,
        input, [&](const InsertsAudioBuffer& block) { appendInterleavedSamples(block, std::uint32_t(channels), out); },
        stop);
    if (!outcome.skippedSlots.empty() && onNote) onNote(skippedSlotsNote(outcome.skippedSlots));
    return out;
}

StackSumEngine::Inserts insertsProcessor(double sampleRate, const InsertsConfig& chain, bool liveSnapshot,
                                         InsertsNote onNote, std::stop_token stop) {
    // Everything is captured by value, so the function may outlive the arguments it was built
    // from.
    return [sampleRate, chain, liveSnapshot, onNote = std::move(onNote), stop](const std::vector<float>& samples,
                                                                               int channels) {
        return renderInserts(samples, channels, sampleRate, chain, liveSnapshot, onNote, stop);
    };
}

}  // namespace tarvello::StackSumRenderer
