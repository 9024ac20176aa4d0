#include "OutsideTools/AAFStore/AAFReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "Platform/Text/PlainNumbers.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Object = AAFObjectStore::Object;
namespace Class = AAFModel::Class;
namespace Pid = AAFModel::Pid;
namespace Definition = AAFModel::Definition;

constexpr int sourceHopLimit = AAFCompositionReader::sourceHopLimit;

AAFAUID keyAUID(const std::optional<std::string>& key) {
    AAFAUID auid{};
    if (key && key->size() == 16) std::memcpy(auid.data(), key->data(), 16);
    return auid;
}

// The curve an interpolation definition stands for.
AAFAutomationInterpolation curveOf(const AAFAUID& interpolation) {
    if (interpolation == AAFModel::Definition::constantInterpolation) return AAFAutomationInterpolation::constant();
    if (interpolation == AAFModel::Definition::linearInterpolation) return AAFAutomationInterpolation::linear();
    if (interpolation == AAFModel::Definition::powerInterpolation) return AAFAutomationInterpolation::power();
    if (interpolation == AAFModel::Definition::logInterpolation) return AAFAutomationInterpolation::logarithmic();
    return AAFAutomationInterpolation::unsupported(aafAUIDText(interpolation));
}

std::optional<AAFRational> positiveRate(const std::optional<std::pair<std::int32_t, std::int32_t>>& value) {
    if (!value || value->first <= 0 || value->second <= 0) return std::nullopt;
    return AAFRational(value->first, value->second);
}

std::string seconds(const AAFRational& value) {
    char text[32];
    plainSnprintf(text, sizeof text, "%.3g s", value.doubleValue());
    return text;
}

// A place on a track, to the millisecond of an hour-long one.
std::string trackPlace(const AAFRational& value) {
    char text[32];
    plainSnprintf(text, sizeof text, "%.7g s", value.doubleValue());
    return text;
}

// The whole units at or before, and at or after, an exact number of them.
std::int64_t floorUnits(const AAFRational& value) {
    const std::int64_t n = value.numerator(), d = value.denominator();
    return n / d - (n % d < 0 ? 1 : 0);
}
std::int64_t ceilUnits(const AAFRational& value) {
    const std::int64_t n = value.numerator(), d = value.denominator();
    return n / d + (n % d > 0 ? 1 : 0);
}

// The integer types: {0101NN00-0000-0000-060e-2b3401040101}, NN 1 to 4
// unsigned of 1, 2, 4 and 8 bytes, 5 to 8 signed.
std::optional<std::pair<std::size_t, bool>> integerType(const AAFAUID& type) {
    static const AAFAUID first = aafAUID("01010100-0000-0000-060e-2b3401040101");
    if (!std::equal(type.begin() + 2, type.end(), first.begin() + 2) || type[0] != 0 || type[1] < 1 || type[1] > 8)
        return std::nullopt;
    return std::pair{std::size_t{1} << ((type[1] - 1) % 4), type[1] > 4};
}

// An indirect value: byte order, the type's AUID, then the value itself.
std::optional<double> indirectNumber(const std::string& bytes) {
    if (bytes.size() < 18) return std::nullopt;
    AAFAUID type;
    std::memcpy(type.data(), bytes.data() + 1, 16);
    const std::string data = bytes.substr(17);
    if (auto integer = integerType(type); integer && integer->first == data.size()) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < data.size(); ++i) value |= std::uint64_t(static_cast<std::uint8_t>(data[i])) << (8 * i);
        if (integer->second) return static_cast<double>(*AAFObjectStore::signedValue(data, 0, data.size()));
        return static_cast<double>(value);
    }
    if (bytes.size() != 25) return std::nullopt;
    if (type == Definition::rationalType) {
        auto numerator = AAFObjectStore::signedValue(data, 0, 4);
        auto denominator = AAFObjectStore::signedValue(data, 4, 4);
        if (!numerator || !denominator || *denominator == 0) return std::nullopt;
        return static_cast<double>(*numerator) / static_cast<double>(*denominator);
    }
    double value = 0;
    std::memcpy(&value, data.data(), 8);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

AAFCompositionReader::AAFCompositionReader(const AAFObjectStore& store, Options options)
    : store_(store), options_(std::move(options)) {}

std::optional<std::uint8_t> AAFCompositionReader::knownClass(Object object) {
    // A class the reader does not model is what its ancestors in the file's meta-dictionary are.
    AAFAUID id = store_.classOf(object);
    for (int step = 0; step < 32; ++step) {
        const AAFAUID pattern = AAFModel::classID(id[7]);
        if (id == pattern && modelledClass(id[7])) return id[7];
        auto parent = parents_.find(id);
        if (parent == parents_.end() && id == AAFModel::classID(Class::mpegAudioDescriptor)) return Class::soundDescriptor;
        if (parent == parents_.end() || parent->second == id) return std::nullopt;
        id = parent->second;
    }
    return std::nullopt;
}

AAFAUID AAFCompositionReader::definitionOf(Object object, std::uint16_t pid) const {
    const auto* property = store_.property(object, pid);
    if (!property) return {};
    if (property->form == AAFStoredForm::data) return store_.auid(object, pid).value_or(AAFAUID{});
    return keyAUID(store_.weakReferenceKey(object, pid));
}

std::string AAFCompositionReader::definitionName(const AAFAUID& id) const {
    auto found = definitionNames_.find(id);
    return found == definitionNames_.end() ? std::string() : found->second;
}

void AAFCompositionReader::readDefinitionNames(Object header) {
    // Editors define their own effects and parameters; only their names say what they are.
    try {
        auto dictionary = store_.strongReference(header, Pid::headerDictionary);
        if (!dictionary) return;
        for (std::uint16_t pid : {Pid::dictionaryOperationDefinitions, Pid::dictionaryParameterDefinitions,
                                   Pid::dictionaryInterpolationDefinitions})
            for (Object definition : store_.strongReferences(*dictionary, pid)) {
                auto id = store_.auid(definition, Pid::definitionIdentification);
                auto name = store_.string(definition, Pid::definitionName);
                if (id && name) definitionNames_.emplace(*id, *name);
                if (id && pid == Pid::dictionaryOperationDefinitions &&
                    store_.boolean(definition, Pid::operationDefinitionIsTimeWarp) == true)
                    timeWarps_.insert(*id);
            }
    } catch (const CompoundFileError& error) {
        diagnostics_.push_back(std::string("the dictionary is not readable: ") + error.what());
    }
}

bool AAFCompositionReader::isTimeWarp(const AAFAUID& operation) const {
    return operation == Definition::videoSpeedControl || timeWarps_.contains(operation);
}

bool AAFCompositionReader::isSound(Object component) const {
    const AAFAUID kind = keyAUID(store_.weakReferenceKey(component, Pid::componentDataDefinition));
    return kind == Definition::sound || kind == Definition::legacySound;
}

std::int64_t AAFCompositionReader::lengthOf(Object component) const {
    const std::int64_t length = store_.integer(component, Pid::componentLength).value_or(0);
    if (length < 0 || length > AAFModel::componentLengthLimit) throw AAFLengthError(component, length, store_.file().pathOf(component));
    return length;
}

std::string AAFCompositionReader::clipPlace(const std::optional<std::string>& clip, const AAFRational& time,
                                            const std::string& trackID) const {
    std::string text = clip && !clip->empty() ? "the clip \"" + *clip + "\"" : std::string("a clip");
    text += " at " + trackPlace(time);
    const auto track = std::find_if(timeline_.tracks.begin(), timeline_.tracks.end(), [&](const auto& t) { return t.id == trackID; });
    if (track != timeline_.tracks.end()) {
        text += " on track " + std::to_string(track->index);
        if (track->name && !track->name->empty()) text += " \"" + *track->name + "\"";
    }
    return text;
}

std::string AAFCompositionReader::lengthRefusal(const AAFLengthError& error, Object slot, std::int64_t trackNumber) {
    const Object component = error.component;
    const bool clip = knownClass(component) == Class::sourceClip;
    std::optional<std::string> name;
    if (clip)
        if (const auto id = store_.mobID(component, Pid::sourceID))
            if (const auto mob = mobs_.find(aafMobIDText(*id)); mob != mobs_.end()) name = store_.string(mob->second, Pid::mobName);
    std::string what = name ? "the clip \"" + *name + "\"" : clip ? "a clip" : "a segment";
    // Where it lies on the track: its place in the track's sequences, else the composition
    // that holds it and where the track plays that.
    const auto rate = positiveRate(store_.rational(slot, Pid::timelineSlotEditRate)).value_or(AAFRational::one);
    std::optional<AAFRational> found;
    std::function<bool(Object, std::int64_t, int, const std::function<bool(Object)>&)> find =
        [&](Object segment, std::int64_t at, int depth, const std::function<bool(Object)>& sought) {
            if (sought(segment)) return found = AAFRational(at) / rate, true;
            if (depth > depthLimit || knownClass(segment) != Class::sequence) return false;
            for (Object c : store_.strongReferences(segment, Pid::sequenceComponents)) {
                if (find(c, at, depth + 1, sought)) return true;
                const std::int64_t length = store_.integer(c, Pid::componentLength).value_or(0);
                if (length < 0 || length > AAFModel::componentLengthLimit) return false;
                at += knownClass(c) == Class::transition ? -length : length;
            }
            return false;
        };
    const auto trackName = store_.string(slot, Pid::slotName);
    const std::string track = "track " + std::to_string(trackNumber) +
                              (trackName && !trackName->empty() ? " \"" + *trackName + "\"" : "");
    const auto segment = store_.strongReference(slot, Pid::slotSegment);
    if (segment && find(*segment, 0, 0, [&](Object o) { return o == component; })) {
        what += " at " + trackPlace(*found) + " on " + track;
    } else {
        const std::string path = store_.file().pathOf(component);
        std::string holder, holderID;
        for (const auto& [id, mob] : mobs_)
            if (path.starts_with(store_.file().pathOf(mob) + "/")) holder = store_.string(mob, Pid::mobName).value_or(id), holderID = id;
        const bool placed = segment && find(*segment, 0, 0, [&](Object o) {
            const auto id = knownClass(o) == Class::sourceClip ? store_.mobID(o, Pid::sourceID) : std::nullopt;
            return id && aafMobIDText(*id) == holderID;
        });
        what += " inside \"" + holder + "\", which " + track + " plays" + (placed ? " at " + trackPlace(*found) : "") + ",";
    }
    if (error.length < 0)
        return what + " is " + std::to_string(error.length) +
               " edit units long, a negative length, which nothing can play: trim it again or remove it in the editor and "
               "export again";
    return what + " is " + std::to_string(error.length) + " edit units long, past what a timeline holds (" +
           std::to_string(AAFModel::componentLengthLimit) + "): shorten it or remove it in the editor and export again";
}

std::string AAFCompositionReader::validationRefusal(const std::string& code, const std::string& object,
                                                    const std::string& description) {
    // The rules a clip breaks name the clip, where it lies and what to change; any other keeps the rule's name.
    static const std::map<std::string, std::string> advice = {
        {"source-range-overflow",
         " plays its media from a place past what a file can hold: set the clip's start within its media in the editor "
         "and export again"},
        {"timeline-end-overflow", " ends past what a timeline can hold: move it nearer the start in the editor and export again"},
        {"negative-source-range",
         " has a negative length or starts before its media: trim it again in the editor and export again"},
    };
    std::size_t index = 0;
    const auto rule = advice.find(code);
    if (rule == advice.end() || std::sscanf(object.c_str(), "event[%zu]", &index) != 1 || index >= timeline_.events.size())
        return "the composition does not form a valid timeline: " + description;
    const AAFClipEvent& event = timeline_.events[index];
    return clipPlace(event.clipName, event.timelineStart, event.trackID) + rule->second;
}

std::optional<Object> AAFCompositionReader::slotWithID(Object mob, std::int64_t slotID) const {
    for (Object slot : store_.strongReferences(mob, Pid::mobSlots))
        if (store_.integer(slot, Pid::slotID) == slotID) return slot;
    return std::nullopt;
}

void AAFCompositionReader::unsupported(const std::string& id, const std::string& description, const std::string& path,
                                       bool affectsSound) {
    AAFUnsupportedFeature feature;
    feature.id = id;
    feature.severity = affectsSound ? AAFUnsupportedFeature::Severity::renderAffecting
                                    : AAFUnsupportedFeature::Severity::informational;
    feature.description = description;
    feature.objectPath = path;
    timeline_.unsupportedFeatures.push_back(std::move(feature));
}

AAFWorkerProtocol::Result AAFCompositionReader::read(const std::function<void(double)>& progress) {
    auto header = store_.header();
    if (!header || knownClass(*header) != Class::header) throw AAFReadError("the file holds no AAF header");
    readDefinitionNames(*header);
    if (auto meta = store_.metaDictionary()) {
        for (const auto& [key, definition] : store_.strongReferenceSet(*meta, Pid::metaClassDefinitions)) {
            auto own = store_.auid(definition, Pid::metaIdentification);
            auto parent = store_.weakReferenceKey(definition, Pid::metaParentClass);
            if (own && parent && parent->size() == 16) parents_[*own] = keyAUID(parent);
            if (auto name = store_.string(definition, Pid::metaName); own && name) classNames_.emplace(*own, *name);
            // Properties that editors add get their local ids in each file; only their names are fixed.
            for (Object property : store_.strongReferences(definition, Pid::metaProperties)) {
                auto name = store_.string(property, Pid::metaName);
                auto pid = store_.integer(property, Pid::metaLocalIdentification);
                const auto local = static_cast<std::uint16_t>(pid.value_or(0));  // stored unsigned
                if (name && local >= 0x8000) dynamicPids_.emplace(*name, local);
            }
        }
    }
    auto content = store_.strongReference(*header, Pid::headerContent);
    if (!content) throw AAFReadError("the header has no content storage");
    const auto mobs = store_.strongReferences(*content, Pid::contentMobs);
    if (mobs.size() > mobLimit) throw AAFReadError("too many mobs");
    std::vector<Object> compositions, masters;
    for (Object mob : mobs) {
        auto id = store_.mobID(mob, Pid::mobID);
        if (!id) continue;
        mobs_.emplace(aafMobIDText(*id), mob);
        mobsByID_.emplace(*id, mob);
        if (knownClass(mob) == Class::compositionMob) compositions.push_back(mob);
        if (knownClass(mob) == Class::masterMob) masters.push_back(mob);
    }
    for (Object data : store_.strongReferences(*content, Pid::contentEssenceData))
        if (auto id = store_.mobID(data, Pid::essenceDataMobID)) essenceData_.emplace(aafMobIDText(*id), data);
    const auto identifications = store_.strongReferences(*header, Pid::headerIdentifications);
    if (!identifications.empty())
        timeline_.sourceApplication = store_.string(identifications.back(), Pid::identificationProductName);
    if (compositions.empty() && masters.empty()) throw AAFReadError("the file holds no composition");
    if (progress) progress(0.1);
    const Object top = chooseTop(compositions, masters);

    timeline_.sourceAAF = fs::absolute(options_.source);
    timeline_.compositionName = store_.string(top, Pid::mobName);
    clock(top);
    for (Object comment : store_.strongReferences(top, Pid::mobUserComments)) {
        const auto name = store_.string(comment, Pid::taggedName).value_or("");
        const auto* value = store_.property(comment, Pid::taggedValue);
        const std::string text = value ? indirectTextValue(value->value).value_or("") : "";
        diagnostics_.push_back("tagged value " + name + ": " + text);
    }

    const std::string topPath = store_.file().pathOf(top);
    const auto exportTracks = privateValues(top, Pid::mobUserComments, AAFModel::Private::tracks, topPath);
    const auto exportMarkers = privateValues(top, Pid::mobUserComments, AAFModel::Private::markers, topPath);
    const auto slots = store_.strongReferences(top, Pid::mobSlots);
    // What the composition surely expands to is counted before anything is
    // expanded: a file it would take minutes to find too large is refused at once.
    std::uint64_t surely = 0;
    std::int64_t soundTracks = 0;  // the tracks the timeline will number, so far
    {
        // The plainest event this reader answers: its own names for it, its track and its media.
        AAFClipEvent plain;
        plain.id = "aaf-event-1";
        plain.trackID = "aaf-track-1";
        plain.essenceID = "aaf-essence-1";
        plain.channelRole = AAFChannelRole::lfe;  // the shortest role's name
        plainEventBytes_ = nlohmann::json(plain).dump().size() + 1;
        plainPointBytes_ = nlohmann::json(AAFAutomationPoint{AAFRational::zero, 0}).dump().size() + 1;
    }
    for (Object slot : slots) {
        const auto segment = store_.strongReference(slot, Pid::slotSegment);
        const auto rate = positiveRate(store_.rational(slot, Pid::timelineSlotEditRate));
        if (knownClass(slot) == Class::timelineMobSlot && segment && rate && isSound(*segment)) try {
            ++soundTracks;
            surely += partsOfSegment(*segment, *rate, 0);
        } catch (const AAFLengthError& error) {
            throw AAFReadError(lengthRefusal(error, slot, soundTracks));
        }
        if (surely > eventLimit) spend(surely);
        // The answer is refused by the program past its size: a read that surely
        // makes more ends here, before it has spent the time to make it.
        if (surelyBytes_ > static_cast<std::uint64_t>(AAFWorkerProtocol::maximumResultBytes)) {
            // What to reduce: what takes the most of it.
            const bool lines = surelyPoints_ * plainPointBytes_ * 2 > surelyBytes_;
            throw AAFReadError("the composition's timeline would take more than " +
                               std::to_string(AAFWorkerProtocol::maximumResultBytes >> 20) +
                               " MB to answer, the most the program reads: it plays at least " + std::to_string(surely) +
                               " clips" +
                               (lines ? ", which carry at least " + std::to_string(surelyPoints_) +
                                            " points of level lines, a clip played under a line carrying its piece of it "
                                            "each time it plays; fewer points on the level lines, or fewer clips under them, "
                                            "make it smaller"
                                      : ", a clip cut across the clips of a nested composition playing each part as a clip; "
                                        "fewer levels of nesting in the editor's export make fewer"));
        }
    }
    visits_ = 0;
    AAFRational compositionLength = AAFRational::zero;
    progress_ = progress;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        progressFrom_ = 0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(slots.size());
        progressSpan_ = 0.8 / static_cast<double>(slots.size());
        if (progress) progress(progressFrom_);
        const Object slot = slots[i];
        const auto slotClass = knownClass(slot);
        if (slotClass == Class::eventMobSlot) {
            markers(slot);
            continue;
        }
        auto segment = store_.strongReference(slot, Pid::slotSegment);
        if (slotClass == Class::timelineMobSlot && segment && !isSound(*segment)) {
            markers(slot);  // picture editors keep markers in a track of their own
            continue;
        }
        if (slotClass != Class::timelineMobSlot || !segment || !isSound(*segment)) continue;
        auto rate = positiveRate(store_.rational(slot, Pid::timelineSlotEditRate));
        const std::int64_t slotID = store_.integer(slot, Pid::slotID).value_or(static_cast<std::int64_t>(i));
        const std::string path = store_.file().pathOf(slot);
        if (!rate) {
            AAFUnsupportedFeature feature;
            feature.id = "invalid-edit-rate";
            feature.severity = AAFUnsupportedFeature::Severity::renderAffecting;
            feature.description = "a sound track without a usable edit rate is left out";
            feature.objectPath = path;
            feature.lossNotice = AAFImportLossNotice{AAFImportLossNotice::Kind::invalidEditRate, store_.string(slot, Pid::slotName)};
            timeline_.unsupportedFeatures.push_back(std::move(feature));
            continue;
        }
        AAFTrackState track;
        track.id = "aaf-track-" + std::to_string(slotID);
        track.index = static_cast<std::int64_t>(timeline_.tracks.size()) + 1;  // the file's track numbers count from 1
        track.name = store_.string(slot, Pid::slotName);
        if (std::any_of(timeline_.tracks.begin(), timeline_.tracks.end(), [&](const auto& t) { return t.id == track.id; }))
            track.id += "-" + std::to_string(i);
        mixerState(slot, track);
        if (exportTracks) {
            try {
                applyExportTrack(*exportTracks, slotID, track);
            } catch (const std::exception&) {
                unsupported("export-values", "unreadable export values are ignored", topPath, false);
            }
        }
        timeline_.tracks.push_back(track);
        track_ = &timeline_.tracks.back();
        trackEffectDepth_ = 0;
        std::vector<Placed> placed;
        trackLength_ = store_.integer(*segment, Pid::componentLength).value_or(0);
        std::int64_t length = 0;
        try {
            length = flatten(*segment, 0, Scope{*rate, track.id, path}, placed, 0);
        } catch (const AAFLengthError& error) {
            throw AAFReadError(lengthRefusal(error, slot, track.index));
        }
        track_ = nullptr;
        fitFadesToParts(placed);
        applyDissolves(placed);
        settleLevels(placed, path);
        renderedPieces(placed, *rate, options_.removeFragments, options_.recoverFades);
        binLevelNotices(placed);
        compositionLength = std::max(compositionLength, AAFRational(length) / *rate);
        for (auto& p : placed) {
            p.event.id = "aaf-event-" + std::to_string(++eventCount_);
            if (!p.slotNames.empty()) eventSlotNames_.emplace(p.event.id, std::move(p.slotNames));
            timeline_.events.push_back(std::move(p.event));
        }
    }
    groupChannelsAcrossTracks();
    unknownRoleNotices();
    // A composition of picture alone reads empty; say so rather than answer nothing.
    if (timeline_.tracks.empty() && !slots.empty())
        diagnostics_.push_back("the composition holds no sound track among its " + std::to_string(slots.size()) + " tracks");
    timeline_.compositionLength = compositionLength;
    // Track automation of an export runs over the whole composition.
    for (auto& track : timeline_.tracks) {
        if (track.gainAutomation && !track.gainAutomationOwnerDuration) track.gainAutomationOwnerDuration = compositionLength;
        if (track.panAutomation && !track.panAutomationOwnerDuration) track.panAutomationOwnerDuration = compositionLength;
    }
    if (exportMarkers) {
        try {
            applyExportMarkers(*exportMarkers);
        } catch (const std::exception&) {
            unsupported("export-values", "unreadable export values are ignored", topPath, false);
        }
    }
    if (progress) progress(0.9);
    try {
        AAFRawTimelineValidation::validate(timeline_);
    } catch (const AAFRawTimelineValidation::Failure& failure) {
        throw AAFReadError(validationRefusal(failure.code(), failure.object(), failure.description()));
    }
    AAFWorkerProtocol::Result result;
    result.timeline = std::move(timeline_);
    result.diagnostics = std::move(diagnostics_);
    if (options_.digests) result.embeddedMediaSHA256 = std::move(digests_);
    return result;
}

void AAFCompositionReader::speedChange(Object group, const AAFRational& source, std::int64_t position, std::int64_t length,
                                      const Scope& scope, std::vector<Placed>& into, std::size_t before) {
    // A clip's media plays at its own rate: a speed change would play it resampled
    // over the effect's length, which a clip cannot say. What plays instead is told exactly.
    const AAFRational effect = AAFRational(length) / scope.rate;
    const std::string name = definitionName(definitionOf(group, Pid::operationDefinition));
    const std::string effectName = name.empty() ? std::string("a motion effect") : "the effect " + name;
    const std::string path = store_.file().pathOf(group);
    if (source == effect) {
        // As long as its input: a change of speed only where its ratio says one.
        for (Object parameter : store_.strongReferences(group, Pid::operationParameters)) {
            if (definitionOf(parameter, Pid::parameterDefinition) != Definition::speedRatio) continue;
            double ratio = 1;
            bool isConstant = false;
            parameterEnvelope(parameter, ratio, isConstant);
            if (!isConstant || ratio != 1)
                unsupported("speed-change", "the speed ratio of " + effectName + " over its input's own length is not played", path, true);
        }
        return;
    }
    keepWithin(into, before, AAFRational(position) / scope.rate, AAFRational(position + length) / scope.rate, scope.rate);
    const std::string what = "the speed change of " + effectName + " (" + seconds(source) + " of its source over " +
                             seconds(effect) + ") is not played: ";
    unsupported("speed-change",
                what + (source < effect ? "its source plays at its own speed for its " + seconds(source) +
                                              " and the rest of the effect is silent"
                                        : "its source plays at its own speed for the effect's " + seconds(effect) +
                                              ", and the rest of it is left out"),
                path, true);
}

std::int64_t AAFCompositionReader::scopeReference(Object reference, std::int64_t position, const Scope& scope,
                                                  std::vector<Placed>& into, int depth) {
    // A reference plays what a slot of an enclosing scope plays at the same time:
    // that slot read from the scope's start, kept where the reference lies.
    const std::int64_t length = lengthOf(reference);
    const std::string path = store_.file().pathOf(reference);
    const auto relativeScope = store_.integer(reference, Pid::scopeRelativeScope).value_or(0);
    const auto relativeSlot = store_.integer(reference, Pid::scopeRelativeSlot).value_or(0);
    if (relativeScope < 0 || relativeScope >= static_cast<std::int64_t>(openScopes_.size())) {
        unsupported("scope-reference",
                    openScopes_.size() == static_cast<std::size_t>(relativeScope)
                        ? "a scope reference to a track of the mob itself is read as silence"
                        : "a scope reference to scope " + std::to_string(relativeScope) + " out of " +
                              std::to_string(openScopes_.size()) + " is read as silence",
                    path, true);
        return length;
    }
    const std::size_t target = openScopes_.size() - 1 - static_cast<std::size_t>(relativeScope);
    OpenScope& owner = openScopes_[target];
    if (relativeSlot < 1 || relativeSlot > static_cast<std::int64_t>(owner.current)) {
        unsupported("scope-reference",
                    "a scope reference to the slot " + std::to_string(relativeSlot) + " before its own, of " +
                        std::to_string(owner.current) + " before it, is read as silence",
                    path, true);
        return length;
    }
    // The slot is read as within its own scope: the scopes inside this one are closed to it.
    const std::size_t slot = owner.current - static_cast<std::size_t>(relativeSlot);
    std::vector<OpenScope> inside(openScopes_.begin() + static_cast<std::ptrdiff_t>(target) + 1, openScopes_.end());
    openScopes_.resize(target + 1);
    const std::size_t reading = owner.current;
    openScopes_[target].current = slot;
    const std::size_t before = into.size();
    // Only what the reference's window covers is read: references to one long
    // slot would otherwise read it whole, each of them.
    const auto outerWindow = window_;
    AAFRational from = AAFRational(position) / scope.rate, to = AAFRational(position + length) / scope.rate;
    if (window_) from = std::max(from, window_->first), to = std::min(to, window_->second);
    window_ = std::pair{from, std::max(from, to)};
    flatten(openScopes_[target].slots[slot], openScopes_[target].position, scope, into, depth + 1);
    window_ = outerWindow;
    openScopes_[target].current = reading;
    openScopes_.insert(openScopes_.end(), inside.begin(), inside.end());
    keepWithin(into, before, AAFRational(position) / scope.rate, AAFRational(position + length) / scope.rate, scope.rate);
    return length;
}

void AAFCompositionReader::keepWithin(std::vector<Placed>& placed, std::size_t begin, const AAFRational& from,
                                      const AAFRational& to, const AAFRational& rate) const {
    std::size_t kept = begin;
    for (std::size_t i = begin; i < placed.size(); ++i) {
        Placed p = std::move(placed[i]);
        AAFClipEvent& event = p.event;
        const AAFRational start = event.timelineStart, end = event.timelineStart + event.duration;
        if (end <= from || start >= to) continue;
        const AAFRational over = std::max(start, from), until = std::min(end, to);
        if (over != start || until != end) {
            if (!p.wholeClip) p.wholeClip = std::pair{start, end};
            const auto essence = std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                              [&](const auto& e) { return e.id == event.essenceID; });
            if (essence != timeline_.essences.end()) event.sourceStartSample += ((over - start) * essence->sampleRate).roundedInt64();
            const AAFRational length = end - start;
            for (auto* curve : {&event.clipGainAutomation, &event.clipPanAutomation})
                if (*curve) *curve = AAFEnvelopePieces::window(**curve, (over - start) / length, (until - start) / length);
            for (auto& level : p.levels) level = AAFEnvelopePieces::window(level, (over - start) / length, (until - start) / length);
            event.timelineStart = over;
            event.duration = until - over;
            p.startUnits = floorUnits(over * rate);
            p.lengthUnits = ceilUnits(until * rate) - p.startUnits;
        }
        placed[kept++] = std::move(p);
    }
    placed.erase(placed.begin() + static_cast<std::ptrdiff_t>(kept), placed.end());
}

void AAFCompositionReader::keepOwnLength(std::vector<Placed>& placed, std::size_t begin, std::int64_t position,
                                         std::int64_t length, const Scope& scope, const std::string& what,
                                         const std::string& path) {
    // A length of 0 over content is one a writer left unset, not a segment of no length.
    if (length <= 0 && placed.size() > begin) return;
    const AAFRational from = AAFRational(position) / scope.rate, to = AAFRational(position + length) / scope.rate;
    AAFRational first = from, last = to;
    for (std::size_t i = begin; i < placed.size(); ++i) {
        first = std::min(first, placed[i].event.timelineStart);
        last = std::max(last, placed[i].event.timelineStart + placed[i].event.duration);
    }
    if (first == from && last == to) return;
    keepWithin(placed, begin, from, to, scope.rate);
    // Where a file's lengths disagree, its segment's own length is where it ends:
    // played on, its content would sound over what follows it.
    if (last > to)
        unsupported("segment-length",
                    what + " of " + seconds(to - from) + " holds content of " + seconds(last - from) +
                        ": what lies past its own length is left out",
                    path, false);
}

std::optional<std::int64_t> AAFCompositionReader::outsideWindow(Object component, std::int64_t position,
                                                                 const Scope& scope) {
    if (!window_) return std::nullopt;
    // Only a component whose length is where it surely ends: a sequence without
    // one, or at a rate of its own, is as long as what it holds.
    const std::int64_t length = lengthOf(component);
    const auto cls = knownClass(component);
    if (length <= 0 || (cls == Class::sequence && (!store_.property(component, Pid::componentLength) || mixedRate(component))))
        return std::nullopt;
    const AAFRational start = AAFRational(position) / scope.rate, end = AAFRational(position + length) / scope.rate;
    if (end > window_->first && start < window_->second) return std::nullopt;
    return length;
}

std::optional<AAFRational> AAFCompositionReader::pulldownRatio(Object pulldown) const {
    // Tape frames per film frame of each kind, in the model's order of kinds.
    static const AAFRational tapePerFilm[] = {AAFRational(5, 4), AAFRational(25, 24), AAFRational(1), AAFRational(1),
                                              AAFRational(5, 4), AAFRational(1),      AAFRational(5, 2), AAFRational(2)};
    const auto kind = store_.integer(pulldown, Pid::pulldownKind);
    const auto direction = store_.integer(pulldown, Pid::pulldownDirection);
    const auto input = store_.strongReference(pulldown, Pid::pulldownInputSegment);
    if (!kind || *kind < 0 || *kind >= static_cast<std::int64_t>(std::size(tapePerFilm)) || !direction || *direction < 0 ||
        *direction > 1 || !input)
        return std::nullopt;
    // From tape to film speed the input runs at tape rate, the other way at film rate.
    const AAFRational ratio = *direction == 0 ? tapePerFilm[*kind] : AAFRational::one / tapePerFilm[*kind];
    // Lengths that do not agree with it leave the rates unsure.
    const AAFRational expected = AAFRational(lengthOf(pulldown)) * ratio, actual(lengthOf(*input));
    if (std::max(expected, actual) - std::min(expected, actual) >= AAFRational::one) return std::nullopt;
    return ratio;
}

void AAFCompositionReader::fitFadesToParts(std::vector<Placed>& placed) {
    // A part of a clip cut where a nested composition's clips meet (or cut at a
    // segment's end) plays the piece of the clip's fades over it, so that the level
    // runs on across the cut as over the clip. The piece at the clip's own edge
    // stays a fade (from or to silence); a piece that starts or ends inside the fade
    // is the part's gain curve, so that the part's edge at the cut stays a cut like
    // any other (a crossfade there plays on at the level the piece ends at).
    for (Placed& p : placed) {
        if (!p.wholeClip) continue;
        AAFClipEvent& event = p.event;
        const AAFRational clipStart = p.wholeClip->first, clipEnd = p.wholeClip->second;
        const AAFRational start = event.timelineStart, end = event.timelineStart + event.duration, length = end - start;
        for (const bool in : {true, false}) {
            std::optional<AAFFade>& fade = in ? event.fadeIn : event.fadeOut;
            if (!fade || fade->duration <= AAFRational::zero) continue;
            const AAFRational from = in ? clipStart : clipEnd - fade->duration, to = in ? clipStart + fade->duration : clipEnd;
            const AAFRational over = std::max(start, from), until = std::min(end, to);
            if (until <= over) {
                fade.reset();
                continue;
            }
            // A fade that lies whole on the part, at its edge, stays its fade.
            if (over == from && until == to && (in ? over == start : until == end)) continue;
            const AAFAutomationEnvelope shape =
                AAFEnvelopePieces::window(AAFEnvelopePieces::ofFade(*fade), (over - from) / fade->duration, (until - from) / fade->duration);
            if (in ? start == clipStart : end == clipEnd) {
                // At the clip's own edge the piece is the part's fade, from or to silence.
                fade->duration = until - over;
                fade->curve = shape.interpolation;
                fade->points = shape.points;
                fade->reversesPointTime.reset();
                // A fade in ends at full level: where its piece ends below it, the level
                // it reaches holds on past the part's end (into a crossfade at the cut).
                if (in)
                    p.levels.push_back({AAFAutomationInterpolation::linear(),
                                        {{AAFRational::zero, 1}, {AAFRational::one, 1}, {AAFRational::one, shape.points.back().value}}});
                continue;
            }
            fade.reset();
            if (length <= AAFRational::zero) continue;
            p.levels.push_back(AAFEnvelopePieces::pieceOver(shape, over, until, start, end));
        }
    }
}

void AAFCompositionReader::dissolveSide(std::vector<Placed>& placed, std::size_t begin, const AAFRational& from,
                                        const AAFRational& to, bool incoming, const AAFAutomationInterpolation& curve) {
    // A clip whose own edge meets the dissolve takes it as its fade, fitted to its parts
    // later; what a segment cut short at its own length (or a window) plays there
    // takes its piece of the dissolve by place, as a nested dissolve's side does. A clip
    // with a fade of its own there plays both, the one through the other, as in a nest.
    const AAFRational edge = incoming ? from : to;
    for (std::size_t i = begin; i < placed.size(); ++i) {
        Placed& p = placed[i];
        if (p.event.exportSourceEventIDs) continue;
        std::optional<AAFFade>& own = incoming ? p.event.fadeIn : p.event.fadeOut;
        if ((incoming ? p.clipStart() : p.clipEnd()) == edge && !own) {
            own = AAFFade{incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, to - from, curve, {}, {}};
            continue;
        }
        const AAFRational start = p.event.timelineStart, end = start + p.event.duration;
        if (end > from && start < to) p.dissolves.push_back({from, to, incoming, curve});
    }
}

void AAFCompositionReader::applyDissolves(std::vector<Placed>& placed) {
    for (Placed& p : placed) {
        AAFClipEvent& event = p.event;
        const AAFRational start = event.timelineStart, end = start + event.duration, length = end - start;
        for (const Dissolve& dissolve : p.dissolves) {
            const AAFRational width = dissolve.to - dissolve.from;
            const AAFRational over = std::max(start, dissolve.from), until = std::min(end, dissolve.to);
            if (width <= AAFRational::zero || until <= over || length <= AAFRational::zero) continue;
            AAFFade fade{dissolve.incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, width, dissolve.curve, {}, {}};
            const AAFAutomationEnvelope whole = AAFEnvelopePieces::ofFade(fade);
            const AAFAutomationEnvelope shape = AAFEnvelopePieces::window(whole, (over - dissolve.from) / width, (until - dissolve.from) / width);
            // A side that rises from silence at the part's start, or falls to it at its end, fades
            // there as a top track's dissolve does; any other piece is the part's gain curve.
            std::optional<AAFFade>& own = dissolve.incoming ? event.fadeIn : event.fadeOut;
            // A fade in ends at full level: a rising piece that ends below it is the part's curve,
            // so that the level it reaches is the one the part plays on at into the next.
            const bool silentEdge = dissolve.incoming ? over == start && over == dissolve.from && until == dissolve.to
                                                      : until == end && until == dissolve.to;
            if (silentEdge && !own) {
                if (over != dissolve.from || until != dissolve.to) {
                    fade.duration = until - over;
                    fade.curve = shape.interpolation;
                    fade.points = shape.points;
                }
                own = std::move(fade);
                continue;
            }
            if (auto piece = dissolvePiece(dissolve, start, end)) p.levels.push_back(std::move(*piece));
        }
        p.dissolves.clear();
    }
}

void AAFCompositionReader::spend(std::uint64_t events) {
    // Clips cut across nested clips multiply through the nesting: a small file
    // could expand without bound, so the read ends where no answer could carry it.
    spent_ += events;
    if (spent_ > eventLimit)
        throw AAFReadError("the composition expands to more than " + std::to_string(eventLimit) +
                           " clips: a clip cut across the clips of a nested composition plays each part as a clip; "
                           "fewer levels of nesting in the editor's export make fewer");
}

void AAFCompositionReader::advance(std::int64_t position) {
    // A long track reports its way through, by place.
    if (!progress_ || trackLength_ <= 0) return;
    const double at = progressFrom_ + progressSpan_ * std::clamp(static_cast<double>(position) / static_cast<double>(trackLength_), 0.0, 1.0);
    if (at > lastProgress_) progress_(lastProgress_ = at);
}

std::int64_t AAFCompositionReader::flatten(Object segment, std::int64_t position, const Scope& scope,
                                           std::vector<Placed>& into, int depth) {
    if (++visits_ > visitLimit) throw AAFReadError("the composition has more segments than can be read");
    if (visits_ % 512 == 0) advance(position);
    const std::string path = store_.file().pathOf(segment);
    const std::int64_t length = lengthOf(segment);
    if (depth > depthLimit) {
        unsupported("nesting-depth", "segments nested deeper than " + std::to_string(depthLimit) + " levels are left out", path, true);
        return length;
    }
    const auto cls = knownClass(segment);
    if (cls == Class::sequence)
        if (auto inner = mixedRate(segment); inner && *inner != scope.rate)
            return mixedRateSequence(segment, *inner, position, -1, scope, into, depth);
    if (cls == Class::sequence) {
        std::int64_t at = position;
        std::optional<AAFRational> pendingFadeIn;
        AAFAutomationInterpolation pendingCurve;
        std::optional<Object> pendingTransition;  // the transition before the component being read
        // The events of the component before, when it played any: a transition
        // after a filler fades in, one before a filler fades out, one between
        // two clips does both.
        const std::size_t sequenceBegin = into.size();
        std::size_t previousBegin = into.size();
        bool previousPlays = false;
        // Where the component before began; none before the first or after a transition.
        std::optional<std::int64_t> previousStart;
        // Within a scope reference's window only what the window covers is read, found by
        // place: references to one long slot cost what they play, not the slot's length each.
        const SequenceIndex* windowed = nullptr;
        std::vector<Object> listed;
        std::size_t first = 0;
        std::optional<std::int64_t> windowEnd;
        if (window_) {
            const SequenceIndex& index = sequenceIndex(segment);
            if (index.ordered && index.placesKnown && !index.components.empty()) {
                windowed = &index;
                const AAFRational from = window_->first * scope.rate - AAFRational(position);
                const auto after = std::upper_bound(index.ends.begin(), index.ends.end(), from,
                                                    [](const AAFRational& p, std::int64_t e) { return p < AAFRational(e); });
                // From the first component that reaches into the window: the dissolve into it lies
                // over the end of the one before, which would reach into the window where that does.
                const auto k = static_cast<std::size_t>(after - index.ends.begin());
                if (k < index.components.size()) {
                    first = index.positions[k];
                    at = position + index.starts[k];
                    if (k > 0) previousStart = at;
                } else {
                    first = index.all.size();
                }
                windowEnd = ceilUnits(window_->second * scope.rate) - position;
            }
        }
        if (!windowed) listed = store_.strongReferences(segment, Pid::sequenceComponents);
        const std::vector<Object>& components = windowed ? windowed->all : listed;
        bool brokeOff = false;
        for (std::size_t c = first; c < components.size(); ++c) {
            const Object component = components[c];
            if (windowEnd && at - position >= *windowEnd && knownClass(component) != Class::transition) {
                brokeOff = true;
                break;
            }
            if (knownClass(component) == Class::transition) {
                const std::int64_t overlap = lengthOf(component);
                const std::int64_t end = at;
                // A transition stands between two segments and is no longer than the one
                // before it; any other is read as it stands, which the user learns.
                const char* placement = nullptr;
                if (!previousStart)
                    placement = at == position && sequenceBegin == into.size() ? "at the start of a sequence"
                                                                               : "right after another transition";
                else if (overlap > at - *previousStart)
                    placement = "longer than the segment before it";
                if (placement && overlap > 0)
                    unsupported("transition-placement",
                                std::string("a transition of ") + seconds(AAFRational(overlap) / scope.rate) + " " + placement +
                                    " moves what follows it earlier by its length; what it moves before the sequence's "
                                    "start is left out",
                                store_.file().pathOf(component), false);
                previousStart.reset();
                at -= overlap;
                const AAFRational duration = AAFRational(overlap) / scope.rate;
                const AAFAutomationInterpolation curve = dissolveCurve(component);
                // Our own exports carry each fade's exact shape in the clip's values.
                if (previousPlays && overlap > 0)
                    dissolveSide(into, previousBegin, AAFRational(end - overlap) / scope.rate, AAFRational(end) / scope.rate,
                                 false, curve);
                pendingFadeIn.reset();
                pendingCurve = curve;
                if (overlap > 0) pendingFadeIn = duration;
                pendingTransition = overlap > 0 ? std::optional<Object>(component) : std::nullopt;
                previousPlays = false;
                continue;
            }
            const std::size_t before = into.size();
            const std::int64_t start = at;
            if (const auto skipped = outsideWindow(component, at, scope)) {
                at += *skipped;
                previousStart = start;
                pendingFadeIn.reset();
                pendingTransition.reset();
                previousBegin = into.size();
                previousPlays = false;
                continue;
            }
            at += flatten(component, at, scope, into, depth + 1);
            previousStart = start;
            // One longer than the segment after it, too, is read as it stands, which the user learns.
            if (const auto transition = std::exchange(pendingTransition, std::nullopt);
                transition && AAFRational(at - start) / scope.rate < *pendingFadeIn)
                unsupported("transition-placement",
                            "a transition of " + seconds(*pendingFadeIn) + " longer than the segment after it (" +
                                seconds(AAFRational(at - start) / scope.rate) +
                                ") fades that segment in over more than its length, and what follows it starts before "
                                "the transition ends",
                            store_.file().pathOf(*transition), false);
            const bool plays = into.size() > before;
            if (pendingFadeIn && plays)
                dissolveSide(into, before, AAFRational(start) / scope.rate, AAFRational(start) / scope.rate + *pendingFadeIn,
                             true, pendingCurve);
            pendingFadeIn.reset();
            previousBegin = before;
            previousPlays = plays;
        }
        if (windowed && (brokeOff || first > 0)) at = position + windowed->total;
        const bool stated = store_.property(segment, Pid::componentLength) && length > 0;
        keepOwnLength(into, sequenceBegin, position, stated ? length : std::max<std::int64_t>(at - position, 0), scope,
                      "a sequence", path);
        return store_.property(segment, Pid::componentLength) ? length : at - position;
    }
    if (cls == Class::sourceClip) {
        sourceClip(segment, position, length, scope, into);
        return length;
    }
    if (cls == Class::operationGroup) return operationGroup(segment, position, scope, into, depth);
    if (cls == Class::selector) {
        auto selected = store_.strongReference(segment, Pid::selectorSelected);
        const auto alternates = store_.strongReferences(segment, Pid::selectorAlternates);
        if (selected) {
            const std::size_t before = into.size();
            flatten(*selected, position, scope, into, depth + 1);
            if (into.size() == before && alternates.size() == 1) {
                // Silence chosen over one clip: the clip, muted.
                flatten(alternates.front(), position, scope, into, depth + 1);
                for (std::size_t i = before; i < into.size(); ++i) into[i].event.clipMuted = true;
            } else if (!alternates.empty()) {
                unsupported("selector-alternates", "the alternatives of a selector are not read", path, false);
            }
            keepOwnLength(into, before, position, length, scope, "a selector", path);
            return length;
        }
    }
    if (cls == Class::essenceGroup) {
        const std::size_t before = into.size();
        if (auto choice = essenceChoice(segment)) flatten(*choice, position, scope, into, depth + 1);
        keepOwnLength(into, before, position, length, scope, "an essence group", path);
        return length;
    }
    if (cls == Class::nestedScope) {
        // A scope plays its last slot; the slots before it are there to be referred to.
        const auto scopeSlots = store_.strongReferences(segment, Pid::nestedScopeSlots);
        if (scopeSlots.empty()) return length;
        openScopes_.push_back({scopeSlots, scopeSlots.size() - 1, position});
        const std::size_t before = into.size();
        flatten(scopeSlots.back(), position, scope, into, depth + 1);
        openScopes_.pop_back();
        keepOwnLength(into, before, position, length, scope, "a nested scope", path);
        return length;
    }
    if (cls == Class::scopeReference) return scopeReference(segment, position, scope, into, depth);
    if (store_.classOf(segment) == AAFModel::classID(Class::pulldown)) {
        // A change between film and video rates leaves the sound's samples as they
        // are: its input plays at its own rate over the same time.
        const auto input = store_.strongReference(segment, Pid::pulldownInputSegment);
        if (const auto ratio = pulldownRatio(segment); ratio && input)
            return mixedRateSequence(*input, scope.rate * *ratio, position, length, scope, into, depth + 1);
    }
    if (cls == Class::filler || cls == Class::timecode || cls == Class::commentMarker || cls == Class::descriptiveMarker)
        return length;
    // The model's other segments by what they are; any other by the name the
    // file's meta-dictionary gives its class, else by its number.
    static const std::map<std::uint8_t, const char*> modelSegments = {
        {0x04, "an edge code (film edge numbers, which hold no sound)"},
        {0x06, "an event"},
        {0x07, "a GPI trigger (a signal to other equipment)"},
        {0x0C, "a pulldown (a change between film and video rates), with the clip it holds,"},
        {0x12, "a text clip"},
        {0x13, "an HTML clip"},
        {0x15, "a timecode stream"},
        {0x16, "a timecode stream"},
    };
    const AAFAUID& classID = store_.classOf(segment);
    const auto model = classID == AAFModel::classID(classID[7]) ? modelSegments.find(classID[7]) : modelSegments.end();
    const auto named = classNames_.find(classID);
    std::string what = cls == Class::selector         ? "a selector"
                       : cls == Class::essenceGroup   ? "an essence group"
                       : cls == Class::nestedScope    ? "a nested scope"
                       : cls == Class::scopeReference ? "a scope reference"
                       : model != modelSegments.end() ? model->second
                       : named != classNames_.end()   ? "an object of the file's own class " + named->second + " (" + aafAUIDText(classID) + ")"
                                                      : "an object of class " + aafAUIDText(classID);
    unsupported("unsupported-segment", what + " is read as silence", path, true);
    return length;
}

std::optional<AAFAutomationEnvelope> AAFCompositionReader::parameterEnvelope(Object parameter, double& constant,
                                                                             bool& isConstant) {
    const auto cls = knownClass(parameter);
    if (cls == Class::constantValue) {
        const auto* value = store_.property(parameter, Pid::constantValue);
        auto number = value ? indirectNumber(value->value) : std::nullopt;
        if (!number) return std::nullopt;
        constant = *number;
        isConstant = true;
        return std::nullopt;
    }
    if (cls != Class::varyingValue) return std::nullopt;
    AAFAutomationEnvelope envelope;
    envelope.interpolation = curveOf(keyAUID(store_.weakReferenceKey(parameter, Pid::varyingInterpolation)));
    const auto points = store_.strongReferences(parameter, Pid::varyingPoints);
    if (points.size() > controlPointLimit) throw AAFReadError("too many control points");
    for (Object point : points) {
        auto time = store_.rational(point, Pid::controlPointTime);
        const auto* value = store_.property(point, Pid::controlPointValue);
        auto number = value ? indirectNumber(value->value) : std::nullopt;
        if (!time || time->second == 0 || !number) return std::nullopt;
        envelope.points.push_back(AAFAutomationPoint{AAFRational(time->first, time->second), *number});
    }
    isConstant = false;
    // The order points are stored in carries no meaning: they are read in time order.
    // Point times are fractions of the effect's length: a line that starts before
    // the effect or ends after it plays the piece of it over the effect.
    envelope = envelope.sortedByTime().restrictedToOwnerRange();
    // A flat curve is its one value (a workstation writes clip gain so).
    const bool flat = !envelope.points.empty() &&
                      std::all_of(envelope.points.begin(), envelope.points.end(),
                                  [&](const auto& point) { return point.value == envelope.points.front().value; });
    if (flat && envelope.points.size() > 1) {
        constant = envelope.points.front().value;
        isConstant = true;
        return std::nullopt;
    }
    return envelope;
}

std::int64_t AAFCompositionReader::operationGroup(Object group, std::int64_t position, const Scope& scope,
                                                  std::vector<Placed>& into, int depth) {
    const std::string path = store_.file().pathOf(group);
    const std::int64_t length = lengthOf(group);
    const AAFAUID operation = definitionOf(group, Pid::operationDefinition);
    const auto inputs = store_.strongReferences(group, Pid::operationInputs);
    if (inputs.empty()) {
        // A gain or pan of nothing is silence, as read; an effect that makes sound of its own is not.
        const bool shapesInput = operation == Definition::monoAudioGain || operation == Definition::stereoAudioGain ||
                                 operation == Definition::monoAudioPan;
        unsupported("operation-without-input",
                    shapesInput ? "a gain or pan without input plays silence, as it does in the editor"
                                : "an effect without input is read as silence",
                    path, !shapesInput);
        return length;
    }
    const std::size_t before = into.size();
    // An effect over the track's whole sequence (or over such an effect) is
    // the track's own; over a clip, the clip's.
    const bool trackLevel = depth == trackEffectDepth_ && [&] {
        Object input = inputs.front();
        for (int nested = 0; nested < depthLimit && knownClass(input) == Class::operationGroup; ++nested) {
            const auto inner = store_.strongReferences(input, Pid::operationInputs);
            if (inner.empty()) return false;
            input = inner.front();
        }
        return knownClass(input) == Class::sequence;
    }();
    // Editors combine the mono tracks of a multichannel source with an effect of their own.
    if (unicode::lowercased(definitionName(operation)) == "audio channel combiner") {
        channelCombiner(group, inputs, position, length, scope, into, depth);
        return length;
    }
    // An input of another edit rate plays the group's length (the picture editor's "Audio Warp").
    const auto inner = knownClass(inputs.front()) == Class::sequence ? mixedRate(inputs.front()) : std::nullopt;
    if (trackLevel) trackEffectDepth_ = depth + 1;
    if (inner && *inner != scope.rate) mixedRateSequence(inputs.front(), *inner, position, length, scope, into, depth + 1);
    else flatten(inputs.front(), position, scope, into, depth + 1);
    if (trackLevel) trackEffectDepth_ = depth;
    if (inner && unicode::lowercased(definitionName(operation)) == "audio warp") return length;
    if (isTimeWarp(operation)) {
        speedChange(group, AAFRational(lengthOf(inputs.front())) / (inner ? *inner : scope.rate), position, length, scope, into,
                    before);
        return length;
    }
    // An effect occupies its own length, whatever its input's.
    keepOwnLength(into, before, position, length, scope, "an effect", path);
    if (inputs.size() > 1)
        unsupported("effect-inputs", "only the first input of an effect is read", path, true);
    const bool gain = operation == Definition::monoAudioGain || operation == Definition::stereoAudioGain;
    const bool pan = operation == Definition::monoAudioPan;
    if (!gain && !pan) {
        const std::string name = definitionName(operation);
        unsupported("audio-effect", "the effect " + (name.empty() ? aafAUIDText(operation) : name) + " is not applied",
                    path, true);
        return length;
    }
    applyParameters(group, gain, position, length, scope, into, before, trackLevel);
    return length;
}

void AAFCompositionReader::approximatedCurve(const AAFAutomationInterpolation& curve, const std::string& what,
                                             const std::string& by, const std::string& path) {
    // The model's B-spline fixes neither degree nor knots; other curves are an
    // application's own. Their values between points are not known.
    if (curve.kind() != AAFAutomationInterpolation::Case::unsupported) return;
    const AAFAUID id = aafAUID(curve.identifier().c_str());
    const std::string name = id == Definition::bSplineInterpolation ? "B-spline" : definitionName(id);
    unsupported("curve-interpolation",
                what + " with " + (name.empty() ? "the interpolation " + curve.identifier() : name + " interpolation") +
                    " is approximated by " + by,
                path, true);
}

void AAFCompositionReader::readLevelCurve(AAFAutomationEnvelope& curve, bool gain, const std::string& path) {
    const auto kind = curve.interpolation.kind();
    if (kind != AAFAutomationInterpolation::Case::power && kind != AAFAutomationInterpolation::Case::logarithmic) {
        approximatedCurve(curve.interpolation, gain ? "a gain curve" : "a pan curve", "straight lines between its points", path);
        return;
    }
    // The model names these interpolations and leaves their shape to the applications.
    const std::string named = kind == AAFAutomationInterpolation::Case::power ? "Power" : "Log";
    const std::string what = std::string(gain ? "a gain curve" : "a pan curve") + " with " + named +
                             " interpolation, whose shape between its points the object model leaves open, ";
    // A pan runs from one side to the other: any shape but a straight line would place it
    // otherwise to the left than to the right.
    if (!gain) curve.interpolation = AAFAutomationInterpolation::linear();
    // Each part of a clip that plays the curve reads it: it is told once.
    if (!reportedLevelCurves_.insert(path).second) return;
    if (!gain) {
        unsupported("curve-interpolation", what + "plays straight between its points, alike to the left and to the right", path, false);
        return;
    }
    if (kind == AAFAutomationInterpolation::Case::power) {
        unsupported("curve-interpolation", what + "plays linear in power between its points", path, false);
        return;
    }
    // Silence lies no number of decibels away: a piece from or to it runs straight in level.
    const bool silent = std::any_of(curve.points.begin(), curve.points.end(), [](const auto& p) { return !(p.value > 0); });
    unsupported("curve-interpolation",
                what + "plays linear in decibels between its points" +
                    (silent ? ", and straight in level between a point at silence and the next" : ""),
                path, false);
}

AAFAutomationInterpolation AAFCompositionReader::dissolveCurve(Object transition) {
    // Read once, told once: a nested composition's transition is read by every clip that plays it.
    if (const auto known = dissolveCurves_.find(transition); known != dissolveCurves_.end()) return known->second;
    const auto operation = store_.strongReference(transition, Pid::transitionOperation);
    if (operation && definitionOf(*operation, Pid::operationDefinition) != Definition::monoAudioDissolve)
        unsupported("transition-effect", "a transition other than a dissolve is read as a dissolve",
                    store_.file().pathOf(transition), true);
    return dissolveCurves_.emplace(transition, operation ? transitionCurve(*operation) : AAFAutomationInterpolation())
        .first->second;
}

AAFAutomationInterpolation AAFCompositionReader::transitionCurve(Object operation) {
    // The level's interpolation, or the curve a picture editor names in a parameter of its own.
    AAFAutomationInterpolation curve;
    for (Object parameter : store_.strongReferences(operation, Pid::operationParameters)) {
        const AAFAUID id = definitionOf(parameter, Pid::parameterDefinition);
        if (id == Definition::level && knownClass(parameter) == Class::varyingValue) {
            const AAFAUID interpolation = definitionOf(parameter, Pid::varyingInterpolation);
            if (interpolation != AAFAUID{}) curve = curveOf(interpolation);
            approximatedCurve(curve, "a dissolve's level curve", "a straight line", store_.file().pathOf(parameter));
        } else if (unicode::lowercased(definitionName(id)) == "curve type") {
            const auto* value = store_.property(parameter, Pid::constantValue);
            const auto type = value ? indirectNumber(value->value) : std::nullopt;
            if (type == 1.0) curve = AAFAutomationInterpolation::power();
            else if (type != 0.0)
                unsupported("fade-type", "a transition's curve type is read as linear", store_.file().pathOf(parameter), true);
        }
    }
    return curve;
}

AAFCompositionReader::ParameterKind AAFCompositionReader::parameterKind(Object parameter) const {
    const AAFAUID id = definitionOf(parameter, Pid::parameterDefinition);
    if (id == Definition::amplitude) return ParameterKind::gain;
    if (id == Definition::pan) return ParameterKind::pan;
    // Clip gain as a picture editor writes it, in a parameter of its own.
    const std::string name = unicode::lowercased(definitionName(id));
    if (name == "avidcontrolclipratio" || name == "amplitude" || name == "amplitude multiplier") return ParameterKind::gain;
    if (name == "pan" || name == "pan value") return ParameterKind::pan;
    return ParameterKind::other;
}

void AAFCompositionReader::applyParameters(Object group, bool gainOperation, std::int64_t position,
                                           std::int64_t length, const Scope& scope, std::vector<Placed>& into,
                                           std::size_t before, bool trackLevel) {
    const std::string path = store_.file().pathOf(group);
    for (Object parameter : store_.strongReferences(group, Pid::operationParameters)) {
        const ParameterKind kind = parameterKind(parameter);
        if (kind == ParameterKind::other) {
            const AAFAUID id = definitionOf(parameter, Pid::parameterDefinition);
            std::string name = definitionName(id);
            if (name.empty()) name = aafAUIDText(id);
            const auto atRest = parameterAtRest(parameter, name);
            if (atRest == true) continue;
            if (reportedParameters_.insert(name).second)
                unsupported("effect-parameter", "the effect parameter " + name + " is not read", path, atRest == false);
            continue;
        }
        const bool gain = kind == ParameterKind::gain;
        auto approximated = [&](AAFAutomationEnvelope& curve) { readLevelCurve(curve, gain, path); };
        if (gain != gainOperation) {
            unsupported("effect-parameter", std::string(gain ? "a gain" : "a pan") + " parameter of a " +
                                                (gainOperation ? "gain" : "pan") + " effect is not read",
                        path, true);
            continue;
        }
        double constant = 1;
        bool isConstant = false;
        auto envelope = parameterEnvelope(parameter, constant, isConstant);
        if (!isConstant && !envelope) {
            unsupported(gain ? "varying-gain" : "varying-pan", "an unreadable gain or pan value is not applied", path, true);
            continue;
        }
        if (trackLevel && track_) {
            // An effect over the whole track is the track's own gain or pan.
            auto& automation = gain ? track_->gainAutomation : track_->panAutomation;
            if (isConstant && gain) track_->fixedGain *= constant;
            else if (isConstant) track_->fixedPan = constant;
            else if (automation && gain && track_->gainAutomationOwnerDuration == AAFRational(length) / scope.rate) {
                // A second level over the same span multiplies the first.
                approximated(*envelope);
                multiplyCurve(automation, *envelope, path);
            } else if (automation) {
                unsupported(gain ? "varying-gain" : "varying-pan", "a second automation of a track is not applied", path, true);
            } else {
                approximated(*envelope);
                automation = std::move(envelope);
                (gain ? track_->gainAutomationOwnerDuration : track_->panAutomationOwnerDuration) = AAFRational(length) / scope.rate;
            }
            continue;
        }
        if (isConstant) {
            for (std::size_t i = before; i < into.size(); ++i) {
                if (gain) into[i].event.fixedClipGain *= constant;
                else into[i].event.fixedClipPan = constant;
            }
            continue;
        }
        // Automation belongs to the clips the effect covers (their channels, the parts
        // of a clip cut at a nested composition's clips): each plays the piece over it,
        // a gain composed with the gain curves the clip plays inside.
        const AAFRational from = AAFRational(position) / scope.rate, span = AAFRational(length) / scope.rate;
        bool covered = into.size() > before && span > AAFRational::zero;
        for (std::size_t i = before; i < into.size(); ++i) {
            const auto& event = into[i].event;
            covered = covered && event.timelineStart >= from && event.timelineStart + event.duration <= from + span &&
                      (gain || !event.clipPanAutomation);
        }
        if (covered) {
            approximated(*envelope);
            for (std::size_t i = before; i < into.size(); ++i) {
                auto& event = into[i].event;
                const AAFRational start = event.timelineStart - from;
                auto piece = AAFEnvelopePieces::window(*envelope, start / span, (start + event.duration) / span);
                if (gain) into[i].levels.push_back(std::move(piece));
                else event.clipPanAutomation = std::move(piece);
            }
        } else if (into.size() > before) {
            unsupported(gain ? "varying-gain" : "varying-pan",
                        std::string(gain ? "gain" : "pan") + " automation over anything but one whole clip is not applied",
                        path, true);
        }
    }
}

void AAFCompositionReader::channelCombiner(Object group, const std::vector<Object>& inputs, std::int64_t position,
                                           std::int64_t length, const Scope& scope, std::vector<Placed>& into,
                                           int depth) {
    const std::string path = store_.file().pathOf(group);
    if (inputs.size() == 1) {
        flatten(inputs.front(), position, scope, into, depth + 1);
        return;
    }
    std::vector<std::vector<Placed>> channels(inputs.size());
    bool whole = true;
    const bool outer = combining_;
    combining_ = true;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        flatten(inputs[i], position, scope, channels[i], depth + 1);
        whole = whole && channels[i].size() == 1 && channels[i].front().startUnits == position;
    }
    combining_ = outer;
    if (!whole || inputs.size() > 64) {
        unsupported("channel-combiner", "a multichannel clip whose channels are edited apart is read as mono clips", path, true);
        for (auto& channel : channels)
            for (auto& placed : channel) into.push_back(std::move(placed));
        return;
    }
    const auto count = static_cast<std::int64_t>(inputs.size());
    const std::string id = "aaf-group-" + std::to_string(++groupCount_);
    const std::string& firstEssence = channels.front().front().event.essenceID;
    const bool sameWideSource =
        std::all_of(channels.begin(), channels.end(),
                    [&](const auto& c) { return c.front().event.essenceID == firstEssence && !c.front().event.sourceChannel; }) &&
        std::any_of(timeline_.essences.begin(), timeline_.essences.end(),
                    [&](const auto& e) { return e.id == firstEssence && e.channelCount == count; });
    std::vector<const Placed*> members;
    for (const auto& channel : channels) members.push_back(&channel.front());
    const auto roles = channelRoles(members, !sameWideSource, path);
    for (std::int64_t i = 0; i < count; ++i) {
        Placed placed = std::move(channels[static_cast<std::size_t>(i)].front());
        // The group's length holds, even where an input's own clip says otherwise.
        placed.lengthUnits = length;
        placed.event.duration = AAFRational(length) / scope.rate;
        placed.event.channelRole = roles[static_cast<std::size_t>(i)];
        placed.event.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{id, i, count};
        // Inputs that all play one source of as many channels, naming none, are its channels in order.
        if (!placed.event.sourceChannel && sameWideSource) placed.event.sourceChannel = i;
        into.push_back(std::move(placed));
    }
}

void AAFCompositionReader::groupChannelsAcrossTracks() {
    // Editors also lay a multichannel source (2 to 8 channels) over as many mono
    // tracks, a channel each; the clips played together are one clip of that
    // source and fold down as one. Our own export lays each channel out as the
    // render heard it, folded already (its side, its gain): it keeps its role and
    // plays as it lies, folded no more.
    std::map<std::string, std::int64_t> wideEssences;
    for (const auto& essence : timeline_.essences)
        if (essence.channelCount >= 2 && essence.channelCount <= 8) wideEssences.emplace(essence.id, essence.channelCount);
    if (wideEssences.empty()) return;
    using Key = std::tuple<std::string, AAFRational, AAFRational, std::int64_t>;
    std::map<Key, std::vector<AAFClipEvent*>> together;
    for (auto& event : timeline_.events)
        if (!event.nativeChannelGroup && event.sourceChannel && wideEssences.contains(event.essenceID))
            together[Key{event.essenceID, event.timelineStart, event.duration, event.sourceStartSample}].push_back(&event);
    for (auto& [key, members] : together) {
        const std::int64_t count = wideEssences.at(std::get<0>(key));
        if (static_cast<std::int64_t>(members.size()) != count) continue;
        std::set<std::int64_t> channels;
        std::set<std::string> tracks;
        for (const AAFClipEvent* member : members) {
            channels.insert(*member->sourceChannel);
            tracks.insert(member->trackID);
        }
        // Each channel once, each on its own track; anything else stays as it was laid.
        if (static_cast<std::int64_t>(channels.size()) != count || *channels.begin() != 0 || *channels.rbegin() != count - 1 ||
            static_cast<std::int64_t>(tracks.size()) != count)
            continue;
        const std::string id = "aaf-group-" + std::to_string(++groupCount_);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return *a->sourceChannel < *b->sourceChannel; });
        std::vector<std::vector<std::string>> slotNames;
        for (const AAFClipEvent* member : members) {
            const auto names = eventSlotNames_.find(member->id);
            slotNames.push_back(names == eventSlotNames_.end() ? std::vector<std::string>{} : names->second);
        }
        const auto roles = channelRoles(std::vector<const AAFClipEvent*>(members.begin(), members.end()), false,
                                        members.front()->trackID, slotNames);
        for (AAFClipEvent* member : members) {
            const auto channel = *member->sourceChannel;
            if (!member->exportSourceEventIDs) member->nativeChannelGroup = AAFClipEvent::NativeChannelGroup{id, channel, count};
            if (member->channelRole == AAFChannelRole::mono || member->channelRole == AAFChannelRole::unknown)
                member->channelRole = roles[static_cast<std::size_t>(channel)];
        }
    }
}

void AAFCompositionReader::unknownRoleNotices() {
    // A channel of a multichannel clip whose role is not known cannot be folded
    // by it: it plays where its track's pan puts it, and the user is told once a clip.
    // A clip none of whose channels has a role has been reported as such already.
    auto unknown = [](const AAFClipEvent& e) { return e.channelRole == AAFChannelRole::unknown || e.channelRole == AAFChannelRole::mono; };
    std::map<std::string, std::int64_t> known;
    for (const auto& event : timeline_.events)
        if (event.nativeChannelGroup && !unknown(event)) ++known[event.nativeChannelGroup->id];
    std::set<std::string> reported;
    for (const auto& event : timeline_.events) {
        const auto& group = event.nativeChannelGroup;
        if (!group || group->count < 3 || group->count > 8 || !unknown(event) || !known.contains(group->id)) continue;
        if (!reported.insert(group->id).second) continue;
        unsupported("channel-role",
                    "channel " + std::to_string(group->index + 1) + " of the " + std::to_string(group->count) +
                        " channels of \"" + event.clipName.value_or("a clip") +
                        "\" has no role the reader knows; it plays where its track's pan puts it, at full level",
                    event.trackID, false);
    }
}

std::optional<AAFCompositionReader::PlayedBy> AAFCompositionReader::playedBy(Object mob, Object clip, const AAFRational& start,
                                                                             const AAFRational& span) {
    const auto slot = slotWithID(mob, store_.integer(clip, Pid::sourceMobSlotID).value_or(-1));
    const auto rate = slot ? positiveRate(store_.rational(*slot, Pid::timelineSlotEditRate)) : std::nullopt;
    auto segment = slot ? store_.strongReference(*slot, Pid::slotSegment) : std::nullopt;
    if (!rate || !segment) return std::nullopt;
    const AAFRational place = (start + AAFRational(store_.integer(*slot, Pid::timelineSlotOrigin).value_or(0)) / *rate) * *rate;
    return PlayedBy{*segment, *rate, place, place + span * *rate};
}

AAFCompositionReader::Counted AAFCompositionReader::partsAtLeast(Object clip, const AAFRational& start,
                                                                   const AAFRational& span, int hop) {
    // Each component of a referenced track's sequence that a clip spans is a part
    // of its own, and so on down: counted, never expanded. Whatever the count is
    // unsure of (other rates, unordered sequences) counts as one part, without points.
    const auto id = store_.mobID(clip, Pid::sourceID);
    const auto mob = id && hop < sourceHopLimit ? mobsByID_.find(*id) : mobsByID_.end();
    if (mob != mobsByID_.end() && knownClass(mob->second) == Class::sourceMob) {
        // Media plays as one part, where it is sound.
        const auto descriptor = soundDescriptor(mob->second, store_.integer(clip, Pid::sourceMobSlotID).value_or(-1));
        const auto cls = descriptor ? knownClass(*descriptor) : std::nullopt;
        return {1, 0, cls == Class::wavDescriptor || cls == Class::aifcDescriptor || cls == Class::pcmDescriptor ||
                          cls == Class::soundDescriptor};
    }
    // A mob already on the way down is a cycle, which the expansion stops at.
    if (mob == mobsByID_.end() || std::count(countingPath_.begin(), countingPath_.end(), mob->second)) return {1, 0};
    countingPath_.push_back(mob->second);
    struct Leave {
        std::vector<Object>& path;
        ~Leave() { path.pop_back(); }
    } leave{countingPath_};
    const auto played = playedBy(mob->second, clip, start, span);
    if (!played) return {1, 0};
    const Object segment = played->segment;
    const AAFRational rate = played->rate, place = played->place, end = played->end;
    const auto cls = knownClass(segment);
    if (cls == Class::sourceClip || cls == Class::operationGroup) return chainParts(segment, place, end - place, rate, hop + 1);
    if (cls != Class::sequence || mixedRate(segment)) return {1, 0};
    const SequenceIndex& index = sequenceIndex(segment);
    if (!index.ordered) return {1, 0};
    const auto first = std::upper_bound(index.ends.begin(), index.ends.end(), place,
                                        [](const AAFRational& p, std::int64_t e) { return p < AAFRational(e); });
    Counted counted;
    counted.gapless = index.placesKnown;
    AAFRational reached = place;  // where the parts so far end
    for (auto i = static_cast<std::size_t>(first - index.ends.begin());
         i < index.components.size() && AAFRational(index.starts[i]) < end && counted.parts <= eventLimit; ++i) {
        // Where the next component overlaps this one (a dissolve), the parts there are counted
        // once, as this one's: sides of dissolves inside dissolves that reach one place are one.
        const std::int64_t until = i + 1 < index.components.size() ? std::min(index.ends[i], index.starts[i + 1]) : index.ends[i];
        const AAFRational from = std::max(place, AAFRational(index.starts[i])), to = std::min(end, AAFRational(until));
        if (until < index.ends[i] && AAFRational(until) < end) counted.gapless = false;
        if (from >= to) continue;
        if (from > reached) counted.gapless = false;
        reached = to;
        const Object component = index.components[i];
        Counted part;
        if (from == AAFRational(index.starts[i]) && to == AAFRational(index.ends[i])) {
            // A component played whole counts the same for every clip that does.
            auto known = wholeParts_.find(component);
            if (known == wholeParts_.end())
                known = wholeParts_.emplace(component, chainParts(component, AAFRational::zero, to - from, rate, hop + 1)).first;
            part = known->second;
        } else {
            part = chainParts(component, from - AAFRational(index.starts[i]), to - from, rate, hop + 1);
        }
        counted.parts += part.parts;
        counted.points += part.points;
        counted.gapless = counted.gapless && part.gapless;
    }
    counted.gapless = counted.gapless && reached >= end;
    counted.parts = std::max<std::uint64_t>(counted.parts, 1);
    return counted;
}

AAFCompositionReader::Counted AAFCompositionReader::chainParts(Object component, const AAFRational& from,
                                                                 const AAFRational& length, const AAFRational& rate, int hop) {
    // An effect plays its input, as the expansion follows it; a gain's or pan's line leaves
    // the piece over each part it plays in that part's curve.
    std::vector<Object> groups;
    component = belowEffects(component, groups);
    if (knownClass(component) != Class::sourceClip) return {1, 0};
    const AAFRational start = (AAFRational(store_.integer(component, Pid::startTime).value_or(0)) + from) / rate;
    Counted counted = partsAtLeast(component, start, length / rate, hop);
    // Other effects may play their input elsewhere than its place (a speed change), or not at all.
    for (Object group : groups)
        counted.gapless = counted.gapless && (gainEffect(group) || panEffect(group));
    const auto id = store_.mobID(component, Pid::sourceID);
    const auto mob = id ? mobsByID_.find(*id) : mobsByID_.end();
    if (mob == mobsByID_.end() || !leadsToSound(component)) return counted;
    // The piece of each line the clip plays, as places in its effect.
    auto piece = [&](Object group, const Line& line) {
        const AAFRational whole(lengthOf(group));
        return whole > AAFRational::zero ? line.within(from / whole, (from + length) / whole) : std::pair<std::size_t, std::size_t>{};
    };
    if (knownClass(mob->second) != Class::compositionMob) {
        // One clip of media, one curve of each kind: its gain curve is the product of the
        // gains, which keeps the times of each; its pan the innermost pan's.
        std::uint64_t gain = 0, pan = 0;
        for (Object group : groups) {
            if (panEffect(group)) pan = 0;
            for (const Line& line : linesOf(group)) {
                const auto [first, last] = piece(group, line);
                if (line.gain) gain = std::max<std::uint64_t>(gain, last - first);
                else pan = last - first;
            }
        }
        counted.points += gain + pan;
        return counted;
    }
    // A gain over a clip of a nest plays over every part the nest plays there. Where the
    // parts meet end to end, each of its times but the ones where they meet is a point of
    // the part it lies in, beside the part's own.
    if (!counted.gapless) return counted;
    std::uint64_t added = 0;
    for (Object group : groups)
        for (const Line& line : linesOf(group)) {
            if (!line.gain) continue;
            const auto [first, last] = piece(group, line);
            if (first == last) continue;
            const AAFRational whole(lengthOf(group));
            std::vector<AAFRational> times;
            times.reserve(last - first);
            for (std::size_t k = first; k < last; ++k) times.push_back((line.times[k] * whole - from) / rate);
            added = std::max(added, linesOverParts(component, start, length / rate, hop, times));
        }
    counted.points += added;
    return counted;
}

std::uint64_t AAFCompositionReader::linesOverParts(Object clip, const AAFRational& start, const AAFRational& span, int hop,
                                                   const std::vector<AAFRational>& times) {
    const auto id = store_.mobID(clip, Pid::sourceID);
    const auto mob = id && hop < sourceHopLimit ? mobsByID_.find(*id) : mobsByID_.end();
    const auto played = mob != mobsByID_.end() ? playedBy(mob->second, clip, start, span) : std::nullopt;
    if (!played) return 0;
    const Object segment = played->segment;
    const AAFRational rate = played->rate, place = played->place, end = played->end;
    auto at = [&](const AAFRational& time) { return place + time * rate; };
    // What the times from `k` for `count` add in a component the nest plays from `begin` to
    // `finish` (its units), over the part of it the clip plays.
    auto added = [&](Object component, const AAFRational& begin, const AAFRational& finish, std::size_t k, std::size_t count) {
        const AAFRational from = std::max(place, begin), to = std::min(end, finish);
        std::uint64_t inside = 0;
        for (std::size_t t = k; t < k + count; ++t) inside += at(times[t]) > from && at(times[t]) < to;
        if (!inside) return std::uint64_t{0};
        std::vector<Object> groups;
        const Object media = belowEffects(component, groups);
        const auto id = knownClass(media) == Class::sourceClip ? store_.mobID(media, Pid::sourceID) : std::nullopt;
        const auto mob = id ? mobsByID_.find(*id) : mobsByID_.end();
        if (mob == mobsByID_.end()) return std::uint64_t{0};
        if (knownClass(mob->second) == Class::compositionMob) {
            // A clip of a nest: its parts meet where they meet, at most one place fewer than they are.
            const Counted part = chainParts(component, from - begin, to - from, rate, hop + 1);
            const std::uint64_t lands = inside > part.parts - 1 ? inside - (part.parts - 1) : 0;
            return part.gapless && lands > part.points ? lands - part.points : 0;
        }
        // A clip of media: one event, whose curve keeps the times of the gain of the most
        // points it plays and adds those of this line it lacks.
        const Line* best = nullptr;
        AAFRational whole = AAFRational::one;
        std::pair<std::size_t, std::size_t> piece{};
        for (Object group : groups)
            for (const Line& line : linesOf(group)) {
                const AAFRational length(lengthOf(group));
                if (!line.gain || !(length > AAFRational::zero)) continue;
                const auto mine = line.within((from - begin) / length, (to - begin) / length);
                if (!best || mine.second - mine.first > piece.second - piece.first) best = &line, whole = length, piece = mine;
            }
        std::uint64_t lacking = 0;
        for (std::size_t t = k; t < k + count; ++t) {
            const AAFRational x = at(times[t]);
            if (!(x > from && x < to)) continue;
            lacking += !best || !std::binary_search(best->times.begin() + static_cast<std::ptrdiff_t>(piece.first),
                                                    best->times.begin() + static_cast<std::ptrdiff_t>(piece.second),
                                                    (x - begin) / whole);
        }
        return lacking;
    };
    const auto cls = knownClass(segment);
    if (cls == Class::sourceClip || cls == Class::operationGroup)
        return added(segment, AAFRational::zero, AAFRational(lengthOf(segment)), 0, times.size());
    if (cls != Class::sequence) return 0;
    const SequenceIndex& index = sequenceIndex(segment);
    if (!index.ordered || !index.placesKnown) return 0;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < times.size();) {
        // The component the time lies in, and the times that lie in it with it.
        const auto i = static_cast<std::size_t>(std::upper_bound(index.ends.begin(), index.ends.end(), at(times[k]),
                                                                 [](const AAFRational& p, std::int64_t e) { return p < AAFRational(e); }) -
                                                index.ends.begin());
        if (i >= index.components.size()) break;
        std::size_t next = k + 1;
        while (next < times.size() && at(times[next]) < AAFRational(index.ends[i])) ++next;
        total += added(index.components[i], AAFRational(index.starts[i]), AAFRational(index.ends[i]), k, next - k);
        k = next;
    }
    return total;
}

Object AAFCompositionReader::belowEffects(Object component, std::vector<Object>& groups) {
    for (int nested = 0; knownClass(component) == Class::operationGroup && nested < depthLimit; ++nested) {
        const auto inputs = store_.strongReferences(component, Pid::operationInputs);
        if (inputs.empty()) break;
        groups.push_back(component);
        component = inputs.front();
    }
    return component;
}

bool AAFCompositionReader::gainEffect(Object group) {
    const AAFAUID operation = definitionOf(group, Pid::operationDefinition);
    return operation == Definition::monoAudioGain || operation == Definition::stereoAudioGain;
}

bool AAFCompositionReader::panEffect(Object group) { return definitionOf(group, Pid::operationDefinition) == Definition::monoAudioPan; }

std::pair<std::size_t, std::size_t> AAFCompositionReader::Line::within(const AAFRational& from, const AAFRational& to) const {
    const auto first = std::upper_bound(times.begin(), times.end(), from);
    const auto last = std::lower_bound(first, times.end(), to);
    return {static_cast<std::size_t>(first - times.begin()), static_cast<std::size_t>(last - times.begin())};
}

const std::vector<AAFCompositionReader::Line>& AAFCompositionReader::linesOf(Object group) {
    auto known = lineTimes_.find(group);
    if (known != lineTimes_.end()) return known->second;
    std::vector<Line> lines;
    // A gain's line is multiplied into every curve that plays it; a pan's placed on the
    // clip it plays, with no pan inside it to give way to; other effects answer no line.
    const bool gain = gainEffect(group), pan = panEffect(group);
    if (gain || pan)
        for (Object parameter : store_.strongReferences(group, Pid::operationParameters)) {
            if (parameterKind(parameter) != (gain ? ParameterKind::gain : ParameterKind::pan) ||
                knownClass(parameter) != Class::varyingValue ||
                store_.strongReferences(parameter, Pid::varyingPoints).size() > controlPointLimit)
                continue;
            double constant = 1;
            bool isConstant = false;
            const auto envelope = parameterEnvelope(parameter, constant, isConstant);
            if (!envelope || isConstant) continue;
            // Its points are in time order. A product keeps a gain's times only where the gain
            // changes: a line flat over a part gives way to another there.
            const auto& points = envelope->points;
            Line line{gain, {}};
            for (std::size_t a = 0; a < points.size();) {
                std::size_t b = a;
                while (b < points.size() && points[b].timelineOffset == points[a].timelineOffset) ++b;
                const AAFRational time = points[a].timelineOffset;
                bool moves = !gain;
                for (std::size_t k = a > 0 ? a - 1 : a; !moves && k < std::min(b + 1, points.size()); ++k)
                    moves = points[k].value != points[a].value;
                if (moves && time > AAFRational::zero && time < AAFRational::one) line.times.push_back(time);
                a = b;
            }
            if (!line.times.empty()) lines.push_back(std::move(line));
        }
    return lineTimes_.emplace(group, std::move(lines)).first->second;
}

std::size_t AAFCompositionReader::eventBytes(Object clip) {
    // Each part is named as the mob the clip plays (an export's clip names itself).
    std::size_t bytes = plainEventBytes_;
    const auto id = store_.mobID(clip, Pid::sourceID);
    const auto mob = id ? mobsByID_.find(*id) : mobsByID_.end();
    if (mob != mobsByID_.end() && !store_.property(clip, Pid::componentUserComments))
        if (const auto name = store_.string(mob->second, Pid::mobName)) bytes += name->size() + std::string(R"("clipName":"",)").size();
    return bytes;
}

std::uint64_t AAFCompositionReader::partsOfSegment(Object segment, const AAFRational& rate, int depth) {
    // The clips a track plays, through sequences, effects and selectors; the
    // contents of a sequence at a rate of its own are left to the expansion's own count.
    if (depth > depthLimit || ++visits_ > visitLimit) return 0;
    const auto cls = knownClass(segment);
    std::uint64_t parts = 0;
    if (cls == Class::sourceClip) {
        const auto id = store_.mobID(segment, Pid::sourceID);
        if (!id || *id == AAFMobID{}) return 0;
        const Counted counted = partsAtLeast(segment, AAFRational(store_.integer(segment, Pid::startTime).value_or(0)) / rate,
                                             AAFRational(lengthOf(segment)) / rate, 0);
        parts = counted.parts;
        surelyBytes_ += parts * eventBytes(segment) + counted.points * plainPointBytes_;
        surelyPoints_ += counted.points;
        return parts;
    }
    // Counted through the segments a track plays, as the clips are found (an essence
    // group's choice, which the reading makes by media, and the contents of a sequence or
    // pulldown at a rate of their own are left to the expansion's own count).
    if ((cls == Class::sequence && mixedRate(segment)) || cls == Class::essenceGroup ||
        store_.classOf(segment) == AAFModel::classID(Class::pulldown))
        return 0;
    if (cls == Class::operationGroup) {
        // Effects over a clip leave their lines in the clip's parts; a track's own answers
        // its line once, and is not counted.
        std::vector<Object> groups;
        const Object clip = belowEffects(segment, groups);
        if (knownClass(clip) == Class::sourceClip) {
            const auto id = store_.mobID(clip, Pid::sourceID);
            if (!id || *id == AAFMobID{}) return 0;
            const Counted counted = chainParts(segment, AAFRational::zero, AAFRational(lengthOf(segment)), rate, 0);
            surelyBytes_ += counted.parts * eventBytes(clip) + counted.points * plainPointBytes_;
            surelyPoints_ += counted.points;
            return counted.parts;
        }
    }
    for (Object played : playedSegments(segment))
        if ((parts += partsOfSegment(played, rate, depth + 1)) > eventLimit) break;
    return parts;
}

void AAFCompositionReader::sourceClip(Object clip, std::int64_t position, std::int64_t length, const Scope& scope,
                                      std::vector<Placed>& into) {
    auto id = store_.mobID(clip, Pid::sourceID);
    if (!id || *id == AAFMobID{}) return;  // a clip of nothing is silence
    // A clip cut across nested clips is refused before it is expanded where it
    // surely would not fit: the count is cheap, the expansion is not.
    const std::uint64_t parts =
        partsAtLeast(clip, AAFRational(store_.integer(clip, Pid::startTime).value_or(0)) / scope.rate,
                     AAFRational(length) / scope.rate, 0)
            .parts;
    if (parts > 1 && spent_ + parts > eventLimit) spend(parts);
    const ClipSide whole{*id, store_.integer(clip, Pid::sourceMobSlotID).value_or(-1),
                         store_.integer(clip, Pid::startTime).value_or(0), AAFChannelRole::mono};
    // A clip over several clips of a nested composition plays each in turn: it is
    // cut where they meet, each part read on its own. A part is read again when it
    // turns out to reach past its inner clip, and says nothing twice.
    auto& notices = timeline_.unsupportedFeatures;
    // Inner clips meet where they meet, between two of the clip's units too: a part
    // starts and ends there exactly, read from the unit it starts in.
    const AAFRational whole_length(length);
    std::vector<std::size_t> open;  // the events of the part before, which the next may play on
    for (AAFRational done = AAFRational::zero; done < whole_length;) {
        const std::int64_t unit = floorUnits(done);
        ClipSide first = whole;
        first.start += unit;
        first.lead = done - AAFRational(unit);
        AAFRational part = whole_length - done;
        std::vector<Placed> placed;
        const std::size_t before = notices.size();
        for (int reading = 0; reading < depthLimit; ++reading) {
            placed.clear();
            // A part lies in the same nested dissolves from its start to its end: read again
            // up to where the first reading found it leaves one, or meets another.
            nestedSplit_.reset();
            first.span = part;
            sourceClipPart(clip, first, position + unit, ceilUnits(first.lead + part), scope, placed);
            const std::optional<AAFRational> split = nestedSplit_;
            if (!split || *split <= AAFRational::zero || *split >= part) break;
            part = *split;
        }
        nestedSplit_.reset();
        nestedChoices_.clear();
        const AAFRational next = done + part;
        for (std::size_t i = before + 1; i < notices.size();) {
            const auto same = [&](const AAFUnsupportedFeature& n) {
                return n.id == notices[i].id && n.description == notices[i].description && n.objectPath == notices[i].objectPath;
            };
            if (std::any_of(notices.begin() + static_cast<std::ptrdiff_t>(before), notices.begin() + static_cast<std::ptrdiff_t>(i), same))
                notices.erase(notices.begin() + static_cast<std::ptrdiff_t>(i));
            else ++i;
        }
        // A part that plays nothing has still been read.
        spend(std::max<std::uint64_t>(placed.size(), 1));
        if (part != whole_length)
            for (auto& p : placed)
                p.wholeClip = std::pair{AAFRational(position) / scope.rate, AAFRational(position + length) / scope.rate};
        // What plays on from the part before, the same media at the same level, is one event:
        // the cuts a reading needs are no edits of the project's.
        std::vector<std::size_t> ending;
        for (auto& p : placed) {
            const auto on = std::find_if(open.begin(), open.end(), [&](std::size_t i) { return playsOn(into[i], p); });
            if (on != open.end()) {
                joinPart(into[*on], std::move(p), scope.rate);
                ending.push_back(*on);
                open.erase(on);
            } else {
                ending.push_back(into.size());
                into.push_back(std::move(p));
            }
        }
        open = std::move(ending);
        done = next;
        advance(position + floorUnits(done));
    }
}

bool AAFCompositionReader::playsOn(const Placed& a, const Placed& b) const {
    const AAFClipEvent &x = a.event, &y = b.event;
    if (x.trackID != y.trackID || x.essenceID != y.essenceID || x.sourceChannel != y.sourceChannel ||
        x.channelRole != y.channelRole || x.clipMuted != y.clipMuted || x.fixedClipGain != y.fixedClipGain ||
        x.fixedClipPan != y.fixedClipPan || x.clipPanAutomation || y.clipPanAutomation || x.nativeChannelGroup ||
        y.nativeChannelGroup || x.exportSourceEventIDs || y.exportSourceEventIDs || x.fadeIn != y.fadeIn ||
        x.fadeOut != y.fadeOut || a.wholeClip != b.wholeClip || x.timelineStart + x.duration != y.timelineStart)
        return false;
    if (a.path != b.path || a.binLevel.has_value() != b.binLevel.has_value() ||
        (a.binLevel && a.binLevel->gain != b.binLevel->gain))
        return false;
    // The media plays on from where it stopped, to the sample.
    const auto essence = std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                      [&](const auto& e) { return e.id == x.essenceID; });
    if (essence == timeline_.essences.end()) return false;
    const AAFRational gap = AAFRational(y.sourceStartSample - x.sourceStartSample) - x.duration * essence->sampleRate;
    if (gap >= AAFRational::one || gap <= AAFRational(-1)) return false;
    // At the level it stopped at, the dissolves and fades it lies in too: curve by curve, of
    // kinds that run on into each other.
    const auto p = levelCurves(a), q = levelCurves(b);
    double end = 1, start = 1;
    for (std::size_t i = 0; i < std::max(p.size(), q.size()); ++i) {
        const AAFAutomationEnvelope* before = i < p.size() ? p[i] : nullptr;
        const AAFAutomationEnvelope* after = i < q.size() ? q[i] : nullptr;
        if (before && after && before->interpolation != after->interpolation) return false;
        if (before) end *= before->value(1);
        if (after) start *= after->value(0);
    }
    const AAFRational at = y.timelineStart;
    auto sides = [&](const std::vector<Dissolve>& dissolves) {
        double gain = 1;
        for (const Dissolve& d : dissolves) {
            if (d.to <= d.from) continue;
            const AAFFade fade{d.incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, d.to - d.from, d.curve, {}, {}};
            gain *= AAFEnvelopePieces::ofFade(fade).value(std::clamp(((at - d.from) / (d.to - d.from)).doubleValue(), 0.0, 1.0));
        }
        return gain;
    };
    end *= sides(a.dissolves);
    start *= sides(b.dissolves);
    return std::abs(end - start) <= 1e-12 * std::max(1.0, std::abs(end));
}

std::vector<const AAFAutomationEnvelope*> AAFCompositionReader::levelCurves(const Placed& p) {
    std::vector<const AAFAutomationEnvelope*> curves;
    if (p.event.clipGainAutomation) curves.push_back(&*p.event.clipGainAutomation);
    for (const AAFAutomationEnvelope& level : p.levels) curves.push_back(&level);
    return curves;
}

std::optional<AAFAutomationEnvelope> AAFCompositionReader::dissolvePiece(const Dissolve& dissolve, const AAFRational& start,
                                                                          const AAFRational& end) {
    const AAFRational width = dissolve.to - dissolve.from;
    const AAFRational over = std::max(start, dissolve.from), until = std::min(end, dissolve.to);
    if (width <= AAFRational::zero || until <= over || end <= start) return std::nullopt;
    const AAFFade fade{dissolve.incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, width, dissolve.curve, {}, {}};
    const AAFAutomationEnvelope shape =
        AAFEnvelopePieces::window(AAFEnvelopePieces::ofFade(fade), (over - dissolve.from) / width, (until - dissolve.from) / width);
    return AAFEnvelopePieces::pieceOver(shape, over, until, start, end);
}

void AAFCompositionReader::joinPart(Placed& a, Placed&& b, const AAFRational& rate) {
    AAFClipEvent &x = a.event, &y = b.event;
    const AAFRational length = x.duration + y.duration;
    // A dissolve one part lies in and the other does not, though its time reaches over
    // that one too (a side of it whose level was added into another's), plays over its own
    // part alone: as a curve of that part, not as a dissolve of the joined event.
    auto own = [](Placed& p, const Placed& other) {
        const AAFRational start = p.event.timelineStart, end = start + p.event.duration;
        const AAFRational otherStart = other.event.timelineStart, otherEnd = otherStart + other.event.duration;
        std::vector<AAFAutomationEnvelope> pieces;
        std::erase_if(p.dissolves, [&](const Dissolve& d) {
            if (std::any_of(other.dissolves.begin(), other.dissolves.end(), [&](const Dissolve& o) { return sameDissolve(o, d); }) ||
                d.to <= otherStart || d.from >= otherEnd)
                return false;
            if (auto piece = dissolvePiece(d, start, end)) pieces.push_back(std::move(*piece));
            return true;
        });
        return pieces;
    };
    const std::vector<AAFAutomationEnvelope> firstOwn = own(a, b), secondOwn = own(b, a);
    auto first = levelCurves(a), second = levelCurves(b);
    // Each part's own pieces beside a flat stretch over the other.
    const std::size_t shared = std::max(first.size(), second.size());
    first.resize(shared, nullptr);
    second.resize(shared, nullptr);
    for (const auto& piece : firstOwn) first.push_back(&piece), second.push_back(nullptr);
    for (const auto& piece : secondOwn) first.push_back(nullptr), second.push_back(&piece);
    if (!first.empty()) {
        // Curve by curve, each part's over its share of the whole, a flat one where it has none:
        // the product of the joined curves is the product of each part's.
        const AAFRational share = x.duration / length;
        const auto flat = AAFAutomationEnvelope{AAFAutomationInterpolation::linear(), {{AAFRational::zero, 1}, {AAFRational::one, 1}}};
        std::vector<AAFAutomationEnvelope> joined;
        for (std::size_t i = 0; i < first.size(); ++i) {
            const AAFAutomationEnvelope& before = first[i] ? *first[i] : flat;
            const AAFAutomationEnvelope& after = second[i] ? *second[i] : flat;
            AAFAutomationEnvelope curve{first[i] ? before.interpolation : after.interpolation, {}};
            for (const auto& point : before.points) curve.points.push_back({point.timelineOffset * share, point.value});
            for (const auto& point : after.points) {
                const AAFRational at = share + point.timelineOffset * (AAFRational::one - share);
                if (!curve.points.empty() && curve.points.back().timelineOffset == at && curve.points.back().value == point.value) continue;
                curve.points.push_back({at, point.value});
            }
            joined.push_back(std::move(curve));
        }
        x.clipGainAutomation = std::move(joined.front());
        a.levels.assign(std::make_move_iterator(joined.begin() + 1), std::make_move_iterator(joined.end()));
    }
    a.levelStray = std::max(a.levelStray, b.levelStray);
    x.duration = length;
    a.lengthUnits = ceilUnits((x.timelineStart + x.duration) * rate) - a.startUnits;
    // Each part says which dissolves and fades it lies in: one that both lie in is one.
    for (Dissolve& dissolve : b.dissolves)
        if (std::none_of(a.dissolves.begin(), a.dissolves.end(), [&](const Dissolve& d) { return sameDissolve(d, dissolve); }))
            a.dissolves.push_back(std::move(dissolve));
}

void AAFCompositionReader::sourceClipPart(Object clip, const ClipSide& first, std::int64_t position, std::int64_t length,
                                          const Scope& scope, std::vector<Placed>& into) {
    const auto values = store_.property(clip, Pid::componentUserComments)
                            ? privateValues(clip, Pid::componentUserComments, AAFModel::Private::clip, store_.file().pathOf(clip))
                            : std::nullopt;
    if (values) {
        // An export's clip: one event per channel it plays, with what only exports carry.
        try {
            std::vector<Placed> sides;
            const auto exported = exportSides(*values, first.mob, first.slot, first.start);
            for (ClipSide side : exported) {
                side.lead = first.lead;
                side.span = first.span;
                for (Placed& placed : resolveSide(clip, side, position, length, scope)) {
                    applyExportValues(*values, side, scope.rate, placed.event);
                    sides.push_back(std::move(placed));
                }
            }
            // The channels of one multichannel file the clip plays whole: their roles
            // as the master clip's tracks name them, else the file's order.
            if (exported.size() > 2 && sides.size() == exported.size()) {
                std::vector<const Placed*> members;
                for (const Placed& side : sides) members.push_back(&side);
                const auto roles = channelRoles(members, false, store_.file().pathOf(clip));
                for (std::size_t i = 0; i < sides.size(); ++i) sides[i].event.channelRole = roles[i];
            }
            for (auto& placed : sides) into.push_back(std::move(placed));
            return;
        } catch (const std::exception&) {
            unsupported("export-values", "unreadable export values are ignored", store_.file().pathOf(clip), false);
        }
    }
    // A clip may name the mono tracks it plays as its channels, or its source's channels.
    const auto monoSlots = numberList(clip, Pid::monoSourceSlotIDs);
    const auto named = numberList(clip, Pid::channelIDs);
    if (monoSlots.size() > 1) {
        monoSourceSlots(clip, first, monoSlots, named, position, length, scope, into);
        return;
    }
    ClipSide side = first;
    side.channels = named;
    for (Placed& placed : resolveSide(clip, side, position, length, scope)) {
        const std::vector<std::int64_t> playing = placed.namedChannels;
        // A clip of a multichannel source that names no one channel plays them all: one
        // event per channel, as one clip (a channel combiner's inputs are its channels already).
        const auto essence = std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                          [&](const auto& e) { return e.id == placed.event.essenceID; });
        if (!combining_ && !placed.event.sourceChannel && essence != timeline_.essences.end() && essence->channelCount > 1) {
            std::vector<std::int64_t> channels;
            for (std::int64_t channel : playing) channels.push_back(channel - 1);
            if (channels.empty())
                for (std::int64_t c = 0; c < essence->channelCount; ++c) channels.push_back(c);
            splitChannels(std::move(placed), channels, essence->channelCount, into);
            continue;
        }
        into.push_back(std::move(placed));
    }
}

std::vector<AAFCompositionReader::Placed> AAFCompositionReader::resolveSide(Object clip, const ClipSide& side,
                                                                           std::int64_t position, std::int64_t length,
                                                                           const Scope& scope) {
    // Named once, where a notice needs it.
    std::optional<std::string> namedPath;
    auto clipPath = [&]() -> const std::string& {
        if (!namedPath) namedPath = store_.file().pathOf(clip);
        return *namedPath;
    };
    // Whether a walker goes on down the chain, or ends there (at its media, lost or silent).
    enum class Step { ends, goes };
    auto lose = [&](const std::string& why, std::optional<std::string> subject) {
        AAFUnsupportedFeature feature;
        feature.id = "unresolved-clip";
        feature.severity = AAFUnsupportedFeature::Severity::renderAffecting;
        feature.description = why;
        feature.objectPath = clipPath();
        feature.lossNotice = AAFImportLossNotice{AAFImportLossNotice::Kind::unresolvedClip, std::move(subject)};
        timeline_.unsupportedFeatures.push_back(std::move(feature));
        return Step::ends;
    };
    const AAFRational span = side.span.value_or(AAFRational(length));
    auto channelOfTrack = [&](Object mob, Object slot) -> std::optional<std::int64_t> {
        const auto mobSlots = store_.strongReferences(mob, Pid::mobSlots);
        const auto sound = std::count_if(mobSlots.begin(), mobSlots.end(), [&](Object s) {
            auto segment = store_.strongReference(s, Pid::slotSegment);
            return segment && isSound(*segment);
        });
        if (sound <= 1) return std::nullopt;
        return store_.integer(slot, Pid::slotPhysicalTrack);
    };
    // One way down the chain: where it has come, what it has passed, at what level.
    struct Walker {
        struct Place {
            AAFRational offset;
            // How far the part reaches into each level it plays through, cut where a level's component ends.
            AAFRational reach;
            std::optional<AAFMobID> nextMob;
            std::int64_t nextSlot = 1;
            std::optional<std::string> clipName;
            // ChannelIDs pick channels at every hop, each among what the next plays; a
            // track's number is a channel only where the track stands for one channel of several.
            std::vector<std::int64_t> named;
            std::optional<std::int64_t> trackChannel;
            std::vector<std::string> slotNames;
            std::vector<Object> path;
            NestedLevel nested;
            // A track a nested composition's own mixer mutes, or leaves out for another's solo, plays muted.
            bool silencedInNest = false;
            std::optional<Placed::BinLevel> binLevel;
            std::vector<Object> visited;  // the mobs passed, where a chain that comes back is a cycle
        } place;
        std::vector<Dissolve> dissolves;  // from the part's start, in seconds
    };
    Walker first;
    first.place.offset = (AAFRational(side.start) + side.lead) / scope.rate;
    first.place.reach = span;
    first.place.nextMob = side.mob;
    first.place.nextSlot = side.slot;
    first.place.named = side.channels;
    std::vector<Walker> walkers;
    walkers.push_back(std::move(first));
    std::vector<Placed> ended;
    // A walker a step ends: at its media (an event), or lost, or silent.
    auto arrive = [&](Walker& w) {
        auto& [offset, reach, nextMob, nextSlot, clipName, named, trackChannel, slotNames, path, nested, silencedInNest, binLevel,
               visited] = w.place;
        auto mobID = nextMob;
        if (!mobID) return lose("a source clip without a source", clipName);
        const auto mob = mobsByID_.find(*mobID);
        if (mob == mobsByID_.end()) return lose("the source " + aafMobIDText(*mobID) + " is not in the file", clipName);
        if (std::find(visited.begin(), visited.end(), mob->second) != visited.end())
            return lose("source references form a cycle", clipName);
        visited.push_back(mob->second);
        if (!clipName) clipName = store_.string(mob->second, Pid::mobName);
        auto slot = slotWithID(mob->second, nextSlot);
        if (!slot) return lose("the source " + aafMobIDText(*mobID) + " has no such track", clipName);
        if (auto name = store_.string(*slot, Pid::slotName); name && !name->empty()) slotNames.push_back(std::move(*name));
        if (knownClass(mob->second) != Class::sourceMob && !heardInItsMob(mob->second, *slot)) {
            silencedInNest = true;
            nestedSilenceNotice(mob->second, *slot, scope.trackID);
        }
        auto slotRate = positiveRate(store_.rational(*slot, Pid::timelineSlotEditRate));
        if (!slotRate) return lose("the source track has no usable edit rate", clipName);
        offset = offset + AAFRational(store_.integer(*slot, Pid::timelineSlotOrigin).value_or(0)) / *slotRate;
        if (knownClass(mob->second) == Class::sourceMob) {
            const auto own = store_.strongReference(mob->second, Pid::sourceMobDescriptor);
            const bool several = own && knownClass(*own) == Class::multipleDescriptor;
            auto descriptor = soundDescriptor(mob->second, nextSlot);
            if (several && !descriptor) return lose("the source's descriptors name no sound for its track", clipName);
            const auto descriptorClass = descriptor ? knownClass(*descriptor) : std::nullopt;
            const bool audio = descriptorClass == Class::wavDescriptor || descriptorClass == Class::aifcDescriptor ||
                               descriptorClass == Class::pcmDescriptor || descriptorClass == Class::soundDescriptor;
            if (audio) {
                // Embedded media is read as sound samples: only where the descriptor says they are.
                const bool pcm = !several && store_.classOf(*descriptor) == AAFModel::classID(*descriptorClass);
                const auto mobID = store_.mobID(mob->second, Pid::mobID);
                if (!pcm && mobID && essenceData_.contains(aafMobIDText(*mobID)))
                    return lose("embedded media of class " + aafAUIDText(store_.classOf(*descriptor)) + " is not read", clipName);
                auto essenceID = essenceFor(mob->second, *descriptor);
                if (!essenceID) return lose("the source media has no usable sample rate", clipName);
                const auto& essence = *std::find_if(timeline_.essences.begin(), timeline_.essences.end(),
                                                    [&](const auto& e) { return e.id == *essenceID; });
                Placed placed;
                placed.startUnits = position;
                placed.lengthUnits = length;
                AAFClipEvent& event = placed.event;
                event.trackID = scope.trackID;
                event.essenceID = *essenceID;
                event.clipName = clipName;
                event.timelineStart = (AAFRational(position) + side.lead) / scope.rate;
                event.duration = span / scope.rate;
                event.sourceStartSample = (offset * essence.sampleRate).roundedInt64();
                event.fixedClipGain = nested.gain;
                event.clipMuted = silencedInNest;
                placed.levels = nested.curves;
                if (nested.pan) event.fixedClipPan = nested.pan;
                event.clipPanAutomation = nested.panCurve;
                for (const double stray : nested.strays) placed.levelStray += stray;
                placed.binLevel = binLevel;
                placed.slotNames = std::move(slotNames);
                placed.path = std::move(path);
                for (Dissolve dissolve : w.dissolves) {
                    dissolve.from = event.timelineStart + dissolve.from;
                    dissolve.to = event.timelineStart + dissolve.to;
                    placed.dissolves.push_back(std::move(dissolve));
                }
                // A clip that names its channels says which; else a file with a track
                // per channel numbers them itself, and a file behind a single track
                // takes the channel from the track of several that plays it.
                auto physical = channelOfTrack(mob->second, *slot);
                if (!physical) physical = trackChannel;
                if (!named.empty()) physical = named.size() == 1 ? std::optional<std::int64_t>(named.front()) : std::nullopt;
                placed.namedChannels = named;
                for (std::int64_t channel : named)
                    if (channel < 1 || channel > essence.channelCount)
                        return lose("the clip names channel " + std::to_string(channel) + " of a source of " +
                                        std::to_string(essence.channelCount),
                                    clipName);
                if (essence.channelCount > 1 && physical && *physical >= 1 && *physical <= essence.channelCount)
                    event.sourceChannel = *physical - 1;
                for (auto [pid, typePid, direction] :
                     {std::tuple{Pid::fadeInLength, Pid::fadeInType, AAFFade::Direction::fadeIn},
                      std::tuple{Pid::fadeOutLength, Pid::fadeOutType, AAFFade::Direction::fadeOut}}) {
                    // A part of a clip carries the whole clip's fades, fitted to it once placed;
                    // a fade longer than its clip plays the piece of it over the clip.
                    const auto fade = store_.integer(clip, pid);
                    if (!fade || *fade <= 0) continue;
                    if (AAFRational(*fade) > span && !placed.wholeClip)
                        placed.wholeClip = std::pair{event.timelineStart, event.timelineStart + event.duration};
                    // The fade types: none, linear in amplitude, linear in power.
                    const auto type = store_.integer(clip, typePid).value_or(1);
                    if (type == 0) continue;
                    AAFFade value{direction, AAFRational(*fade) / scope.rate,
                                  type == 2 ? AAFAutomationInterpolation::power() : AAFAutomationInterpolation(), {}, {}};
                    if (type != 1 && type != 2)
                        unsupported("fade-type", "a fade of type " + std::to_string(type) + " is read as linear", clipPath(), true);
                    (direction == AAFFade::Direction::fadeIn ? event.fadeIn : event.fadeOut) = value;
                }
                if (offset < AAFRational::zero) {
                    // The clip starts before its media: the part that exists plays, from where
                    // the media starts, as a clip past the media's end plays up to it.
                    const AAFRational missing = AAFRational::zero - offset, start = event.timelineStart, whole = event.duration;
                    const bool nothing = missing >= whole;
                    unsupported("before-media",
                                clipPlace(clipName, start, scope.trackID) + " starts " + seconds(missing) +
                                    " before its media" +
                                    (nothing ? ": none of it exists, and it plays nothing"
                                             : ", which plays from " + trackPlace(start + missing) + " on") +
                                    "; in the editor, trim the clip's head to where its media starts",
                                clipPath(), false);
                    if (nothing) return Step::ends;
                    if (!placed.wholeClip) placed.wholeClip = std::pair{start, start + whole};
                    for (auto& level : placed.levels) level = AAFEnvelopePieces::window(level, missing / whole, AAFRational::one);
                    if (event.clipPanAutomation)
                        event.clipPanAutomation = AAFEnvelopePieces::window(*event.clipPanAutomation, missing / whole, AAFRational::one);
                    event.timelineStart = start + missing;
                    event.duration = whole - missing;
                    event.sourceStartSample = 0;
                    placed.startUnits = floorUnits(event.timelineStart * scope.rate);
                    placed.lengthUnits = ceilUnits((event.timelineStart + event.duration) * scope.rate) - placed.startUnits;
                    offset = AAFRational::zero;
                }
                placed.media = mediaSpan(side.start, mob->second, *slot, offset, essence.sampleRate);
                ended.push_back(std::move(placed));
                return Step::ends;
            }
            if (descriptorClass == Class::tapeDescriptor) return lose("the clip plays a tape, not a file", clipName);
            // An import descriptor stands for the file the editor was given,
            // whose media it never imported: no clip of the project plays it.
            if (own && store_.classOf(*own) == AAFModel::classID(Class::importDescriptor)) {
                std::optional<std::string> file;
                for (Object locator : store_.strongReferences(*own, Pid::descriptorLocator))
                    if (!file)
                        file = store_.string(locator, knownClass(locator) == Class::textLocator ? Pid::textLocatorName : Pid::locatorURL);
                return lose("the media was never imported into the project" + (file ? "; its file was " + *file : std::string()) +
                                ": import it in the editor and export again",
                            clipName);
            }
        }
        return Step::goes;
    };
    // What a step made of where the chain goes next: on (true) to the next clip, or lost, or silent.
    auto onward = [&](Walker& w, Object slotObject, Object mob, const AAFMobID& mobID, bool binClip,
                      const NestedLevel& bin, std::optional<Object> next, const AAFRational& nextRate) {
        auto& [offset, reach, nextMob, nextSlot, clipName, named, trackChannel, slotNames, path, nested, silencedInNest, binLevel,
               visited] = w.place;
        const std::optional<Object> slot = slotObject;
        const std::string mobText = aafMobIDText(mobID);
        auto binName = [&] { return store_.string(mob, Pid::mobName).value_or(mobText); };
        if (binClip && bin.gain != 1) {
            if (!binLevel) binLevel = Placed::BinLevel{1, binName(), clipPath()};
            binLevel->gain *= bin.gain;
        }
        if (binClip && !bin.curves.empty())
            unsupported("adjusted-clip-gain", "the clip's own level is played, not the level curve of the bin clip " + binName(),
                        clipPath(), false);
        // It plays the track's silence, or what is read as silence, saying so.
        if (next && (knownClass(*next) == Class::filler || knownClass(*next) == Class::nestedScope ||
                     knownClass(*next) == Class::scopeReference || knownClass(*next) == Class::operationGroup))
            return Step::ends;
        if (next && store_.classOf(*next) == AAFModel::classID(Class::pulldown))
            return lose("the source " + mobText + " reaches its media through a pulldown (a change between film and video rates) "
                        "whose kind and lengths do not agree on its rates, which is not read: consolidate the clip's media "
                        "in the editor and export again",
                        clipName);
        if (!next || knownClass(*next) != Class::sourceClip) return lose("the source " + mobText + " leads to no media", clipName);
        if (auto channel = channelOfTrack(mob, *slot)) trackChannel = channel;
        if (auto ids = numberList(*next, Pid::channelIDs); !ids.empty()) {
            // Each hop picks among the channels the next plays: its k-th is entry k of the next's list.
            std::vector<std::int64_t> composed;
            for (std::int64_t k : named) {
                if (k < 1 || k > static_cast<std::int64_t>(ids.size()))
                    return lose("the clip names channel " + std::to_string(k) + " of a source that plays " +
                                    std::to_string(ids.size()) + " channels",
                                clipName);
                composed.push_back(ids[static_cast<std::size_t>(k - 1)]);
            }
            named = named.empty() ? std::move(ids) : std::move(composed);
        }
        path.push_back(*next);
        offset = offset + AAFRational(store_.integer(*next, Pid::startTime).value_or(0)) / nextRate;
        nextMob = store_.mobID(*next, Pid::sourceID);
        nextSlot = store_.integer(*next, Pid::sourceMobSlotID).value_or(-1);
        return Step::goes;
    };
    // Where sides of nested dissolves reach the same media at the same place they play as one:
    // their levels added, the curves they share kept as they are.
    auto sameWay = [](const Walker& a, const Walker& b) {
        const auto &x = a.place, &y = b.place;
        return x.nextMob == y.nextMob && x.nextSlot == y.nextSlot && x.offset == y.offset && x.named == y.named &&
               x.nested.pan == y.nested.pan && x.nested.panCurve == y.nested.panCurve &&
               x.trackChannel == y.trackChannel && x.silencedInNest == y.silencedInNest && x.clipName == y.clipName &&
               x.binLevel.has_value() == y.binLevel.has_value() && (!x.binLevel || x.binLevel->gain == y.binLevel->gain);
    };
    const AAFRational seconds = span / scope.rate;
    auto join = [&](Walker& a, Walker& b) {
        auto& ca = a.place.nested.curves;
        const auto& cb = b.place.nested.curves;
        auto& sa = a.place.nested.strays;
        std::size_t curves = 0, dissolves = 0;
        while (curves < ca.size() && curves < cb.size() && ca[curves] == cb[curves]) ++curves;
        while (dissolves < a.dissolves.size() && dissolves < b.dissolves.size() && a.dissolves[dissolves] == b.dissolves[dissolves])
            ++dissolves;
        const double ga = a.place.nested.gain, gb = b.place.nested.gain, shared = ga == gb ? ga : 1;
        double stray = 0;
        auto term = [&](const Walker& w, double scale) {
            const auto& own = w.place.nested;
            AAFEnvelopePieces::Term t{scale, {own.curves.begin() + static_cast<std::ptrdiff_t>(curves), own.curves.end()}};
            for (std::size_t i = curves; i < own.strays.size(); ++i) stray += own.strays[i] * std::abs(scale);
            for (std::size_t i = dissolves; i < w.dissolves.size(); ++i) {
                const Dissolve& d = w.dissolves[i];
                const AAFRational width = d.to - d.from;
                const AAFRational over = std::max(AAFRational::zero, d.from), until = std::min(seconds, d.to);
                if (width <= AAFRational::zero || until <= over || seconds <= AAFRational::zero) continue;
                const AAFFade fade{d.incoming ? AAFFade::Direction::fadeIn : AAFFade::Direction::fadeOut, width, d.curve, {}, {}};
                const AAFAutomationEnvelope shape = AAFEnvelopePieces::window(AAFEnvelopePieces::ofFade(fade), (over - d.from) / width,
                                                                              (until - d.from) / width);
                t.factors.push_back(AAFEnvelopePieces::pieceOver(shape, over, until, AAFRational::zero, seconds));
            }
            return t;
        };
        // Followed more closely than a played curve: it is multiplied further, and its stray with it.
        const auto sum = AAFEnvelopePieces::combined({term(a, ga / shared), term(b, gb / shared)}, {},
                                                     [&](std::size_t points) { refuseCurvePoints(points, clipPath()); },
                                                     AAFEnvelopePieces::tolerance / 8);
        ca.resize(curves);
        ca.push_back(sum.envelope);
        sa.resize(curves);
        sa.push_back(stray + sum.stray);
        a.dissolves.resize(dissolves);
        a.place.nested.gain = shared;
        a.place.reach = std::min(a.place.reach, b.place.reach);
    };
    for (int hops = 0; hops < sourceHopLimit && !walkers.empty(); ++hops) {
        std::vector<Walker> coming;
        for (Walker& w : walkers) {
            if (arrive(w) == Step::ends) continue;
            const auto& place = w.place;
            // Arrived at no media: on through the referenced track, one step for each side of the
            // nested dissolves the part lies in there.
            const Object mob = mobsByID_.at(*place.nextMob);
            const Object slot = *slotWithID(mob, place.nextSlot);
            const AAFRational slotRate = *positiveRate(store_.rational(slot, Pid::timelineSlotEditRate));
            auto segment = store_.strongReference(slot, Pid::slotSegment);
            // The clip plays what the referenced track plays at its offset, through that track's own effects.
            // A picture editor copies a bin clip's level (an adjusted clip's, a subclip's) into
            // the clip edited in from it and plays the clip's own alone; through any other
            // composition the levels multiply.
            const auto usage = store_.auid(mob, Pid::mobUsageCode);
            const bool binClip = usage == Definition::usageAdjustedClip || usage == Definition::usageSubClip;
            std::vector<std::vector<bool>> sides{{}};
            while (!sides.empty()) {
                Walker v = w;
                nestedChoices_ = std::move(sides.back());
                sides.pop_back();
                nestedOverlaps_ = 0;
                nestedDissolves_ = std::move(v.dissolves);
                auto& [offset, reach, nextMob, nextSlot, clipName, named, trackChannel, slotNames, path, nested, silencedInNest,
                       binLevel, visited] = v.place;
                NestedLevel bin;
                auto next = segment ? nestedClip(*segment, offset, slotRate, reach, scope.rate, binClip ? bin : nested) : std::nullopt;
                // The rate the next clip's start counts in: a pulldown's input runs at a rate of its own.
                AAFRational nextRate = slotRate;
                for (int pulled = 0; next && store_.classOf(*next) == AAFModel::classID(Class::pulldown) && pulled < depthLimit; ++pulled) {
                    const auto ratio = pulldownRatio(*next);
                    const auto input = store_.strongReference(*next, Pid::pulldownInputSegment);
                    if (!ratio || !input) break;
                    nextRate = nextRate * *ratio;
                    next = nestedClip(*input, offset, nextRate, reach, scope.rate, binClip ? bin : nested);
                }
                v.dissolves = std::move(nestedDissolves_);
                for (std::size_t j = nestedChoices_.size(); j < nestedOverlaps_; ++j) {
                    std::vector<bool> other = nestedChoices_;
                    other.resize(j, false);
                    other.push_back(true);
                    sides.push_back(std::move(other));
                }
                if (onward(v, slot, mob, *place.nextMob, binClip, bin, next, nextRate) == Step::ends) continue;
                const auto same = std::find_if(coming.begin(), coming.end(), [&](const Walker& x) { return sameWay(x, v); });
                if (same == coming.end()) coming.push_back(std::move(v));
                else join(*same, v);
            }
        }
        // Sides that reach apart play apart: as many as the answer can carry.
        if (coming.size() > 1 && spent_ + coming.size() > eventLimit) spend(coming.size());
        walkers = std::move(coming);
    }
    for (const Walker& w : walkers) {
        const auto& place = w.place;
        lose("source references nest " + std::to_string(sourceHopLimit + chainLength(place.nextMob, place.nextSlot)) +
                 " mobs deep, deeper than the " + std::to_string(sourceHopLimit) + " the reader follows",
             place.clipName);
        break;
    }
    return ended;
}
std::size_t AAFCompositionReader::chainLength(std::optional<AAFMobID> mobID, std::int64_t slotID) {
    // How far a chain goes on from a mob: each mob's first clip of the track, to a
    // file or to where it leads nowhere (a cycle ends it too).
    std::set<Object> seen;
    std::size_t length = 0;
    while (mobID && *mobID != AAFMobID{}) {
        const auto mob = mobs_.find(aafMobIDText(*mobID));
        if (mob == mobs_.end() || !seen.insert(mob->second).second) break;
        ++length;
        const auto slot = slotWithID(mob->second, slotID);
        const auto segment = slot ? store_.strongReference(*slot, Pid::slotSegment) : std::nullopt;
        if (knownClass(mob->second) == Class::sourceMob || !segment) break;
        std::optional<Object> next;
        eachSourceClip(*segment, [&](Object c) { next = next.value_or(c); }, 0);
        if (!next) break;
        mobID = store_.mobID(*next, Pid::sourceID);
        slotID = store_.integer(*next, Pid::sourceMobSlotID).value_or(-1);
    }
    return length;
}

void AAFCompositionReader::binLevelNotices(const std::vector<Placed>& placed) {
    auto decibels = [](double gain) {
        char text[32];
        plainSnprintf(text, sizeof text, "%+.1f dB", 20 * std::log10(gain));
        return std::string(gain > 0 ? text : "silence");
    };
    std::set<std::string> reported;
    for (const Placed& p : placed) {
        if (!p.binLevel) continue;
        const double own = p.event.fixedClipGain;
        if (std::abs(own - p.binLevel->gain) <= 1e-9 * std::max(std::abs(own), 1.0) || !reported.insert(p.binLevel->path).second)
            continue;
        unsupported("adjusted-clip-gain",
                    "the clip's own level (" + decibels(own) + ") is played, not the level of the bin clip " +
                        p.binLevel->clip + " (" + decibels(p.binLevel->gain) + ")",
                    p.binLevel->path, false);
    }
}

void AAFCompositionReader::clock(Object composition) {
    AAFTimecodeRate rate(AAFRational(25), 25, false);
    timeline_.clock = AAFProgramClock{AAFRational(25), rate, AAFTimecodeAddress(0, 0, 0, 0, rate)};
    timeline_.hasNativeTimecode = false;
    const auto track = timecodeTrack(composition);
    if (!track) return;
    const Object slot = track->slot, timecode = track->timecode;
    const std::int64_t fps = store_.integer(timecode, Pid::timecodeFPS).value_or(0);
    bool drop = store_.boolean(timecode, Pid::timecodeDrop).value_or(false);
    if (fps < 1 || fps > 1000) {
        unsupported("timecode-rate", "timecode at " + std::to_string(fps) + " frames per second is ignored",
                    store_.file().pathOf(timecode), false);
        return;
    }
    if (drop && !AAFTimecodeRate::dropFrameExists(fps)) {
        unsupported("timecode-drop", "drop-frame timecode at " + std::to_string(fps) + " is read as non-drop",
                    store_.file().pathOf(timecode), false);
        drop = false;
    }
    const auto slotRate = positiveRate(store_.rational(slot, Pid::timelineSlotEditRate));
    AAFRational exact = drop ? AAFRational(fps * 1000, 1001) : AAFRational(fps);
    if (slotRate && slotRate->roundedInt64() == fps) exact = *slotRate;
    AAFTimecodeRate timecodeRate(exact, fps, drop);
    const std::int64_t into = (track->offset * slotRate.value_or(exact)).roundedInt64();
    std::int64_t start = 0;
    if (__builtin_add_overflow(store_.integer(timecode, Pid::timecodeStart).value_or(0), into, &start) || start < 0) start = 0;
    timeline_.clock = AAFProgramClock{slotRate.value_or(exact), timecodeRate,
                                      AAFTimecodeAddress::fromAbsoluteFrameNumber(start, timecodeRate)};
    timeline_.hasNativeTimecode = true;
}

std::optional<double> AAFCompositionReader::attributeNumber(Object owner, const char* list, const char* name) const {
    auto pid = dynamicPids_.find(list);
    if (pid == dynamicPids_.end()) return std::nullopt;
    for (Object attribute : store_.strongReferences(owner, pid->second)) {
        if (store_.string(attribute, Pid::taggedName) != name) continue;
        const auto* value = store_.property(attribute, Pid::taggedValue);
        if (auto number = value ? indirectNumber(value->value) : std::nullopt) return number;
    }
    return std::nullopt;
}

void AAFCompositionReader::mixerState(Object slot, AAFTrackState& track) {
    // A picture editor keeps a track's mute and solo among the track's own attributes.
    if (auto mute = attributeNumber(slot, "TimelineMobAttributeList", "AudioMixerCompMute")) track.muted = *mute != 0;
    if (auto solo = attributeNumber(slot, "TimelineMobAttributeList", "AudioMixerCompSolo")) track.solo = *solo != 0;
}

bool AAFCompositionReader::heardInItsMob(Object mob, Object slot) {
    // As a top track is heard: not muted, and soloed where any sound track of its mob is.
    if (const auto known = heardSlots_.find(slot); known != heardSlots_.end()) return known->second;
    AAFTrackState own;
    mixerState(slot, own);
    bool heard = !own.muted;
    if (heard && !own.solo)
        for (Object other : store_.strongReferences(mob, Pid::mobSlots)) {
            const auto segment = store_.strongReference(other, Pid::slotSegment);
            if (other == slot || !segment || !isSound(*segment)) continue;
            AAFTrackState state;
            mixerState(other, state);
            if (state.solo) heard = false;
        }
    return heardSlots_[slot] = heard;
}

void AAFCompositionReader::nestedSilenceNotice(Object mob, Object slot, const std::string& trackID) {
    // Told once for each track it silences, by the track's id: what silences it is not the clips' own mute.
    if (!reportedNestedSilences_.insert({trackID, slot}).second) return;
    auto quoted = [](const std::string& text) { return "\u201C" + text + "\u201D"; };
    auto trackName = [&](Object track) {
        const auto name = store_.string(track, Pid::slotName);
        return "track " + (name && !name->empty() ? quoted(*name) : "number " + std::to_string(store_.integer(track, Pid::slotID).value_or(0)));
    };
    AAFTrackState own;
    mixerState(slot, own);
    std::string why = "is muted by that composition's own mixer";
    if (!own.muted) {
        why = "is left out by that composition's own mixer for the solo of ";
        bool first = true;
        for (Object other : store_.strongReferences(mob, Pid::mobSlots)) {
            AAFTrackState state;
            mixerState(other, state);
            if (other == slot || !state.solo) continue;
            why += (first ? "" : ", ") + trackName(other);
            first = false;
        }
    }
    unsupported("nested-mixer",
                "the " + trackName(slot) + " of " + quoted(store_.string(mob, Pid::mobName).value_or("a nested composition")) +
                    " that the clips play " + why,
                trackID, false);
}

void AAFCompositionReader::markers(Object slot) {
    // Events of an event track say where they are; in a timeline track their place in the sequence does.
    const bool timeline = knownClass(slot) == Class::timelineMobSlot;
    auto rate = positiveRate(store_.rational(slot, timeline ? Pid::timelineSlotEditRate : Pid::eventSlotEditRate));
    auto segment = store_.strongReference(slot, Pid::slotSegment);
    if (!rate || !segment) return;
    std::vector<Object> events;
    if (knownClass(*segment) == Class::sequence) events = store_.strongReferences(*segment, Pid::sequenceComponents);
    else events.push_back(*segment);
    std::int64_t at = 0;
    for (Object event : events) {
        const auto cls = knownClass(event);
        const std::int64_t place = at;
        if (timeline) at += lengthOf(event);
        if (cls != Class::commentMarker && cls != Class::descriptiveMarker) continue;
        AAFMarker marker;
        marker.start = AAFRational(timeline ? place : store_.integer(event, Pid::eventPosition).value_or(0)) / *rate;
        marker.duration = AAFRational(lengthOf(event)) / *rate;
        marker.comment = store_.string(event, Pid::eventComment);
        markerDetails(event, marker);
        if (!timeline_.markers) timeline_.markers.emplace();
        timeline_.markers->push_back(std::move(marker));
    }
}

namespace AAFReader {

AAFWorkerProtocol::Result process(const AAFWorkerProtocol::Request& request, const std::function<void(double)>& progress) {
    CompoundFile file(request.aafPath);
    AAFObjectStore store(file);
    AAFCompositionReader::Options options;
    options.source = request.aafPath;
    options.work = request.workDirectory;
    if (request.mediaSearchDirectory) options.media = fs::path(*request.mediaSearchDirectory);
    options.extract = request.operation == AAFWorkerProtocol::Request::Operation::extractAndInspect;
    options.digests = request.operation == AAFWorkerProtocol::Request::Operation::verifyExport;
    // Recovering the true fades takes the fragments away with them.
    options.recoverFades = request.recoverProToolsTrueFades;
    options.removeFragments = request.removeProToolsSampleAccurateEditFragments || request.recoverProToolsTrueFades;
    AAFCompositionReader reader(store, std::move(options));
    return reader.read(progress);
}

}  // namespace AAFReader

}  // namespace tarvello
