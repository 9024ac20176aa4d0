/*
 * Keeps one optional frame rate for the whole process in a LockedValue, which publish overwrites
 * and current reads back from any thread.
 */
#include "Tarvello/Media/CommonVideoFrameRate.h"

#include "Tarvello/Media/LockedValue.h"

namespace tarvello::CommonVideoFrameRate {
namespace {

LockedValue<std::optional<double>>& publishedFrameRate() {
    static LockedValue<std::optional<double>> value;
    return value;
}

}  // namespace

void publish(std::optional<double> framesPerSecond) { publishedFrameRate().set(framesPerSecond); }

std::optional<double> current() { return publishedFrameRate().get(); }

}  // namespace tarvello::CommonVideoFrameRate
