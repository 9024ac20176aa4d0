/*
 * Hands the settings store on to LengthToleranceSetting::migrate, which does the actual move.
 */
#include "Tarvello/App/Model/LengthToleranceMigration.h"

#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"

namespace tarvello {

void migrateLengthToleranceSetting(Defaults& defaults) { LengthToleranceSetting::migrate(defaults); }

}  // namespace tarvello
