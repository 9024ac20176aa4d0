#pragma once

namespace tarvello {

// Phases of a cinema upmix, in order: the adaptive evidence reports the first,
// the render tool and the in-process exporter all four.
enum class VadeziUpmixPhase { analyzing, rendering, checking, writing };

}  // namespace tarvello
