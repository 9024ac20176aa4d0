/*
 * Decides whether a length difference, counted in quarter frames, can become the tolerance, and
 * moves the stored tolerance to its new key.
 */
#include "Tarvello/Jobs/System/Recovery/LengthMismatchModel.h"

#include <algorithm>

#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

bool LengthDialogItem::canAdoptAsTolerance() const {
    if (kind != LengthMismatchKind::longer) return false;
    const double difference = audioDuration - videoDuration;
    if (!(difference > 1e-9)) return false;
    const std::int64_t need = quarterFrames(difference, videoFrameRate);
    const std::int64_t threshold =
        quarterFrames(LengthDifferenceEvaluation::longDifferenceThreshold(videoDuration), videoFrameRate);
    // The tolerance must stay below the threshold: at a threshold of 40 a need of 39 passes and 40
    // does not; a threshold of 2000 gives 999.
    const std::int64_t limit = std::clamp<std::int64_t>(threshold - 1, 0, 999);
    return need <= limit;
}

void LengthToleranceSetting::migrate(Defaults& defaults) {
    if (!defaults.object(formerKey)) return;
    if (!defaults.storedObject(key))
        defaults.set(key, std::clamp<std::int64_t>(defaults.integer(formerKey), 0, 999));
    defaults.remove(formerKey);
}

}  // namespace tarvello
