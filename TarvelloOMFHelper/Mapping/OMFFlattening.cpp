/*
 * Flattens the nested components of a composition slot into a list of clip drafts with absolute
 * start times. flatten branches on the class of a segment and calls itself for nested ones;
 * effects go to flattenEffect, which calls back into flatten for its inputs and then puts gain or
 * pan on the resulting drafts. A transition in a sequence becomes either an overlap, shaped by
 * dissolveSide, or a cut. Both flattening methods return the time a part takes up, even if it
 * cannot be rendered, so that what follows keeps its place. What is left out is noted in
 * unsupported or diagnostics.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"

namespace tarvello {
namespace {

std::string lowercasedASCII(std::string text) {
    return ascii::lowercased(text);
}

// Builds path steps such as CMOB[3]/slot[7]/SEQU[12]. flatten also compares these paths to
// recognise a transition it has already reported, so one place must give one path.
std::string bracketed(const std::string& path, const std::string& kind, std::uint64_t object) {
    return path + "/" + kind + "[" + std::to_string(object) + "]";
}

AAFFade dissolveFade(AAFFade::Direction direction, const AAFRational& duration) {
    AAFFade fade;
    fade.direction = direction;
    fade.duration = duration;
    fade.curve = AAFAutomationInterpolation::linear();
    return fade;
}

// Points are compared with the first one, not with each other. An empty list counts as constant;
// callers that read front() afterwards rely on automationEnvelope, which returns no envelope
// without points.
bool allWithin(const std::vector<AAFAutomationPoint>& points, double tolerance) {
    return std::all_of(points.begin(), points.end(),
                       [&](const AAFAutomationPoint& point) { return std::fabs(point.value - points.front().value) < tolerance; });
}

}  // namespace

// A missing or negative length counts as 0, so a broken length cannot move the timeline backwards.
std::int64_t Mapper::lengthUnits(std::uint32_t object) const {
    return std::max<std::int64_t>(0, doc.int64(object, {"OMFI:CPNT:Length"}).value_or(0));
}

// The result is in seconds: 50 units at a rate of 25 give 2. The rate must not be zero;
// makeTimeline lets only positive ones through.
AAFRational Mapper::lengthOf(std::uint32_t object, const AAFRational& rate) const {
    return AAFRational(lengthUnits(object)) / rate;
}

std::string Mapper::classOf(std::uint32_t object) const { return doc.classID(object).value_or("????"); }

// Appends the clips found under segment to into, placed from timelineBase on, and returns the
// length in seconds. scopes lists the enclosing slot lists from the outermost to the innermost,
// and relative references count in it. A part that cannot be rendered adds no clip but still
// returns its length, so that later components are not pulled forward.
AAFRational Mapper::flatten(std::uint32_t segment, const AAFRational& rate, const AAFRational& timelineBase,
                            std::vector<EventDraft>& into, const std::string& objectPath,
                            const std::vector<ScopeFrame>& scopes, int depth) {
    // The count runs on across tracks. A segment reached through several references is walked anew
    // each time, so the number of calls can grow far beyond the number of objects. Going over the
    // limit ends the whole import.
    if (++visits_ > visitLimit) throw OMFIOError::unsupported("composition too large");
    // A segment that leads back to itself stops here instead of recursing without end, and the
    // rest of the import goes on.
    if (depth > 47) {
        addUnsupported("composition nesting exceeds depth limit", objectPath);
        return lengthOf(segment, rate);
    }
    const std::string kind = classOf(segment);
    if (kind == "SCLP") {
        EventDraft draft;
        draft.object = segment;
        draft.timelineStart = timelineBase;
        draft.duration = lengthOf(segment, rate);
        draft.fadeIn = fade(segment, AAFFade::Direction::fadeIn, rate);
        draft.fadeOut = fade(segment, AAFFade::Direction::fadeOut, rate);
        into.push_back(std::move(draft));
        // Read from into, because draft has been moved from.
        return into.back().duration;
    }
    // These take up time but add no clip.
    if (kind == "FILL" || kind == "TCCP" || kind == "CVAL" || kind == "VVAL" || kind == "ECCP") return lengthOf(segment, rate);
    // Only the selected alternative is flattened, and its length is returned in place of the
    // selector's own.
    if (kind == "SLCT") {
        const std::string path = bracketed(objectPath, "SLCT", segment);
        if (auto selected = doc.objectRef(segment, {"OMFI:SLCT:Selected"}))
            return flatten(*selected, rate, timelineBase, into, path, scopes, depth + 1);
        addUnsupported("selector has no readable selected segment", path);
        return lengthOf(segment, rate);
    }
    if (kind == "EFFE")
        return flattenEffect(segment, rate, timelineBase, into, bracketed(objectPath, "EFFE", segment), scopes, depth + 1);
    if (kind == "NEST") {
        const std::string path = bracketed(objectPath, "NEST", segment);
        auto slots = doc.objectRefs(segment, {"OMFI:NEST:Slots"});
        if (slots.empty()) {
            addUnsupported("NestedScope has no slots", path);
            return lengthOf(segment, rate);
        }
        // A nested scope plays its last slot; the earlier ones are heard only where something
        // refers to them. The stack is copied so that the caller's scopes stay unchanged for the
        // components that follow.
        std::vector<ScopeFrame> inner = scopes;
        inner.push_back({slots, static_cast<std::int64_t>(slots.size()) - 1});
        return flatten(slots.back(), rate, timelineBase, into, path, inner, depth + 1);
    }
    if (kind == "SREF") {
        const std::string path = bracketed(objectPath, "SREF", segment);
        // RelativeScope counts frames outwards from the innermost, and RelativeSlot counts slots
        // back from the current one. With two frames, scope 0 picks frame 1; if its current index
        // is 2, slot 1 leads to index 1.
        const std::int64_t scope = doc.int32(segment, {"OMFI:SREF:RelativeScope"}).value_or(0);
        const std::int64_t slot = doc.int32(segment, {"OMFI:SREF:RelativeSlot"}).value_or(0);
        if (scope < 0 || slot < 0) {
            addUnsupported("ScopeReference has a negative relative offset", path);
            return lengthOf(segment, rate);
        }
        // Has to come before the unsigned subtraction below, which would wrap for a scope this
        // large.
        if (scope >= static_cast<std::int64_t>(scopes.size())) {
            addUnsupported("ScopeReference points above the outermost scope", path);
            return lengthOf(segment, rate);
        }
        const std::size_t frameIndex = scopes.size() - 1 - static_cast<std::size_t>(scope);
        const ScopeFrame& frame = scopes[frameIndex];
        const std::int64_t target = frame.currentIndex - slot;
        // An entry of 0 is how makeTimeline marks a slot without a segment.
        if (target < 0 || target >= static_cast<std::int64_t>(frame.segments.size()) ||
            frame.segments[static_cast<std::size_t>(target)] == 0) {
            addUnsupported("ScopeReference target slot " + std::to_string(target) + " does not exist", path);
            return lengthOf(segment, rate);
        }
        // The target is flattened as seen from its own slot: frames further in than the chosen one
        // are cut off and the target becomes current, so that references inside it count from
        // there. A slot offset of 0 names the current slot itself, and the depth limit ends that
        // recursion.
        std::vector<ScopeFrame> outer(scopes.begin(), scopes.begin() + static_cast<std::ptrdiff_t>(frameIndex) + 1);
        outer.back().currentIndex = target;
        return flatten(frame.segments[static_cast<std::size_t>(target)], rate, timelineBase, into, path, outer, depth + 1);
    }
    if (kind == "ERAT" || kind == "MGRP") {
        addUnsupported(kind + " composition operation is not rendered by TarvelloOMFReader", bracketed(objectPath, kind, segment));
        return lengthOf(segment, rate);
    }
    if (kind != "SEQU") {
        addUnsupported("unknown OMF component class " + kind, bracketed(objectPath, "", segment));
        return lengthOf(segment, rate);
    }

    // A sequence: components one after another, transitions between them.
    const std::string sequencePath = bracketed(objectPath, "SEQU", segment);
    const auto components = doc.objectRefs(segment, {"OMFI:SEQU:Components"});
    // Read once in advance, as each component also looks at the classes of its two neighbours.
    std::vector<std::string> classes;
    classes.reserve(components.size());
    for (std::uint32_t component : components) classes.push_back(classOf(component));
    AAFRational position = timelineBase;
    for (std::size_t j = 0; j < components.size(); ++j) {
        // A transition takes no turn of its own; the components next to it read it as before and
        // after.
        if (classes[j] == "TRAN") continue;
        const std::uint32_t component = components[j];
        const std::optional<std::uint32_t> before = j > 0 && classes[j - 1] == "TRAN" ? std::optional(components[j - 1]) : std::nullopt;
        const std::optional<std::uint32_t> after =
            j + 1 < components.size() && classes[j + 1] == "TRAN" ? std::optional(components[j + 1]) : std::nullopt;
        // A simple linear dissolve makes the neighbours overlap, and any other transition becomes
        // a cut. Take two clips of 100 units at rate 25 around a transition of 25. As a dissolve,
        // the second clip starts at 3 s while the first runs to 4 s. As a cut with cut point 10,
        // the first loses 15 units at its tail and the second 10 at its head, so they meet at unit
        // 85. Either way the sequence lasts 175 units, or 7 s.
        const auto dissolveIn = before ? simpleLinearDissolveDuration(*before, rate) : std::nullopt;
        const auto dissolveOut = after ? simpleLinearDissolveDuration(*after, rate) : std::nullopt;
        auto cutPoint = [&](std::uint32_t transition) {
            return std::max<std::int64_t>(0, doc.int64(transition, {"OMFI:TRAN:CutPoint"}).value_or(0));
        };
        std::int64_t headTrim = 0;
        if (dissolveIn) {
            position = position - *dissolveIn;
        } else if (before) {
            headTrim = cutPoint(*before);
        }
        std::int64_t tailTrim = 0;
        if (!dissolveOut && after) tailTrim = std::max<std::int64_t>(0, lengthUnits(*after) - cutPoint(*after));
        // Trims longer than the component leave an empty piece, not a negative length.
        const std::int64_t kept = std::max<std::int64_t>(0, lengthUnits(component) - headTrim - tailTrim);
        // Both neighbours come across the same transition, so its path is looked up first and the
        // notice appears once.
        for (const auto& [transition, dissolve] : {std::pair{before, dissolveIn}, std::pair{after, dissolveOut}}) {
            if (!transition || dissolve) continue;
            const std::string path = bracketed(sequencePath, "TRAN", *transition);
            const bool reported = std::any_of(unsupported.begin(), unsupported.end(),
                                              [&](const AAFUnsupportedFeature& feature) { return feature.objectPath == path; });
            if (!reported)
                addUnsupported("OMF Transition treated as a cut at its edit point; the transition effect itself is not reproduced", path);
        }
        const std::string componentPath = sequencePath + "/component[" + std::to_string(j) + "]";
        if (classes[j] == "SCLP") {
            // A list of one, because dissolveSide works on lists.
            std::vector<EventDraft> clip(1);
            EventDraft& draft = clip.front();
            draft.object = component;
            draft.fadeIn = fade(component, AAFFade::Direction::fadeIn, rate);
            draft.fadeOut = fade(component, AAFFade::Direction::fadeOut, rate);
            draft.timelineStart = position;
            draft.duration = AAFRational(kept) / rate;
            // The head cut off by a transition must be skipped in the source too, or the clip
            // would play its material late. After a dissolve headTrim is 0 and the source starts
            // where the clip does.
            draft.sourceTrimStart = AAFRational(headTrim) / rate;
            position = position + draft.duration;
            // position already marks the clip's end, so the incoming dissolve is measured from the
            // draft's start and the outgoing one back from position. The incoming side goes first,
            // so that a fade-in it sets is taken into account if the outgoing side has to multiply
            // curves.
            if (dissolveIn) dissolveSide(clip, draft.timelineStart, draft.timelineStart + *dissolveIn, true, componentPath);
            if (dissolveOut) dissolveSide(clip, position - *dissolveOut, position, false, componentPath);
            into.push_back(std::move(draft));
            continue;
        }
        if (classes[j] == "FILL") {
            position = position + AAFRational(kept) / rate;
            continue;
        }
        // A nested segment is still flattened at its full length; the trim is reported, not
        // applied.
        if (headTrim != 0 || tailTrim != 0)
            addUnsupported("cut-point trim around nested segment requires effect-aware rendering", componentPath);
        // Kept apart from into, so that the dissolves shape only the clips of this component.
        std::vector<EventDraft> fresh;
        const AAFRational length = flatten(component, rate, position, fresh, componentPath, scopes, depth + 2);
        // Every clip of the nested segment that lies in the dissolve plays its piece of it.
        if (dissolveIn) {
            if (fresh.empty()) addUnsupported("dissolve into nested segment cannot be losslessly collapsed", componentPath);
            else dissolveSide(fresh, position, position + *dissolveIn, true, componentPath);
        }
        if (dissolveOut) {
            if (fresh.empty()) addUnsupported("dissolve out of nested segment cannot be losslessly collapsed", componentPath);
            else dissolveSide(fresh, position + length - *dissolveOut, position + length, false, componentPath);
        }
        for (auto& draft : fresh) into.push_back(std::move(draft));
        position = position + length;
    }
    // The overlaps are already taken off, since each dissolve moved position back.
    return position - timelineBase;
}

// Applies one side of a dissolve, rising if incoming and falling if not, to each draft that
// overlaps the range. from and to are timeline positions, and a clip may hold just a part of what
// lies between them.
void Mapper::dissolveSide(std::vector<EventDraft>& drafts, const AAFRational& from, const AAFRational& to, bool incoming,
                          const std::string& objectPath) {
    const AAFRational width = to - from;
    // An empty range has nothing to apply, and width is a divisor below.
    if (width <= AAFRational::zero) return;
    const AAFAutomationEnvelope whole = AAFEnvelopePieces::ofFade(
        dissolveFade(incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, width));
    for (EventDraft& draft : drafts) {
        const AAFRational start = draft.timelineStart, end = start + draft.duration;
        const AAFRational over = std::max(start, from), until = std::min(end, to);
        // Meeting the range at a single point is no overlap, and a clip without duration has no
        // span to carry a curve.
        if (until <= over || draft.duration <= AAFRational::zero) continue;
        // The window is given in fractions of the dissolve: with a dissolve from 3 s to 4 s and a
        // clip from 3.5 s to 6 s, it runs from 0.5 to 1.
        const AAFAutomationEnvelope piece = AAFEnvelopePieces::window(whole, (over - from) / width, (until - from) / width);
        // A clip whose edge meets the dissolve's silent one fades there, by the piece it
        // holds; one with a fade of its own there plays the dissolve through it, as does
        // every clip inside the dissolve, as a gain curve.
        std::optional<AAFFade>& own = incoming ? draft.fadeIn : draft.fadeOut;
        // An incoming dissolve is silent at from, an outgoing one at to. A clip that starts at 3.5
        // s in a dissolve from 3 s misses that edge and takes the gain curve below.
        if (!own && (incoming ? over == start && over == from : until == end && until == to)) {
            own = dissolveFade(incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, until - over);
            // The plain linear fade would run all the way between silence and full level inside
            // the clip, so a clip that holds only part of the dissolve gets the points of its
            // piece.
            if (over != from || until != to) own->points = piece.points;
            continue;
        }
        const AAFAutomationEnvelope curve = AAFEnvelopePieces::pieceOver(piece, over, until, start, end);
        // The first curve is stored as it is; only a second one has to be multiplied.
        if (!draft.clipGainAutomation) {
            draft.clipGainAutomation = curve;
            continue;
        }
        // Followed where it is played: through the clip's own fades.
        const auto product = AAFEnvelopePieces::combined({{1, {*draft.clipGainAutomation, curve}}},
                                                         AAFEnvelopePieces::playedWith(1, draft.fadeIn, draft.fadeOut, draft.duration));
        // If the product can only be approximated, its deviation decides where the note goes:
        // above curveProductTolerance to unsupported, otherwise to diagnostics. The approximated
        // curve is used in both cases.
        if (!product.exact) {
            char within[64];
            plainSnprintf(within, sizeof within, ", within %.2g of the exact product", product.stray);
            const std::string text = "a dissolve and a level curve over one clip are multiplied at " +
                                     std::to_string(product.envelope.points.size()) + " points, straight lines between" + within;
            // Far below hearing, that is the product played.
            if (product.stray > curveProductTolerance) addUnsupported(text, objectPath);
            else diagnostics.push_back(text + " at " + objectPath);
        }
        // The product replaces the curve, so that a later dissolve over the same clip multiplies
        // onto all that came before.
        draft.clipGainAutomation = product.envelope;
    }
}

// A length of zero or below means no fade, whatever the type says. A missing type counts as 1,
// which is linear.
std::optional<AAFFade> Mapper::fade(std::uint32_t clip, AAFFade::Direction direction, const AAFRational& rate) {
    const bool in = direction == AAFFade::Direction::fadeIn;
    const std::int64_t length = doc.int64(clip, {in ? "OMFI:SCLP:FadeInLength" : "OMFI:SCLP:FadeOutLength"}).value_or(0);
    if (length <= 0) return std::nullopt;
    const std::int32_t type = doc.int32(clip, {in ? "OMFI:SCLP:FadeInType" : "OMFI:SCLP:FadeOutType"}).value_or(1);
    AAFFade result;
    result.direction = direction;
    result.duration = AAFRational(length) / rate;
    if (type == 1) {
        result.curve = AAFAutomationInterpolation::linear();
    } else if (type == 2) {
        result.curve = AAFAutomationInterpolation::power();
    } else if (type == 0) {
        // Type 0 cancels the fade although a length is present, so the length is dropped with a
        // note.
        diagnostics.push_back("OMF FadeType 0 (None) at SCLP[" + std::to_string(clip) + "]: no fade");
        return std::nullopt;
    } else {
        // An unknown type keeps the fade and its duration, but with a curve marked unsupported.
        const std::string text = "OMF FadeType " + std::to_string(type);
        result.curve = AAFAutomationInterpolation::unsupported(text);
        addUnsupported(text, "SCLP[" + std::to_string(clip) + "]/" + (in ? "FadeIn" : "FadeOut"));
    }
    return result;
}

// Returns a length only for a transition that flatten can reproduce as two straight ramps; without
// one, flatten treats it as a cut. The effect has to be the mono dissolve, and its level (argument
// -3), if there is one, has to be a straight line from 0 to 1. A dissolve without a level argument
// is taken as linear.
std::optional<AAFRational> Mapper::simpleLinearDissolveDuration(std::uint32_t transition, const AAFRational& rate) const {
    auto effect = doc.objectRef(transition, {"OMFI:TRAN:Effect"});
    if (!effect || doc.classID(*effect) != "EFFE") return std::nullopt;
    auto kind = doc.objectRef(*effect, {"OMFI:EFFE:EffectKind"});
    auto identifier = kind ? doc.string(*kind, {"OMFI:EDEF:EffectID"}) : std::nullopt;
    if (!identifier || lowercasedASCII(*identifier) != "omfi:effect:simplemonoaudiodissolve") return std::nullopt;
    if (auto level = effectArgument(doc.objectRefs(*effect, {"OMFI:EFFE:EffectSlots"}), -3)) {
        if (doc.classID(*level) != "VVAL") return std::nullopt;
        const auto interpolation = doc.int32(*level, {"OMFI:VVAL:Interpolation"});
        // 2 is linear, as in automationEnvelope. A missing value passes as well.
        if (interpolation && *interpolation != 2) return std::nullopt;
        const auto points = doc.objectRefs(*level, {"OMFI:VVAL:PointList"});
        if (points.size() < 2) return std::nullopt;
        std::vector<AAFRational> times;
        for (std::uint32_t point : points) {
            auto time = doc.rational(point, {"OMFI:CTLP:Time"});
            auto value = doc.rational(point, {"OMFI:CTLP:Value"});
            // On the wanted line each value equals its time, and the comparison is exact: a point
            // at 1/2 with the value 1/2 passes, one with 1/4 turns the transition into a cut.
            if (!time || !value || time->aaf() != value->aaf()) return std::nullopt;
            times.push_back(time->aaf());
        }
        // The points must reach both ends, or the line would describe only part of the transition.
        if (times.front() != AAFRational::zero || times.back() != AAFRational::one) return std::nullopt;
    }
    // The length may be zero. flatten still counts that as a dissolve: nothing is trimmed or
    // reported, and dissolveSide returns at once.
    return lengthOf(transition, rate);
}

// Gives the first readable value under argID; a slot with that id but no readable value does not
// end the search.
std::optional<std::uint32_t> Mapper::effectArgument(const std::vector<std::uint32_t>& slots, std::int32_t argID) const {
    for (std::uint32_t slot : slots) {
        if (doc.int32(slot, {"OMFI:ESLT:ArgID"}) != argID) continue;
        if (auto value = doc.objectRef(slot, {"OMFI:ESLT:ArgValue"})) return value;
    }
    return std::nullopt;
}

// Returns nothing for another class, for an empty point list or if even one point is unreadable,
// so a returned envelope has at least one point. A missing interpolation counts as 2, linear.
std::optional<AAFAutomationEnvelope> Mapper::automationEnvelope(std::uint32_t value, const AAFRational&) {
    if (doc.classID(value) != "VVAL") return std::nullopt;
    AAFAutomationEnvelope envelope;
    const std::int32_t interpolation = doc.int32(value, {"OMFI:VVAL:Interpolation"}).value_or(2);
    if (interpolation == 1) {
        envelope.interpolation = AAFAutomationInterpolation::constant();
    } else if (interpolation == 2) {
        envelope.interpolation = AAFAutomationInterpolation::linear();
    } else {
        // An unknown interpolation is reported and marked on the envelope, but its points are
        // still read.
        const std::string text = "OMF interpolation " + std::to_string(interpolation);
        envelope.interpolation = AAFAutomationInterpolation::unsupported(text);
        addUnsupported(text, "VVAL[" + std::to_string(value) + "]");
    }
    for (std::uint32_t point : doc.objectRefs(value, {"OMFI:VVAL:PointList"})) {
        auto time = doc.rational(point, {"OMFI:CTLP:Time"});
        auto level = doc.rational(point, {"OMFI:CTLP:Value"});
        if (!time || !level) return std::nullopt;
        envelope.points.push_back({time->aaf(), level->aaf().doubleValue()});
    }
    if (envelope.points.empty()) return std::nullopt;
    return envelope;
}

// Flattens the effect's inputs first and then applies its gain or pan to the clips that came out.
// An effect nested in an input has therefore set its values before this one adds its own.
AAFRational Mapper::flattenEffect(std::uint32_t effect, const AAFRational& rate, const AAFRational& timelineBase,
                                  std::vector<EventDraft>& into, const std::string& objectPath,
                                  const std::vector<ScopeFrame>& scopes, int depth) {
    const AAFRational effectLength = lengthOf(effect, rate);
    // A final rendering that is a source clip takes the place of the whole effect. Inputs and
    // controls are not read then, as the effect would be applied a second time.
    if (auto rendering = doc.objectRef(effect, {"OMFI:EFFE:FinalRendering"}); rendering && doc.classID(*rendering) == "SCLP")
        return flatten(*rendering, rate, timelineBase, into, objectPath + "/FinalRendering", scopes, depth + 1);
    auto kind = doc.objectRef(effect, {"OMFI:EFFE:EffectKind"});
    auto identifier = kind ? doc.string(*kind, {"OMFI:EDEF:EffectID"}) : std::nullopt;
    // Without a readable id, a known effect or an input, the effect yields no clips and its length
    // is left silent.
    if (!identifier) {
        addUnsupported("effect invocation has no readable EffectID", objectPath);
        return effectLength;
    }
    const auto slots = doc.objectRefs(effect, {"OMFI:EFFE:EffectSlots"});
    const std::string lowered = lowercasedASCII(*identifier);
    const bool gain = lowered == "omfi:effect:monoaudiogain";
    const bool pan = lowered == "omfi:effect:monoaudiopan";
    if (!gain && !pan) {
        addUnsupported("OMF effect " + *identifier + " is not rendered by TarvelloOMFReader", objectPath);
        return effectLength;
    }
    // Argument -1 marks an input. There can be several and all are kept, while effectArgument
    // stops at the first match.
    std::vector<std::uint32_t> inputs;
    for (std::uint32_t slot : slots) {
        if (doc.int32(slot, {"OMFI:ESLT:ArgID"}) != -1) continue;
        if (auto value = doc.objectRef(slot, {"OMFI:ESLT:ArgValue"})) inputs.push_back(*value);
    }
    if (inputs.empty()) {
        addUnsupported(*identifier + " has no input slot (-1)", objectPath);
        return effectLength;
    }
    std::vector<EventDraft> clips;
    AAFRational longest = AAFRational::zero;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::vector<EventDraft> fresh;
        // All inputs start at the same base and lie side by side, so the longest one gives the
        // length.
        const AAFRational length =
            flatten(inputs[i], rate, timelineBase, fresh, objectPath + "/input[" + std::to_string(i) + "]", scopes, depth + 1);
        if (length > longest) longest = length;
        for (auto& draft : fresh) {
            // The same object at the same start is one clip reached through several inputs, and it
            // is kept once. Values of the first stand, gaps are filled from later ones, and the
            // larger of two gains stays: 0.5 and 0.8 give 0.8.
            auto same = std::find_if(clips.begin(), clips.end(), [&](const EventDraft& held) {
                return held.object == draft.object && held.timelineStart == draft.timelineStart;
            });
            if (same == clips.end()) {
                clips.push_back(std::move(draft));
                continue;
            }
            if (!same->fixedPan) same->fixedPan = draft.fixedPan;
            if (!same->clipGainAutomation) same->clipGainAutomation = draft.clipGainAutomation;
            if (!same->fadeIn) same->fadeIn = draft.fadeIn;
            if (!same->fadeOut) same->fadeOut = draft.fadeOut;
            same->fixedClipGain = std::max(same->fixedClipGain, draft.fixedClipGain);
        }
    }
    // An envelope runs over the span of the effect. It fits a clip's own span only if there is a
    // single clip that starts and ends with the effect, so a varying gain is applied just in that
    // case.
    const bool spans = clips.size() == 1 && clips[0].timelineStart == timelineBase && clips[0].duration == effectLength;
    // A clip holds one gain curve. One that is already there, for example from a nested effect,
    // stays, and the new one is reported.
    auto applyEnvelope = [&](const AAFAutomationEnvelope& envelope) {
        for (auto& clip : clips) {
            if (!clip.clipGainAutomation)
                clip.clipGainAutomation = envelope;
            else
                addUnsupported("nested gain automation cannot be losslessly collapsed", objectPath);
        }
    };
    if (gain) {
        // Argument 2 works in addition to the control in argument 1: a flat curve at 0.5 and a
        // constant of 0.8 together multiply a clip's gain by 0.4.
        if (auto automation = effectArgument(slots, 2); automation && doc.classID(*automation) == "VVAL") {
            auto envelope = automationEnvelope(*automation, effectLength);
            if (!envelope) {
                addUnsupported("MonoAudioGain automation slot (2) is not readable", objectPath);
            } else if (allWithin(envelope->points, 1e-9)) {
                // A flat curve needs no matching span, since its value is the same wherever the
                // clip lies.
                for (auto& clip : clips) clip.fixedClipGain *= envelope->points.front().value;
            } else if (!spans) {
                addUnsupported("variable gain automation spans a different clip span than its effect and cannot be reproduced",
                               objectPath);
            } else {
                applyEnvelope(*envelope);
            }
        }
    }
    if (auto control = effectArgument(slots, 1)) {
        const auto controlClass = doc.classID(*control);
        if (!controlClass) {
            addUnsupported(*identifier + " control slot has no object class", objectPath);
        } else if (*controlClass == "CVAL") {
            auto constant = doc.rational(*control, {"OMFI:CVAL:Value"});
            if (!constant) {
                addUnsupported(*identifier + " constant is not a readable rational", objectPath);
            } else if (gain) {
                // Gains multiply through nested effects: 0.5 inside 0.5 leaves a quarter.
                for (auto& clip : clips) clip.fixedClipGain *= constant->aaf().doubleValue();
            } else {
                // The innermost pan stands, because nested effects were flattened before this
                // point.
                for (auto& clip : clips) {
                    if (!clip.fixedPan) clip.fixedPan = constant->aaf().doubleValue();
                }
            }
        } else if (*controlClass == "VVAL" && pan) {
            auto envelope = automationEnvelope(*control, effectLength);
            // A draft has room for one fixed pan, so only a curve that stays at one value can be
            // kept.
            if (envelope && allWithin(envelope->points, 1e-6)) {
                for (auto& clip : clips) {
                    if (!clip.fixedPan) clip.fixedPan = envelope->points.front().value;
                }
            } else {
                addUnsupported("variable MonoAudioPan automation is not reproducible", objectPath);
            }
        } else if (*controlClass == "VVAL") {
            // A flat curve passes even if the spans differ, but here it is set as automation and
            // not multiplied into the fixed gain. If argument 2 has already set a curve,
            // applyEnvelope reports this one.
            auto envelope = automationEnvelope(*control, effectLength);
            if (!envelope) {
                addUnsupported("MonoAudioGain varying value is not readable", objectPath);
            } else if (!spans && !allWithin(envelope->points, 1e-9)) {
                addUnsupported("variable gain automation spans a different clip span than its effect and cannot be reproduced",
                               objectPath);
            } else {
                applyEnvelope(*envelope);
            }
        } else {
            addUnsupported(*identifier + " control uses unsupported " + *controlClass, objectPath);
        }
    }
    // Handed over at the end, so that the gain and pan above do not touch drafts the caller
    // already had.
    for (auto& clip : clips) into.push_back(std::move(clip));
    // If the inputs have no length, the effect still takes up its own.
    return longest == AAFRational::zero ? effectLength : longest;
}

}  // namespace tarvello
