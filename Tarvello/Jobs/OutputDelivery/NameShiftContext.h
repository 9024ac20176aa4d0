#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The vocabulary of batch renaming that output planning carries: the rules in
// force for a batch and the values their tokens draw on. Renaming itself is off
// until its engine exists: no rules are ever published, and rules handed in
// leave names as they are.
namespace tarvello {

struct NameShiftRules {
    enum class Mode { edit, rebuild };

    std::string remove;
    std::string find;
    std::string replacement;
    std::string prefix;
    std::string suffix;
    bool magicCleanup = false;
    bool correctSpelling = false;
    bool removeIgnoresCase = true;
    bool replaceIgnoresCase = true;
    std::optional<std::int64_t> replaceOccurrence;
    bool bumpVersion = false;
    Mode mode = Mode::edit;
    std::string pattern;

    // The texts that may hold tokens: the pattern when rebuilding, else the edit fields.
    std::vector<std::string> tokenTexts() const;
    // Whether a token text holds a length or channels token (any case), so that
    // media facts must be probed before the rules run.
    bool usesMediaFactTokens() const;

    friend bool operator==(const NameShiftRules&, const NameShiftRules&) = default;
};

struct NameShiftMediaFacts {
    std::optional<double> durationSeconds;
    std::optional<std::string> channelLabel;
    std::optional<double> frameRate;
    friend bool operator==(const NameShiftMediaFacts&, const NameShiftMediaFacts&) = default;
};

struct NameShiftContext {
    std::chrono::system_clock::time_point date;
    std::optional<std::string> video;
    std::optional<std::string> audio;
    std::optional<std::string> loudness;
    std::string fileExtension;
    std::optional<std::int64_t> sequence;
    std::optional<std::filesystem::path> sourceAudio;
    std::optional<NameShiftMediaFacts> media;
    std::optional<double> commonFrameRate;
    std::string timeDisplayModeID;
    std::string regionCode;
    bool uses12HourClock = false;

    // Whether the current locale's time template for the "j" skeleton holds the
    // day-period symbol.
    static bool localeUses12HourClock();
    // The current locale's region, or nothing when it names none.
    static std::optional<std::string> localeRegionCode();

    friend bool operator==(const NameShiftContext&, const NameShiftContext&) = default;
};

namespace NameShiftActivation {
// The rules in force as the renaming store last published them; nothing while
// renaming is off, which it is until the store exists.
std::optional<NameShiftRules> currentRules();
}  // namespace NameShiftActivation

namespace NameShiftEngine {
// The name after the rules; the name itself while no engine applies rules.
std::string applyRules(const NameShiftRules& rules, const std::string& name, const NameShiftContext& context);
// Duration (frames over rate), the channel label of files with more than two
// channels; nothing for what cannot be read. Blocking; never throws.
NameShiftMediaFacts probeMediaFacts(const std::filesystem::path& audio);
}  // namespace NameShiftEngine

}  // namespace tarvello
