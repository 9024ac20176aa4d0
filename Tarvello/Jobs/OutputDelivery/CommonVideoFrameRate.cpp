/*
 * Keeps one process-wide optional frame rate behind a mutex. Publishing replaces the value, and
 * publishing nothing clears it; reading returns a copy taken under the same lock, so threads never
 * see a half-written value.
 */
#include "Tarvello/Jobs/OutputDelivery/CommonVideoFrameRate.h"

#include <mutex>

namespace tarvello::CommonVideoFrameRate {
namespace {

struct Published {
    std::mutex lock;
    std::optional<double> value;
};
Published& published() {
    static Published instance;
    return instance;
}

}  // namespace

void publish(std::optional<double> framesPerSecond) {
    auto& state = published();
    std::lock_guard guard(state.lock);
    state.value = framesPerSecond;
}

std::optional<double> current() {
    auto& state = published();
    std::lock_guard guard(state.lock);
    return state.value;
}

}  // namespace tarvello::CommonVideoFrameRate
