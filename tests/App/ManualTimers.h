#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include <QtCore/QPointer>

#include "Tarvello/App/State/AppState.h"

namespace tarvello::testing {

// The state's one-shot timers, fired only when the test says so and dropped
// with their context as Qt's are.
struct ManualTimers {
    struct Pending {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> action;
        bool fired = false;
    };
    std::vector<Pending> pending;

    AppState::SingleShotTimer timer() {
        return [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> action) {
            pending.push_back({delay, context, std::move(action)});
        };
    }
    // Timers of that delay not yet fired whose context still lives.
    std::size_t waiting(std::chrono::milliseconds delay) const {
        std::size_t count = 0;
        for (const auto& p : pending) count += !p.fired && p.context && p.delay == delay;
        return count;
    }
    // Fires every live timer of that delay that was set before the call; how many ran.
    std::size_t fire(std::chrono::milliseconds delay) {
        std::size_t ran = 0;
        const std::size_t end = pending.size();
        for (std::size_t i = 0; i < end; ++i) {
            if (pending[i].fired || pending[i].delay != delay) continue;
            pending[i].fired = true;
            if (!pending[i].context) continue;
            auto action = pending[i].action;
            action();
            ++ran;
        }
        return ran;
    }
};

}  // namespace tarvello::testing
