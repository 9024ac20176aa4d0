#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// The folder of AAF files written by other applications, which lives beside
// the checkout (shared/aaf-samples) and is never copied into it. Found from
// the test program's own place upwards; TARVELLO_AAF_SAMPLES names another.
// None where it is absent: a test then skips and says so.
std::optional<std::filesystem::path> aafSamplesFolder();

// pyaaf2's source folder among the independent libraries beside the samples
// (shared/peers); none where it is absent.
std::optional<std::filesystem::path> pyaaf2Folder();
// Runs a Python script (arguments in sys.argv[1:]) with pyaaf2 from `folder` importable.
ToolRun runWithPyAAF2(const std::filesystem::path& folder, const std::string& script,
                      const std::vector<std::string>& arguments);

}  // namespace tarvello::testing
