#pragma once

#include <optional>

// The frame rate that all pictures of the application state share, as the state
// last published it. The state publishes on the main thread each time its
// picture lists change; readers may be on any thread.
namespace tarvello::CommonVideoFrameRate {

// Frames per second; nothing when the pictures have no common rate.
void publish(std::optional<double> framesPerSecond);
// Nothing before the first publication.
std::optional<double> current();

}  // namespace tarvello::CommonVideoFrameRate
