/*
 * Builds the errors of stem separation and words them twice: a localized message for the user,
 * chosen by case, and an English line for the log. The factories fill only the fields their case
 * uses, and the rest stay empty or zero. Two number fields and one text field are shared between
 * cases, so what they mean depends on the case, and logDescription has to read them the way the
 * factories filled them.
 */
#include "Tarvello/DudarEzedu/DudarEzeduError.h"

namespace tarvello {

// The three model cases share one message, so the user is told the same for each; only the log
// tells them apart.
const char* DudarEzeduError::localizationKeyOf(Case c) {
    switch (c) {
    case Case::sourceUnreadable: return "dudarEzedu.error.sourceUnreadable";
    case Case::unsupportedFormat: return "dudarEzedu.error.unsupportedFormat";
    case Case::insufficientDiskSpace: return "dudarEzedu.error.diskSpace";
    case Case::insufficientMemory: return "dudarEzedu.error.memory";
    case Case::insufficientMemoryNow: return "dudarEzedu.error.memoryNow";
    case Case::modelUnavailable:
    case Case::modelNotLicensedForShipping:
    case Case::modeNotSupportedByModel: return "dudarEzedu.error.modelUnavailable";
    case Case::modelHashMismatch: return "dudarEzedu.error.modelHashMismatch";
    case Case::workspaceUnavailable: return "dudarEzedu.error.workspace";
    case Case::inferenceFailed: return "dudarEzedu.error.inference";
    case Case::outputValidationFailed: return "dudarEzedu.error.validation";
    case Case::finalizationFailed: return "dudarEzedu.error.finalization";
    case Case::sourceMissing: return "dudarEzedu.error.sourceMissing";
    case Case::cancelled: return "dudarEzedu.error.cancelled";
    }
    // Reached only by a value outside the enum. With no default in the switch, compilers can warn
    // when a new case has no key.
    return "dudarEzedu.error.inference";
}

DudarEzeduError::DudarEzeduError(Case c, std::vector<FormatArgument> arguments)
    : LocalizedError(localizationKeyOf(c), std::move(arguments)), case_(c) {}

// The text goes to the log and to text(); the localized message is given no argument and so cannot
// show it.
DudarEzeduError DudarEzeduError::withText(Case c, std::string text) {
    DudarEzeduError error(c, {});
    error.text_ = std::move(text);
    return error;
}

namespace {
// Turns bytes into the unit of the memory messages: 6442450944 bytes become 6.0.
constexpr double gibibyte = 1073741824.0;
}

// No arguments for the message here, unlike the memory errors: the two byte counts reach only the
// log and the accessors.
DudarEzeduError DudarEzeduError::insufficientDiskSpace(std::int64_t requiredBytes, std::int64_t availableBytes) {
    DudarEzeduError error(Case::insufficientDiskSpace, {});
    error.required_ = requiredBytes;
    error.other_ = availableBytes;
    return error;
}

// The message gets both sizes as fractions of gibibytes, while the fields keep the exact bytes.
// other_ holds the budget here, but the available bytes in insufficientMemoryNow.
DudarEzeduError DudarEzeduError::insufficientMemory(std::int64_t requiredBytes, std::int64_t budgetBytes) {
    DudarEzeduError error(Case::insufficientMemory,
                          {static_cast<double>(requiredBytes) / gibibyte, static_cast<double>(budgetBytes) / gibibyte});
    error.required_ = requiredBytes;
    error.other_ = budgetBytes;
    return error;
}

DudarEzeduError DudarEzeduError::insufficientMemoryNow(std::int64_t requiredBytes, std::int64_t availableBytes) {
    DudarEzeduError error(Case::insufficientMemoryNow,
                          {static_cast<double>(requiredBytes) / gibibyte, static_cast<double>(availableBytes) / gibibyte});
    error.required_ = requiredBytes;
    error.other_ = availableBytes;
    return error;
}

// The model identifier travels in text_, where logDescription expects it ahead of the two digests.
DudarEzeduError DudarEzeduError::modelHashMismatch(std::string modelID, std::string expected, std::string actual) {
    DudarEzeduError error(Case::modelHashMismatch, {});
    error.text_ = std::move(modelID);
    error.expected_ = std::move(expected);
    error.actual_ = std::move(actual);
    return error;
}

// The reason is stored twice: joined to the model in text_ for the log, and alone for a caller
// that words its own message.
DudarEzeduError DudarEzeduError::unreadableWeights(const std::string& modelID, std::filesystem::path file,
                                                   std::string reason) {
    DudarEzeduError error(Case::modelUnavailable, {});
    // Must come before the reason is moved away two lines below.
    error.text_ = modelID + ": " + reason;
    error.weightFile_ = std::move(file);
    error.reason_ = std::move(reason);
    return error;
}

// The base class is initialized before the members, so it sees userText intact before text_ takes
// it over.
DudarEzeduError::DudarEzeduError(Case c, OwnText, std::string userText)
    : LocalizedError(OwnText{}, userText), case_(c), text_(std::move(userText)) {}

// Shows the given words as they are, with no key from localizationKeyOf; the same words also end
// up in the log line.
DudarEzeduError DudarEzeduError::refused(std::string userText) {
    return DudarEzeduError(Case::unsupportedFormat, OwnText{}, std::move(userText));
}

DudarEzeduError DudarEzeduError::sourceMissing() { return DudarEzeduError(Case::sourceMissing, {}); }
DudarEzeduError DudarEzeduError::cancelled() { return DudarEzeduError(Case::cancelled, {}); }

// Sizes are logged as plain bytes, as in "disk space: need 500, have 200". Missing source and
// cancellation carry no data and log fixed words.
std::string DudarEzeduError::logDescription() const {
    const std::string required = std::to_string(required_), other = std::to_string(other_);
    switch (case_) {
    case Case::sourceUnreadable: return "source unreadable: " + text_;
    case Case::unsupportedFormat: return "unsupported format: " + text_;
    case Case::insufficientDiskSpace: return "disk space: need " + required + ", have " + other;
    case Case::insufficientMemory: return "memory: need " + required + ", budget " + other;
    case Case::insufficientMemoryNow: return "memory now: need " + required + ", available " + other;
    case Case::modelUnavailable: return "model unavailable: " + text_;
    case Case::modelHashMismatch: return "model hash mismatch " + text_ + ": expected " + expected_ + ", got " + actual_;
    case Case::modelNotLicensedForShipping: return "model not licensed for shipping: " + text_;
    case Case::modeNotSupportedByModel: return "mode not supported by model: " + text_;
    case Case::workspaceUnavailable: return "workspace unavailable: " + text_;
    case Case::inferenceFailed: return "inference failed: " + text_;
    case Case::outputValidationFailed: return "output validation failed: " + text_;
    case Case::finalizationFailed: return "finalization failed: " + text_;
    case Case::sourceMissing: return "source missing";
    case Case::cancelled: return "cancelled";
    }
    // Again only for a value outside the enum, which logs as an empty line.
    return "";
}

}  // namespace tarvello
