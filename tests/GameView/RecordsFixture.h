#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello::testing {

// The record keys of a layout, emptied so that a test starts without records.
struct LayoutRecords {
    std::string layout;
    // The store the game uses in a test process: its own, so parallel test processes never meet.
    std::shared_ptr<Defaults> store = TarvelloTestEnvironment::defaults();

    explicit LayoutRecords(std::string name = VortaneTrack::builtInLayoutName) : layout(std::move(name)) { clear(); }
    ~LayoutRecords() { clear(); }
    std::string bestLap() const { return "Vortane.maneuver2.bestLap." + layout; }
    std::string sectors() const { return "Vortane.maneuver2.sectors." + layout; }
    std::string legacyBestLap() const { return "Vortane.maneuver2.legacy.bestLap." + layout; }
    std::string legacySectors() const { return "Vortane.maneuver2.legacy.sectors." + layout; }
    void clear() const {
        for (const auto& key : {bestLap(), sectors(), legacyBestLap(), legacySectors()}) store->remove(key);
        if (const auto file = VortaneGhostLap::fileURL(layout, VortaneGhostLap::directory())) {
            std::error_code ec;
            std::filesystem::remove(*file, ec);
        }
    }
};

// Waits until the ghost queue has run every job queued so far.
inline void drainGhostQueue() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    VortaneGhostQueue::shared().async([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

inline VortaneGhostLap ghostOf(double lapTime, const std::string& layout = VortaneTrack::builtInLayoutName) {
    VortaneGhostLap lap;
    lap.layoutName = layout;
    lap.lapTime = lapTime;
    lap.samples = {{0, {0, 0, 0}, {0, 0, 0, 1}}, {lapTime, {1, 0, 0}, {0, 0, 0, 1}}};
    return lap;
}

}  // namespace tarvello::testing
