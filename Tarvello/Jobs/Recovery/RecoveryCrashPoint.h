#pragma once

#include <string_view>

namespace tarvello::RecoveryCrashPoint {

// The recovery records are written in steps that must each leave a consistent
// disk behind. A crash test installs a hook that ends the process at a named
// step; without a hook, reaching a step does nothing.
using Hook = void (*)(std::string_view step);
void install(Hook hook);
void reach(std::string_view step);

}  // namespace tarvello::RecoveryCrashPoint
