#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

namespace tarvello {

// The outputs the renaming preview shows: what the workspace would write now,
// their names before batch renaming and the names already in their folders.
struct NameShiftPreviewPlan {
    struct Source {
        std::filesystem::path url;
        std::optional<std::filesystem::path> video;
        bool isStackSum = false;
        friend bool operator==(const Source&, const Source&) = default;
    };

    std::string id;  // new for every planning run
    std::vector<OutputPlanner::PlannedOutput> outputs;
    std::map<std::filesystem::path, std::set<std::string>> existing;  // name keys by output folder
    std::set<std::filesystem::path> caseSensitiveFolders;
    std::vector<std::optional<Source>> sources;  // parallel to outputs
    std::map<std::filesystem::path, std::set<std::string>> existingInSourceFolders;

    // Decomposed, and folded unless the folder is case-sensitive.
    std::string nameKey(std::string_view name, const std::filesystem::path& folder) const;
    friend bool operator==(const NameShiftPreviewPlan&, const NameShiftPreviewPlan&) = default;
};

// One entry per output the workspace would produce, and the custom output folder.
struct NameShiftPreviewSources {
    // The audio laid into the picture.
    struct Replace {
        std::filesystem::path video;
        std::filesystem::path audio;
        AudioFormatOption format = AudioFormatOption::keepOriginal;
        std::optional<VideoConversionPlan> videoPlan{};
        bool stackSum = false;
        std::optional<std::string> loudness{};
        bool versionAutomation = false;
        std::optional<std::string> audioVersion{};
        bool oneToMany = false;
        friend bool operator==(const Replace&, const Replace&) = default;
    };
    // The audio converted into an audio file.
    struct Export {
        std::filesystem::path audio;
        AudioConversionPlan plan;
        std::optional<std::vector<std::filesystem::path>> stackAdditionals;  // never empty
        friend bool operator==(const Export&, const Export&) = default;
    };
    using Item = std::variant<Replace, Export>;

    std::vector<Item> items;
    std::optional<std::filesystem::path> folder;
    friend bool operator==(const NameShiftPreviewSources&, const NameShiftPreviewSources&) = default;

    // Any thread; reads the file system only. Never fails; a stop returns what
    // was planned so far.
    NameShiftPreviewPlan plan(OutputPlanner::NameOptions options, std::stop_token stop = {}) const;
};

}  // namespace tarvello
