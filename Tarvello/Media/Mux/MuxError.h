#pragma once

#include <filesystem>
#include <string>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// The error of the pass-through muxer and of every conversion step.
// writerFailed and readerFailed carry an already localized message.
class MuxError : public LocalizedError {
public:
    enum class Case { writerFailed, readerFailed, noVideoTrack, noAudioTrack, cannotCreateWriter, cannotCreateReader, cancelled };

    static MuxError writerFailed(std::string message) { return MuxError(Case::writerFailed, std::move(message)); }
    static MuxError readerFailed(std::string message) { return MuxError(Case::readerFailed, std::move(message)); }
    explicit MuxError(Case errorCase) : LocalizedError(keyFor(errorCase)), case_(errorCase) {}

    Case errorCase() const { return case_; }
    // The carried text of writerFailed and readerFailed; empty otherwise.
    const std::string& message() const { return message_; }

private:
    MuxError(Case errorCase, std::string message)
        : LocalizedError(OwnText{}, message), case_(errorCase), message_(std::move(message)) {}

    static const char* keyFor(Case errorCase) {
        switch (errorCase) {
        case Case::noVideoTrack: return "error.mux.noVideoTrack";
        case Case::noAudioTrack: return "error.mux.noAudioTrack";
        case Case::cannotCreateWriter: return "error.cannotCreateWriter";
        case Case::cannotCreateReader: return "error.cannotCreateReader.multiple";
        case Case::cancelled: return "error.cancelled";
        default: return "error.reader.generic";
        }
    }

    Case case_;
    std::string message_;
};

// Deletes a temporary file or folder; a missing or undeletable one is left
// as it is, silently, so that clean-up never hides the error being reported.
void removeTemporaryFile(const std::filesystem::path& path) noexcept;

}  // namespace tarvello
