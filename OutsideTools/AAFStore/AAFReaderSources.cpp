// Where a source clip leads: the descriptor of the track it plays, the
// channels it names, the effects of the clips it plays through, and the
// contents an editor keeps at an edit rate of their own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Text/PlainNumbers.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"

namespace tarvello {
namespace {

using Object = AAFObjectStore::Object;
namespace Class = AAFModel::Class;
namespace Pid = AAFModel::Pid;
namespace Definition = AAFModel::Definition;

bool soundClass(std::optional<std::uint8_t> number) {
    return number == Class::wavDescriptor || number == Class::aifcDescriptor || number == Class::pcmDescriptor ||
           number == Class::soundDescriptor;
}

}  // namespace

bool AAFCompositionReader::modelledClass(std::uint8_t number) {
    return std::find(std::begin(Class::modelled), std::end(Class::modelled), number) != std::end(Class::modelled);
}

std::optional<Object> AAFCompositionReader::soundDescriptor(Object sourceMob, std::int64_t slotID) {
    auto descriptor = store_.strongReference(sourceMob, Pid::sourceMobDescriptor);
    if (!descriptor || knownClass(*descriptor) != Class::multipleDescriptor) return descriptor;
    // One descriptor per track of the file: the one linked to this track, else the only sound one.
    std::vector<Object> sound;
    for (Object part : store_.strongReferences(*descriptor, Pid::multipleFileDescriptors)) {
        const auto cls = knownClass(part);
        if (!soundClass(cls)) continue;
        if (store_.integer(part, Pid::fileLinkedSlotID) == slotID) return part;
        sound.push_back(part);
    }
    if (sound.size() == 1) return sound.front();
    return std::nullopt;
}

std::vector<std::int64_t> AAFCompositionReader::numberList(Object clip, std::uint16_t pid) const {
    std::vector<std::int64_t> numbers;
    const auto* property = store_.property(clip, pid);
    if (!property || property->value.size() % 4 != 0) return numbers;
    for (std::size_t at = 0; at + 4 <= property->value.size() && numbers.size() < 64; at += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, property->value.data() + at, 4);  // little-endian files only reach here
        numbers.push_back(static_cast<std::int64_t>(value));
    }
    return numbers;
}

namespace {

// Where the stereo render folds a channel of a 3- to 8-channel clip: its pan and level.
std::optional<std::pair<double, double>> foldedPlace(AAFChannelRole role) {
    constexpr double surround = 0.7071067811865476;
    switch (role) {
        case AAFChannelRole::left: return std::pair{0.0, 1.0};
        case AAFChannelRole::right: return std::pair{1.0, 1.0};
        case AAFChannelRole::center:
        case AAFChannelRole::monoSurround: return std::pair{0.5, 1.0};
        case AAFChannelRole::lfe: return std::pair{0.5, 0.0};
        case AAFChannelRole::leftSurround: return std::pair{0.0, surround};
        case AAFChannelRole::rightSurround: return std::pair{1.0, surround};
        case AAFChannelRole::mono:
        case AAFChannelRole::unknown: break;
    }
    return std::nullopt;
}

}  // namespace

void AAFCompositionReader::monoSourceSlots(Object clip, const ClipSide& first, const std::vector<std::int64_t>& slots,
                                           const std::vector<std::int64_t>& channels, std::int64_t position,
                                           std::int64_t length, const Scope& scope, std::vector<Placed>& into) {
    // Each channel meets the dissolves of its own chain: where they dissolve in step, each
    // way the channels play together is one clip of them all.
    std::vector<std::vector<Placed>> ways;
    std::vector<std::size_t> wayChannels;  // the clip's channel each way plays
    std::vector<Placed> unheard;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ClipSide side = first;
        side.slot = slots[i];
        if (channels.size() == slots.size()) side.channels = {channels[i]};
        auto placed = resolveSide(clip, side, position, length, scope);
        if (placed.empty()) continue;
        ways.push_back(std::move(placed));
        wayChannels.push_back(i);
    }
    // A channel its nest's own mixer silences plays nothing beside those heard: it keeps
    // its muted clips, and the heard channels play as they would beside a filler.
    const auto heard = [](const std::vector<Placed>& way) {
        return std::any_of(way.begin(), way.end(), [](const Placed& p) { return !p.event.clipMuted; });
    };
    if (std::any_of(ways.begin(), ways.end(), heard) && !std::all_of(ways.begin(), ways.end(), heard))
        for (std::size_t k = ways.size(); k-- > 0;)
            if (!heard(ways[k])) {
                for (Placed& p : ways[k]) unheard.push_back(std::move(p));
                ways.erase(ways.begin() + static_cast<std::ptrdiff_t>(k));
                wayChannels.erase(wayChannels.begin() + static_cast<std::ptrdiff_t>(k));
            }
    bool inStep = true;
    for (const auto& channel : ways) {
        inStep = inStep && channel.size() == ways.front().size();
        for (std::size_t k = 0; inStep && k < channel.size(); ++k)
            inStep = channel[k].event.timelineStart == ways.front()[k].event.timelineStart &&
                     channel[k].event.duration == ways.front()[k].event.duration;
    }
    // Channels that meet nested dissolves apart have no one pair of sides to play: each plays its first.
    if (!inStep) {
        if (reportedApart_.insert(clip).second)
            unsupported("nested-dissolve-channels",
                        "the channels of a clip meet the dissolves of a nested composition at different "
                        "places, whose incoming sides are not played",
                        store_.file().pathOf(clip), true);
        for (auto& channel : ways) channel.resize(1);
    }
    // A side that is lost has said so; the others stay as they are.
    const std::size_t together = ways.empty() ? 0 : ways.front().size();
    for (std::size_t k = 0; k < together; ++k) {
        std::vector<Placed> sides;
        for (auto& channel : ways) sides.push_back(std::move(channel[k]));
        const auto count = static_cast<std::int64_t>(sides.size());
        const bool whole = sides.size() == slots.size();
        const std::string id = "aaf-group-" + std::to_string(++groupCount_);
        std::vector<const Placed*> members;
        for (const auto& side : sides) members.push_back(&side);
        const auto roles = whole ? channelRoles(members, true, store_.file().pathOf(clip)) : std::vector<AAFChannelRole>{};
        for (std::int64_t i = 0; i < count; ++i) {
            Placed& side = sides[static_cast<std::size_t>(i)];
            if (whole) {
                side.event.channelRole = roles[static_cast<std::size_t>(i)];
                side.event.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{id, i, count};
            } else if (slots.size() == 2) {
                // One channel of a stereo clip whose partner plays nothing there plays on its own
                // side, as beside its partner, not in the middle, and on from its part beside it.
                AAFClipEvent& event = side.event;
                const auto own = namedRoles(std::vector<const Placed*>{&side});
                const bool named = own && (own->front() == AAFChannelRole::left || own->front() == AAFChannelRole::right);
                const bool left = named ? own->front() == AAFChannelRole::left : wayChannels[static_cast<std::size_t>(i)] == 0;
                event.channelRole = left ? AAFChannelRole::left : AAFChannelRole::right;
                if (!event.fixedClipPan && !event.clipPanAutomation) event.fixedClipPan = left ? 0.0 : 1.0;
            } else if (slots.size() > 2 && slots.size() <= 8) {
                // One channel of a wider clip plays where the stereo render folds that channel
                // of the whole clip: a side, the middle, a surround's side at -3 dB, no LFE.
                AAFClipEvent& event = side.event;
                const auto own = namedRoles(std::vector<const Placed*>{&side});
                const auto role = own ? std::optional(own->front()) : layoutRole(wayChannels[static_cast<std::size_t>(i)], slots.size());
                if (const auto place = foldedPlace(role.value_or(AAFChannelRole::unknown))) {
                    event.channelRole = *role;
                    if (!event.fixedClipPan && !event.clipPanAutomation) event.fixedClipPan = place->first;
                    event.fixedClipGain *= place->second;
                }
            }
            into.push_back(std::move(side));
        }
    }
    for (Placed& p : unheard) into.push_back(std::move(p));
}

void AAFCompositionReader::splitChannels(Placed placed, const std::vector<std::int64_t>& channels,
                                         std::int64_t channelCount, std::vector<Placed>& into) {
    const auto count = static_cast<std::int64_t>(channels.size());
    const std::string id = "aaf-group-" + std::to_string(++groupCount_);
    // The channels of one file: its own order, where the clip plays them all in it.
    const std::vector<const AAFClipEvent*> members(static_cast<std::size_t>(channelCount), &placed.event);
    const auto roles = count == channelCount ? channelRoles(members, false, placed.event.trackID) : std::vector<AAFChannelRole>{};
    for (std::int64_t i = 0; i < count; ++i) {
        Placed channel = placed;
        channel.event.sourceChannel = channels[static_cast<std::size_t>(i)];
        const auto c = static_cast<std::size_t>(*channel.event.sourceChannel);
        channel.event.channelRole = c < roles.size() ? roles[c] : AAFChannelRole::unknown;
        channel.event.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{id, i, count};
        into.push_back(std::move(channel));
    }
}

std::optional<AAFRational> AAFCompositionReader::mixedRate(Object sequence) const {
    // A picture editor's clip of another frame rate: its lengths and offsets are in the tagged rate.
    const auto numerator = attributeNumber(sequence, "ComponentAttributeList", "_MIXMATCH_RATE_NUM");
    const auto denominator = attributeNumber(sequence, "ComponentAttributeList", "_MIXMATCH_RATE_DENOM");
    if (!numerator || !denominator) return std::nullopt;
    if (*numerator < 1 || *numerator > 1e6 || *denominator < 1 || *denominator > 1e6 ||
        *numerator != static_cast<double>(static_cast<std::int64_t>(*numerator)) ||
        *denominator != static_cast<double>(static_cast<std::int64_t>(*denominator)))
        return std::nullopt;
    return AAFRational(static_cast<std::int64_t>(*numerator), static_cast<std::int64_t>(*denominator));
}

std::int64_t AAFCompositionReader::mixedRateSequence(Object sequence, const AAFRational& inner, std::int64_t position,
                                                     std::int64_t outerLength, const Scope& scope,
                                                     std::vector<Placed>& into, int depth) {
    // Read at the inner rate from zero, then placed on the track: an event keeps
    // its exact times and ends where the outer segment ends.
    std::vector<Placed> placed;
    // Read from zero, where a window on the track does not lie.
    const auto window = std::exchange(window_, std::nullopt);
    const std::int64_t innerLength = flatten(sequence, 0, Scope{inner, scope.trackID, scope.path}, placed, depth);
    window_ = window;
    const AAFRational origin = AAFRational(position) / scope.rate;
    const std::int64_t length = outerLength >= 0 ? outerLength : (AAFRational(innerLength) / inner * scope.rate).roundedInt64();
    const AAFRational end = origin + AAFRational(length) / scope.rate;
    const std::size_t before = into.size();
    for (Placed& p : placed) {
        AAFClipEvent& event = p.event;
        // Read from zero: a part that starts between two units keeps its exact start.
        event.timelineStart = origin + event.timelineStart;
        if (p.wholeClip) p.wholeClip = std::pair{origin + p.wholeClip->first, origin + p.wholeClip->second};
        for (Dissolve& dissolve : p.dissolves) dissolve.from = origin + dissolve.from, dissolve.to = origin + dissolve.to;
        p.startUnits = (event.timelineStart * scope.rate).roundedInt64();
        p.lengthUnits = (event.duration * scope.rate).roundedInt64();
        into.push_back(std::move(p));
    }
    // A clip cut at the segment's end plays the piece of its fades and curves before the cut.
    keepWithin(into, before, origin, end, scope.rate);
    return length;
}

void AAFCompositionReader::refuseCurvePoints(std::size_t points, const std::string& path) {
    if (points > controlPointLimit)
        throw AAFReadError("the level curves over one clip multiply into more than " + std::to_string(controlPointLimit) +
                           " points at " + path + ": fewer levels of gain curves over the clip (or fewer points) make fewer");
}

void AAFCompositionReader::multiplyCurve(std::optional<AAFAutomationEnvelope>& curve, const AAFAutomationEnvelope& by,
                                         const std::string& path) {
    if (!curve) {
        curve = by;
        return;
    }
    const auto product = AAFEnvelopePieces::product(*curve, by, [&](std::size_t points) { refuseCurvePoints(points, path); });
    if (product.stray > negligibleStray) curveProductNotice(2, product.envelope.points.size(), product.stray, path);
    curve = std::move(product.envelope);
}

void AAFCompositionReader::curveProductNotice(std::size_t curves, std::size_t points, double stray, const std::string& path) {
    // Far below hearing, that is the product played, and the import goes on.
    static const char* const counted[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    char within[64];
    plainSnprintf(within, sizeof within, ", within %.2g of the exact ", stray);
    const std::string lines = std::to_string(points) + " points, straight lines between" + within;
    const std::string number = curves < std::size(counted) ? std::string(counted[curves]) : std::to_string(curves);
    unsupported("curve-product",
                curves == 1 ? "the level curve of the sides of nested dissolves that reach one place, added, is followed at " +
                                  lines + "sum"
                            : number + " level curves over one clip are multiplied at " + lines + "product",
                path, stray > curveProductTolerance);
}

void AAFCompositionReader::settleLevels(std::vector<Placed>& placed, const std::string& path) {
    for (Placed& p : placed) {
        AAFClipEvent& event = p.event;
        // A part inside two dissolves, or inside a fade and a dissolve, can fade in and out
        // over more than its length, which no clip of a file can hold: the fade out (and a fade
        // in longer than the part) plays as a level curve, as it sounds.
        const AAFRational length = event.duration;
        for (const bool in : {false, true}) {
            std::optional<AAFFade>& fade = in ? event.fadeIn : event.fadeOut;
            const AAFRational other = !in && event.fadeIn ? event.fadeIn->duration : AAFRational::zero;
            if (!fade || length <= AAFRational::zero || !(fade->duration > AAFRational::zero) || fade->duration + (in ? AAFRational::zero : other) <= length)
                continue;
            const AAFRational from = in ? AAFRational::zero : length - fade->duration, to = in ? fade->duration : length;
            const AAFRational over = std::max(from, AAFRational::zero), until = std::min(to, length);
            const AAFAutomationEnvelope shape = AAFEnvelopePieces::window(
                AAFEnvelopePieces::ofFade(*fade), (over - from) / fade->duration, (until - from) / fade->duration);
            p.levels.push_back(AAFEnvelopePieces::pieceOver(shape, over, until, AAFRational::zero, length));
            fade.reset();
        }
        if (p.levels.empty()) continue;
        std::vector<AAFAutomationEnvelope> curves;
        if (event.clipGainAutomation) curves.push_back(std::move(*event.clipGainAutomation));
        for (AAFAutomationEnvelope& level : p.levels) curves.push_back(std::move(level));
        p.levels.clear();
        // What else plays the level at a place, the clip's fixed gain and its fades, whose
        // silence hides what a line strays there.
        const auto weight = AAFEnvelopePieces::playedWith(event.fixedClipGain, event.fadeIn, event.fadeOut, event.duration);
        const std::size_t count = curves.size();
        const auto product = AAFEnvelopePieces::combined({{1, std::move(curves)}}, weight,
                                                         [&](std::size_t points) { refuseCurvePoints(points, path); });
        const double stray = product.stray + p.levelStray * std::abs(event.fixedClipGain);
        // Lines that follow the product to the last digits of a double are the product.
        if (stray > negligibleStray) curveProductNotice(count, product.envelope.points.size(), stray, path);
        event.clipGainAutomation = std::move(product.envelope);
    }
}

const AAFCompositionReader::SequenceIndex& AAFCompositionReader::sequenceIndex(Object sequence) {
    if (auto known = sequenceIndexes_.find(sequence); known != sequenceIndexes_.end()) return known->second;
    SequenceIndex index;
    std::int64_t start = 0;
    std::optional<Object> transition;
    const auto components = store_.strongReferences(sequence, Pid::sequenceComponents);
    for (std::size_t position = 0; position < components.size(); ++position) {
        const Object component = components[position];
        const std::int64_t componentLength = lengthOf(component);
        const auto cls = knownClass(component);
        if (cls == Class::transition) {
            // A transition with nothing before it to overlap moves what follows it earlier, as on a track;
            // one longer than what stands before or after it reaches past that.
            const char* const moves = "moves what follows it earlier by its length; what it moves before the sequence's start is left out";
            if (componentLength > 0 && (index.components.empty() || transition))
                index.strayTransitions.push_back({component,
                                                  index.components.empty() && !transition ? "at the start of a sequence"
                                                                                          : "right after another transition",
                                                  moves});
            else if (componentLength > 0 && componentLength > index.ends.back() - index.starts.back())
                index.strayTransitions.push_back({component, "longer than the segment before it", moves});
            else if (componentLength > 0 && position + 1 < components.size() &&
                     knownClass(components[position + 1]) != Class::transition && lengthOf(components[position + 1]) < componentLength)
                index.strayTransitions.push_back({component, "longer than the segment after it",
                                                  "fades that segment in over more than its length, and what follows it "
                                                  "starts before the transition ends"});
            start -= componentLength;
            if (componentLength > 0) transition = component;
            continue;
        }
        if (!index.firstClip && cls == Class::sourceClip) index.firstClip = component;
        if (!index.starts.empty() && (start < index.starts.back() || start + componentLength < index.ends.back()))
            index.ordered = false;
        index.components.push_back(component);
        index.starts.push_back(start);
        index.ends.push_back(start + componentLength);
        index.transitionsBefore.push_back(std::exchange(transition, std::nullopt));
        index.positions.push_back(position);
        if (cls == Class::sequence && (!store_.property(component, Pid::componentLength) || mixedRate(component)))
            index.placesKnown = false;
        start += componentLength;
    }
    index.total = start;
    index.all = components;
    return sequenceIndexes_.emplace(sequence, std::move(index)).first->second;
}

void AAFCompositionReader::nestedClipFades(Object clip, const AAFRational& offset, const AAFRational& rate) {
    // The clip starts `offset` before the part does; its fades lie at its own edges.
    const AAFRational start = AAFRational::zero - offset, end = start + AAFRational(lengthOf(clip)) / rate;
    for (const bool in : {true, false}) {
        const auto fade = store_.integer(clip, in ? Pid::fadeInLength : Pid::fadeOutLength);
        if (!fade || *fade <= 0) continue;
        // The fade types: none, linear in amplitude, linear in power.
        const auto type = store_.integer(clip, in ? Pid::fadeInType : Pid::fadeOutType).value_or(1);
        if (type == 0) continue;
        if (type != 1 && type != 2)
            unsupported("fade-type", "a fade of type " + std::to_string(type) + " is read as linear", store_.file().pathOf(clip), true);
        const AAFRational length = AAFRational(*fade) / rate;
        nestedDissolves_.push_back({in ? start : end - length, in ? start + length : end, in,
                                    type == 2 ? AAFAutomationInterpolation::power() : AAFAutomationInterpolation(), clip});
    }
}

std::optional<Object> AAFCompositionReader::nestedClip(Object segment, AAFRational& offset, const AAFRational& rate,
                                                       AAFRational& length, const AAFRational& clipRate,
                                                       NestedLevel& level) {
    std::optional<Object> at = segment;
    // The nested scopes on the way down, innermost last: their slots, the one being read, and
    // the offset into the scope, where each of its slots is read from.
    struct OpenNestedScope {
        std::vector<Object> slots;
        std::size_t current;
        AAFRational offset;
    };
    std::vector<OpenNestedScope> scopes;
    for (int nested = 0; at && nested < depthLimit; ++nested) {
        const auto cls = knownClass(*at);
        // Named only where a notice needs it: a chain passes many components that need none.
        const auto path = [this, here = *at] { return store_.file().pathOf(here); };
        if (cls == Class::sourceClip) {
            // A clip of a nested composition fades as on a top track: by place, each part its piece.
            nestedClipFades(*at, offset, rate);
            return at;
        }
        if (cls == Class::nestedScope) {
            // As on a track: the scope plays its last slot, the others are there to be referred to.
            auto slots = store_.strongReferences(*at, Pid::nestedScopeSlots);
            if (slots.empty()) return at;
            const std::size_t last = slots.size() - 1;
            at = slots[last];
            scopes.push_back({std::move(slots), last, offset});
            continue;
        }
        if (cls == Class::scopeReference) {
            // What a slot before this one plays at the same time, read as within its own scope.
            const auto relativeScope = store_.integer(*at, Pid::scopeRelativeScope).value_or(0);
            const auto relativeSlot = store_.integer(*at, Pid::scopeRelativeSlot).value_or(0);
            if (relativeScope < 0 || relativeScope >= static_cast<std::int64_t>(scopes.size())) {
                unsupported("scope-reference",
                            "a scope reference to scope " + std::to_string(relativeScope) + " out of " +
                                std::to_string(scopes.size()) + " inside a referenced clip is read as silence",
                            path(), true);
                return at;
            }
            scopes.resize(scopes.size() - static_cast<std::size_t>(relativeScope));
            OpenNestedScope& owner = scopes.back();
            if (relativeSlot < 1 || relativeSlot > static_cast<std::int64_t>(owner.current)) {
                unsupported("scope-reference",
                            "a scope reference to the slot " + std::to_string(relativeSlot) + " before its own, of " +
                                std::to_string(owner.current) + " before it, is read as silence",
                            path(), true);
                return at;
            }
            owner.current -= static_cast<std::size_t>(relativeSlot);
            offset = owner.offset;
            at = owner.slots[owner.current];
            continue;
        }
        if (cls == Class::essenceGroup) {
            at = essenceChoice(*at);
            continue;
        }
        // A referenced track's selector plays its choice (a muted clip's silence among them).
        if (cls == Class::selector) {
            at = store_.strongReference(*at, Pid::selectorSelected);
            continue;
        }
        if (cls == Class::operationGroup) {
            // The clip plays what the effect makes of its input, as a top track's clip does: constant
            // gains multiply, the piece of a curve over the part of the effect it plays composes, a
            // pan places it, and a speed change that changes nothing plays its input. Any other is
            // said, once for the effect, not to be applied.
            const Object group = *at;
            const AAFAUID operation = definitionOf(group, Pid::operationDefinition);
            const bool gainOperation = operation == Definition::monoAudioGain || operation == Definition::stereoAudioGain;
            const bool panOperation = operation == Definition::monoAudioPan;
            const auto groupInputs = store_.strongReferences(group, Pid::operationInputs);
            auto once = [&](const std::string& description) {
                if (reportedNestedEffects_.insert(group).second) unsupported("nested-effect", description, path(), true);
            };
            const std::string name = definitionName(operation);
            const std::string effectName = "the effect " + (name.empty() ? aafAUIDText(operation) : name);
            if (isTimeWarp(operation)) {
                // As long as its input and at a ratio of 1 it plays its input as it is.
                bool still = !groupInputs.empty() && lengthOf(groupInputs.front()) == lengthOf(group);
                for (Object parameter : store_.strongReferences(group, Pid::operationParameters)) {
                    if (definitionOf(parameter, Pid::parameterDefinition) != Definition::speedRatio) continue;
                    double ratio = 1;
                    bool isConstant = false;
                    parameterEnvelope(parameter, ratio, isConstant);
                    still = still && isConstant && ratio == 1;
                }
                if (!still) once("the speed change of " + effectName + " inside a referenced clip is not played");
            } else if (!gainOperation && !panOperation) {
                once(effectName + " inside a referenced clip is not applied");
            }
            for (Object parameter : gainOperation || panOperation ? store_.strongReferences(group, Pid::operationParameters)
                                                                  : std::vector<Object>{}) {
                const ParameterKind kind = parameterKind(parameter);
                if (kind == ParameterKind::other) {
                    std::string parameterName = definitionName(definitionOf(parameter, Pid::parameterDefinition));
                    if (parameterName.empty()) parameterName = aafAUIDText(definitionOf(parameter, Pid::parameterDefinition));
                    const auto atRest = parameterAtRest(parameter, parameterName);
                    if (atRest != true && reportedParameters_.insert(parameterName).second)
                        unsupported("effect-parameter", "the effect parameter " + parameterName + " is not read", path(), atRest == false);
                    continue;
                }
                const bool gain = kind == ParameterKind::gain;
                if (gain != gainOperation) {
                    once(std::string(gain ? "a gain" : "a pan") + " parameter of a " + (gainOperation ? "gain" : "pan") +
                         " effect inside a referenced clip is not read");
                    continue;
                }
                double constant = 1;
                bool isConstant = false;
                std::optional<AAFAutomationEnvelope> envelope = parameterEnvelope(parameter, constant, isConstant);
                const AAFRational effectLength(lengthOf(group));
                if (isConstant && std::isfinite(constant)) {
                    if (gain) level.gain *= constant;
                    else level.pan = constant, level.panCurve.reset();
                } else if (envelope && effectLength > AAFRational::zero) {
                    readLevelCurve(*envelope, gain, path());
                    const AAFRational from = offset * rate / effectLength, to = (offset + length / clipRate) * rate / effectLength;
                    if (gain) {
                        level.curves.push_back(AAFEnvelopePieces::window(*envelope, from, to));
                        level.strays.push_back(0);
                    } else {
                        level.panCurve = AAFEnvelopePieces::window(*envelope, from, to);
                        level.pan.reset();
                    }
                } else {
                    once(std::string("an unreadable ") + (gain ? "gain" : "pan") + " inside a referenced clip is not applied");
                }
            }
            if (groupInputs.empty()) {
                const bool shapes = gainOperation || panOperation;
                unsupported("operation-without-input",
                            shapes ? std::string(gainOperation ? "a gain" : "a pan") +
                                         " without input inside a referenced clip plays silence, as it does in the editor"
                                   : "an effect without input inside a referenced clip is read as silence",
                            path(), !shapes);
                return at;
            }
            at = groupInputs.front();
            continue;
        }
        if (cls != Class::sequence) return at;
        // The component that plays at the clip's offset into the sequence.
        const AAFRational place = offset * rate;
        const AAFRational span = length / clipRate * rate;
        const SequenceIndex& index = sequenceIndex(*at);
        for (const auto& [transition, placement, does] : index.strayTransitions) {
            if (!reportedTransitions_.insert(transition).second) continue;
            char length[32];
            plainSnprintf(length, sizeof length, "%.3g s", (AAFRational(lengthOf(transition)) / rate).doubleValue());
            unsupported("transition-placement",
                        std::string("a transition of ") + length + " " + placement + " inside a referenced clip " + does,
                        store_.file().pathOf(transition), false);
        }
        // Every component that plays at the place: one, or two where a dissolve overlaps them
        // (more where dissolves overlap each other, or where a transition longer than what it
        // stands beside lets a later one start before an earlier one ends).
        std::vector<std::size_t> playing;
        std::optional<AAFRational> nextStart;  // where the next component after the place starts to play
        if (index.ordered) {
            const auto after = std::upper_bound(index.ends.begin(), index.ends.end(), place,
                                                [](const AAFRational& p, std::int64_t end) { return p < AAFRational(end); });
            for (auto i = static_cast<std::size_t>(after - index.ends.begin());
                 i < index.components.size() && AAFRational(index.starts[i]) <= place; ++i)
                playing.push_back(i);
            const auto later = std::upper_bound(index.starts.begin(), index.starts.end(), place,
                                                [](const AAFRational& p, std::int64_t start) { return p < AAFRational(start); });
            if (later != index.starts.end()) nextStart = AAFRational(*later);
        } else {
            for (std::size_t i = 0; i < index.components.size(); ++i) {
                const AAFRational start(index.starts[i]);
                if (start <= place && place < AAFRational(index.ends[i])) playing.push_back(i);
                if (start > place && (!nextStart || start < *nextStart)) nextStart = start;
            }
        }
        if (!playing.empty()) {
            // Where several play the part is read once for each: the reading's choice, in the
            // order the overlaps are met, says which this is.
            std::size_t k = 0;
            while (k + 1 < playing.size()) {
                const bool later = nestedOverlaps_ < nestedChoices_.size() && nestedChoices_[nestedOverlaps_];
                ++nestedOverlaps_;
                if (!later) break;
                ++k;
            }
            const std::size_t i = playing[k];
            // The dissolve into this component, where the part starts inside it, and the one
            // out of it, where the part lies in it: each side plays its piece of the dissolve.
            if (const auto into = index.transitionsBefore[i]; into && i > 0 && place < AAFRational(index.ends[i - 1]))
                nestedDissolves_.push_back({(AAFRational(index.starts[i]) - place) / rate,
                                            (AAFRational(index.ends[i - 1]) - place) / rate, true, dissolveCurve(*into), *into});
            if (i + 1 < index.components.size())
                if (const auto out = index.transitionsBefore[i + 1]; out && AAFRational(index.starts[i + 1]) <= place)
                    nestedDissolves_.push_back({(AAFRational(index.starts[i + 1]) - place) / rate,
                                                (AAFRational(index.ends[i]) - place) / rate, false, dissolveCurve(*out), *out});
            // A part lies in the same dissolves from its start to its end, at every depth: it ends
            // where the component it plays ends, or where another starts to play (the next one's
            // dissolve among them).
            auto cut = [&](const AAFRational& where) {
                const AAFRational split = (where - place) / rate * clipRate;
                if (!nestedSplit_ || split < *nestedSplit_) nestedSplit_ = split;
                length = std::min(length, split);
            };
            if (nextStart && place + span > *nextStart) cut(*nextStart);
            if (const AAFRational end(index.ends[i]); place + span > end) {
                // The clip plays on into the next component: it is cut where this one ends,
                // exactly, between two of the clip's units too.
                if (i + 1 < index.components.size()) cut(end);
                else
                    unsupported("nested-sequence", "a clip that plays past the end of a referenced clip plays its last clip on",
                                path(), true);
            }
            offset = offset - AAFRational(index.starts[i]) / rate;
            at = index.components[i];
            continue;
        }
        // Past the sequence's end: its first clip, as files whose lengths fall short mean it.
        if (!index.firstClip) return std::nullopt;
        at = *index.firstClip;

    }
    return std::nullopt;
}

}  // namespace tarvello
