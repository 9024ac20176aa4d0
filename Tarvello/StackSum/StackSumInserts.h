#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/StackSum/StackSumEngine.h"

namespace tarvello::StackSumRenderer {

using InsertsNote = std::function<void(const std::string&)>;

// Renders interleaved mono or stereo samples through the chain in the plug-in
// render helper and returns them interleaved again, as many as went in. With
// `liveSnapshot` (the chain came from the settings) open editors' states are
// rendered instead of the stored ones. Slots left out reach `onNote` after a
// successful render. Throws InsertsHostError (formatUnsupported for other
// channel counts or no frames, invalidSamples "Input" for a NaN or infinity),
// the render's errors and CancellationError.
std::vector<float> renderInserts(const std::vector<float>& samples, int channels, double sampleRate,
                                 const InsertsConfig& chain, bool liveSnapshot, const InsertsNote& onNote,
                                 std::stop_token stop = {});

// The inserts function the in-memory engine calls: renderInserts over what it
// captured here.
StackSumEngine::Inserts insertsProcessor(double sampleRate, const InsertsConfig& chain, bool liveSnapshot,
                                         InsertsNote onNote, std::stop_token stop = {});

// The note on slots left out of a render: the names joined by ", ".
std::string skippedSlotsNote(const std::vector<std::string>& names);

}  // namespace tarvello::StackSumRenderer
