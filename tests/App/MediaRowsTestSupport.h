#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "Tarvello/App/State/AppState.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {

// The URLs of the rows, in list order.
inline std::vector<std::filesystem::path> listedURLs(const std::vector<MediaFile>& files) {
    std::vector<std::filesystem::path> urls;
    for (const auto& file : files) urls.push_back(file.url());
    return urls;
}

// Waits for the loads a drop started, so that no worker outlives its test.
inline void settleSessionTasks(AppState& state, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    ASSERT_TRUE(spinUntil([&] { return state.sessionTasks().empty(); }, timeout));
}

}  // namespace tarvello::testing
