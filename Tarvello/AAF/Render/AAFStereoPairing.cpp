/*
 * Decides whether two mono clip events are the two sides of one stereo recording, which of them is
 * left, and how their settings can be made equal for a single stereo clip. Name parsing feeds both
 * the scoring in find and the side choice in orient; find adds up weighted evidence and rejects a
 * pair below a threshold. angleichen is a separate step on a pair whose sides are already known:
 * it returns adjusted copies, or nothing when the two sides differ in a way it does not even out.
 * No function here changes its inputs.
 */
#include "Tarvello/AAF/Render/AAFStereoPairing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <regex>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Render/AAFWholeWord.h"

namespace tarvello {

namespace {

constexpr std::array<std::string_view, 13> kSplitNameExtensions{"wav", "wave", "bwf",  "aif", "aiff", "aifc", "caf",
                                                                "mp3", "m4a",  "aac", "mxf", "mov",  "mp4"};

// Works on decoded scalars rather than bytes, so a multi-byte space is cut off whole. A text of
// nothing but spaces comes back empty, which splitStereoName then rejects.
std::string trimmedHorizontal(const std::string& text) {
    std::u32string scalars = unicode::scalars(text);
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && unicode::isHorizontalSpace(scalars[first])) ++first;
    while (last > first && unicode::isHorizontalSpace(scalars[last - 1])) --last;
    return unicode::utf8(std::u32string_view(scalars).substr(first, last - first));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first: without it the unsigned subtraction would wrap for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool hasLeftToken(const std::optional<std::string>& name) {
    return AAFStereoPairCandidate::nameHasChannelToken(name, "l", "left");
}
bool hasRightToken(const std::optional<std::string>& name) {
    return AAFStereoPairCandidate::nameHasChannelToken(name, "r", "right");
}

// Both events must carry the same group id and a count of 2, with indices 0 and 1 in either order.
// A channel of a six-channel group therefore does not pass.
bool isAuthoredPair(const AAFClipEvent& a, const AAFClipEvent& b) {
    if (!a.nativeChannelGroup || !b.nativeChannelGroup) return false;
    const auto& ga = *a.nativeChannelGroup;
    const auto& gb = *b.nativeChannelGroup;
    return ga.id == gb.id && ga.count == 2 && gb.count == 2 &&
           ((ga.index == 0 && gb.index == 1) || (ga.index == 1 && gb.index == 0));
}

// True when the event states that its role did not come from the track pan. An unset flag is
// unknown and does not count as such a statement.
bool roleFromTrackPanIsFalse(const AAFClipEvent& event) {
    return event.channelRoleFromTrackPan.has_value() && !*event.channelRoleFromTrackPan;
}

}  // namespace

std::optional<AAFStereoPairCandidate::SplitName> AAFStereoPairCandidate::splitStereoName(
    const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string text = trimmedHorizontal(*name);
    if (text.empty()) return std::nullopt;
    // The part after the last dot goes when it is a listed extension. "Mix.L" keeps its ending,
    // because "l" is not in the list and the dot serves as the separator before the token.
    if (const std::size_t dot = text.rfind('.'); dot != std::string::npos) {
        const std::string extension = unicode::lowercased(text.substr(dot + 1));
        if (std::find(kSplitNameExtensions.begin(), kSplitNameExtensions.end(), extension) != kSplitNameExtensions.end())
            text.erase(dot);
    }
    // The base must end in a character that is no separator, so "Dialog - Left" gives "Dialog" and
    // a bare "_L" does not match. Being static, the pattern is compiled once, on first use.
    static const std::regex pattern(R"(^(.*?[^\s\-_.])[\s\-_.]+(l|r|left|right)$)",
                                    std::regex::ECMAScript | std::regex::icase);
    // The match points into `text`, so `text` must stay unchanged until the base and the token
    // have been copied out.
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return std::nullopt;
    const std::string token = unicode::lowercased(match[2].str());
    return SplitName{match[1].str(), token == "l" || token == "left" ? Side::left : Side::right};
}

// Sides must differ and bases must agree apart from case. Separators are not part of the base, so
// "Dialog_L" and "dialog-R.wav" are a pair.
bool AAFStereoPairCandidate::isSplitStereoNamePair(const std::optional<std::string>& a,
                                                   const std::optional<std::string>& b) {
    const auto sa = splitStereoName(a);
    const auto sb = splitStereoName(b);
    return sa && sb && sa->side != sb->side && unicode::lowercased(sa->base) == unicode::lowercased(sb->base);
}

bool AAFStereoPairCandidate::nameHasChannelToken(const std::optional<std::string>& name, std::string_view shortToken,
                                                 std::string_view longToken) {
    if (!name) return false;
    std::string lower = unicode::lowercased(*name);
    // At most one extension is removed, so that "take_l.wav" ends in its token. This list is
    // shorter than the one splitStereoName uses.
    for (std::string_view extension : {".aiff", ".wav", ".aif"}) {
        if (endsWith(lower, extension)) {
            lower.erase(lower.size() - extension.size());
            break;
        }
    }
    for (char separator : {'_', '-', '.', ' '}) {
        const std::string suffix = std::string(1, separator) + std::string(shortToken);
        if (endsWith(lower, suffix)) return true;
    }
    return containsWholeWord(lower, longToken);
}

// Looks at the tokens alone and does not compare the rest: "Kick_L" and "Snare_R" are
// complementary here, though isSplitStereoNamePair refuses them.
bool AAFStereoPairCandidate::namesAreComplementary(const std::optional<std::string>& a,
                                                   const std::optional<std::string>& b) {
    if (!a || !b) return false;
    return (hasLeftToken(a) && hasRightToken(b)) || (hasRightToken(a) && hasLeftToken(b));
}

std::optional<std::string> AAFStereoPairCandidate::eventName(const AAFClipEvent& event,
                                                             const AAFEssencesByID& essences) {
    if (event.clipName) return event.clipName;
    const auto found = essences.find(event.essenceID);
    if (found != essences.end()) return found->second.sourceName;
    return std::nullopt;
}

// Tries the evidence in a fixed order and stops at the first kind that decides: authored group,
// channel roles, name tokens, source channels, track pans. Swapping a and b names the same left
// event. Empty when nothing tells the sides apart.
std::optional<AAFStereoPairCandidate::Orientation> AAFStereoPairCandidate::orient(
    const AAFClipEvent& a, const AAFClipEvent& b, const AAFEssencesByID& essences, std::optional<double> panA,
    std::optional<double> panB) {
    auto leftFirst = [&](bool aIsLeft, std::string basis) {
        return aIsLeft ? Orientation{a.id, b.id, std::move(basis)} : Orientation{b.id, a.id, std::move(basis)};
    };
    if (isAuthoredPair(a, b)) return leftFirst(a.nativeChannelGroup->index == 0, "authored channel order");
    if (a.channelRole == AAFChannelRole::left && b.channelRole == AAFChannelRole::right)
        return leftFirst(true, "explicit channel roles");
    if (a.channelRole == AAFChannelRole::right && b.channelRole == AAFChannelRole::left)
        return leftFirst(false, "explicit channel roles");
    const auto nameA = eventName(a, essences);
    const auto nameB = eventName(b, essences);
    // A name can hold both tokens, as "Left Right" does; each side must carry exactly one, and the
    // opposite one, or the names decide nothing.
    const bool aLeft = hasLeftToken(nameA), aRight = hasRightToken(nameA);
    const bool bLeft = hasLeftToken(nameB), bRight = hasRightToken(nameB);
    if (aLeft && !aRight && bRight && !bLeft) return leftFirst(true, "L/R name tokens");
    if (aRight && !aLeft && bLeft && !bRight) return leftFirst(false, "L/R name tokens");
    if (a.essenceID == b.essenceID && a.sourceChannel && b.sourceChannel && *a.sourceChannel != *b.sourceChannel)
        return leftFirst(*a.sourceChannel < *b.sourceChannel, "source channel order");
    // The smaller pan value is the left side. Equal or missing pans leave the question open.
    if (panA && panB && *panA != *panB) return leftFirst(*panA < *panB, "track pan values");
    return std::nullopt;
}

std::optional<AAFStereoPairCandidate> AAFStereoPairCandidate::find(const AAFClipEvent& a, const AAFClipEvent& b,
                                                                   const AAFEssencesByID& essences) {
    // Start and duration must match exactly, and an event is not paired with itself.
    if (a.id == b.id || a.timelineStart != b.timelineStart || a.duration != b.duration) return std::nullopt;
    const auto essenceA = essences.find(a.essenceID);
    const auto essenceB = essences.find(b.essenceID);
    if (essenceA == essences.end() || essenceB == essences.end()) return std::nullopt;

    // Once either event has a native group, the group alone decides: names, roles and offsets are
    // not consulted, and a grouped event is not paired with an ungrouped one.
    if (a.nativeChannelGroup || b.nativeChannelGroup) {
        if (!isAuthoredPair(a, b)) return std::nullopt;
        const bool aLeft = a.nativeChannelGroup->index == 0;
        AAFStereoPairCandidate candidate;
        candidate.leftEventID = aLeft ? a.id : b.id;
        candidate.rightEventID = aLeft ? b.id : a.id;
        candidate.score = 1.0;
        candidate.reasons = {"authored channel group"};
        candidate.orientationDetermined = true;
        candidate.orientationBasis = "authored channel order";
        return candidate;
    }
    if (essenceA->second.sampleRate != essenceB->second.sampleRate) return std::nullopt;

    double score = 0;
    std::vector<std::string> reasons;
    const bool rolesComplement = (a.channelRole == AAFChannelRole::left && b.channelRole == AAFChannelRole::right) ||
                                 (a.channelRole == AAFChannelRole::right && b.channelRole == AAFChannelRole::left);
    // Roles add to the score only when both are explicit. orient applies no such test, so roles
    // taken from track pan can still settle the sides of a pair that qualified on other evidence.
    const bool rolesExplicit = roleFromTrackPanIsFalse(a) && roleFromTrackPanIsFalse(b);
    if (rolesComplement && rolesExplicit) {
        score += 0.6;
        reasons.push_back("explicit L/R channel roles");
    }
    // Two events on the same essence need different channels of a two-channel source. The MobID
    // branch is for different essences, so the two weights do not add up.
    if (a.essenceID == b.essenceID) {
        if (essenceA->second.channelCount == 2 && a.sourceChannel && b.sourceChannel &&
            *a.sourceChannel != *b.sourceChannel) {
            score += 0.6;
            reasons.push_back("same essence, complementary channels");
        }
    } else if (essenceA->second.mobID && essenceB->second.mobID && *essenceA->second.mobID == *essenceB->second.mobID &&
               rolesExplicit) {
        score += 0.38;
        reasons.push_back("same source MobID");
    }
    // The offset is supporting evidence: its 0.22 needs a partner. With split-stereo names it
    // makes 0.38 + 0.22 = 0.60 and passes; with merely matching names 0.22 + 0.22 = 0.44 fails.
    if (a.sourceStartSample == b.sourceStartSample) {
        score += 0.22;
        reasons.push_back("same source offset");
    }
    const auto nameA = eventName(a, essences);
    const auto nameB = eventName(b, essences);
    if (isSplitStereoNamePair(nameA, nameB)) {
        score += 0.38;
        reasons.push_back("split-stereo names");
    } else if (namesAreComplementary(nameA, nameB)) {
        score += 0.22;
        reasons.push_back("matching L/R names");
    }
    // A small tolerance: 0.38 + 0.22 is 0.6000000000000001 or 0.59999… in doubles.
    if (score < 0.58 - 1e-9) return std::nullopt;

    AAFStereoPairCandidate candidate;
    // All evidence together can reach 0.6 + 0.6 + 0.22 + 0.38 = 1.8, hence the cap.
    candidate.score = std::min(score, 1.0);
    candidate.reasons = std::move(reasons);
    // No pans are passed, so a candidate from here does not have pan as its basis.
    if (const auto orientation = orient(a, b, essences, std::nullopt, std::nullopt)) {
        candidate.leftEventID = orientation->leftEventID;
        candidate.rightEventID = orientation->rightEventID;
        candidate.orientationDetermined = true;
        candidate.orientationBasis = orientation->basis;
    } else {
        // Argument order fills the two ids as a placeholder; orientationDetermined stays false and
        // the basis empty, which callers must check before relying on the sides.
        candidate.leftEventID = a.id;
        candidate.rightEventID = b.id;
    }
    return candidate;
}

namespace AAFStereoAngleichung {

bool exportsMonoPairs(const Defaults& defaults) {
    const auto value = defaults.string("aafExport.stereoPairs");
    return value && *value == "monoPairs";
}

// angleichen passes the left side first, so a tie takes the left fade.
std::optional<AAFFade> longerFade(const std::optional<AAFFade>& a, const std::optional<AAFFade>& b) {
    if (!a) return b;
    if (!b) return a;
    return b->duration > a->duration ? b : a;
}

// First refuses pairs that differ in placement, category, mute or cleanup, then works out common
// fades, gain and automation and writes them to copies of both sides. An empty result means the
// pair cannot share one clip.
std::optional<Ergebnis> angleichen(const AAFClipEvent& left, const AAFClipEvent& right,
                                   const AAFPreparedRenderPlan::Event& editLeft,
                                   const AAFPreparedRenderPlan::Event& editRight,
                                   std::optional<AAFCleanupPolicy::Disposition> cleanupLeft,
                                   std::optional<AAFCleanupPolicy::Disposition> cleanupRight) {
    using Disposition = AAFCleanupPolicy::Disposition;
    if (left.timelineStart != right.timelineStart || left.duration != right.duration) return std::nullopt;
    if (editLeft.startFrame != editRight.startFrame || editLeft.frameCount != editRight.frameCount ||
        editLeft.role != editRight.role || editLeft.categorySegments != editRight.categorySegments)
        return std::nullopt;
    if (left.clipMuted != right.clipMuted) return std::nullopt;
    // Cleanup must be absent on both sides or the same on both, and a pair marked for removal is
    // not evened out.
    if (cleanupLeft.has_value() != cleanupRight.has_value()) return std::nullopt;
    if (cleanupLeft && (*cleanupLeft != *cleanupRight || *cleanupLeft == Disposition::remove)) return std::nullopt;
    // One silent side beside an audible one is refused; the geometric mean below would be 0 and
    // silence both.
    if ((left.fixedClipGain > 0) != (right.fixedClipGain > 0)) return std::nullopt;

    const std::optional<AAFFade> fadeIn = longerFade(left.fadeIn, right.fadeIn);
    const std::optional<AAFFade> fadeOut = longerFade(left.fadeOut, right.fadeOut);
    // A side whose own fade would be replaced must have no crossfade on that edge, since the
    // crossfade would then run with a different fade.
    for (const auto* pair : {&left, &right}) {
        const auto& edit = pair == &left ? editLeft : editRight;
        if (pair->fadeIn != fadeIn && edit.crossfadeInFrames > 0) return std::nullopt;
        if (pair->fadeOut != fadeOut && edit.crossfadeOutFrames > 0) return std::nullopt;
    }
    // Fades taken from different sides may no longer fit together. In a 5 s clip, 3 s in and 1 s
    // out on the left with 1 s in and 3 s out on the right fit singly, but the longer ones add up
    // to 6 s.
    const AAFRational fadeSum = (fadeIn ? fadeIn->duration : AAFRational::zero) +
                                (fadeOut ? fadeOut->duration : AAFRational::zero);
    if (fadeSum > left.duration) return std::nullopt;
    if (editLeft.crossfadeInFrames != editRight.crossfadeInFrames ||
        editLeft.crossfadeOutFrames != editRight.crossfadeOutFrames)
        return std::nullopt;

    // A channel whose media plays on unsoftened where its partner's is softened stays
    // as it plays: the partner's safety fade would dip it.
    const auto playsOnBeside = [](std::int64_t a, std::int64_t b) { return (a == 0) != (b == 0); };
    if ((!fadeIn && playsOnBeside(editLeft.safetyFadeInFrames, editRight.safetyFadeInFrames)) ||
        (!fadeOut && playsOnBeside(editLeft.safetyFadeOutFrames, editRight.safetyFadeOutFrames)))
        return std::nullopt;
    // A real fade replaces the safety fade on its edge; otherwise both sides take the longer one,
    // so 128 and 256 frames become 256.
    const std::int64_t safetyIn = fadeIn ? 0 : std::max(editLeft.safetyFadeInFrames, editRight.safetyFadeInFrames);
    const std::int64_t safetyOut =
        fadeOut ? 0 : std::max(editLeft.safetyFadeOutFrames, editRight.safetyFadeOutFrames);
    // Unequal gains meet at their geometric mean, halfway in decibels: 1.0 and 4.0 give 2.0. Equal
    // gains are passed through without rounding.
    const double gain = left.fixedClipGain == right.fixedClipGain ? left.fixedClipGain
                                                                  : std::sqrt(left.fixedClipGain * right.fixedClipGain);
    // The left automation wins when both sides have one; a side without any takes over its
    // partner's.
    const auto automation = left.clipGainAutomation ? left.clipGainAutomation : right.clipGainAutomation;

    Ergebnis result{left, right, editLeft, editRight, false};
    for (AAFClipEvent* event : {&result.links, &result.rechts}) {
        event->fixedClipGain = gain;
        event->clipGainAutomation = automation;
        event->fadeIn = fadeIn;
        event->fadeOut = fadeOut;
    }
    for (AAFPreparedRenderPlan::Event* edit : {&result.editLinks, &result.editRechts}) {
        edit->safetyFadeInFrames = safetyIn;
        edit->safetyFadeOutFrames = safetyOut;
    }
    // The safety fades are compared separately because they are the only fields changed in the
    // edits; every other change shows in the events.
    result.geaendert = result.links != left || result.rechts != right || editLeft.safetyFadeInFrames != safetyIn ||
                       editRight.safetyFadeInFrames != safetyIn || editLeft.safetyFadeOutFrames != safetyOut ||
                       editRight.safetyFadeOutFrames != safetyOut;
    return result;
}

}  // namespace AAFStereoAngleichung
}  // namespace tarvello
