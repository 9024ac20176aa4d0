#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

// The output of one audio file laid into a shared picture: its folder, one of
// three name schemes, the container, the batch renaming and a name that no
// existing file has. Only reads the file system. Any thread.
namespace tarvello::MatchedPairNaming {

struct Pair {
    bool namesAfterPictureAndAudio = false;  // "picture — audio"
    std::filesystem::path picture;
    std::filesystem::path source;
    AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
    std::optional<VideoConversionPlan> videoPlan;
    std::optional<AudioConversionPlan> plan;
    std::optional<std::filesystem::path> outputFolder;
    OutputPlanner::NameOptions nameOptions;
    std::int64_t index = 0;  // position in the request, for the renaming sequence
    bool usesVersionName = false;  // the picture's name with the audio's version
    std::optional<std::string> audioVersion;
};

struct Planned {
    std::filesystem::path folder;
    std::string name;  // by its scheme, decorated, before batch renaming
    std::string fileExtension;
    std::string technical;  // the channel-layout token the name may carry
    NameShiftContext context;
};

// Reads the source's channel layout.
Planned plan(const Pair& pair);
// The planned name after batch renaming, fitted and free of existing files.
std::filesystem::path outputURL(const Pair& pair);

// The picture's name for the version scheme: kept when it already names
// `audioVersion` (ignoring case), else with "_" and the version appended.
std::string versionedPictureName(const std::filesystem::path& picture, const std::optional<std::string>& audioVersion);

// A length difference resolved by Zizur Orer keeps the audio as it is: in its
// own file type when that is PCM-friendly and stays PCM, else as AAC in MP4.
AudioFormatOption effectiveContainerFormat(const std::filesystem::path& source,
                                           const std::optional<LengthResolution>& resolution,
                                           const std::optional<AudioConversionPlan>& plan,
                                           AudioFormatOption containerFormat);

}  // namespace tarvello::MatchedPairNaming
