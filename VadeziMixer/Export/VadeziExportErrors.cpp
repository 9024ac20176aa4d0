/*
 * Turns exceptions, errno values and paths into the short texts that error details carry.
 */
#include "VadeziMixer/Export/VadeziExportErrors.h"

#include <cstring>
#include <system_error>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

std::string vadeziErrorDescription(const std::exception& error) {
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) return localized->localizedDescription();
    // The code's message alone, since what() of a system_error can also hold the text its thrower
    // put in front.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

std::string vadeziErrnoDescription(int error) { return std::generic_category().message(error); }

std::string vadeziFileName(const std::filesystem::path& url) { return url.filename().string(); }

}  // namespace tarvello
