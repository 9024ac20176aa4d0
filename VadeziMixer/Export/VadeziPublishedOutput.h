#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileIdentity.h"

namespace tarvello {

// Moves a finished work folder to its final place in one exclusive rename and
// remembers, for the life of the process, what it put there, so that a later
// failure removes exactly that folder and nothing put at its path meanwhile.
namespace VadeziPublishedOutput {

using Identity = FileIdentity;
using Remover = std::function<void(const std::filesystem::path&)>;

class CleanupFailure : public LocalizedError {
public:
    CleanupFailure(std::exception_ptr original, std::exception_ptr cleanup, std::filesystem::path url);
    const std::exception_ptr& original() const { return original_; }
    const std::exception_ptr& cleanup() const { return cleanup_; }
    const std::filesystem::path& url() const { return url_; }
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }
    bool originalWasCancellation() const;

private:
    std::exception_ptr original_;
    std::exception_ptr cleanup_;
    std::filesystem::path url_;
};

// Device and inode of the item itself (a link is not followed). Throws FileOperationError.
Identity identity(const std::filesystem::path& url);

// Fails (FileOperationError) when anything is at `to`; never copies across volumes.
void exclusiveRename(const std::filesystem::path& from, const std::filesystem::path& to);

std::filesystem::path publish(const std::filesystem::path& workURL, const std::filesystem::path& finalURL,
                              const std::function<bool()>& isCancelled, const std::function<void()>& afterMove = {},
                              const std::function<void(const std::filesystem::path&)>& validate = {},
                              const Remover& removeItem = {});

// True when it removed the published item; false, and the record forgotten,
// when what is there now is not what was published.
bool removeIfOwned(const std::filesystem::path& url, const Remover& removeItem = {});
void commit(const std::filesystem::path& url);
void adopt(const std::filesystem::path& url);
// Records `identity`, read before a move, for the item now at `url` (unless a record is there).
void adopt(const std::filesystem::path& url, const Identity& identity);
// The identity recorded for that path, if any.
std::optional<Identity> recordedIdentity(const std::filesystem::path& url);

}  // namespace VadeziPublishedOutput

}  // namespace tarvello
