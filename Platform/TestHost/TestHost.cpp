/*
 * Keeps one process-wide flag in a function-local static, so registration during static
 * initialisation finds it already built.
 */
#include "Platform/TestHost/TestHost.h"

#include <atomic>

namespace tarvello {
namespace {
std::atomic<bool>& marker() {
    static std::atomic<bool> present{false};
    return present;
}
}  // namespace

bool testHostMarkerPresent() { return marker().load(); }
void registerTestHostMarker() { marker().store(true); }

}  // namespace tarvello
