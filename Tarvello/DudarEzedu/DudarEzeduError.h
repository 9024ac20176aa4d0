#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// The errors of stem separation: the message comes from the string tables,
// the log text is English and carries the case's data.
class DudarEzeduError : public LocalizedError {
public:
    enum class Case {
        sourceUnreadable,
        unsupportedFormat,
        insufficientDiskSpace,
        insufficientMemory,
        insufficientMemoryNow,
        modelUnavailable,
        modelHashMismatch,
        modelNotLicensedForShipping,
        modeNotSupportedByModel,
        workspaceUnavailable,
        inferenceFailed,
        outputValidationFailed,
        finalizationFailed,
        sourceMissing,
        cancelled,
    };

    // The cases that carry one text.
    static DudarEzeduError withText(Case c, std::string text);
    static DudarEzeduError insufficientDiskSpace(std::int64_t requiredBytes, std::int64_t availableBytes);
    static DudarEzeduError insufficientMemory(std::int64_t requiredBytes, std::int64_t budgetBytes);
    static DudarEzeduError insufficientMemoryNow(std::int64_t requiredBytes, std::int64_t availableBytes);
    static DudarEzeduError modelHashMismatch(std::string modelID, std::string expected, std::string actual);
    // A weight file that is there but holds no model of the network's shape:
    // modelUnavailable with "<model>: <reason>", and the file, so that the user
    // can be told which one to replace.
    static DudarEzeduError unreadableWeights(const std::string& modelID, std::filesystem::path file, std::string reason);
    // A source the drop refuses: unsupportedFormat, shown in the drop's own
    // words (`userText`, which names the file).
    static DudarEzeduError refused(std::string userText);
    static DudarEzeduError sourceMissing();
    static DudarEzeduError cancelled();

    Case errorCase() const { return case_; }
    // The text payload (the model identifier of a hash mismatch).
    const std::string& text() const { return text_; }
    std::int64_t requiredBytes() const { return required_; }
    std::int64_t otherBytes() const { return other_; }
    const std::string& expectedDigest() const { return expected_; }
    const std::string& actualDigest() const { return actual_; }
    const std::optional<std::filesystem::path>& unreadableWeightFile() const { return weightFile_; }
    // Why that file could not be read.
    const std::string& unreadableReason() const { return reason_; }

    std::string logDescription() const;
    std::string technicalDescription() const { return logDescription(); }

    static const char* localizationKeyOf(Case c);

    friend bool operator==(const DudarEzeduError& a, const DudarEzeduError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.required_ == b.required_ && a.other_ == b.other_ &&
               a.expected_ == b.expected_ && a.actual_ == b.actual_ && a.weightFile_ == b.weightFile_ &&
               a.reason_ == b.reason_;
    }

private:
    DudarEzeduError(Case c, std::vector<FormatArgument> arguments);
    DudarEzeduError(Case c, OwnText, std::string userText);

    Case case_;
    std::string text_;
    std::int64_t required_ = 0;
    std::int64_t other_ = 0;
    std::string expected_;
    std::string actual_;
    std::optional<std::filesystem::path> weightFile_;
    std::string reason_;
};

}  // namespace tarvello
