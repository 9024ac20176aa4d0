/*
 * Both calls accept a path and return at once, touching no state.
 */
#include "Tarvello/Media/WorkingFileRegistration.h"

namespace tarvello::WorkingFileRegistration {

void registerIfWorkingFile(const std::filesystem::path&) noexcept {}
void unregisterWorkingFile(const std::filesystem::path&) noexcept {}

}  // namespace tarvello::WorkingFileRegistration
