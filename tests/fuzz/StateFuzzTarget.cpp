// Feeds arbitrary bytes to the reader of stored plug-in states and to the
// decoder of settings values. Neither may crash; a state that decodes must
// serialize again, and its bytes must then be stable through another round.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Inserts/AudioUnitState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvello;
    const AudioUnitStateData bytes(data, data + size);
    if (const auto decoded = decodeAudioUnitState(bytes)) {
        const auto saved = serializeAudioUnitState(decoded);
        if (!saved) std::abort();
        const auto again = decodeAudioUnitState(*saved);
        if (!again || serializeAudioUnitState(again) != saved) std::abort();
    }
    if (const auto value = decodeDefaultsValue(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (!decodeDefaultsValue(encodeDefaultsValue(*value))) std::abort();
    }
    return 0;
}
