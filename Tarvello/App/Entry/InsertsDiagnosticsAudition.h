#pragma once

#include <functional>
#include <memory>

#include "Tarvello/App/Entry/InsertsDiagnostics.h"

namespace tarvello {

class AudioOutput;

namespace PostInsertsPlayerDiagnostics {

// Opens the device an audition plays to; throws AudioOutputError.
using AuditionOutputMaker = std::function<std::shared_ptr<AudioOutput>()>;

// The player's audition engine behind the self-test's interface. Without a
// maker, the output is the default PulseAudio sink (PULSE_SERVER is honoured)
// at 48 kHz stereo.
AuditionFactory playerAuditionFactory(AuditionOutputMaker output = {});

}  // namespace PostInsertsPlayerDiagnostics
}  // namespace tarvello
