#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace tarvello::testing {

// The folder of AAF files written by other applications, which lives beside
// the checkout (shared/aaf-samples) and is never copied into it. Found from
// the test program's own place upwards; TARVELLO_AAF_SAMPLES names another.
// None where it is absent: a test then skips and says so.
std::optional<std::filesystem::path> aafSamplesFolder();

// A folder beside the checkout: `variable` names it, else shared/`name` from
// the test program's own place upwards, when `holds` says it is the one.
std::optional<std::filesystem::path> sharedFolder(const char* name, const char* variable,
                                                  const std::function<bool(const std::filesystem::path&)>& holds);

}  // namespace tarvello::testing
