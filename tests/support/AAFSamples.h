#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvello::testing {

// The folder of AAF files written by other applications, which lives beside
// the checkout (shared/aaf-samples) and is never copied into it. Found from
// the test program's own place upwards, then from the source tree's (a build
// tree may stand outside the checkout); TARVELLO_AAF_SAMPLES names another.
// None where it is absent: a test then skips and says so.
std::optional<std::filesystem::path> aafSamplesFolder();

// A folder beside the checkout: `variable` names it, else shared/`name` from
// the test program's own place upwards, then from the source tree's, when
// `holds` says it is the one.
std::optional<std::filesystem::path> sharedFolder(const char* name, const char* variable,
                                                  const std::function<bool(const std::filesystem::path&)>& holds);

// What this program looked for beside the checkout and did not find (a folder,
// or a peer tool that did not build). A case that skips for want of it is a
// failure where CI runs: CI always has them, so a skip there hides a fault.
void noteMissingSharedPart(std::string what);
std::vector<std::string> missingSharedParts();

}  // namespace tarvello::testing
