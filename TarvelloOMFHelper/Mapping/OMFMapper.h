#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"
#include "TarvelloOMFHelper/Reader/OMFDocument.h"

namespace tarvello {

// A clip under construction, before its source is resolved.
struct EventDraft {
    std::uint32_t object = 0;
    AAFRational timelineStart;
    AAFRational duration;
    AAFRational sourceTrimStart;
    double fixedClipGain = 1.0;
    std::optional<AAFAutomationEnvelope> clipGainAutomation;
    std::optional<AAFFade> fadeIn;
    std::optional<AAFFade> fadeOut;
    std::optional<double> fixedPan;
};

// One open scope: its slots' segments (0 where a slot has none) and the slot being flattened.
struct ScopeFrame {
    std::vector<std::uint32_t> segments;
    std::int64_t currentIndex = 0;
};

struct ResolvedSource {
    std::uint32_t sourceMob = 0;
    OMFUID mobID;
    AAFRational sourceOffset;
    std::optional<std::int64_t> channelIndex;
};

// Maps the first composition of one OMF project to a timeline. What cannot be
// carried over is recorded (a diagnostic line, an unsupported feature or a loss
// entry), never approximated.
class Mapper {
public:
    Mapper(const OMFDocument& document, std::filesystem::path sourceURL, std::filesystem::path workURL,
           std::optional<std::filesystem::path> searchURL, bool extract);

    AAFTimeline makeTimeline(const std::function<void(double)>& progress);

    AAFRational flatten(std::uint32_t segment, const AAFRational& rate, const AAFRational& timelineBase,
                        std::vector<EventDraft>& into, const std::string& objectPath,
                        const std::vector<ScopeFrame>& scopes, int depth);
    AAFRational flattenEffect(std::uint32_t effect, const AAFRational& rate, const AAFRational& timelineBase,
                              std::vector<EventDraft>& into, const std::string& objectPath,
                              const std::vector<ScopeFrame>& scopes, int depth);
    std::optional<AAFAutomationEnvelope> automationEnvelope(std::uint32_t value, const AAFRational& duration);

    std::optional<ResolvedSource> resolveSourceClip(std::uint32_t clip, const AAFRational& rate,
                                                    const AAFRational& initialTrim, int depth,
                                                    std::set<std::uint32_t> visited);

    std::optional<AAFSourceEssence> makeEssence(const ResolvedSource& source);
    std::pair<std::optional<std::filesystem::path>, std::optional<std::string>> resolveExternal(
        std::uint32_t descriptor, const std::optional<std::string>& sourceName);
    static std::string safeName(const std::string& text);
    bool descriptorHasAudioHint(std::uint32_t descriptor) const;
    std::optional<std::uint32_t> findSlot(std::uint32_t mob, std::uint32_t trackID) const;
    std::optional<std::string> attributeString(const std::string& name, std::uint32_t list, int depth) const;

    std::optional<AAFFade> fade(std::uint32_t clip, AAFFade::Direction direction, const AAFRational& rate);
    // Plays one side of a dissolve from `from` to `to` (seconds) through the clips that lie in
    // it, each its piece, through the clip's own fade where it has one there.
    void dissolveSide(std::vector<EventDraft>& drafts, const AAFRational& from, const AAFRational& to, bool incoming,
                      const std::string& objectPath);
    // A gain error below this (about 0.01 dB at unity) is not heard.
    static constexpr double curveProductTolerance = 1e-3;
    std::optional<AAFRational> simpleLinearDissolveDuration(std::uint32_t transition, const AAFRational& rate) const;
    std::optional<std::uint32_t> effectArgument(const std::vector<std::uint32_t>& slots, std::int32_t argID) const;

    struct Clock {
        AAFProgramClock clock;
        std::optional<AAFTimecodeAddress> programStart;
    };
    Clock programClock(std::uint32_t composition) const;

    void addUnsupported(const std::string& description, const std::string& objectPath);
    void addLoss(const std::string& description, const std::string& objectPath, AAFImportLossNotice::Kind kind,
                 std::optional<std::string> subject);

    // Segments visited by the flattening; a composition whose components share
    // segments level after level would otherwise grow without bound.
    static constexpr std::uint64_t defaultVisitLimit = 4000000;
    std::uint64_t visitLimit = defaultVisitLimit;

    static constexpr std::size_t mediaIndexLimit = 20000;
    // The most channels a clip of one source is split into.
    static constexpr std::int64_t maximumGroupChannels = 64;

    const OMFDocument& doc;
    std::filesystem::path sourceURL;
    std::filesystem::path workURL;
    std::optional<std::filesystem::path> searchURL;
    bool extract = false;
    std::vector<std::string> diagnostics;
    std::optional<std::map<std::string, std::vector<std::filesystem::path>>> externalIndex;
    bool externalIndexTruncated = false;
    // The files directly beside the project, by lower-cased name; built at the first lookup there.
    std::optional<std::map<std::string, std::vector<std::filesystem::path>>> projectIndex;
    std::vector<AAFUnsupportedFeature> unsupported;
    std::optional<std::string> verlustGrund;
    std::map<std::uint32_t, AAFSourceEssence> essenceCache;
    std::map<OMFUID, std::uint32_t> mobMap;
    std::map<OMFUID, std::uint32_t> mediaMap;

private:
    AAFRational lengthOf(std::uint32_t object, const AAFRational& rate) const;
    std::int64_t lengthUnits(std::uint32_t object) const;
    std::string classOf(std::uint32_t object) const;
    void buildMediaIndex();

    std::uint64_t visits_ = 0;
};

namespace OMFReader {
// Reads the project the request names and returns its timeline; `progress` gets fractions.
AAFWorkerProtocol::Result process(const AAFWorkerProtocol::Request& request,
                                  const std::function<void(double)>& progress = {});
}  // namespace OMFReader

}  // namespace tarvello
