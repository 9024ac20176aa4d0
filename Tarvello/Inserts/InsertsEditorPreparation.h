#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Inserts/AudioUnitHostServices.h"

namespace tarvello {

class AudioUnitHostTimeline;
class InsertsEditorHelper;

// The format an editor's idle renders run in.
struct InsertsEditorFormat {
    double sampleRate = 48000;
    std::uint32_t channels = 2;
    friend bool operator==(const InsertsEditorFormat&, const InsertsEditorFormat&) = default;
};

// An editor's unit, loaded in its editor helper.
struct InsertsEditorUnit {
    std::shared_ptr<InsertsEditorHelper> helper;
    AudioUnitChannelInfo channels;
    bool takesTransport = false;
    double sampleRate = 0;  // the rate the helper made it for
    std::optional<InsertsEditorFormat> format;  // once pre-initialized

    // From the helper's answer to "open".
    static InsertsEditorUnit opened(std::shared_ptr<InsertsEditorHelper> helper, const nlohmann::json& answer);
};

// 2 when the unit takes stereo, else 1 when it takes mono; none when neither.
std::optional<std::uint32_t> editorChannelCount(const AudioUnitChannelInfo& unit);

// The editor's timeline, kept by the editor host while the editor is open:
// the current settings at the unit's rate (48 kHz when it has none),
// stopped at the start, followed by the unit's helper at once and on every
// change of the settings. Throws AudioUnitHostIsolationError
// (hostTimingInitializationFailed) when it cannot be made, and
// InsertsHelperFailure when the helper ended or did not answer.
std::unique_ptr<AudioUnitHostTimeline> prepareEditorTimeline(InsertsEditorUnit& unit, const std::string& displayName);

// Readies the unit for idle renders and starts them (after
// prepareEditorTimeline); the format they run in, or none (logged) when the
// unit cannot render here: the editor then opens without idle renders. A
// unit prepared before keeps its format.
std::optional<InsertsEditorFormat> preinitializeForEditor(InsertsEditorUnit& unit, const std::string& displayName);

}  // namespace tarvello
