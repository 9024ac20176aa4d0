/*
 * Turns one composition of an OMF document into an AAFTimeline and answers the worker's request
 * with it. process opens the document, builds a Mapper and calls makeTimeline, which picks a
 * composition, reads its clock and sends its sound slots through flatten to get clip drafts. A
 * draft that can be resolved to a source becomes one event, or one event per channel. What cannot
 * be carried over is collected in unsupported and diagnostics along the way, so both are complete
 * only when makeTimeline has finished.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::string formatted(const char* format, double value) {
    char text[64];
    plainSnprintf(text, sizeof text, format, value);
    return text;
}

std::string lowercasedText(std::string text) {
    return ascii::lowercased(text);
}

// The role comes from a one-letter suffix after a separator, in either case: "Vox_L" gives left
// and "Gtr-R" gives right. "Vocal" stays mono because no separator stands before its last letter,
// and so does a track without a name.
AAFChannelRole roleFromName(const std::optional<std::string>& name) {
    if (!name) return AAFChannelRole::mono;
    const std::string lowered = lowercasedText(*name);
    for (const char* separator : {"_", "-", ".", " "}) {
        if (lowered.ends_with(std::string(separator) + "l")) return AAFChannelRole::left;
        if (lowered.ends_with(std::string(separator) + "r")) return AAFChannelRole::right;
    }
    return AAFChannelRole::mono;
}

}  // namespace

// Both maps are taken from the document once, here, so that lookups during the mapping need not
// ask for them again.
Mapper::Mapper(const OMFDocument& document, fs::path source, fs::path work, std::optional<fs::path> search, bool extracting)
    : doc(document), sourceURL(std::move(source)), workURL(std::move(work)), searchURL(std::move(search)), extract(extracting) {
    mobMap = doc.mobMap();
    mediaMap = doc.mediaDataMap();
}

// The number in the id is the list's length before the append. addLoss counts on the same list, so
// an unsupported feature followed by a loss gives omf-unsupported-0 and omf-loss-1. The numbers
// stay unique as long as entries are only appended.
void Mapper::addUnsupported(const std::string& description, const std::string& objectPath) {
    AAFUnsupportedFeature feature;
    feature.id = "omf-unsupported-" + std::to_string(unsupported.size());
    feature.severity = AAFUnsupportedFeature::Severity::renderAffecting;
    feature.description = description;
    feature.objectPath = objectPath;
    unsupported.push_back(std::move(feature));
}

// A loss shares the list with unsupported features, but is informational and carries a lossNotice
// with its kind and, where known, the name of what was lost.
void Mapper::addLoss(const std::string& description, const std::string& objectPath, AAFImportLossNotice::Kind kind,
                     std::optional<std::string> subject) {
    AAFUnsupportedFeature feature;
    feature.id = "omf-loss-" + std::to_string(unsupported.size());
    feature.severity = AAFUnsupportedFeature::Severity::informational;
    feature.description = description;
    feature.objectPath = objectPath;
    feature.lossNotice = AAFImportLossNotice{kind, std::move(subject)};
    unsupported.push_back(std::move(feature));
}

// The clock comes from the first slot whose segment is a timecode component (TCCP). Without one it
// is 25 fps from 00:00:00:00 and programStart is not set, which keeps an assumed start apart from
// one read from the document.
Mapper::Clock Mapper::programClock(std::uint32_t composition) const {
    std::optional<std::uint32_t> slot, timecode;
    for (std::uint32_t candidate : doc.objectRefs(composition, {"OMFI:MOBJ:Slots"})) {
        auto segment = doc.objectRef(candidate, {"OMFI:MSLT:Segment"});
        if (segment && doc.classID(*segment) == "TCCP") {
            slot = candidate;
            timecode = segment;
            break;
        }
    }
    Clock result;
    if (!timecode) {
        AAFTimecodeRate rate(AAFRational(25), 25, false);
        result.clock = AAFProgramClock{AAFRational(25), rate, AAFTimecodeAddress(0, 0, 0, 0, rate)};
        return result;
    }
    // A missing rate counts as 25. Zero and negative rates become 1, since the frame count is
    // divided by this number further down.
    std::int64_t fps = doc.int16(*timecode, {"OMFI:TCCP:FPS"}).value_or(25);
    if (fps <= 1) fps = 1;
    const auto dropValue = doc.int16(*timecode, {"OMFI:TCCP:Drop"});
    const bool drop = dropValue && *dropValue != 0;
    // The drop-frame arithmetic below covers just the bases 30 and 60, so any other base with the
    // drop flag set ends the import rather than giving a wrong start address.
    if (drop && fps != 30 && fps != 60)
        throw OMFIOError::unsupported("unsupported drop-frame timecode base " + std::to_string(fps));
    const AAFRational computed = drop ? AAFRational(fps * 1000, 1001) : AAFRational(fps);
    const auto slotRate = doc.rational(*slot, {"OMFI:MSLT:EditRate"});
    AAFRational exact = computed;
    // The slot's own rate replaces the computed one only if it rounds to the timecode base: for
    // base 30, a slot rate of 30000/1001 is taken and one of 25 is not. The clock's edit rate
    // follows the slot in either case.
    if (slotRate && slotRate->numerator >= 1 && slotRate->denominator >= 1 && slotRate->aaf().roundedInt64() == fps)
        exact = slotRate->aaf();
    const AAFRational editRate = slotRate ? slotRate->aaf() : computed;
    // A negative start has to become zero before the cast, or it would turn into a huge unsigned
    // count.
    std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, doc.int64(*timecode, {"OMFI:TCCP:Start"}).value_or(0)));
    const auto frames = static_cast<std::uint64_t>(fps);
    // Drop-frame numbering skips the first 2 (or 4) numbers of each minute except every tenth, so
    // the skipped numbers are added back to the count. At base 30, ten minutes hold 17982 frames
    // and a dropping minute 1798. Frame 1800 gives q 0 and r 1800, gains 2 and becomes 1802, which
    // reads 00:01:00;02. Frame 17982 gives q 1, gains 18 and reads 00:10:00;00.
    if (drop) {
        const std::uint64_t dropped = fps == 30 ? 2 : 4;
        // A day has 1296 dropping minutes: 9 in each of its 144 ten-minute blocks.
        const std::uint64_t day = 86400 * frames - 1296 * dropped;
        const std::uint64_t tenMinutes = 600 * frames - 9 * dropped;
        const std::uint64_t minute = 60 * frames - dropped;
        count %= day;
        const std::uint64_t q = count / tenMinutes;
        const std::uint64_t r = count % tenMinutes;
        count += 9 * dropped * q;
        // The guard keeps the unsigned subtraction from wrapping when r is below dropped; such a
        // frame needs no correction within its block.
        if (r >= dropped) count += dropped * ((r - dropped) / minute);
    }
    const std::uint64_t seconds = count / frames;
    AAFTimecodeRate rate(exact, fps, drop);
    AAFTimecodeAddress address(static_cast<std::int64_t>((seconds / 3600) % 24), static_cast<std::int64_t>((seconds / 60) % 60),
                               static_cast<std::int64_t>(seconds % 60), static_cast<std::int64_t>(count % frames), rate);
    result.clock = AAFProgramClock{editRate, rate, address};
    result.programStart = address;
    return result;
}

// Works in three stages: choose the composition, map its sound slots one by one, then assemble
// essences, clock and notices. It throws if there is no composition or if not one clip could be
// resolved. A single clip or track that fails is left out, and the rest goes on.
AAFTimeline Mapper::makeTimeline(const std::function<void(double)>& progress) {
    auto isComposition = [&](std::uint32_t object) { return doc.classID(object) == "CMOB"; };
    auto compositionsIn = [&](const std::vector<std::uint32_t>& references) {
        std::vector<std::uint32_t> found;
        std::copy_if(references.begin(), references.end(), std::back_inserter(found), isComposition);
        return found;
    };
    const std::uint32_t header = doc.headerObject();
    // The header's primary list decides if it names a composition. Otherwise the compositions are
    // gathered from the header's mob list or, failing that, from the whole document, and those
    // that a source clip refers to are removed, as they are used as material elsewhere.
    std::vector<std::uint32_t> candidates = compositionsIn(doc.objectRefs(header, {"OMFI:HEAD:PrimaryMobs"}));
    if (candidates.empty()) {
        candidates = compositionsIn(doc.objectRefs(header, {"OMFI:HEAD:Mobs"}));
        if (candidates.empty()) candidates = doc.objects("CMOB");
        std::set<OMFUID> referenced;
        for (std::uint32_t clip : doc.objects("SCLP")) {
            if (auto id = doc.uid(clip, {"OMFI:SCLP:SourceID"})) referenced.insert(*id);
        }
        std::vector<std::uint32_t> topLevel;
        for (std::uint32_t candidate : candidates) {
            auto id = doc.uid(candidate, {"OMFI:MOBJ:MobID"});
            // A composition without an id cannot be matched to a reference, so it stays in.
            if (!id || !referenced.contains(*id)) topLevel.push_back(candidate);
        }
        // If every composition is referenced, the unfiltered list is kept, so that there is still
        // one to import.
        if (!topLevel.empty()) candidates = std::move(topLevel);
    }
    if (candidates.empty()) throw OMFIOError::malformed("no Composition Mob (CMOB) found");
    const std::uint32_t composition = candidates.front();
    const std::string compositionPath = "CMOB[" + std::to_string(composition) + "]";
    const auto& footer = doc.bento().footer();
    diagnostics.push_back("OMF2/Bento " + std::to_string(footer.majorVersion) + "." + std::to_string(footer.minorVersion) + ", " +
                          (doc.byteOrder() == OMFByteOrder::little ? "little" : "big") + "-endian");
    diagnostics.push_back("Composition Mob object " + std::to_string(composition) + " selected");
    // The compositions passed over share one notice. Its subject is their joined names, or nothing
    // if none of them has a name.
    if (candidates.size() >= 2) {
        std::string names;
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            if (auto name = doc.string(candidates[i], {"OMFI:MOBJ:Name"})) names += (names.empty() ? "" : ", ") + *name;
        }
        addLoss("file contains " + std::to_string(candidates.size()) + " compositions; only the first was imported",
                compositionPath, AAFImportLossNotice::Kind::ignoredComposition,
                names.empty() ? std::nullopt : std::optional(names));
    }

    const Clock clock = programClock(composition);
    // The composition's default fade is meant for clips without fades of their own;
    // the mapping takes a clip's fades from the clip alone, so say what is left out.
    if (const auto defaultFade = doc.int64(composition, {"OMFI:CMOB:DefFadeLength"}); defaultFade && *defaultFade > 0)
        addUnsupported("the composition's default audio fade of " + std::to_string(*defaultFade) +
                           " edit unit(s) is not applied to clips without fades of their own",
                       compositionPath);
    const auto slots = doc.objectRefs(composition, {"OMFI:MOBJ:Slots"});
    std::vector<std::uint32_t> segments;
    // A slot without a segment is held as 0 to keep this list in step with slots: the index i
    // serves both, and the list is also the outermost scope in which flatten looks up relative
    // slot references.
    for (std::uint32_t slot : slots) segments.push_back(doc.objectRef(slot, {"OMFI:MSLT:Segment"}).value_or(0));

    AAFTimeline timeline;
    AAFRational compositionLength = AAFRational::zero;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::uint32_t slot = slots[i];
        // Slots fill the range from 0.15, where process left off, towards 0.95: with four slots
        // the steps are 0.15, 0.35, 0.55 and 0.75.
        if (progress) progress(static_cast<double>(i) * 0.8 / static_cast<double>(slots.size()) + 0.15);
        const auto rate = doc.rational(slot, {"OMFI:MSLT:EditRate"});
        const std::uint32_t segment = segments[i];
        if (segment == 0) continue;
        auto kind = doc.objectRef(segment, {"OMFI:CPNT:DataKind"});
        auto kindID = kind ? doc.string(*kind, {"OMFI:DDEF:DataKindID"}) : std::nullopt;
        // Only a readable kind that names neither sound nor audio rules a slot out; a slot without
        // a readable kind is mapped as sound.
        if (kindID) {
            const std::string lowered = lowercasedText(*kindID);
            if (lowered.find("sound") == std::string::npos && lowered.find("audio") == std::string::npos) continue;
        }
        const std::string trackID = "omf-track-" + std::to_string(slot);
        const std::string trackPath = compositionPath + "/slot[" + std::to_string(slot) + "]";
        auto description = doc.objectRef(slot, {"OMFI:MSLT:TrackDesc"});
        const auto trackName = description ? doc.string(*description, {"OMFI:TRKD:TrackName"}) : std::nullopt;
        const std::string namePart = trackName ? "\u201C" + *trackName + "\u201D" : std::to_string(i + 1);
        // flatten divides lengths by this rate, so a slot without a positive one cannot be placed
        // in time.
        if (!rate || rate->aaf().numerator() < 1) {
            addLoss("whole audio track " + namePart + " dropped: the slot carries no usable edit rate", trackPath,
                    AAFImportLossNotice::Kind::invalidEditRate, trackName);
            continue;
        }
        const AAFRational slotRate = rate->aaf();
        std::vector<EventDraft> drafts;
        // The first scope frame holds the segments of all slots with slot i as the current one, so
        // a reference one slot back from index 2 reads index 1. The length counts towards the
        // composition even if none of the track's clips can be resolved later.
        const AAFRational length =
            flatten(segment, slotRate, AAFRational::zero, drafts, trackPath, {ScopeFrame{segments, static_cast<std::int64_t>(i)}}, 0);
        if (length > compositionLength) compositionLength = length;

        AAFTrackState track;
        track.id = trackID;
        track.index = static_cast<std::int64_t>(i);
        track.name = trackName;
        AAFChannelRole role = roleFromName(trackName);
        std::vector<double> pans;
        for (const auto& draft : drafts) {
            if (draft.fixedPan) pans.push_back(*draft.fixedPan);
        }
        if (!pans.empty()) {
            // One clip without a pan is enough to rule out a track pan, just as one that lies 1e-6
            // or more from the first.
            const bool uniform = pans.size() == drafts.size() &&
                                 std::all_of(pans.begin(), pans.end(), [&](double pan) { return std::fabs(pan - pans.front()) < 1e-6; });
            if (uniform) {
                track.fixedPan = pans.front();
                // Pan 0 stands for left and 1 for right, and either overrides the role read from
                // the track name. A pan in between leaves that role alone.
                if (std::fabs(pans.front()) < 1e-9) role = AAFChannelRole::left;
                else if (std::fabs(pans.front() - 1) < 1e-9) role = AAFChannelRole::right;
            } else {
                addUnsupported("per-clip pan values differ on one track and cannot be expressed as a track pan", trackPath);
            }
        }

        std::vector<AAFClipEvent> events;
        for (const auto& draft : drafts) {
            // Cleared for each clip, so that a reason recorded for one is not reported for the
            // next. While it is empty, dropped adds no notice.
            verlustGrund.reset();
            const std::string clipPath = trackPath + "/SCLP[" + std::to_string(draft.object) + "]";
            auto dropped = [&] {
                if (verlustGrund)
                    addLoss("audio clip dropped: " + *verlustGrund, clipPath, AAFImportLossNotice::Kind::unresolvedClip,
                            doc.string(draft.object, {"OMFI:CPNT:Name"}));
            };
            auto resolved = resolveSourceClip(draft.object, slotRate, draft.sourceTrimStart, 0, {});
            if (!resolved) {
                dropped();
                continue;
            }
            auto essence = makeEssence(*resolved);
            if (!essence) {
                dropped();
                continue;
            }
            AAFClipEvent event;
            // The running count keeps ids apart when the same clip object plays more than once on
            // a track.
            event.id = "omf-event-" + std::to_string(draft.object) + "-" + std::to_string(events.size());
            event.trackID = trackID;
            event.essenceID = essence->id;
            event.clipName = doc.string(draft.object, {"OMFI:CPNT:Name"});
            if (!event.clipName) {
                if (auto attributes = doc.objectRef(draft.object, {"OMFI:CPNT:Attributes"}))
                    event.clipName = attributeString("Name", *attributes, 0);
            }
            event.timelineStart = draft.timelineStart;
            event.duration = draft.duration;
            // The offset is in seconds: 1.5 s at 48000 Hz is sample 72000. An offset before the
            // start of the source is held at 0.
            event.sourceStartSample = std::max<std::int64_t>(0, (resolved->sourceOffset * essence->sampleRate).roundedInt64());
            event.sourceChannel = resolved->channelIndex;
            // A channel the source does not have would make the whole timeline unusable.
            if (event.sourceChannel && *event.sourceChannel >= essence->channelCount) {
                addUnsupported("the clip names source channel " + std::to_string(*event.sourceChannel + 1) + " of a source with " +
                                   std::to_string(essence->channelCount) + " channel(s); it plays the whole source",
                               clipPath);
                event.sourceChannel.reset();
            }
            // A left or right role of the track is taken as it is. Otherwise a one-channel source
            // is mono, and a wider one stays unknown unless the split below gives its channels
            // roles of their own.
            event.channelRole = role != AAFChannelRole::mono ? role
                                : essence->channelCount == 1 ? AAFChannelRole::mono
                                                             : AAFChannelRole::unknown;
            event.fixedClipGain = draft.fixedClipGain;
            event.clipGainAutomation = draft.clipGainAutomation;
            event.fadeIn = draft.fadeIn;
            event.fadeOut = draft.fadeOut;
            event.channelRoleFromTrackPan = false;
            const std::int64_t channels = essence->channelCount;
            // resolved->channelIndex is tested as well because sourceChannel may just have been
            // reset: a clip that named a channel the source lacks plays as one event and must not
            // be split.
            if (event.sourceChannel || resolved->channelIndex || channels < 2) {
                events.push_back(std::move(event));
                continue;
            }
            // A clip that plays every channel of a multichannel source becomes one
            // event per channel, held together as the source's channel group.
            if (channels > maximumGroupChannels) {
                addUnsupported("a clip of a source with " + std::to_string(channels) +
                                   " channels cannot be split into channel events; it plays as one event",
                               clipPath);
                events.push_back(std::move(event));
                continue;
            }
            // The group takes its number before the members are added. With 3 events so far, a
            // stereo clip of object 41 gives omf-group-41-3 with the members omf-event-41-3 and
            // omf-event-41-4.
            const std::string group = "omf-group-" + std::to_string(draft.object) + "-" + std::to_string(events.size());
            for (std::int64_t channel = 0; channel < channels; ++channel) {
                AAFClipEvent member = event;
                member.id = "omf-event-" + std::to_string(draft.object) + "-" + std::to_string(events.size());
                member.sourceChannel = channel;
                member.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{group, channel, channels};
                // Only a pair's order is known from the file: first left, then right.
                member.channelRole = channels == 2 ? (channel == 0 ? AAFChannelRole::left : AAFChannelRole::right)
                                                   : AAFChannelRole::unknown;
                events.push_back(std::move(member));
            }
        }
        // Only tracks with events reach the timeline. One that gave no drafts in the first place
        // is passed over here without a notice.
        if (!events.empty()) {
            std::string line = "Track " + trackName.value_or(std::to_string(i + 1)) + ": " + std::to_string(events.size()) +
                               " audio event(s), " + formatted("%.3f", length.doubleValue()) + " s";
            if (track.fixedPan) line += ", pan " + formatted("%.2f", *track.fixedPan);
            diagnostics.push_back(line);
            timeline.tracks.push_back(std::move(track));
            for (auto& event : events) timeline.events.push_back(std::move(event));
        } else if (!drafts.empty()) {
            addLoss("whole audio track " + namePart + " dropped: none of its " + std::to_string(drafts.size()) +
                        " clip(s) could be resolved",
                    trackPath, AAFImportLossNotice::Kind::unresolvedTrack, trackName);
        }
    }
    if (timeline.events.empty()) throw OMFIOError::malformed("composition contains no resolvable audio Source Clips");
    // Events name their essence by id, so the order of this list is free; sorting makes it
    // independent of the cache's own order.
    for (const auto& [object, essence] : essenceCache) timeline.essences.push_back(essence);
    std::stable_sort(timeline.essences.begin(), timeline.essences.end(),
                     [](const AAFSourceEssence& a, const AAFSourceEssence& b) { return a.id < b.id; });
    diagnostics.push_back("Resolved " + std::to_string(timeline.events.size()) + " event(s) to " +
                          std::to_string(timeline.essences.size()) + " audio essence(s)");
    timeline.sourceAAF = sourceURL;
    timeline.clock = clock.clock;
    timeline.explicitProgramStart = clock.programStart;
    // Copied at the end, when no later step adds to the list.
    timeline.unsupportedFeatures = unsupported;
    if (compositionLength > AAFRational::zero) {
        timeline.compositionLength = compositionLength;
        diagnostics.push_back("Composition length: " + formatted("%.3f", compositionLength.doubleValue()) + " s");
    }
    return timeline;
}

namespace OMFReader {

// The protocol version is checked before anything on disk is touched. Exceptions from opening or
// mapping pass through to the caller.
AAFWorkerProtocol::Result process(const AAFWorkerProtocol::Request& request, const std::function<void(double)>& progress) {
    if (request.protocolVersion != AAFWorkerProtocol::version)
        throw OMFIOError::unsupported("worker protocol version " + std::to_string(request.protocolVersion));
    const fs::path source(request.aafPath);
    // The folder is named in either mode but created only for extraction.
    const fs::path work = fs::path(request.workDirectory) / "essences";
    std::optional<fs::path> search;
    if (request.mediaSearchDirectory) search = fs::path(*request.mediaSearchDirectory);
    const bool extracting = request.operation == AAFWorkerProtocol::Request::Operation::extractAndInspect;
    // Made once the project opened: a project it cannot read leaves nothing.
    OMFDocument document(source);
    if (extracting) fs::create_directories(work);
    if (progress) progress(0.15);
    Mapper mapper(document, source, work, search, extracting);
    AAFWorkerProtocol::Result result;
    result.timeline = mapper.makeTimeline(progress);
    // Read after makeTimeline, which fills the list as it goes.
    result.diagnostics = mapper.diagnostics;
    return result;
}

}  // namespace OMFReader
}  // namespace tarvello
