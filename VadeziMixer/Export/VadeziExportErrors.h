#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace tarvello {

// The text a user reads for any error: a localized error's description, else what().
std::string vadeziErrorDescription(const std::exception& error);
std::string vadeziErrnoDescription(int error);
// The last path component, which is all a detail names of a file.
std::string vadeziFileName(const std::filesystem::path& url);

// Runs `body`; a VadeziUpmixError leaves unchanged, any other error as
// writeFailed with its description.
template <class Body>
decltype(auto) vadeziAsWriteFailure(Body&& body);

}  // namespace tarvello

#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {

template <class Body>
decltype(auto) vadeziAsWriteFailure(Body&& body) {
    try {
        return body();
    } catch (const VadeziUpmixError&) {
        throw;
    } catch (const std::exception& error) {
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(error));
    }
}

}  // namespace tarvello
