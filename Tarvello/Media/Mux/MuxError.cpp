/*
 * Deletes a path recursively, handing file system failures to an error code that is dropped.
 */
#include "Tarvello/Media/Mux/MuxError.h"

#include <system_error>

namespace tarvello {

void removeTemporaryFile(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace tarvello
