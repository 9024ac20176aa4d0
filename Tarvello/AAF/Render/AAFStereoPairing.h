#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tarvello/AAF/Preparation/AAFCleanupPolicy.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/AAF/Timeline/AAFSourceEssence.h"

namespace tarvello {

class Defaults;

using AAFEssencesByID = std::unordered_map<std::string, AAFSourceEssence>;

// Two mono events that may be the two sides of one stereo recording.
struct AAFStereoPairCandidate {
    enum class Side { left, right };
    struct SplitName {
        std::string base;  // case as written
        Side side = Side::left;
    };
    struct Orientation {
        std::string leftEventID;
        std::string rightEventID;
        std::string basis;
    };

    std::string leftEventID;
    std::string rightEventID;
    double score = 0;
    std::vector<std::string> reasons;
    bool orientationDetermined = false;
    std::optional<std::string> orientationBasis;

    // "Dialog_L.wav" gives Dialog, left; "MixL" gives nothing.
    static std::optional<SplitName> splitStereoName(const std::optional<std::string>& name);
    static bool isSplitStereoNamePair(const std::optional<std::string>& a, const std::optional<std::string>& b);
    // The short token only at the end after a separator, the long one as a whole word anywhere.
    static bool nameHasChannelToken(const std::optional<std::string>& name, std::string_view shortToken,
                                    std::string_view longToken);
    static bool namesAreComplementary(const std::optional<std::string>& a, const std::optional<std::string>& b);
    // The clip name, else the source name of its essence.
    static std::optional<std::string> eventName(const AAFClipEvent& event, const AAFEssencesByID& essences);
    static std::optional<Orientation> orient(const AAFClipEvent& a, const AAFClipEvent& b,
                                             const AAFEssencesByID& essences, std::optional<double> panA,
                                             std::optional<double> panB);
    static std::optional<AAFStereoPairCandidate> find(const AAFClipEvent& a, const AAFClipEvent& b,
                                                      const AAFEssencesByID& essences);

    friend bool operator==(const AAFStereoPairCandidate&, const AAFStereoPairCandidate&) = default;
};

// Makes the two events of a pair agree on what one stereo clip must share.
namespace AAFStereoAngleichung {

struct Ergebnis {
    AAFClipEvent links;
    AAFClipEvent rechts;
    AAFPreparedRenderPlan::Event editLinks;
    AAFPreparedRenderPlan::Event editRechts;
    bool geaendert = false;
};

// "aafExport.stereoPairs" holds exactly "monoPairs".
bool exportsMonoPairs(const Defaults& defaults);
// The longer fade; on equal durations the first.
std::optional<AAFFade> longerFade(const std::optional<AAFFade>& a, const std::optional<AAFFade>& b);
std::optional<Ergebnis> angleichen(const AAFClipEvent& left, const AAFClipEvent& right,
                                   const AAFPreparedRenderPlan::Event& editLeft,
                                   const AAFPreparedRenderPlan::Event& editRight,
                                   std::optional<AAFCleanupPolicy::Disposition> cleanupLeft,
                                   std::optional<AAFCleanupPolicy::Disposition> cleanupRight);

}  // namespace AAFStereoAngleichung
}  // namespace tarvello
