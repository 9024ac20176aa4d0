/*
 * Gives each failure case a factory that passes its case, its message key and its data to the
 * private constructor, so a case and its key are paired in one place. Equality, in the header,
 * compares case, channel count and detail, not the key or the arguments.
 */
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello {

StackSumConformError::StackSumConformError(Case c, std::string key, std::vector<FormatArgument> args,
                                           std::int64_t channels, std::string detail)
    : LocalizedError(std::move(key), std::move(args)), case_(c), channels_(channels), detail_(std::move(detail)) {}

StackSumConformError StackSumConformError::unsupportedChannelCount(std::int64_t channels) {
    // The count goes in twice, as the argument for the message text and as what channelCount()
    // returns.
    return {Case::unsupportedChannelCount, "error.conform.unsupportedChannels", {channels}, channels, {}};
}

StackSumConformError StackSumConformError::decodeFailed(std::string detail) {
    return {Case::decodeFailed, "error.conform.decodeFailed", {}, 0, std::move(detail)};
}

StackSumConformError StackSumConformError::emptyFile() {
    return {Case::emptyFile, "error.conform.emptyFile", {}, 0, {}};
}

StackSumConformError StackSumConformError::converterSetupFailed() {
    return {Case::converterSetupFailed, "error.conform.converterSetup", {}, 0, {}};
}

StackSumConformError StackSumConformError::tooLargeForMemory() {
    return {Case::tooLargeForMemory, "error.conform.tooLargeForMemory", {}, 0, {}};
}

}  // namespace tarvello
