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

void AAFCompositionReader::monoSourceSlots(Object clip, const ClipSide& first, const std::vector<std::int64_t>& slots,
                                           const std::vector<std::int64_t>& channels, std::int64_t position,
                                           std::int64_t length, const Scope& scope, std::vector<Placed>& into) {
    std::vector<Placed> sides;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ClipSide side = first;
        side.slot = slots[i];
        if (channels.size() == slots.size()) side.channels = {channels[i]};
        if (auto placed = resolveSide(clip, side, position, length, scope)) sides.push_back(std::move(*placed));
    }
    // A side that is lost has said so; the others stay as they are.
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
        }
        into.push_back(std::move(side));
    }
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

void AAFCompositionReader::multiplyCurve(std::optional<AAFAutomationEnvelope>& curve, const AAFAutomationEnvelope& by,
                                         const std::string& path) {
    if (!curve) {
        curve = by;
        return;
    }
    const auto product = AAFEnvelopePieces::product(*curve, by, [&](std::size_t points) {
        // Levels multiplied through nesting after nesting grow their points with
        // every level: past what one curve may hold, the read ends.
        if (points > controlPointLimit)
            throw AAFReadError("the level curves over one clip multiply into more than " + std::to_string(controlPointLimit) +
                               " points at " + path + ": fewer levels of gain curves over the clip (or fewer points) make fewer");
    });
    if (!product.exact) {
        // Far below hearing, that is the product played, and the import goes on.
        char within[64];
        plainSnprintf(within, sizeof within, ", within %.2g of the exact product", product.stray);
        unsupported("curve-product",
                    "two level curves over one clip are multiplied at " + std::to_string(product.envelope.points.size()) +
                        " points, straight lines between" + within,
                    path, product.stray > curveProductTolerance);
    }
    curve = std::move(product.envelope);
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
            // A transition with nothing before it to overlap moves what follows it earlier, as on a track.
            if (componentLength > 0 && (index.components.empty() || transition))
                index.strayTransitions.emplace_back(component, index.components.empty() && !transition
                                                                   ? "at the start of a sequence"
                                                                   : "right after another transition");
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
        const std::string path = store_.file().pathOf(*at);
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
                            path, true);
                return at;
            }
            scopes.resize(scopes.size() - static_cast<std::size_t>(relativeScope));
            OpenNestedScope& owner = scopes.back();
            if (relativeSlot < 1 || relativeSlot > static_cast<std::int64_t>(owner.current)) {
                unsupported("scope-reference",
                            "a scope reference to the slot " + std::to_string(relativeSlot) + " before its own, of " +
                                std::to_string(owner.current) + " before it, is read as silence",
                            path, true);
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
            // The clip plays what the effect makes of its input: constant gains multiply,
            // and the piece of a curve over the part of the effect it plays composes.
            const AAFAUID operation = definitionOf(*at, Pid::operationDefinition);
            const bool gainOperation = operation == Definition::monoAudioGain || operation == Definition::stereoAudioGain;
            if (!gainOperation) {
                const std::string name = definitionName(operation);
                unsupported("nested-effect",
                            "the effect " + (name.empty() ? aafAUIDText(operation) : name) +
                                " inside a referenced clip is not applied",
                            path, true);
            }
            for (Object parameter : gainOperation ? store_.strongReferences(*at, Pid::operationParameters)
                                                  : std::vector<Object>{}) {
                const ParameterKind kind = parameterKind(parameter);
                if (kind == ParameterKind::other) {
                    std::string name = definitionName(definitionOf(parameter, Pid::parameterDefinition));
                    if (name.empty()) name = aafAUIDText(definitionOf(parameter, Pid::parameterDefinition));
                    if (reportedParameters_.insert(name).second)
                        unsupported("effect-parameter", "the effect parameter " + name + " is not read", path, false);
                    continue;
                }
                double constant = 1;
                bool isConstant = false;
                std::optional<AAFAutomationEnvelope> envelope;
                if (kind == ParameterKind::gain) envelope = parameterEnvelope(parameter, constant, isConstant);
                const AAFRational effectLength(lengthOf(*at));
                if (isConstant && std::isfinite(constant)) {
                    level.gain *= constant;
                } else if (kind == ParameterKind::pan) {
                    unsupported("nested-effect", "a pan inside a referenced clip is not applied", path, true);
                } else if (envelope && effectLength > AAFRational::zero) {
                    approximatedCurve(envelope->interpolation, "a gain curve", "straight lines between its points", path);
                    const AAFRational from = offset * rate / effectLength, to = (offset + length / clipRate) * rate / effectLength;
                    multiplyCurve(level.curve, AAFEnvelopePieces::window(*envelope, from, to), path);
                } else {
                    unsupported("nested-effect", "an unreadable gain inside a referenced clip is not applied", path, true);
                }
            }
            const auto inputs = store_.strongReferences(*at, Pid::operationInputs);
            if (inputs.empty()) {
                unsupported("operation-without-input",
                            gainOperation ? "a gain without input inside a referenced clip plays silence, as it does in the editor"
                                          : "an effect without input inside a referenced clip is read as silence",
                            path, !gainOperation);
                return at;
            }
            at = inputs.front();
            continue;
        }
        if (cls != Class::sequence) return at;
        // The component that plays at the clip's offset into the sequence.
        const AAFRational place = offset * rate;
        const AAFRational span = length / clipRate * rate;
        const SequenceIndex& index = sequenceIndex(*at);
        for (const auto& [transition, placement] : index.strayTransitions) {
            if (!reportedTransitions_.insert(transition).second) continue;
            char length[32];
            plainSnprintf(length, sizeof length, "%.3g s", (AAFRational(lengthOf(transition)) / rate).doubleValue());
            unsupported("transition-placement",
                        std::string("a transition of ") + length + " " + placement +
                            " inside a referenced clip moves what follows it earlier by its length; what it moves before "
                            "the sequence's start is left out",
                        store_.file().pathOf(transition), false);
        }
        std::optional<std::size_t> found;
        if (index.ordered) {
            // The first component that ends after the place, if it starts at or before it.
            const auto after = std::upper_bound(index.ends.begin(), index.ends.end(), place,
                                                [](const AAFRational& p, std::int64_t end) { return p < AAFRational(end); });
            const auto i = static_cast<std::size_t>(after - index.ends.begin());
            if (i < index.ends.size() && AAFRational(index.starts[i]) <= place) found = i;
        } else {
            for (std::size_t i = 0; i < index.components.size() && !found; ++i)
                if (AAFRational(index.starts[i]) <= place && place < AAFRational(index.ends[i])) found = i;
        }
        if (found) {
            // Where a dissolve overlaps two components the part is read once for each side:
            // the reading's choice, in the order the overlaps are met, says which this is.
            std::size_t i = *found;
            while (index.ordered && i + 1 < index.components.size() && AAFRational(index.starts[i + 1]) <= place) {
                const bool incoming = nestedOverlaps_ < nestedChoices_.size() && nestedChoices_[nestedOverlaps_];
                ++nestedOverlaps_;
                if (!incoming) break;
                ++i;
            }
            // The dissolve into this component, where the part starts inside it, and the one
            // out of it, where the part lies in it: each side plays its piece of the dissolve.
            // Components out of order (a transition longer than what it follows) are read
            // as they stand, one after the other, without the dissolve.
            if (!index.ordered && index.transitionsBefore[i] && reportedTransitions_.insert(*index.transitionsBefore[i]).second)
                unsupported("transition-placement",
                            "a transition inside a referenced clip longer than the segment before it is not played: the "
                            "segments it overlaps play one after the other",
                            store_.file().pathOf(*index.transitionsBefore[i]), true);
            if (const auto into = index.transitionsBefore[i]; into && index.ordered && i > 0 && place < AAFRational(index.ends[i - 1]))
                nestedDissolves_.push_back({(AAFRational(index.starts[i]) - place) / rate,
                                            (AAFRational(index.ends[i - 1]) - place) / rate, true, dissolveCurve(*into), *into});
            // A part lies in the same dissolves from its start to its end, at every depth: it ends
            // where the component it plays ends, or where the next one's dissolve begins.
            auto cut = [&](const AAFRational& where) {
                const AAFRational split = (where - place) / rate * clipRate;
                if (!nestedSplit_ || split < *nestedSplit_) nestedSplit_ = split;
                length = std::min(length, split);
            };
            if (index.ordered && i + 1 < index.components.size())
                if (const auto out = index.transitionsBefore[i + 1]; out && place + span > AAFRational(index.starts[i + 1])) {
                    if (AAFRational(index.starts[i + 1]) > place) cut(AAFRational(index.starts[i + 1]));
                    else
                        nestedDissolves_.push_back({(AAFRational(index.starts[i + 1]) - place) / rate,
                                                    (AAFRational(index.ends[i]) - place) / rate, false, dissolveCurve(*out), *out});
                }
            *found = i;
            if (const AAFRational end(index.ends[i]); place + span > end) {
                // The clip plays on into the next component: it is cut where this one ends,
                // exactly, between two of the clip's units too.
                if (i + 1 < index.components.size()) cut(end);
                else
                    unsupported("nested-sequence", "a clip that plays past the end of a referenced clip plays its last clip on",
                                path, true);
            }
            offset = offset - AAFRational(index.starts[*found]) / rate;
            at = index.components[*found];
            continue;
        }
        // Past the sequence's end: its first clip, as files whose lengths fall short mean it.
        if (!index.firstClip) return std::nullopt;
        at = *index.firstClip;

    }
    return std::nullopt;
}

}  // namespace tarvello
