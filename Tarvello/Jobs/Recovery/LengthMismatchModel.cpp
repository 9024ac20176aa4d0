#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

bool LengthDialogItem::canAdoptAsTolerance() const {
    if (kind != LengthMismatchKind::longer) return false;
    const double difference = audioDuration - videoDuration;
    if (!(difference > 1e-9)) return false;
    const std::int64_t need = quarterFrames(difference, videoFrameRate);
    const std::int64_t threshold =
        quarterFrames(LengthDifferenceEvaluation::longDifferenceThreshold(videoDuration), videoFrameRate);
    const std::int64_t limit = std::clamp<std::int64_t>(threshold - 1, 0, 999);
    return need <= limit;
}

namespace {

// The store's integer reading of the former value: numbers of either type,
// Booleans as 0 or 1, the leading integer of a text; 0 when nothing reads as a number.
std::int64_t formerQuarterFrames(const DefaultsValue& former) {
    if (auto number = former.asInteger()) return *number;
    if (auto flag = former.get<bool>()) return *flag ? 1 : 0;
    if (auto text = former.get<std::string>()) return std::strtoll(text->c_str(), nullptr, 10);  // saturates
    return 0;
}

}  // namespace

void LengthToleranceSetting::migrate(Defaults& defaults) {
    const auto former = defaults.storedObject(formerKey);
    if (!former) return;
    if (!defaults.storedObject(key))
        defaults.set(key, std::clamp<std::int64_t>(formerQuarterFrames(*former), 0, 999));
    defaults.remove(formerKey);
}

}  // namespace tarvello
