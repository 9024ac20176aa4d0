#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/NameShift/NameShiftContext.h"
#include "Tarvello/NameShift/NameShiftRules.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

// Where an output goes and what it is called, decided before any job writes it:
// unsafe characters replaced, web-safe folding, picture and audio names joined,
// long names abbreviated and cut, taken names numbered, container extensions.
// Nothing here throws; every name returned is usable as a file name: never
// empty, never hidden, and within the file system's 255 bytes with its
// extension and counter. Any thread.
namespace tarvello::OutputPlanner {

inline constexpr std::string_view separator = " — ";
inline constexpr std::string_view ellipsis = "…";
inline constexpr std::size_t uniqueFileNameByteLimit = 200;
inline constexpr int firstCounter = 2;
inline constexpr int lastCounter = 9999;
inline constexpr std::size_t fileNameByteLimit = 255;
// A counter that uniqueURL or the job manager's reservation may add: " 9999".
inline constexpr std::size_t counterReserve = 5;
inline constexpr std::string_view webSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
inline constexpr std::string_view abbreviationVowels =
    "aeiouyAEIOUYäöüÄÖÜáàâãåéèêëíìîïóòôõúùûýÿÁÀÂÃÅÉÈÊËÍÌÎÏÓÒÔÕÚÙÛÝ";
inline constexpr std::string_view technicalDetailsKey = "output.name.technicalDetails";
inline constexpr std::string_view webSafeKey = "output.name.webSafe";
// Names that would otherwise come out empty.
inline constexpr std::string_view fallbackOutputName = "Output";
inline constexpr std::string_view fallbackAudioName = "Audio";
inline constexpr std::string_view fallbackProjectName = "Project";

// The user's naming choices at the moment a batch starts.
struct NameOptions {
    std::string prefix;
    std::string suffix;
    bool technical = false;
    bool webSafe = false;
    std::optional<NameShiftRules> nameShift;
    std::chrono::system_clock::time_point date;
    // An audio delivery that runs the insert chain keeps the chain's tail:
    // the length tokens name the delivered length. The chain; none: the one
    // persisted as active.
    bool keepsInsertsTail = false;
    std::optional<InsertsConfig> insertsChain;

    // Prefix and suffix empty, the two flags as stored, the published renaming rules, now.
    static NameOptions current();

    // prefix + name + token (when technical) + suffix, folded and sanitized, cut
    // to the byte budget of the extension with the token kept; the sanitized bare
    // name when that comes out empty, and the fallback name when even that does.
    std::string decorate(std::string_view name, std::string_view technical,
                         std::string_view fileExtension = {}) const;
};

struct PlannedOutput {
    std::filesystem::path folder;
    std::string name;           // decorated, before batch renaming, without extension
    std::string fileExtension;  // without the dot
    NameShiftContext context;
    bool keepsInsertsTail = false;  // an audio delivery through the insert chain, its tail kept
    friend bool operator==(const PlannedOutput&, const PlannedOutput&) = default;
};

// max(239 − bytes of the extension, 32): 240 minus the extension and its dot.
std::size_t nameByteBudget(std::string_view fileExtension);

// The picture's and the audio's base names joined by the separator, within the budget.
std::string composeName(std::string_view primary, std::string_view secondary, std::string_view technical,
                        std::string_view fileExtension, const NameOptions& options);

// The name after the options' renaming rules, or unchanged without rules; a
// result that sanitizes to nothing gives the name back.
// The facts the length and channels tokens name for an audio output of
// `source`: its sound's (NameShiftMediaFacts::forSourceAudio), lengthened by
// the tail an insert chain's delivery keeps where it keeps one and the rules
// name a length. Blocking: the tail may take a render through the chain.
std::optional<NameShiftMediaFacts> deliveredAudioFacts(const std::filesystem::path& source, bool keepsInsertsTail,
                                                       const std::optional<InsertsConfig>& chain, bool namesLength,
                                                       std::stop_token stop = {});

std::string applyNameShift(const std::string& name, const NameShiftContext& context,
                           std::optional<std::int64_t> sequence, const NameOptions& options);

PlannedOutput plan(const std::filesystem::path& source, const std::optional<std::filesystem::path>& folder,
                   const NameOptions& options);

// Beside the source a multi-mono proxy stands for, or beside the project an
// imported file came from, else beside the file.
std::filesystem::path destinationFolder(const std::filesystem::path& source);

// The same URL when nothing is at its path, else the first free "name N" for N
// from 2 to 9999, else "name UUID" unchecked. A dangling link counts as taken.
// A candidate longer than the file system allows has its name cut to fit.
std::filesystem::path uniqueURL(const std::filesystem::path& url);

// The name cut so that it, a counter and the extension fit the file system's
// limit; the last occurrence of `keep` (the technical token) and what follows it
// survive the cut when there is room.
std::string fitFileName(std::string_view name, std::string_view fileExtension, std::string_view keep = {});

// The last step of planning: the (renamed) name fitted with fitFileName, the
// extension appended, then uniqueURL.
std::filesystem::path outputURL(const std::filesystem::path& folder, std::string_view name,
                                std::string_view fileExtension, std::string_view technical = {});

// A file name unique among `taken` (keys folded for case and canonical
// decomposition); its key is added. Reads "output.name.webSafe".
std::string uniqueFileName(std::string_view base, std::string_view fileExtension, std::set<std::string>& taken);
// The key uniqueFileName compares names by.
std::string fileNameKey(std::string_view name);

std::string sanitize(std::string_view text);
std::string webSafe(std::string_view text);
std::string abbreviate(std::string_view text);
std::string truncate(std::string_view text, std::size_t maxBytes);

std::optional<std::string> videoFileExtension(const std::optional<VideoConversionPlan>& plan);
std::string videoContainerExtension(const std::filesystem::path& video, const std::filesystem::path& audio,
                                    std::optional<AudioFormatOption> containerFormat);

// "_" + the standard downmix settings' token for the file's channel layout, or
// empty for files of two channels or fewer and files that cannot be read.
// Opens the file: keep it off the main thread for many files.
std::string channelLayoutToken(const std::filesystem::path& audio);

std::string aafProjectFileName(std::string_view name);
std::string audioFilesFolderName(const std::filesystem::path& source, std::optional<bool> webSafe = {});

bool touchesAudioListWorkFolder(const std::vector<std::filesystem::path>& sources,
                                const std::vector<std::filesystem::path>& outputs);

// ("Mix 3") gives ("Mix", 4); a name without a counter above 1 gives (name, 2).
std::pair<std::string, std::int64_t> splitCounter(std::string_view name);


}  // namespace tarvello::OutputPlanner
