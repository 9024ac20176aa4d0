#pragma once

#include <filesystem>
#include <optional>

namespace tarvello::testing {

// The folder of AAF files written by other applications, which lives beside
// the checkout (shared/aaf-samples) and is never copied into it. Found from
// the test program's own place upwards; TARVELLO_AAF_SAMPLES names another.
// None where it is absent: a test then skips and says so.
std::optional<std::filesystem::path> aafSamplesFolder();

}  // namespace tarvello::testing
