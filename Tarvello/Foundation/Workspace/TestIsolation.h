#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/Defaults/Defaults.h"

namespace tarvello {

using Environment = std::map<std::string, std::string>;

// The process environment as a map, read at the moment of the call.
Environment currentEnvironment();

// Whether the process is an automated unit-test host. Pure: decides from the
// environment given and whether the test-case marker is present.
bool isRunningAsTestHost(const Environment& environment, bool xcTestCaseLoaded);

// isRunningAsTestHost for this process, now.
bool currentProcessIsTestHost();

namespace TarvelloAuditIsolation {
// The temporary base of the process: $TMPDIR when it names a folder, else the
// user's private /var/tmp/tarvello-<uid> (made 0700, owner-checked). Throws
// std::runtime_error when neither can be had.
std::filesystem::path temporaryDirectory();
// No part of the system establishes an audit root.
inline bool isActive() { return false; }
}  // namespace TarvelloAuditIsolation

namespace TarvelloTestEnvironment {
// Per-process identifier of a test run (canonical upper-case UUID).
const std::string& runIdentifier();
// "de.morvane.Tarvello.tests." + runIdentifier().
const std::string& testSuiteName();
// The temporary base + "TarvelloTests-" + runIdentifier(); made 0700 on first use.
const std::filesystem::path& testDirectory();

// Under a test host the run's private suite, otherwise the standard settings.
// Throws std::runtime_error when the store cannot be opened.
std::shared_ptr<Defaults> defaults();
// Under a test host testDirectory(), otherwise $XDG_DATA_HOME/Tarvello (not created here).
std::filesystem::path applicationSupportDirectory();
}  // namespace TarvelloTestEnvironment

}  // namespace tarvello
