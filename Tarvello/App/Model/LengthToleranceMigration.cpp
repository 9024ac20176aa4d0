#include "Tarvello/App/Model/LengthToleranceMigration.h"

#include <algorithm>

namespace tarvello {

void migrateLengthToleranceSetting(Defaults& defaults) {
    constexpr const char* formerKey = "check.lengthTrim.quarterFrames";
    constexpr const char* currentKey = "check.lengthDifferenceTolerance.quarterFrames";
    auto former = defaults.storedObject(formerKey);
    if (!former) return;
    // A former value of another type is unreadable: it is dropped, not guessed.
    if (const auto* quarterFrames = former->get<std::int64_t>(); quarterFrames && !defaults.storedObject(currentKey)) {
        defaults.set(currentKey, std::clamp<std::int64_t>(*quarterFrames, 0, 999));
    }
    defaults.remove(formerKey);
}

}  // namespace tarvello
