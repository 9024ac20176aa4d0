#pragma once

#include <cstdint>
#include <string>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// A failure while decoding or conforming audio for summing or measuring.
class StackSumConformError : public LocalizedError {
public:
    enum class Case { unsupportedChannelCount, decodeFailed, emptyFile, converterSetupFailed, tooLargeForMemory };

    static StackSumConformError unsupportedChannelCount(std::int64_t channels);
    // The detail is kept for logs and tests; the user sees the key's text only.
    static StackSumConformError decodeFailed(std::string detail);
    static StackSumConformError emptyFile();
    static StackSumConformError converterSetupFailed();
    static StackSumConformError tooLargeForMemory();

    Case errorCase() const { return case_; }
    std::int64_t channelCount() const { return channels_; }
    const std::string& detail() const { return detail_; }

    bool operator==(const StackSumConformError& other) const {
        return case_ == other.case_ && channels_ == other.channels_ && detail_ == other.detail_;
    }

private:
    StackSumConformError(Case c, std::string key, std::vector<FormatArgument> args, std::int64_t channels,
                         std::string detail);
    Case case_;
    std::int64_t channels_ = 0;
    std::string detail_;
};

}  // namespace tarvello
