#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Render/AAFStereoPairing.h"

namespace tarvello {

class PlanarSoundFile;

// Turns an imported timeline with its decisions into the prepared render plan:
// the frame grid, roles, category boundaries, fades at edges and seams, and
// hard pans of stereo pairs.
namespace AAFPreparationEngine {

// One event that will be rendered; seams change its fade fields in place.
struct PreparationState {
    AAFClipEvent event;
    AAFTrackState track;
    AAFSourceEssence essence;
    std::filesystem::path fileURL;
    AAFStemRole role = AAFStemRole::other;
    std::int64_t startFrame = 0;
    std::int64_t frameCount = 1;
    std::vector<std::pair<std::int64_t, AAFStemRole>> categorySegments;
    std::int64_t safetyFadeInFrames = 0;
    std::int64_t safetyFadeOutFrames = 0;
    std::int64_t crossfadeInFrames = 0;
    std::int64_t crossfadeOutFrames = 0;
    std::optional<double> panOverride;
};

// Where two abutting events of one track meet.
struct Naht {
    // Ordered: a larger treatment wins.
    enum class Behandlung { stetig = 0, crossfade = 1, sicherheitsblenden = 2 };
    PreparationState* vorher = nullptr;
    PreparationState* nachher = nullptr;
    std::int64_t crossfadeFrames = 0;
    Behandlung behandlung = Behandlung::sicherheitsblenden;
    std::optional<std::int64_t> handle;
};

// Audio files opened for the seam tests of one call, at most 48 at once (the
// first opened closes first).
class OpenAudioFiles {
public:
    static constexpr std::size_t maximumOpenFiles = 48;
    OpenAudioFiles();
    ~OpenAudioFiles();
    OpenAudioFiles(const OpenAudioFiles&) = delete;
    OpenAudioFiles& operator=(const OpenAudioFiles&) = delete;
    // The cached file, else a newly opened one; none when it does not open.
    PlanarSoundFile* open(const std::filesystem::path& url);
    std::size_t size() const { return order_.size(); }

private:
    std::unordered_map<std::string, std::unique_ptr<PlanarSoundFile>> files_;
    std::vector<std::string> order_;
};

enum class EdgeSide { start, end };

// 5 ms of output frames, halves away from zero.
std::int64_t fadeCap(double targetSampleRate);

bool isSourceContinuous(const AAFClipEvent& earlier, const AAFClipEvent& later, const AAFEssencesByID& essences);
bool isWaveformContinuous(const PreparationState& earlier, const PreparationState& later,
                          const AAFEssencesByID& essences, OpenAudioFiles& files);
// The source audio left after the event's end, in output frames.
std::int64_t tailHandleFrames(const PreparationState& state, const AAFEssencesByID& essences, OpenAudioFiles& files,
                              double targetSampleRate);
// `count` mono samples at the event's source start or before its source end.
std::optional<std::vector<float>> edgeSamples(const PreparationState& state, EdgeSide side, int count,
                                              const AAFSourceEssence& essence, OpenAudioFiles& files);

// Sets the four fade lengths of every state; never fails (unreadable audio
// keeps a seam's safety fades).
void resolveSeams(const std::vector<PreparationState*>& sorted, const AAFEssencesByID& essences,
                  const std::unordered_map<std::string, std::string>& partners, double targetSampleRate);

// Throws AAFStemRenderError (and passes on the duplicate-proof check's error).
AAFPreparedRenderPlan prepare(const AAFTimeline& timeline, const std::map<std::string, AAFStemRole>& roles,
                              const std::map<std::string, std::vector<AAFCategorySegment>>& routing,
                              const AAFCleanupDecisions& cleanup);

}  // namespace AAFPreparationEngine
}  // namespace tarvello
