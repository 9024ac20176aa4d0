// Which mob of a file is its timeline, where its timecode comes from, what
// its markers are called, and which extra effect parameters matter.
#include <map>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "OutsideTools/AAFStore/AAFWriterModel.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

namespace {

using Object = AAFObjectStore::Object;
namespace Class = AAFModel::Class;
namespace Pid = AAFModel::Pid;

// Bounds every walk from clip to mob to clip below, so mobs that refer to each other in a circle
// end the walk with no result instead of looping.
constexpr int sourceChainHopLimit = AAFCompositionReader::sourceHopLimit;

// A missing, zero or negative rate gives none. Callers divide edit units by this rate, so the
// check also keeps zero out of their divisions.
std::optional<AAFRational> editRateOf(const AAFObjectStore& store, Object slot) {
    const auto rate = store.rational(slot, Pid::timelineSlotEditRate);
    if (!rate || rate->first <= 0 || rate->second <= 0) return std::nullopt;
    return AAFRational(rate->first, rate->second);
}

}  // namespace

// Goes down one level only: the components of a sequence and the inputs of an operation group in
// stored order, or the single segment that a selector, pulldown, essence group or nested scope
// plays. A source clip, or a class not handled here, gives an empty list, which ends the recursion
// in eachSourceClip.
std::vector<Object> AAFCompositionReader::playedSegments(Object segment) {
    const auto cls = knownClass(segment);
    if (cls == Class::sequence) return store_.strongReferences(segment, Pid::sequenceComponents);
    if (cls == Class::operationGroup) return store_.strongReferences(segment, Pid::operationInputs);
    std::optional<Object> played;
    if (cls == Class::selector) played = store_.strongReference(segment, Pid::selectorSelected);
    if (store_.classOf(segment) == AAFModel::classID(Class::pulldown))
        played = store_.strongReference(segment, Pid::pulldownInputSegment);
    // The choices of an essence group are alternatives, and this plain walk takes the first;
    // essenceChoice is the one that weighs them by sound and rate. The slots of a nested scope
    // build on each other and the last is what the scope yields. With three of each, the group
    // gives its first and the scope its third.
    if (cls == Class::essenceGroup || cls == Class::nestedScope) {
        const auto all = store_.strongReferences(segment, cls == Class::essenceGroup ? Pid::essenceGroupChoices : Pid::nestedScopeSlots);
        if (!all.empty()) played = cls == Class::essenceGroup ? all.front() : all.back();
    }
    return played ? std::vector<Object>{*played} : std::vector<Object>{};
}

// Walks depth first, so clips arrive in the order they are stored, and stops at each source clip
// without entering the mob it refers to. The depth limit bounds nesting; visits_ is a member that
// adds up over separate calls, so once it passes visitLimit later walks visit nothing until a
// caller sets it back to 0.
void AAFCompositionReader::eachSourceClip(Object segment, const std::function<void(Object)>& visit, int depth) {
    if (depth > depthLimit || ++visits_ > visitLimit) return;
    if (knownClass(segment) == Class::sourceClip) visit(segment);
    else
        for (Object played : playedSegments(segment)) eachSourceClip(played, visit, depth + 1);
}

bool AAFCompositionReader::leadsToSound(Object clip) { return soundAtEnd(clip).has_value(); }

// Follows the clip from mob to mob until the first source mob and returns that mob's sound
// descriptor. The walk ends there whatever the descriptor is: one that is missing or not a sound
// class gives none, even if the source mob refers on to another. A zero mob ID, a mob not in the
// file or a slot without a clip gives none too.
std::optional<Object> AAFCompositionReader::soundAtEnd(Object clip) {
    auto mobID = store_.mobID(clip, Pid::sourceID);
    std::int64_t slotID = store_.integer(clip, Pid::sourceMobSlotID).value_or(-1);
    for (int hop = 0; hop < sourceChainHopLimit; ++hop) {
        if (!mobID || *mobID == AAFMobID{}) return std::nullopt;
        const auto mob = mobs_.find(aafMobIDText(*mobID));
        if (mob == mobs_.end()) return std::nullopt;
        if (knownClass(mob->second) == Class::sourceMob) {
            const auto descriptor = store_.strongReference(mob->second, Pid::sourceMobDescriptor);
            const auto cls = descriptor ? knownClass(*descriptor) : std::nullopt;
            const bool sound = cls == Class::wavDescriptor || cls == Class::aifcDescriptor || cls == Class::pcmDescriptor ||
                               cls == Class::soundDescriptor || cls == Class::multipleDescriptor;
            if (!sound) return std::nullopt;
            // A multiple descriptor covers several tracks, so the slot ID the last clip named
            // picks the one meant. Where that finds none, the multiple descriptor itself is
            // returned, and the clip still counts as leading to sound.
            if (cls == Class::multipleDescriptor) return soundDescriptor(mob->second, slotID).value_or(*descriptor);
            return descriptor;
        }
        const auto slot = slotWithID(mob->second, slotID);
        const auto segment = slot ? store_.strongReference(*slot, Pid::slotSegment) : std::nullopt;
        std::optional<Object> next;
        // The walk cannot be stopped early, so value_or keeps the first clip and passes over the
        // rest. It also counts towards visits_, which this method does not reset.
        if (segment) eachSourceClip(*segment, [&](Object c) { next = next.value_or(c); }, 0);
        if (!next) return std::nullopt;
        mobID = store_.mobID(*next, Pid::sourceID);
        slotID = store_.integer(*next, Pid::sourceMobSlotID).value_or(-1);
    }
    return std::nullopt;
}

namespace {

// The sound's own sampling rate goes before the file's sample rate. A rate that is not positive
// counts as missing: a sampling rate of 0/1 beside a file rate of 48000/1 gives 48000/1.
std::optional<AAFRational> descriptorRate(const AAFObjectStore& store, Object descriptor) {
    for (std::uint16_t pid : {Pid::soundSamplingRate, Pid::fileSampleRate})
        if (auto rate = store.rational(descriptor, pid); rate && rate->first > 0 && rate->second > 0)
            return AAFRational(rate->first, rate->second);
    return std::nullopt;
}

}  // namespace

// The rate held by the most source mobs with a single sound descriptor; mobs with a multiple
// descriptor are not counted. The outcome, an empty one included, is kept in projectRate_, so the
// mobs are counted once.
std::optional<AAFRational> AAFCompositionReader::projectSampleRate() {
    if (projectRate_) return *projectRate_;
    std::map<AAFRational, std::size_t> counts;
    for (const auto& [id, mob] : mobs_) {
        if (knownClass(mob) != Class::sourceMob) continue;
        const auto descriptor = store_.strongReference(mob, Pid::sourceMobDescriptor);
        const auto cls = descriptor ? knownClass(*descriptor) : std::nullopt;
        if (cls != Class::wavDescriptor && cls != Class::aifcDescriptor && cls != Class::pcmDescriptor &&
            cls != Class::soundDescriptor)
            continue;
        if (auto rate = descriptorRate(store_, *descriptor)) ++counts[*rate];
    }
    // Rates held by as many media each name no project rate: the choice is then
    // the model's preferred one, the first, never one that an order of rates picks.
    std::optional<AAFRational> best;
    bool tied = false;
    // A tie lasts only until a higher count turns up. Two media at 44100 and two at 48000 set tied
    // and give no rate; three more at 96000 then replace the best and clear it, giving 96000.
    for (const auto& [rate, count] : counts) {
        if (best && count == counts[*best]) tied = true;
        if (!best || count > counts[*best]) best = rate, tied = false;
    }
    projectRate_ = tied ? std::nullopt : best;
    return *projectRate_;
}

// Takes the first choice whose media has the project's rate, else the first that leads to sound,
// else the first in the group. Only an empty group gives none.
std::optional<Object> AAFCompositionReader::essenceChoice(Object group) {
    const auto choices = store_.strongReferences(group, Pid::essenceGroupChoices);
    const auto project = projectSampleRate();
    std::optional<std::size_t> atRate, sounding;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        std::optional<Object> clip;
        eachSourceClip(choices[i], [&](Object c) { clip = clip.value_or(c); }, 0);
        const auto mob = clip ? store_.mobID(*clip, Pid::sourceID) : std::nullopt;
        const auto found = mob ? mobs_.find(aafMobIDText(*mob)) : mobs_.end();
        // Added before any choice is skipped, so names and choices share their indices; the
        // message below relies on that. A mob without a name, or one not found, is called by its
        // position from one, as in "choice 2" for index 1.
        names.push_back(found != mobs_.end() ? store_.string(found->second, Pid::mobName).value_or("choice " + std::to_string(i + 1))
                                             : "choice " + std::to_string(i + 1));
        const auto descriptor = clip ? soundAtEnd(*clip) : std::nullopt;
        if (!descriptor) continue;
        if (!sounding) sounding = i;
        // The test of project is needed because two empty optionals compare equal: without it,
        // media with no rate would match a project with no rate.
        if (!atRate && project && descriptorRate(store_, *descriptor) == project) atRate = i;
    }
    const auto chosen = atRate ? atRate : sounding;
    if (!chosen) return choices.empty() ? std::nullopt : std::optional<Object>(choices.front());
    std::string others;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (i != *chosen) others += (others.empty() ? "\"" : ", \"") + names[i] + "\"";
    // The same group can be reached more than once, so reportedGroups_ limits the notice to one
    // each. A group of one choice passes nothing over and is not reported.
    if (!others.empty() && reportedGroups_.insert(group).second)
        unsupported("essence-group", "an essence group plays \"" + names[*chosen] + "\", not " + others,
                    store_.file().pathOf(group), false);
    return choices[*chosen];
}

// Returns the sound clips of the mob's timeline slots and how many of them lead to sound media.
// Silence is in neither number: a track with one silent clip, one whose media is found and one
// whose media is not gives {2, 1}.
std::pair<std::size_t, std::size_t> AAFCompositionReader::soundClipsResolving(Object mob) {
    std::size_t clips = 0, resolving = 0;
    for (Object slot : store_.strongReferences(mob, Pid::mobSlots)) {
        const auto segment = store_.strongReference(slot, Pid::slotSegment);
        if (knownClass(slot) != Class::timelineMobSlot || !segment || !isSound(*segment)) continue;
        eachSourceClip(*segment, [&](Object clip) {
            const auto id = store_.mobID(clip, Pid::sourceID);
            if (!id || *id == AAFMobID{}) return;  // silence
            ++clips;
            if (leadsToSound(clip)) ++resolving;
        }, 0);
    }
    return {clips, resolving};
}

// Needs at least one composition or master clip, since the choice is indexed without a check for
// an empty list. One top-level composition is taken without counting its clips; counting happens
// only where several candidates compete.
Object AAFCompositionReader::chooseTop(const std::vector<Object>& compositions, const std::vector<Object>& masters) {
    auto nameOf = [&](Object mob) { return store_.string(mob, Pid::mobName).value_or(store_.file().pathOf(mob)); };
    // Of several, the one with the most sound clips that lead to sound media
    // (the first in the file of equals); the user learns which others there were.
    auto mostResolving = [&](const std::vector<Object>& candidates, const std::string& what) {
        std::vector<std::pair<std::size_t, std::size_t>> counts;
        std::size_t best = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            counts.push_back(soundClipsResolving(candidates[i]));
            if (counts[i].second > counts[best].second) best = i;
        }
        auto tally = [&](std::size_t i) {
            return std::to_string(counts[i].second) + " of " + std::to_string(counts[i].first) + " sound clips resolve";
        };
        // The description falls back to an object path for a mob without a name, while the subject
        // holds real names only and is left out of the notice when there are none.
        std::string others, subject;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i == best) continue;
            others += (others.empty() ? "\"" : ", \"") + nameOf(candidates[i]) + "\" (" + tally(i) + ")";
            if (auto name = store_.string(candidates[i], Pid::mobName)) subject += (subject.empty() ? "" : ", ") + *name;
        }
        const std::string description = "the file holds " + std::to_string(candidates.size()) + " " + what + "; \"" +
                                        nameOf(candidates[best]) + "\" was read (" + tally(best) + "), not " + others;
        AAFUnsupportedFeature feature;
        feature.id = "ignored-composition";
        feature.severity = AAFUnsupportedFeature::Severity::informational;
        feature.description = description;
        feature.objectPath = store_.file().pathOf(candidates[best]);
        feature.lossNotice = AAFImportLossNotice{AAFImportLossNotice::Kind::ignoredComposition,
                                                 subject.empty() ? std::nullopt : std::optional(subject)};
        timeline_.unsupportedFeatures.push_back(std::move(feature));
        return candidates[best];
    };

    std::vector<Object> topLevel;
    for (Object composition : compositions)
        if (store_.auid(composition, Pid::mobUsageCode) == AAFWriterModel::Definition::usageTopLevel)
            topLevel.push_back(composition);
    std::optional<Object> top;
    if (topLevel.size() == 1) top = topLevel.front();
    else if (topLevel.size() > 1) top = mostResolving(topLevel, "top-level compositions");
    else if (!compositions.empty()) {
        // Without a usage code: the composition no other plays.
        std::set<std::string> played;
        // Gathers the mobs that the compositions' clips refer to directly. If A plays B, B's ID is
        // in the set and A's is not, so A is chosen below.
        for (Object composition : compositions)
            for (Object slot : store_.strongReferences(composition, Pid::mobSlots))
                if (auto segment = store_.strongReference(slot, Pid::slotSegment))
                    eachSourceClip(*segment, [&](Object clip) {
                        if (auto id = store_.mobID(clip, Pid::sourceID)) played.insert(aafMobIDText(*id));
                    }, 0);
        for (Object composition : compositions) {
            auto id = store_.mobID(composition, Pid::mobID);
            if (!top && id && !played.contains(aafMobIDText(*id))) top = composition;
        }
        // Reached without a choice when each composition is played by another, as in a circle, or
        // has no ID; the first in the list then stands in.
        top = top.value_or(compositions.front());
    } else {
        // A clip exported on its own: its master clip is the timeline.
        top = masters.size() == 1 ? masters.front() : mostResolving(masters, "master clips and no composition");
    }
    // The counting above used up part of the shared visit allowance; the reading that follows
    // starts with all of it.
    visits_ = 0;
    for (Object composition : compositions)
        if (composition != *top) diagnostics_.push_back("composition not read: " + nameOf(composition));
    return *top;
}

// Returns the slot and segment of the first timecode found along the source chain, with the offset
// in seconds at which the mob's sound starts in that source. The mob's own timecode is looked for
// before any step is taken, so it comes with a zero offset.
std::optional<AAFCompositionReader::TimecodeTrack> AAFCompositionReader::timecodeTrack(Object mob) {
    auto ownTimecode = [&](Object owner) -> std::optional<std::pair<Object, Object>> {
        for (Object slot : store_.strongReferences(owner, Pid::mobSlots)) {
            const auto segment = store_.strongReference(slot, Pid::slotSegment);
            if (!segment) continue;
            if (knownClass(*segment) == Class::timecode) return std::pair{slot, *segment};
            if (knownClass(*segment) == Class::sequence)
                for (Object component : store_.strongReferences(*segment, Pid::sequenceComponents))
                    if (knownClass(component) == Class::timecode) return std::pair{slot, component};
        }
        return std::nullopt;
    };
    // A composition keeps its own timecode; a clip's is that of the source it was
    // recorded to, at the place the clip starts in it.
    AAFRational offset = AAFRational::zero;
    Object current = mob;
    std::optional<std::int64_t> slotID;
    for (int hop = 0; hop < sourceChainHopLimit; ++hop) {
        if (auto found = ownTimecode(current)) return TimecodeTrack{found->first, found->second, offset};
        // A composition without timecode ends the search: its clips may come from many sources,
        // and none of their timecodes would hold for the whole.
        if (knownClass(current) == Class::compositionMob) return std::nullopt;
        std::optional<Object> slot;
        if (slotID) slot = slotWithID(current, *slotID);
        // On the first step no clip has named a slot yet, so the first sound slot of the timeline
        // stands for the mob. Later steps use the slot the previous clip refers to.
        if (!slotID)
            for (Object candidate : store_.strongReferences(current, Pid::mobSlots)) {
                const auto segment = store_.strongReference(candidate, Pid::slotSegment);
                if (!slot && knownClass(candidate) == Class::timelineMobSlot && segment && isSound(*segment)) slot = candidate;
            }
        const auto rate = slot ? editRateOf(store_, *slot) : std::nullopt;
        const auto segment = slot ? store_.strongReference(*slot, Pid::slotSegment) : std::nullopt;
        if (!rate || !segment) return std::nullopt;
        // A clip's start counts from the origin of the slot it refers to, so the origin is added
        // once a clip has led here. Each value is divided by its own slot's rate, as rates differ
        // along the chain: a start of 50 at 25 gives 2 s, then an origin of 48000 and a start of
        // 96000 at 48000 add 1 s and 2 s, 5 s in all.
        if (hop > 0) offset = offset + AAFRational(store_.integer(*slot, Pid::timelineSlotOrigin).value_or(0)) / *rate;
        std::optional<Object> clip;
        eachSourceClip(*segment, [&](Object c) { clip = clip.value_or(c); }, 0);
        // Each step gets the full visit allowance, and none of this search is charged to later
        // walks.
        visits_ = 0;
        const auto next = clip ? store_.mobID(*clip, Pid::sourceID) : std::nullopt;
        const auto found = next ? mobs_.find(aafMobIDText(*next)) : mobs_.end();
        if (found == mobs_.end()) return std::nullopt;
        offset = offset + AAFRational(store_.integer(*clip, Pid::startTime).value_or(0)) / *rate;
        slotID = store_.integer(*clip, Pid::sourceMobSlotID).value_or(-1);
        current = found->second;
    }
    return std::nullopt;
}

// Fills in only what the event holds: a property the file does not define, or a colour of another
// form or size, leaves that field of the marker as it was.
void AAFCompositionReader::markerDetails(Object event, AAFMarker& marker) const {
    // The marker's own name and colour are properties the editors define
    // themselves; one version spells the name's with a capital S.
    for (const char* property : {"CommentMarkerUser", "CommentMarkerUSer"}) {
        const auto pid = dynamicPids_.find(property);
        if (pid == dynamicPids_.end()) continue;
        if (auto name = store_.string(event, pid->second)) {
            marker.name = std::move(name);
            break;
        }
    }
    const auto pid = dynamicPids_.find("CommentMarkerColor");
    const auto* colour = pid == dynamicPids_.end() ? nullptr : store_.property(event, pid->second);
    // An RGB colour record: red, green and blue, 16 bits each.
    if (!colour || colour->form != AAFStoredForm::data || colour->value.size() != 6) return;
    std::vector<std::uint16_t> components;
    // Each component is stored low byte first, so bytes 34 12 in hexadecimal give 0x1234. The cast
    // to an unsigned byte comes before the shift and the OR, as a negative byte would otherwise
    // fill the upper bits with ones.
    for (std::size_t i = 0; i < 6; i += 2)
        components.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(colour->value[i]) |
                                                        static_cast<std::uint8_t>(colour->value[i + 1]) << 8));
    marker.color = std::move(components);
}

// None means the parameter is not one known here, true that it stays at its resting value, and
// false that it changes the sound.
std::optional<bool> AAFCompositionReader::parameterAtRest(Object parameter, const std::string& name) {
    // Parameters an editor writes beside a gain or a pan, at the value that
    // leaves the sound as it is. Away from it they change the sound.
    static const std::map<std::string, double> restingValues = {{"panvol_istrimgaineffect", 0.0}};
    // The name is lowercased for the lookup, so keys added to the table must be in lower case.
    const auto resting = restingValues.find(unicode::lowercased(name));
    if (resting == restingValues.end()) return std::nullopt;
    double constant = 0;
    bool isConstant = false;
    parameterEnvelope(parameter, constant, isConstant);
    // Only the constant matters here, so the envelope itself is dropped. A parameter that moves is
    // not at rest even if it passes through the resting value, and the comparison is exact: 0.0 is
    // at rest, 0.001 is not.
    return isConstant && constant == resting->second;
}

}  // namespace tarvello
