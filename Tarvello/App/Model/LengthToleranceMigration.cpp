#include "Tarvello/App/Model/LengthToleranceMigration.h"

#include <algorithm>
#include <cstdlib>

namespace tarvello {
namespace {

// The store's integer reading of the former value: numbers of either type,
// Booleans as 0 or 1, the leading integer of a text; 0 when nothing reads as a number.
std::int64_t formerQuarterFrames(const DefaultsValue& former) {
    if (auto number = former.asInteger()) return *number;
    if (auto flag = former.get<bool>()) return *flag ? 1 : 0;
    if (auto text = former.get<std::string>()) {
        return std::strtoll(text->c_str(), nullptr, 10);  // saturates on overflow
    }
    return 0;
}

}  // namespace

void migrateLengthToleranceSetting(Defaults& defaults) {
    constexpr const char* formerKey = "check.lengthTrim.quarterFrames";
    constexpr const char* currentKey = "check.lengthDifferenceTolerance.quarterFrames";
    auto former = defaults.storedObject(formerKey);
    if (!former) return;
    if (!defaults.storedObject(currentKey)) {
        defaults.set(currentKey, std::clamp<std::int64_t>(formerQuarterFrames(*former), 0, 999));
    }
    defaults.remove(formerKey);
}

}  // namespace tarvello
