#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// Runs this test executable again under a bus of its own (dbus-run-session),
// with `marker` set so that the tests named by `filter` run instead of
// skipping; every one of them must run and pass.
inline void expectPassesUnderPrivateSessionBus(const char* marker, const std::string& filter,
                                               std::chrono::seconds timeout) {
    const auto run = runTool({"/usr/bin/dbus-run-session", "--", "/usr/bin/env", std::string(marker) + "=1",
                              std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                             timeout);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace tarvello::testing
