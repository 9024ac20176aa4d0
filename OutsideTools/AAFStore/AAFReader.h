#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OutsideTools/AAFStore/AAFObjectStore.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

namespace tarvello {

// A file that cannot be read as an AAF composition; the tool exits with 2.
class AAFReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A component whose length no timeline holds; the read ends naming where it lies.
class AAFLengthError : public AAFReadError {
public:
    AAFLengthError(std::uint32_t component, std::int64_t length, const std::string& path)
        : AAFReadError("component length out of range at " + path), component(component), length(length) {}
    std::uint32_t component;
    std::int64_t length;
};

// Maps the top composition of one AAF file to a timeline: mobs, slots,
// sequences, source clips, fillers, transitions, gain and pan, timecode,
// markers, sound descriptors, embedded and external media. What it cannot
// carry over becomes an unsupported feature (render-affecting when the sound
// would change), never an approximation.
class AAFCompositionReader {
public:
    struct Options {
        std::filesystem::path source;
        std::filesystem::path work;
        std::optional<std::filesystem::path> media{};
        bool extract = false;
        bool digests = false;
        // Merge the rendered fades and the sample-accurate edit fragments a
        // digital audio workstation writes into the clips they belong to,
        // where those clips have the media for it (else they stay, with a notice).
        bool recoverFades = false;
        bool removeFragments = false;
    };

    // Nesting of segments, sequences in sequences and operation inputs.
    static constexpr int depthLimit = 256;
    static constexpr std::uint64_t visitLimit = 4000000;
    static constexpr std::size_t mobLimit = 1000000;
    static constexpr std::size_t mediaIndexLimit = 20000;
    // Mobs a clip's chain of sources passes on its way to a file: what a deeply
    // nested file needs, at a cost the expansion's own limit bounds.
    static constexpr int sourceHopLimit = 256;
    // Control points of one curve (an export's writer refuses more, by the same number).
    static constexpr std::size_t controlPointLimit = 100000;
    // Clip events one read places, the parts of clips cut across nested clips
    // among them: no more than one answer can carry.
    static constexpr std::uint64_t eventLimit = AAFWorkerProtocol::eventLimit;

    AAFCompositionReader(const AAFObjectStore& store, Options options);

    AAFWorkerProtocol::Result read(const std::function<void(double)>& progress);

    // Where an external file is, only beside the AAF file, in "res" one
    // folder up or in the media folder: the locator's own path where it leads
    // there, else its trailing folders and name below the AAF's folder (the
    // most folders first), its name in "res" and in the media folder.
    // The result is the file's real path; links that lead elsewhere count as absent.
    std::optional<std::filesystem::path> locate(const std::string& locator);
    // The entry of `path`'s folder whose name is `path`'s under canonical composition, else `path`.
    std::filesystem::path sameNameOnDisk(const std::filesystem::path& path);

private:
    // Where a clip's media lies: what tells the pieces a workstation renders
    // (edit fragments, fades) from clips, and how far a clip can grow.
    struct MediaSpan {
        std::int64_t clipStart = 0;             // the clip's own start, in edit units
        std::optional<std::int64_t> samples;    // the media's length, in samples of its essence
        std::optional<AAFRational> renderedAt;  // where in its recording the media starts, in seconds
    };
    // A dissolve inside a composition a clip plays: where it runs (seconds on the track,
    // from the part's start while the part is resolved) and the side the part plays.
    struct Dissolve {
        AAFRational from, to;
        bool incoming = false;
        AAFAutomationInterpolation curve;
        AAFObjectStore::Object by = 0;  // the transition, or the clip whose own fade it is

        friend bool operator==(const Dissolve&, const Dissolve&) = default;
    };
    struct Placed {
        AAFClipEvent event;
        std::int64_t startUnits = 0;
        std::int64_t lengthUnits = 0;
        std::optional<MediaSpan> media;
        std::vector<std::int64_t> namedChannels = {};  // the 1-based channels of its file the chain names
        std::vector<std::string> slotNames = {};       // the names of the tracks the chain passes, outermost first
        std::vector<AAFObjectStore::Object> path = {};  // the clips the chain passes inside the mobs it references
        // The level of a bin clip the clip was edited in from, which the clip's own replaces.
        struct BinLevel {
            double gain = 1;
            std::string clip;
            std::string path;
        };
        std::optional<BinLevel> binLevel = {};
        // Where the whole clip lies (seconds) when this is one part of it; its fades
        // are the whole clip's until they are fitted to the part.
        std::optional<std::pair<AAFRational, AAFRational>> wholeClip = {};
        // The dissolves of nested compositions the part plays a side of, applied once its fades are fitted.
        std::vector<Dissolve> dissolves = {};
        // The level curves it plays beside its own (of the effects it passes, its fades' and the
        // dissolves' pieces), over it: multiplied with its own once, when its track is read.
        std::vector<AAFAutomationEnvelope> levels = {};
        // How far the levels of sides that reach one place, added, stray from their exact sum.
        double levelStray = 0;
        AAFRational clipStart() const { return wholeClip ? wholeClip->first : event.timelineStart; }
        AAFRational clipEnd() const { return wholeClip ? wholeClip->second : event.timelineStart + event.duration; }
    };
    // What the parameters of one effect say about gain and pan.
    enum class ParameterKind { gain, pan, other };
    struct Scope {
        AAFRational rate;
        std::string trackID;
        std::string path;
    };

    // One channel event of a source clip: where its chain starts and its role.
    struct ClipSide {
        AAFMobID mob{};
        std::int64_t slot = 1;
        std::int64_t start = 0;
        AAFChannelRole role = AAFChannelRole::mono;
        std::vector<std::int64_t> channels = {};  // the 1-based source channels the clip names for it
        // A part that starts between two edit units: how far after `start`, and
        // its exact length in units (absent: the whole `length` it is read with).
        AAFRational lead = AAFRational::zero;
        std::optional<AAFRational> span = {};
    };
    // Gives the events from `begin` on their side of a dissolve over `from`…`to` (seconds).
    static void dissolveSide(std::vector<Placed>& placed, std::size_t begin, const AAFRational& from, const AAFRational& to,
                             bool incoming, const AAFAutomationInterpolation& curve);

    // Whether `b` plays on where `a`, a part of the same clip, stops: the same channel of
    // the same media, on from the sample it stopped at, at the level it stopped at.
    bool playsOn(const Placed& a, const Placed& b) const;
    // `a` played on by `b`, as one event.
    static void joinPart(Placed& a, Placed&& b, const AAFRational& rate);
    static bool sameDissolve(const Dissolve& a, const Dissolve& b) {
        return a.by == b.by && a.incoming == b.incoming && a.from == b.from && a.to == b.to;
    }
    // A part's piece of a dissolve, as a gain curve over the part from `start` to `end`.
    static std::optional<AAFAutomationEnvelope> dissolvePiece(const Dissolve& dissolve, const AAFRational& start,
                                                              const AAFRational& end);
    // An event's own gain curve and the level curves it plays beside it.
    static std::vector<const AAFAutomationEnvelope*> levelCurves(const Placed& p);
    // At least how many parts a clip plays as, cut where the clips it plays
    // through meet; `start` and `span` in seconds into its source's track.
    // What the parts surely carry beside themselves: the points of the level lines they play.
    // Gapless where the parts are clips of media that meet end to end over the whole span,
    // without fillers or dissolves between them: each place inside it lies in one part.
    struct Counted {
        std::uint64_t parts = 0;
        std::uint64_t points = 0;
        bool gapless = false;
    };
    Counted partsAtLeast(AAFObjectStore::Object clip, const AAFRational& start, const AAFRational& span, int hop);
    std::map<AAFObjectStore::Object, Counted> wholeParts_;
    // What a component of a track at `rate` plays from `from` for `length` (its units)
    // counts as, effects over a clip followed down to it.
    Counted chainParts(AAFObjectStore::Object component, const AAFRational& from, const AAFRational& length,
                       const AAFRational& rate, int hop);
    // Where a clip of `mob` plays it: the mob's track segment, its rate, and the clip's place
    // and end in the segment's units.
    struct PlayedBy {
        AAFObjectStore::Object segment;
        AAFRational rate, place, end;
    };
    std::optional<PlayedBy> playedBy(AAFObjectStore::Object mob, AAFObjectStore::Object clip, const AAFRational& start,
                                     const AAFRational& span);
    // The points a gain line over a clip of a nest, at `times` (seconds into the clip, in
    // order), adds to those its gapless parts carry of their own: a time inside a part is a
    // point of each part there unless its own line has it too.
    std::uint64_t linesOverParts(AAFObjectStore::Object clip, const AAFRational& start, const AAFRational& span, int hop,
                                 const std::vector<AAFRational>& times);
    // A gain or pan effect's lines, each the times between its ends (places in the effect, 0
    // its start, 1 its end) that every curve playing it keeps: a pan's all of them, a gain's
    // those where it changes around them, which a product with another line keeps too.
    struct Line {
        bool gain = true;
        std::vector<AAFRational> times;
        // Its times from `from` to `to`, ends left out.
        std::pair<std::size_t, std::size_t> within(const AAFRational& from, const AAFRational& to) const;
    };
    const std::vector<Line>& linesOf(AAFObjectStore::Object group);
    // The component under the effects over it, which are put in `groups` outermost first.
    AAFObjectStore::Object belowEffects(AAFObjectStore::Object component, std::vector<AAFObjectStore::Object>& groups);
    bool gainEffect(AAFObjectStore::Object group);
    bool panEffect(AAFObjectStore::Object group);
    std::map<AAFObjectStore::Object, std::vector<Line>> lineTimes_;
    std::vector<AAFObjectStore::Object> countingPath_;
    // At least how many parts the clips a track's segment plays are, counted through
    // the segments it plays as `playedSegments` names them.
    std::uint64_t partsOfSegment(AAFObjectStore::Object segment, const AAFRational& rate, int depth);
    // The bytes an event of a part of `clip` surely takes.
    std::size_t eventBytes(AAFObjectStore::Object clip);
    // Counts clip events against the limit, and refuses the read past it.
    void spend(std::uint64_t events);
    // Reports the progress of the track being read at a place on it.
    void advance(std::int64_t position);
    std::int64_t flatten(AAFObjectStore::Object segment, std::int64_t position, const Scope& scope,
                         std::vector<Placed>& into, int depth);
    std::int64_t operationGroup(AAFObjectStore::Object group, std::int64_t position, const Scope& scope,
                                std::vector<Placed>& into, int depth);
    void channelCombiner(AAFObjectStore::Object group, const std::vector<AAFObjectStore::Object>& inputs,
                         std::int64_t position, std::int64_t length, const Scope& scope, std::vector<Placed>& into,
                         int depth);
    void applyParameters(AAFObjectStore::Object group, bool gainOperation, std::int64_t position, std::int64_t length,
                         const Scope& scope, std::vector<Placed>& into, std::size_t before, bool trackLevel);
    ParameterKind parameterKind(AAFObjectStore::Object parameter) const;
    AAFAutomationInterpolation transitionCurve(AAFObjectStore::Object operation);
    // A gain or pan curve as it is played: one of an interpolation the object model names
    // without defining how it runs is said how it plays (a pan's then runs straight, alike to
    // the left and to the right); one of an interpolation not known is approximated, saying so.
    void readLevelCurve(AAFAutomationEnvelope& curve, bool gain, const std::string& path);
    std::set<std::string> reportedLevelCurves_;
    std::set<AAFObjectStore::Object> reportedNestedEffects_;
    // Says that a curve of an interpolation not evaluated is read as `by`.
    void approximatedCurve(const AAFAutomationInterpolation& curve, const std::string& what, const std::string& by,
                           const std::string& path);
    // A definition named by its AUID (a Parameter's) or by a weak reference to it (the other definitions).
    AAFAUID definitionOf(AAFObjectStore::Object object, std::uint16_t pid) const;
    std::string definitionName(const AAFAUID& id) const;
    void readDefinitionNames(AAFObjectStore::Object header);
    // Keeps of the events from `begin` on what lies from `from` to `to` (seconds):
    // an event across an edge plays its piece inside, as a part of the clip it was.
    void keepWithin(std::vector<Placed>& placed, std::size_t begin, const AAFRational& from, const AAFRational& to,
                    const AAFRational& rate) const;
    // Keeps a segment's events within its own length (from `position`, in units),
    // saying so where its content `what` holds plays past it.
    void keepOwnLength(std::vector<Placed>& placed, std::size_t begin, std::int64_t position, std::int64_t length,
                       const Scope& scope, const std::string& what, const std::string& path);
    // Whether an operation changes time: its definition says so (IsTimeWarp), or it is the model's speed control.
    bool isTimeWarp(const AAFAUID& operation) const;
    // Input units per unit of a pulldown's own track, where its kind and its lengths agree on them.
    std::optional<AAFRational> pulldownRatio(AAFObjectStore::Object pulldown) const;
    // The nested scopes being read, innermost last: their slots, the one being read, where they start.
    struct OpenScope {
        std::vector<AAFObjectStore::Object> slots;
        std::size_t current = 0;
        std::int64_t position = 0;
    };
    std::vector<OpenScope> openScopes_;
    // Where on the track (seconds) a scope reference being read plays: a component
    // of a sequence wholly outside it is not read. None outside references.
    std::optional<std::pair<AAFRational, AAFRational>> window_;
    // The length to pass over of a component at `position` that lies wholly outside the window.
    std::optional<std::int64_t> outsideWindow(AAFObjectStore::Object component, std::int64_t position, const Scope& scope);
    // `source`: the seconds of its input.
    void speedChange(AAFObjectStore::Object group, const AAFRational& source, std::int64_t position, std::int64_t length,
                     const Scope& scope, std::vector<Placed>& into, std::size_t before);
    std::int64_t scopeReference(AAFObjectStore::Object reference, std::int64_t position, const Scope& scope,
                                std::vector<Placed>& into, int depth);
    // Fits the whole clips' fades that the parts of clips carry to each part.
    void fitFadesToParts(std::vector<Placed>& placed);
    // Plays each part's piece of the nested dissolves it has a side of: a fade where the
    // piece reaches silence at the part's edge, else a gain curve over the part.
    void applyDissolves(std::vector<Placed>& placed);
    // The curve of a transition, which plays as a dissolve whatever its effect (saying so).
    AAFAutomationInterpolation dissolveCurve(AAFObjectStore::Object transition);
    std::map<AAFObjectStore::Object, AAFAutomationInterpolation> dissolveCurves_;
    std::set<AAFObjectStore::Object> reportedTransitions_;
    // The fragments and rendered fades a digital audio workstation leaves on a
    // track: they play the channels of the clips beside them, and are merged into
    // those clips where `fragments` or `fades` asks for it.
    void renderedPieces(std::vector<Placed>& placed, const AAFRational& rate, bool fragments, bool fades);
    MediaSpan mediaSpan(std::int64_t clipStart, AAFObjectStore::Object fileMob, AAFObjectStore::Object fileSlot,
                        const AAFRational& offset, const AAFRational& sampleRate);
    bool fromWorkstation() const;
    void groupChannelsAcrossTracks();
    void unknownRoleNotices();
    // How many mobs a chain of sources passes from a mob's track on, to its end.
    std::size_t chainLength(std::optional<AAFMobID> mob, std::int64_t slotID);
    // Says where a bin clip's level, which a clip's own replaces, differs from it.
    void binLevelNotices(const std::vector<Placed>& placed);
    // The roles of the channels of one multichannel clip, in its order; `monoSources`
    // where each channel is a file of its own (whose order only names or the writing
    // application tell), else the channels of one file in its order. `slotNames`, where
    // given, holds for each channel the names of the tracks its chain passes.
    std::vector<AAFChannelRole> channelRoles(const std::vector<const AAFClipEvent*>& channels, bool monoSources,
                                             const std::string& path,
                                             const std::vector<std::vector<std::string>>& slotNames = {});
    std::vector<AAFChannelRole> channelRoles(const std::vector<const Placed*>& channels, bool monoSources,
                                             const std::string& path);
    // The roles the channels' names give them (clips, the tracks of their chains,
    // their sources), each channel another; none where the names do not say.
    std::optional<std::vector<AAFChannelRole>> namedRoles(const std::vector<const AAFClipEvent*>& channels,
                                                          const std::vector<std::vector<std::string>>& slotNames);
    std::optional<std::vector<AAFChannelRole>> namedRoles(const std::vector<const Placed*>& channels);
    // The role of channel `slot` of a clip of `count` mono sources, by the order its
    // writer lays them in where names do not say; none where no order is known.
    std::optional<AAFChannelRole> layoutRole(std::size_t slot, std::size_t count) const;
    // The roles of a file's channels as a descriptor assigns them (a channel
    // configuration label) or as a WAVE channel mask lays them; empty where neither says.
    static std::vector<AAFChannelRole> assignedRoles(const AAFAUID& assignment, std::int64_t channels);
    static std::vector<AAFChannelRole> speakerRoles(std::uint32_t mask, std::int64_t channels);
    void sourceClip(AAFObjectStore::Object clip, std::int64_t position, std::int64_t length, const Scope& scope,
                    std::vector<Placed>& into);
    // The part of a clip `into` units from its start, `length` long.
    void sourceClipPart(AAFObjectStore::Object clip, const ClipSide& first, std::int64_t position, std::int64_t length,
                        const Scope& scope, std::vector<Placed>& into);
    // The chain of sources one channel of a clip follows to its media: one event for each way it
    // plays there, the sides of the nested dissolves it lies in, those that reach the same media
    // at the same place as one.
    std::vector<Placed> resolveSide(AAFObjectStore::Object clip, const ClipSide& side, std::int64_t position,
                                    std::int64_t length, const Scope& scope);
    // The sound descriptor of a source mob for one of its tracks: the mob's own,
    // or a multiple descriptor's sub-descriptor for that track.
    std::optional<AAFObjectStore::Object> soundDescriptor(AAFObjectStore::Object sourceMob, std::int64_t slotID);
    // A source clip's list of numbers (the 1-based channels or the mono source tracks
    // it names); empty when it names none.
    std::vector<std::int64_t> numberList(AAFObjectStore::Object clip, std::uint16_t pid) const;
    // A clip that plays several mono tracks of its source as the channels of one clip.
    void monoSourceSlots(AAFObjectStore::Object clip, const ClipSide& first, const std::vector<std::int64_t>& slots,
                         const std::vector<std::int64_t>& channels, std::int64_t position, std::int64_t length,
                         const Scope& scope, std::vector<Placed>& into);
    // A clip of a multichannel source that names no one channel, as one event per channel of a group.
    void splitChannels(Placed placed, const std::vector<std::int64_t>& channels, std::int64_t channelCount,
                       std::vector<Placed>& into);
    // The level of the effects a clip plays through inside the mobs it references:
    // their constants multiplied, the pieces of their curves it plays composed.
    struct NestedLevel {
        double gain = 1;
        std::vector<AAFAutomationEnvelope> curves = {};  // over the part, multiplied once it is placed
        std::vector<double> strays = {};                 // how far each curve strays from what it stands for
        // Where a pan inside places the clip (the innermost), its curve over the part.
        std::optional<double> pan = {};
        std::optional<AAFAutomationEnvelope> panCurve = {};
    };
    // The own fades of a clip a part reaches inside a nested composition, as pieces by place (`offset` into the clip).
    void nestedClipFades(AAFObjectStore::Object clip, const AAFRational& offset, const AAFRational& rate);
    // The next source clip inside a referenced mob's track at `offset` (seconds, from
    // the track's origin), `length` units of `clipRate` long, with the levels of the
    // effects on the way into `level`.
    // A part cut where a component ends plays no further in what the component holds:
    // `length` is shortened to the cut.
    std::optional<AAFObjectStore::Object> nestedClip(AAFObjectStore::Object segment, AAFRational& offset,
                                                     const AAFRational& rate, AAFRational& length,
                                                     const AAFRational& clipRate, NestedLevel& level);
    // Multiplies a track's gain curve by another over the same span.
    void multiplyCurve(std::optional<AAFAutomationEnvelope>& curve, const AAFAutomationEnvelope& by, const std::string& path);
    // Multiplies each event's own gain curve by the level curves it plays beside it, in one product
    // followed where the event plays it (through its fades, at its fixed gain).
    void settleLevels(std::vector<Placed>& placed, const std::string& path);
    // Throws the refusal of a curve past what one curve may hold.
    static void refuseCurvePoints(std::size_t points, const std::string& path);
    // Says that `curves` level curves are followed by straight lines within `stray` of their product.
    void curveProductNotice(std::size_t curves, std::size_t points, double stray, const std::string& path);
    // A gain error below this (about 0.01 dB at unity) is not heard.
    static constexpr double curveProductTolerance = 1e-3;
    static constexpr double negligibleStray = 1e-9;
    // A number among the tagged values of an editor's attribute list (a dynamic property).
    std::optional<double> attributeNumber(AAFObjectStore::Object owner, const char* list, const char* name) const;
    // The edit rate an editor tags a sequence's contents with when it differs from the track's.
    std::optional<AAFRational> mixedRate(AAFObjectStore::Object sequence) const;
    std::int64_t mixedRateSequence(AAFObjectStore::Object sequence, const AAFRational& inner, std::int64_t position,
                                   std::int64_t outerLength, const Scope& scope, std::vector<Placed>& into, int depth);
    static bool modelledClass(std::uint8_t number);
    std::optional<std::string> taggedText(AAFObjectStore::Object owner, std::uint16_t pid, const std::string& name) const;
    std::optional<nlohmann::json> privateValues(AAFObjectStore::Object owner, std::uint16_t pid, const char* name,
                                                const std::string& path);
    std::vector<ClipSide> exportSides(const nlohmann::json& values, const AAFMobID& mob, std::int64_t slot,
                                      std::int64_t start) const;
    void applyExportValues(const nlohmann::json& values, const ClipSide& side, const AAFRational& rate,
                           AAFClipEvent& event) const;
    void applyExportTrack(const nlohmann::json& tracks, std::int64_t slotID, AAFTrackState& track) const;
    void applyExportMarkers(const nlohmann::json& markers);
    std::optional<std::string> essenceFor(AAFObjectStore::Object fileMob, AAFObjectStore::Object descriptor);
    std::optional<AAFAutomationEnvelope> parameterEnvelope(AAFObjectStore::Object parameter, double& constant,
                                                           bool& isConstant);
    void clock(AAFObjectStore::Object composition);
    // The mob the file's timeline is: its top-level composition (of several,
    // the one whose sound clips resolve), else a master clip exported alone.
    AAFObjectStore::Object chooseTop(const std::vector<AAFObjectStore::Object>& compositions,
                                     const std::vector<AAFObjectStore::Object>& masters);
    // The sound clips of a mob's tracks, and how many of them lead to sound media.
    std::pair<std::size_t, std::size_t> soundClipsResolving(AAFObjectStore::Object mob);
    bool leadsToSound(AAFObjectStore::Object clip);
    // The sound descriptor a source clip's chain ends in, if it ends in sound.
    std::optional<AAFObjectStore::Object> soundAtEnd(AAFObjectStore::Object clip);
    // The choice of an essence group that plays: the first whose media is sound at
    // the project's rate, else the first that is sound; the others are named.
    std::optional<AAFObjectStore::Object> essenceChoice(AAFObjectStore::Object group);
    // The sample rate most of the file's sound media has; none where two rates are held equally.
    std::optional<AAFRational> projectSampleRate();
    // The timecode track of a mob (its slot and timecode), or of the first mob down
    // its sound's source chain that has one, with where the mob's start lies on it (seconds).
    struct TimecodeTrack {
        AAFObjectStore::Object slot = 0, timecode = 0;
        AAFRational offset;
    };
    std::optional<TimecodeTrack> timecodeTrack(AAFObjectStore::Object mob);
    // The segments a segment plays, as a track reads them: a sequence's components, an
    // effect's inputs, a selector's choice, a nested scope's last slot, a pulldown's input,
    // an essence group's first choice. What counts clips asks this one place.
    std::vector<AAFObjectStore::Object> playedSegments(AAFObjectStore::Object segment);
    // Each source clip a segment plays, through sequences, effects and selectors.
    void eachSourceClip(AAFObjectStore::Object segment, const std::function<void(AAFObjectStore::Object)>& visit,
                        int depth);
    void markers(AAFObjectStore::Object slot);
    void markerDetails(AAFObjectStore::Object event, AAFMarker& marker) const;
    // Whether an effect parameter the reader does not apply leaves the sound as
    // it is; none for a parameter whose resting value it does not know.
    std::optional<bool> parameterAtRest(AAFObjectStore::Object parameter, const std::string& name);
    void mixerState(AAFObjectStore::Object slot, AAFTrackState& track);
    void unsupported(const std::string& id, const std::string& description, const std::string& path, bool affectsSound);
    // "the clip "A" at 1.6 s on track 2 "Dialog"": where the user finds a clip in the editor.
    std::string clipPlace(const std::optional<std::string>& clip, const AAFRational& time, const std::string& trackID) const;
    // Whether a track of a nested composition is heard by that composition's own mixer.
    bool heardInItsMob(AAFObjectStore::Object mob, AAFObjectStore::Object slot);
    // Says, by the track's id, that what the track plays is silenced by a nested composition's mixer.
    void nestedSilenceNotice(AAFObjectStore::Object mob, AAFObjectStore::Object slot, const std::string& trackID);
    std::set<std::pair<std::string, AAFObjectStore::Object>> reportedNestedSilences_;
    // Why a component's length ends the read, named where it lies in the track `slot`
    // (the timeline's track `trackNumber`) plays.
    std::string lengthRefusal(const AAFLengthError& error, AAFObjectStore::Object slot, std::int64_t trackNumber);
    // Why a timeline the read made is refused, in the user's words where it is a clip's fault.
    std::string validationRefusal(const std::string& code, const std::string& object, const std::string& description);
    std::optional<std::uint8_t> knownClass(AAFObjectStore::Object object);
    bool isSound(AAFObjectStore::Object component) const;
    std::int64_t lengthOf(AAFObjectStore::Object component) const;
    std::optional<AAFObjectStore::Object> slotWithID(AAFObjectStore::Object mob, std::int64_t slotID) const;

    const AAFObjectStore& store_;
    Options options_;
    AAFTimeline timeline_;
    std::vector<std::string> diagnostics_;
    std::map<std::string, std::string> digests_;
    std::map<std::string, AAFObjectStore::Object> mobs_;
    std::map<AAFMobID, AAFObjectStore::Object> mobsByID_;  // the same, by the id a clip names
    std::map<std::string, AAFObjectStore::Object> essenceData_;
    std::map<AAFObjectStore::Object, std::string> essenceIDs_;
    std::map<AAFAUID, AAFAUID> parents_;
    std::map<AAFAUID, std::string> classNames_;
    bool combining_ = false;  // inside a channel combiner, whose inputs are the channels
    std::map<AAFAUID, std::string> definitionNames_;
    std::set<AAFAUID> timeWarps_;  // the operations whose definitions change time
    std::map<std::string, std::uint16_t> dynamicPids_;
    std::set<std::string> reportedParameters_;
    std::set<std::string> reportedChannelOrders_;
    std::map<std::string, std::vector<std::string>> eventSlotNames_;
    // Where the clip being resolved (from its part's start, in its units, exactly)
    // reaches the end of the inner clip it plays of a nested composition, or the start
    // of a dissolve out of it, whichever comes first.
    std::optional<AAFRational> nestedSplit_;
    // The sides of the nested dissolves one step of a chain meets, in the order it meets
    // them: where two components overlap, true plays the later (incoming) one, false or
    // past the choices the earlier. How many the step met, so that it takes every side.
    std::vector<bool> nestedChoices_;
    std::size_t nestedOverlaps_ = 0;
    std::set<AAFObjectStore::Object> reportedApart_;
    std::vector<Dissolve> nestedDissolves_;
    std::map<std::string, std::vector<AAFChannelRole>> descriptorRoles_;  // by essence, where its descriptor assigns them  // by event id, where its chain names tracks
    std::optional<std::optional<AAFRational>> projectRate_;
    std::set<AAFObjectStore::Object> reportedGroups_;
    // The components of a sequence a referenced clip plays into, with their starts,
    // read once for all the clips that play it.
    struct SequenceIndex {
        std::vector<AAFObjectStore::Object> components;
        std::vector<std::int64_t> starts, ends;
        std::vector<std::optional<AAFObjectStore::Object>> transitionsBefore;  // the transition into each component
        std::vector<std::size_t> positions;  // each component's place among the sequence's components
        std::vector<AAFObjectStore::Object> all;  // the sequence's components, transitions among them
        std::int64_t total = 0;                   // where its last component ends
        // Whether each component, read, advances by its own length, so that `starts` are where they are read.
        bool placesKnown = true;
        bool ordered = true;  // both ascending, as any sequence without overlong transitions has them
        std::optional<AAFObjectStore::Object> firstClip;
        // Transitions that do not stand between two segments at most as long as each: where they
        // stand, and what that does.
        struct StrayTransition {
            AAFObjectStore::Object transition;
            const char* placement;
            const char* does;
        };
        std::vector<StrayTransition> strayTransitions = {};
    };
    const SequenceIndex& sequenceIndex(AAFObjectStore::Object sequence);
    std::map<AAFObjectStore::Object, SequenceIndex> sequenceIndexes_;
    std::map<AAFObjectStore::Object, bool> heardSlots_;  // by nested track, whether its mob's mixer lets it be heard
    // Progress within a track: from where its share starts, over how much, by place on it.
    std::function<void(double)> progress_;
    double progressFrom_ = 0, progressSpan_ = 0, lastProgress_ = 0;
    std::int64_t trackLength_ = 0;
    AAFTrackState* track_ = nullptr;  // the track being read
    int trackEffectDepth_ = 0;        // where an effect would still be the track's own
    std::uint64_t groupCount_ = 0;
    std::optional<std::map<std::string, std::vector<std::filesystem::path>>> mediaIndex_;
    std::map<std::filesystem::path, std::map<std::string, std::filesystem::path>> composedFolders_;
    std::uint64_t visits_ = 0;
    std::uint64_t eventCount_ = 0;
    std::uint64_t spent_ = 0;
    // The coded bytes of the plainest event, and those that the clips counted before the read surely take.
    std::size_t plainEventBytes_ = AAFWorkerProtocol::plainEventBytes;
    std::size_t plainPointBytes_ = 0;
    std::uint64_t surelyBytes_ = 0;
    std::uint64_t surelyPoints_ = 0;
    std::uint64_t extracted_ = 0;
};

namespace AAFReader {
// Reads the file the request names; throws AAFReadError or CompoundFileError.
AAFWorkerProtocol::Result process(const AAFWorkerProtocol::Request& request,
                                  const std::function<void(double)>& progress = {});
}  // namespace AAFReader

}  // namespace tarvello
