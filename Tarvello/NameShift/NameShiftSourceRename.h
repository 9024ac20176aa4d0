#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

// The order, carried by a job, to rename its source audio file once the job is
// done with it: the rules in effect then, the moment the date and clock tokens
// describe, and the file's place in a numbered batch.
struct NameShiftSourceRename {
    // What the rules make of a source file's name.
    struct Outcome {
        enum class Case { rename, missing, unchanged };
        Case kind = Case::unchanged;
        std::string name;                     // rename: the new file name with its extension
        std::optional<NameShiftToken> token;  // missing: the first token without a value

        static Outcome rename(std::string name) { return {Case::rename, std::move(name), std::nullopt}; }
        static Outcome missing(NameShiftToken token) { return {Case::missing, {}, token}; }
        static Outcome unchanged() { return {}; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    NameShiftRules rules;
    std::chrono::system_clock::time_point date;
    std::optional<std::int64_t> sequence;

    // The new name of `source` (a file URL), with the base name of `picture` as
    // the video token. Reads the file only when the rules need its media facts;
    // touches nothing. Never fails.
    Outcome newName(const std::filesystem::path& source, const std::optional<std::filesystem::path>& picture) const;

    friend bool operator==(const NameShiftSourceRename&, const NameShiftSourceRename&) = default;
};

}  // namespace tarvello
