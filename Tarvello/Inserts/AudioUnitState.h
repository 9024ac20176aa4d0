#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello {

// A plug-in's state: a dictionary with text keys whose values are property-list
// values (booleans, integers, reals, texts, data as JSON binary, arrays,
// dictionaries). The render helper fills it with "uri", "ports" (control values
// by symbol) and "properties" (state properties by key URI, each with "type",
// "flags" and "value").
using AudioUnitStateDictionary = nlohmann::json;
using AudioUnitStateData = std::vector<std::uint8_t>;

// How deep arrays and dictionaries may nest in a state, read or written.
inline constexpr int audioUnitStateNestingLimit = 128;

// The dictionary as a binary property list; none for no dictionary or one
// holding a value a property list cannot hold (null, a text that is not UTF-8
// or holds NUL), or nested deeper than the limit.
std::optional<AudioUnitStateData> serializeAudioUnitState(const std::optional<AudioUnitStateDictionary>& state);

// Equal when both are absent, byte for byte equal, or both decode to deeply
// equal dictionaries (key order and encoding layout do not matter; reals
// that are not numbers equal themselves by their bits).
bool audioUnitStatesEqual(const std::optional<AudioUnitStateData>& left, const std::optional<AudioUnitStateData>& right);

// What a state may take in memory once decoded: this many times its bytes,
// plus a little for the smallest. Shared objects are copied once per
// reference, so a few bytes could otherwise stand for gigabytes.
inline constexpr std::size_t audioUnitStateDecodedBytesFactor = 64;
inline constexpr std::size_t audioUnitStateDecodedBytesFloor = 1 << 20;

// Why a state was not read.
enum class AudioUnitStateRefusal {
    damaged,   // not a state this reader can keep
    tooLarge,  // it would decode to more than its bytes allow
};

// The dictionary stored in the bytes; none when they do not decode to one
// that serializes again: texts must be ASCII or well-formed UTF-16 without
// NUL, dictionary keys unique, integers within 64 bits (every integer reads
// as a signed one), nesting within the limit, the decoded values within the
// memory allowed above. Dates, UIDs, sets and null are refused.
std::optional<AudioUnitStateDictionary> decodeAudioUnitState(const AudioUnitStateData& data,
                                                             AudioUnitStateRefusal* refusal = nullptr);

// Decodes stored state for a unit: none for no data; throws
// InsertsHostError::invalidState ("<name>: <text>") when the bytes are not a
// dictionary or decode to more than they may. `apply` receives the dictionary.
template <typename Apply>
void restoreAudioUnitState(const std::optional<AudioUnitStateData>& data, const std::string& displayName, Apply&& apply);

// The message of a state that cannot be read.
[[noreturn]] void throwInvalidAudioUnitState(const std::string& displayName,
                                             AudioUnitStateRefusal refusal = AudioUnitStateRefusal::damaged);

template <typename Apply>
void restoreAudioUnitState(const std::optional<AudioUnitStateData>& data, const std::string& displayName, Apply&& apply) {
    if (!data) return;
    AudioUnitStateRefusal refusal = AudioUnitStateRefusal::damaged;
    auto dictionary = decodeAudioUnitState(*data, &refusal);
    if (!dictionary) throwInvalidAudioUnitState(displayName, refusal);
    apply(*dictionary);
}

}  // namespace tarvello
