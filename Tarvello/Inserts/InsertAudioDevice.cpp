/*
 * Turns the output's reported facts into the values live rendering uses, with 512 frames when
 * there is no device or no known buffer size.
 */
#include "Tarvello/Inserts/InsertAudioDevice.h"

#include "Platform/Audio/AudioOutput.h"

namespace tarvello {

InsertAudioDevice InsertAudioDevice::current(const AudioOutput& output) {
    const auto facts = output.facts();
    InsertAudioDevice device;
    // Sink indexes count from 0; 0 is kept for "no device".
    device.id = facts.deviceIndex ? *facts.deviceIndex + 1 : 0;
    std::int64_t frames = 512;
    if (device.id != 0 && facts.bufferFrames) frames = *facts.bufferFrames;
    // A reported size of 0 or less becomes 1.
    device.bufferFrames = frames > 1 ? frames : 1;
    device.sampleRate = facts.sampleRate;
    return device;
}

}  // namespace tarvello
