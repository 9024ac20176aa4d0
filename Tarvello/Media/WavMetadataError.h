#pragma once

#include <filesystem>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Why the WAV metadata carry-over refused a file before writing anything.
class WavMetadataError : public LocalizedError {
public:
    enum class Case {
        notRegularFile,  // a FIFO, device, socket or folder in place of a WAV file
        readOnlyTarget,  // the target may not be written, so it is not replaced either
    };

    WavMetadataError(Case errorCase, std::filesystem::path path)
        : LocalizedError(keyFor(errorCase), {path.filename().string()}), case_(errorCase), path_(std::move(path)) {}

    Case errorCase() const { return case_; }
    const std::filesystem::path& path() const { return path_; }

private:
    static const char* keyFor(Case errorCase) {
        return errorCase == Case::notRegularFile ? "media.wavMetadata.error.notRegularFile"
                                                 : "media.wavMetadata.error.readOnlyTarget";
    }

    Case case_;
    std::filesystem::path path_;
};

}  // namespace tarvello
