#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Media/Export/ExtractAudioVariant.h"

class QMenu;

namespace tarvello {

class AppState;
class MediaFile;

// The workspace mode a picture tile belongs to.
enum class VideoTileContext { referenceVideo, deduzEzuru };

// What a picture tile's menu reads of the tile and the application when it is built.
struct VideoTileMenuFacts {
    VideoTileContext context = VideoTileContext::referenceVideo;
    std::filesystem::path url;
    std::vector<std::filesystem::path> videoTargets;
    std::vector<std::filesystem::path> audioTargets;
    bool audioTargetHasStack = false;
    bool formatSelected = false;
    bool loudnessSelected = false;
    bool insertsActive = false;
    // Why the chain cannot run the targets (a unit that cannot take their
    // channels); the entries through the inserts are disabled with it then.
    std::string insertsRefusalKey;
    bool vadeziEnabled = false;
    bool hasDCPSource = false;
    // The one stereo mix the package would take once upmixed, when no group is listed.
    std::optional<std::filesystem::path> dcpMixToUpmix;
    // Reference mode: the file lies in no working or temporary place.
    bool isUserVisible = true;
    // Picture mode: the files reveal and remove act on, and whether several do.
    std::vector<std::filesystem::path> fileSet;
    bool isSeveral = false;
    bool fileSetHasVisible = true;
};

enum class VideoTileCommand {
    none,
    variant,
    extractToAudioList,
    createDCP,
    explainDCPNeedsUpmix,
    reveal,
    selectAllVideos,
    removeVideo,
    removeVideos,
};

struct VideoTileMenuItem {
    enum class Kind { button, separator };
    Kind kind = Kind::button;
    std::string titleKey;
    VideoTileCommand command = VideoTileCommand::none;
    ContextAudioExportFamily family = ContextAudioExportFamily::extract;
    ExtractAudioVariant variant = ExtractAudioVariant::untouched;
    bool enabled = true;
    // Shown as the entry's tooltip: why it is disabled.
    std::string helpKey;
};

std::vector<VideoTileMenuItem> videoTileMenuItems(const VideoTileMenuFacts& facts);
VideoTileMenuFacts videoTileMenuFacts(const AppState& state, const MediaFile& file, VideoTileContext context);
// Fills `menu` with the tile's entries; each acts on the files it named when built.
void buildVideoTileMenu(QMenu& menu, AppState& state, const MediaFile& file, VideoTileContext context);

}  // namespace tarvello
