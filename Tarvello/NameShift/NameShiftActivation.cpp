/*
 * Both calls go through one function-local static, created empty on first use, so either works
 * even while other statics are still being initialised.
 */
#include "Tarvello/NameShift/NameShiftActivation.h"

#include "Tarvello/Media/LockedValue.h"

namespace tarvello::NameShiftActivation {
namespace {

LockedValue<std::optional<Snapshot>>& publishedActivation() {
    static LockedValue<std::optional<Snapshot>> value;
    return value;
}

}  // namespace

void publish(std::optional<Snapshot> snapshot) { publishedActivation().set(std::move(snapshot)); }

std::optional<Snapshot> current() { return publishedActivation().get(); }

}  // namespace tarvello::NameShiftActivation
